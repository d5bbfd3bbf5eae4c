#pragma once
// The browser sign-in's return path: `begin` makes the state of one sign-in and the URL the
// browser opens, `complete` takes the return link (torvane://oauth/done, or the sign-in host's
// /oauth/done page) and finishes the sign-in that `wait`s for it. One sign-in at a time; a
// pending sign-in survives a restart of the app in oidc_pending.json, so that the return link
// that starts the app again (cold start) can still finish it. The app's composition makes the
// app's one and hands it to the sign-in and the deep-link handler.
#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/core/app_error.h"
#include "app/core/web_settings.h"

namespace torvane::app {

class OnceWakeup;

struct OidcDoneResult {
  int64_t accountId = 0;
  int64_t userId = 0;
  QString email;
  bool operator==(const OidcDoneResult&) const = default;
};

// A failure of the browser sign-in, with a text for the user.
class OidcDeepLinkError : public AppError {
 public:
  using AppError::AppError;
};

// What a cancelled sign-in ends with.
class OidcLoginCancelled : public std::runtime_error {
 public:
  OidcLoginCancelled() : std::runtime_error("login cancelled by user") {}
};

struct OidcDeepLinkEnv {
  std::function<std::optional<QString>()> supportDir;  // empty: the app's support folder
  std::function<void(QString)> log;                    // empty: the app log
  std::function<QByteArray(int)> randomBytes;          // empty: the system's secure source
  std::function<bool()> schemeRegistered;              // empty: the desktop scheme's read-back
  std::function<QDateTime()> now;                      // empty: the local time
  std::optional<WebSettings> web;                      // none: from the environment
  int waitMs = 600000;
};

class OidcDeepLink : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kPendingFile = "oidc_pending.json";

  explicit OidcDeepLink(OidcDeepLinkEnv env = {}, QObject* parent = nullptr);
  ~OidcDeepLink() override;

  // The URL to open in the browser; replaces (and ends as cancelled) an earlier sign-in.
  QString begin(const QString& loginBase, const QString& provider);
  bool schemeRegistered() const { return env_.schemeRegistered(); }
  // The result of the sign-in begun last; OidcDeepLinkError or OidcLoginCancelled.
  QCoro::Task<OidcDoneResult> wait();
  bool matches(const QUrl& uri) const;
  QCoro::Task<void> complete(QUrl uri);
  void cancel();
  // Takes a result that no sign-in waits for (the return link started the app).
  void setColdStartHandler(std::function<QCoro::Task<void>(OidcDoneResult)> handler) {
    coldStartHandler_ = std::move(handler);
  }

  // The message for a coordinator error code.
  static QString errorMessage(const QString& code);
  const std::optional<QString>& pendingState() const { return pendingState_; }

 private:
  struct Waiter {
    bool finished = false;
    std::optional<OidcDoneResult> result;
    std::exception_ptr error;
    std::vector<OnceWakeup*> sleepers;
    void finish(std::optional<OidcDoneResult> r, std::exception_ptr e);
  };
  void clear();
  void log(const QString& line) const { env_.log(line); }
  std::optional<QString> pendingPath() const;
  std::optional<QString> stateFromPendingFile() const;

  OidcDeepLinkEnv env_;
  std::optional<QString> pendingState_;
  std::optional<QString> expectedHost_;
  std::shared_ptr<Waiter> waiter_;
  // The pending file speaks for a sign-in of an earlier run only until this run begins one of
  // its own or has taken that earlier one's result.
  bool pendingFileTrusted_ = true;
  std::function<QCoro::Task<void>(OidcDoneResult)> coldStartHandler_;
};

}  // namespace torvane::app
