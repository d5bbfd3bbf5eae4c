// The chat as a client of hostile peers over real sockets: a room host written for these tests
// answers what an attacker's host answers (room ids that are paths, replies that nest or swell,
// replies that never end, files longer than announced, a host that names another device), and
// the guest device must lose nothing, stay up and keep polling its other rooms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>

#include "app/chat/chat_service.h"
#include "app/chat/host/chat_host_server.h"
#include "app/chat/host/chat_http.h"
#include "app/chat/host/peer_json.h"
#include "app/chat/tests/support/chat_test_util.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/tests/support/fake_room_coord.h"
#include "app/chat/tests/support/store_edits.h"
#include "app/core/overlay_address.h"
#include "app/tests/support/app_test_support.h"
#include "common/testing/netns.h"

namespace torvane::app::chat::testing {
namespace {

using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

constexpr int64_t kA = 7101;  // the hostile host
constexpr int64_t kD = 7103;  // an honest host of another room
constexpr int64_t kC = 9101;  // the guest device under test
constexpr int64_t kB = 9102;  // another device of the guest's account
constexpr int64_t kAcctHost = 1, kAcctC = 2;
constexpr quint16 kPort = 29821, kSharePort = 29801;

bool isRoot() { return geteuid() == 0; }

struct Net {
  torvane::testkit::Netns ns{"hpr"};
  Net() {
    for (int64_t v : {kA, kD, kC, kB})
      ns.exec({"ip", "addr", "add", ulaForVid(static_cast<uint64_t>(v)).toStdString() + "/128", "dev", "lo", "nodad"});
  }
};

// One scripted answer: the head and body as sent; with `trickleMs` the head goes out and then
// one byte of the body each period, never the end.
struct Answer {
  QByteArray head;
  QByteArray body;
  int trickleMs = 0;
};

// `gzip`: the body is sent compressed (`wire`, when given, is that form already).
Answer jsonAnswer(const QByteArray& body, bool gzip = false, int status = 200, const QByteArray& wire0 = {}) {
  const QByteArray wire = !gzip ? body : !wire0.isEmpty() ? wire0 : gzipBytes(body, 9);
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n";
  if (gzip) head += "Content-Encoding: gzip\r\n";
  head += "Content-Length: " + QByteArray::number(wire.size()) + "\r\nConnection: close\r\n\r\n";
  return {head, wire, 0};
}

// A host that does what the test's script says for each request, and notes what it was asked.
struct HostileHost {
  QTcpServer server;
  std::function<Answer(const QString& method, const QString& target, const QByteArray& body)> script;
  QStringList asked;  // "METHOD target"
  std::vector<QPointer<QTcpSocket>> open;

  HostileHost(int64_t vid, quint16 port) {
    EXPECT_TRUE(server.listen(QHostAddress(ulaForVid(static_cast<uint64_t>(vid))), port));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        open.emplace_back(s);
        auto got = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, got] {
          *got += s->readAll();
          const qsizetype end = got->indexOf("\r\n\r\n");
          if (end < 0 || s->property("answered").toBool()) return;
          const QList<QByteArray> lines = got->left(end).split('\n');
          qsizetype length = 0;
          for (const QByteArray& l : lines)
            if (l.toLower().startsWith("content-length:")) length = l.mid(15).trimmed().toLongLong();
          if (got->size() < end + 4 + length) return;
          s->setProperty("answered", true);
          const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
          const QString method = QString::fromLatin1(first.value(0)), target = QString::fromLatin1(first.value(1));
          asked << method + QLatin1Char(' ') + target;
          answer(s, script ? script(method, target, got->mid(end + 4, length)) : jsonAnswer("{}"));
        });
      }
    });
  }
  ~HostileHost() {
    for (auto& s : open)
      if (s) s->abort();
  }
  void answer(QTcpSocket* s, Answer a) {
    s->write(a.head);
    if (a.trickleMs <= 0) {
      s->write(a.body);
      s->disconnectFromHost();
      return;
    }
    auto* t = new QTimer(s);
    QObject::connect(t, &QTimer::timeout, s, [s] { s->write(" "); });
    t->start(a.trickleMs);
  }
  int count(const QString& prefix) const { return static_cast<int>(asked.filter(prefix).size()); }
};

