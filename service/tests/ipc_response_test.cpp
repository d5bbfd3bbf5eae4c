// Reply bytes: key order, escaping, nulls, and that every reply reads back in python3 with
// its keys in the same order.
#include "service/src/ipc/response.h"

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

#include <cstdio>
#include <fstream>

using namespace torvane::service;

namespace {

// Sets the version alone, so the expected bytes for this reply pin the defaults: nulls for the
// absent values, an empty peer list, and `exit_capability_available` true.
Response::Status fresh_status() {
  Response::Status s;
  s.service_version = 28;
  return s;
}

// No line here sets `registered`, yet the expected bytes have it true, and false for the two
// replies without a `virtual_id`.
Response::Status busy_status() {
  Response::Status s = fresh_status();
  s.virtual_id = 7;
  s.tunnel_active = true;
  s.address = "100.64.0.7";
  // The quotes must come out escaped inside the reply.
  s.error = "old \"fail\"";
  s.exit_gateway_enabled = true;
  s.vpn_consume_vid = 9;
  PeerStatus p;
  p.virtual_id = 3;
  p.state = "connected";
  p.silent_secs = 4;
  p.path = "relay";
  p.relay_silent_secs = 2;
  // Ten different numbers, so that two counters written in each other's place change the bytes.
  // `rx_data` is 1 and `tx_hs_init` 10.
  p.traffic = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  s.peers = {p};
  return s;
}

// Two rows: the comma between them, a row of nulls, the largest counters.
Response::Status two_rows_status() {
  Response::Status s = fresh_status();
  PeerStatus a;
  a.virtual_id = 4294967295u;
  a.state = "dropped";
  a.path = "none";
  PeerStatus b;
  b.virtual_id = 5;
  b.state = "stale";
  // Zero seconds is a value and must be written as 0, while the other row, which sets nothing,
  // gives null.
  b.silent_secs = 0;
  b.path = "direct";
  // The largest u64 must come out digit for digit; going through a double would round it.
  b.direct_silent_secs = 18446744073709551615u;
  b.traffic.tx_hs_init = 18446744073709551615u;
  s.peers = {a, b};
  return s;
}

// `roots` is 2 although there is one state row and one configured root: the count is written as
// given, not taken from a list. The negative time shows that the field is signed, and the Korean
// name that such text goes out as it is.
Response::BackupStatus backup_status() {
  Response::BackupStatus b;
  b.phase = "off";
  b.roots = 2;
  b.root_states = {{"1", "n", "idle", ""}};
  b.config = BackupConfig{false, "h", "s", "", "d", {{"1", "문서", "C:\\d", {"*.tmp"}}}};
  b.last_upload_ms = -5;
  return b;
}

struct ResponseCase {
  Response r;
  std::string bytes;
};

// Builds the replies with their expected bytes, for the byte test and the python test alike. A
// reply added here is covered by both.
std::vector<ResponseCase> cases() {
  Response::ShareListReply shares;
  torvane::talk::ShareFolderRow row;
  row.path = "/srv/a";
  row.origin = "app";
  row.peers = {"p1"};
  row.files = 3;
  row.connected = {{"100.64.0.2", 5}};
  row.name = "a";
  row.online = true;
  shares.shares = {row};
  Response::TalkStatusReply talk;
  talk.device = "d";
  TalkItem item;
  item.id = "j1";
  item.to = {"x"};
  item.reported = {{"x", "ok", "v"}};
  item.thread = {{"a", "r", "s", "t", 9}};
  talk.jobs = {item};
  talk.connected = {{"fd2f:9c0a:71e4::7", 1}};
  Response::BackupIndex idx;
  // `total` is not set, but the expected bytes say 1, which is the number of rows.
  idx.rows = {{"1", "a/b.txt", 10, 1700000000000, "x", true}};
  // The second Error gives its length of 12 bytes outright: nine single ones and three for the
  // Korean character. Quote, backslash, tab and the control byte are escaped, the slash and the
  // Korean character are not.
  return {
      {Response::Ok{}, R"({"ok":true})"},
      {Response::Error{"tunnel not started"}, R"({"ok":false,"error":"tunnel not started"})"},
      {Response::Error{std::string("q\"b\\t\tx\x01/한", 12)}, "{\"ok\":false,\"error\":\"q\\\"b\\\\t\\tx\\u0001/한\"}"},
      {Response::TunnelStarted{"100.64.0.7"}, R"({"ok":true,"address":"100.64.0.7"})"},
      {fresh_status(),
       R"({"registered":false,"virtual_id":null,"tunnel_active":false,"address":null,"error":null,"service_version":28,"exit_gateway_enabled":false,"vpn_consume_vid":null,"exit_capability_available":true,"peers":[]})"},
      {busy_status(),
       R"({"registered":true,"virtual_id":7,"tunnel_active":true,"address":"100.64.0.7","error":"old \"fail\"","service_version":28,"exit_gateway_enabled":true,"vpn_consume_vid":9,"exit_capability_available":true,"peers":[{"virtual_id":3,"state":"connected","silent_secs":4,"path":"relay","direct_silent_secs":null,"relay_silent_secs":2,"traffic":{"rx_data":1,"rx_keepalive":2,"rx_hs_init":3,"rx_hs_resp":4,"rx_other":5,"rx_cookie":6,"rx_off_path":7,"rx_relay":8,"tx_data":9,"tx_hs_init":10}}]})"},
      {two_rows_status(),
       R"({"registered":false,"virtual_id":null,"tunnel_active":false,"address":null,"error":null,"service_version":28,"exit_gateway_enabled":false,"vpn_consume_vid":null,"exit_capability_available":true,"peers":[{"virtual_id":4294967295,"state":"dropped","silent_secs":null,"path":"none","direct_silent_secs":null,"relay_silent_secs":null,"traffic":{"rx_data":0,"rx_keepalive":0,"rx_hs_init":0,"rx_hs_resp":0,"rx_other":0,"rx_cookie":0,"rx_off_path":0,"rx_relay":0,"tx_data":0,"tx_hs_init":0}},{"virtual_id":5,"state":"stale","silent_secs":0,"path":"direct","direct_silent_secs":18446744073709551615,"relay_silent_secs":null,"traffic":{"rx_data":0,"rx_keepalive":0,"rx_hs_init":0,"rx_hs_resp":0,"rx_other":0,"rx_cookie":0,"rx_off_path":0,"rx_relay":0,"tx_data":0,"tx_hs_init":18446744073709551615}}]})"},
      {Response::WgInfo{"ab", {"10.0.0.5:51234"}, 51234, 1, 0, ""},
       R"({"ok":true,"wg_public_key":"ab","candidates":["10.0.0.5:51234"],"udp_port":51234,"reachability_grade":1,"relay_443_port":0,"relay_443_cert_fp":""})"},
      {Response::RestartInfo{}, R"({"ok":true,"restart_required":false})"},
      {backup_status(),
       R"({"ok":true,"phase":"off","watching":0,"roots":2,"indexed":0,"pending":0,"last_upload_ms":-5,"last_error":"","current":"","uploaded":0,"root_states":[{"id":"1","name":"n","state":"idle","detail":""}],"config":{"enabled":false,"target_host":"h","target_share":"s","target_label":"","my_device":"d","roots":[{"id":"1","name":"문서","path":"C:\\d","excludes":["*.tmp"]}]}})"},
      {idx,
       R"({"ok":true,"total":1,"rows":[{"root":"1","path":"a/b.txt","size":10,"uploaded_ms":1700000000000,"dest":"x","source_exists":true}]})"},
      {talk,
       R"({"ok":true,"device":"d","role":"","project":"","jobs":[{"id":"j1","title":"","kind":"","from":"","to":["x"],"deadline":"","reported":[{"device":"x","status":"ok","verdict":"v"}],"thread":[{"author":"a","role":"r","status":"s","text":"t","ts":9}],"pending":[]}],"history":[],"archived":0,"connected":[{"ip":"fd2f:9c0a:71e4::7","secs_ago":1}]})"},
      {Response::JobCreated{"j7"}, R"({"ok":true,"job":"j7"})"},
      {shares,
       R"({"ok":true,"shares":[{"path":"/srv/a","origin":"app","peers":["p1"],"listen":"","files":3,"connected":[{"ip":"100.64.0.2","secs_ago":5}],"owner":"","received":false,"name":"a","online":true}]})"},
      {Response::PendingJob{}, R"({"ok":true,"job":"","job_dir":"","command":""})"},
  };
}

