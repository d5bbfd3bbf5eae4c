// The dispatcher over a real socket: torvane_service in a private network namespace with a
// temporary ProgramData. Reply bytes and log lines, the client check by socket owner, and many
// clients at once.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/proc_harness.h"

using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

// Compared byte for byte, so key order and service_version count. It holds as long as a test has
// not registered the service, started a tunnel or added peers.
const std::string kFreshStatus =
    R"({"registered":false,"virtual_id":null,"tunnel_active":false,"address":null,"error":null,"service_version":28,"exit_gateway_enabled":false,"vpn_consume_vid":null,"exit_capability_available":true,"peers":[]})";

// The served group is "nogroup", the primary group of the account "nobody".
class DispatchOverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<Netns>("tvi");
    // log() reads the log from the folder of this copy, not from the ProgramData folder below it.
    std::filesystem::copy_file(service_binary(), dir_.path() + "/torvane_service");
    std::filesystem::create_directories(dir_.path() + "/pd/Torvane");
    // The file is closed at the end of this statement, before the service starts. Its two roots
    // reappear in the get_backup_status reply, along with keys this text leaves out, such as an
    // empty excludes list.
    std::ofstream(dir_.path() + "/pd/Torvane/backup_config.json")
        << R"({"enabled":false,"target_label":"","roots":[{"id":"1","name":"a","path":"/a"},{"id":"2","name":"b","path":"/b"}]})";
    child_ = Child::start({dir_.path() + "/torvane_service", "--console"},
                          {{"ProgramData", dir_.path() + "/pd"}, {"TORVANE_IPC_GROUP", "nogroup"}},
                          dir_.path() + "/out.txt", ns_.get());
    // Any reply counts as ready, even an error to the empty object. Each try gets 200 ms, for 20 s
    // in all; on failure the test body is skipped but TearDown still runs.
    ASSERT_TRUE(wait_until([&] { return ipc_call(ns_.get(), "{}", 17900, 200ms).has_value(); }, 20s));
  }
  void TearDown() override {
    child_.signal(SIGKILL);
    child_.wait(5s);
  }
  std::string log() const { return read_text(dir_.path() + "/vesk_service.log"); }
  bool logged(const std::string& line) const {
    // The leading "] " closes the time stamp and the newline ends the entry, so the whole text
    // must match, not a part of it. The wait allows for a line that reaches the file after the
    // reply reached the client.
    return wait_until([&] { return log().find("] " + line + "\n") != std::string::npos; }, 3s);
  }
  size_t count_lines(const std::string& needle) const {
    std::string l = log();
    size_t n = 0;
    for (size_t p = l.find(needle); p != std::string::npos; p = l.find(needle, p + 1)) ++n;
    return n;
  }
  // The placeholder is not JSON, so a missing reply cannot match an expected one and shows up in
  // the failure text.
  std::string call(const std::string& body) { return ipc_call(ns_.get(), body).value_or("<no reply>"); }

  // One exchange from a forked child that enters the namespace and drops to uid/gid (with the
  // given supplementary groups).
  std::string call_as(uid_t uid, gid_t gid, const std::string& body, std::vector<gid_t> groups = {}) {
    // Opened before the fork, while still root; the child inherits the descriptor.
    int nsfd = open(("/var/run/netns/" + ns_->name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return "<setup failed>";
    ChildResult r = run_in_child([&]() -> std::string {
      // The order matters: entering the namespace and setting groups need privileges that setuid
      // gives away, so setuid comes last. The socket is made after that and therefore belongs to
      // the new uid.
      if (setns(nsfd, CLONE_NEWNET) != 0 || setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 ||
          setuid(uid) != 0)
        _exit(2);
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(17900);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
      if (write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) _exit(4);
      // Half-closing marks the end of the request and leaves the other direction open for the
      // reply.
      shutdown(fd, SHUT_WR);
      return read_all(fd);
    });
    close(nsfd);
    if (r.status != 0) return "<child failed " + std::to_string(r.status) + ">";
    return r.output;
  }

  // Members are destroyed in reverse order: the child handle, then the namespace, then the folder.
  TempDir dir_;
  std::unique_ptr<Netns> ns_;
  Child child_;
};

TEST_F(DispatchOverSocket, GoldenRepliesAndLogLines) {
  struct Row {
    std::string request, reply, line;
  };
  // An empty third field means that no log line is checked. The rows run in order against one
  // service, so a row that changes its state can affect those below it.
  const Row rows[] = {
      {"", R"({"ok":false,"error":"malformed request: EOF while parsing a value at line 1 column 0"})", ""},
      {R"({"cmd":"get_status"})", kFreshStatus, ""},
      {R"({"cmd":"install_exit_capability"})", R"({"ok":true,"restart_required":false})", ""},
      {R"({"cmd":"get_backup_status"})",
       R"({"ok":true,"phase":"off","watching":0,"roots":2,"indexed":0,"pending":0,"last_upload_ms":0,"last_error":"","current":"","uploaded":0,"root_states":[],"config":{"enabled":false,"target_host":"","target_share":"","target_label":"","my_device":"","roots":[{"id":"1","name":"a","path":"/a","excludes":[]},{"id":"2","name":"b","path":"/b","excludes":[]}]}})",
       ""},
      {R"({"cmd":"log","line":"line one\nline two"})", R"({"ok":true})", R"(GUI: line one\nline two)"},
      {R"({"cmd":"set_folder_share_addrs","addrs":["a","b","c"]})", R"({"ok":true})",
       "set_folder_share_addrs(deprecated): 3 addrs ignored"},
      {R"({"cmd":"set_guest_caps","caps":[{"addr":"100.64.0.9","capabilities":5}]})", R"({"ok":true})",
       "set_guest_caps: 1 grants [(100.64.0.9, 5)]"},
      {R"({"cmd":"set_exit_gateway","enabled":true})", R"({"ok":false,"error":"tunnel not started"})", ""},
      {R"({"cmd":"talk_pending"})", R"({"ok":true,"job":"","job_dir":"","command":""})", ""},
      {R"({"cmd":"backup_now"})", R"({"ok":true})", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(call(r.request), r.reply) << r.request;
    if (!r.line.empty()) {
      EXPECT_TRUE(logged(r.line)) << r.line << "\n" << log();
    }
  }
}

TEST_F(DispatchOverSocket, ServesRootAndTheGroupAndRefusesOthers) {
  // getpwnam and getgrnam answer in static storage: copy each answer at once.
  passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no account nobody";
  uid_t member_uid = pw->pw_uid;
  gid_t member_gid = pw->pw_gid;
  group* gr = getgrnam("nogroup");
  if (!gr || gr->gr_gid != member_gid) GTEST_SKIP() << "nobody's primary group is not nogroup";
  pw = getpwnam("daemon");
  if (!pw) GTEST_SKIP() << "no account daemon";
  uid_t outsider_uid = pw->pw_uid;
  gid_t outsider_gid = pw->pw_gid;
  EXPECT_EQ(call_as(member_uid, member_gid, R"({"cmd":"log","line":"from nobody"})"), R"({"ok":true})");
  EXPECT_TRUE(logged("GUI: from nobody"));
  EXPECT_EQ(call_as(outsider_uid, outsider_gid, R"({"cmd":"log","line":"from daemon"})"),
            R"({"ok":false,"error":"permission denied: this service serves only root and members of group nogroup"})");
  std::string refusal = "ipc: refused client uid " + std::to_string(outsider_uid) + " (not root, not in group nogroup)";
  EXPECT_TRUE(logged(refusal));
  // Must stay ahead of the second refused request below, as it counts the lines of a single
  // refusal.
  EXPECT_EQ(count_lines(refusal), 1u);
  // Looked up after the refusal line was seen, so the file already covers that request.
  EXPECT_EQ(log().find("GUI: from daemon"), std::string::npos);
  // The refused client's command did not run; a malformed one is refused before decoding.
  EXPECT_EQ(call_as(outsider_uid, outsider_gid, "garbage"),
            R"({"ok":false,"error":"permission denied: this service serves only root and members of group nogroup"})");
  EXPECT_EQ(call(R"({"cmd":"log","line":"from root"})"), R"({"ok":true})");
}

// Membership is the calling process's own: a member account that dropped the group is refused,
// an outside account whose process holds the group (as after `sg`) is served.
TEST_F(DispatchOverSocket, GroupsOfTheCallingProcessDecide) {
  passwd* pw = getpwnam("nobody");
  group* gr = getgrnam("nogroup");
  if (!pw || !gr || gr->gr_gid != pw->pw_gid) GTEST_SKIP() << "nobody's primary group is not nogroup";
  const uid_t nobody = pw->pw_uid;
  const gid_t nogroup = gr->gr_gid;
  pw = getpwnam("daemon");
  if (!pw) GTEST_SKIP() << "no account daemon";
  const uid_t daemon_uid = pw->pw_uid;
  const gid_t daemon_gid = pw->pw_gid;
  const std::string ok = R"({"ok":true})";
  const std::string refused =
      R"({"ok":false,"error":"permission denied: this service serves only root and members of group nogroup"})";
  struct Row {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::string reply;
  };
  // Looking up the account instead of the process would fail here: nobody with daemon's gid is
  // still a member by the account database, yet must be refused.
  const Row rows[] = {
      {"member, own primary group", nobody, nogroup, {}, ok},
      {"member, group dropped", nobody, daemon_gid, {}, refused},
      {"member, group only as a supplementary one", nobody, daemon_gid, {nogroup}, ok},
      {"outsider, group gained as the effective group", daemon_uid, nogroup, {}, ok},
      {"outsider, group gained as a supplementary one", daemon_uid, daemon_gid, {nogroup}, ok},
      {"outsider", daemon_uid, daemon_gid, {}, refused},
  };
  for (const auto& r : rows) {
    const std::string line = std::string("creds ") + r.what;
    // The row text goes into the JSON unescaped, so it must hold no quotes or backslashes.
    EXPECT_EQ(call_as(r.uid, r.gid, R"({"cmd":"log","line":")" + line + "\"}", r.groups), r.reply) << r.what;
    if (r.reply == ok) {
      EXPECT_TRUE(logged("GUI: " + line)) << r.what;
    }
  }
  EXPECT_EQ(log().find("GUI: creds member, group dropped"), std::string::npos);
  // The newline is needed: "creds outsider" also begins the lines of the two served outsider rows,
  // which are in the log.
  EXPECT_EQ(log().find("GUI: creds outsider\n"), std::string::npos);
}

// What the `log` command writes, byte for byte: control characters escaped, a long line cut.
TEST_F(DispatchOverSocket, LogCommandBytesInTheFile) {
  struct Row {
    std::string line_json, written;  // the request's "line" as JSON text; the file's text after "] "
  };
  // Both columns are raw strings: \n on the left is a JSON escape that decodes to a line break, on
  // the right it is the two characters expected in the file. Characters from U+00A0 up stay as
  // UTF-8.
  const Row rows[] = {
      {R"(tab\there)", R"(GUI: tab\there)"},
      {R"(esc \u001b[2Jcleared)", R"(GUI: esc \x1b[2Jcleared)"},
      {R"(nul \u0000 byte)", R"(GUI: nul \x00 byte)"},
      {R"(fake\n[1700000000] start_tunnel: forged)", R"(GUI: fake\n[1700000000] start_tunnel: forged)"},
      {R"(cr\rbs\bff\fdel\u007f)", R"(GUI: cr\rbs\x08ff\x0cdel\x7f)"},
      {R"(c1 \u0085 \u009b)", R"(GUI: c1 \u0085 \u009b)"},
      {R"(utf8 \u00e9 \u20ac \ud83d\ude00)", "GUI: utf8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {std::string(20000, 'L'), ""},
  };
  const size_t n = std::size(rows);
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(call(R"({"cmd":"log","line":"row)" + std::to_string(i) + " " + rows[i].line_json + "\"}"),
              R"({"ok":true})")
        << i;
  // Each request was answered before the next was sent, so waiting for the last row is enough to
  // read the file once for all of them.
  ASSERT_TRUE(wait_until([&] { return log().find("] GUI: row" + std::to_string(n - 1)) != std::string::npos; }, 3s));
  const std::string text = log();
  for (size_t i = 0; i < n; ++i) {
    // The tag goes in at offset 5, just behind "GUI: ", so row 0 becomes "GUI: row0 tab\there".
    std::string want = rows[i].written;
    // The prefix "GUI: row7 " is 10 bytes and the marker 22, which leaves 8160 of the L. The
    // marker's 20005 is the client's line alone, 5 + 20000, without "GUI: ".
    if (i == n - 1)  // "row7 " and 20000 bytes: 8192 bytes in all, with the marker
      want = "GUI: row7 " + std::string(8192 - 10 - 22, 'L') + "... [cut, 20005 bytes]";
    else
      want.insert(5, "row" + std::to_string(i) + " ");
    EXPECT_NE(text.find("] " + want + "\n"), std::string::npos) << i << ": " << want.substr(0, 120);
  }
}

TEST_F(DispatchOverSocket, FiftyConcurrentClientsAreAllAnswered) {
  std::vector<std::future<std::string>> replies;
  // The async policy gives each call its own thread; the default one could defer the calls and run
  // them one by one in get().
  for (int i = 0; i < 50; ++i)
    replies.push_back(std::async(std::launch::async, [this, i] {
      // Odd numbers ask for the status and even ones write a log line, so a reply delivered to the
      // wrong kind of client fails the comparison below.
      return call(i % 2 ? R"({"cmd":"get_status"})" : R"({"cmd":"log","line":"c)" + std::to_string(i) + "\"}");
    }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(replies[i].get(), i % 2 ? kFreshStatus : R"({"ok":true})") << i;
  // 48 is the highest even number, so this is the last log request started, though not necessarily
  // the last one handled.
  EXPECT_TRUE(logged("GUI: c48"));
}

}  // namespace
