// scripts/run as a new user starts it, inside a network namespace of the test's: the stand-in,
// the service and the window (offscreen, driven by the UI script hook, signed in through a
// browser that follows the sign-in redirect). Once the tunnel is up the run is ended by Ctrl+C
// or by Quit, and neither the "Torvane" adapter nor the nft table "inet torvane" is left. With
// --second-device a second window in its own namespace signs into the same account under a
// name of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "common/testing/checkout.h"
#include "common/testing/child_process.h"
#include "common/testing/netns.h"
#include "common/testing/temp_dir.h"
#include "service/tests/support/proc_harness.h"

using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kBuild = torvane::testkit::binary_dir();
const std::string kRun = torvane::testkit::source_dir() + "/scripts/run";

// A command's output (stdout and stderr) inside `ns`, empty when it fails.
std::string in_ns(const Netns& ns, const std::string& cmd) {
  const std::string full = "ip netns exec " + ns.name() + " sh -c '" + cmd + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(full.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    if (::pclose(p) != 0) return {};
  }
  return out;
}

bool has_adapter(const Netns& ns) { return ns.exec({"ip", "link", "show", "Torvane"}) == 0; }
bool has_table(const Netns& ns) { return ns.exec({"nft", "list", "table", "inet", "torvane"}) == 0; }

struct DemoProcess {
  std::string dir;
  Child child;
  // A run the test leaves early ends as a stop signal ends it, so its windows, services and second
  // namespace go with it; the child's own end then kills what is left.
  ~DemoProcess() {
    child.signal(SIGTERM);
    (void)child.wait(120s);
  }
};

// scripts/run in `ns` with its data under `dir`; `script` drives the first window.
DemoProcess start_run(const Netns& ns, const std::string& dir, const std::string& script, const std::string& dev2_ns,
                      const std::string& script2, bool second) {
  for (const char* sub : {"/home", "/run", "/shots", "/var"}) fs::create_directories(dir + sub);
  ::chmod((dir + "/run").c_str(), 0700);
  // The browser: follows the sign-in page's redirect and opens the return link with the program.
  std::ofstream(dir + "/browser") << "#!/bin/sh\n"
                                  << "link=$(curl -sS -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                                  << "echo \"browser: $link\" >> '" << dir << "/browser.txt'\n"
                                  << "exec '" << kBuild << "/app/torvane' \"$link\"\n";
  ::chmod((dir + "/browser").c_str(), 0755);
  std::ofstream(dir + "/script") << script;
  std::ofstream(dir + "/script2") << script2;
  std::map<std::string, std::string> env = {{"TORVANE_RUN_DIR", dir + "/var"},
                                            {"TORVANE_BUILD_DIR", kBuild},
                                            {"TORVANE_DEV2_NETNS", dev2_ns},
                                            {"HOME", dir + "/home"},
                                            {"XDG_RUNTIME_DIR", dir + "/run"},
                                            {"QT_QPA_PLATFORM", "offscreen"},
                                            {"DISPLAY", ""},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"BROWSER", dir + "/browser"},
                                            {"TORVANE_UI_SCRIPT", dir + "/script"},
                                            {"TORVANE_SHOTS", dir + "/shots"},
                                            {"TORVANE_STUN_SERVERS", ""},
                                            {"TORVANE_PORT_MAPPING", "off"},
                                            {"TORVANE_EXIT_PROBE_TARGET", "127.0.0.1"},
                                            {"TORVANE_COORD_URL", ""},
                                            {"TORVANE_COORD_CA", ""}};
  if (second) env["TORVANE_UI_SCRIPT_2"] = dir + "/script2";
  std::vector<std::string> argv = {kRun};
  if (second) argv.push_back("--second-device");
  ::unsetenv("SUDO_USER");
  return DemoProcess{dir, Child::start(argv, env, dir + "/run.txt", &ns)};
}

std::string why(const DemoProcess& r) {
  return "run:\n" + read_text(r.dir + "/run.txt") + "\napp:\n" + read_text(r.dir + "/var/app/console.txt") +
         "\napp log:\n" + read_text(r.dir + "/var/app/qo_client.log") + "\nbrowser:\n" +
         read_text(r.dir + "/browser.txt") + "\nsecond app:\n" + read_text(r.dir + "/var/dev2/app/console.txt");
}

const char* const kSignIn =
    "wait loginScreen\n"
    "click loginProvider0\n"
    "wait homeShell\n"
    "connected\n"
    "shot signedin\n";