TEST(ReplyBytes, EveryVariantInItsKeyOrder) {
  for (const auto& c : cases()) EXPECT_EQ(response_bytes(c.r), c.bytes);
  EXPECT_EQ(response_bytes(Response::Ok{}).size(), 11u);
}

TEST(ReplyBytes, TextThatIsNotUtf8GivesTheFixedFailureReply) {
  EXPECT_EQ(response_bytes(Response::Error{"bad \xff byte"}), R"({"ok":false,"error":"failed to serialize response"})");
  // The bad byte sits deep in a peer row, after much of the reply has been formed. The result must
  // still be the fixed text as a whole, not a reply that breaks off.
  Response::Status bad_row = busy_status();
  bad_row.peers[0].path = "\xff";
  EXPECT_EQ(response_bytes(bad_row), kSerializeFailureReply);
  EXPECT_EQ(kSerializeFailureReply.size(), 51u);
}

// python3 parses each reply into an ordered mapping and prints its keys back as JSON;
// the result must equal the reply's own top-level keys in order.
TEST(ReplyBytes, PythonReadsEveryReplyWithItsKeyOrder) {
  torvane::testkit::TempDir dir("tvi-replies");
  std::string in = dir.path() + "/replies", out = dir.path() + "/keys";
  {
    // The block closes the file, and so flushes it, before python opens it. One reply takes one
    // line, which works because a line break inside a text would be escaped.
    std::ofstream f(in, std::ios::binary);
    for (const auto& c : cases()) f << response_bytes(c.r) << "\n";
  }
  // The shell sees the script in double quotes, so python has to use single ones. The paths are
  // added without quotes and must not hold blanks. With these separators and no ASCII escaping,
  // python writes the compact form that the replies use.
  std::string cmd =
      "python3 -c \"import json,sys\n"
      "o=open(sys.argv[2],'w')\n"
      "for l in open(sys.argv[1],encoding='utf-8'):\n"
      "  v=json.loads(l)\n"
      "  o.write(json.dumps(v,ensure_ascii=False,separators=(',',':'))+'\\n')\n\" " +
      in + " " + out;
  // Nothing can be compared if python3 is absent or a reply does not parse, so the test stops
  // here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out);
  std::string line;
  size_t i = 0;
  // Built anew, yet equal to the list written above, so line i belongs to case i.
  auto all = cases();
  while (std::getline(f, line)) {
    ASSERT_LT(i, all.size());
    // python's compact re-serialisation keeps the order; it differs only in its escapes.
    std::string expect = response_bytes(all[i].r);
    // The reply with the control character is parsed by python like the rest, but its text is left
    // out of the comparison.
    if (expect.find("\\u0001") == std::string::npos) {
      EXPECT_EQ(line, expect);
    }
    ++i;
  }
  // Without this an empty or short output file would pass, since the loop would just end early.
  EXPECT_EQ(i, all.size());
}

