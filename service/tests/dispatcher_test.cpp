// The command table: each command's reply bytes and log lines, the access tables it fills,
// and the commands of subsystems this device does not run.
#include "service/src/ipc/dispatcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/fake_data_plane.h"
#include "support/proc_harness.h"

using namespace torvane::service;
using namespace torvane::testing;

namespace {

// Compared as a whole string, so key order and the null fields count as much as the values.
const std::string kFreshStatus =
    R"({"registered":false,"virtual_id":null,"tunnel_active":false,"address":null,"error":null,"service_version":28,"exit_gateway_enabled":false,"vpn_consume_vid":null,"exit_capability_available":true,"peers":[]})";

// Runs commands in-process against a state of its own for each test. ProgramData points into a
// temporary directory, so settings files are looked up there and not on the machine. t_ is
// declared after dir_ and is therefore destroyed first, while the directory object still exists.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ProgramData", dir_.path().c_str(), 1); }
  std::string call(const std::string& body) { return ipc_handle(body, *t_.shared); }
  // The same tables the commands fill, for checking effects that the reply, often just
  // {"ok":true}, does not show.
  const AccessTables& tables() const { return *t_.shared->access; }

  TempDir dir_;
  TestShared t_;
};

// An empty `lines` is an expectation too: that request must log nothing.
struct Golden {
  std::string request;
  std::string reply;
  std::vector<std::string> lines;
};

