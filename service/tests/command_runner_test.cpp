// The command runner with real programs: both pipes at volume, raw bytes and their decoded
// text, argument passing, exit codes, start failures and the time limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "service/src/command_runner.h"
#include "support/proc_harness.h"

using namespace torvane::service;
using namespace std::chrono_literals;

namespace {

TEST(CommandRunner, DrainsBothPipesAtVolume) {
  // Writes 2 MiB to each stream in alternating 64 KiB pieces: reading one pipe to its end
  // before the other would block the program for good. Perl, as it starts in a blink even on a
  // busy machine (python3 took seconds there, most of the time limit).
  const char* script =
      "my $a = 'a' x 65536; my $b = 'b' x 65536;\n"
      "open(my $out, '>&=', 1) or die; open(my $err, '>&=', 2) or die;\n"
      "for (1 .. 32) {\n"
      "  for my $w ([$out, $a], [$err, $b]) {\n"
      "    my $n = 0;\n"
      "    while ($n < 65536) { $n += syswrite($w->[0], $w->[1], 65536 - $n, $n) // die \"write: $!\"; }\n"
      "  }\n"
      "}\n";
  auto o = run_command("perl", {"-e", script}, 20s);
  ASSERT_TRUE(o.success()) << o.error << o.err_text();
  EXPECT_EQ(o.out, std::string(2 << 20, 'a'));
  EXPECT_EQ(o.err, std::string(2 << 20, 'b'));
}

TEST(CommandRunner, StandardInputFedWhileOutputIsRead) {
  // 4 MiB through `cat`: both directions overflow their pipes many times over.
  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  auto o = run_command_with_input("cat", {}, &big, 20s);
  ASSERT_TRUE(o.success()) << o.error;
  EXPECT_EQ(o.out, big);
  // A program that never reads ends the writing (no SIGPIPE reaches the caller), one that
  // is given nothing sees an empty input.
  auto t = run_command_with_input("sh", {"-c", "exec 0<&-; echo done"}, &big, 20s);
  ASSERT_TRUE(t.success()) << t.error;
  EXPECT_EQ(t.out_text(), "done");
  std::string none;
  auto e = run_command_with_input("wc", {"-c"}, &none);
  EXPECT_EQ(e.out_text(), "0");
}

TEST(CommandRunner, OutputBytesAndText) {
  auto o = run_command("printf", {" \\n\\377\\376ok\\303 \\342\\200\\203\\n"});
  ASSERT_TRUE(o.success());
  EXPECT_EQ(o.out, " \n\xff\xfeok\xc3 \xE2\x80\x83\n");
  EXPECT_EQ(o.out_text(), "\xEF\xBF\xBD\xEF\xBF\xBDok\xEF\xBF\xBD");
  EXPECT_EQ(o.err_text(), "");

  // Each argument arrives unchanged; standard input is empty.
  std::vector<std::string> args = {"-c", "printf '[%s]' \"$@\"; cat", "sh", "a b", "", "q\"uo'te", "x\ny", "*"};
  auto p = run_command("sh", args);
  ASSERT_TRUE(p.success());
  EXPECT_EQ(p.out, "[a b][][q\"uo'te][x\ny][*]");
}

TEST(CommandRunner, Outcomes) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    CommandOutcome::Kind kind;
    int code;
    std::string checked;  // run_checked's text ("" for success)
  } cases[] = {
      {"true", {}, CommandOutcome::Kind::Finished, 0, ""},
      {"sh", {"-c", "exit 3"}, CommandOutcome::Kind::Finished, 3, "sh [\"-c\", \"exit 3\"] failed: "},
      {"sh",
       {"-c", "echo oops >&2; exit 1"},
       CommandOutcome::Kind::Finished,
       1,
       "sh [\"-c\", \"echo oops >&2; exit 1\"] failed: oops"},
      {"sh",
       {"-c", "echo only-out; exit 2"},
       CommandOutcome::Kind::Finished,
       2,
       "sh [\"-c\", \"echo only-out; exit 2\"] failed: only-out"},
      {"sh", {"-c", "kill -9 $$"}, CommandOutcome::Kind::Finished, 137, "sh [\"-c\", \"kill -9 $$\"] failed: "},
      {"tvp-no-such-program",
       {"x"},
       CommandOutcome::Kind::StartFailed,
       -1,
       "spawn tvp-no-such-program: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.back()));
    auto o = run_command(c.program, c.args);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.exit_code, c.code);
    auto t = run_checked(c.program, c.args);
    EXPECT_EQ(t.ok(), c.checked.empty());
    EXPECT_EQ(t.error(), c.checked);
  }
}

TEST(CommandRunner, HungProgramKilledAtTheLimit) {
  torvane::testing::TempDir dir;
  std::string pidfile = dir.path() + "/pids";
  // The program and a child of its own, both holding the pipes open. On a busy machine the limit
  // can pass before sh has written both pids: then again with a longer one.
  std::vector<int> pids;
  for (auto limit : {300ms, 1000ms, 3000ms, 10000ms, 30000ms}) {
    std::filesystem::remove(pidfile);
    auto o = run_command("sh", {"-c", "sleep 60 & echo $! > " + pidfile + "; echo $$ >> " + pidfile + "; wait"}, limit);
    EXPECT_EQ(o.kind, CommandOutcome::Kind::TimedOut);
    EXPECT_EQ(o.error, "timed out after " + std::to_string(limit.count()) + "ms; killed");
    pids.clear();
    std::ifstream f(pidfile);
    for (int pid; f >> pid;) pids.push_back(pid);
    if (pids.size() == 2) break;
  }
  ASSERT_EQ(pids.size(), 2u) << "sh never wrote both pids within its limit";
  for (int pid : pids) {
    // Gone, or a zombie waiting for its new parent to reap it.
    auto ended = [&] {
      std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
      std::string all((std::istreambuf_iterator<char>(st)), {});
      auto rp = all.rfind(')');
      return all.empty() || (rp != std::string::npos && rp + 2 < all.size() && all[rp + 2] == 'Z');
    };
    EXPECT_TRUE(torvane::testing::wait_until(ended, 60s)) << "process " << pid << " still running";
  }
  auto t = run_checked("sleep", {"60"}, 200ms);
  EXPECT_EQ(t.error(), "sleep [\"60\"] timed out after 200ms; killed");
}

TEST(CommandRunner, ArgListLiteral) {
  EXPECT_EQ(format_arg_list({"interface", "ipv4", "set", "dnsservers", "Torvane", "dhcp"}),
            "[\"interface\", \"ipv4\", \"set\", \"dnsservers\", \"Torvane\", \"dhcp\"]");
  EXPECT_EQ(format_arg_list({"a\"b\\c", "l\nt\tz\x01"}), "[\"a\\\"b\\\\c\", \"l\\nt\\tz\\u{1}\"]");
  EXPECT_EQ(format_arg_list({}), "[]");
}

}  // namespace
