// The host's AI routes on a real loopback listener with the fake engine (curl -N as the caller),
// the borrowed-inference proxy against a local TLS stand-in of the API, the compressed watch
// answers, and the turn support the routes lean on.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/chat/host/chat_host_ai.h"
#include "app/chat/host/chat_host_server.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat {
namespace {

using namespace torvane::app::chat::testing;

using testing::AiFixture;
using testing::writeText;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

quint16 freePort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

bool groupGone(const nlohmann::json& record) {
  if (!record.is_object()) return false;
  const pid_t pgid = record["pgid"].get<pid_t>();
  return ::kill(-pgid, 0) != 0 && errno == ESRCH;
}

// A caller as a child process: curl's output as it arrives.
struct Curl {
  QProcess p;
  QByteArray out;
  explicit Curl(const QStringList& args) {
    QObject::connect(&p, &QProcess::readyReadStandardOutput, [this] { out += p.readAllStandardOutput(); });
    p.start(QStringLiteral("curl"), args);
    p.waitForStarted();
  }
  ~Curl() {
    if (p.state() != QProcess::NotRunning) {
      p.kill();
      p.waitForFinished();
    }
  }
  bool finish() {
    const bool ok = waitWithEvents([this] { return p.state() == QProcess::NotRunning; }, 60s);
    out += p.readAllStandardOutput();
    return ok;
  }
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> v;
    for (const QByteArray& l : out.split('\n')) {
      if (!l.trimmed().isEmpty()) v.push_back(nlohmann::json::parse(l.toStdString(), nullptr, false));
    }
    return v;
  }
};

// The chat with its AI side behind a loopback listener.
struct HostRig {
  AiFixture f;
  quint16 port = freePort();
  std::unique_ptr<ChatHostServer> server;
  QString key;
  HostRig() {
    ChatHost& host = f.chat.svc->host();
    server = ChatHostServer::start({QStringLiteral("127.0.0.1")}, host, port);
    key = host.hostKey();
    f.install(QStringLiteral("claude"));
  }
  QString url(const QString& target) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(target); }
  QStringList post(const QString& target, const QByteArray& body) const {
    return {
        "-sS",      "-N", "-X", "POST", "-H", "x-torvane-chat-key: " + key, "--data-binary", QString::fromUtf8(body),
        url(target)};
  }
  HttpCall call(const QString& method, const QString& target, std::optional<QByteArray> body = std::nullopt) const {
    HttpCall c;
    c.method = method;
    c.host = QStringLiteral("127.0.0.1");
    c.port = port;
    c.target = target;
    c.jsonBody = std::move(body);
    c.headers[kChatKeyHeader] = key.toStdString();
    return c;
  }
  HttpCallResult send(HttpCall c) const { return runTask(httpCall(std::move(c))); }
  void script(const QByteArray& lines) {
    const QString s = f.home.path() + QStringLiteral("/script.txt");
    writeText(s, lines);
    f.setFake(QStringLiteral("FAKE_ENGINE_SCRIPT"), s);
  }
  bool logged(const QString& part) const {
    return std::any_of(f.chat.logs.begin(), f.chat.logs.end(), [&](const QString& l) { return l.contains(part); });
  }
};

const QByteArray kSlowReply =
    R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}}
{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"one "}}}
@sleep 250
{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"two "}}}
@sleep 250
{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"three"}}}
{"type":"result","result":"one two three"}
)";

// ---- /compute ------------------------------------------------------------------------------

TEST(ComputeRoute, StreamsProgressAndOneDoneLineAndAnEndWithoutKill) {
  HostRig rig;
  rig.script(kSlowReply);
  Curl c(rig.post("/compute", R"({"prompt":"hello"})"));
  ASSERT_TRUE(c.finish());
  const auto lines = c.lines();
  ASSERT_GE(lines.size(), 3u) << c.out.toStdString();
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].contains("reply") && lines[i].contains("actions") && !lines[i].contains("done"));
  }
  EXPECT_EQ(lines.back()["reply"], "one two three");
  EXPECT_EQ(lines.back()["done"], true);
  EXPECT_TRUE(lines.back()["actions"].is_array());
  EXPECT_FALSE(rig.logged("요청 소켓이 닫혀"));
  // A chat-only run: the engine got the tool-free line.
  EXPECT_EQ(rig.f.record()["stdin"], "hello");
}

TEST(ComputeRoute, ACallerThatGoesAwayEndsTheRunAndItsGroup) {
  HostRig rig;
  rig.f.setFake("FAKE_ENGINE_MODE", "fork,hang");
  auto c = std::make_unique<Curl>(rig.post("/compute", R"({"prompt":"hello"})"));
  ASSERT_TRUE(waitWithEvents([&] { return c->out.contains("\"reply\""); }, 60s));
  ASSERT_TRUE(waitWithEvents([&] { return rig.f.record().is_object(); }, 30s));
  const nlohmann::json record = rig.f.record();
  c.reset();  // kills curl mid-stream
  ASSERT_TRUE(waitWithEvents([&] { return rig.logged("§6bm.3 요청 소켓이 닫혀 실행을 중단한다: compute-"); }, 30s));
  EXPECT_TRUE(waitWithEvents([&] { return groupGone(record); }, 30s));
}

TEST(ComputeRoute, KeyedTurnsWithoutResidents) {
  HostRig rig;
  {
    Curl c(rig.post("/compute", R"({"prompt":"p","key":"k1","warm":true})"));
    ASSERT_TRUE(c.finish());
    const auto lines = c.lines();
    ASSERT_EQ(lines.size(), 1u) << c.out.toStdString();
    EXPECT_EQ(lines[0], nlohmann::json::parse(R"({"error":"cold_required","done":true})"));
  }
  Curl c(rig.post("/compute", R"({"prompt":"cold one","key":"k1"})"));
  ASSERT_TRUE(c.finish());
  const auto lines = c.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["reply"], "echo: cold one");
  // A failing engine ends the stream with its error.
  rig.f.setFake("FAKE_ENGINE_MODE", "fail");
  rig.script("@stderr broken\n@exit 2\n");
  Curl bad(rig.post("/compute", R"({"prompt":"x"})"));
  ASSERT_TRUE(bad.finish());
  ASSERT_EQ(bad.lines().size(), 1u);
  EXPECT_TRUE(bad.lines()[0]["error"].get<std::string>().find("exit 2") != std::string::npos);
  EXPECT_EQ(bad.lines()[0]["done"], true);
}

// ---- the borrowing side of /compute ------------------------------------------------------------

