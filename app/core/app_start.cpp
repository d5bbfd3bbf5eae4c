/*
 * Runs the start-up steps through callbacks in AppStartEnv; the constructor fills the empty ones,
 * so only initTray needs a check before its call. run() brings AppState to its first usable state
 * and ends with ready(); afterFirstFrame() then settles the window from the tray flag read at
 * construction. Without a support folder the migration and the session load are skipped, and the
 * start ends signed out.
 */
#include "app/core/app_start.h"

#include <QCoroTimer>
#include <QTimer>

#include "app/core/app_error.h"
#include "app/core/app_log.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/locale_controller.h"
#include "app/core/owner_only.h"
#include "app/core/session.h"
#include "app/core/support_dir.h"
#include "app/core/support_dir_migration.h"

namespace torvane::app {

namespace {

// A start-up task's failure is its own; the start goes on.
QCoro::Task<void> guarded(QCoro::Task<void> t, std::function<void(QString)> log, QString what) {
  try {
    co_await std::move(t);
  } catch (const std::exception& e) {
    log(QStringLiteral("app: start: ") + what + QStringLiteral(" failed: ") + errorText(e));
  }
}

}  // namespace

AppStart::AppStart(const QStringList& arguments, AppStartEnv env, QObject* parent)
    : QObject(parent), env_(std::move(env)), startInTray_(hasTrayArgument(arguments)) {
  Q_ASSERT(env_.state && env_.shell);
  if (!env_.supportDir) env_.supportDir = [] { return ::torvane::app::supportDir(); };
  if (!env_.loadLocale) env_.loadLocale = [] { LocaleController::instance().load(); };
  if (!env_.migrateSupportDir)
    env_.migrateSupportDir = [](const QString& dir) { support_dir_migration::migrateSupportDirIfNeeded(dir); };
  if (!env_.log) env_.log = [](QString line) { AppLog::write(std::move(line)); };
}

bool AppStart::hasTrayArgument(const QStringList& arguments) {
  // mid(1) drops the program name: {"app", "--tray"} gives true, {"--tray"} alone gives false.
  return arguments.mid(1).contains(QStringLiteral("--tray"));
}

QCoro::Task<void> AppStart::run() {
  env_.loadLocale();
  const std::optional<QString> dir = env_.supportDir();
  if (dir) {
    env_.migrateSupportDir(*dir);
    // What an earlier version left readable by others becomes the user's alone.
    owner_only::tighten(*dir);
  }
  if (env_.initTray) env_.initTray();

  AppState& st = *env_.state;
  std::optional<Session> session;
  if (dir) session = session::loadSession(*dir);
  // Started together, then each waited for.
  QCoro::Task<void> restore = guarded(st.restoreIfRegistered(), env_.log, QStringLiteral("restore"));
  QCoro::Task<void> talk = guarded(st.loadTalkRoot(), env_.log, QStringLiteral("talk root"));
  QCoro::Task<void> shares = guarded(st.refreshShares(), env_.log, QStringLiteral("shares"));
  // QCoro tasks run from their creation, so awaiting them in turn takes about as long as the
  // slowest one.
  co_await std::move(restore);
  co_await std::move(talk);
  co_await std::move(shares);

  loggedIn_ = session.has_value();
  // Comes after the restore: setLoggedIn(true) brings parked shares back only if an account id is
  // already set.
  st.setLoggedIn(loggedIn_);
  finished_ = true;
  // The flags are set first so that slots read their final values.
  emit ready();
}

QCoro::Task<void> AppStart::afterFirstFrame() {
  AppShell& shell = *env_.shell;
  if (!startInTray_) {
    shell.showMainWindow();
    co_return;
  }
  shell.hideWindow();
  QTimer t;
  t.setSingleShot(true);
  t.start(env_.hideAgainMs);
  co_await qCoro(t).waitForTimeout();
  shell.hideWindow();
}

}  // namespace torvane::app
