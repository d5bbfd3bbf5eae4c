// The chat host server in its own namespace, called from another over a veth with overlay
// addresses: who may call what, the long poll, and a client device that follows the host,
// queues while the host is away and delivers exactly once.
#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <nlohmann/json.hpp>

#include "app/chat/chat_host_server.h"
#include "app/chat/tests/support/host_net.h"
#include "app/core/overlay_address.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat::testing {
namespace {

using torvane::testing::EnterNetns;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

constexpr uint64_t kGranteeVid = 9001;  // room member of another account (reach, bit 16)
constexpr uint64_t kAiVid = 9002;       // AI grantee of another account (bit 8)
constexpr uint64_t kUnknownVid = 9003;
constexpr uint64_t kSharedVid = 9004;   // in the device list, shared from another account

const QString kOwnV4 = QStringLiteral("100.64.27.90");
const QString kStrangerV4 = QStringLiteral("100.64.27.91");
// Low 32 bits of the own client's id under a foreign /64 and with foreign high bits.
const QString kForeignPrefix = QStringLiteral("fd2f:9c0a:71e4:1::1b5a");
const QString kHighBits = QStringLiteral("fd2f:9c0a:71e4:0:0:1:0:1b5a");

bool isRoot() { return geteuid() == 0; }

struct HostSide {
  ChatFixture fx;
  QString room;
  QString chat;
  HostSide() {
    fx.vid = kHostVid;
    fx.restart();
  }
  ChatEnv withAccount(ChatEnv e) {
    e.devices = [] {
      RemoteDevice own;
      own.virtualId = kClientVid;
      own.ipv4 = kOwnV4;
      RemoteDevice shared;
      shared.virtualId = kSharedVid;
      shared.sharedFromAccount = 42;
      return std::vector<RemoteDevice>{own, shared};
    };
    e.selfDevice = [] {
      RemoteDevice self;
      self.virtualId = kHostVid;
      CrossMeshPeer g;
      g.virtualId = kGranteeVid;
      g.peerIpv4 = QStringLiteral("100.80.0.1");
      CrossMeshPeer a;
      a.virtualId = kAiVid;
      a.peerIpv4 = QStringLiteral("100.80.0.2");
      self.crossMeshPeers = {g, a};
      DeviceShareGrant gg;
      gg.addr = g.peerIpv4;
      gg.capabilities = 16;
      gg.granteeAccountId = 55;
      gg.granteeEmail = QStringLiteral(" lee@other.com ");
      DeviceShareGrant ag;
      ag.addr = a.peerIpv4;
      ag.capabilities = 8;
      ag.granteeAccountId = 66;
      ag.granteeEmail = QStringLiteral("park@other.com");
      self.shares = {gg, ag};
      return std::optional<RemoteDevice>(self);
    };
    return e;
  }
  ChatService& start(HostNet& net) {
    fx.svc = std::make_unique<ChatService>(withAccount(fx.env()));
    ChatService& s = *fx.svc;
    runTask(s.bindAccount(1));
    chat = runTask(s.createThreadReturningId({}, 0, {}, std::nullopt, false, QStringLiteral("plain")));
    room = runTask(s.createThreadReturningId({}, 0, {}, std::nullopt, true, QStringLiteral("Team")));
    s.find(room)->members << QStringLiteral("lee@other.com");
    EnterNetns in(net.host);
    runTask(s.ensureServerForOverlay(net.hostV4));
    return s;
  }
};

HttpCall to(const QString& host, const QString& method, const QString& target, const QHostAddress& source = {}) {
  HttpCall c;
  c.host = host;
  c.method = method;
  c.target = target;
  c.source = source;
  c.connectTimeoutMs = 3000;
  c.replyTimeoutMs = 30000;
  if (method == QLatin1String("POST")) c.jsonBody = QByteArray("{}");
  return c;
}

nlohmann::json parse(const HttpCallResult& r) { return nlohmann::json::parse(r.body.toStdString()); }

TEST(ChatHostServer, CallerClassesAgainstRoutes) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  const QString grantee = ulaForVid(kGranteeVid), ai = ulaForVid(kAiVid), unknown = ulaForVid(kUnknownVid),
                shared = ulaForVid(kSharedVid);
  HostNet net({grantee, ai, unknown, shared, kForeignPrefix, kHighBits, kOwnV4, kStrangerV4});
  HostSide hs;
  ChatService& host = hs.start(net);
  ASSERT_EQ(host.server()->bound(), (QStringList{net.hostV4, net.hostV6, QStringLiteral("127.0.0.1")}));
  const QString key = QString::fromLatin1(readText(*host.hostKeyFile()));
  EXPECT_EQ(key, host.hostKey());
  EXPECT_EQ(QFile(*host.hostKeyFile()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);

  const QString R = hs.room, T = hs.chat;
  const QString kCross = QStringLiteral("cross-account borrow is limited to the AI engine (/compute)");
  const QString kNoAi = QStringLiteral("not authorized to use AI on this host");
  const QString kNoFolder = QStringLiteral("public host folder unavailable for this account");
  const QString msg = QStringLiteral("{\"text\":\"hi\",\"client_msg_id\":\"c-%1\"}");
  struct Row {
    const char* caller;
    QString source;  // empty: from the host's own namespace over loopback
    QString method;
    QString target;
    int status;
    QString text;  // a part of the body ("" = anything)
    std::map<std::string, std::string> headers = {};
  };
  const std::map<std::string, std::string> withKey = {{kChatKeyHeader, key.toStdString()}};
  const std::vector<Row> rows = {
      {"own device", ulaForVid(kClientVid), "GET", "/threads", 200, "\"threads\""},
      {"own device", ulaForVid(kClientVid), "GET", "/thread?id=" + T, 200, "\"plain\""},
      {"own device", ulaForVid(kClientVid), "POST", "/message?id=" + R, 200, "\"Team\""},
      {"own device", ulaForVid(kClientVid), "POST", "/new", 200, "\"id\""},
      {"own device", ulaForVid(kClientVid), "GET", "/nope", 404, ""},
      {"own device, browser page", ulaForVid(kClientVid), "POST", "/new", 403, "cross-origin", {{"origin", "http://evil"}}},
      {"own device, foreign Host", ulaForVid(kClientVid), "GET", "/threads", 403, "unknown Host", {{"host", "evil.example:9820"}}},
      {"room grantee", grantee, "GET", "/thread?id=" + R, 200, "\"Team\""},
      {"room grantee", grantee, "POST", "/message?id=" + R, 200, "lee@other.com"},
      {"room grantee", grantee, "GET", "/watch?id=" + R + "&since=0", 200, "\"Team\""},
      {"room grantee", grantee, "GET", "/threads", 403, kCross},
      {"room grantee", grantee, "GET", "/thread?id=" + T, 403, kCross},
      {"room grantee", grantee, "POST", "/delete?id=" + R, 403, kCross},
      {"room grantee", grantee, "POST", "/message?id=1700000000000_abcd", 403, kCross},
      {"room grantee", grantee, "POST", "/compute", 403, "room access does not include the AI engine"},
      {"AI grantee", ai, "GET", "/threads", 503, kNoFolder},
      {"AI grantee", ai, "GET", "/thread?id=" + R, 503, kNoFolder},
      {"AI grantee", ai, "POST", "/compute", 404, ""},
      {"unknown vid", unknown, "GET", "/threads", 403, kNoAi},
      {"listed, shared from another account", shared, "GET", "/threads", 403, kNoAi},
      {"own low 32 bits, foreign /64", kForeignPrefix, "GET", "/threads", 403, kNoAi},
      {"own low 32 bits, foreign high bits", kHighBits, "POST", "/new", 403, kNoAi},
      {"IPv4 of an own device", kOwnV4, "GET", "/threads", 200, "\"threads\""},
      {"IPv4 of nobody", kStrangerV4, "GET", "/threads", 403, kNoAi},
      {"loopback without the key", "", "POST", "/new", 403, "chat key"},
      {"loopback with a wrong key", "", "GET", "/threads", 403, "chat key", {{kChatKeyHeader, "00"}}},
      {"loopback with the key", "", "GET", "/threads", 200, "\"threads\"", withKey},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.caller) + " " + r.method.toStdString() + " " + r.target.toStdString());
    const bool local = r.source.isEmpty();
    const bool v4 = r.source.contains(QLatin1Char('.'));
    const QString dest = local ? QStringLiteral("127.0.0.1") : (v4 ? net.hostV4 : net.hostV6);
    HttpCall c = to(dest, r.method, r.target, local ? QHostAddress() : QHostAddress(r.source));
    if (r.target.startsWith(QLatin1String("/message"))) c.jsonBody = msg.arg(++n).toUtf8();
    for (const auto& [k, v] : r.headers) c.headers[k] = v;
    const HttpCallResult res = callFrom(local ? net.host : net.client, c);
    EXPECT_EQ(res.status, r.status) << res.body.toStdString();
    if (!r.text.isEmpty()) {
      EXPECT_TRUE(res.body.contains(r.text.toUtf8())) << res.body.toStdString();
    }
  }
  // The grantee's message is stored under the grantee's room e-mail, whatever it claimed.
  HttpCall claim = to(net.hostV6, "POST", "/message?id=" + R, QHostAddress(grantee));
  claim.jsonBody = QByteArray(R"({"text":"as host","sender":"kim@example.com","client_msg_id":"claim"})");
  ASSERT_EQ(callFrom(net.client, claim).status, 200);
  const ChatMessage& last = host.find(R)->messages.back();
  EXPECT_EQ(last.sender, QStringLiteral("lee@other.com"));
  runTask(host.stopServer());
}