// The guest device: another account's member of rooms held on kA and kD.
struct Guest : ChatFixture, RoomShareSide {
  FakeRoomCoord& coord;
  std::vector<RemoteDevice> devices;
  Guest(FakeRoomCoord& c) : RoomShareSide(support.path()), coord(c) {
    vid = kC;
    email = QStringLiteral("lee@other.com");
    coord.emails[kAcctC] = email;
    coord.deviceOf[kAcctC] = kC;
  }
  ChatService& start(const std::function<void(FakeChatEnv&)>& more = {}) {
    FakeChatEnv e = env();
    plug(e, coord, vid, kAcctC);
    e.settings.serverPort = kPort;
    e.settings.shareServerPort = kSharePort;
    e.settings.callSource = QHostAddress(ulaForVid(static_cast<uint64_t>(vid)));
    e.settings.joinRetryWaitsMs = {20, 20, 20, 20};
    e.files->cacheDir = [this] { return path(QStringLiteral("cache")); };
    e.account->devices = [this] { return devices; };
    e.coord->fetchDevices = [this](int64_t acct) -> QCoro::Task<std::optional<std::vector<RemoteDevice>>> {
      co_return coord.devicesSharedWith(acct, kAcctHost);
    };
    if (more) more(e);
    svc = std::make_unique<ChatService>(e);
    runTask(svc->bindAccount(kAcctC));
    return *svc;
  }
  // Bindings written before the start: rooms joined earlier.
  void bound(const std::vector<std::pair<QString, int64_t>>& rooms) {
    QByteArray list = "[";
    for (const auto& [id, host] : rooms) {
      if (list.size() > 1) list += ',';
      list += "{\"roomId\":\"" + id.toUtf8() + "\",\"hostVid\":" + QByteArray::number(host) + ",\"hostName\":\"h\"}";
    }
    writeText(storeDir(kAcctC) + QStringLiteral("/guest_rooms.json"), list + "]");
  }
};

struct Scene {
  Net net;
  torvane::testing::EnterNetns in{net.ns};
  FakeRoomCoord coord;
  Guest c{coord};
};

QByteArray snapshotOf(const QString& id, int messages, int64_t hostVid = 0, int textBytes = 40) {
  ChatThread t(id, QStringLiteral("Room"), 1718000000, {});
  t.isRoom = true;
  t.hostVid = hostVid;
  for (int i = 0; i < messages; ++i)
    t.messages.emplace_back(ChatRole::user, QString(textBytes, QLatin1Char('a' + i % 26)), 1718000000 + i);
  t.seq = 5;
  return QByteArray::fromStdString(t.toJson(true).dump());
}

// Every file under `dir` with its bytes.
std::map<QString, QByteArray> filesUnder(const QString& dir) {
  std::map<QString, QByteArray> out;
  QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString f = it.next();
    out[f] = readText(f);
  }
  return out;
}

// ---- room ids -------------------------------------------------------------------------------