// A stand-in AI host on loopback: every request gets `status` and the body's lines, written one
// by one; with `hold` the connection then stays open.
struct StubAiHost {
  QTcpServer server;
  QByteArray request;
  StubAiHost(int status, QList<QByteArray> lines, bool hold = false) {
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QTcpServer::newConnection, [this, status, lines, hold] {
      QTcpSocket* s = server.nextPendingConnection();
      QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, status, lines, hold] {
        request += s->readAll();
        if (!request.endsWith("}") || s->property("answered").toBool()) return;  // the whole JSON body is in
        s->setProperty("answered", true);
        s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/x-ndjson\r\n" +
                 (hold ? QByteArray() : QByteArray("Connection: close\r\n")) + "\r\n");
        for (const QByteArray& l : lines) s->write(l + "\n");
        s->flush();
        if (!hold) s->disconnectFromHost();
      });
    });
  }
};

TEST(RemoteComputeClient, TheStreamsEndDecidesTheTurn) {
  struct Case {
    const char* name;
    int status;
    QList<QByteArray> lines;
    const char* reply;  // or nullptr: fails with `error`
    const char* error;
    bool cold = false;
  };
  const Case cases[] = {
      {"progress then done",
       200,
       {R"({"reply":"a","actions":[{"tool":"Bash","detail":"ls"}]})", "not json",
        R"({"reply":"ab","actions":[],"done":true})"},
       "ab",
       nullptr},
      {"an error line after progress stays",
       200,
       {R"({"reply":"a","actions":[]})", R"({"error":"boom","done":true})", R"({"reply":"late","actions":[]})"},
       nullptr,
       "boom"},
      {"cut before its last line",
       200,
       {R"({"reply":"half","actions":[]})"},
       nullptr,
       "공유 AI 호스트의 응답이 끝나기 전에 연결이 끊겼습니다."},
      {"nothing at all", 200, {}, nullptr, "공유 AI 호스트의 응답이 끝나기 전에 연결이 끊겼습니다."},
      {"cold line", 200, {R"({"error":"cold_required","done":true})"}, nullptr, "cold_required", true},
      {"refused",
       403,
       {"not authorized to use AI on this host"},
       nullptr,
       "공유 AI 오류 403: not authorized to use AI on this host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AiFixture f;
    StubAiHost stub(c.status, c.lines);
    f.chat.svc->env().settings.serverPort = stub.server.serverPort();
    f.chat.svc->store().changeSettings([](ChatSettings& s) {
      s.remoteHost = QStringLiteral("127.0.0.1");
      s.borrowedEngine = true;
    });
    std::vector<QString> progress;
    EngineRuns::RunOptions o;
    o.onProgress = [&](const QString& r, const std::vector<AiAction>&) { progress.push_back(r); };
    o.remoteKey = QStringLiteral("t1");
    try {
      const AiResult r = runTask(f.ai->engines().runAi("hello", "t1", o));
      ASSERT_TRUE(c.reply) << "succeeded with " << r.reply.toStdString();
      EXPECT_EQ(r.reply, c.reply);
      EXPECT_FALSE(r.stopped);
      EXPECT_EQ(progress.back(), c.reply);
    } catch (const RemoteColdRequired&) {
      EXPECT_TRUE(c.cold);
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.reply) << e.what();
      EXPECT_EQ(QString::fromUtf8(e.what()), QString::fromUtf8(c.error));
    }
    EXPECT_TRUE(stub.request.contains(R"("prompt":"hello","key":"t1")")) << stub.request.toStdString();
  }
}

TEST(RemoteComputeClient, AStoppedRemoteTurnKeepsWhatCameWithTheStopMark) {
  AiFixture f;
  StubAiHost stub(200, {R"({"reply":"so far","actions":[]})"}, true);
  f.chat.svc->env().settings.serverPort = stub.server.serverPort();
  f.chat.svc->store().changeSettings([](ChatSettings& s) {
    s.remoteHost = QStringLiteral("127.0.0.1");
    s.borrowedEngine = true;
  });
  bool streaming = false;
  EngineRuns::RunOptions o;
  o.onProgress = [&](const QString&, const std::vector<AiAction>&) { streaming = true; };
  auto run = f.ai->engines().runAi("hello", "t1", o);
  ASSERT_TRUE(waitWithEvents([&] { return streaming; }, 30s));
  EXPECT_EQ(f.ai->stopThread("t1"), 1);
  const AiResult r = runTask(std::move(run));
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.reply, "so far\n\n⏹ 중단됨");
}

TEST(ComputeRoute, AnEngineWithoutAToolFreeLineNeverRunsForAnotherDevice) {
  HostRig rig;
  rig.f.ai->env().residentEngines = true;
  rig.f.chat.svc->store().changeSettings([&](ChatSettings& s) {
    s.aiEngine = QStringLiteral("custom");
    s.customAiCommand = QStringLiteral("touch '%1/ran'").arg(rig.f.home.path());
  });
  for (const QByteArray& body : {QByteArray(R"({"prompt":"p"})"), QByteArray(R"({"prompt":"p","key":"k1"})")}) {
    Curl c(rig.post("/compute", body));
    ASSERT_TRUE(c.finish());
    const auto lines = c.lines();
    ASSERT_EQ(lines.size(), 1u) << c.out.toStdString();
    ASSERT_TRUE(lines[0].contains("error") && lines[0]["error"].is_string()) << c.out.toStdString();
    EXPECT_EQ(QString::fromStdString(lines[0]["error"].get<std::string>()),
              AiEngineSpec::byId("custom").chatOnlyRefusal());
  }
  EXPECT_FALSE(QFile::exists(rig.f.home.path() + "/ran"));
}

// ---- /dispatch -----------------------------------------------------------------------------

