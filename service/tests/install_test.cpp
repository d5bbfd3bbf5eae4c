// The installer against recording stand-ins of systemctl, pkexec, sudo and the group tools
// on PATH; the unit it writes is checked by systemd-analyze verify.
#include "service/src/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/src/log.h"
#include "support/proc_harness.h"

using namespace torvane::service;
using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {


// The temporary stream is destroyed at the end of its statement, so the text is flushed and the
// file closed before chmod and before anything runs it. A PATH lookup passes over a file without
// the execute bits.
void write_exec(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// Each stand-in appends "name args..." to $TVN_REC; FAIL_<NAME>_<ARG1> makes it exit 1,
// EXIT_<NAME> with that code.
const char* const kRecorder = R"(#!/bin/sh
n=$(basename "$0")
echo "$n $*" >> "$TVN_REC"
u=$(printf %s "$n" | tr -c a-zA-Z0-9 _ | tr a-z A-Z)
a=$(printf %s "$1" | tr -c a-zA-Z0-9 _ | tr a-z A-Z)
eval f=\${FAIL_${u}_${a}:-}
[ -n "$f" ] && { echo "$n: refused $1" >&2; exit 1; }
eval e=\${EXIT_${u}:-0}
exit $e
)";

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    log_text();
    bin_ = dir_.path() + "/bin";
    fs::create_directories(bin_);
    // One script serves all six names, because it takes its own name from $0.
    for (const char* t : {"systemctl", "pkexec", "sudo", "getent", "groupadd", "usermod"})
      write_exec(bin_ + "/" + t, kRecorder);
    units_ = dir_.path() + "/units";
    fs::create_directories(units_);
    rec_ = dir_.path() + "/calls.txt";
    // The old PATH stays behind bin_: the script itself needs basename and tr, and a test needs
    // the real systemd-analyze. TearDown puts the saved value back.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    ::setenv("TVN_REC", rec_.c_str(), 1);
    // The environment belongs to the whole process and TearDown leaves these switches alone. A
    // test that ends early at an ASSERT could otherwise pass its forced failure on to the next
    // one.
    for (const char* v : {"FAIL_SYSTEMCTL_START", "FAIL_SYSTEMCTL_STOP", "EXIT_GETENT", "EXIT_PKEXEC"}) ::unsetenv(v);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("TVN_REC");
  }

  // A program file at `rel` below the temporary folder.
  std::string program(const std::string& rel) {
    std::string p = dir_.path() + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    // A copy of a real executable, because systemd-analyze verify also checks that the ExecStart
    // program exists and can be run.
    fs::copy_file("/bin/true", p, fs::copy_options::overwrite_existing);
    return p;
  }

  // Starts from the default environment and replaces what a test has to control. The values are
  // captured by copy, so the callbacks outlive the arguments; the two firewall hooks hold `this`
  // and must not outlive the fixture.
  InstallEnv env(const std::string& exe, uid_t euid, std::map<std::string, std::string> vars) {
    InstallEnv e = default_install_env();
    e.current_exe = [exe]() -> torvane::Result<std::string> { return exe; };
    e.euid = [euid] { return euid; };
    e.getenv = [vars](const char* n) -> std::optional<std::string> {
      // Variables come from the map alone, so a SUDO_UID of the shell that runs the tests cannot
      // change the result.
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    e.unit_dir = units_;
    e.firewall = [this](const std::string& marker) {
      std::ofstream(rec_, std::ios::app) << "firewall " << marker << "\n";
    };
    e.remove_firewall = [this] { std::ofstream(rec_, std::ios::app) << "firewall removed\n"; };
    return e;
  }

  std::vector<std::string> calls() {
    std::vector<std::string> out;
    // A missing file gives an empty list. Tests delete rec_ to start counting afresh.
    std::ifstream in(rec_);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::string unit_path() const { return units_ + "/TorvaneService.service"; }

  TempDir dir_;
  std::string bin_, units_, rec_, old_path_;
};

TEST(SystemdExecWord, QuotesAndEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/opt/torvane/torvane_service", "/opt/torvane/torvane_service"},
      {"/opt/Torvane App/torvane_service", "\"/opt/Torvane App/torvane_service\""},
      {"", "\"\""},
      {"/a\tb", "\"/a\\tb\""},
      {"/a\nb", "\"/a\\nb\""},
      {"/a\vb", "\"/a\\vb\""},
      {"/a\"b", "\"/a\\\"b\""},
      {"/a'b", "\"/a\\'b\""},
      {"/100%/x", "/100%%/x"},
      {"/$HOME/x", "/$HOME/x"},
      {"/a\\b", "/a\\\\b"},
  };
  // The blank, control character, quote and empty cases gain surrounding quotes; a percent sign or
  // a backslash is doubled without them, as in /100%/x to /100%%/x. systemd would read a single %
  // as the start of a specifier.
  for (const auto& c : cases) EXPECT_EQ(systemd_exec_word(c.in), c.out) << c.in;
}

