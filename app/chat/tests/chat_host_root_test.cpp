// The chat host server in its own namespace, called from another over a veth with overlay
// addresses: who may call what, the long poll, and a client device that follows the host,
// queues while the host is away and delivers exactly once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/host/chat_host_server.h"
#include "app/chat/tests/support/host_net.h"
#include "app/core/overlay_address.h"
#include "app/tests/support/app_test_support.h"
#include "common/fs_util.h"
#include "common/testing/child_process.h"

namespace torvane::app::chat::testing {
namespace {

using torvane::testing::EnterNetns;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

constexpr uint64_t kGranteeVid = 9001;  // room member of another account (reach, bit 16)
constexpr uint64_t kAiVid = 9002;       // AI grantee of another account (bit 8)
constexpr uint64_t kUnknownVid = 9003;
constexpr uint64_t kSharedVid = 9004;  // in the device list, shared from another account

const QString kOwnV4 = QStringLiteral("100.64.27.90");
const QString kStrangerV4 = QStringLiteral("100.64.27.91");
// Low 32 bits of the own client's id under a foreign /64 and with foreign high bits.
const QString kForeignPrefix = QStringLiteral("fd2f:9c0a:71e4:1::1b5a");
const QString kHighBits = QStringLiteral("fd2f:9c0a:71e4:0:0:1:0:1b5a");

bool hostIsRoot() { return geteuid() == 0; }

struct HostSide {
  ChatFixture fx;
  QString room;
  QString chat;
  HostSide() {
    fx.vid = kHostVid;
    fx.restart();
  }
  FakeChatEnv withAccount(FakeChatEnv e) {
    e.account->devices = [] {
      RemoteDevice own;
      own.virtualId = kClientVid;
      own.ipv4 = kOwnV4;
      RemoteDevice shared;
      shared.virtualId = kSharedVid;
      shared.sharedFromAccount = 42;
      return std::vector<RemoteDevice>{own, shared};
    };
    e.account->selfDevice = [] {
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
    chat = runTask(s.host().createThreadReturningId({}, 0, {}, std::nullopt, false, std::nullopt));
    // A plain thread is made as "새 대화".
    testEdit(
        s.store(), chat, [](ChatThread& t) { t.title = QStringLiteral("plain"); }, kInMemory);
    room = runTask(s.host().createThreadReturningId({}, 0, {}, std::nullopt, true, QStringLiteral("Team")));
    testEdit(
        s.store(), room, [](ChatThread& t) { t.members << QStringLiteral("lee@other.com"); }, kInMemory);
    EnterNetns in(net.host);
    runTask(s.host().ensureServerForOverlay(net.hostV4));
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
  if (!hostIsRoot()) GTEST_SKIP() << "needs root";
  const QString grantee = ulaForVid(kGranteeVid), ai = ulaForVid(kAiVid), unknown = ulaForVid(kUnknownVid),
                shared = ulaForVid(kSharedVid);
  HostNet net({grantee, ai, unknown, shared, kForeignPrefix, kHighBits, kOwnV4, kStrangerV4});
  HostSide hs;
  ChatService& host = hs.start(net);
  ASSERT_EQ(host.host().server()->bound(), (QStringList{net.hostV4, net.hostV6, QStringLiteral("127.0.0.1")}));
  const QString key = QString::fromLatin1(readText(*host.host().hostKeyFile()));
  EXPECT_EQ(key, host.host().hostKey());
  EXPECT_EQ(QFile(*host.host().hostKeyFile()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);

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
      {"own device, browser page",
       ulaForVid(kClientVid),
       "POST",
       "/new",
       403,
       "cross-origin",
       {{"origin", "http://evil"}}},
      {"own device, foreign Host",
       ulaForVid(kClientVid),
       "GET",
       "/threads",
       403,
       "unknown Host",
       {{"host", "evil.example:9820"}}},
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
  const ChatMessage& last = host.store().find(R)->messages.back();
  EXPECT_EQ(last.sender, QStringLiteral("lee@other.com"));
  // A client's new room, with and without a name.
  const std::pair<QByteArray, QString> made[] = {{R"({"room":true,"title":"Ops","dirLang":"en","deviceName":"lap"})",
                                                  QStringLiteral("Ops")},
                                                 {R"({"room":true,"deviceName":"lap"})",
                                                  QStringLiteral("새 프로젝트")}};
  for (const auto& [body, title] : made) {
    HttpCall c = to(net.hostV6, "POST", "/new", QHostAddress(ulaForVid(kClientVid)));
    c.jsonBody = body;
    const HttpCallResult res = callFrom(net.client, c);
    ASSERT_EQ(res.status, 200);
    const json j = json::parse(res.body.toStdString());
    const ChatThread* t = host.store().find(QString::fromStdString(j["id"].get<std::string>()));
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->isRoom);
    EXPECT_EQ(t->title, title);
    EXPECT_EQ(t->onboarded, title == QStringLiteral("Ops"));
    ASSERT_EQ(t->messages.size(), 1u);
    EXPECT_EQ(t->messages[0].role, ChatRole::assistant);
  }
  runTask(host.host().stopServer());
}

TEST(ChatHostServer, RoutesReadThreadMetaAndBodies) {
  if (!hostIsRoot()) GTEST_SKIP() << "needs root";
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
    auto r = call("POST", "/message?id=" + R,
                  R"({"text":"  \n\n  hello\nworld","client_msg_id":"dup","sender":"kim@example.com"})");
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

  // A device of the account reads as the signed-in user, whatever e-mail its body names.
  auto read = parse(call("POST", "/read?id=" + R, R"({"count":2,"email":"lee@other.com"})"));
  EXPECT_EQ(read, nlohmann::json::parse(R"({"ok":true,"changed":true,"read":2})"));
  EXPECT_EQ(parse(call("GET", "/roommeta?id=" + R + "&email=kim%40example.com"))["read"], 2);
  EXPECT_EQ(parse(call("GET", "/roommeta?id=" + R + "&email=lee%40other.com"))["read"], 0);
  EXPECT_EQ(call("GET", "/roommeta?id=" + hs.chat).status, 404);

  // Bodies: a wrong type is the route's failure, /new falls back to defaults.
  EXPECT_EQ(call("POST", "/message?id=" + R, R"({"text":5})").status, 400);
  EXPECT_EQ(call("POST", "/message?id=" + R, "not json").status, 400);
  auto made = parse(call("POST", "/new", "[1]"));
  ASSERT_TRUE(host.store().find(QString::fromStdString(made["id"])));
  EXPECT_FALSE(host.store().find(QString::fromStdString(made["id"]))->isRoom);
  EXPECT_EQ(call("POST", "/rename?id=" + R, R"({"title":"Renamed"})").status, 200);
  EXPECT_EQ(host.store().find(R)->title, QStringLiteral("Renamed"));
  EXPECT_EQ(call("POST", "/delete?id=" + hs.chat).status, 200);
  EXPECT_EQ(host.store().find(hs.chat), nullptr);
  EXPECT_EQ(call("GET", "/thread?id=" + hs.chat).status, 404);

  // A changed address set binds anew; the same set keeps the running server.
  const ChatHostServer* before = host.host().server();
  {
    EnterNetns in(net.host);
    runTask(host.host().ensureServerForOverlay(net.hostV4));
    EXPECT_EQ(host.host().server(), before);
    runTask(host.host().ensureServerForOverlay(QString()));
  }
  EXPECT_EQ(host.host().server()->bound(), (QStringList{net.hostV6, QStringLiteral("127.0.0.1")}));
  HttpCall v4 = to(net.hostV4, "GET", "/threads", QHostAddress(kOwnV4));
  EXPECT_THROW(callFrom(net.client, v4), HostCallError);
  EXPECT_EQ(call("GET", "/threads").status, 200);
  runTask(host.host().stopServer());
}

TEST(ChatHostServer, WatchAnswersAllWatchersAtOnceOnAChange) {
  if (!hostIsRoot()) GTEST_SKIP() << "needs root";
  HostNet net({});
  HostSide hs;
  ChatService& host = hs.start(net);
  const QString T = hs.chat;
  const int64_t seq = host.store().find(T)->seq;
  const QHostAddress own(ulaForVid(kClientVid));
  // 20 watchers wait; one message answers every one of them with the new seq.
  std::vector<std::optional<QCoro::Task<HttpCallResult>>> waits(20);
  {
    EnterNetns in(net.client);
    for (auto& w : waits)
      w.emplace(httpCall(to(net.hostV6, "GET", QStringLiteral("/watch?id=%1&since=%2").arg(T).arg(seq), own)));
  }
  ASSERT_TRUE(waitWithEvents([&] { return host.host().watcherCount(T) == 20; }, 10s));
  runTask(host.host().storeIncomingMessage(T, QStringLiteral("wake"), {}, QStringLiteral("w1"), 0, std::nullopt, true));
  EXPECT_EQ(host.host().watcherCount(T), 0u);
  for (auto& w : waits) {
    const HttpCallResult r = runTask(std::move(*w));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parse(r)["seq"], seq + 1);
  }
  // Held to its end: the unchanged thread. Deleted while waiting: 404.
  host.env().settings.watchHoldMs = 200;
  auto same = callFrom(net.client,
                       to(net.hostV6, "GET", QStringLiteral("/watch?id=%1&since=%2").arg(T).arg(seq + 1), own));
  EXPECT_EQ(parse(same)["seq"], seq + 1);
  host.env().settings.watchHoldMs = 20000;
  std::optional<QCoro::Task<HttpCallResult>> gone;
  {
    EnterNetns in(net.client);
    gone.emplace(httpCall(to(net.hostV6, "GET", QStringLiteral("/watch?id=%1&since=%2").arg(T).arg(seq + 1), own)));
  }
  ASSERT_TRUE(waitWithEvents([&] { return host.host().watcherCount(T) == 1; }, 10s));
  runTask(host.store().deleteThread(T));
  EXPECT_EQ(runTask(std::move(*gone)).status, 404);
  runTask(host.host().stopServer());
}

// A raw reply split into its head (names lower-case) and its body.
struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;
  QByteArray body;
};
RawReply splitReply(const QByteArray& raw) {
  RawReply r;
  r.status = statusOf(raw);
  const qsizetype end = raw.indexOf("\r\n\r\n");
  if (end < 0) return r;
  const QList<QByteArray> lines = raw.left(end).split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) r.headers[line.left(colon).toLower().toStdString()] = line.mid(colon + 1).trimmed().toStdString();
  }
  r.body = raw.mid(end + 4);
  return r;
}