TEST(DispatchRoute, RoomsThisDeviceServesRunInTheirFolderOthersAreRefused) {
  HostRig rig;
  ChatService& svc = *rig.f.chat.svc;
  const QString folder = rig.f.home.path() + QStringLiteral("/room_dir");
  QDir().mkpath(folder);
  const QString room = rig.f.newThread(true);
  rig.f.edit(room, [&](ChatThread& t) {
    t.bots = {RoomBot{rig.f.chat.vid, {}, {}, "mine"}};
    t.folder = folder;
  });
  const QString bare = rig.f.newThread(true);
  rig.f.edit(bare, [&](ChatThread& t) { t.bots = {RoomBot{rig.f.chat.vid, {}, {}, "mine"}}; });
  svc.store().changeSettings([](ChatSettings& s) { s.roomBotRooms.insert(QStringLiteral("1700000000000_beef")); });
  struct Case {
    QString thread;
    int lines;  // 0: refused
    QString cwd;
  } cases[] = {{room, 1, folder},
               {bare, 1, QString()},
               {QStringLiteral("1700000000000_beef"), 1, QString()},
               {QStringLiteral("1700000000000_dead"), 0, {}},
               {QString(), 0, {}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.thread.toStdString());
    nlohmann::json body = {{"prompt", "work"}, {"thread", k.thread.toStdString()}};
    if (!k.cwd.isEmpty()) body["folder"] = k.cwd.toStdString();
    const HttpCallResult r = rig.send(rig.call("POST", "/dispatch", QByteArray::fromStdString(body.dump())));
    if (k.lines == 0) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(QString::fromUtf8(r.body), QStringLiteral("이 기기는 그 방(") +
                                               (k.thread.isEmpty() ? QStringLiteral("?") : k.thread) +
                                               QStringLiteral(")의 참여기기가 아닙니다"));
      continue;
    }
    ASSERT_EQ(r.status, 200);
    const auto last = nlohmann::json::parse(r.body.split('\n').at(r.body.count('\n') - 1).toStdString());
    EXPECT_EQ(last["done"], true);
    EXPECT_EQ(last["cwd"], k.cwd.toStdString());
    EXPECT_EQ(last["reply"], "echo: work");
    if (!k.cwd.isEmpty()) {
      EXPECT_EQ(rig.f.record()["cwd"], k.cwd.toStdString());
    }
  }
}

TEST(DispatchRoute, CurlSeesProgressAndTheStopRouteEndsTheRun) {
  HostRig rig;
  const QString room = rig.f.newThread(true);
  rig.f.edit(room, [&](ChatThread& t) { t.bots = {RoomBot{rig.f.chat.vid, {}, {}, "mine"}}; });
  rig.script(kSlowReply);
  {
    Curl c(rig.post("/dispatch",
                    QByteArray::fromStdString(nlohmann::json{{"prompt", "go"}, {"thread", room.toStdString()}}.dump())));
    ASSERT_TRUE(c.finish());
    const auto lines = c.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back()["cwd"], "");
    EXPECT_EQ(lines.back()["reply"], "one two three");
  }
  rig.f.setFake("FAKE_ENGINE_SCRIPT", "");
  rig.f.setFake("FAKE_ENGINE_MODE", "fork,hang");
  Curl c(rig.post("/dispatch",
                  QByteArray::fromStdString(nlohmann::json{{"prompt", "go"}, {"thread", room.toStdString()}}.dump())));
  ASSERT_TRUE(waitWithEvents([&] { return rig.f.record().is_object() && c.out.contains("reply"); }, 60s));
  const nlohmann::json record = rig.f.record();
  const HttpCallResult stop = rig.send(rig.call("POST", "/stop?id=" + room, QByteArray("{}")));
  ASSERT_EQ(stop.status, 200);
  EXPECT_EQ(nlohmann::json::parse(stop.body.toStdString())["stopped"], 1);
  EXPECT_TRUE(rig.logged(QStringLiteral("§6bm.3 /stop(%1) — 끊은 실행 1개").arg(room)));
  ASSERT_TRUE(c.finish());
  EXPECT_TRUE(waitWithEvents([&] { return groupGone(record); }, 30s));
  EXPECT_EQ(c.lines().back()["done"], true);
  EXPECT_FALSE(rig.logged("요청 소켓이 닫혀"));
}

// ---- the routes of later operations and the caller checks ---------------------------------

TEST(ComputeRoute, RoomRoutesRefuseAPlainThreadAndCallerClassesAreChecked) {
  HostRig rig;
  const QString id = rig.f.newThread();
  for (const char* target : {"/airesponse?id=", "/botreply?id="}) {
    const HttpCallResult r = rig.send(rig.call("POST", QString::fromLatin1(target) + id, QByteArray("{}")));
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, R"({"error":"no such room"})") << target;
  }
  // An answer to no held call is taken and changes nothing.
  const HttpCallResult approve = rig.send(rig.call("POST", "/approve?id=" + id, QByteArray("{}")));
  EXPECT_EQ(approve.status, 200);
  EXPECT_EQ(approve.body, R"({"ok":true})");
  // Model control and regenerate reach the turn-control operations; an unknown thread is 404.
  const HttpCallResult set = rig.send(rig.call("POST", "/thread/model?id=" + id,
                                               QByteArray(R"({"op":"set","model":"opus"})")));
  EXPECT_EQ(set.status, 200);
  ASSERT_TRUE(rig.f.chat.svc->store().find(id));
  EXPECT_EQ(rig.f.chat.svc->store().find(id)->modelChoice, QStringLiteral("opus"));
  EXPECT_EQ(rig.send(rig.call("POST", QStringLiteral("/thread/model?id=nope"), QByteArray(R"({"op":"up"})"))).status,
            404);
  EXPECT_EQ(rig.send(rig.call("POST", "/regen?id=" + id, QByteArray("{}"))).status, 200);
  const HttpCallResult badOp = rig.send(rig.call("POST", "/thread/model?id=" + id, QByteArray(R"({"op":"sideways"})")));
  EXPECT_EQ(badOp.status, 400);
  EXPECT_EQ(badOp.body, "unknown op");
  // Model control refuses a caller of another account before reading its body.
  HostRequest foreign;
  foreign.method = QStringLiteral("POST");
  foreign.path = QStringLiteral("/thread/model");
  foreign.body = "not json";
  const auto r = runTask(hostAiRoute(foreign, rig.f.chat.svc->host(), RouteCaller{7777, false, {}}, id));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "model control is owner-only");

  // Who may reach /compute and the proxy: by the caller's address.
  static constexpr int64_t kReach = 9101, kAi = 9102, kStranger = 9103;
  fakesOf(*rig.f.chat.svc).account->selfDevice = [] {
    RemoteDevice self;
    for (auto [vid, ip] : {std::pair{kReach, "100.64.5.1"}, std::pair{kAi, "100.64.5.2"}}) {
      CrossMeshPeer p;
      p.virtualId = static_cast<uint64_t>(vid);
      p.peerIpv4 = QString::fromLatin1(ip);
      self.crossMeshPeers.push_back(p);
    }
    self.shares = {DeviceShareGrant{"100.64.5.1", 16, 51, "reach@x"}, DeviceShareGrant{"100.64.5.2", 8, 52, "ai@x"}};
    return std::optional<RemoteDevice>(self);
  };
  fakesOf(*rig.f.chat.svc).files->profileDir = [&] { return rig.f.home.path(); };  // no credentials there
  const QStringList hostNames = {QStringLiteral("[fd2f:9c0a:71e4::1b59]:9820")};
  struct Case {
    QString peer;
    const char* path;
    int status;
    const char* text;
  } cases[] = {
      {"fd2f:9c0a:71e4::238d", "/compute", 403, "room access does not include the AI engine on this host"},
      {"fd2f:9c0a:71e4::238d", "/v1/messages", 403, "room access does not include the AI engine on this host"},
      {"fd2f:9c0a:71e4::238f", "/compute", 403, "not authorized to use AI on this host"},
      {"fd2f:9c0a:71e4::238f", "/v1/messages", 403, "not authorized to use AI on this host"},
      {"fd2f:9c0a:71e4::238e", "/v1/messages", 503,
       R"({"error":{"type":"proxy_error","message":"host has no Claude subscription"}})"},
      {"127.0.0.1", "/v1/messages", 403, "local caller without the chat key"},
  };
  static_assert(kReach == 0x238d && kAi == 0x238e && kStranger == 0x238f);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.peer.toStdString() + k.path);
    HostRequest req;
    req.method = QStringLiteral("POST");
    req.path = QString::fromLatin1(k.path);
    req.rawTarget = req.path;
    req.headers["host"] = hostNames[0].toStdString();
    req.peer = QHostAddress(k.peer);
    req.local = QHostAddress(QStringLiteral("fd2f:9c0a:71e4::1b59"));
    req.body = R"({"prompt":"x"})";
    const HostReply reply = runTask(ChatHostServer::handle(std::move(req), rig.f.chat.svc->host(), hostNames));
    EXPECT_EQ(reply.status, k.status);
    EXPECT_EQ(reply.body, QByteArray(k.text));
  }
}

