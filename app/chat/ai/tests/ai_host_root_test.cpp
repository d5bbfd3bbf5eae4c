// A message from another device over HTTP in network namespaces: the host runs its turn, the
// client's watch gets the reply, a repeated client id runs once and two messages racing in one
// thread run one after the other.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <filesystem>

#include <QHostAddress>
#include <nlohmann/json.hpp>

#include "common/testing/checkout.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/chat/tests/support/host_net.h"
#include "app/core/overlay_address.h"
#include "app/core/service_client.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat::testing {
namespace {

using torvane::testing::EnterNetns;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

HttpCall messageCall(const QString& host, const QString& id, const QByteArray& body) {
  HttpCall c;
  c.host = host;
  c.method = QStringLiteral("POST");
  c.target = QStringLiteral("/message?id=") + id;
  // The call leaves from the client's overlay address. Tests of other routes take this call and
  // change its target or method.
  c.source = QHostAddress(ulaForVid(kClientVid));
  c.connectTimeoutMs = 3000;
  // Longer than the 30 second waits in these tests, so a request that is held open on purpose does
  // not time out before the test lets it go on.
  c.replyTimeoutMs = 60000;
  c.jsonBody = body;
  return c;
}

QCoro::Task<HttpCallResult> startIn(const torvane::testing::Netns& ns, HttpCall c) {
  // A socket belongs to the network namespace its thread is in when it is made. The task runs up
  // to its first suspension inside the block, and the optional carries it out, so the guard is
  // gone before the co_await and other work on this event loop does not run in the wrong
  // namespace.
  std::optional<QCoro::Task<HttpCallResult>> task;
  {
    EnterNetns in(ns);
    task.emplace(httpCall(std::move(c)));
  }
  HttpCallResult r = co_await std::move(*task);
  co_return r;
}

TEST(TurnDriver, AClientsMessageOverHttpRunsOnTheHost) {
  // Creating and entering network namespaces needs root, so without it the test is skipped and not
  // failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  HostNet net({});
  ChatFixture fx;
  ChatService& host = ownAccountHost(fx);
  QTemporaryDir home;
  int64_t clock = 1718000000;
  ChatAi ai(host, fakeAiEnv(home.path(), &clock));
  installFake(home.path(), "claude");
  const QString id = runTask(host.host().createThreadReturningId({}, 0, {}, std::nullopt, false, "plain"));
  {
    // The guard covers just the start of the server, whose listening socket has to be made in the
    // host's namespace. Both ends live in this one process, and the client calls enter their own
    // namespace later.
    EnterNetns in(net.host);
    runTask(host.host().ensureServerForOverlay(net.hostV4));
  }
  // The checks below count from here, whatever the new thread already holds.
  const size_t n0 = host.store().find(id)->messages.size();
  const QByteArray body = R"({"text":"hello host","client_msg_id":"c-1"})";
  // Both rounds send the same client_msg_id. Each has to be answered with the reply, but only one
  // pair of user and assistant messages may be stored, which makes n0 + 2.
  for (int i = 0; i < 2; ++i) {
    const HttpCallResult r = callFrom(net.client, messageCall(net.hostV6, id, body));
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_TRUE(r.body.contains("echo: ")) << r.body.toStdString();
  }
  // Once, whatever the repeats.
  ASSERT_EQ(host.store().find(id)->messages.size(), n0 + 2);
  HttpCall watch = messageCall(net.hostV6, id, {});
  watch.method = QStringLiteral("GET");
  watch.target = QStringLiteral("/watch?id=") + id + QStringLiteral("&since=0");
  const HttpCallResult w = callFrom(net.client, watch);
  EXPECT_TRUE(w.body.contains("echo: ")) << w.body.toStdString();

  // Two messages racing: the second waits for the first turn's end.
  testing::writeText(home.path() + "/.local/bin/claude.sh",
                     "#!/bin/sh\ncat >/dev/null\nwhile [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n"
                     "printf '{\"type\":\"result\",\"result\":\"ok\"}\\n'\n");
  // The new engine script reads its input and then loops until the file "go" exists in its home,
  // so the test decides when a turn ends. The old file is removed first because QFile::rename does
  // not replace an existing one.
  QFile::remove(home.path() + "/.local/bin/claude");
  QFile::rename(home.path() + "/.local/bin/claude.sh", home.path() + "/.local/bin/claude");
  // The script needs read permission too, since the shell opens it by name.
  QFile::setPermissions(home.path() + "/.local/bin/claude", QFile::ReadOwner | QFile::ExeOwner);
  auto both = [&]() -> QCoro::Task<std::pair<HttpCallResult, HttpCallResult>> {
    // Both requests are started before either is awaited; awaiting the first one here would hang,
    // as its turn cannot end before "go" is written.
    auto a = startIn(net.client, messageCall(net.hostV6, id, R"({"text":"first","client_msg_id":"c-2"})"));
    auto b = startIn(net.client, messageCall(net.hostV6, id, R"({"text":"second","client_msg_id":"c-3"})"));
    HttpCallResult ra = co_await std::move(a);
    HttpCallResult rb = co_await std::move(b);
    co_return std::make_pair(ra, rb);
  };
  auto task = both();
  // The repeated message left n0 + 2. The message that wins the race adds its own entry and the
  // assistant entry of its running turn, which gives n0 + 4.
  ASSERT_TRUE(torvane::testing::waitWithEvents([&] { return host.store().find(id)->messages.size() == n0 + 4; },
                                               std::chrono::seconds(30)));
  EXPECT_EQ(host.store().find(id)->messages.size(), n0 + 4);  // only one of them is stored yet
  // Releases the first turn, and the second as well, because the file stays in place.
  testing::writeText(home.path() + "/go", "");
  const auto [ra, rb] = runTask(std::move(task));
  EXPECT_EQ(ra.status, 200);
  EXPECT_EQ(rb.status, 200);
  const auto& m = host.store().find(id)->messages;
  // The order shows that the turns did not mix: the first pair is at n0 + 2 and n0 + 3, the second
  // at n0 + 4 and n0 + 5. Which text won is left open, since either request may arrive first.
  ASSERT_EQ(m.size(), n0 + 6);
  EXPECT_EQ(m[n0 + 3].text, "ok");
  EXPECT_EQ(m[n0 + 4].role, ChatRole::user);
  EXPECT_EQ(m[n0 + 5].text, "ok");
  runTask(host.host().stopServer());
}

TEST(DispatchRoute, AnOwnDeviceDispatchesAnUnknownRoomAndItsStopEndsTheRunAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  HostNet net({});
  ChatFixture fx;
  ChatService& host = ownAccountHost(fx);
  QTemporaryDir home;
  int64_t clock = 1718000000;
  ChatAi ai(host, fakeAiEnv(home.path(), &clock));
  installFake(home.path(), "claude");
  // The fake engine is to fork and then hang, so the run is still going when the stop arrives and
  // there is a process group to look for afterwards.
  ai.env().engineEnv.insert("FAKE_ENGINE_MODE", "fork,hang");
  {
    EnterNetns in(net.host);
    runTask(host.host().ensureServerForOverlay(net.hostV4));
  }
  // No thread with this id is created on the host, which makes it a room the host does not know.
  const QString room = QStringLiteral("1700000000000_cafe");
  auto body = [&](int64_t roomHost) {
    return QByteArray::fromStdString(nlohmann::json{
        {"prompt", "build it"},
        {"thread", room.toStdString()},
        {"room_host", roomHost},
        {"room_bots", {kHostVid}}}.dump());
  };
  // Naming another device as the room's host does not make the caller one.
  HttpCall refused = messageCall(net.hostV6, room, body(kHostVid));
  refused.target = QStringLiteral("/dispatch");
  EXPECT_EQ(callFrom(net.client, refused).status, 403);

  HttpCall dispatch = messageCall(net.hostV6, room, body(kClientVid));
  dispatch.target = QStringLiteral("/dispatch");
  auto running = startIn(net.client, dispatch);
  const QString record = home.path() + "/record.json";
  // The record file shows that the engine has started. A stop sent before that could find no run
  // to end.
  ASSERT_TRUE(torvane::testing::waitWithEvents([&] { return QFile::exists(record); }, std::chrono::seconds(30)));
  const auto rec = nlohmann::json::parse(readText(record).toStdString());
  HttpCall stop = messageCall(net.hostV6, room, "{}");
  stop.target = QStringLiteral("/stop?id=") + room;
  const HttpCallResult stopped = callFrom(net.client, stop);
  ASSERT_EQ(stopped.status, 200) << stopped.body.toStdString();
  // One run was going for this room, so the stop has to report exactly one.
  EXPECT_EQ(nlohmann::json::parse(stopped.body.toStdString())["stopped"], 1);
  const HttpCallResult streamed = runTask(std::move(running));
  ASSERT_EQ(streamed.status, 200);
  // The body is trimmed first, because a newline at its end would make the last element of the
  // split empty and not the closing line.
  const QList<QByteArray> lines = streamed.body.trimmed().split('\n');
  const auto last = nlohmann::json::parse(lines.last().toStdString());
  EXPECT_EQ(last["done"], true);
  EXPECT_EQ(last["cwd"], "");
  EXPECT_TRUE(QString::fromStdString(last["reply"].get<std::string>()).endsWith("⏹ 중단됨"));
  const pid_t pgid = rec["pgid"].get<pid_t>();
  // Signal 0 delivers nothing and only probes, and the negative id addresses the whole group.
  // ESRCH comes once no member is left, the forked child included; another error such as EPERM
  // would not prove that. The processes need a moment to disappear, hence the wait.
  EXPECT_TRUE(torvane::testing::waitWithEvents([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; },
                                               std::chrono::seconds(30)));
  runTask(host.host().stopServer());
}

// A device without an engine that borrows the host's over /compute, each in its own namespace.
struct BorrowRig {
  // The namespaces come first among the members, so they are destroyed last, after the services
  // that hold sockets in them.
  HostNet net{{}};
  ChatFixture hostFx;
  ChatFixture clientFx;
  QTemporaryDir hostHome, clientHome;
  int64_t clock = 1718000000;
  // Declared after the fixtures and the homes, so both are destroyed before the services and
  // folders they were built on.
  std::unique_ptr<ChatAi> hostAi, clientAi;
  ChatService* host = nullptr;
  ChatService* client = nullptr;
  BorrowRig() {
    host = &ownAccountHost(hostFx);
    hostAi = std::make_unique<ChatAi>(*host, fakeAiEnv(hostHome.path(), &clock));
    // Lets an engine stay alive between turns, which the warm follow-up turns depend on.
    hostAi->env().residentEngines = true;
    installFake(hostHome.path(), "claude");
    {
      EnterNetns in(net.host);
      runTask(host->host().ensureServerForOverlay(net.hostV4));
    }
    clientFx.vid = kClientVid;
    // The client's service is built by hand because its call source has to be in the environment
    // before the service is constructed.
    FakeChatEnv e = clientFx.env();
    e.settings.callSource = QHostAddress(ulaForVid(kClientVid));
    clientFx.svc = std::make_unique<ChatService>(e);
    client = clientFx.svc.get();
    runTask(client->bindAccount(1));
    // These two settings send the client's turns to the host's engine, reached at its overlay
    // address.
    client->store().changeSettings([&](ChatSettings& s) {
      s.remoteHost = net.hostV6;
      s.borrowedEngine = true;
    });
    clientAi = std::make_unique<ChatAi>(*client, fakeAiEnv(clientHome.path(), &clock));  // no engine here
  }
  ~BorrowRig() {
    // This body runs while all members still exist: the engines are ended first, then the server,
    // and only then do the fixtures and the temporary homes go.
    runTask(hostAi->engines().residents().dropAll(EngineRuns::killTree(), true));
    runTask(host->host().stopServer());
  }
  void hostTurns(const QByteArray& blocks) {
    const QString p = hostHome.path() + QStringLiteral("/turns.txt");
    writeText(p, blocks);
    // An environment is handed to a process when it starts, so this has to be called before the
    // turn that launches the engine.
    hostAi->env().engineEnv.insert(QStringLiteral("FAKE_ENGINE_TURNS"), p);
  }
  QString newThread() {
    auto t = std::make_unique<ChatThread>(newId(), QStringLiteral("새 대화"), clock, std::vector<ChatMessage>{});
    const QString id = t->id;
    client->store().addThread(std::move(t));
    return id;
  }
  // Client turns; the test runs in the client's namespace, where their sockets are made.
  QCoro::Task<void> send(const QString& id, const QString& text) { return clientAi->composerTurn(id, text, {}, {}); }
  void sendNow(const QString& id, const QString& text) { runTask(clientAi->composerTurn(id, text, {}, {})); }
  const ChatMessage& last(const QString& id) { return client->store().find(id)->messages.back(); }
  // Parsing does not throw here: a missing or half-written record gives a discarded value, and the
  // check that uses it fails with a message.
  nlohmann::json hostRecord() const {
    return nlohmann::json::parse(readText(hostHome.path() + "/record.json").toStdString(), nullptr, false);
  }
  static bool logged(const ChatFixture& fx, const QString& part) {
    return std::any_of(fx.logs.begin(), fx.logs.end(), [&](const QString& l) { return l.contains(part); });
  }
};

TEST(RemoteCompute, ABorrowedTurnStreamsInAndItsFollowUpsGoWarmOrResendOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  BorrowRig rig;
  // Held for the rest of the test so that the client's sockets are made in its namespace; the
  // host's listening socket already exists from the rig. As the later local, the guard is
  // destroyed first, and the rig is torn down outside that namespace.
  EnterNetns in(rig.net.client);
  const QString id = rig.newThread();
  std::vector<QString> seen;
  // Collects the assistant text at each store change, so the test can see what listeners were
  // shown and not just the final message.
  QObject::connect(&rig.client->store(), &ChatStore::threadsChanged, [&] {
    const ChatThread* t = rig.client->store().find(id);
    if (t && !t->messages.empty() && t->messages.back().role == ChatRole::assistant)
      seen.push_back(t->messages.back().text);
  });
  rig.sendNow(id, "first question");
  ASSERT_EQ(rig.last(id).role, ChatRole::assistant) << rig.last(id).text.toStdString();
  EXPECT_TRUE(rig.last(id).text.startsWith("echo: "));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const QString& s) { return s.startsWith("echo"); }));
  // Nothing was running for this thread yet, so its first turn has to be a cold one.
  EXPECT_TRUE(BorrowRig::logged(rig.hostFx, "guestCompute cold done key=guest:7002:" + id));

  rig.sendNow(id, "second question");
  auto rec = rig.hostRecord();
  // Two recorded turns mean that the same engine process took both questions. The second one holds
  // just the new text, because the engine still knows the first.
  ASSERT_EQ(rec["turns"].size(), 2u) << rec.dump();
  const QString warm = QString::fromStdString(rec["turns"][1].get<std::string>());
  EXPECT_TRUE(warm.contains("second question"));
  EXPECT_FALSE(warm.contains("first question")) << warm.toStdString();
  EXPECT_TRUE(BorrowRig::logged(rig.hostFx, "guestCompute warm done"));

  // The host lost its engine: the warm request gets the cold line and the whole prompt goes once more.
  runTask(rig.hostAi->engines().residents().dropAll(EngineRuns::killTree(), true));
  rig.sendNow(id, "third question");
  EXPECT_TRUE(BorrowRig::logged(rig.clientFx, "remoteCompute: 호스트에 세션 없음 → 전체 프롬프트로 재시도"));
  rec = rig.hostRecord();
  // The record starts again with the new engine, so the count is back to one. That single turn has
  // to carry the earlier question as well, since the new process has no memory of it.
  ASSERT_EQ(rec["turns"].size(), 1u);
  const QString full = QString::fromStdString(rec["turns"][0].get<std::string>());
  EXPECT_TRUE(full.contains("first question") && full.contains("third question")) << full.toStdString();
  EXPECT_EQ(rig.last(id).role, ChatRole::assistant);
}