TEST(ChatHostServer, CallersThatTakeGzipGetThreadsCompressedAndOthersPlainWhereverTheCopyIsMade) {
  if (!hostIsRoot()) GTEST_SKIP() << "needs root";
  HostNet net({});
  HostSide hs;
  ChatService& host = hs.start(net);
  const QString T = hs.chat;
  // Large enough that compression shows.
  testEdit(
      host.store(), T,
      [](ChatThread& t) {
        for (int i = 0; i < 300; ++i)
          t.messages.emplace_back(ChatRole::user, QStringLiteral("line %1 of an ordinary conversation").arg(i), 1);
      },
      kInMemory);
  const QString own = ulaForVid(kClientVid);
  struct Case {
    const char* what;
    const char* acceptLine;  // the Accept-Encoding line, or none
    bool gzip;
  };
  const std::vector<Case> cases = {
      {"gzip", "Accept-Encoding: gzip\r\n", true},
      {"upper case, among others", "Accept-Encoding: deflate, GZIP\r\n", true},
      {"identity", "Accept-Encoding: identity\r\n", false},
      {"no Accept-Encoding", "", false},
  };
  auto request = [&](const QString& method, const QString& target, const Case& c, const QByteArray& body = {}) {
    QByteArray r = QStringLiteral("%1 %2 HTTP/1.1\r\nHost: [%3]:9820\r\n").arg(method, target, net.hostV6).toLatin1();
    r += c.acceptLine;
    if (!body.isEmpty())
      r += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    return r + "\r\n" + body;
  };
  // Small threads are serialised on the loop, large ones by the host's worker: the same bytes.
  const struct {
    const char* what;
    qsizetype offLoopChars;
  } modes[] = {{"on the loop", std::numeric_limits<qsizetype>::max()}, {"off the loop", 0}};
  for (const auto& mode : modes) {
    host.host().wireOffLoopChars = mode.offLoopChars;
    const int64_t seq = host.store().find(T)->seq;
    // Each case watches twice over, so watchers of one kind are seen to get the same bytes.
    std::vector<std::pair<const Case*, int>> watches;
    for (const Case& c : cases) {
      for (int i = 0; i < 2; ++i) {
        const int fd = rawConnect(net.client, own, net.hostV6);
        ASSERT_TRUE(sendAll(fd, request("GET", QStringLiteral("/watch?id=%1&since=%2").arg(T).arg(seq), c)));
        watches.emplace_back(&c, fd);
      }
    }
    ASSERT_TRUE(waitWithEvents([&] { return host.host().watcherCount(T) == watches.size(); }, 10s));
    runTask(host.host().storeIncomingMessage(T, QStringLiteral("wake"), {},
                                             QStringLiteral("gz%1").arg(mode.offLoopChars), 0, std::nullopt, true));
    const QByteArray plain = QByteArray::fromStdString(host.host().threadJson(T)->dump());
    ASSERT_EQ(nlohmann::json::parse(plain.toStdString())["seq"], seq + 1);

    // What a reply carries, as its caller reads it.
    auto check = [&](const Case& c, const char* route, const RawReply& r) -> QByteArray {
      SCOPED_TRACE(std::string(mode.what) + ": " + c.what + " " + route);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.headers.count("content-encoding") ? r.headers.at("content-encoding") : "", c.gzip ? "gzip" : "");
      EXPECT_EQ(r.headers.count("content-length") ? r.headers.at("content-length") : "", std::to_string(r.body.size()));
      if (!c.gzip) {
        EXPECT_EQ(r.body, plain);
        return r.body;
      }
      EXPECT_LT(r.body.size(), plain.size() / 4);
      const auto inflated = gunzipBytes(r.body, 64 << 20);
      EXPECT_TRUE(inflated && *inflated == plain);
      return r.body;
    };
    std::map<const Case*, QByteArray> seen;
    for (const auto& [c, fd] : watches) {
      const QByteArray body = check(*c, "/watch", splitReply(readToClose(fd)));
      ::close(fd);
      if (seen.count(c)) {
        EXPECT_EQ(body, seen[c]) << c->what << ": watchers of one change get different bytes";
      }
      seen[c] = body;
    }
    for (const Case& c : cases) {
      int fd = rawConnect(net.client, own, net.hostV6);
      ASSERT_TRUE(sendAll(fd, request("GET", "/thread?id=" + T, c)));
      check(c, "/thread", splitReply(readToClose(fd)));
      ::close(fd);
      // A posted message is answered with the thread as it is now; the same text again changes nothing.
      fd = rawConnect(net.client, own, net.hostV6);
      ASSERT_TRUE(sendAll(
          fd, request("POST", "/message?id=" + T, c,
                      QStringLiteral(R"({"text":"wake","client_msg_id":"gz%1"})").arg(mode.offLoopChars).toUtf8())));
      check(c, "/message", splitReply(readToClose(fd)));
      ::close(fd);
    }
  }
  runTask(host.host().stopServer());
}