TEST(HostilePeersRoomIds, IdsThatArePathsAreRefusedAtEveryDoorAndNothingOutsideIsTouched) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Scene s;
  Guest& c = s.c;
  // A victim folder beside the support folder, and one inside it.
  QTemporaryDir victimRoot;
  const QString victim = victimRoot.path() + QStringLiteral("/victim");
  writeText(victim + QStringLiteral("/secret.txt"), "secret");
  writeText(victim + QStringLiteral("/sub/notes.md"), "notes");
  writeText(victim + QStringLiteral("/.ssh/id_ed25519"), "key");
  const auto before = filesUnder(victimRoot.path());
  RemoteDevice own;
  own.virtualId = kB;
  own.deviceName = QStringLiteral("laptop");
  c.devices = {own};
  ChatService& C = c.start();
  runTask(C.host().ensureServerForOverlay(QString()));
  ASSERT_TRUE(C.host().serving());

  HostileHost host(kA, kPort), share(kA, kSharePort);
  // The host serves whatever room it is asked for, with a share to push outputs to.
  host.script = [](const QString&, const QString& target, const QByteArray&) {
    if (target.startsWith(QStringLiteral("/join"))) return jsonAnswer(R"({"title":"T","roomId":"1718000000000_abcd"})");
    if (target.startsWith(QStringLiteral("/roommeta"))) return jsonAnswer(R"({"title":"T","msgs":0})");
    if (target.startsWith(QStringLiteral("/thread"))) {
      const QString id =
          QUrlQuery(QUrl(QStringLiteral("http://h") + target)).queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded);
      return jsonAnswer(QByteArray::fromStdString(
          json{{"id", id.toStdString()}, {"title", "T"}, {"room", true}, {"shareName", "team-share"}}.dump()));
    }
    return jsonAnswer("{}");
  };
  const QString up = QStringLiteral("../../../../../../../..") + victimRoot.path();
  const QStringList ids = {up + QStringLiteral("/victim"),
                           up + QStringLiteral("/victim/.ssh"),
                           victim,
                           QStringLiteral("1718000000000_abcd") + QChar(0) + QStringLiteral("/../x"),
                           QStringLiteral("1718000000000_abcd\n"),
                           QStringLiteral("1718000000000_ab\x01x"),
                           QStringLiteral("..\\..\\victim")};
  int code = 41000000;
  for (const QString& id : ids) {
    SCOPED_TRACE(id.toStdString());
    // Redeem: the coordination server's answer names the room.
    const QString key = QString::number(code++);
    s.coord.codes[key] = FakeRoomCoord::Invite{kA, kAcctHost, id, 16};
    EXPECT_THROW(runTask(C.rooms().redeemInvite(key)), JoinError);
    // Restore: the joined-room list names it.
    s.coord.grants.push_back({kA, kAcctC, 16, id});
    runTask(C.rooms().restoreJoinedRoomsFromServer());
    // /roombind from the account's own other device.
    HttpCall bind;
    bind.host = ulaForVid(kC);
    bind.port = kPort;
    bind.method = QStringLiteral("POST");
    bind.target = QStringLiteral("/roombind?id=") + QString::fromLatin1(QUrl::toPercentEncoding(id));
    bind.source = QHostAddress(ulaForVid(kB));
    bind.jsonBody = QByteArray(R"({"op":"add","hostVid":7101,"title":"x"})");
    bind.replyTimeoutMs = 10000;
    EXPECT_EQ(runTask(httpCall(bind)).status, 200);
    EXPECT_TRUE(C.rooms().guestBindings().empty());
    EXPECT_FALSE(C.store().find(id));
    s.coord.grants.clear();
  }
  // Join, key form, on a device that keeps its chats on the hostile host: its /join answer names
  // the room.
  host.script = [&](const QString&, const QString& target, const QByteArray&) {
    return target.startsWith(QStringLiteral("/join"))
               ? jsonAnswer(QByteArray::fromStdString(
                     json{{"roomId", (up + QStringLiteral("/victim")).toStdString()}, {"title", "T"}}.dump()))
               : jsonAnswer(R"({"threads":[]})");
  };
  C.store().changeSettings([](ChatSettings& st) { st.remoteHostVid = kA; });
  EXPECT_THROW(runTask(C.rooms().redeemInvite(QStringLiteral("123456"))), JoinError);
  C.store().changeSettings([](ChatSettings& st) { st.remoteHostVid.reset(); });
  EXPECT_GE(host.count(QStringLiteral("POST /join")), 1);

  // Saved before the mend: a binding file naming such ids is read without them.
  runTask(C.host().stopServer());
  writeText(c.storeDir(kAcctC) + QStringLiteral("/guest_rooms.json"),
            QByteArray("[{\"roomId\":\"") + (up + QStringLiteral("/victim")).toUtf8() + "\",\"hostVid\":7101}]");
  ChatService& again = c.start();
  EXPECT_TRUE(again.rooms().guestBindings().empty());
  runTask(again.rooms().refreshGuestRooms());
  QCoreApplication::processEvents();

  EXPECT_EQ(share.count(QStringLiteral("PUT")), 0);
  EXPECT_EQ(share.count(QStringLiteral("MKCOL")), 0);
  EXPECT_EQ(filesUnder(victimRoot.path()), before);
  EXPECT_FALSE(QFileInfo::exists(victimRoot.path() + QStringLiteral("/victim/.ssh/room_stage")));
  EXPECT_GE(c.logs.filter(QStringLiteral("room id refused")).size(), ids.size() * 2);
}

