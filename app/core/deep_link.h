#pragma once
// Links into the app: the `torvane:` scheme registered for this user at every start, the link
// that started the app and those handed over later. Sign-in return links go to OidcDeepLink;
// invite links become a join token offered to the user once an account is known and the
// window is up.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <optional>

#include "app/core/oidc_deeplink.h"
#include "app/core/web_settings.h"

namespace torvane::app {

class AppShell;
class LinkChannel;
class OidcDeepLink;

struct DeepLinkEnv {
  std::optional<WebSettings> web;                     // none: from the environment
  std::function<void(QString)> log;                   // empty: the app log
  std::function<std::optional<int64_t>()> accountId;  // empty: none known
  // Writes the scheme's registration for this program; the error text or none. Empty: the
  // desktop entry and default handler for the running program.
  std::function<std::optional<QString>()> registerScheme;
  // Ends the cold start of a sign-in (the sign-in's socialLogin with the result); empty: none.
  std::function<QCoro::Task<void>(OidcDoneResult)> resumeLogin;
  // The chat service's room join: the joined room's title (or none), or a failure with the
  // service's message; then its warning about members, if any. The chat service's own calls
  // come here when its rooms span accounts; until then the app sets these at start-up.
  std::function<QCoro::Task<std::optional<QString>>(QString token)> redeemInvite;
  std::function<std::optional<QString>()> takeJoinMemberWarning;
  OidcDeepLink* oidc = nullptr;  // the sign-in's return path (required)
  AppShell* shell = nullptr;     // the window's shell (required)
};

class DeepLinkHandler : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasPendingInvite READ hasPendingInvite NOTIFY pendingInviteChanged)
 public:
  explicit DeepLinkHandler(DeepLinkEnv env = {}, QObject* parent = nullptr);
  DeepLinkEnv& env() { return env_; }

  // Once: registers the scheme, hands on the start link and listens to `channel` (may be null).
  void start(const std::optional<QString>& startLink, LinkChannel* channel);
  void onUri(const QUrl& uri);
  std::optional<QString> extractJoinToken(const QUrl& uri) const;
  // Redeems the waiting token when an account is known; the home shell calls it when it appears.
  Q_INVOKABLE void tryRedeem();
  QCoro::Task<void> redeem(QString token);

  bool hasPendingInvite() const { return pendingJoinToken_.has_value(); }
  // Ended redemptions (tests wait for them).
  int redeemsEnded() const { return redeemsEnded_; }

  // The link among a program's arguments: the first that parses as a URL with a scheme.
  static std::optional<QString> linkFromArguments(const QStringList& args);

 signals:
  void pendingInviteChanged();

 private:
  void log(const QString& line) const { env_.log(line); }
  void setPending(std::optional<QString> token);
  QCoro::Task<void> completeSignIn(QUrl uri);
  QCoro::Task<void> redeemLogged(QString token);

  DeepLinkEnv env_;
  bool started_ = false;
  std::optional<QString> pendingJoinToken_;
  int redeemsEnded_ = 0;
};

}  // namespace torvane::app