TEST(ChatHostClient, FollowsTheHostAndDeliversQueuedMessagesOnce) {
  if (!hostIsRoot()) GTEST_SKIP() << "needs root";
  HostNet net({});
  HostSide hs;
  ChatService& host = hs.start(net);
  host.env().settings.watchHoldMs = 1000;

  ChatFixture cf;
  cf.vid = kClientVid;
  writeText(cf.storeDir(1) + "/chat_config.json", QByteArray("{\"remoteHostVid\":7001}"));
  auto makeClient = [&]() -> ChatService& { return cf.restart(); };
  EnterNetns in(net.client);
  {
    ChatService& c = makeClient();
    c.env().settings.watchRetryMs = 200;
    runTask(c.bindAccount(1));
    ASSERT_TRUE(c.store().isClient());
    ASSERT_TRUE(c.store().find(hs.chat));
    EXPECT_EQ(c.client().hostReachable(), std::optional<bool>(true));
    c.client().startMirror();
    // A thread made on the host shows up with the next poll.
    const QString fresh = runTask(host.host().createThreadReturningId({}, 0, {}, std::nullopt, false,
                                                                      QStringLiteral("later")));
    EXPECT_TRUE(waitWithEvents([&] { return c.store().find(fresh) != nullptr; }, 6s));
    c.store().selectThread(hs.chat);
    runTask(c.client().send(QStringLiteral("hello")));
    ASSERT_EQ(host.store().find(hs.chat)->messages.back().text, QStringLiteral("hello"));
    EXPECT_FALSE(c.store().find(hs.chat)->messages.back().pending);

    net.clientLink(false);
    EXPECT_TRUE(waitWithEvents([&] { return c.client().hostReachable() == std::optional<bool>(false); }, 6s));
    runTask(c.client().send(QStringLiteral("while away")));
    ASSERT_EQ(c.client().outbox().size(), 1u);
    EXPECT_TRUE(c.store().find(hs.chat)->messages.back().pending);
    c.client().stopMirror();
  }
  const QString cid = cf.svc->client().outbox().front().cid;
  // An entry the host will refuse (no such thread) rides along.
  {
    auto arr = nlohmann::json::parse(readText(cf.storeDir(1) + "/chat_outbox.json").toStdString());
    arr.push_back({{"threadId", "nope"}, {"cid", "x1"}, {"text", "lost?"}, {"ts", 1}});
    writeText(cf.storeDir(1) + "/chat_outbox.json", QByteArray::fromStdString(arr.dump()));
  }
  ChatService& c = makeClient();
  c.env().settings.watchRetryMs = 200;
  runTask(c.bindAccount(1));
  ASSERT_EQ(c.client().outbox().size(), 2u);
  net.clientLink(true);
  c.client().startMirror();
  EXPECT_TRUE(waitWithEvents([&] { return c.client().outbox().size() == 1 && c.client().outbox().front().failed; },
                             10s));
  int copies = 0;
  for (const ChatMessage& m : host.store().find(hs.chat)->messages) copies += m.clientMsgId == cid ? 1 : 0;
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(c.client().outbox().front().cid, QStringLiteral("x1"));
  EXPECT_TRUE(readText(cf.storeDir(1) + "/chat_outbox.json").contains("\"failed\":true"));
  // A second flush sends nothing again.
  runTask(c.client().flushOutbox());
  copies = 0;
  for (const ChatMessage& m : host.store().find(hs.chat)->messages) copies += m.clientMsgId == cid ? 1 : 0;
  EXPECT_EQ(copies, 1);
  c.client().stopMirror();
  // Let the last watch come back before the services go.
  waitWithEvents([] { return false; }, 1500ms);
  runTask(host.host().stopServer());
}

