/*
 * Turns state changes and tray clicks into tray updates and app actions. State signals lead to
 * requestRebuild(), which puts one rebuild on a queue drained from the event loop; the rebuild
 * takes a snapshot of the state and compares its signature with the last one before it calls the
 * host. Menu clicks arrive as item keys in runItem(), which starts the matching action outside
 * that queue. The connection, VPN, sharing and log-out actions ask for a rebuild when they finish.
 * Nothing is connected until init() has run.
 */
#include "app/core/parked_shares.h"
#include "app/core/tray/app_tray_controller.h"

#include <QFile>
#include <QProcess>
#include <QTimer>

#include "app/core/app_error.h"
#include "app/core/app_log.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/locale_controller.h"
#include "app/core/session.h"
#include "app/core/support_dir.h"

namespace torvane::app {

AppTrayController::AppTrayController(std::unique_ptr<TrayHost> host, TrayEnv env, QObject* parent)
    : QObject(parent), host_(std::move(host)), env_(std::move(env)) {
  Q_ASSERT(env_.state && env_.shell);
  if (!env_.locale) env_.locale = &LocaleController::instance();
  if (!env_.web) env_.web = WebSettings::fromEnvironment();
  if (!env_.supportDir) env_.supportDir = [] { return ::torvane::app::supportDir(); };
  if (!env_.afterNextFrame)
    env_.afterNextFrame = [this](std::function<void()> f) { QTimer::singleShot(0, this, std::move(f)); };
  if (!env_.openUrl)
    env_.openUrl = [](const QString& url) { return QProcess::startDetached(QStringLiteral("xdg-open"), {url}); };
  if (!env_.log) env_.log = [](QString line) { AppLog::write(std::move(line)); };
}

AppTrayController::~AppTrayController() = default;

void AppTrayController::init() {
  // A second run would connect the signals twice, and each click would then act twice.
  if (initialized_) return;
  initialized_ = true;
  QObject::connect(host_.get(), &TrayHost::leftClicked, this, [this] { env_.shell->showMainWindow(); });
  // The popup goes through the queue, so it opens after the updates asked for before it; the left
  // click acts at once.
  QObject::connect(host_.get(), &TrayHost::rightClicked, this, [this] { enqueue([this] { popUp(); }); });
  QObject::connect(host_.get(), &TrayHost::itemClicked, this, &AppTrayController::runItem);
  // Everything the menu shows; a change that leaves its signature alone costs no tray call.
  for (auto sig :
       {&AppState::registrationChanged, &AppState::accountChanged, &AppState::tunnelChanged, &AppState::overlayChanged,
        &AppState::devicesChanged, &AppState::exitNodeChanged, &AppState::vpnModeChanged, &AppState::talkChanged})
    QObject::connect(env_.state, sig, this, &AppTrayController::requestRebuild);
  QObject::connect(env_.locale, &LocaleController::localeChanged, this,
                   [this] { env_.afterNextFrame([this] { requestRebuild(); }); });
  requestRebuild();
}

TrayInputs AppTrayController::inputs() const { return TrayInputs::from(*env_.state, *env_.locale); }

void AppTrayController::requestRebuild() {
  if (rebuildPending_) return;
  rebuildPending_ = true;
  enqueue([this] {
    // Cleared before the rebuild reads the state, so a change signalled during it queues another
    // one.
    rebuildPending_ = false;
    doRebuild();
  });
}

void AppTrayController::enqueue(std::function<void()> task) {
  queue_.push_back(std::move(task));
  // While a drain runs, its loop picks up the new task itself; otherwise one timer serves all
  // tasks queued before it fires.
  if (drainScheduled_ || running_) return;
  drainScheduled_ = true;
  QTimer::singleShot(0, this, [this] { drain(); });
}

void AppTrayController::drain() {
  drainScheduled_ = false;
  running_ = true;
  while (!queue_.empty()) {
    // Taken off the queue before it runs, so queued() counts it once: one running and two waiting
    // give 3.
    auto task = std::move(queue_.front());
    queue_.pop_front();
    try {
      task();
    } catch (const std::exception& e) {
      env_.log(QStringLiteral("tray: update failed: ") + errorText(e));
    }
  }
  running_ = false;
}

void AppTrayController::doRebuild() {
  const TrayInputs in = inputs();
  const QString sig = tray::signature(in);
  if (sig == lastSignature_) return;
  lastSignature_ = sig;
  if (!host_->available()) return;
  host_->setIcon(tray::iconFile(in));
  host_->setToolTip(tray::toolTip(in));
  host_->setMenu(tray::buildMenu(in));
}

void AppTrayController::popUp() {
  if (host_->available()) host_->popUpMenu(tray::buildMenu(inputs()));
}

// QCoro starts a task at once and lets it run on when its Task object is dropped, so nothing has
// to await the result.
void AppTrayController::detachAction(QCoro::Task<void> t) { runAction(std::move(t)); }

// Last stop for exceptions, since a dropped task has no caller to catch them; failed actions are
// counted as ended too.
QCoro::Task<void> AppTrayController::runAction(QCoro::Task<void> t) {
  try {
    co_await std::move(t);
  } catch (const std::exception& e) {
    env_.log(QStringLiteral("tray: action failed: ") + errorText(e));
  }
  ++actionsEnded_;
}

// A key that fits no branch, such as serving_note, does nothing.
void AppTrayController::runItem(const QString& key) {
  if (key == QLatin1String("conn_status") || key == QLatin1String("conn_device"))
    return detachAction(toggleConnection());
  if (key == QLatin1String("account_email")) return openSection(AppShell::settings);
  if (key == QLatin1String("admin_console")) {
    env_.openUrl(env_.web->webConsoleUrl);
    return;
  }
  // Drops logOut()'s result to fit Task<void>. The lambda takes `this` as a parameter because a
  // capture would die with the temporary lambda, while parameters live in the coroutine's frame.
  if (key == QLatin1String("log_out"))
    return detachAction([](AppTrayController* self) -> QCoro::Task<void> { co_await self->logOut(); }(this));
  if (key == QLatin1String("sec_devices")) return openSection(AppShell::devices);
  if (key == QLatin1String("sec_pelsune")) return openSection(AppShell::pelsune);
  if (key == QLatin1String("sec_share")) return openSection(AppShell::shares);
  if (key == QLatin1String("vpn_off")) return detachAction(setVpnMode(std::nullopt));
  if (key.startsWith(QLatin1String("vpn_exit_"))) {
    bool ok = false;
    // The prefix has 9 characters: vpn_exit_4097 leaves 4097, the decimal id written by the menu.
    const qulonglong vid = key.mid(9).toULongLong(&ok);
    if (ok) detachAction(setVpnMode(vid));
    return;
  }
  if (key == QLatin1String("share_as_exit")) return detachAction(toggleShareAsExit());
  // Must stand before the lang_ prefix test, which would otherwise pass "system" to parse() as a
  // language.
  if (key == QLatin1String("lang_system")) return env_.locale->set(std::nullopt);
  if (key.startsWith(QLatin1String("lang_"))) {
    if (auto l = LocaleController::parse(key.mid(5))) env_.locale->set(l);
    return;
  }
  if (key == QLatin1String("login")) return showLoginWindow();
  if (key == QLatin1String("quit")) return quit();
}

QCoro::Task<void> AppTrayController::toggleConnection() {
  AppState& st = *env_.state;
  try {
    if (st.tunnelState() == TunnelState::active)
      co_await st.disconnect();
    else
      co_await st.connect();
  } catch (const std::exception& e) {
    env_.log(QStringLiteral("tray: connect or disconnect failed: ") + errorText(e));
  }
  requestRebuild();
}

QCoro::Task<void> AppTrayController::setVpnMode(std::optional<uint64_t> exitVid) {
  try {
    co_await env_.state->setVpnMode(exitVid);
  } catch (const std::exception& e) {
    env_.log(QStringLiteral("tray: VPN mode failed: ") + errorText(e));
  }
  requestRebuild();
}

QCoro::Task<void> AppTrayController::toggleShareAsExit() {
  AppState& st = *env_.state;
  try {
    co_await st.setShareAsExitNode(!st.exitGatewayActive());
  } catch (const std::exception& e) {
    env_.log(QStringLiteral("tray: exit sharing failed: ") + errorText(e));
  }
  // Asked whether or not the call above failed.
  if (st.needsExitCapabilityInstall()) env_.shell->showMainWindow();
  requestRebuild();
}

// Sharing and tunnel are shut down first, then the shares are parked with the account id read from
// the state before it is signed out, and only then is the session removed.
QCoro::Task<LogOutProblem> AppTrayController::logOut() {
  AppState& st = *env_.state;
  try {
    co_await st.setShareAsExitNode(false);
  } catch (const std::exception& e) {
    env_.log(QStringLiteral("tray: log out: exit sharing off failed: ") + errorText(e));
  }
  try {
    co_await st.disconnect();
  } catch (const std::exception& e) {
    env_.log(QStringLiteral("tray: log out: disconnect failed: ") + errorText(e));
  }
  if (const auto dir = env_.supportDir()) co_await parkAppShares(st, st.accountId(), *dir, env_.log);
  LogOutProblem problem;
  const auto dir = env_.supportDir();
  if (!dir) {
    problem = QStringLiteral("no support folder");
  } else {
    problem = session::removeSession(*dir);
  }
  // Done even when removeSession() reports a problem; the problem is shown after the switch to the
  // sign-in screen.
  st.setLoggedIn(false);
  showLoginWindow();
  if (problem) {
    env_.log(QStringLiteral("tray: log out: ") + *problem);
    env_.shell->showMessage(*problem, AppShell::failure);
    emit logOutFailed(*problem);
  }
  requestRebuild();
  co_return problem;
}

void AppTrayController::openSection(int section) {
  env_.shell->setSection(section);
  env_.shell->showMainWindow();
}

void AppTrayController::showLoginWindow() {
  env_.shell->showLoginScreen();
  env_.shell->showMainWindow();
}

void AppTrayController::quit() {
  // A failing removal must not keep the app from quitting.
  try {
    host_->remove();
  } catch (const std::exception& e) {
    env_.log(QStringLiteral("tray: icon removal failed: ") + errorText(e));
  }
  env_.shell->quit();
}

}  // namespace torvane::app
