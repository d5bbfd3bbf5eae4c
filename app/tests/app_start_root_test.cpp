// The real `torvane` program, offscreen, in a network namespace of its own over a plain-socket
// service stand-in on 127.0.0.1:17900 that records the commands: no tunnel without a saved
// session even when registered, the tunnel started with one, the desktop entry naming the
// program that ran, a second start handing its link to the first and ending, and the window
// driven through the UI script hook: the first page, a failed sign-in and Retry, a screenshot,
// and a failed step ending the program with 3.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <fstream>
#include <mutex>

#include "common/testing/checkout.h"
#include "app/core/identity_vault.h"
#include "app/core/session.h"
#include "common/testing/child_process.h"
#include "common/testing/netns.h"
#include "common/testing/temp_dir.h"
#include "support/app_rig.h"

using namespace torvane::app;
using namespace torvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Starts a copy of the built program as child processes inside a network namespace and judges it
// from outside, by the commands it sends, its output file and the files it leaves. The constructor
// prepares the folders and the recording service before a child exists; registered() then seeds
// the saved state, and run() spawns the child with env(). Tests poll with time limits, because the
// child runs at its own pace. The service callback and the test body share cmds_ and logs_,
// guarded by mu_.
class AppStartProgramTest : public ::testing::Test {
 protected:
  AppStartProgramTest() {
    const std::string d = dir_.path();
    for (const char* sub : {"/bin", "/support", "/data", "/config", "/run"})
      QDir().mkpath(QString::fromStdString(d + sub));
    ::chmod((d + "/run").c_str(), 0700);
    // The program runs from a copy whose neighbour "torvane_service" only notes an install.
    run_program({"cp", torvane::testkit::binary_dir() + "/app/torvane", d + "/bin/torvane"});
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable. Each call appends its arguments to installer_calls; the file's
    // absence therefore means the script never ran.
    std::ofstream(d + "/bin/torvane_service") << "#!/bin/sh\necho \"$@\" >> '" << d << "/installer_calls'\n";
    ::chmod((d + "/bin/torvane_service").c_str(), 0755);
    // A socket belongs to the namespace it is created in, so the server has to be built while this
    // guard is in place. run() passes the same ns_ to the children, whose loopback is then the
    // server's.
    EnterNetns in(ns_);
    ipc_ = std::make_unique<FakeIpcServer>(
        [this](const std::string& text) {
          // With exceptions off, broken JSON gives a discarded value instead of a throw; it is
          // recorded as an empty command.
          const json req = json::parse(text, nullptr, false);
          const std::string cmd = req.is_object() ? req.value("cmd", "") : "";
          std::lock_guard<std::mutex> l(mu_);
          cmds_.push_back(cmd);
          if (cmd == "log") logs_.push_back(req.value("line", ""));
          return standardServiceAnswer(cmd);
        },
        17900);
  }
  // The children are stopped here, before the members go, because they still use the namespace and
  // the folder.
  ~AppStartProgramTest() override { stopChildren({&first_, &second_}); }
  // Every folder setting points into dir_, which keeps the user's own files out of the run. The
  // coordination URL names port 1 of the namespace's loopback, where the fixture starts no
  // listener, so a sign-in has to fail.
  std::map<std::string, std::string> env() const {
    const std::string d = dir_.path();
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"HOME", d},
            {"TORVANE_SUPPORT_DIR", d + "/support"},
            {"XDG_DATA_HOME", d + "/data"},
            {"XDG_CONFIG_HOME", d + "/config"},
            {"XDG_RUNTIME_DIR", d + "/run"},
            {"TORVANE_COORD_URL", "https://127.0.0.1:1"},
            {"TORVANE_STUN_SERVERS", ""}};
  }
  // `out` is a file name inside dir_. The script always goes to the same file, so a second
  // scripted child in one test would overwrite the first one's. Keep the result in first_ or
  // second_, which the destructor stops.
  Child run(const std::vector<std::string>& args, const std::string& out, const std::string& script = {}) {
    std::vector<std::string> argv = {dir_.path() + "/bin/torvane"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = env();
    if (!script.empty()) {
      std::ofstream(dir_.path() + "/script") << script;
      e["TORVANE_UI_SCRIPT"] = dir_.path() + "/script";
      e["TORVANE_SHOTS"] = dir_.path() + "/shots";
    }
    return Child::start(argv, e, dir_.path() + "/" + out, &ns_);
  }
  // Must be called before run(). The session carries account 34, the same as the registration
  // file, so the two agree.
  void registered(bool withSession) {
    const std::string support = dir_.path() + "/support/";
    std::ofstream(support + kRegistrationFile) << R"({"virtual_id":12,"account_id":34})";
    if (!withSession) return;
    Session s;
    s.accountId = 34;
    s.userId = 56;
    s.role = QStringLiteral("owner");
    session::saveSession(QString::fromStdString(support), s);
  }
  // Returns a copy, so callers can search it while the service goes on recording.
  std::vector<std::string> cmds() {
    std::lock_guard<std::mutex> l(mu_);
    return cmds_;
  }
  // Locks mu_ through cmds(); calling it with mu_ held would deadlock, as the mutex is not
  // recursive.
  bool got(const std::string& cmd) {
    const auto c = cmds();
    return std::find(c.begin(), c.end(), cmd) != c.end();
  }
  bool logged(const std::string& part) {
    std::lock_guard<std::mutex> l(mu_);
    for (const std::string& t : logs_)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
  std::string desktopEntry() const { return read_text(dir_.path() + "/data/applications/torvane.desktop"); }
  // Start-up has ended once the deep links are set up (the default handler, written last, names
  // the desktop entry).
  bool startedUp() {
    return waitWithEvents(
        [&] {
          return read_text(dir_.path() + "/config/mimeapps.list").find("x-scheme-handler/torvane=torvane.desktop") !=
                 std::string::npos;
        },
        120s);
  }

  // Declared first and so destroyed last: the namespace and the folder outlive the children.
  Netns ns_{"tvapp"};
  TempDir dir_;
  std::unique_ptr<FakeIpcServer> ipc_;
  std::mutex mu_;
  std::vector<std::string> cmds_, logs_;
  Child first_, second_;
};

TEST_F(AppStartProgramTest, NoSessionStartsNoTunnelDespiteTheRegistration) {
  registered(false);
  first_ = run({}, "first.txt");
  ASSERT_TRUE(startedUp()) << read_text(dir_.path() + "/first.txt");
  // Shows that the program did reach the service, which gives the missing tunnel commands below
  // their meaning.
  ASSERT_TRUE(got("share_list"));
  EXPECT_FALSE(got("start_tunnel"));
  EXPECT_FALSE(got("get_wg_info"));
  EXPECT_FALSE(QFile::exists(QString::fromStdString(dir_.path() + "/installer_calls")));
}

TEST_F(AppStartProgramTest, SessionStartsTheTunnelAndASecondStartHandsItsLinkOver) {
  registered(true);
  first_ = run({"--tray"}, "first.txt");
  ASSERT_TRUE(waitWithEvents([&] { return got("start_tunnel"); }, 120s)) << read_text(dir_.path() + "/first.txt");
  const auto c = cmds();
  // A command that was never sent gets the index c.size(), so a missing get_status fails this
  // check too.
  EXPECT_LT(std::find(c.begin(), c.end(), "get_status") - c.begin(),
            std::find(c.begin(), c.end(), "start_tunnel") - c.begin());
  // start_tunnel may arrive before the desktop entry is written, hence this second wait before
  // reading it.
  ASSERT_TRUE(startedUp());
  EXPECT_NE(desktopEntry().find("Exec=" + dir_.path() + "/bin/torvane %u\n"), std::string::npos) << desktopEntry();

  second_ = run({"torvane://oauth/done?app_state=forged"}, "second.txt");
  const auto code = second_.wait(60s);
  // An empty result means the second program was still running after 60 seconds.
  ASSERT_TRUE(code) << read_text(dir_.path() + "/second.txt");
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(waitWithEvents([&] { return logged("oidc deeplink: app_state"); }, 60s));
  EXPECT_FALSE(first_.wait(0ms));  // the first one runs on
  EXPECT_FALSE(QFile::exists(QString::fromStdString(dir_.path() + "/installer_calls")));
}

TEST_F(AppStartProgramTest, UiScriptDrivesTheWindowThroughAFailedSignInAndRetry) {
  registered(false);
  first_ = run({}, "first.txt",
               "wait loginScreen\n"
               "wait loginProvider3\n"
               "# the coordination server is not reachable here\n"
               "click loginProvider1\n"
               "wait loginError\n"
               "click loginRetry\n"
               "wait loginRetry\n"
               "shot failed\n"
               "quit\n");
  const auto code = first_.wait(180s);
  ASSERT_TRUE(code) << read_text(dir_.path() + "/first.txt");
  // A failed script step would end with 3, so 0 means the script got as far as its quit.
  EXPECT_EQ(*code, 0) << read_text(dir_.path() + "/first.txt");
  EXPECT_TRUE(QFile::exists(QString::fromStdString(dir_.path() + "/shots/failed.png")));
  EXPECT_FALSE(got("start_tunnel"));
}

TEST_F(AppStartProgramTest, UiScriptShowsTheHomeShellWithASessionAndAFailedStepEndsWithThree) {
  registered(true);
  first_ = run({}, "first.txt",
               "wait homeShell\nshot home\nclick rail_cloud\nsection 1\nwait pelsuneHint\nshot pelsune_program\n"
               "frobnicate now\nquit\n");
  const auto code = first_.wait(180s);
  ASSERT_TRUE(code) << read_text(dir_.path() + "/first.txt");
  EXPECT_EQ(*code, 3);
  EXPECT_NE(read_text(dir_.path() + "/first.txt").find("ui script: line 7: unknown command \"frobnicate\""),
            std::string::npos)
      << read_text(dir_.path() + "/first.txt");
  EXPECT_TRUE(QFile::exists(QString::fromStdString(dir_.path() + "/shots/home.png")));
  // My Projects without a room: the projects section's hint row, kept where the screens go.
  const QString projects = QString::fromStdString(dir_.path() + "/shots/pelsune_program.png");
  EXPECT_TRUE(QFile::exists(projects));
  // This reads the test's own TORVANE_SHOTS, not the one run() sets for the child. The copy keeps
  // the picture outside the temporary folder.
  if (const QString shots = qEnvironmentVariable("TORVANE_SHOTS"); !shots.isEmpty())
    QFile::copy(projects, shots + QStringLiteral("/pelsune_program_hint.png"));
}

}  // namespace