TEST(RemoteCompute, TheGateQueuesAThirdTurnAndGoneClientsOrAGoneHostEndTheirTurns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  BorrowRig rig;
  EnterNetns in(rig.net.client);
  // With two slots and three turns, exactly one turn has to wait.
  rig.hostAi->engines().hostLoad().gate.limit = 2;
  // Each engine sends one piece of text and then sleeps far longer than any wait in this test, so
  // its turn ends only when something ends it from outside.
  rig.hostTurns(
      "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"partial\"}}}\n"
      "@sleep 600000\n@end\n");
  const QString a = rig.newThread(), b = rig.newThread(), c = rig.newThread();
  auto ta = rig.send(a, "one");
  auto tb = rig.send(b, "two");
  // Both slots have to be taken before the third turn is sent; otherwise it could get one itself
  // and a or b would be the one waiting.
  ASSERT_TRUE(waitWithEvents([&] { return rig.hostAi->engines().hostLoad().gate.active == 2; }, 30s))
      << rig.clientFx.logs.join("\n").toStdString();
  auto tc = rig.send(c, "three");  // keyless or keyed, every turn waits at the same gate
  // The status line reads as two of two running and one waiting.
  ASSERT_TRUE(waitWithEvents([&] { return rig.hostAi->engines().hostLoad().statusLine() == "동시 실행 2/2 · 대기 1"; },
                             30s));
  // The stop below has to hit a turn that already shows text, since the final message is expected
  // to keep "partial" and add the stop mark to it.
  ASSERT_TRUE(waitWithEvents([&] { return rig.last(a).text == "partial"; }, 30s))
      << rig.last(a).text.toStdString() << "\nclient:\n"
      << rig.clientFx.logs.join("\n").toStdString() << "\nhost:\n"
      << rig.hostFx.logs.join("\n").toStdString();
  // Three engines share the fake's record file: a's pid comes from the host's own pool.
  const std::shared_ptr<ResidentEngine> engineA = rig.hostAi->engines().residents()["guest:7002:" + a];
  ASSERT_TRUE(engineA);
  // The pid is read before the stop, after which the engine may leave the pool.
  const qint64 pidA = engineA->pid();
  ASSERT_GT(pidA, 0);
  // The client stops its turn: the connection closes and the host ends that engine.
  rig.clientAi->stop(a);
  runTask(std::move(ta));
  EXPECT_EQ(rig.last(a).text, "partial\n\n⏹ 중단됨");
  ASSERT_TRUE(waitWithEvents(
      [&] { return BorrowRig::logged(rig.hostFx, "§6bm.3 요청 소켓이 닫혀 실행을 중단한다: compute-"); }, 30s))
      << "client:\n"
      << rig.clientFx.logs.join("\n").toStdString() << "\nhost:\n"
      << rig.hostFx.logs.join("\n").toStdString();
  // The probe fails once the process is gone. This shows that closing the request ended the engine
  // itself and not just the client's view of the turn.
  EXPECT_TRUE(waitWithEvents([&] { return ::kill(static_cast<pid_t>(pidA), 0) != 0; }, 30s));
  // The third turn got the slot; now the host goes away in the middle of two replies.
  ASSERT_TRUE(waitWithEvents([&] { return rig.hostAi->engines().hostLoad().gate.waiting() == 0; }, 30s));
  runTask(rig.hostAi->engines().residents().dropAll(EngineRuns::killTree(), true));
  runTask(rig.host->host().stopServer());
  runTask(std::move(tb));
  runTask(std::move(tc));
  for (const QString& id : {b, c}) {
    // Turns cut off by the host end in a system message with a warning sign, unlike the turn the
    // user stopped, which stayed an assistant message.
    EXPECT_EQ(rig.last(id).role, ChatRole::system) << rig.last(id).text.toStdString();
    EXPECT_TRUE(rig.last(id).text.startsWith("⚠️ ")) << rig.last(id).text.toStdString();
  }
}