// ---- the borrowed-inference proxy ------------------------------------------------------------

// A test CA and a certificate for 127.0.0.1 signed by it, made once per program.
struct TestPki {
  QTemporaryDir dir;
  QList<QSslCertificate> ca;
  QSslCertificate cert;
  QSslKey key;
  TestPki() {
    const QString d = dir.path();
    writeText(d + "/ext", "subjectAltName=IP:127.0.0.1\n");
    auto run = [&](const QStringList& args) {
      QProcess p;
      p.setWorkingDirectory(d);
      p.start(QStringLiteral("openssl"), args);
      return p.waitForFinished(60000) && p.exitCode() == 0;
    };
    const bool ok = run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                         "-subj", "/CN=Torvane Test CA", "-keyout", "ca.key", "-out", "ca.pem"}) &&
                    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                         "/CN=127.0.0.1", "-keyout", "srv.key", "-out", "srv.csr"}) &&
                    run({"x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                         "-days", "2", "-extfile", "ext", "-out", "srv.pem"});
    if (!ok) throw std::runtime_error("openssl could not make the test certificates");
    ca = QSslCertificate::fromData(testing::readText(d + "/ca.pem"));
    cert = QSslCertificate(testing::readText(d + "/srv.pem"));
    key = QSslKey(testing::readText(d + "/srv.key"), QSsl::Ec);
  }
  static TestPki& get() {
    static TestPki pki;
    return pki;
  }
};

// The API's stand-in: takes one request per connection, records it, and answers with `pieces`;
// a piece after the first waits until the test releases it.
class ApiStandIn : public QTcpServer {
 public:
  std::vector<QByteArray> pieces;
  int released = 0;
  std::vector<QByteArray> requests;
  ApiStandIn() { listen(QHostAddress::LocalHost, 0); }
  QString base() const { return QStringLiteral("https://127.0.0.1:%1").arg(serverPort()); }
  void release() {
    ++released;
    pump();
  }
  static QByteArray plain(int status, const QByteArray& body, const QByteArray& extra = {}) {
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\ncontent-type: application/json\r\n" + extra +
           "content-length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
  }

 protected:
  void incomingConnection(qintptr fd) override {
    auto* s = new QSslSocket(this);
    s->setSocketDescriptor(fd);
    s->setLocalCertificate(TestPki::get().cert);
    s->setPrivateKey(TestPki::get().key);
    s->startServerEncryption();
    sock_ = s;
    buf_.clear();
    sent_ = 0;
    QObject::connect(s, &QSslSocket::readyRead, s, [this, s] {
      buf_ += s->readAll();
      const qsizetype end = buf_.indexOf("\r\n\r\n");
      if (end < 0) return;
      qsizetype len = 0;
      for (const QByteArray& line : buf_.left(end).split('\n')) {
        if (line.toLower().startsWith("content-length:")) len = line.mid(15).trimmed().toLongLong();
      }
      if (buf_.size() < end + 4 + len) return;
      requests.push_back(buf_);
      pump();
    });
  }

 private:
  void pump() {
    if (!sock_ || requests.empty()) return;
    while (sent_ < pieces.size() && static_cast<int>(sent_) <= released) sock_->write(pieces[sent_++]);
    if (sent_ == pieces.size()) sock_->disconnectFromHost();
  }
  QPointer<QSslSocket> sock_;
  QByteArray buf_;
  size_t sent_ = 0;
};

constexpr const char* kToken = "sk-ant-oat01-host-SECRET-7d1f";