// The cases share one state and run in order, so a new case has to fit what the earlier ones left
// behind. For example, get_backup_status expects untouched settings and therefore stands before
// the set_backup_config cases.
TEST_F(Dispatcher, GoldenRepliesAndLogLines) {
  // Shared by the five talk commands that need a project folder. talk_unregister, talk_pending and
  // talk_room_deleted succeed without one.
  const std::string no_project =
      R"j({"ok":false,"error":"no active talk project (register a folder, or pass a root)"})j";
  const std::string backup_off =
      R"({"ok":true,"phase":"off","watching":0,"roots":0,"indexed":0,"pending":0,"last_upload_ms":0,"last_error":"","current":"","uploaded":0,"root_states":[],"config":{"enabled":false,"target_host":"","target_share":"","target_label":"","my_device":"","roots":[]}})";
  // Error positions are exact: in the second case the first object is 24 characters long, so the
  // trailing text is reported at column 25. In the third, the CR and LF inside the GUI's text must
  // come out as visible \r\n, so that one command stays one log line and cannot start another.
  const Golden cases[] = {
      {"", R"({"ok":false,"error":"malformed request: EOF while parsing a value at line 1 column 0"})", {}},
      {R"({"cmd":"log","line":"a"}{"cmd":"log","line":"b"})",
       R"({"ok":false,"error":"malformed request: trailing characters at line 1 column 25"})",
       {}},
      {R"({"cmd":"log","line":"hello \"x\" 한\r\nGUI: forged"})",
       R"({"ok":true})",
       {"GUI: hello \"x\" 한\\r\\nGUI: forged"}},
      {R"({"cmd":"get_status"})", kFreshStatus, {}},
      {R"({"cmd":"install_exit_capability"})", R"({"ok":true,"restart_required":false})", {}},
      {R"({"cmd":"network_changed"})", R"({"ok":true})", {}},
      {R"({"cmd":"stop_tunnel"})", R"({"ok":true})", {}},
      {R"({"cmd":"set_vpn_consume","exit_virtual_id":3})", R"({"ok":false,"error":"tunnel not started"})", {}},
      {R"({"cmd":"set_exit_gateway","enabled":true})", R"({"ok":false,"error":"tunnel not started"})", {}},
      {R"({"cmd":"set_relay_candidates","candidates":[{}]})", R"({"ok":false,"error":"tunnel not started"})", {}},
      {R"({"cmd":"set_relay_allowlist","own":[]})", R"({"ok":false,"error":"tunnel not started"})", {}},
      {R"({"cmd":"set_peers","peers":[]})", R"({"ok":false,"error":"tunnel not started"})", {}},
      {R"({"cmd":"set_folder_share_addrs","addrs":["a","b","c"]})",
       R"({"ok":true})",
       {"set_folder_share_addrs(deprecated): 3 addrs ignored"}},
      {R"({"cmd":"get_backup_status"})", backup_off, {}},
      {R"({"cmd":"set_backup_config","config":{}})",
       R"({"ok":true})",
       {"backup: 설정 변경 — 꺼짐 · 폴더 0개 · 대상 (없음)"}},
      {R"({"cmd":"set_backup_config","config":{"enabled":true,"target_label":"NAS","roots":[["1","Docs","/a"],["2","docs","/b"]]}})",
       R"({"ok":false,"error":"백업 폴더 이름이 겹칩니다: Docs / docs"})",
       {}},
      {R"({"cmd":"set_backup_config","config":{"roots":[["1","a","/a"],["1","b","/b"]]}})",
       R"({"ok":false,"error":"백업 폴더 id가 겹칩니다: 1"})",
       {}},
      {R"({"cmd":"backup_now"})", R"({"ok":true})", {}},
      {R"({"cmd":"query_backup_index"})", R"({"ok":true,"total":0,"rows":[]})", {}},
      // The talk commands without a registered folder.
      {R"({"cmd":"talk_status"})", no_project, {}},
      {R"({"cmd":"talk_publish","to":"x","kind":"Run"})", no_project, {}},
      {R"({"cmd":"talk_register","root":"r","role":"Central","device":"d"})",
       R"({"ok":false,"error":"role must be central|peripheral, got Central"})",
       {}},
      {R"({"cmd":"talk_register","root":"r","role":"central","device":".."})",
       R"({"ok":false,"error":"device must be one folder name (not . or .., no / \\ : or NUL), got .."})",
       {}},
      {R"({"cmd":"talk_register","root":"r","role":"central","device":"d","listen":"0.0.0.0:9101"})",
       R"({"ok":false,"error":"listen must be overlay addresses ([fd2f:9c0a:71e4::…]:port), got 0.0.0.0:9101"})",
       {}},
      {R"({"cmd":"talk_unregister"})", R"({"ok":true})", {}},
      {R"({"cmd":"talk_pending"})", R"({"ok":true,"job":"","job_dir":"","command":""})", {}},
      {R"({"cmd":"talk_submit_result","job":"j","status":"s"})", no_project, {}},
      {R"({"cmd":"talk_followup","job":"j"})", no_project, {}},
      {R"({"cmd":"talk_close","job":"j"})", no_project, {}},
      {R"({"cmd":"talk_room_deleted","thread":"t"})", R"({"ok":true})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.request), c.reply) << c.request;
    // Taking the lines after each call empties the record, so the next case sees only its own.
    EXPECT_EQ(t_.take_lines(), c.lines) << c.request;
  }
}

// The settings file is written directly, with no command involved. It mixes both accepted forms of
// a root, an object and an array of id, name, path and optional excludes; the reply gives both as
// objects, with missing excludes as an empty list.
TEST_F(Dispatcher, BackupStatusBeforeTheEngineCarriesTheSavedSettings) {
  std::filesystem::create_directories(dir_.path() + "/Torvane");
  std::ofstream(dir_.path() + "/Torvane/backup_config.json")
      << R"({"enabled":true,"target_label":"NAS","roots":[{"id":"1","name":"a","path":"/a"},["2","b","/b",["*.tmp"]]]})";
  EXPECT_EQ(
      call(R"({"cmd":"get_backup_status"})"),
      R"({"ok":true,"phase":"off","watching":0,"roots":2,"indexed":0,"pending":0,"last_upload_ms":0,"last_error":"","current":"","uploaded":0,"root_states":[],"config":{"enabled":true,"target_host":"","target_share":"","target_label":"NAS","my_device":"","roots":[{"id":"1","name":"a","path":"/a","excludes":[]},{"id":"2","name":"b","path":"/b","excludes":["*.tmp"]}]}})");
  // Opening the stream truncates the old file, and the temporary is closed at the end of the
  // statement, so the next call reads a complete new file. A root with only an id makes the
  // settings unusable, and the count drops from 2 to 0.
  std::ofstream(dir_.path() + "/Torvane/backup_config.json") << R"({"roots":[{"id":"1"}]})";  // unreadable
  // Matches the numeric root count; the config's own "roots" is a list and starts with a bracket.
  EXPECT_NE(call(R"({"cmd":"get_backup_status"})").find(R"("roots":0,)"), std::string::npos);
}

