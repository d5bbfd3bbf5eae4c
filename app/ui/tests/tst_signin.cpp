// The sign-in screen's tests: a deep-link handler with an account that offers invites to the
// window's dialogs (the room join itself is not reached: the tests decline).
#include <QObject>
#include <QQmlEngine>
#include <QUrl>

#include "app/composition/qml/core_parts.h"
#include "app/core/app_shell.h"
#include "app/core/deep_link.h"
#include "app/ui/testing/quick_fixtures.h"

namespace {

class InviteProbe : public QObject {
  Q_OBJECT
 public:
  InviteProbe(torvane::app::AppShell& shell, torvane::app::OidcDeepLink& oidc) {
    torvane::app::DeepLinkEnv env;
    env.accountId = [] { return std::optional<int64_t>(42); };
    env.registerScheme = [] { return std::optional<QString>(); };
    env.log = [](QString) {};
    env.shell = &shell;
    env.oidc = &oidc;
    handler_ = new torvane::app::DeepLinkHandler(std::move(env), this);
  }
  // A link comes in, as from the browser or a second start.
  Q_INVOKABLE void arrive(const QString& link) { handler_->onUri(QUrl(link)); }
  // What the home shell does when it appears.
  Q_INVOKABLE void tryRedeem() { handler_->tryRedeem(); }
  Q_INVOKABLE bool pending() const { return handler_->hasPendingInvite(); }
  Q_INVOKABLE int ended() const { return handler_->redeemsEnded(); }

 private:
  torvane::app::DeepLinkHandler* handler_;
};

}  // namespace

TORVANE_QUICK_SETUP(tst_signin) {
  const torvane::app::qml::CoreParts& core = *torvane::app::qml::coreParts(&engine);
  core.shell->setContentReady(false);
  fixtures.add("invites", new InviteProbe(*core.shell, *core.oidc));
}

#include "tst_signin.moc"