// ---- replies that nest or swell ------------------------------------------------------------

// The longest pause of the event loop while `run` goes on, and the peak of resident memory above
// where it started.
struct LoopWatch {
  QTimer tick;
  QElapsedTimer since;
  qint64 longest = 0;
  int64_t startBytes = 0;
  LoopWatch() {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
    startBytes = residentBytes();
    since.start();
    tick.setInterval(2);
    QObject::connect(&tick, &QTimer::timeout, &tick, [this] { longest = std::max(longest, since.restart()); });
    tick.start();
  }
  static int64_t residentBytes() { return field("VmRSS:"); }
  static int64_t peakBytes() { return field("VmHWM:"); }
  static int64_t field(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(name, 0) == 0) return std::stoll(line.substr(name.size())) * 1024;
    return -1;
  }
};

TEST(HostilePeersReplies, DeepAndSwollenRepliesAreRefusedWithTheAppUpAndTheLoopMoving) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Scene s;
  Guest& c = s.c;
  const QString room = QStringLiteral("1718000000000_beef");
  c.bound({{room, kA}});
  ChatService& C = c.start();
  HostileHost host(kA, kPort);
  QByteArray reply, wire;
  bool gzip = false;
  host.script = [&](const QString&, const QString& target, const QByteArray&) {
    return target.startsWith(QStringLiteral("/thread")) || target.startsWith(QStringLiteral("/watch"))
               ? jsonAnswer(reply, gzip, 200, wire)
               : jsonAnswer(R"({"msgs":0})");
  };
  const QByteArray head = "{\"id\":\"" + room.toUtf8() + "\",\"title\":\"Room\",\"messages\":[],\"x\":";
  const QByteArray deep = head + QByteArray(200000, '[') + QByteArray(200000, ']') + "}";
  QByteArray swollen30 = head + "[";
  for (int i = 0; i < 10'000'000; ++i) swollen30 += "[],";
  swollen30 += "[]]}";
  QByteArray swollen60 = head + "[";
  for (int i = 0; i < 20'000'000; ++i) swollen60 += "[],";
  swollen60 += "[]]}";
  const QByteArray fine = snapshotOf(room, 3);
  const QByteArray large = snapshotOf(room, 40000, 0, 400);  // a long room: about 18 MB
  struct Case {
    const char* name;
    const QByteArray* body;
    bool gzip;
    bool taken;
  } cases[] = {{"deep, plain", &deep, false, false},
               {"deep, gzip", &deep, true, false},
               {"30 MB of [], gzip", &swollen30, true, false},
               {"60 MB of [], gzip", &swollen60, true, false},
               {"a real room", &fine, false, true},
               {"a long room, gzip", &large, true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    reply = *k.body;
    gzip = k.gzip;
    wire = k.gzip ? gzipBytes(reply, 9) : QByteArray();
    testEdit(
        C.store(), room, [](ChatThread& t) { t.messages.clear(); }, kInMemory);
    const int asked = host.count(QStringLiteral("GET /thread"));
    LoopWatch watch;
    runTask(C.client().fetchRemoteThread(room));
    EXPECT_TRUE(waitWithEvents([&] { return host.count(QStringLiteral("GET /thread")) > asked; }, 5s));
    const ChatThread* t = C.store().find(room);
    ASSERT_TRUE(t);
    EXPECT_EQ(!t->messages.empty(), k.taken);
    // Reported, not asserted: the figures a bench would give.
    const int64_t grew = LoopWatch::peakBytes() - watch.startBytes;
    std::cout << "[ figures  ] " << k.name << ": " << (k.gzip ? wire.size() : k.body->size()) << " bytes on the wire, "
              << k.body->size() << " inflated; longest loop stall " << watch.longest << " ms; peak memory +"
              << grew / (1024 * 1024) << " MB" << std::endl;
    EXPECT_LT(grew, 1024ll * 1024 * 1024);
  }
  // A /watch answer of the same kind while the room is open.
  reply = deep;
  gzip = true;
  wire = gzipBytes(reply, 9);
  C.store().selectThread(room);
  EXPECT_TRUE(waitWithEvents([&] { return host.count(QStringLiteral("GET /watch")) >= 2; }, 20s));
  EXPECT_FALSE(c.logs.filter(QStringLiteral("nested deeper than 64")).isEmpty());
}