TEST_F(Dispatcher, FolderAclFillsTheFourTables) {
  // The lists hold deliberate oddities: an address with a port, which is dropped, the share "s"
  // given twice, and repeated accounts within one list.
  EXPECT_EQ(call(R"({"cmd":"set_folder_acl",
      "addr_accounts":[{"addr":"100.64.0.5","account":5},{"addr":"fd2f:9c0a:71e4::6","account":6},{"addr":"100.64.0.7:9800","account":7}],
      "acl":[{"share":"s","accounts":[1]},{"share":"s","accounts":[2,2]},{"share":"all","accounts":[0]}],
      "files":[{"account":5,"paths":["a/b.txt"]}],
      "rooms":[{"share":"r","room":"t","host":"h","device":"d","accounts":[5,5],"parent":"p"}]})"),
            R"({"ok":true})");
  // The log counts the share entries in the request, 3, although the table ends up with two names,
  // "s" and "all". The guest count is 2 because the address with a port was not taken.
  EXPECT_EQ(t_.take_lines(),
            (std::vector<std::string>{
                "set_folder_acl: 2 guests, 3 shares scoped, 1 accounts with file grants, 1 room shares"}));
  EXPECT_EQ(tables().account_for_address(*torvane::parse_ip("100.64.0.5")), 5u);
  // An IPv4-mapped IPv6 address must find the same account as the plain IPv4 one.
  EXPECT_EQ(tables().account_for_address(*torvane::parse_ip("::ffff:100.64.0.5")), 5u);
  EXPECT_EQ(tables().account_for_address(*torvane::parse_ip("fd2f:9c0a:71e4::6")), 6u);
  EXPECT_EQ(tables().account_for_address(*torvane::parse_ip("100.64.0.7")), std::nullopt);
  EXPECT_FALSE(tables().share_acl_holds("s", 1));  // the later entry replaced the set
  EXPECT_TRUE(tables().share_acl_holds("s", 2));
  // The request listed only account 0 for "all".
  EXPECT_TRUE(tables().share_acl_holds("all", torvane::talk::kAnyGuestAccount));
  EXPECT_FALSE(tables().share_acl_holds("S", 2));  // names are case-sensitive
  EXPECT_TRUE(tables().file_granted(5, "a/b.txt"));
  EXPECT_FALSE(tables().file_granted(5, "A/b.txt"));
  auto room = tables().room_share("r");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->parent, "p");
  // Accounts form a set, so [5,5] leaves one.
  EXPECT_EQ(room->accounts.size(), 1u);
  // Stopping the tunnel leaves them; four empty lists empty them.
  call(R"({"cmd":"stop_tunnel"})");
  EXPECT_EQ(tables().share_acl_snapshot().size(), 2u);
  // A missing list counts as empty, and each command replaces the previous contents instead of
  // adding to them.
  EXPECT_EQ(call(R"({"cmd":"set_folder_acl"})"), R"({"ok":true})");
  EXPECT_EQ(t_.take_lines(),
            (std::vector<std::string>{
                "set_folder_acl: 0 guests, 0 shares scoped, 0 accounts with file grants, 0 room shares"}));
  EXPECT_TRUE(tables().guest_accounts_snapshot().empty() && tables().share_acl_snapshot().empty() &&
              tables().file_grants_snapshot().empty() && tables().room_shares_snapshot().empty());
}