TEST(DemoRun, EndsWithNoAdapterAndNoFirewallTableLeft) {
  struct Case {
    const char* name;
    const char* script_end;  // after the sign-in
    int stop_signal;         // 0: the window's Quit ends the run
    int exit_code;
  } cases[] = {
      {"ctrl_c", "", SIGINT, 130},
      // Quit, after adding a backup folder from the folder dialog.
      {"quit",
       "click rail_backup\nwait backupSection\nclick addFolderButton\nchoose {home}/Documents\n"
       "wait rootCard_Documents\nshot backup_added\nquit\n",
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Netns ns("tvrun");
    TempDir dir;
    fs::create_directories(dir.path() + "/home/Documents");
    std::string script = std::string(kSignIn) + c.script_end;
    if (const size_t at = script.find("{home}"); at != std::string::npos) script.replace(at, 6, dir.path() + "/home");
    DemoProcess r = start_run(ns, dir.path(), script, ns.name() + "d2", "", false);
    if (c.stop_signal) {
      ASSERT_TRUE(wait_until(
          [&] { return has_adapter(ns) && has_table(ns) && fs::exists(dir.path() + "/shots/signedin.png"); }, 240s))
          << "the window did not sign in with the tunnel adapter and the firewall table up within 240 s\n"
          << why(r);
      // The Web Console's page, served by the stand-in, lists the signed-in device's account.
      std::smatch m;
      const std::string shown = read_text(dir.path() + "/run.txt");
      ASSERT_TRUE(std::regex_search(shown, m, std::regex("web console: (http://127\\.0\\.0\\.1:\\d+/console/)")))
          << shown;
      const std::string page = in_ns(ns, "curl -sS " + m[1].str());
      EXPECT_NE(page.find("Torvane web console"), std::string::npos) << page;
      EXPECT_NE(page.find("@example.test"), std::string::npos) << page;
      // Ctrl+C reaches the script; the programs it started in the background ignore it.
      r.child.signal(c.stop_signal);
    }
    const auto code = r.child.wait(240s);
    ASSERT_TRUE(code) << "scripts/run did not end within 240 s\n" << why(r);
    EXPECT_EQ(*code, c.exit_code) << why(r);
    EXPECT_NE(read_text(dir.path() + "/browser.txt").find("torvane://oauth/done?"), std::string::npos) << why(r);
    EXPECT_FALSE(has_adapter(ns)) << why(r);
    EXPECT_FALSE(has_table(ns)) << why(r);
    // What the terminal shows: where the window is and the log files, not the programs' lines.
    const std::string shown = read_text(dir.path() + "/run.txt");
    EXPECT_NE(shown.find("qo_client.log"), std::string::npos) << shown;
    EXPECT_NE(shown.find("vesk_service.log"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("running in console mode"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("peer set updated"), std::string::npos) << shown;
    const std::string console = read_text(dir.path() + "/var/app/console.txt");
    EXPECT_EQ(console.find("Binding loop"), std::string::npos) << console;
    EXPECT_TRUE(fs::exists(dir.path() + "/shots/signedin.png")) << why(r);
    if (!c.stop_signal) {
      // The chosen folder reached the service's backup settings.
      const std::string saved = read_text(dir.path() + "/var/ProgramData/Torvane/backup_config.json");
      EXPECT_NE(saved.find(dir.path() + "/home/Documents"), std::string::npos) << saved << why(r);
    }
  }
}

TEST(DemoRun, SecondDeviceSignsIntoTheSameAccountUnderItsOwnName) {
  Netns ns("tvtwo");
  TempDir dir;
  const std::string dev2 = ns.name() + "d2";
  DemoProcess r = start_run(ns, dir.path(), std::string(kSignIn) + "click rail_devices\nwait devicesSection\n", dev2,
                            "wait loginScreen\nclick loginProvider0\nwait homeShell\nconnected\nclick rail_devices\n"
                            "wait devicesSection\nshot second_devices\n",
                            true);
  // Both devices registered with the stand-in (on the first device's side of the veth pair), in
  // one account, each with its name reported.
  std::string state;
  auto devices = [&] {
    const std::string out = read_text(dir.path() + "/var/coord/out.txt");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("listening (\\d+)")))
      return std::vector<std::pair<std::string, std::string>>{};
    state = in_ns(ns, "curl -sS --cacert " + dir.path() + "/var/coord/tls/ca.pem https://198.18.250.1:" + m[1].str() +
                          "/test/state");
    std::vector<std::pair<std::string, std::string>> found;  // account, name
    const std::regex dev("\"account_id\": (\\d+)[^}]*?\"device_name\": \"([^\"]*)\"");
    for (auto it = std::sregex_iterator(state.begin(), state.end(), dev); it != std::sregex_iterator(); ++it)
      found.emplace_back((*it)[1].str(), (*it)[2].str());
    return found;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        const auto d = devices();
        return d.size() == 2 && !d[0].second.empty() && !d[1].second.empty();
      },
      300s))
      << "two devices with their names did not register within 300 s; the stand-in holds:\n"
      << state << "\n"
      << why(r);
  const auto d = devices();
  EXPECT_EQ(d[0].first, d[1].first) << state;
  EXPECT_NE(d[0].second, d[1].second) << state;
  EXPECT_TRUE(d[0].second + "-2" == d[1].second || d[1].second + "-2" == d[0].second) << state;
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path() + "/shots/signedin.png"); }, 60s)) << why(r);
  // Both sides ended, the second namespace gone with its tunnel.
  r.child.signal(SIGINT);
  const auto code = r.child.wait(240s);
  ASSERT_TRUE(code) << "scripts/run did not end within 240 s\n" << why(r);
  EXPECT_EQ(*code, 130) << why(r);
  EXPECT_FALSE(has_adapter(ns)) << why(r);
  EXPECT_FALSE(has_table(ns)) << why(r);
  EXPECT_FALSE(fs::exists("/run/netns/" + dev2)) << why(r);
  EXPECT_NE(ns.exec({"ip", "link", "show", "tvdemo0"}), 0) << why(r);
}

}  // namespace