struct ProxyRig : HostRig {
  ApiStandIn api;
  ProxyRig() {
    auto env = fakesOf(*f.chat.svc);
    env.settings.anthropicApiBase = api.base();
    env.settings.anthropicCaCerts = TestPki::get().ca;
    env.files->profileDir = [this] { return f.home.path(); };
    credentials(QByteArray(R"({"claudeAiOauth":{"accessToken":")") + kToken + R"(","expiresAt":1}})");
  }
  void credentials(const QByteArray& text) { writeText(f.home.path() + "/.claude/.credentials.json", text); }
};

TEST(InferenceProxy, TheCallerReachesTheApiWithTheHostsBearerOnly) {
  ProxyRig rig;
  rig.api.pieces = {ApiStandIn::plain(429, R"({"type":"error"})", "x-kept: 1\r\nx-kept: 2\r\n")};
  HttpCall c = rig.call("POST", "/v1/messages?beta=true", QByteArray(R"({"model":"m","messages":[]})"));
  c.headers["authorization"] = "Bearer caller-own";
  c.headers["x-api-key"] = "zv-placeholder";
  c.headers["anthropic-version"] = "2023-06-01";
  const HttpCallResult r = rig.send(c);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"type":"error"})");
  ASSERT_EQ(rig.api.requests.size(), 1u);
  const QByteArray req = rig.api.requests[0];
  EXPECT_TRUE(req.startsWith("POST /v1/messages?beta=true HTTP/1.1\r\n")) << req.toStdString();
  EXPECT_TRUE(req.contains(QByteArray("authorization: Bearer ") + kToken + "\r\n"));
  EXPECT_TRUE(req.contains("anthropic-version: 2023-06-01\r\n"));
  EXPECT_TRUE(req.endsWith(R"({"model":"m","messages":[]})"));
  for (const char* gone : {"caller-own", "zv-placeholder", kChatKeyHeader}) {
    EXPECT_FALSE(req.toLower().contains(QByteArray(gone).toLower())) << gone;
  }
  // An empty body goes without one.
  rig.api.pieces = {ApiStandIn::plain(200, "{}")};
  ASSERT_EQ(rig.send(rig.call("POST", "/v1/messages/count_tokens")).status, 200);
  ASSERT_EQ(rig.api.requests.size(), 2u);
  EXPECT_FALSE(rig.api.requests[1].toLower().contains("content-length"));
  EXPECT_TRUE(rig.api.requests[1].endsWith("\r\n\r\n"));
  for (const QString& line : rig.f.chat.logs) EXPECT_FALSE(line.contains(QLatin1String(kToken))) << line.toStdString();
}

TEST(InferenceProxy, CompressedAndStreamedAnswersPassAsTheyCome) {
  ProxyRig rig;
  const QByteArray gz = gzipBytes(R"({"content":"zipped"})");
  rig.api.pieces = {ApiStandIn::plain(200, gz, "content-encoding: gzip\r\n")};
  const QString headers = rig.f.home.path() + "/h.txt";
  const QString body = rig.f.home.path() + "/b.bin";
  {
    Curl c({"-sS", "-X", "POST", "-H", "x-torvane-chat-key: " + rig.key, "-H", "accept-encoding: gzip", "-D", headers,
            "-o", body, "--data-binary", "{}", rig.url("/v1/messages")});
    ASSERT_TRUE(c.finish());
  }
  EXPECT_EQ(testing::readText(body), gz);
  EXPECT_TRUE(testing::readText(headers).toLower().contains("content-encoding: gzip"));

  rig.api.pieces = {
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"
      "12\r\nevent: a\ndata: 1\n\n\r\n",
      "12\r\nevent: b\ndata: 2\n\n\r\n0\r\n\r\n"};
  Curl c(rig.post("/v1/messages", "{}"));
  // The first event is with the caller while the API still holds back the second.
  ASSERT_TRUE(waitWithEvents([&] { return c.out.contains("data: 1"); }, 60s));
  EXPECT_FALSE(c.out.contains("data: 2"));
  rig.api.release();
  ASSERT_TRUE(c.finish());
  EXPECT_EQ(c.out, "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n");
}

TEST(InferenceProxy, OnlyTheMessagesPathsGoOnAndOnlyWithACredential) {
  ProxyRig rig;
  struct Case {
    const char* target;
    bool forwarded;
  } cases[] = {{"/v1/messages", true},
               {"/v1/messages/count_tokens", true},
               {"/v1/messages/batches/b_1?limit=2", false},
               {"/v1/messages/batches", false},
               {"/v1/messagesX", false},
               {"/v1/messages/../models", false},
               {"/v1/messages/%2e%2e/models", false},
               {"/v1/messages/.%2E/models", false},
               {"/v1/messages/a%2fb", false},
               {"/v1/messages/a%5cb", false},
               {"/v1/messages//x", false},
               {"/v1/messages/./x", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    const size_t before = rig.api.requests.size();
    rig.api.pieces = {ApiStandIn::plain(200, "{}")};
    const HttpCallResult r = rig.send(rig.call("POST", QString::fromLatin1(k.target), QByteArray("{}")));
    if (k.forwarded) {
      EXPECT_EQ(r.status, 200);
      ASSERT_EQ(rig.api.requests.size(), before + 1);
      EXPECT_TRUE(rig.api.requests.back().startsWith(QByteArray("POST ") + k.target + " HTTP/1.1"));
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(rig.api.requests.size(), before);
    }
  }
  // Without a usable sign-in: 503, nothing sent.
  for (const QByteArray& creds : {QByteArray(R"({"other":{}})"), QByteArray(R"({"claudeAiOauth":{"accessToken":5}})"),
                                  QByteArray("not json"), QByteArray()}) {
    rig.credentials(creds);
    const size_t before = rig.api.requests.size();
    const HttpCallResult r = rig.send(rig.call("POST", "/v1/messages", QByteArray("{}")));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":{"type":"proxy_error","message":"host has no Claude subscription"}})");
    EXPECT_EQ(rig.api.requests.size(), before);
  }
  // An API that cannot be reached: 502 with the failure.
  rig.credentials(QByteArray(R"({"claudeAiOauth":{"accessToken":"t"}})"));
  rig.f.chat.svc->env().settings.anthropicApiBase = QStringLiteral("https://127.0.0.1:%1").arg(freePort());
  const HttpCallResult r = rig.send(rig.call("POST", "/v1/messages", QByteArray("{}")));
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.contains("proxy_error"));
}