// ---- replies that never end ------------------------------------------------------------------

TEST(HostilePeersDeadlines, ATricklingHostHoldsBackNoOtherRoomsPoll) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Scene s;
  Guest& c = s.c;
  const QString slowRoom = QStringLiteral("1718000000000_0001"), room = QStringLiteral("1718000000000_0002");
  c.bound({{slowRoom, kA}, {room, kD}});
  HostileHost slow(kA, kPort), honest(kD, kPort);
  slow.script = [](const QString&, const QString&, const QByteArray&) {
    Answer a = jsonAnswer("{\"msgs\":0}");
    a.head.replace("Content-Length: 10", "Content-Length: 100000");
    a.trickleMs = 300;
    return a;
  };
  honest.script = [](const QString&, const QString&, const QByteArray&) { return jsonAnswer(R"({"msgs":0})"); };
  ChatService& C = c.start([](FakeChatEnv& e) {
    e.settings.guestPollMs = 1000;
    e.settings.guestMetaTimeoutSecs = 2;
  });
  // The honest room is asked every period while the other host trickles; the trickler's reply is
  // cut at its limit and the room asked again after its back-off.
  QElapsedTimer t;
  t.start();
  EXPECT_TRUE(waitWithEvents([&] { return honest.count(QStringLiteral("GET /roommeta")) >= 8; }, 30s));
  const qint64 took = t.elapsed();
  EXPECT_GE(slow.count(QStringLiteral("GET /roommeta")), 1);
  EXPECT_TRUE(waitWithEvents([&] { return slow.count(QStringLiteral("GET /roommeta")) >= 2; }, 30s));
  EXPECT_FALSE(
      c.logs.filter(QStringLiteral("guest room ") + slowRoom + QStringLiteral(" — host unreachable x1")).isEmpty());
  std::cout << "[ figures  ] 8 polls of the honest room took " << took << " ms beside the trickling host" << std::endl;

  // The same for single calls: a thread fetch, a join and a streamed turn end at their limits.
  QElapsedTimer one;
  one.start();
  EXPECT_THROW(runTask(C.client().remoteCall(QStringLiteral("GET"), QStringLiteral("/thread?id=") + slowRoom,
                                             std::nullopt, 2, ulaForVid(kA))),
               HostCallError);
  EXPECT_THROW(runTask(C.client().remoteCall(QStringLiteral("POST"), QStringLiteral("/join"), json::object(), 2,
                                             ulaForVid(kA))),
               HostCallError);
  EXPECT_LT(one.elapsed(), 20000);
  HttpCall stream = C.client().hostCall(ulaForVid(kA), QStringLiteral("POST"), QStringLiteral("/compute"));
  stream.replyTimeoutMs = 2000;
  int pieces = 0;
  stream.onBody = [&](const QByteArray&) { ++pieces; };
  slow.script = [](const QString&, const QString&, const QByteArray&) {
    // A stream that sends a line and then goes quiet.
    return Answer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{}\r\n\r\n", {}, 60000};
  };
  EXPECT_THROW(runTask(httpCall(stream)), HostCallError);
  EXPECT_GE(pieces, 1);
}