TEST_F(Dispatcher, GuestCapsTakeIpv4Only) {
  // Both entry forms are accepted, object and [addr, capabilities] pair. The IPv6 entry and the
  // last one, with a trailing space and no capabilities, are skipped without failing the command.
  EXPECT_EQ(
      call(
          R"({"cmd":"set_guest_caps","caps":[{"addr":"100.64.0.9","capabilities":5},{"addr":"fd2f::1","capabilities":4},["100.64.0.10",17],{"addr":"100.64.0.9 "}]})"),
      R"({"ok":true})");
  EXPECT_EQ(t_.take_lines(),
            (std::vector<std::string>{"set_guest_caps: 2 grants [(100.64.0.9, 5), (100.64.0.10, 17)]"}));
  std::vector<torvane::Ipv4Addr> peer = {torvane::Ipv4Addr::from_u32(0x64400009),
                                         torvane::Ipv4Addr::from_u32(0x6440000a)};
  auto m = tables().guest_caps()->find(peer);
  ASSERT_TRUE(m);
  // A peer with several granted addresses gets the union of their bits: 5 | 17 = 21, where a sum
  // would give 22.
  EXPECT_EQ(m->caps, 21u);
  // Both addresses match, and the first is the one reported as the guest.
  EXPECT_EQ(to_string(m->guest), "100.64.0.9");
  EXPECT_EQ(call(R"({"cmd":"set_guest_caps"})"), R"({"ok":true})");
  EXPECT_EQ(t_.take_lines(), (std::vector<std::string>{"set_guest_caps: 0 grants []"}));
  EXPECT_FALSE(tables().guest_caps()->find(peer));
}

TEST_F(Dispatcher, RelayAllowlistLogsOnlyAChange) {
  auto calls = std::make_shared<FakeDataPlaneLog>();
  {
    // The fake goes in under the tunnel lock, and the guard is handed back before the first
    // command runs. With a data plane present, commands that otherwise answer "tunnel not started"
    // are accepted.
    TunnelGuard g = tunnel_lock(*t_.shared);
    g->tunnel.data_plane = std::make_unique<FakeDataPlane>(calls);
    tunnel_unlock(std::move(g));
  }
  // Keys of 64 hex digits are kept; "x" and "bad" are dropped, which is why the log counts one own
  // and one shared device.
  const std::string a(64, 'a'), b(64, 'b');
  std::string req = R"({"cmd":"set_relay_allowlist","own":[")" + a + R"(","x"],"grants":[{"device_key":")" + b +
                    R"(","peer_keys":[")" + a + R"("]},{"device_key":"bad"}]})";
  EXPECT_EQ(call(req), R"({"ok":true})");
  EXPECT_EQ(t_.take_lines(), (std::vector<std::string>{"set_relay_allowlist: 1 own device(s), 1 shared device(s)"}));
  // The identical list is still accepted, but it changes nothing and so must not log again.
  EXPECT_EQ(call(req), R"({"ok":true})");
  EXPECT_TRUE(t_.take_lines().empty());
  EXPECT_EQ(call(R"({"cmd":"set_exit_gateway","enabled":true})"), R"({"ok":true})");
  // Installing a data plane does not by itself make the tunnel active, and the status still shows
  // the gateway as off after the accepted command.
  EXPECT_EQ(
      call(R"({"cmd":"get_status"})"),
      R"({"registered":false,"virtual_id":null,"tunnel_active":false,"address":null,"error":null,"service_version":28,"exit_gateway_enabled":false,"vpn_consume_vid":null,"exit_capability_available":true,"peers":[]})");
}

}  // namespace
