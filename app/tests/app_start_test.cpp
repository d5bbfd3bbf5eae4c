// The app's start-up over the recording service stand-in: the order of its steps, no tunnel
// without a saved session even with a registration, the tunnel and sync under way when the
// start ends with one, a session carried over from the old folder, and "--tray".
#include <gtest/gtest.h>

#include <QDir>
#include <fstream>

#include "app/core/app_shell.h"
#include "app/core/app_start.h"
#include "app/core/identity_vault.h"
#include "app/core/session.h"
#include "app/core/support_dir_migration.h"
#include "support/app_rig.h"

using namespace torvane::app;
using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

// Runs AppStart inside the test process, on the rig's state and a real AppShell. env() supplies
// the hooks, some of which only note their name in the caller's list. Tests seed files first, then
// drive run() and, where the window matters, afterFirstFrame(), and read the shell's signals and
// the recorded commands.
class AppStartTest : public ::testing::Test {
 protected:
  // The hooks keep a reference to `steps`, so the list must outlive the AppStart; the tests
  // declare it first.
  AppStartEnv env(QStringList& steps) {
    AppStartEnv e;
    e.state = &rig_.state();
    e.shell = &shell_;
    const QString dir = rig_.support();
    e.supportDir = [dir] { return std::optional<QString>(dir); };
    e.loadLocale = [&steps] { steps << QStringLiteral("locale"); };
    // Notes the step and then runs the real migration. legacy_ is read at the time of the call, so
    // a test may set it any time before run().
    e.migrateSupportDir = [this, &steps](const QString& d) {
      steps << QStringLiteral("migrate");
      support_dir_migration::migrateSupportDirIfNeeded(d, legacy_);
    };
    e.initTray = [&steps] { steps << QStringLiteral("tray"); };
    e.log = [](QString) {};
    // Kept short so that the tray test does not wait long for the second hide.
    e.hideAgainMs = 20;
    return e;
  }
  void registration() {
    std::ofstream(rig_.file(kRegistrationFile).toStdString()) << R"({"virtual_id":12,"account_id":34})";
  }
  void sessionIn(const QString& dir) {
    Session s;
    s.accountId = 34;
    s.userId = 56;
    s.role = QStringLiteral("owner");
    s.email = QStringLiteral("ann@example.test");
    // The old folder of the migration test does not exist yet when the session is saved.
    QDir().mkpath(dir);
    session::saveSession(dir, s);
  }
  bool has(const std::vector<std::string>& cmds, const char* c) {
    return std::find(cmds.begin(), cmds.end(), c) != cmds.end();
  }

  AppRig rig_;
  AppShell shell_;
  std::optional<QString> legacy_;
};

TEST_F(AppStartTest, NoSessionMeansNoTunnelEvenWhenRegistered) {
  registration();
  QStringList steps;
  AppStart start({"torvane"}, env(steps));
  runTask(start.run());
  // Pending work has to finish first, or a late start_tunnel would escape the check below.
  ASSERT_TRUE(rig_.settle());
  EXPECT_EQ(steps, (QStringList{"locale", "migrate", "tray"}));
  EXPECT_FALSE(start.loggedIn());
  EXPECT_FALSE(rig_.state().loggedIn());
  // The registration was read, so it is the missing session that keeps the tunnel off.
  EXPECT_EQ(rig_.state().registration(), RegistrationState::registered);
  const auto cmds = rig_.takeCommands();
  EXPECT_FALSE(has(cmds, "start_tunnel"));
  EXPECT_FALSE(rig_.state().syncTimersRunning());
}

TEST_F(AppStartTest, SavedSessionStartsTunnelAndSyncDuringStartUp) {
  registration();
  sessionIn(rig_.support());
  QStringList steps;
  AppStart start({"torvane"}, env(steps));
  int shown = 0;
  QObject::connect(&shell_, &AppShell::showRequested, [&] { ++shown; });
  runTask(start.run());
  EXPECT_TRUE(start.loggedIn());
  EXPECT_TRUE(rig_.state().loggedIn());
  // 56 is the session's user id, not its account id 34.
  EXPECT_EQ(rig_.state().ownerRef(), 56);
  // The tunnel's road has begun before the window exists.
  EXPECT_TRUE(rig_.state().detachedRunning() > 0 || rig_.state().tunnelState() != TunnelState::notStarted);
  // run() alone must not show the window; that is left to afterFirstFrame().
  EXPECT_EQ(shown, 0);
  ASSERT_TRUE(rig_.settle());
  EXPECT_EQ(rig_.state().tunnelState(), TunnelState::active);
  EXPECT_TRUE(rig_.state().syncTimersRunning());
  const auto cmds = rig_.takeCommands();
  const auto at = [&](const char* c) { return std::find(cmds.begin(), cmds.end(), c) - cmds.begin(); };
  // Needed before the order check: a missing start_tunnel would get the index cmds.size(), and any
  // get_status would count as earlier.
  ASSERT_TRUE(has(cmds, "start_tunnel"));
  EXPECT_LT(at("get_status"), at("start_tunnel"));
  runTask(start.afterFirstFrame());
  EXPECT_EQ(shown, 1);
}

// The test puts a session only in the old folder, so loggedIn() can be true only if run() migrates
// before it loads the session.
TEST_F(AppStartTest, SessionOfTheOldFolderCountsFromTheFirstStart) {
  const QString old = rig_.support() + QStringLiteral("/../legacy");
  sessionIn(old);
  std::ofstream((old + QStringLiteral("/") + kIdentityKeyFile).toStdString()) << "KEY";
  legacy_ = old;
  QStringList steps;
  AppStart start({"torvane"}, env(steps));
  runTask(start.run());
  EXPECT_TRUE(start.loggedIn());
}

TEST_F(AppStartTest, TrayArgumentHidesTheWindowTwice) {
  // Both signals go into one list, so a show before, between or after the hides would fail the
  // comparison.
  QStringList steps, window;
  QObject::connect(&shell_, &AppShell::hideRequested, [&] { window << QStringLiteral("hide"); });
  QObject::connect(&shell_, &AppShell::showRequested, [&] { window << QStringLiteral("show"); });
  AppStart start({"torvane", "--tray"}, env(steps));
  EXPECT_TRUE(start.startInTray());
  runTask(start.run());
  runTask(start.afterFirstFrame());
  EXPECT_EQ(window, (QStringList{"hide", "hide"}));
  EXPECT_FALSE(AppStart::hasTrayArgument({"--tray"}));  // the program's name is not an argument
}

}  // namespace