TEST(InferenceProxy, OnlyPostsToTheMessagePathsGoOnAndOnlyWithTheHeadersTheApiReads) {
  ProxyRig rig;
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {{"GET", "/v1/messages/batches/b_1", 403},
               {"DELETE", "/v1/messages/batches/b_1", 403},
               {"PUT", "/v1/messages/batches/b_1", 403},
               {"PATCH", "/v1/messages/batches/b_1", 403},
               {"OPTIONS", "/v1/messages/batches/b_1", 403},
               {"POST", "/v1/messages/batches/b_1/cancel", 403},
               {"GET", "/v1/messages", 405},
               {"DELETE", "/v1/messages", 405},
               {"PUT", "/v1/messages", 405},
               {"PATCH", "/v1/messages", 405},
               {"OPTIONS", "/v1/messages", 405},
               {"HEAD", "/v1/messages", 405},
               {"TRACE", "/v1/messages", 405},
               {"GET", "/v1/messages/count_tokens", 405}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    rig.api.pieces = {ApiStandIn::plain(200, "{}")};
    const HttpCallResult r = rig.send(rig.call(QString::fromLatin1(k.method), QString::fromLatin1(k.target)));
    EXPECT_EQ(r.status, k.status);
    EXPECT_TRUE(rig.api.requests.empty());
  }
  // A raw "#" in the query never goes on.
  rig.api.pieces = {ApiStandIn::plain(200, "{}")};
  EXPECT_NE(rig.send(rig.call("POST", "/v1/messages?beta=true#x", QByteArray("{}"))).status, 200);
  EXPECT_TRUE(rig.api.requests.empty());

  // Of the caller's headers only those the API reads go on.
  HttpCall c = rig.call("POST", "/v1/messages?beta=true", QByteArray(R"({"model":"m"})"));
  const std::map<std::string, std::string> kept = {{"anthropic-version", "2023-06-01"},
                                                   {"anthropic-beta", "tools-1"},
                                                   {"user-agent", "claude-cli/1.0"},
                                                   {"x-stainless-lang", "js"},
                                                   {"x-app", "cli"}};
  const std::map<std::string, std::string> dropped = {{"proxy-authorization", "Basic cHJveHk="},
                                                      {"cookie", "session=caller"},
                                                      {"x-forwarded-for", "10.9.9.9"},
                                                      {"x-forwarded-host", "evil"},
                                                      {"forwarded", "for=10.9.9.9"},
                                                      {"te", "trailers"},
                                                      {"upgrade", "websocket"},
                                                      {"keep-alive", "timeout=999"},
                                                      {"x-caller-note", "anything"}};
  for (const auto& h : kept) c.headers.insert(h);
  for (const auto& h : dropped) c.headers.insert(h);
  rig.api.pieces = {ApiStandIn::plain(200, "{}")};
  ASSERT_EQ(rig.send(c).status, 200);
  ASSERT_EQ(rig.api.requests.size(), 1u);
  const QByteArray req = rig.api.requests[0].toLower();
  for (const auto& [name, value] : kept) {
    EXPECT_TRUE(req.contains(QByteArray::fromStdString(name + ": " + value))) << name;
  }
  for (const auto& [name, value] : dropped) {
    EXPECT_FALSE(req.contains(QByteArray::fromStdString(name + ":"))) << name;
    EXPECT_FALSE(req.contains(QByteArray::fromStdString(value).toLower())) << name;
  }
}

// ---- compressed watch answers ---------------------------------------------------------------

TEST(WatchFanout, OneCompressedCopyPerStateForEveryWatcher) {
  HostRig rig;
  ChatHost& host = rig.f.chat.svc->host();
  const QString id = rig.f.newThread();
  ChatStore& store = rig.f.chat.svc->store();
  testEdit(
      store, id,
      [](ChatThread& t) {
        for (int i = 0; i < 200; ++i)
          t.messages.emplace_back(ChatRole::user, QStringLiteral("message number %1").arg(i), i);
      },
      kUnsavedRevision);
  const ChatThread& t = rig.f.thread(id);
  auto a = host.threadWireGzip(id);
  auto b = host.threadWireGzip(id);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(gunzipBytes(*a, 1 << 24), *host.threadWireBytes(id));
  EXPECT_LT(a->size() * 5, host.threadWireBytes(id)->size());

  // Two watchers of one state: the one that takes gzip gets it, the other plain JSON.
  const int64_t seq = t.seq;
  const QString target = QStringLiteral("/watch?id=%1&since=%2").arg(id).arg(seq);
  const QString h1 = rig.f.home.path() + "/h1", b1 = rig.f.home.path() + "/b1";
  Curl zipped({"-sS", "-H", "x-torvane-chat-key: " + rig.key, "-H", "accept-encoding: gzip", "-D", h1, "-o", b1,
               rig.url(target)});
  Curl plain({"-sS", "-H", "x-torvane-chat-key: " + rig.key, rig.url(target)});
  ASSERT_TRUE(waitWithEvents([&] { return host.watcherCount(id) == 2; }, 30s));
  // The app's own client takes gzip and reads it back as JSON.
  std::optional<HttpCallResult> viaClient;
  auto task = [&]() -> QCoro::Task<void> { viaClient = co_await httpCall(rig.call("GET", target)); }();
  ASSERT_TRUE(waitWithEvents([&] { return host.watcherCount(id) == 3; }, 30s));
  testEdit(
      store, id,
      [](ChatThread& th) { th.messages.emplace_back(ChatRole::assistant, QStringLiteral("the reply"), 999); },
      kUnsavedRevision);
  ASSERT_TRUE(zipped.finish());
  ASSERT_TRUE(plain.finish());
  ASSERT_TRUE(waitWithEvents([&] { return viaClient.has_value(); }, 30s));
  const QByteArray want = *host.threadWireBytes(id);
  EXPECT_TRUE(testing::readText(h1).toLower().contains("content-encoding: gzip"));
  EXPECT_EQ(gunzipBytes(testing::readText(b1), 1 << 24), want);
  EXPECT_EQ(plain.out, want);
  EXPECT_EQ(viaClient->body, want);
  EXPECT_EQ(nlohmann::json::parse(want.toStdString())["seq"], seq + 1);
}

// ---- turn support ----------------------------------------------------------------------------

