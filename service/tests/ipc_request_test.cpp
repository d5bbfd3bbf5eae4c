// Decoding of IPC requests: the frame (tag, keyed and positional forms, positions), the
// arguments of every command group, and the records inside them.
#include "service/src/ipc/request.h"

#include <gtest/gtest.h>

using namespace torvane::service;

namespace {

// The names stand in the order of the command variant: counted from 0, `log` is 3, `set_peers` 5
// and `talk_pending` 26, the indexes that the accepted cases expect. A command put in the middle
// therefore shifts the numbers in the cases after it as well as this text.
const std::string kUnknownTail =
    ", expected one of `start_tunnel`, `stop_tunnel`, `get_status`, `log`, `get_wg_info`, `set_peers`, "
    "`set_folder_share_addrs`, `set_folder_acl`, `set_guest_caps`, `get_backup_status`, `set_backup_config`, "
    "`backup_now`, `query_backup_index`, `set_relay_candidates`, `set_relay_allowlist`, `set_exit_gateway`, "
    "`set_vpn_consume`, `install_exit_capability`, `network_changed`, `talk_status`, `talk_publish`, "
    "`talk_register`, `share_list`, `share_register`, `share_remove`, `talk_unregister`, `talk_pending`, "
    "`talk_submit_result`, `talk_followup`, `talk_close`, `talk_room_deleted`";

// Accepted: `error` empty and `index` the command. Refused: `error` the exact text.
struct RequestCase {
  std::string body;
  std::string error;
  // Read for accepted cases alone. One that leaves it out fails, since a decoded command has an
  // index of 0 or more.
  int index = -1;
};

// Goes through the cases in order and puts the body into each message, as a failure here would
// otherwise not tell which row it came from. A request that is refused against expectation ends
// the whole table, because there is no command to look at; the other mismatches are noted and the
// loop goes on.
void run_request(const std::vector<RequestCase>& cases) {
  for (const auto& c : cases) {
    auto r = parse_request(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.body << " -> " << r.error();
      EXPECT_EQ(static_cast<int>(r->command.index()), c.index) << c.body;
    } else {
      EXPECT_FALSE(r.ok()) << c.body;
      // The whole text is compared, position included, so a change of wording or of the column
      // fails here.
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
}

// Decodes a body that must be accepted and returns its command as V. The check is an EXPECT
// because an ASSERT can't be used in a function that returns a value. After a refusal, or when the
// body holds another command, the caller gets a default V and its own comparisons run on that, so
// V must be default constructible.
template <class V>
V decode(const std::string& body) {
  auto r = parse_request(body);
  EXPECT_TRUE(r.ok()) << body << " -> " << r.error();
  // Tested before std::get, which would throw on another alternative.
  if (!r || !std::holds_alternative<V>(r->command)) return V{};
  return std::get<V>(r->command);
}

// The tag is judged as soon as it is read: `nope` is reported at column 13 although garbage
// follows it. Arguments are judged before the end of the text, so `"line":5` followed by a stray x
// gives the type error. With a good `line`, the x itself is reported.
TEST(RequestFrame, TagShapesAndPositions) {
  run_request({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `cmd` at line 1 column 2"},
      {R"({"CMD":"log","line":"a"})", "missing field `cmd` at line 1 column 24"},
      {R"({"cmd":"Stop_Tunnel"})", "unknown variant `Stop_Tunnel`" + kUnknownTail + " at line 1 column 20"},
      {R"({"cmd":"st\u006fp"})", "unknown variant `stop`" + kUnknownTail + " at line 1 column 18"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      {R"({"cmd":null})", "invalid type: null, expected variant identifier at line 1 column 11"},
      {R"({"cmd":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 7"},
      {R"({"cmd":"log","cmd":"log"})", "duplicate field `cmd` at line 1 column 18"},
      {R"("hello")", R"(invalid type: string "hello", expected internally tagged enum Request at line 1 column 7)"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Request at line 1 column 4"},
      {"-1.5", "invalid type: floating point `-1.5`, expected internally tagged enum Request at line 1 column 4"},
      {"[]", "missing field `cmd` at line 1 column 2"},
      {"[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {R"({"cmd":"log","line":"a"} x)", "trailing characters at line 1 column 26"},
      {R"({"cmd":"log","line":5} x)", "invalid type: integer `5`, expected a string"},
      {R"({"cmd":"log","line":"a"}{"cmd":"log","line":"b"})", "trailing characters at line 1 column 25"},
      {"{\"cmd\":\"nope\", garbage", "unknown variant `nope`" + kUnknownTail + " at line 1 column 13"},
      {R"({"line":"x","cmd":"log"})", "", 3},
      {R"( {"cmd" : "get_status" , "verbose" : true } )", "", 2},
      {R"({"cmd":"stop_tunnel","extra":[1,2]})", "", 1},
      {R"({"cmd":"stop_tunnel","extra":[1,})", "expected value at line 1 column 33"},
      {R"(["log","hello"])", "", 3},
      {R"(["stop_tunnel",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["backup_now",1])", "invalid length 1, expected 0 elements in sequence"},
  });
}

TEST(RequestFrame, NestingLimitCountsTheRequestObject) {
  auto nested = [](int levels) {  // the request object is level 1
    // The object itself takes one level, so one bracket fewer than `levels` is opened. They sit in
    // a member that the command does not know, which shows that the limit also holds for values
    // that are passed over.
    return R"({"cmd":"stop_tunnel","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // 127 levels pass and the 128th is refused at the bracket that opens it. The text before the
  // brackets is 25 characters long and that bracket is the 127th, hence column 25 + 127 = 152.
  run_request({{nested(127), "", 1}, {nested(128), "recursion limit exceeded at line 1 column 152"}});
}

// An argument that may be left out still may not be null if it is a string or a list: a null
// `my_ipv4` or `own` is refused. `exit_virtual_id` differs and takes null as no value. In the
// positional form that one must be present, so `["set_vpn_consume"]` fails while
// `["set_vpn_consume",null]` and the keyed form without it pass.
TEST(RequestArgs, TunnelNetworkLogAndBackupCommands) {
  // An integer outside the range is an invalid value (4294967296 or -1 for a u32), whereas 7.0 and
  // "7" are the wrong type and are not converted. A repeated key is reported before its second
  // value is looked at: `"a"` then `5` is a duplicate, `5` then `"a"` a type error. Missing fields
  // are reported in positional order, which for `start_tunnel` puts the path before the id. The
  // third element may be left out there, yet the message for too few names all 3.
  run_request({
      {R"({"cmd":"start_tunnel","virtual_id":7,"wintun_dll_path":"C:\\app\\wintun.dll"})", "", 0},
      {R"({"cmd":"start_tunnel","virtual_id":7,"wintun_dll_path":"w","my_ipv4":null})",
       "invalid type: null, expected a string"},
      {R"({"cmd":"start_tunnel","virtual_id":4294967295,"wintun_dll_path":"w"})", "", 0},
      {R"({"cmd":"start_tunnel","virtual_id":4294967296,"wintun_dll_path":"w"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"cmd":"start_tunnel","virtual_id":-1,"wintun_dll_path":"w"})", "invalid value: integer `-1`, expected u32"},
      {R"({"cmd":"start_tunnel","virtual_id":7.0,"wintun_dll_path":"w"})",
       "invalid type: floating point `7.0`, expected u32"},
      {R"({"cmd":"start_tunnel","virtual_id":"7","wintun_dll_path":"w"})", R"(invalid type: string "7", expected u32)"},
      {R"({"cmd":"start_tunnel"})", "missing field `wintun_dll_path`"},
      {R"({"cmd":"start_tunnel","wintun_dll_path":"w"})", "missing field `virtual_id`"},
      {R"(["start_tunnel","w"])", "invalid length 1, expected struct variant Request::StartTunnel with 3 elements"},
      {R"(["start_tunnel","w",7])", "", 0},
      {R"(["start_tunnel","w",7,"",1])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"cmd":"log"})", "missing field `line`"},
      {R"({"cmd":"log","line":null})", "invalid type: null, expected a string"},
      {R"({"cmd":"log","line":"a","line":"b"})", "duplicate field `line`"},
      {R"({"cmd":"log","line":"a","line":5})", "duplicate field `line`"},
      {R"({"cmd":"log","line":5,"line":"a"})", "invalid type: integer `5`, expected a string"},
      {R"({"cmd":"log","line":""})", "", 3},
      {R"(["log"])", "invalid length 0, expected struct variant Request::Log with 1 element"},
      {R"(["log","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"cmd":"set_peers"})", "missing field `peers`"},
      {R"({"cmd":"set_peers","peers":[]})", "", 5},
      {R"({"cmd":"set_peers","peers":null})", "invalid type: null, expected a sequence"},
      {R"(["set_peers"])", "invalid length 0, expected struct variant Request::SetPeers with 1 element"},
      {R"({"cmd":"set_backup_config"})", "missing field `config`"},
      {R"({"cmd":"set_backup_config","config":{}})", "", 10},
      {R"({"cmd":"set_backup_config","config":5})", "invalid type: integer `5`, expected struct BackupConfig"},
      {R"(["set_backup_config"])", "invalid length 0, expected struct variant Request::SetBackupConfig with 1 element"},
      {R"({"cmd":"query_backup_index","limit":-3})", "invalid value: integer `-3`, expected u64"},
      {R"(["query_backup_index"])", "", 12},
      {R"(["query_backup_index","q",5,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"cmd":"set_relay_candidates"})", "", 13},
      {R"(["set_relay_candidates",[],[]])", "invalid length 2, expected 1 element in sequence"},
      {R"({"cmd":"set_relay_allowlist","own":null})", "invalid type: null, expected a sequence"},
      {R"({"cmd":"set_exit_gateway","enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"cmd":"set_exit_gateway","enabled":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"cmd":"set_exit_gateway"})", "missing field `enabled`"},
      {R"(["set_exit_gateway"])", "invalid length 0, expected struct variant Request::SetExitGateway with 1 element"},
      {R"({"cmd":"set_vpn_consume","exit_virtual_id":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["set_vpn_consume"])", "invalid length 0, expected struct variant Request::SetVpnConsume with 1 element"},
      {R"(["set_vpn_consume",null])", "", 16},
      {R"({"cmd":"install_exit_capability","x":1})", "", 17},
      {R"({"cmd":"network_changed"})", "", 18},
  });
  // The raw string holds two backslashes, which JSON reads as one; the ordinary literal in the
  // check below also stands for one.
  auto st =
      decode<Request::StartTunnel>(R"({"cmd":"start_tunnel","virtual_id":7,"wintun_dll_path":"C:\\app\\wintun.dll"})");
  EXPECT_EQ(st.wintun_dll_path, "C:\\app\\wintun.dll");
  EXPECT_EQ(st.virtual_id, 7u);
  // An address left out reads as empty text, not as an error.
  EXPECT_EQ(st.my_ipv4, "");
  // Absent and null both give an empty optional, and the caller cannot tell them apart.
  EXPECT_EQ(decode<Request::SetVpnConsume>(R"({"cmd":"set_vpn_consume"})").exit_virtual_id, std::nullopt);
  EXPECT_EQ(decode<Request::SetVpnConsume>(R"({"cmd":"set_vpn_consume","exit_virtual_id":null})").exit_virtual_id,
            std::nullopt);
  EXPECT_EQ(decode<Request::SetVpnConsume>(R"(["set_vpn_consume",9])").exit_virtual_id, 9u);
  auto q = decode<Request::QueryBackupIndex>(R"({"cmd":"query_backup_index"})");
  EXPECT_EQ(q.query, "");
  // The default applies when the key is absent. An explicit 0, checked next, stays 0 and does not
  // turn into 200.
  EXPECT_EQ(q.limit, 200u);
  EXPECT_EQ(decode<Request::QueryBackupIndex>(R"({"cmd":"query_backup_index","limit":0})").limit, 0u);
  auto al = decode<Request::SetRelayAllowlist>(R"({"cmd":"set_relay_allowlist"})");
  // Both lists may be left out and then come out empty, while a null in their place is refused.
  EXPECT_TRUE(al.own.empty() && al.grants.empty());
  EXPECT_EQ(decode<Request::Log>(R"(["log","hello"])").line, "hello");
}

// Decoding checks shape, not sense: an empty `path` is accepted here, and a command that needs a
// real one has to check it later. Key names are matched by case, so `Path` counts as an unknown
// member, is passed over, and the error is the missing `path`.
TEST(RequestArgs, AccessAndShareCommands) {
  // `peers` of `share_register` is one text, not a list, unlike `peers` of `set_peers`. Its
  // positional form has 6 elements with `path` first, so a bare tag fails at length 0. The four
  // lists of `set_folder_acl` may all be left out, but a fifth element is refused.
  run_request({
      {R"({"cmd":"share_register","path":"D:\\s","origin":null})", "invalid type: null, expected a string"},
      {R"({"cmd":"share_register","path":"x","peers":["a"]})", "invalid type: sequence, expected a string"},
      {R"({"cmd":"share_register","path":""})", "", 23},
      {R"({"cmd":"share_register"})", "missing field `path`"},
      {R"({"cmd":"share_remove","Path":"x"})", "missing field `path`"},
      {R"({"cmd":"share_remove","path":"x","path":"x"})", "duplicate field `path`"},
      {R"({"cmd":"set_guest_caps","caps":{}})", "invalid type: map, expected a sequence"},
      {R"({"cmd":"set_folder_acl","rooms":null})", "invalid type: null, expected a sequence"},
      {R"({"cmd":"set_folder_acl","acl":[],"acl":[]})", "duplicate field `acl`"},
      {R"({"cmd":"share_list","x":{"y":1}})", "", 22},
      {R"(["share_remove"])", "invalid length 0, expected struct variant Request::ShareRemove with 1 element"},
      {R"(["share_register"])", "invalid length 0, expected struct variant Request::ShareRegister with 6 elements"},
      {R"(["share_remove","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["set_folder_share_addrs",[],1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["set_folder_acl",[],[],[],[],[]])", "invalid length 5, expected 4 elements in sequence"},
  });
  auto sr = decode<Request::ShareRegister>(R"({"cmd":"share_register","path":"D:\\s"})");
  EXPECT_EQ(sr.path, "D:\\s");
  // The joined text is empty just when all four are, so one comparison covers them. `origin` is
  // checked apart because its default is "user", not empty text.
  EXPECT_EQ(sr.peers + sr.listen + sr.user + sr.pass, "");
  EXPECT_EQ(sr.origin, "user");
  // The bare tag is enough here, as each list has a default.
  auto acl = decode<Request::SetFolderAcl>(R"(["set_folder_acl"])");
  EXPECT_TRUE(acl.addr_accounts.empty() && acl.acl.empty() && acl.files.empty() && acl.rooms.empty());
  EXPECT_TRUE(decode<Request::SetGuestCaps>(R"({"cmd":"set_guest_caps"})").caps.empty());
}

// The role is not checked against a list of words: `Central` is accepted as it stands. With
// several required fields absent, the first in positional order is named, so `talk_publish`
// without arguments complains of `to`, and of `kind` once `to` is there.
TEST(RequestArgs, TalkCommands) {
  // The length in a "too few" message is the place of the first required element that is absent,
  // not the number sent. The first element of `talk_close` has a default and the second is
  // required, so `["talk_close"]` and `["talk_close","r"]` both give 1. `talk_register` with two
  // elements fails at place 2, the device. A "too many" message gives the real count: two texts
  // after `talk_status` are length 2, where 1 is expected.
  run_request({
      {R"({"cmd":"talk_status","root":null})", "invalid type: null, expected a string"},
      {R"(["talk_status"])", "", 19},
      {R"({"cmd":"talk_register","role":"central","device":"d"})", "missing field `root`"},
      {R"({"cmd":"talk_register","root":"r","role":"Central","device":"d"})", "", 21},
      {R"({"cmd":"talk_register","root":"r","role":"c","device":"d","peers":["a"]})",
       "invalid type: sequence, expected a string"},
      {R"({"cmd":"talk_publish","kind":"run"})", "missing field `to`"},
      {R"({"cmd":"talk_publish"})", "missing field `to`"},
      {R"({"cmd":"talk_publish","to":"x"})", "missing field `kind`"},
      {R"({"cmd":"talk_submit_result","status":"ok"})", "missing field `job`"},
      {R"({"cmd":"talk_close","job":"a","job":"b"})", "duplicate field `job`"},
      {R"({"cmd":"talk_pending","x":1})", "", 26},
      {R"({"cmd":"talk_room_deleted"})", "missing field `thread`"},
      {R"(["talk_publish"])", "invalid length 1, expected struct variant Request::TalkPublish with 6 elements"},
      {R"(["talk_publish","r","to"])",
       "invalid length 2, expected struct variant Request::TalkPublish with 6 elements"},
      {R"(["talk_register","r","c"])",
       "invalid length 2, expected struct variant Request::TalkRegister with 8 elements"},
      {R"(["talk_submit_result","j"])",
       "invalid length 1, expected struct variant Request::TalkSubmitResult with 4 elements"},
      {R"(["talk_followup"])", "invalid length 1, expected struct variant Request::TalkFollowup with 3 elements"},
      {R"(["talk_close","r"])", "invalid length 1, expected struct variant Request::TalkClose with 2 elements"},
      {R"(["talk_close"])", "invalid length 1, expected struct variant Request::TalkClose with 2 elements"},
      {R"(["talk_room_deleted"])", "invalid length 0, expected struct variant Request::TalkRoomDeleted with 1 element"},
      {R"(["talk_status","a","b"])", "invalid length 2, expected 1 element in sequence"},
  });
  // The command has four fields, and `root` is not among them, so it is passed over like any
  // unknown member. The separators in the joined text show which field a value ended up in;
  // `verdict` and `body` stay empty.
  auto sub = decode<Request::TalkSubmitResult>(R"({"cmd":"talk_submit_result","job":"j","status":"ok","root":"r"})");
  EXPECT_EQ(sub.job + "|" + sub.status + "|" + sub.verdict + "|" + sub.body, "j|ok||");
  // Three of the eight fields are required, and the five joined here default to empty text.
  auto reg = decode<Request::TalkRegister>(R"({"cmd":"talk_register","root":"r","role":"central","device":"d"})");
  EXPECT_EQ(reg.project + reg.peers + reg.listen + reg.sync_peers + reg.ai_command, "");
}

// Records inside a request follow the same rules as its arguments: keyed or positional, unknown
// keys passed over, duplicates refused, and errors without a position. One bad record refuses the
// whole request, even when a good one stands before it.
TEST(RequestRecords, PeersCandidatesGrantsAndAccessLists) {
  // The argument is put between the brackets as it is, so it may hold several records with commas
  // between them.
  auto peers = [](const std::string& p) { return R"({"cmd":"set_peers","peers":[)" + p + "]}"; };
  // 4294967296 is an integer that does not fit a u32 and gives an invalid value.
  // 18446744073709551616 does not fit a u64 either, is read as a floating point number, and so
  // gives an invalid type with the rounded figure in the text. The first three elements of a peer
  // are required and the other three have defaults: `[1,"k",[]]` passes and `[1,"k"]` fails at
  // length 2. A relay candidate has defaults throughout, so `{}` and `[]` are both accepted.
  // Account numbers sent as text are not converted.
  run_request({
      {peers(R"({"virtual_id":4294967296,"wg_public_key":"k","endpoints":[]})"),
       "invalid value: integer `4294967296`, expected u32"},
      {peers(R"({"virtual_id":18446744073709551616,"wg_public_key":"k","endpoints":[]})"),
       "invalid type: floating point `18446744073709552000.0`, expected u32"},
      {peers(R"({"virtual_id":5.0,"wg_public_key":"k","endpoints":[]})"),
       "invalid type: floating point `5.0`, expected u32"},
      {peers(R"({"virtual_id":1,"wg_public_key":"k","endpoints":[],"my_source_ipv4":null})"),
       "invalid type: null, expected a string"},
      {peers(R"({"virtual_id":1,"wg_public_key":"k","endpoints":[],"x":{"any":[1]},"live":false})"), "", 5},
      {peers(R"({"virtual_id":1,"virtual_id":1,"wg_public_key":"k","endpoints":[]})"), "duplicate field `virtual_id`"},
      {peers(R"({"wg_public_key":"k"})"), "missing field `virtual_id`"},
      {peers(R"([1,"k",[]])"), "", 5},
      {peers(R"([1,"k"])"), "invalid length 2, expected struct PeerConfig with 6 elements"},
      {peers(R"([1,"k",[],"","",true,7])"), "invalid length 7, expected 6 elements in sequence"},
      {peers(R"("p")"), R"(invalid type: string "p", expected struct PeerConfig)"},
      {peers(R"({"virtual_id":1,"wg_public_key":"k","endpoints":[]},{"virtual_id":-2})"),
       "invalid value: integer `-2`, expected u32"},
      {R"({"cmd":"set_relay_candidates","candidates":[{"transport_mode":"1"}]})",
       R"(invalid type: string "1", expected u8)"},
      {R"({"cmd":"set_relay_candidates","candidates":[{"transport_mode":256}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"cmd":"set_relay_candidates","candidates":[{},[],[2,"a","b"]]})", "", 13},
      {R"({"cmd":"set_relay_candidates","candidates":[[1,"a","b","c"]]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"cmd":"set_relay_allowlist","grants":[{"peer_keys":[]}]})", "missing field `device_key`"},
      {R"({"cmd":"set_relay_allowlist","grants":[[]]})",
       "invalid length 0, expected struct RelayAllowGrant with 2 elements"},
      {R"({"cmd":"set_folder_acl","acl":[{"share":"s","accounts":["5"]}]})",
       R"(invalid type: string "5", expected u32)"},
      {R"({"cmd":"set_folder_acl","rooms":[{"share":"s","accounts":["5"]}]})",
       R"(invalid type: string "5", expected u32)"},
      {R"({"cmd":"set_folder_acl","addr_accounts":[{"addr":"1.2.3.4"}]})", "missing field `account`"},
      {R"({"cmd":"set_folder_acl","files":[[7]]})", "", 7},
      {R"({"cmd":"set_folder_acl","rooms":[["s"]]})", "", 7},
      {R"({"cmd":"set_guest_caps","caps":[{"capabilities":1}]})", "missing field `addr`"},
      {R"({"cmd":"set_guest_caps","caps":[["1.2.3.4",1,2]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"cmd":"set_backup_config","config":{"roots":[{"id":"1","name":"n"}]}})", "missing field `path`"},
      {R"({"cmd":"set_backup_config","config":{"roots":[["1","n"]]}})",
       "invalid length 2, expected struct RootConfig with 4 elements"},
      {R"({"cmd":"set_backup_config","config":[true,"h","s","l","d",[],1]})",
       "invalid length 7, expected 6 elements in sequence"},
  });
  auto sp = decode<Request::SetPeers>(
      peers(R"({"virtual_id":3,"wg_public_key":"k","endpoints":[]},[4,"j",["1.2.3.4:5"],"100.64.0.4","",false])"));
  // Stops the test here if a record is absent, as the lines below index into the vector.
  ASSERT_EQ(sp.peers.size(), 2u);
  // A peer that says nothing about `live` counts as live; the second peer has to send false to
  // change that.
  EXPECT_EQ(sp.peers[0], (PeerConfig{3, "k", {}, "", "", true}));
  EXPECT_EQ(sp.peers[1], (PeerConfig{4, "j", {"1.2.3.4:5"}, "100.64.0.4", "", false}));
  auto rc = decode<Request::SetRelayCandidates>(R"({"cmd":"set_relay_candidates","candidates":[{}]})");
  ASSERT_EQ(rc.candidates.size(), 1u);
  // An empty record gives mode 0 and two empty texts.
  EXPECT_EQ(rc.candidates[0], (RelayCandidate{0, "", ""}));
  auto acl = decode<Request::SetFolderAcl>(
      R"({"cmd":"set_folder_acl","rooms":[{"share":"s","accounts":[1,1],"parent":"p"}],"files":[{"account":2}]})");
  // The account list keeps repeats and order, so `[1,1]` stays two entries; code that needs
  // distinct accounts must see to that itself. `parent` is the last field, after the accounts.
  EXPECT_EQ(acl.rooms[0], (RoomShareEntry{"s", "", "", "", {1, 1}, "p"}));
  EXPECT_EQ(acl.files[0], (FileAclEntry{2, {}}));
  auto bc = decode<Request::SetBackupConfig>(R"({"cmd":"set_backup_config","config":{"enabled":true}})");
  // Settings left out replace nothing and carry no mark: the result holds empty texts and no
  // roots, as if they had been sent that way.
  EXPECT_EQ(bc.config, (BackupConfig{true, "", "", "", "", {}}));
}

}  // namespace