// The stock made ready for a table of 20,000 peers hands out that memory to the next status
// reply, also when a smaller spare was given back after it; a reply written into it stays whole.
TEST(ReplyStock, ReadiedForAGrownTableHandsOutTheLargeSpares) {
  ReplyStock stock;
  constexpr size_t kPeers = 20000;
  stock.prepare_status(kPeers);
  std::vector<torvane::quenlet::PeerStatus> small;
  small.reserve(8000);  // a reply of the table before it grew
  // Filled, not just reserved, so that the emptiness check below proves that old rows do not come
  // back.
  small.resize(8000);
  // Given back last, so a stock that hands out its newest spare first would return room for 8000
  // rows and fail the check for 20000.
  stock.give_rows(std::move(small));
  std::vector<torvane::quenlet::PeerStatus> rows = stock.take_rows();
  EXPECT_GE(rows.capacity(), kPeers);
  EXPECT_TRUE(rows.empty());
  std::string text = stock.take_text();
  // 320 bytes a peer, so at least 6,400,000 bytes for this table.
  EXPECT_GE(text.capacity(), 320 * kPeers);
  EXPECT_TRUE(text.empty());
  // A small table needs no stock.
  ReplyStock other;
  other.prepare_status(3);
  // A capacity of 0 shows that nothing was set aside: the caller gets a plain new vector.
  EXPECT_EQ(other.take_rows().capacity(), 0u);
}

}  // namespace