TEST(TurnSupport, TextFunctions) {
  EXPECT_EQ(threadOfCancelKey("dispatch-1700000000000_abcd#2"), "1700000000000_abcd");
  EXPECT_EQ(threadOfCancelKey("t1#x#y"), "t1");
  EXPECT_EQ(threadOfCancelKey("compute-4"), "compute-4");
  EXPECT_EQ(threadOfCancelKey(""), std::nullopt);

  using Fm = std::optional<std::pair<std::map<QString, QString>, QString>>;
  const Fm noClose = splitFrontmatter("---\nto: a\nbody without end");
  EXPECT_EQ(noClose, std::nullopt);
  EXPECT_EQ(splitFrontmatter("  plain text \n"), (Fm{{{}, "plain text"}}));
  EXPECT_EQ(splitFrontmatter("---\r\nto: a:b\r\n: skipped\r\nnot a pair\r\nto: c \r\n---\r\n\r\n body \r\n"),
            (Fm{{{{"to", "c"}}, "body"}}));
  EXPECT_EQ(splitFrontmatter("---\nk: v\n---"), (Fm{{{{"k", "v"}}, ""}}));

  struct Peer {
    const char* in;
    QStringList out;
  } peers[] = {{"[fd2f:9c0a:71e4::1]", {"[fd2f:9c0a:71e4::1]"}},
               {R"(["fd2f::a", "100.64.0.2:9101"])", {"[fd2f::a]", "100.64.0.2:9101"}},
               {"fd2f::1:9101, ,100.64.0.3", {"[fd2f::1]:9101", "100.64.0.3"}},
               {"'fd2f::abc'", {"[fd2f::abc]"}},
               {"  ", {}}};
  for (const Peer& k : peers) EXPECT_EQ(parseTomlPeerList(k.in), k.out) << k.in;

  struct Hide {
    const char* text;
    bool hidden;
  } hides[] = {{"@@reclass: task", true},
               {"  @@rec", true},
               {"@", true},
               {"", false},
               {"   ", false},
               {"@@recl ass", false},
               {"hello", false},
               {"x @@reclass:", false}};
  for (const Hide& k : hides) EXPECT_EQ(hidesReclassMarker(k.text), k.hidden) << k.text;

  const auto& claude = AiEngineSpec::byId("claude");
  ChatThread t("1700000000000_abcd", "T", 1, {});
  ChatMessage answer(ChatRole::assistant, "a", 2);
  EXPECT_EQ(ladderBase(t, &answer, claude.modelChoices(), claude.kind), "sonnet");  // auto -> autoModel
  t.autoModel = "opus";
  EXPECT_EQ(ladderBase(t, &answer, claude.modelChoices(), claude.kind), "opus");
  answer.model = "haiku";
  EXPECT_EQ(ladderBase(t, &answer, claude.modelChoices(), claude.kind), "haiku");
  answer.model = "gpt-9";
  EXPECT_EQ(ladderBase(t, &answer, claude.modelChoices(), claude.kind), "sonnet");
  const auto& codex = AiEngineSpec::byId("codex");
  EXPECT_EQ(ladderBase(t, nullptr, codex.modelChoices(), codex.kind), "medium");

  QTemporaryDir d;
  const QString out = d.path() + "/out.log", err = d.path() + "/err.log";
  writeText(out, QByteArray(1000, 'x') + "\nlast line  \n");
  BgJob ok{"build", 0, false, 100, 100 + 125, out, err};
  EXPECT_EQ(ok.durationText(0), "2분 5초");
  const QString okText = bgDoneText(ok, 0);
  EXPECT_TRUE(okText.startsWith("✅ 백그라운드 작업 완료 — build  (exit 0, 2분 5초)\n\n[출력 끝부분]\n…"));
  EXPECT_TRUE(okText.endsWith("last line\n\n로그: " + out + " / " + err));
  EXPECT_FALSE(okText.contains("[오류 출력]"));
  BgJob failed{"test", std::nullopt, false, 10, 70, out, err};
  writeText(err, "boom");
  EXPECT_TRUE(bgDoneText(failed, 0).startsWith("⚠️ 백그라운드 작업 실패 — test  (exit ?, 1분)"));
  EXPECT_TRUE(bgDoneText(failed, 0).contains("\n\n[오류 출력]\nboom\n\n로그: "));
  BgJob gone{"srv", std::nullopt, true, 0, std::nullopt, out, err};
  EXPECT_TRUE(bgDoneText(gone, 5).startsWith(
      "⚠️ 백그라운드 작업 비정상 종료 — srv  (프로세스가 사라짐, 종료 코드 미상)"));
  EXPECT_EQ(BgJob{}.durationText(59), "59초");
  EXPECT_EQ(dateStr(QDate(2026, 3, 7)), "2026-03-07");

  const auto [stable, vol] =
      PromptBuilder::splitVolatile("a<!--QO:VOLATILE--> v1 <!--/QO:VOLATILE-->\nb<!--QO:VOLATILE-->rest");
  EXPECT_EQ(stable, "abrest");
  EXPECT_EQ(vol, "v1\n");
}

// The runner's calls and a failure to throw on the first one.
struct RetryCase {
  const char* name;
  bool warm;
  bool session;
  int fail;  // 0 none, 1 cold_required, 2 other error, 3 set-up, 4 memory, 5 error after a stop
  bool retryFailsToo;
  int calls;
  bool throws;
  const char* logPart;
};

TEST(TurnSupport, ARunIsRetriedColdOnceAndNeverAfterAStopSetUpOrMemoryRefusal) {
  const RetryCase cases[] = {
      {"warm ok", true, false, 0, false, 1, false, nullptr},
      {"warm cold_required", true, false, 1, false, 2, false,
       "remoteCompute: 호스트에 세션 없음 → 전체 프롬프트로 재시도"},
      {"warm other error", true, false, 2, false, 1, true, nullptr},
      {"resume fails", false, true, 2, false, 2, false,
       "runAi RESUME 실패 → 세션 버리고 전체 프롬프트로 콜드 재시도 (session=s-1): boom"},
      {"resume fails twice", false, true, 2, true, 2, true, "runAi RESUME 실패"},
      {"resume set-up", false, true, 3, false, 1, true, nullptr},
      {"resume memory", false, true, 4, false, 1, true, nullptr},
      {"resume after stop", false, true, 5, false, 1, true, nullptr},
      {"plain fails", false, false, 2, false, 1, true, nullptr},
  };
  for (const RetryCase& k : cases) {
    SCOPED_TRACE(k.name);
    AiFixture f;
    const QString id = f.newThread();
    f.edit(id, [](ChatThread& t) {
      t.messages.emplace_back(ChatRole::user, "first question", 1);
      t.messages.emplace_back(ChatRole::assistant, "first answer", 2);
      t.messages.emplace_back(ChatRole::user, "second question", 3);
    });
    f.ai->sessions().setWarmMark(id, 2, f.thread(id).messages[1]);
    struct Call {
      QString prompt;
      std::optional<QString> session;
      bool warm;
    };
    std::vector<Call> calls;
    f.ai->engines().setRunner([&](QString prompt, QString key,
                                  const EngineRuns::RunOptions& o) -> QCoro::Task<AiResult> {
      calls.push_back({prompt, o.session, o.remoteWarm});
      EXPECT_EQ(key, id);
      const bool first = calls.size() == 1;
      if (first || k.retryFailsToo) {
        switch (first ? k.fail : 2) {
          case 1: throw RemoteColdRequired();
          case 2: throw std::runtime_error("boom");
          case 3: throw ChatSetupNeeded("set up first");
          case 4: throw ResidentMemoryLow("memory low");
          case 5: f.ai->stop(id); throw std::runtime_error("killed");
          default: break;
        }
      }
      co_return AiResult{"answer", {}, {}, {}, false};
    });
    bool threw = false;
    try {
      runTask(f.ai->sessions().run(id, "only the new part", std::nullopt,
                                   k.warm ? std::optional<int64_t>(2) : std::nullopt, nullptr, {},
                                   k.session ? std::optional<QString>("s-1") : std::nullopt));
    } catch (const std::exception&) {
      threw = true;
    }
    EXPECT_EQ(threw, k.throws);
    ASSERT_EQ(static_cast<int>(calls.size()), k.calls);
    EXPECT_EQ(calls[0].prompt, "only the new part");
    EXPECT_EQ(calls[0].warm, k.warm);
    EXPECT_EQ(calls[0].session.has_value(), k.session);
    if (k.calls == 2) {
      // The retry: cold, no session, the whole conversation.
      EXPECT_FALSE(calls[1].warm);
      EXPECT_FALSE(calls[1].session);
      EXPECT_TRUE(calls[1].prompt.contains("first question") && calls[1].prompt.contains("second question"));
    }
    if (k.logPart) {
      EXPECT_TRUE(std::any_of(f.chat.logs.begin(), f.chat.logs.end(),
                              [&](const QString& l) { return l.contains(QString::fromUtf8(k.logPart)); }));
    }
    if (k.fail == 1) {
      f.chat.svc->store().changeSettings([](ChatSettings& s) { s.borrowedEngine = true; });
      EXPECT_EQ(runTask(f.ai->sessions().warmSince(id)), std::nullopt);  // the warm mark went with the retry
    }
  }
}

