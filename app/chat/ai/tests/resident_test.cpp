// Warm engines against the fake engine in its resident forms: the three line protocols, the
// pool's memory rules, the turn driver's warm and cold turns with their fallbacks, and the gate
// that bounds concurrent turns.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>

#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat::testing {
namespace {

using namespace std::chrono_literals;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
constexpr qint64 kMiB = 1048576;

// Signal 0 delivers nothing and asks only whether the process exists, so ESRCH means gone, while a
// process that may not be signalled (EPERM) still counts as present. A dead child that nobody has
// waited for also still exists, so a check right after a kill can be false for a moment. Zero and
// negative ids are ruled out first because kill would take them for process groups.
bool pidGone(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// A home with the fake engine under the real engines' names and a log of the engines' lines.
struct Rig {
  QTemporaryDir home;
  QStringList logs;
  QProcessEnvironment env;
  Rig() {
    for (const char* n : {"claude", "codex", "agy"}) installFake(home.path(), n);
    // The address of this local is handed over just for the call. Only engineEnv, a plain value,
    // is kept from the result, so nothing here may hold on to the rest of it once the constructor
    // returns.
    int64_t unused = 0;
    env = fakeAiEnv(home.path(), &unused).engineEnv;
  }
  QString bin(const QString& name) const { return home.path() + QStringLiteral("/.local/bin/") + name; }
  // The script reaches an engine through its environment, which spawn() copies when start() is
  // called. Call this before start(); an engine that is already running does not see a later
  // change.
  void turns(const QByteArray& blocks) {
    const QString p = home.path() + QStringLiteral("/turns.txt");
    writeText(p, blocks);
    env.insert(QStringLiteral("FAKE_ENGINE_TURNS"), p);
  }
  // A file that is not there yet gives a null value, on which a lookup such as ["lines"] yields
  // null again, so a test can poll it. Text that does not parse gives a discarded value instead of
  // an exception.
  nlohmann::json record() const {
    QFile f(home.path() + QStringLiteral("/record.json"));
    if (!f.open(QIODevice::ReadOnly)) return nlohmann::json();
    return nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
  }
  // Builds the start function that ResidentEngine calls with its own line handler. Path, arguments
  // and environment are captured by copy, so later edits of env leave it alone. The lambda is
  // itself a coroutine: its captures live in the closure and not in the coroutine frame, so the
  // closure has to outlive the awaited start.
  ResidentEngine::Spawn spawn(const QString& name, QStringList args) const {
    const QString exe = bin(name);
    const QProcessEnvironment e = env;
    return [exe, args, e](CliProcess::LineHandler onLine) -> QCoro::Task<std::unique_ptr<CliProcess>> {
      const CliLaunch plan{exe, args, false, {}};
      const QString here;
      co_return co_await CliProcess::start(plan, e, here, std::move(onLine));
    };
  }
  // Runs the start to its end, so a failed handshake comes out of here as an exception. The log
  // callback holds this rig, which therefore has to outlive the engine. Calls that pass no
  // protocol hand over null; the tests do that only with the claude binary.
  std::shared_ptr<ResidentEngine> start(const QString& name, QStringList args, const QString& key = "t1",
                                        std::unique_ptr<ResidentProtocol> proto = nullptr) {
    return runTask(ResidentEngine::start(
        QStringLiteral("sig"), [this](const QString& l) { logs << l; }, spawn(name, args), key, std::move(proto)));
  }
  bool logged(const QString& part) const {
    return std::any_of(logs.begin(), logs.end(), [&](const QString& l) { return l.contains(part); });
  }
};

const QStringList kClaudeArgs = {"-p", "--output-format", "stream-json", "--input-format", "stream-json"};

// ---- the engine and its protocols ---------------------------------------------------------------

TEST(ResidentEngine, ClaudeTurnsOneUserLineEachAndSwitchesModelInPlaceOrNot) {
  // One row per reaction of the fake to a model switch. Only the accepted one may change e->model;
  // after the other two the engine has to report false and keep the model it had.
  struct Case {
    const char* answer;
    bool switched;
  } cases[] = {{"ok", true}, {"refuse", false}, {"ignore", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Rig rig;
    rig.env.insert("FAKE_ENGINE_SET_MODEL", c.answer);
    auto proto = std::make_unique<ClaudeResidentProtocol>();
    // Bounds the wait for the engine's answer to the switch, so the row in which the fake gives
    // none ends after 300 ms.
    proto->setModelWaitMs = 300;
    auto e = rig.start("claude", kClaudeArgs, "t1", std::move(proto));
    const qint64 pid = e->pid();
    for (const char* prompt : {"first", "second"}) {
      ClaudeStreamParser parser;
      runTask(e->runTurn(prompt, &parser, {}));
      EXPECT_TRUE(parser.done());
      EXPECT_EQ(parser.replySoFar(), QStringLiteral("echo: ") + prompt);
    }
    EXPECT_EQ(e->turns(), 2);
    EXPECT_EQ(runTask(e->setModel("opus")), c.switched);
    // The comparison is against an optional, so an engine whose model was never set counts as not
    // switched, the same as one that kept another model.
    EXPECT_EQ(e->model == std::optional<QString>("opus"), c.switched);
    if (!c.switched) {
      // A second switch after a failed one must still be sent, under an id that counts on to 2.
      // The record is polled because a switch that ended by time-out says nothing about when the
      // fake has written the line down.
      EXPECT_FALSE(runTask(e->setModel("haiku")));
      EXPECT_TRUE(
          waitWithEvents([&] { return rig.record()["lines"].dump().find("qo-setmodel-2") != std::string::npos; }, 10s));
    }
    const auto rec = rig.record();
    EXPECT_EQ(rec["pid"].get<qint64>(), pid);  // one process for every turn
    EXPECT_EQ(rec["turns"], nlohmann::json::parse(R"(["first","second"])"));
    // The recorded line is a string of JSON. Both sides are parsed before the comparison, so the
    // order of keys and the spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(rec["lines"][0].get<std::string>()),
              nlohmann::json::parse(R"({"type":"user","message":{"role":"user","content":"first"}})"));
    runTask(e->close());
    EXPECT_TRUE(waitWithEvents([&] { return pidGone(pid); }, 10s));
  }
}

TEST(ResidentEngine, ABusyEngineRefusesASecondTurnAndADeathMidTurnEndsItWithoutDone) {
  Rig rig;
  // The script sends half a reply, stays in the turn during the sleep, then exits with 9 without a
  // closing result. The sleep is the time in which the second turn below is tried, so shortening
  // it risks finding the engine already dead instead of busy.
  rig.turns(
      "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"half\"}}}\n"
      "@sleep 400\n@exit 9\n@end\n");
  auto e = rig.start("claude", kClaudeArgs);
  ClaudeStreamParser parser;
  // The task is kept and not awaited. It runs by itself up to its first wait, so the engine is
  // busy as soon as this call returns, before any event loop has turned.
  auto running = e->runTurn("go", &parser, {});
  ASSERT_TRUE(e->busy());
  ClaudeStreamParser other;
  try {
    runTask(e->runTurn("again", &other, {}));
    ADD_FAILURE() << "a second turn ran";
  } catch (const std::exception& ex) {
    EXPECT_STREQ(ex.what(), "resident engine is busy");
  }
  // A death in mid-turn ends the task normally and throws nothing. The caller has to tell it from
  // a finished turn by parser.done() being false; the text received so far stays in the parser.
  runTask(std::move(running));
  EXPECT_FALSE(parser.done());
  EXPECT_TRUE(e->dead());
  EXPECT_EQ(e->exitValue(), 9);
  EXPECT_EQ(parser.replySoFar(), "half");
  try {
    runTask(e->runTurn("late", &other, {}));
    ADD_FAILURE() << "a dead engine ran";
  } catch (const std::exception& ex) {
    EXPECT_STREQ(ex.what(), "resident engine is dead");
  }
}

TEST(ResidentEngine, CodexHandshakeTurnsAndServerRequests) {
  // Each row is a request that the server side sends during a turn, with the answer expected from
  // the protocol. The approvals are granted for the whole session, the elicitation is declined,
  // and an unknown method gets error -32601, so that the engine is not left waiting.
  struct Case {
    const char* method;
    const char* answer;  // the answer's result or error, as JSON
  } cases[] = {
      {"item/commandExecution/requestApproval", R"({"result":{"decision":"acceptForSession"}})"},
      {"applyPatchApproval", R"({"result":{"decision":"approved_for_session"}})"},
      {"item/permissions/requestApproval", R"({"result":{"permissions":{"net":true},"scope":"session"}})"},
      {"mcpServer/elicitation/request", R"({"result":{"action":"decline"}})"},
      {"something/else", R"({"error":{"code":-32601,"message":"torvane: something/else 미지원"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Rig rig;
    rig.env.insert("FAKE_ENGINE_SERVER_REQUEST", c.method);
    auto e = rig.start("codex", {"app-server", "--stdio"}, "t1",
                       std::make_unique<CodexAppServerProtocol>(rig.home.path(), "high"));
    CodexAppServerParser parser;
    runTask(e->runTurn("hello codex", &parser, {}));
    EXPECT_TRUE(parser.done());
    EXPECT_EQ(parser.replySoFar(), "echo: hello codex");  // the turn/start response stayed out of it
    const auto rec = rig.record();
    // The three requests are the handshake, the opening of the thread with its folder, and the
    // turn. This has to be an ASSERT: rec is const, and indexing past the end of a const array is
    // undefined.
    ASSERT_EQ(rec["requests"].size(), 3u) << rec.dump();
    EXPECT_EQ(rec["requests"][0]["method"], "initialize");
    EXPECT_EQ(rec["requests"][0]["id"], 1);
    EXPECT_FALSE(rec["requests"][0].contains("jsonrpc"));
    EXPECT_EQ(rec["requests"][1]["params"]["cwd"], rig.home.path().toStdString());
    EXPECT_EQ(rec["requests"][2]["params"]["threadId"], "fake-thread");
    EXPECT_EQ(rec["requests"][2]["params"]["effort"], "high");
    ASSERT_EQ(rec["answers"].size(), 1u);
    // A copy, because rec is const. The id is taken off so that the comparison covers just the
    // result or the error.
    auto answer = rec["answers"][0];
    answer.erase("id");
    EXPECT_EQ(answer, nlohmann::json::parse(c.answer));
    EXPECT_TRUE(e->alive());
    runTask(e->close(true, EngineRuns::killTree()));
  }
}

TEST(ResidentEngine, CodexDyingInInitializeFailsTheStartAtOnceAndAgyTakesEventLines) {
  // In this mode the fake dies before it answers initialize. The start has to fail with the exit
  // code in its message, and the log has to carry what the process wrote to its error output.
  Rig rig;
  rig.env.insert("FAKE_ENGINE_MODE", "dieinit");
  try {
    rig.start("codex", {"app-server", "--stdio"}, "t1",
              std::make_unique<CodexAppServerProtocol>(std::nullopt, std::nullopt));
    ADD_FAILURE() << "started";
  } catch (const std::exception& ex) {
    EXPECT_EQ(QString::fromUtf8(ex.what()), "codex 프로세스가 initialize 응답 전에 종료 (exit 5)");
  }
  EXPECT_TRUE(rig.logged("핸드셰이크 실패"));
  EXPECT_TRUE(rig.logged("err=\"cannot initialize\""));

  // The same rig goes on with another engine. The variable has to go before this start, since
  // spawn() copies the environment at that moment.
  rig.env.remove("FAKE_ENGINE_MODE");
  auto agy = rig.start("agy", {"--output-format", "stream-json", "--input-format", "stream-json"}, "t2",
                       std::make_unique<AgyResidentProtocol>());
  AntigravityStreamParser parser;
  runTask(agy->runTurn("hi agy", &parser, {}));
  EXPECT_TRUE(parser.done());
  EXPECT_EQ(parser.replySoFar(), "echo: hi agy");
  EXPECT_EQ(nlohmann::json::parse(rig.record()["lines"][0].get<std::string>())["event"], "user");
  const qint64 pid = agy->pid();
  runTask(agy->close());
  // Closing twice is allowed: the second call must neither fail nor log a second end, which the
  // count below checks.
  runTask(agy->close());
  EXPECT_EQ(std::count_if(rig.logs.begin(), rig.logs.end(), [](const QString& l) { return l.contains("엔진 종료"); }),
            1);
  EXPECT_TRUE(waitWithEvents([&] { return pidGone(pid); }, 10s));
}

// ---- the pool -----------------------------------------------------------------------------------

TEST(ResidentPool, CapForRam) {
  // An unknown total gives 4. The cap bottoms out at 2, so 100 MiB, 1100 MiB and 2048 MiB all give
  // the same, and from there it grows with the memory: 4096 MiB gives 5 and 8192 MiB gives 12.
  const std::pair<std::optional<qint64>, int> cases[] = {{std::nullopt, 4}, {1100 * kMiB, 2}, {16384 * kMiB, 26},
                                                         {8192 * kMiB, 12}, {4096 * kMiB, 5}, {2048 * kMiB, 2},
                                                         {100 * kMiB, 2}};
  for (const auto& [total, cap] : cases) EXPECT_EQ(ResidentPool::capForRam(total), cap) << total.value_or(-1);
}

// A pool of fake engines, some of them held in a turn that never ends.
struct PoolRig : Rig {
  // Both readings are fetched through lambdas at each call, so a test can change them after make()
  // and the pool sees the new value at its next look.
  std::optional<qint64> available;
  std::optional<qint64> total;
  std::unique_ptr<ResidentPool> pool;
  std::vector<QCoro::Task<void>> running;
  std::vector<std::unique_ptr<ClaudeStreamParser>> parsers;
  qint64 now = 1000000;
  // Saved before the constructor body replaces the clock. That clock is shared by every engine in
  // the test process, so it has to be put back, or later tests would call a lambda that points
  // into a destroyed rig.
  std::function<qint64()> realClock = ResidentEngine::clock();
  PoolRig() {
    ResidentEngine::clock() = [this] { return now; };
    turns("@sleep 600000\n@end\n");
  }
  // The order matters. Killing the engines is what ends the held turns, so the drop comes before
  // the waits. The parsers are members and outlive this body, which the turns need while they wind
  // down. The clock is restored last because the engines read it until then.
  ~PoolRig() {
    if (pool) runTask(pool->dropAll(EngineRuns::killTree(), true));
    for (auto& t : running) runTask(std::move(t));
    ResidentEngine::clock() = realClock;
  }
  void make() {
    pool = std::make_unique<ResidentPool>([this](const QString& l) { logs << l; },
                                          MemoryReader{[this] { return total; }, [this] { return available; }});
  }
  std::shared_ptr<ResidentEngine> add(const QString& key, bool busy) {
    auto e = start("claude", kClaudeArgs, key);
    // Moves time on after each start, so no two engines share a time and oldest first has a single
    // answer: the first engine starts at 1000000 and the next at 1000001.
    ++now;
    if (busy) {
      // Its one scripted turn never ends.
      parsers.push_back(std::make_unique<ClaudeStreamParser>());
      // The turn keeps a plain pointer to its parser. The parser is allocated on its own, so the
      // pointer stays valid when the vector grows.
      running.push_back(e->runTurn(QStringLiteral("hold"), parsers.back().get(), {}));
    }
    pool->put(e, EngineRuns::killTree());
    return e;
  }
};

TEST(ResidentPool, AdmitClosesIdleEnginesOldestFirstUntilThereIsRoom) {
  // The threshold is 1100 MiB. The reading stays the same however many engines close, yet the rows
  // with idle engines are admitted, so each closed engine is counted as room by itself. From 300
  // MiB one closed engine is not enough and two are. Busy engines are not touched, even if that
  // means a refusal.
  struct Case {
    const char* name;
    std::optional<qint64> available;
    int idle, busy;
    bool admitted;
    int closed;
  } cases[] = {
      {"unknown memory", std::nullopt, 1, 0, true, 0},
      {"enough", 1100 * kMiB, 1, 0, true, 0},
      {"one byte short, one idle", 1100 * kMiB - 1, 1, 0, true, 1},
      {"one byte short, only busy", 1100 * kMiB - 1, 0, 1, false, 0},
      {"300 MiB, two idle", 300 * kMiB, 2, 0, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolRig rig;
    rig.make();
    for (int i = 0; i < c.busy; ++i) rig.add(QStringLiteral("busy%1").arg(i), true);
    std::vector<std::shared_ptr<ResidentEngine>> idle;
    for (int i = 0; i < c.idle; ++i) idle.push_back(rig.add(QStringLiteral("idle%1").arg(i), false));
    // Set after the engines are in the pool, so the low reading meets admit() alone; until then
    // the memory is unknown.
    rig.available = c.available;
    const std::optional<QString> refusal = rig.pool->admit(EngineRuns::killTree());
    EXPECT_EQ(!refusal.has_value(), c.admitted);
    if (refusal) {
      EXPECT_EQ(*refusal, ResidentPool::lowMemoryMessage());
    }
    EXPECT_EQ(rig.pool->length(), c.idle + c.busy - c.closed);
    for (int i = 0; i < c.idle; ++i) EXPECT_EQ(idle[i]->dead(), i < c.closed);
  }
}

TEST(ResidentPool, PutSweepAndDropLeaveNoProcessBehind) {
  PoolRig rig;
  rig.total = 1100 * kMiB;  // cap 2
  rig.make();
  ASSERT_EQ(rig.pool->cap(), 2);
  auto a = rig.add("a", true);
  auto b = rig.add("b", true);
  auto c = rig.add("c", false);  // a full pool of busy engines takes it anyway
  EXPECT_EQ(rig.pool->length(), 3);
  auto c2 = rig.add("c", false);  // the same key: the old engine goes
  EXPECT_TRUE(c->dead());
  EXPECT_EQ(rig.pool->keys(), QStringList({"a", "b", "c"}));
  const qint64 pidC = c->pid();
  // 30 minutes idle: the idle one goes, the busy ones stay however old.
  rig.now = c2->lastUsed() + ResidentPool::kIdleMs;
  rig.pool->_sweepIdle(EngineRuns::killTree());
  EXPECT_EQ(rig.pool->keys(), QStringList({"a", "b"}));
  EXPECT_TRUE(rig.logged("스레드 c 유휴 30분 — 엔진 정리"));
  runTask(rig.pool->drop("a", EngineRuns::killTree(), true));
  runTask(rig.pool->dropAll(EngineRuns::killTree(), true));
  EXPECT_EQ(rig.pool->length(), 0);
  // The shared pointers still hold the engines after the pool has let them go, so their process
  // ids can be read. The list includes c, which was closed when c2 took over its key.
  for (const auto& e : {a, b, c, c2}) {
    const qint64 pid = e->pid();
    EXPECT_TRUE(waitWithEvents([&] { return pidGone(pid); }, 10s)) << pid;
  }
  EXPECT_TRUE(pidGone(pidC));
}

// ---- the turn driver on warm engines ------------------------------------------------------------

// A chat whose turns run on the fake engine's resident forms.
struct PathRig {
  AiFixture f;
  std::optional<qint64> available;
  explicit PathRig(const char* engine = "claude") {
    for (const char* n : {"claude", "codex", "agy"}) f.install(n);
    f.ai->env().residentEngines = true;
    f.ai->env().memory = MemoryReader{[] { return std::optional<qint64>(); }, [this] { return available; }};
    f.chat.svc->store().changeSettings([&](ChatSettings& s) { s.aiEngine = QString::fromLatin1(engine); });
  }
  // The pool belongs to f.ai, so the engines are killed and waited for here, while the fixture
  // still stands.
  ~PathRig() { runTask(f.ai->engines().residents().dropAll(EngineRuns::killTree(), true)); }
  void turns(const QByteArray& blocks) {
    const QString p = f.home.path() + QStringLiteral("/turns.txt");
    writeText(p, blocks);
    f.setFake(QStringLiteral("FAKE_ENGINE_TURNS"), p);
  }
  void send(const QString& id, const QString& text) { runTask(f.ai->composerTurn(id, text, {}, {})); }
  QString lastText(const QString& id) { return f.thread(id).messages.back().text; }
  bool logged(const QString& part) const {
    return std::any_of(f.chat.logs.begin(), f.chat.logs.end(), [&](const QString& l) { return l.contains(part); });
  }
  qint64 pid() const { return f.record()["pid"].get<qint64>(); }
};

TEST(ResidentPath, AWarmTurnGetsOnlyTheNewMessagesOnTheSameProcess) {
  // The setting calls the third engine antigravity, while its binary is installed as agy.
  for (const char* engine : {"claude", "codex", "antigravity"}) {
    SCOPED_TRACE(engine);
    PathRig rig(engine);
    const QString id = rig.f.newThread();
    rig.send(id, "first question");
    EXPECT_TRUE(rig.lastText(id).startsWith("echo: ")) << rig.lastText(id).toStdString();
    const qint64 pid = rig.pid();
    rig.send(id, "second question");
    const auto rec = rig.f.record();
    ASSERT_EQ(rec["turns"].size(), 2u) << rec.dump();
    EXPECT_EQ(rec["pid"].get<qint64>(), pid);
    const QString cold = QString::fromStdString(rec["turns"][0].get<std::string>());
    const QString warm = QString::fromStdString(rec["turns"][1].get<std::string>());
    EXPECT_TRUE(cold.contains("first question"));
    EXPECT_TRUE(warm.contains("second question"));
    EXPECT_FALSE(warm.contains("first question")) << warm.toStdString();
    EXPECT_TRUE(rig.logged("runAi RESIDENT warm done"));
    // Two questions and two replies. A warm turn must not store the earlier messages again.
    EXPECT_EQ(rig.f.thread(id).messages.size(), 4u);
    EXPECT_EQ(rig.f.thread(id).messages.back().role, ChatRole::assistant);
  }
}

TEST(ResidentPath, WhatRestartsAWarmEngineCold) {
  // Each change falls between two turns of a thread whose engine is warm, and each must cost that
  // engine its life: the second turn runs in another process.
  struct Case {
    const char* name;
    std::function<void(PathRig&, const QString&)> change;
    const char* reason;  // logged, or nullptr: the cold start comes from the failed switch
  };
  const Case cases[] = {
      {"the last reply was deleted",
       [](PathRig& r, const QString& id) { r.f.edit(id, [](ChatThread& t) { t.messages.pop_back(); }); },
       "대화 문맥 불일치"},
      {"a new working folder",
       [](PathRig& r, const QString&) {
         const QString dir = r.f.home.path() + QStringLiteral("/elsewhere");
         r.f.ai->env().myAiFolder = [dir] { return std::optional<QString>(dir); };
       },
       "설정(argv·cwd·훅) 변경"},
      {"a refused model switch",
       [](PathRig& r, const QString& id) { runTask(r.f.ai->setThreadModel(id, "opus", "composer")); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathRig rig;
    rig.f.setFake("FAKE_ENGINE_SET_MODEL", "refuse");  // read when the engine starts
    const QString id = rig.f.newThread();
    rig.send(id, "first question");
    const qint64 pid = rig.pid();
    c.change(rig, id);
    rig.send(id, "second question");
    // A new process starts the record afresh, so it now holds the second process alone: another
    // pid and a single turn.
    const auto rec = rig.f.record();
    EXPECT_NE(rec["pid"].get<qint64>(), pid);
    ASSERT_EQ(rec["turns"].size(), 1u);  // a new process, given the whole conversation
    EXPECT_TRUE(QString::fromStdString(rec["turns"][0].get<std::string>()).contains("second question"));
    if (c.reason) {
      EXPECT_TRUE(rig.logged(QStringLiteral("콜드 재기동 — ") + c.reason));
    } else {
      EXPECT_TRUE(rig.logged("set_model opus 실패/무응답 — 콜드로 간다"));
      // The switch could not be made in place, so the model has to arrive through the command line
      // of the new process.
      EXPECT_TRUE(rec["argv"].dump().find("opus") != std::string::npos);
    }
    EXPECT_TRUE(waitWithEvents([&] { return pidGone(pid); }, 10s));
  }
}

TEST(ResidentPath, FailedStartsAndDeathsFallBackToOneShotAndTwoColdFailuresBanTheKind) {
  PathRig rig;
  // The resident process starts, sends one line and exits with 7 in each turn. The one-shot run
  // that follows is not affected by the script, so the user still gets an echo.
  rig.turns("{\"type\":\"system\",\"subtype\":\"init\"}\n@exit 7\n@end\n");
  const QString id = rig.f.newThread();
  rig.send(id, "one");
  EXPECT_EQ(rig.lastText(id).left(6), "echo: ");  // the one-shot run answered
  EXPECT_TRUE(rig.logged("resident: 턴 실패 exit=7"));
  // One failure is not enough for the ban. The second send starts cold again, since the first
  // engine is dead, and that makes two cold failures in a row.
  EXPECT_FALSE(rig.logged("10분간 종전 경로"));
  rig.send(id, "two");
  EXPECT_TRUE(rig.logged("resident: AiEngineKind.claude 콜드 연속 2회 실패 → 10분간 종전 경로"));
  EXPECT_TRUE(rig.f.ai->engines().residentBanned(AiEngineKind::claude));
  // Counted after the ban is in force and compared after the third turn, so a single further start
  // of a resident would show.
  const int starts = static_cast<int>(std::count_if(rig.f.chat.logs.begin(), rig.f.chat.logs.end(),
                                                    [](const QString& l) { return l.contains("엔진 기동"); }));
  rig.send(id, "three");  // banned: one-shot only
  EXPECT_EQ(std::count_if(rig.f.chat.logs.begin(), rig.f.chat.logs.end(),
                          [](const QString& l) { return l.contains("엔진 기동"); }),
            starts);
  // The fixture's clock counts seconds, and 600 of them are the ten minutes of the ban, which is
  // over at that very second.
  rig.f.clock += 600;
  EXPECT_FALSE(rig.f.ai->engines().residentBanned(AiEngineKind::claude));

  // A Codex whose handshake fails: the same turn runs one-shot.
  PathRig codex("codex");
  codex.f.setFake("FAKE_ENGINE_MODE", "dieinit");
  const QString cid = codex.f.newThread();
  codex.send(cid, "hello");
  EXPECT_TRUE(codex.logged("resident: 기동 실패 → 콜드 runAi (codex 프로세스가 initialize 응답 전에 종료 (exit 5))"));
  EXPECT_EQ(codex.lastText(cid).left(6), "echo: ");
}

TEST(ResidentPath, AStoppedTurnGivesTheStopMarkAndLeavesNoProcess) {
  PathRig rig;
  rig.turns(
      "{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"partial\"}}}\n"
      "@sleep 600000\n@end\n");
  const QString id = rig.f.newThread();
  auto turn = rig.f.ai->composerTurn(id, "long job", {}, {});
  // The partial text has to be in the thread before the stop, otherwise the mark would have
  // nothing to follow. The pid is also read before it, while the process surely runs.
  ASSERT_TRUE(waitWithEvents([&] { return rig.lastText(id) == "partial"; }, 30s));
  const qint64 pid = rig.pid();
  rig.f.ai->stop(id);
  runTask(std::move(turn));
  EXPECT_EQ(rig.lastText(id), "partial\n\n⏹ 중단됨");
  EXPECT_EQ(rig.f.ai->engines().residents().length(), 0);
  EXPECT_TRUE(waitWithEvents([&] { return pidGone(pid); }, 10s));
}

TEST(ResidentPath, AtCriticalMemoryAMessageIsStoredWithoutATurnAndAStartIsRefused) {
  PathRig rig;
  // 300 MiB is below the critical line, where no turn is started at all. The 500 MiB used further
  // down is above it but short of the 1100 MiB a new resident needs, so there the turn starts and
  // its failure is stored as the reply.
  rig.available = 300 * kMiB;
  const QString id = rig.f.newThread();
  rig.send(id, "hello at low memory");
  ASSERT_EQ(rig.f.thread(id).messages.size(), 1u);
  EXPECT_EQ(rig.f.thread(id).messages[0].role, ChatRole::user);
  EXPECT_TRUE(rig.logged("§7.5 저메모리 — AI 턴 보류(가용 300MB), 메시지는 그대로 보냄"));
  EXPECT_TRUE(rig.f.ai->lowMemoryNotice()->startsWith("⛔ 이 기기의 메모리가 거의 없습니다(가용 300MB)"));
  // Low but not critical: the turn runs, but a resident may not start without room.
  rig.available = 500 * kMiB;
  rig.send(id, "again");
  EXPECT_EQ(rig.lastText(id), "⚠️ Exception: " + ResidentPool::lowMemoryMessage());
  EXPECT_TRUE(rig.logged("resident: 메모리 부족으로 기동 거절"));
}

// ---- the gate -----------------------------------------------------------------------------------

TEST(TurnGate, LimitsWaitsInOrderAndHandsTheSlotOver) {
  // The limit leaves one CPU free, so 8 give 7, but it does not go below 2.
  for (const auto& [cpus, limit] : std::vector<std::pair<int, int>>{{1, 2}, {2, 2}, {8, 7}}) {
    EXPECT_EQ(TurnGate::limitFor(cpus), limit);
  }
  HostLoad load{TurnGate(2)};
  std::vector<Pending<bool>> releases(3);
  std::vector<int> started;
  auto turn = [&](int i) -> QCoro::Task<void> {
    // The action is a coroutine lambda whose captures live in the closure. As a named variable it
    // stays in the frame of turn() until run() has finished; a temporary could be gone when the
    // action resumes after its wait.
    std::function<QCoro::Task<void>()> action = [&, i]() -> QCoro::Task<void> {
      started.push_back(i);
      co_await releases[i];
    };
    co_await load.gate.run<void>(action);
  };
  auto t0 = turn(0), t1 = turn(1), t2 = turn(2);
  ASSERT_TRUE(waitWithEvents([&] { return started.size() == 2; }, 10s))
      << started.size() << " active " << load.gate.active;
  // With a limit of 2, turns 0 and 1 run and turn 2 waits. Each action stays inside the gate until
  // its release is given, so the state holds still while it is checked.
  EXPECT_EQ(load.statusLine(), "동시 실행 2/2 · 대기 1");
  releases[0].give(true);
  ASSERT_TRUE(waitWithEvents([&] { return started.size() == 3; }, 10s));
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(load.gate.active, 2);  // handed over, not freed
  releases[1].give(true);
  releases[2].give(true);
  runTask(std::move(t0));
  runTask(std::move(t1));
  runTask(std::move(t2));
  EXPECT_EQ(load.statusLine(), "동시 실행 0/2");
}

}  // namespace
}  // namespace torvane::app::chat::testing