TEST(ChatHostServer, RoutesReadThreadMetaAndBodies) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  HostNet net({kOwnV4});
  HostSide hs;
  ChatService& host = hs.start(net);
  const QHostAddress own(ulaForVid(kClientVid));
  auto call = [&](const QString& m, const QString& target, const QByteArray& body = "{}") {
    HttpCall c = to(net.hostV6, m, target, own);
    if (m == QLatin1String("POST")) c.jsonBody = body;
    return callFrom(net.client, c);
  };
  const QString R = hs.room;
  // The same client message id twice is stored once.
  for (int i = 0; i < 2; ++i) {
    auto r = call("POST", "/message?id=" + R, R"({"text":"  \n\n  hello\nworld","client_msg_id":"dup","sender":"kim@example.com"})");
    ASSERT_EQ(r.status, 200);
  }
  auto list = parse(call("GET", "/threads?email=kim%40example.com"));
  const auto& metas = list["threads"];
  auto meta = std::find_if(metas.begin(), metas.end(), [&](const auto& m) { return m["id"] == R.toStdString(); });
  ASSERT_NE(meta, metas.end());
  EXPECT_EQ((*meta)["lastPreview"], "hello");
  EXPECT_EQ((*meta)["room"], true);
  EXPECT_EQ((*meta)["botVids"], nlohmann::json::array({kHostVid}));
  EXPECT_EQ(list["engineId"], "claude");
  const int64_t msgs = (*meta)["msgs"];
  EXPECT_EQ(msgs, 2);  // the guide and one message

  auto read = parse(call("POST", "/read?id=" + R, R"({"count":2,"email":"lee@other.com"})"));
  EXPECT_EQ(read, nlohmann::json::parse(R"({"ok":true,"changed":true,"read":2})"));
  EXPECT_EQ(parse(call("GET", "/roommeta?id=" + R + "&email=lee%40other.com"))["read"], 2);
  EXPECT_EQ(call("GET", "/roommeta?id=" + hs.chat).status, 404);

  // Bodies: a wrong type is the route's failure, /new falls back to defaults.
  EXPECT_EQ(call("POST", "/message?id=" + R, R"({"text":5})").status, 400);
  EXPECT_EQ(call("POST", "/message?id=" + R, "not json").status, 400);
  auto made = parse(call("POST", "/new", "[1]"));
  ASSERT_TRUE(host.find(QString::fromStdString(made["id"])));
  EXPECT_FALSE(host.find(QString::fromStdString(made["id"]))->isRoom);
  EXPECT_EQ(call("POST", "/rename?id=" + R, R"({"title":"Renamed"})").status, 200);
  EXPECT_EQ(host.find(R)->title, QStringLiteral("Renamed"));
  EXPECT_EQ(call("POST", "/delete?id=" + hs.chat).status, 200);
  EXPECT_EQ(host.find(hs.chat), nullptr);
  EXPECT_EQ(call("GET", "/thread?id=" + hs.chat).status, 404);

  // A changed address set binds anew; the same set keeps the running server.
  const ChatHostServer* before = host.server();
  {
    EnterNetns in(net.host);
    runTask(host.ensureServerForOverlay(net.hostV4));
    EXPECT_EQ(host.server(), before);
    runTask(host.ensureServerForOverlay(QString()));
  }
  EXPECT_EQ(host.server()->bound(), (QStringList{net.hostV6, QStringLiteral("127.0.0.1")}));
  HttpCall v4 = to(net.hostV4, "GET", "/threads", QHostAddress(kOwnV4));
  EXPECT_THROW(callFrom(net.client, v4), HostCallError);
  EXPECT_EQ(call("GET", "/threads").status, 200);
  runTask(host.stopServer());
}