TEST(TurnSupport, WarmMarksHoldOnlyWhileTheirAnswerStandsAndTheTurnGoesToCompute) {
  AiFixture f;
  const QString id = f.newThread();
  auto msgs = [&](const std::function<void(MessageList&)>& change) {
    f.edit(id, [&](ChatThread& t) { change(t.messages); });
  };
  msgs([](MessageList& m) {
    m.emplace_back(ChatRole::user, "q", 1);
    m.emplace_back(ChatRole::assistant, "a", 2);
  });
  f.ai->sessions().setWarmMark(id, 2, f.thread(id).messages[1]);
  auto since = [&] { return runTask(f.ai->sessions().warmSince(id)); };
  EXPECT_EQ(since(), std::nullopt);  // not borrowed
  f.chat.svc->store().changeSettings([](ChatSettings& s) { s.borrowedEngine = true; });
  EXPECT_EQ(since(), 2);  // no local claude: the turn goes to /compute
  f.install("claude");
  EXPECT_EQ(since(), std::nullopt);  // a local tool goes through the proxy instead
  f.uninstall("claude");
  msgs([](MessageList& m) { m[1].text = "edited"; });
  EXPECT_EQ(since(), std::nullopt);
  msgs([](MessageList& m) {
    m[1].text = "a";
    m.erase(m.begin() + 1);
  });
  EXPECT_EQ(since(), std::nullopt);
  msgs([](MessageList& m) { m.emplace_back(ChatRole::assistant, "a", 2); });
  EXPECT_EQ(since(), 2);
}

TEST(TurnSupport, TheEnforcementStateIsAuditedOnChangeAndServedOldestFirst) {
  HostRig rig;
  ChatAi& ai = *rig.f.ai;
  ai.rules().auditEnforceState(true, "hook installed");
  ai.rules().auditEnforceState(true, "hook installed");
  ai.rules().auditEnforceState(false, "no hook");
  ai.rules().auditEnforceState(true, "hook installed");
  const auto events = ai.rules().audit().recent(10);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].kind, RuleAuditKind::enforceOff);
  EXPECT_EQ(events[1].toJson().dump(),
            R"({"k":"enforce-off","at":)" + std::to_string(events[1].at) + R"(,"note":"no hook"})");
  struct Case {
    const char* n;
    size_t count;
  } cases[] = {{"5000", 3}, {"0", 1}, {"-4", 1}, {"x", 3}, {"2", 2}};
  for (const Case& k : cases) {
    const HttpCallResult r = rig.send(rig.call("GET", QStringLiteral("/audit?n=") + k.n));
    ASSERT_EQ(r.status, 200);
    const auto j = nlohmann::json::parse(r.body.toStdString())["events"];
    ASSERT_EQ(j.size(), k.count) << k.n;
    EXPECT_EQ(j.back()["k"], "enforce");  // the newest last, as a client reads them
    if (k.count == 2) {
      EXPECT_EQ(j[0]["k"], "enforce-off");
    }
  }
}

TEST(TurnSupport, AStopEndsTheGroupAndASendIntoTheRunningTurnIsRefused) {
  AiFixture f;
  f.install("claude");
  f.setFake("FAKE_ENGINE_MODE", "fork,hang");
  const QString id = f.newThread();
  f.chat.svc->store().setCurrentId(id);
  bool ended = false;
  auto turn = [&]() -> QCoro::Task<void> {
    co_await f.ai->composerTurn(id, "long job", {}, {});
    ended = true;
  }();
  ASSERT_TRUE(waitWithEvents([&] { return f.record().is_object(); }, 30s));
  const nlohmann::json record = f.record();
  EXPECT_TRUE(f.chat.svc->store().isThreadWorking(id));
  const size_t n = f.thread(id).messages.size();
  EXPECT_FALSE(runTask(f.chat.svc->client().send("another one")));
  EXPECT_EQ(f.thread(id).messages.size(), n);
  f.ai->stop(id);
  EXPECT_FALSE(f.chat.svc->store().isThreadWorking(id));
  EXPECT_TRUE(std::any_of(f.chat.logs.begin(), f.chat.logs.end(), [&](const QString& l) {
    return l == QStringLiteral("§6bm.3 ⏹(%1) — 끊은 실행 1개").arg(id);
  }));
  ASSERT_TRUE(waitWithEvents([&] { return ended; }, 30s));
  EXPECT_TRUE(waitWithEvents([&] { return groupGone(record); }, 30s));
  EXPECT_TRUE(f.thread(id).messages.back().text.endsWith("⏹ 중단됨"));
  f.setFake("FAKE_ENGINE_MODE", "");
  EXPECT_TRUE(runTask(f.chat.svc->client().send("after the stop")));
  EXPECT_TRUE(f.thread(id).messages.back().text.startsWith("echo: "));
  EXPECT_EQ(f.thread(id).messages[f.thread(id).messages.size() - 2].text, "after the stop");
}

}  // namespace
}  // namespace torvane::app::chat