// The room talk channel against the real talk host: it registers the listen address and the
// other bots' talk addresses, answers "already right" without asking again, drops a removed
// bot's peer (other entries stay) and rewrites an untidy file.
TEST(RoomTalk, TheRoomChannelRegistersWithTheRealTalkHost) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  torvane::testing::TempDir dir;
  torvane::testing::Netns ns("tkroom");
  const std::string bin = torvane::testkit::binary_dir() + "/service/torvane_service";
  // The service runs from a copy in the temporary folder, with ProgramData set to a folder beside
  // it, so binary and data belong to this test alone.
  std::filesystem::copy_file(bin, dir.path() + "/torvane_service");
  std::filesystem::create_directories(dir.path() + "/pd");
  torvane::testing::Child svc = torvane::testing::Child::start({dir.path() + "/torvane_service", "--console"},
                                                               {{"ProgramData", dir.path() + "/pd"},
                                                                {"TORVANE_STUN_SERVERS", ""},
                                                                {"TORVANE_EXIT_PROBE_TARGET", "198.18.0.2"}},
                                                               dir.path() + "/out.txt", &ns);
  // The service was started in this namespace, so the test has to enter it as well before its
  // client can reach the service.
  EnterNetns inside(ns);
  ASSERT_TRUE(inside.ok());
  ServiceClient client;
  // The child process needs time to start listening, so the question is repeated for up to ten
  // seconds.
  ASSERT_TRUE(waitWithEvents([&] { return runTask(client.isServiceRunning()); }, 10s));

  AiFixture f;
  const QString root = QString::fromStdString(dir.path()) + "/talk";
  // The talk root is redirected to the temporary folder, where the test can read and edit the
  // config file.
  fakesOf(*f.chat.svc).files->talkRoot = [root] { return std::optional<QString>(root); };
  int calls = 0;
  // The fake is replaced by a wrapper round the real client. The counter tells a new registration
  // from a run that found the file already right, which the file's content alone would not show.
  fakesOf(*f.chat.svc).service->registerTalkProject = [&](TalkRegistration r) {
    ++calls;
    return client.talkRegister(r.root, r.role, r.device, r.project, r.listen, r.syncPeers, r.aiCommand);
  };
  const QString a = f.newThread(true), b = f.newThread(true);
  // Room a holds this device and 7002, room b holds 7003. The expected peers are therefore 7002
  // and 7003: this device's own address is the listen address and is not listed as a peer.
  f.edit(a, [&](ChatThread& t) {
    t.bots = {RoomBot{f.chat.vid, f.chat.email, "pc-a", "mine"}, RoomBot{7002, "lee@example.com", "pc-b", "mine"}};
  });
  f.edit(b, [](ChatThread& t) { t.bots = {RoomBot{7003, "park@example.com", "pc-c", "mine"}}; });
  // An IPv6 address needs brackets before a port, as the port would otherwise read like one more
  // group of the address.
  auto peer = [](int64_t vid) { return "[" + ulaForVid(static_cast<uint64_t>(vid)) + "]:9101"; };
  const QString listen = peer(f.chat.vid);
  auto config = [&] { return QString::fromUtf8(readText(root + "/config.toml")); };

  EXPECT_EQ(runTask(f.ai->ensureRoomTalkChannel()), "talk 채널 갱신: listen " + listen + ", sync_peers " + peer(7002) +
                                                        " " + peer(7003) + " (root " + root + ")");
  EXPECT_TRUE(config().contains("listen = \"" + listen + "\"")) << config().toStdString();
  EXPECT_TRUE(config().contains(peer(7002))) << config().toStdString();
  EXPECT_TRUE(config().contains("ai_command = \"claude --dangerously-skip-permissions --settings '"))
      << config().toStdString();
  EXPECT_TRUE(config().contains("project = \"pelsune-rooms\""));
  // The answer names two peers and the counter stays at 1: comparing the file with the rooms was
  // enough.
  EXPECT_EQ(runTask(f.ai->ensureRoomTalkChannel()), "talk 채널: 이미 맞음 (listen " + listen + ", 상대 2대)");
  EXPECT_EQ(calls, 1);

  // pc-c leaves its room; an entry that is no overlay talk address of this app stays.
  QString text = config();
  text.replace(peer(7003), peer(7003) + "\", \"198.18.0.9:9101");
  testing::writeText(root + "/config.toml", text.toUtf8());
  f.edit(b, [](ChatThread& t) { t.bots.clear(); });
  runTask(f.ai->ensureRoomTalkChannel());
  // The removed bot alone calls for a new registration. The peer of 7003 has to go with it, while
  // the entry added by hand survives.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(config().contains(peer(7003))) << config().toStdString();
  EXPECT_TRUE(config().contains("198.18.0.9:9101")) << config().toStdString();

  // An IPv6 peer with its port but without brackets is written again in the bracketed form.
  text = config();
  text.replace(peer(7002), ulaForVid(7002) + ":9101");
  testing::writeText(root + "/config.toml", text.toUtf8());
  EXPECT_TRUE(runTask(f.ai->ensureRoomTalkChannel()).startsWith("talk 채널 갱신: "));
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(config().contains(peer(7002))) << config().toStdString();
  EXPECT_EQ(runTask(f.ai->ensureRoomTalkChannel()), "talk 채널: 이미 맞음 (listen " + listen + ", 상대 2대)");

  // The default of earlier versions, the job folder inside the prompt's quotes, is registered anew.
  text = config();
  // Stops the test if the expected form is absent, because the replace would then change nothing
  // and the checks after it would not test the old form.
  ASSERT_TRUE(text.contains("-p {job}'/thread.md")) << text.toStdString();
  text.replace("-p {job}'/thread.md", "-p '{job}/thread.md");
  testing::writeText(root + "/config.toml", text.toUtf8());
  EXPECT_TRUE(runTask(f.ai->ensureRoomTalkChannel()).startsWith("talk 채널 갱신: "));
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(config().contains("-p {job}'/thread.md")) << config().toStdString();
  // The service has to end by itself after SIGTERM, within 15 seconds.
  svc.signal(SIGTERM);
  EXPECT_TRUE(svc.wait(15s).has_value());
}

}  // namespace
}  // namespace torvane::app::chat::testing