// A client renames and deletes threads that live on the host: both reach the host and hold
// through the next poll of the list and of the thread.
TEST(ChatHostClient, RenamesAndDeletesFromAClientReachTheHostAndHoldThroughThePoll) {
  if (!hostIsRoot()) GTEST_SKIP() << "needs root";
  HostNet net({});
  HostSide hs;
  ChatService& host = hs.start(net);
  host.env().settings.watchHoldMs = 1000;

  ChatFixture cf;
  cf.vid = kClientVid;
  writeText(cf.storeDir(1) + "/chat_config.json", QByteArray("{\"remoteHostVid\":7001}"));
  EnterNetns in(net.client);
  ChatService& c = cf.restart();
  c.env().settings.watchRetryMs = 200;
  runTask(c.bindAccount(1));
  ASSERT_TRUE(c.store().isClient());
  ASSERT_TRUE(c.store().find(hs.chat) && c.store().find(hs.room));
  c.client().startMirror();

  runTask(c.store().renameThread(hs.chat, QStringLiteral("  Renamed on the client ")));
  EXPECT_EQ(host.store().find(hs.chat)->title, QStringLiteral("Renamed on the client"));
  runTask(c.client().fetchRemoteList());
  runTask(c.client().fetchRemoteThread(hs.chat));
  EXPECT_EQ(c.store().find(hs.chat)->title, QStringLiteral("Renamed on the client"));

  c.store().selectThread(hs.room);
  runTask(c.store().deleteThread(hs.room));
  EXPECT_EQ(host.store().find(hs.room), nullptr);
  EXPECT_EQ(c.store().find(hs.room), nullptr);
  EXPECT_TRUE(cf.logs.contains(QStringLiteral("§10b: 미러에서 방 ") + hs.room +
                               QStringLiteral(" 삭제 — 묘비는 호스트가 발행한다")))
      << cf.logs.join('\n').toStdString();
  ASSERT_TRUE(c.store().currentId().has_value());
  const QString now = *c.store().currentId();
  EXPECT_NE(now, hs.room);
  // The watch follows the thread that became current.
  EXPECT_TRUE(waitWithEvents([&] { return host.host().watcherCount(now) == 1; }, 10s));
  runTask(c.client().fetchRemoteList());
  EXPECT_EQ(c.store().find(hs.room), nullptr);
  EXPECT_NE(c.store().find(hs.chat), nullptr);

  c.client().stopMirror();
  // The host answers the last watch; its reply reaches the client before the services go: each
  // call has a connection of its own, closed once its answer is in.
  EXPECT_TRUE(waitWithEvents([&] { return host.host().watcherCount(now) == 0; }, 60s));
  const auto callsOpen = [&] {
    std::string out;
    torvane::testkit::run_program({"ip", "netns", "exec", net.client.name(), "ss", "-Htn", "state", "established",
                                   "( dport = :9820 )"},
                                  &out);
    return out;
  };
  EXPECT_TRUE(waitWithEvents([&] { return callsOpen().empty(); }, 60s)) << "calls still open:\n" << callsOpen();
  runTask(host.host().stopServer());
}

