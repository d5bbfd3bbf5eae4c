#pragma once
// Signing in with a provider: the provider list, the browser (return link) or the native
// library's loopback sign-in, the switch of local identity, the device's registration, the
// session, the tunnel and the sync. Each attempt carries its own cancel mark: a cancelled or
// replaced attempt keeps nothing of what it gets later, and only the latest one registers,
// saves a session or changes the state the screens show.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/oidc_deeplink.h"

namespace torvane::app {

class AppState;

struct SocialLoginEnv {
  // Asks the system to open `url` in the user's browser; false (with `error` set) when it could
  // not ask. Empty: xdg-open.
  std::function<bool(const QString& url, QString* error)> openUrl;
  QString openUrlLabel = QStringLiteral("xdg-open");
};

class SocialLogin : public QObject {
  Q_OBJECT
 public:
  SocialLogin(AppState& state, OidcDeepLink& oidc, SocialLoginEnv env = {}, QObject* parent = nullptr);
  ~SocialLogin() override;

  // Fails (after the state is set) with the failure's text in `AppState.error`; a cancelled
  // attempt fails with OidcLoginCancelled and changes nothing.
  QCoro::Task<void> socialLogin(QString provider, std::optional<OidcDoneResult> resumed = std::nullopt);
  // For the sign-in screen: runs socialLogin to its end; the outcome comes as `finished`.
  Q_INVOKABLE void start(const QString& provider);
  Q_INVOKABLE void cancelLogin();
  QCoro::Task<bool> openLoginBrowser(QString url);

  // Progress texts 1 to 3 and the no-browser text in the current language.
  static QString progressText(int step);
  static QString noBrowserText();

 signals:
  // A sign-in started by `start` ended: signed in, or with `error` (empty when cancelled).
  void finished(bool signedIn, QString error);

 private:
  struct Attempt {
    bool cancelled = false;
  };
  bool over(const std::shared_ptr<Attempt>& a) const { return a->cancelled || a != current_; }
  void checkOver(const std::shared_ptr<Attempt>& a) const;
  QCoro::Task<OidcDoneResult> obtainResult(QString provider, std::shared_ptr<Attempt> a);
  QCoro::Task<void> run(QString provider, std::optional<OidcDoneResult> resumed, std::shared_ptr<Attempt> a);
  QCoro::Task<void> runStarted(QString provider);

  AppState& state_;
  OidcDeepLink& oidc_;
  SocialLoginEnv env_;
  std::shared_ptr<Attempt> current_;
};

}  // namespace torvane::app