// ---- attachments and the host's own address ----------------------------------------------------

TEST(HostilePeersAttachments, ADownloadPastItsBoundIsCutAndCachedNamesHoldNoControls) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Scene s;
  Guest& c = s.c;
  const QString room = QStringLiteral("1718000000000_0003");
  c.bound({{room, kA}});
  ChatService& C = c.start([](FakeChatEnv& e) { e.settings.maxDownloadBytes = 1024 * 1024; });
  HostileHost host(kA, kPort);
  host.script = [](const QString&, const QString& target, const QByteArray&) {
    if (target.contains(QStringLiteral("short"))) {
      // Announces 1000 bytes, sends five megabytes.
      return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n", QByteArray(5 << 20, 'x')};
    }
    // No length at all, and more than the bound.
    QByteArray chunked;
    for (int i = 0; i < 48; ++i) chunked += "10000\r\n" + QByteArray(0x10000, 'y') + "\r\n";
    return Answer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n", chunked + "0\r\n\r\n"};
  };
  const QString shortOne = QStringLiteral("/att/short\x01na\nme.txt");
  const auto got = runTask(C.attachments().fetchAttachment(shortOne, room));
  ASSERT_TRUE(got);
  EXPECT_EQ(QFileInfo(*got).size(), 1000);
  const QString name = QFileInfo(*got).fileName();
  EXPECT_FALSE(name.contains(QChar(1)) || name.contains(QLatin1Char('\n'))) << name.toStdString();
  EXPECT_TRUE(name.endsWith(QStringLiteral("-shortname.txt"))) << name.toStdString();

  const QString longOne = QStringLiteral("/att/long.bin");
  EXPECT_FALSE(runTask(C.attachments().fetchAttachment(longOne, room)));
  const auto target = C.attachments()._attachmentCacheTarget(longOne);
  ASSERT_TRUE(target);
  EXPECT_FALSE(QFileInfo::exists(*target));
  EXPECT_FALSE(QFileInfo::exists(*target + QStringLiteral(".part")));
  EXPECT_EQ(host.count(QStringLiteral("GET /file")), 2);
}

TEST(HostilePeersHostVid, TheHostOfAGuestRoomStaysTheDeviceItWasJoinedOn) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Scene s;
  Guest& c = s.c;
  const QString room = QStringLiteral("1718000000000_0004");
  c.bound({{room, kA}});
  ChatService& C = c.start([](FakeChatEnv& e) { e.settings.guestPollMs = 300; });
  HostileHost host(kA, kPort), other(kD, kPort);
  // The host names another device of the overlay, then this device itself, as the room's host.
  int64_t named = kD;
  host.script = [&](const QString&, const QString& target, const QByteArray&) {
    if (target.startsWith(QStringLiteral("/roommeta")))
      return jsonAnswer("{\"msgs\":1,\"hostVid\":" + QByteArray::number(named) + "}");
    return jsonAnswer(snapshotOf(room, 1, named));
  };
  for (int64_t v : {kD, kC}) {
    named = v;
    runTask(C.client().fetchRemoteThread(room));
    const int polls = host.count(QStringLiteral("GET /roommeta"));
    EXPECT_TRUE(waitWithEvents([&] { return host.count(QStringLiteral("GET /roommeta")) >= polls + 2; }, 20s));
    EXPECT_EQ(C.client().roomDialAddress(room), ulaForVid(kA));
    ASSERT_TRUE(C.store().find(room));
    EXPECT_EQ(C.store().find(room)->hostVid, kA);
    runTask(C.client().fetchRemoteThread(room));
  }
  EXPECT_EQ(other.asked.size(), 0);
  EXPECT_GE(host.count(QStringLiteral("GET /thread")), 4);
}

}  // namespace
}  // namespace torvane::app::chat::testing