// A device that turns client while it still holds its own copy of a room the host keeps: the
// copy is set aside, and the host's room shows one notice that says so.
TEST(ChatHostClient, AForkedRoomShowsItsNoticeOnce) {
  if (!hostIsRoot()) GTEST_SKIP() << "needs root";
  HostNet net({});
  HostSide hs;
  ChatService& host = hs.start(net);
  host.store().flushWrites();
  const QByteArray hostCopy = readText(hs.fx.storeDir(1) + "/chat_threads/" + hs.room + ".json");
  ASSERT_FALSE(hostCopy.isEmpty());

  ChatFixture cf;
  cf.vid = kClientVid;
  writeText(cf.storeDir(1) + "/chat_threads/" + hs.room + ".json", hostCopy);
  writeText(cf.storeDir(1) + "/replicas/" + hs.room + ".json", hostCopy);
  writeText(cf.storeDir(1) + "/chat_config.json", QByteArray("{\"remoteHostVid\":7001}"));
  EnterNetns in(net.client);
  ChatService& c = cf.restart();
  runTask(c.bindAccount(1));
  ASSERT_TRUE(c.store().isClient());
  const QString notice = QStringLiteral(
      "ℹ️ 이 기기에 이 방의 로컬 사본이 따로 남아 있어 격리했습니다(지우지 않았습니다). 화면은 호스트의 원본을 보여 줍니다.");
  auto notices = [&] {
    const ChatThread* t = c.store().find(hs.room);
    int n = 0;
    if (t)
      for (const ChatMessage& m : t->messages) n += m.role == ChatRole::system && m.text == notice ? 1 : 0;
    return n;
  };
  if (c.replicas().forkedRooms().count(hs.room)) runTask(c.client().fetchRemoteThread(hs.room));
  EXPECT_TRUE(c.replicas().forkedRooms().empty());
  EXPECT_EQ(notices(), 1);
  EXPECT_EQ(QDir(cf.storeDir(1) + "/chat_threads").entryList({hs.room + ".json.fork-*"}).size(), 1);
  // The next copy from the host brings no second notice.
  runTask(c.client().fetchRemoteThread(hs.room));
  EXPECT_EQ(notices(), 0);
  runTask(host.host().stopServer());
}


// ---- hostile callers: plain sockets that do what an attacker does --------------------------

QString grantees() { return ulaForVid(kGranteeVid); }