TEST(ChatHostServer, WatchAnswersAllWatchersAtOnceOnAChange) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  HostNet net({});
  HostSide hs;
  ChatService& host = hs.start(net);
  const QString T = hs.chat;
  const int64_t seq = host.find(T)->seq;
  const QHostAddress own(ulaForVid(kClientVid));
  // 20 watchers wait; one message answers every one of them with the new seq.
  std::vector<std::optional<QCoro::Task<HttpCallResult>>> waits(20);
  {
    EnterNetns in(net.client);
    for (auto& w : waits) w.emplace(httpCall(to(net.hostV6, "GET", QStringLiteral("/watch?id=%1&since=%2").arg(T).arg(seq), own)));
  }
  ASSERT_TRUE(waitWithEvents([&] { return host.watcherCount(T) == 20; }, 10s));
  runTask(host.storeIncomingMessage(T, QStringLiteral("wake"), {}, QStringLiteral("w1"), 0, std::nullopt, true));
  EXPECT_EQ(host.watcherCount(T), 0u);
  for (auto& w : waits) {
    const HttpCallResult r = runTask(std::move(*w));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parse(r)["seq"], seq + 1);
  }
  // Held to its end: the unchanged thread. Deleted while waiting: 404.
  host.watchHoldMs = 200;
  auto same = callFrom(net.client, to(net.hostV6, "GET", QStringLiteral("/watch?id=%1&since=%2").arg(T).arg(seq + 1), own));
  EXPECT_EQ(parse(same)["seq"], seq + 1);
  host.watchHoldMs = 20000;
  std::optional<QCoro::Task<HttpCallResult>> gone;
  {
    EnterNetns in(net.client);
    gone.emplace(httpCall(to(net.hostV6, "GET", QStringLiteral("/watch?id=%1&since=%2").arg(T).arg(seq + 1), own)));
  }
  ASSERT_TRUE(waitWithEvents([&] { return host.watcherCount(T) == 1; }, 10s));
  runTask(host.deleteThread(T));
  EXPECT_EQ(runTask(std::move(*gone)).status, 404);
  runTask(host.stopServer());
}