TEST_F(Installer, RootInstallWritesAVerifiedUnitAndRunsTheStepsInOrder) {
  struct Case {
    const char* rel;  // program location below the temporary folder
    std::map<std::string, std::string> vars;
    bool group_missing;
    std::vector<std::string> group_calls;
  };
  // Uid 65534 is expected to resolve to nobody. The second row sets both ids and expects the
  // pkexec one to win; the third has no caller id, so nobody is added to the group.
  const Case cases[] = {
      {"Torvane App/torvane_service",
       {{"SUDO_UID", "65534"}},
       true,
       {"getent group torvane", "groupadd --system torvane", "usermod -a -G torvane -- nobody"}},
      {"odd 100%$x/torvane_service",
       {{"PKEXEC_UID", "65534"}, {"SUDO_UID", "0"}},
       false,
       {"getent group torvane", "usermod -a -G torvane -- nobody"}},
      {"plain/torvane_service", {}, false, {"getent group torvane"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    fs::remove(rec_);
    // Status 2 is how getent reports a key it did not find, which leads to the groupadd call.
    if (c.group_missing)
      ::setenv("EXIT_GETENT", "2", 1);
    else
      ::unsetenv("EXIT_GETENT");
    std::string exe = program(c.rel);
    EXPECT_EQ(install_service(env(exe, 0, c.vars)), 0);

    // The group calls come first, then five steps common to all rows: 3 + 5 = 8 calls for the
    // first row, 1 + 5 = 6 for the last. Comparing whole lists also catches an extra call.
    std::vector<std::string> want = c.group_calls;
    for (const char* s :
         {"systemctl daemon-reload", "systemctl stop TorvaneService.service", "systemctl enable TorvaneService.service",
          "systemctl start TorvaneService.service", "firewall install"})
      want.push_back(s);
    EXPECT_EQ(calls(), want);

    std::string unit = read_text(unit_path());
    EXPECT_NE(unit.find("ExecStart=" + systemd_exec_word(exe) + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Description=torvane Network Service\n"), std::string::npos);
    std::string out;
    EXPECT_EQ(run_program({"systemd-analyze", "verify", unit_path()}, &out), 0) << out;
  }
  EXPECT_NE(log_text().find("install: service installed and started"), std::string::npos);
  EXPECT_NE(log_text().find("install: added nobody to group torvane"), std::string::npos);

  // Paths systemd cannot run are refused before anything is changed.
  for (const char* rel : {"it's/torvane_service", "q\"uote/torvane_service", "back\\slash/torvane_service",
                          "tab\there/torvane_service"}) {
    SCOPED_TRACE(rel);
    fs::remove(rec_);
    // Earlier installs left a unit here, which would defeat the check that a refused path writes
    // none.
    fs::remove(unit_path());
    EXPECT_EQ(install_service(env(program(rel), 0, {})), 1);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(fs::exists(unit_path()));
  }
}

TEST_F(Installer, FailedStepsGiveANonZeroStatus) {
  std::string exe = program("bin2/torvane_service");
  // A stop that fails (nothing running) is of no interest; a start that fails is.
  ::setenv("FAIL_SYSTEMCTL_STOP", "1", 1);
  ::setenv("FAIL_SYSTEMCTL_START", "1", 1);
  // The recorder writes its line before it exits 1, so the failed start is itself the last entry.
  EXPECT_EQ(install_service(env(exe, 0, {})), 1);
  auto c = calls();
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c.back(), "systemctl start TorvaneService.service");  // no firewall run after it
  EXPECT_NE(log_text().find("install: failed: systemctl start TorvaneService.service failed (exit code: 1): "
                            "systemctl: refused start"),
            std::string::npos);
  // A caller id that is no number is refused, and the install still reports failure.
  ::unsetenv("FAIL_SYSTEMCTL_STOP");
  ::unsetenv("FAIL_SYSTEMCTL_START");
  // The id begins with digits on purpose: a parser that stopped at the x would accept it as 12.
  EXPECT_EQ(install_service(env(exe, 0, {{"SUDO_UID", "12x"}})), 1);
  EXPECT_NE(log_text().find("install: failed: caller uid '12x' is not a user id"), std::string::npos);
}

TEST_F(Installer, WithoutRootItRelaunchesThroughPkexecOrSudo) {
  std::string exe = program("My Apps/torvane_service");
  struct Case {
    bool remove_pkexec;
    const char* exit_code;
    int want_status;
    const char* want_call;
  } cases[] = {
      {false, "0", 0, "pkexec "},
      {false, "126", 126, "pkexec "},
      {true, "0", 0, "sudo "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_call + std::string(c.exit_code));
    fs::remove(rec_);
    // Nothing puts pkexec back, so the row that removes it has to stay last.
    if (c.remove_pkexec) fs::remove(bin_ + "/pkexec");
    ::setenv("EXIT_PKEXEC", c.exit_code, 1);
    // The helper's own status is passed on: 126 from pkexec comes back as 126.
    EXPECT_EQ(install_service(env(exe, 1000, {})), c.want_status);
    EXPECT_EQ(calls(), std::vector<std::string>{c.want_call + exe + " --install"});
    EXPECT_FALSE(fs::exists(unit_path()));
  }
  std::string log = log_text();
  EXPECT_NE(log.find("install: not elevated, relaunching with a UAC prompt"), std::string::npos);
  EXPECT_NE(log.find("install: elevated relaunch failed or was declined (code 126)"), std::string::npos);
}

TEST_F(Installer, UninstallRemovesTheUnitAndTheFirewallOpenings) {
  std::string exe = program("u/torvane_service");
  ASSERT_EQ(install_service(env(exe, 0, {})), 0);
  fs::remove(rec_);
  EXPECT_EQ(uninstall_service(env(exe, 0, {})), 0);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(calls(), (std::vector<std::string>{"systemctl stop TorvaneService.service",
                                               "systemctl disable TorvaneService.service", "systemctl daemon-reload",
                                               "firewall removed"}));
  EXPECT_FALSE(fs::exists(unit_path()));
  // Again with nothing installed: still a clean run. Without root: refused, nothing done.
  EXPECT_EQ(uninstall_service(env(exe, 0, {})), 0);
  // The repeated uninstall may have recorded calls too; they must go before the check that the run
  // without root made none.
  fs::remove(rec_);
  EXPECT_EQ(uninstall_service(env(exe, 1000, {})), 1);
  EXPECT_TRUE(calls().empty());
  EXPECT_NE(log_text().find("uninstall: service and firewall openings removed"), std::string::npos);
}

}  // namespace