TEST(ChatHostHostile, JunkAfterAWatchIsCutWhileTheOwnerIsServed) {
  if (!hostIsRoot()) GTEST_SKIP() << "needs root";
  HostNet net({grantees()});
  HostSide hs;
  ChatService& host = hs.start(net);
  const QString R = hs.room;
  const int fd = rawConnect(net.client, grantees(), net.hostV6);
  ASSERT_TRUE(sendAll(fd, QStringLiteral("GET /watch?id=%1&since=999999 HTTP/1.1\r\nHost: [%2]:9820\r\n\r\n")
                              .arg(R, net.hostV6)
                              .toLatin1()));
  ASSERT_TRUE(waitWithEvents([&] { return host.host().watcherCount(R) == 1; }, 10s));
  const int64_t before = residentBytes();

  // The grantee streams junk behind its request, up to 512 MiB, on a thread of its own.
  constexpr int64_t kFlood = 512ll << 20;
  std::atomic<int64_t> sent{0};
  std::atomic<bool> done{false};
  std::atomic<int> stoppedBy{0};
  std::thread flood([&] {
    const std::string junk(64 * 1024, 'j');
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    while (sent < kFlood) {
      const ssize_t n = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        stoppedBy = errno;
        break;
      }
      sent += n;
    }
    done = true;
  });
  // The owner's device is answered meanwhile.
  std::optional<QCoro::Task<HttpCallResult>> owner;
  {
    EnterNetns in(net.client);
    owner.emplace(httpCall(to(net.hostV6, "GET", "/threads", QHostAddress(ulaForVid(kClientVid)))));
  }
  EXPECT_EQ(runTask(std::move(*owner)).status, 200);
  const bool ended = waitWithEvents([&] { return done.load(); }, 60s);
  flood.join();
  ::close(fd);
  ASSERT_TRUE(ended);
  EXPECT_LT(sent.load(), kFlood) << "the host took the whole flood";
  // Cut by the host at once, not stalled until the send gave up or the watch was answered.
  EXPECT_TRUE(stoppedBy == ECONNRESET || stoppedBy == EPIPE) << strerror(stoppedBy);
  EXPECT_EQ(host.host().watcherCount(R), 1u) << "the flood lasted until the watch was answered";
  EXPECT_LT(residentBytes() - before, 64ll << 20);
  runTask(host.host().stopServer());
}

TEST(ChatHostHostile, UnreadRepliesOfALargeThreadShareOneCopyAndAreClosed) {
  if (!hostIsRoot()) GTEST_SKIP() << "needs root";
  HostNet net({});
  HostSide hs;
  ChatService& host = hs.start(net);
  // 40 MiB of owner text: its wire copy is larger than what malloc keeps on its heap.
  testEdit(
      host.store(), hs.chat,
      [](ChatThread& t) {
        for (int i = 0; i < 10; ++i) t.messages.emplace_back(ChatRole::user, QString(4 << 20, QLatin1Char('a' + i)), 1);
      },
      kUnsavedRevision);
  const QString own = ulaForVid(kClientVid);
  const QByteArray get =
      QStringLiteral("GET /thread?id=%1 HTTP/1.1\r\nHost: [%2]:9820\r\n\r\n").arg(hs.chat, net.hostV6).toLatin1();
  // One reader first: the whole reply, and the allocations a reply makes are warm.
  int fd = rawConnect(net.client, own, net.hostV6);
  ASSERT_TRUE(sendAll(fd, get));
  const QByteArray whole = readToClose(fd, 60s);
  ::close(fd);
  ASSERT_EQ(statusOf(whole), 200);
  const int64_t size = whole.size();
  ASSERT_GT(size, 40ll << 20);
  const int64_t before = residentBytes();

  // Readers that stop taking are cut soon. Set only now: a connection takes the limits of its
  // accept, and the first reader, which must get all of it, keeps the usual headroom for a
  // loaded machine that stalls the host's loop.
  host.host().hostLimits.writeIdleMs = 1500;
  std::vector<int> fds;
  for (int i = 0; i < 10; ++i) {
    fds.push_back(rawConnect(net.client, own, net.hostV6, 4096));
    ASSERT_TRUE(sendAll(fds.back(), get));
  }
  // Every reply has begun (each client has bytes waiting) ...
  ASSERT_TRUE(waitWithEvents(
      [&] { return std::all_of(fds.begin(), fds.end(), [](int f) { return pollFlags(f) & POLLIN; }); }, 30s));
  const int64_t held = residentBytes() - before;
  EXPECT_LT(held, 3 * size) << "ten replies hold " << held << " bytes";
  // ... and the host closes them once they take nothing.
  ASSERT_TRUE(waitWithEvents(
      [&] { return std::all_of(fds.begin(), fds.end(), [](int f) { return pollFlags(f) & (POLLERR | POLLHUP); }); },
      30s));
  waitWithEvents([&] { return residentBytes() - before < size / 2; }, 30s);
  EXPECT_LT(residentBytes() - before, size / 2);
  for (int f : fds) {
    EXPECT_LT(readToClose(f).size(), size);  // cut, not completed
    ::close(f);
  }
  runTask(host.host().stopServer());
}