TEST(ChatHostClient, FollowsTheHostAndDeliversQueuedMessagesOnce) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  HostNet net({});
  HostSide hs;
  ChatService& host = hs.start(net);
  host.watchHoldMs = 1000;

  ChatFixture cf;
  cf.vid = kClientVid;
  writeText(cf.storeDir(1) + "/chat_config.json", QByteArray("{\"remoteHostVid\":7001}"));
  auto makeClient = [&]() -> ChatService& { return cf.restart(); };
  EnterNetns in(net.client);
  {
    ChatService& c = makeClient();
    c.watchRetryMs = 200;
    runTask(c.bindAccount(1));
    ASSERT_TRUE(c.isClient());
    ASSERT_TRUE(c.find(hs.chat));
    EXPECT_EQ(c.hostReachable(), std::optional<bool>(true));
    c.startMirror();
    // A thread made on the host shows up with the next poll.
    const QString fresh = runTask(host.createThreadReturningId({}, 0, {}, std::nullopt, false, QStringLiteral("later")));
    EXPECT_TRUE(waitWithEvents([&] { return c.find(fresh) != nullptr; }, 6s));
    c.selectThread(hs.chat);
    runTask(c.send(QStringLiteral("hello")));
    ASSERT_EQ(host.find(hs.chat)->messages.back().text, QStringLiteral("hello"));
    EXPECT_FALSE(c.find(hs.chat)->messages.back().pending);

    net.clientLink(false);
    EXPECT_TRUE(waitWithEvents([&] { return c.hostReachable() == std::optional<bool>(false); }, 6s));
    runTask(c.send(QStringLiteral("while away")));
    ASSERT_EQ(c.outbox().size(), 1u);
    EXPECT_TRUE(c.find(hs.chat)->messages.back().pending);
    c.stopMirror();
  }
  const QString cid = cf.svc->outbox().front().cid;
  // An entry the host will refuse (no such thread) rides along.
  {
    auto arr = nlohmann::json::parse(readText(cf.storeDir(1) + "/chat_outbox.json").toStdString());
    arr.push_back({{"threadId", "nope"}, {"cid", "x1"}, {"text", "lost?"}, {"ts", 1}});
    writeText(cf.storeDir(1) + "/chat_outbox.json", QByteArray::fromStdString(arr.dump()));
  }
  ChatService& c = makeClient();
  c.watchRetryMs = 200;
  runTask(c.bindAccount(1));
  ASSERT_EQ(c.outbox().size(), 2u);
  net.clientLink(true);
  c.startMirror();
  EXPECT_TRUE(waitWithEvents([&] { return c.outbox().size() == 1 && c.outbox().front().failed; }, 10s));
  int copies = 0;
  for (const ChatMessage& m : host.find(hs.chat)->messages) copies += m.clientMsgId == cid ? 1 : 0;
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(c.outbox().front().cid, QStringLiteral("x1"));
  EXPECT_TRUE(readText(cf.storeDir(1) + "/chat_outbox.json").contains("\"failed\":true"));
  // A second flush sends nothing again.
  runTask(c.flushOutbox());
  copies = 0;
  for (const ChatMessage& m : host.find(hs.chat)->messages) copies += m.clientMsgId == cid ? 1 : 0;
  EXPECT_EQ(copies, 1);
  c.stopMirror();
  // Let the last watch come back before the services go.
  waitWithEvents([] { return false; }, 1500ms);
  runTask(host.stopServer());
}

}  // namespace
}  // namespace torvane::app::chat::testing