TEST(ChatHostHostile, MemberMessagesAndReadsKeepToWhatTheMemberMayDo) {
  if (!hostIsRoot()) GTEST_SKIP() << "needs root";
  HostNet net({grantees()});
  HostSide hs;
  ChatService& host = hs.start(net);
  const QString R = hs.room;
  auto post = [&](const QString& source, const QString& target, const nlohmann::json& body) {
    HttpCall c = to(net.hostV6, "POST", target, QHostAddress(source));
    c.jsonBody = QByteArray::fromStdString(body.dump());
    return callFrom(net.client, c);
  };
  const size_t count = host.store().find(R)->messages.size();
  auto big = post(grantees(), "/message?id=" + R, {{"text", std::string(7 << 20, 'x')}, {"client_msg_id", "big"}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(nlohmann::json::parse(big.body.toStdString())["error"], "message too long: at most 262144 bytes of text");
  EXPECT_EQ(host.store().find(R)->messages.size(), count);
  auto owners = post(ulaForVid(kClientVid), "/message?id=" + R,
                     {{"text", std::string(2000000, 'o')}, {"client_msg_id", "own"}, {"sender", "kim@example.com"}});
  EXPECT_EQ(owners.status, 200);
  EXPECT_EQ(host.store().find(R)->messages.back().text.size(), 2000000);

  // Fields a member may not set: the origin is the member's device, only its own share
  // references stay among the attachments.
  const std::string mine = "vezivodu://" + std::to_string(kGranteeVid) + "/docs/a.txt";
  auto forged = post(grantees(), "/message?id=" + R,
                     {{"text", "hi"},
                      {"client_msg_id", "forged"},
                      {"origin_vid", kHostVid},
                      {"attachments",
                       {"/etc/shadow", "../../chat_host.key", "vezivodu://7001/share/x", mine,
                        "vezivodu://" + std::to_string(kGranteeVid) + "/docs/%2E%2E/x"}}});
  ASSERT_EQ(forged.status, 200);
  const ChatMessage& m = host.store().find(R)->messages.back();
  EXPECT_EQ(m.originVid, static_cast<int64_t>(kGranteeVid));
  EXPECT_EQ(m.attachments, QStringList{QString::fromStdString(mine)});
  EXPECT_EQ(m.sender, QStringLiteral("lee@other.com"));

  // A member's read position is its own and goes no further than the room.
  const auto ownerRead = host.store().readCountOfId(R, QStringLiteral("kim@example.com"));
  auto read = post(grantees(), "/read?id=" + R, {{"count", 99}, {"email", "kim@example.com"}});
  ASSERT_EQ(read.status, 200);
  const int64_t visible = host.store().find(R)->visibleCount();
  EXPECT_EQ(nlohmann::json::parse(read.body.toStdString())["read"], visible);
  EXPECT_EQ(host.store().readCountOfId(R, QStringLiteral("kim@example.com")), ownerRead);
  EXPECT_EQ(host.store().readCountOfId(R, QStringLiteral("lee@other.com")), visible);
  runTask(host.host().stopServer());
}

TEST(ChatHostHostile, HeadsBodiesIdsAndSlowRequests) {
  if (!hostIsRoot()) GTEST_SKIP() << "needs root";
  HostNet net({});
  HostSide hs;
  ChatService& host = hs.start(net);
  host.host().hostLimits.requestArrivalMs = 1000;
  const QString R = hs.room;
  const QString own = ulaForVid(kClientVid);
  const QString key = host.host().hostKey();
  const QByteArray hostLine = QStringLiteral("Host: [%1]:9820\r\n").arg(net.hostV6).toLatin1();
  auto post = [&](const QString& target, const QByteArray& body) {
    return "POST " + target.toLatin1() + " HTTP/1.1\r\n" + hostLine +
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
  };
  const QByteArray deep = "{\"text\":" + QByteArray(200, '[') + QByteArray(200, ']') + "}";
  struct Row {
    const char* what;
    QByteArray request;
    int status;  // 0: closed without an answer
    QByteArray text = {};
    bool local = false;  // over loopback in the host's namespace
  };
  const std::vector<Row> rows = {
      {"Host twice, foreign first", "GET /threads HTTP/1.1\r\nHost: evil\r\n" + hostLine + "\r\n", 400,
       "repeated Host"},
      {"Host twice, foreign last", "GET /threads HTTP/1.1\r\n" + hostLine + "Host: evil\r\n\r\n", 400, "repeated Host"},
      {"gzip under chunked",
       "POST /new HTTP/1.1\r\n" + hostLine + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501},
      {"plain chunks", "POST /new HTTP/1.1\r\n" + hostLine + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       200, "\"id\""},
      {"body not JSON", post("/message?id=" + R, "not json"), 400, "bad /message body: body is not JSON"},
      {"body of the wrong type", post("/read?id=" + R, R"({"count":"x"})"), 400,
       "bad /read body: type error: 'count' is not a number"},
      {"body not an object", post("/rename?id=" + R, "[1]"), 400, "bad /rename body: body is not a JSON object"},
      {"body nested too deep", post("/message?id=" + R, deep), 400, "bad /message body: body nests too deep"},
      {"id ending in a line feed", post("/message?id=1700000000000_abcd%0A", R"({"text":"x"})"), 404},
      {"more than the request", "GET /threads HTTP/1.1\r\n" + hostLine + "\r\nGET /threads HTTP/1.1\r\n", 0},
      {"slow upload", "POST /new HTTP/1.1\r\n" + hostLine + "Content-Length: 100\r\n\r\n{", 408},
      {"key twice",
       "GET /threads HTTP/1.1\r\nHost: 127.0.0.1:9820\r\n" + QByteArray(kChatKeyHeader) + ": " + key.toLatin1() +
           "\r\n" + QByteArray(kChatKeyHeader) + ": " + key.toLatin1() + "\r\n\r\n",
       403, "chat key", true},
      {"key once",
       "GET /threads HTTP/1.1\r\nHost: 127.0.0.1:9820\r\n" + QByteArray(kChatKeyHeader) + ": " + key.toLatin1() +
           "\r\n\r\n",
       200, "\"threads\"", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const int fd = r.local ? rawConnect(net.host, {}, QStringLiteral("127.0.0.1"))
                           : rawConnect(net.client, own, net.hostV6);
    ASSERT_TRUE(sendAll(fd, r.request));
    const QByteArray reply = readToClose(fd);
    ::close(fd);
    EXPECT_EQ(statusOf(reply), r.status) << reply.left(300).toStdString();
    if (!r.text.isEmpty()) {
      EXPECT_TRUE(reply.contains(r.text)) << reply.left(300).toStdString();
    }
  }
  const QDir threads(host.store().threadsDir().value_or(QString()));
  EXPECT_EQ(threads.entryList({"*\n*"}, QDir::Files | QDir::Hidden).size(), 0);
  EXPECT_EQ(host.store().find(QStringLiteral("1700000000000_abcd\n")), nullptr);
  runTask(host.host().stopServer());
}

// A file reply goes whole to a reader that takes it, and a reader that takes nothing is cut.
TEST(ChatHostFile, AFileGoesWholeAndAReaderThatTakesNothingIsCut) {
  if (!hostIsRoot()) GTEST_SKIP() << "needs root";
  HostNet net({});
  HostSide hs;
  ChatService& host = hs.start(net);
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("big.bin"));
  constexpr qint64 kSize = 24ll << 20;
  ASSERT_TRUE(torvane::testing::writeRandomFile(file, kSize));
  ChatMessage m(ChatRole::user, QStringLiteral("file"), 1);
  m.attachments = QStringList{file};
  testEdit(
      host.store(), hs.chat, [&](ChatThread& t) { t.messages.push_back(m); }, kInMemory);
  const QString target = QStringLiteral("/file?path=") + QString::fromLatin1(QUrl::toPercentEncoding(file));

  HttpCall get = to(net.hostV6, QStringLiteral("GET"), target, QHostAddress(ulaForVid(kClientVid)));
  const HttpCallResult whole = callFrom(net.client, get);
  ASSERT_EQ(whole.status, 200);
  ASSERT_EQ(whole.body.size(), kSize);
  EXPECT_EQ(QCryptographicHash::hash(whole.body, QCryptographicHash::Sha256).toHex(),
            torvane::testing::fileSha256(file));

  // The client runs on the host's loop here: a short idle limit only for the reader that stalls.
  host.host().hostLimits.writeIdleMs = 500;
  const int64_t before = residentBytes();
  const int fd = rawConnect(net.client, ulaForVid(kClientVid), net.hostV6, 4096);
  ASSERT_TRUE(sendAll(fd,
                      QStringLiteral("GET %1 HTTP/1.1\r\nHost: [%2]:9820\r\n\r\n").arg(target, net.hostV6).toLatin1()));
  EXPECT_TRUE(waitWithEvents([&] { return (pollFlags(fd) & (POLLERR | POLLHUP)) != 0; }, 60s))
      << "a reader that took nothing was not cut";
  EXPECT_LT(residentBytes() - before, 16ll << 20);
  EXPECT_LT(readToClose(fd).size(), kSize);
  ::close(fd);
  runTask(host.host().stopServer());
}

// An upload that asks for 100 Continue and then comes in slowly but steadily, over a far longer
// time than the host lets a peer leave its reply untaken, gets its final answer.
TEST(ChatHostUpload, ASlowSteadyUploadAfterContinueGetsItsAnswer) {
  if (!hostIsRoot()) GTEST_SKIP() << "needs root";
  HostNet net({});
  HostSide hs;
  ChatService& host = hs.start(net);
  host.host().hostLimits.writeIdleMs = 500;
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("slow.bin"));
  ASSERT_TRUE(torvane::testing::writeRandomFile(file, 768 * 1024));
  QProcess curl;
  curl.start(QStringLiteral("ip"),
             {QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(net.client.name()),
              QStringLiteral("curl"), QStringLiteral("-s"), QStringLiteral("-g"), QStringLiteral("--interface"),
              ulaForVid(kClientVid), QStringLiteral("-H"), QStringLiteral("Expect: 100-continue"),
              QStringLiteral("--limit-rate"), QStringLiteral("256k"), QStringLiteral("-X"), QStringLiteral("POST"),
              QStringLiteral("-T"), file, QStringLiteral("-w"), QStringLiteral("\n%{http_code}"),
              QStringLiteral("http://[%1]:9820/upload?name=slow.bin").arg(net.hostV6)});
  const bool ended = waitWithEvents([&] { return curl.state() == QProcess::NotRunning; }, 120s);
  if (!ended) {
    curl.kill();
    curl.waitForFinished();
  }
  ASSERT_TRUE(ended) << "curl did not end within 120 s";
  const QByteArray out = curl.readAllStandardOutput();
  const QByteArray code = out.mid(out.lastIndexOf('\n') + 1);
  EXPECT_EQ(code, "200") << out.toStdString() << curl.readAllStandardError().toStdString();
  const auto j = nlohmann::json::parse(out.left(out.lastIndexOf('\n')).toStdString(), nullptr, false);
  ASSERT_TRUE(j.is_object() && j.contains("path")) << out.toStdString();
  EXPECT_EQ(QFileInfo(QString::fromStdString(j["path"].get<std::string>())).size(), 768 * 1024);
  runTask(host.host().stopServer());
}

}  // namespace
}  // namespace torvane::app::chat::testing
