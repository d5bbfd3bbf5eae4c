// Turn control against the real turn driver and the fake engine: a stop ends the engine's whole
// process group at once and keeps the partial reply, regenerate repeats the last question, the
// thread's model reaches the engine's command line and the feedback log, and live marks follow
// beats, stops and snapshots.
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/core/display_name.h"
#include "app/core/i18n.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat {
namespace {

using testing::AiFixture;
using testing::readText;
using testing::writeText;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

// A stopped reply ends with this mark: after a blank line when some text had arrived, alone when
// none had.
const QString kStop = QStringLiteral("⏹ 중단됨");

// Processes of a group that still run (zombies have ended), read from /proc.
int aliveInGroup(int pgid) {
  int n = 0;
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& e : entries) {
    bool ok = false;
    e.toInt(&ok);
    // Skips entries that are not process numbers, such as "self".
    if (!ok) continue;
    QFile f(QStringLiteral("/proc/") + e + QStringLiteral("/stat"));
    // A process may end between the listing and this open; it then counts as gone.
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray s = f.readAll();
    // The command name stands in parentheses and may itself hold spaces or brackets, so the fields
    // are counted from the last ')'. For "12 (sh) S 1 12 ..." the split gives S, 1, 12: state,
    // parent, process group.
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 2 && fields[2].toInt() == pgid && fields[0] != "Z") ++n;
  }
  return n;
}

// Two stream lines: the start of a text block, then one delta with the text. The text goes in
// unescaped, so it must not contain a quote, a backslash or a line break.
QByteArray claudeDelta(const char* text) {
  return QByteArrayLiteral(
             R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})") +
         "\n" +
         QByteArrayLiteral(
             R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")") +
         text + "\"}}}\n";
}

// A claude stand-in: each run appends its arguments to $HOME/argv; the first run prints
// "part0" and hangs, later runs wait for $HOME/go and answer "ok<n>".
const QByteArray kHangFirstScript =
    "#!/bin/sh\ncat >/dev/null\n"
    "n=$(cat \"$HOME/argv\" 2>/dev/null | wc -l | tr -d ' ')\necho \"$@\" >> \"$HOME/argv\"\n"
    "printf '%s\\n' '{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_start\",\"content_block\":{\"type\":"
    "\"text\"}}}'\n"
    "printf '{\"type\":\"stream_event\",\"event\":{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
    "\"text\":\"part%s\"}}}\\n' \"$n\"\n"
    "if [ \"$n\" = 0 ]; then while :; do sleep 1; done; fi\n"
    "while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n"
    "printf '{\"type\":\"result\",\"result\":\"ok%s\"}\\n' \"$n\"\n";

// Every run waits for $HOME/go, then answers "ok".
const QByteArray kWaitScript =
    "#!/bin/sh\ncat >/dev/null\necho \"$@\" >> \"$HOME/argv\"\n"
    "while [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n"
    "printf '{\"type\":\"result\",\"result\":\"ok\"}\\n'\n";

QStringList runsOf(AiFixture& f) {
  return QString::fromUtf8(readText(f.home.path() + "/argv")).split('\n', Qt::SkipEmptyParts);
}

// The detached turn writes here through a pointer, so the object has to live until the turn has
// ended.
struct Running {
  bool done = false;
};

// Starts a composer turn without waiting; `r.done` once it has ended.
void startTurn(AiFixture& f, const QString& id, const QString& text, Running& r) {
  // Everything the coroutine needs comes in as a parameter, because parameters are copied into its
  // frame. Captures would live in this lambda object, which is gone when startTurn returns while
  // the turn is still running.
  auto run = [](AiFixture* fx, QString tid, QString t, Running* out) -> QCoro::Task<void> {
    co_await fx->ai->composerTurn(tid, t, {}, {});
    // Reached only when the turn returns normally; after an exception `done` stays false and the
    // waiting test times out.
    out->done = true;
  };
  torvane::app::detach(run(&f, id, text, &r), "turn");
}

// ---- StopThread ---------------------------------------------------------------------------------

TEST(StopThread, AStopEndsTheWholeProcessTreeAtOnceAndKeepsThePartialReply) {
  struct Case {
    const char* name;
    QByteArray script;
    QString reply;
  };
  // The first case has text to keep, so the reply is that text, a blank line and the mark. The
  // second stops before any text, so the mark is the whole reply.
  const Case cases[] = {
      {"partial text", claudeDelta("half an answer"), QStringLiteral("half an answer\n\n") + kStop},
      {"no text yet", QByteArray(), kStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AiFixture f;
    f.install("claude");
    writeText(f.home.path() + "/script.txt", c.script);
    f.setFake("FAKE_ENGINE_SCRIPT", f.home.path() + "/script.txt");
    // A run that starts child processes and does not end by itself, so whatever disappears later
    // was ended by the stop.
    f.setFake("FAKE_ENGINE_MODE", "fork,hang");
    const QString id = f.newThread();
    Running turn;
    startTurn(f, id, QStringLiteral("긴 작업을 해 줘"), turn);
    // The process is registered before its record can be read, so both are awaited; a record still
    // being written does not count as an object.
    ASSERT_TRUE(waitWithEvents([&] { return f.ai->runs().hasProcess(id) && f.record().is_object(); }, 20s));
    const auto rec = f.record();
    const int pgid = rec["pgid"].get<int>();
    ASSERT_EQ(rec["children"].size(), 2u);
    // The engine itself plus its two recorded children, all in one process group.
    ASSERT_EQ(aliveInGroup(pgid), 3);
    // Without this wait the stop could come before the text had reached the thread, and the reply
    // would hold the mark alone.
    if (!c.script.isEmpty()) {
      ASSERT_TRUE(waitWithEvents([&] { return f.thread(id).messages.back().text == "half an answer"; }, 20s));
    }
    f.chat.svc->stop(id);
    // The thread takes a new message at once; the run has not even ended yet.
    EXPECT_FALSE(f.ai->isThreadBusy(id));
    // These checks run before the event loop gets another turn, so they see what stop() itself did
    // and nothing that the end of the run does later.
    EXPECT_FALSE(f.chat.svc->store().isThreadWorking(id));
    EXPECT_FALSE(turn.done);
    // Much shorter than the other waits, since the group has to be gone promptly. On failure the
    // number of survivors is printed.
    EXPECT_TRUE(waitWithEvents([&] { return aliveInGroup(pgid) == 0; }, 2s)) << aliveInGroup(pgid);
    ASSERT_TRUE(waitWithEvents([&] { return turn.done; }, 20s));
    const ChatThread& t = f.thread(id);
    ASSERT_EQ(t.messages.size(), 2u);
    EXPECT_EQ(t.messages[1].role, ChatRole::assistant);
    EXPECT_EQ(t.messages[1].text, c.reply);
    // The stop mark on the key ends with the run; left behind, it would make the thread's next run
    // look stopped too.
    EXPECT_FALSE(f.ai->runs().isStopped(id));
    // The count in the log is of runs, not processes: one run was cut although three processes
    // ended.
    EXPECT_TRUE(f.chat.logs.contains(QStringLiteral("§6bm.3 ⏹(%1) — 끊은 실행 1개").arg(id)))
        << f.chat.logs.join("\n").toStdString();
  }
}

TEST(StopThread, AnOldTurnEndingAfterAStopNeverFreesOrStopsTheNewerTurn) {
  // Plays both orders. In the first the new turn starts while the stopped one has yet to unwind,
  // so the cleanup of the old turn happens under a live newer one; in the second the old turn has
  // left already.
  for (const bool newBeforeOldEnds : {true, false}) {
    SCOPED_TRACE(newBeforeOldEnds ? "new message before the old turn ends" : "new message after the old turn ended");
    AiFixture f;
    f.installScript("claude", kHangFirstScript);
    const QString id = f.newThread();
    Running first, second;
    startTurn(f, id, QStringLiteral("one"), first);
    // "part0" comes from the script's run counter: no earlier line in argv, so the number is 0.
    ASSERT_TRUE(waitWithEvents([&] { return f.thread(id).messages.back().text == "part0"; }, 20s));
    f.chat.svc->stop(id);
    if (newBeforeOldEnds) {
      startTurn(f, id, QStringLiteral("two"), second);  // before the loop sees the old run end
      // The new turn takes the thread within startTurn, before any event is handled.
      EXPECT_TRUE(f.ai->isThreadBusy(id));
      ASSERT_TRUE(waitWithEvents([&] { return first.done; }, 20s));
      // The old turn left with its old ticket: the new one still holds the thread and its run.
      EXPECT_TRUE(f.ai->isThreadBusy(id));
      // The second run is held back by the missing go file, so it is certain to be still running
      // when it is looked for here.
      ASSERT_TRUE(waitWithEvents([&] { return f.ai->runs().hasProcess(id); }, 20s));
    } else {
      ASSERT_TRUE(waitWithEvents([&] { return first.done; }, 20s));
      startTurn(f, id, QStringLiteral("two"), second);
    }
    // Lets the second run answer. The first one hung in its own loop and did not look at this
    // file.
    writeText(f.home.path() + "/go", "");
    ASSERT_TRUE(waitWithEvents([&] { return second.done; }, 20s));
    EXPECT_FALSE(f.ai->isThreadBusy(id));
    const ChatThread& t = f.thread(id);
    // Two questions, each with its own reply: the late end of the old turn neither removed nor
    // added a message.
    ASSERT_EQ(t.messages.size(), 4u);
    EXPECT_EQ(t.messages[1].text, QStringLiteral("part0\n\n") + kStop);
    EXPECT_EQ(t.messages[2].text, "two");
    EXPECT_EQ(t.messages[3].text, "ok1");  // not marked stopped by the old run's stop
  }
}

TEST(StopThread, AStoppedLightTurnIsNotRunAgain) {
  AiFixture f;
  f.installScript("claude",
                  "#!/bin/sh\ncat >/dev/null\necho run >> \"$HOME/argv\"\n"
                  "printf '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"@@reclass: "
                  "task\"}]}}\\n'\nwhile :; do sleep 1; done\n");
  const QString id = f.newThread();
  Running turn;
  startTurn(f, id, QStringLiteral("이거 뭐야?"), turn);
  // The argv line shows that the script is past its start, the registered process that stop() has
  // something to end.
  ASSERT_TRUE(waitWithEvents([&] { return runsOf(f).size() == 1 && f.ai->runs().hasProcess(id); }, 20s));
  // One round of the loop gives the reply line a chance to be read before the stop.
  QCoreApplication::processEvents();
  f.chat.svc->stop(id);
  ASSERT_TRUE(waitWithEvents([&] { return turn.done; }, 20s));
  // One line in argv: the engine was not started a second time.
  EXPECT_EQ(runsOf(f).size(), 1);
  const ChatThread& t = f.thread(id);
  ASSERT_EQ(t.messages.size(), 2u);
  // Compares the end only, because the text before the mark depends on how much of the reply had
  // been read when the stop came.
  EXPECT_TRUE(t.messages[1].text.endsWith(kStop)) << t.messages[1].text.toStdString();
  // The reclassing must leave no trace in the stored judgment either.
  EXPECT_FALSE(t.messages[1].judgment.value_or("").contains("재분류"));
}

TEST(StopThread, RemoteSubCallsAreClosedAndCountedAndNothingRunningGivesZero) {
  AiFixture f;
  const QString id = f.newThread(true);
  // A thread with nothing running: the count is 0, and the next check makes sure no stop mark is
  // left to hit a later run.
  EXPECT_EQ(f.ai->stopThread(id), 0);
  EXPECT_FALSE(f.ai->runs().isStopped(id));  // a key without a run is not marked
  QStringList closed;
  // Three forms of sub-call, one guest turn, a sub-call of another thread and the thread's own
  // call. Each closer notes its key, so the list shows both what was closed and in which order.
  for (const QString& key : {id + "#aiq#1", id + "#aio#2", id + "#fan#3", id + "#gt#4", QString("other#aiq#5"), id}) {
    f.ai->runs().openRemote(key, [&closed, key] { closed << key; });
  }
  EXPECT_EQ(f.ai->stopThread(id), 4);  // three sub-calls and the thread's own call
  // Not the order of opening: #aiq was opened before #aio but closes after it. The sub-calls come
  // sorted by key, the thread's own call last.
  EXPECT_EQ(closed, (QStringList{id + "#aio#2", id + "#aiq#1", id + "#fan#3", id}));
  for (const QString& key : {id + "#aiq#1", id + "#aio#2", id + "#fan#3", id}) EXPECT_TRUE(f.ai->runs().isStopped(key));
  // The thread's own call stays until its run ends; the guest-turn form has its own stop.
  EXPECT_FALSE(f.ai->runs().isStopped(id + "#gt#4"));
  f.ai->runs().stopGuestTurn(id);
  EXPECT_TRUE(closed.contains(id + "#gt#4"));
  // Neither kind of stop reaches a key that belongs to another thread.
  EXPECT_FALSE(closed.contains("other#aiq#5"));
}

TEST(StopThread, TheUserIsToldWhichBackgroundJobsKeepRunning) {
  AiFixture f;
  QString askedDir, askedThread;
  // Replaces the lookup of background jobs and notes its arguments. The lambda is kept in the
  // environment, so the locals it refers to must last as long as calls can come.
  f.ai->env().runningJobLabels = [&](QString dir, QString thread) -> QCoro::Task<QStringList> {
    askedDir = dir;
    askedThread = thread;
    co_return QStringList{"빌드", "감시"};
  };
  const QString id = f.newThread();
  f.chat.svc->stop(id);
  // The labels come from a coroutine, so the note is awaited through the event loop. Nothing else
  // ran in this thread; the note does not depend on a run being cut.
  ASSERT_TRUE(waitWithEvents([&] { return !f.thread(id).messages.empty(); }, 10s));
  EXPECT_EQ(askedThread, id);
  // The "-" makes a store without a folder fail the comparison, where an empty default would match
  // an empty argument.
  EXPECT_EQ(askedDir, f.chat.svc->store().dir().value_or("-"));
  EXPECT_EQ(f.thread(id).messages.back().text,
            QStringLiteral("정지했습니다. 다만 떼어 놓은 백그라운드 작업 2개는 계속 돕니다 — 빌드, 감시. 이것까지 "
                           "멈추려면 말씀해 주십시오."));
  // No running job: no note.
  f.ai->env().runningJobLabels = [](QString, QString) -> QCoro::Task<QStringList> { co_return QStringList{}; };
  const QString quiet = f.newThread();
  f.chat.svc->stop(quiet);
  // No event tells that a note will not come, so a few rounds of the loop give a wrong one time to
  // show up.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(f.thread(quiet).messages.empty());
}

TEST(StopThread, ACancelledTransferFailsWithoutWaitingForItsCall) {
  AiFixture f;
  // A call that takes `ms` and then gives `value`. It captures nothing and both arguments are
  // copied into the coroutine, so it may outlive the statement that started it.
  auto slow = [](int ms, int value) -> QCoro::Task<int> {
    co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
    co_return value;
  };
  // Without a transfer there is nothing to cancel, and the value passes through; the same holds
  // below for a transfer that is not cancelled.
  EXPECT_EQ(runTask(_awaitCancellable(slow(10, 5), nullptr)), 5);
  auto transfer = std::make_shared<AttachmentTransfer>();
  EXPECT_EQ(runTask(_awaitCancellable(slow(10, 6), transfer)), 6);
  // The call would take a minute; the cancel is seen at the next tick.
  QTimer::singleShot(50, [transfer] { transfer->cancelRequested = true; });
  bool cancelled = false;
  try {
    // The exception leaves through runTask. Were the call itself awaited to its end, this line
    // would take the full 60 seconds.
    runTask(_awaitCancellable(slow(60000, 7), transfer));
  } catch (const TransferCancelled&) {
    cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  // A failure of the call passes as it is.
  auto failing = []() -> QCoro::Task<int> {
    co_await QCoro::sleepFor(10ms);
    throw std::runtime_error("boom");
  };
  // The call's own error keeps its type; it is not turned into TransferCancelled.
  EXPECT_THROW(runTask(_awaitCancellable(failing(), std::make_shared<AttachmentTransfer>())), std::runtime_error);
}

// ---- Regenerate ---------------------------------------------------------------------------------

QString threadWithHistory(AiFixture& f) {
  // Five messages: two questions with their answers and a system note at the end. The last
  // question is therefore at index 2, not directly before the end, and a regenerate has to look
  // past the note and the answer to find it.
  const QString id = f.newThread();
  f.edit(id, [](ChatThread& t) {
    auto add = [&t](ChatRole r, const char* text) { t.messages.emplace_back(r, QString::fromUtf8(text), 1718000000); };
    add(ChatRole::user, "first question");
    add(ChatRole::assistant, "first answer");
    add(ChatRole::user, "second question");
    // Lets the tests check that the question keeps its id when it is asked again.
    t.messages.back().clientMsgId = QStringLiteral("cid-2");
    add(ChatRole::assistant, "second answer");
    add(ChatRole::system, "a note");
  });
  return id;
}

TEST(Regenerate, TheLastQuestionIsAskedAgainAndEverythingAfterItGoes) {
  struct Case {
    const char* name;
    bool host;  // regenerateInThread instead of the chat screen's regenerate
    bool busy;
  };
  // Both entry points, each on a free and on a busy thread.
  const Case cases[] = {{"chat screen", false, false},
                        {"host route", true, false},
                        {"chat screen, busy", false, true},
                        {"host route, busy", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AiFixture f;
    f.install("claude");
    QStringList dropped;
    // Counts which threads lose their warm engine. A regenerate must drop it, as a warm engine
    // would still remember the answer that was taken away.
    f.ai->env().dropResident = [&](QString id) -> QCoro::Task<void> {
      dropped << id;
      co_return;
    };
    const QString id = threadWithHistory(f);
    // regenerate() takes no id and works on the current thread, so the thread is made current; the
    // host route names its own.
    f.chat.svc->store().setCurrentId(id);
    if (c.busy) testHoldBusy(f.chat.svc->store(), id);
    runTask(c.host ? f.ai->regenerateInThread(id) : f.ai->regenerate());
    const ChatThread& t = f.thread(id);
    // A busy thread is left untouched: all five messages stay, no warm engine is dropped and no
    // engine run leaves a record.
    if (c.busy) {
      EXPECT_EQ(t.messages.size(), 5u);
      EXPECT_TRUE(dropped.isEmpty());
      EXPECT_FALSE(f.record().is_object());
      continue;
    }
    EXPECT_FALSE(f.ai->isThreadBusy(id));
    EXPECT_EQ(dropped, QStringList{id});
    // The first three messages stay, the answer and the note after them go, and the new reply
    // makes four.
    ASSERT_EQ(t.messages.size(), 4u);
    EXPECT_EQ(t.messages[1].text, "first answer");
    EXPECT_EQ(t.messages[2].text, "second question");
    EXPECT_EQ(t.messages[2].clientMsgId, QStringLiteral("cid-2"));
    EXPECT_EQ(t.messages[3].role, ChatRole::assistant);
    EXPECT_TRUE(t.messages[3].text.startsWith("echo: ")) << t.messages[3].text.toStdString();
    // The prompt must carry the question but not the answer it replaces, or the engine would see
    // its earlier reply.
    const QString in = QString::fromStdString(f.record()["stdin"].get<std::string>());
    EXPECT_TRUE(in.contains("User: second question")) << in.toStdString();
    EXPECT_FALSE(in.contains("second answer"));
  }
}

// A deleted thread's warm engine ends with it; the other threads keep theirs.
TEST(DeleteThread, TheThreadsResidentEnginesAreDropped) {
  AiFixture f;
  QStringList dropped;
  f.ai->env().dropResident = [&](QString id) -> QCoro::Task<void> {
    dropped << id;
    co_return;
  };
  // Two threads with the same content, so only the id can tell which engine has to go.
  const QString gone = threadWithHistory(f);
  const QString kept = threadWithHistory(f);
  runTask(f.chat.svc->store().deleteThread(gone));
  // The drop may follow the deletion through the event loop, so it is awaited. The exact list
  // below also shows that the kept thread was not dropped.
  EXPECT_TRUE(waitWithEvents([&] { return !dropped.isEmpty(); }, 10s));
  EXPECT_EQ(dropped, QStringList{gone});
  EXPECT_EQ(f.chat.svc->store().find(gone), nullptr);
  EXPECT_NE(f.chat.svc->store().find(kept), nullptr);
}

TEST(Regenerate, AHostRegenerateHoldsTheThreadForEveryOtherCaller) {
  AiFixture f;
  // Keeps the regenerate open until the go file is written, so the other callers meet a thread
  // that is really in use.
  f.installScript("claude", kWaitScript);
  const QString id = threadWithHistory(f);
  bool regenDone = false, clientDone = false;
  // These coroutines capture by reference, which works because both lambdas are named locals that
  // live past the wait for regenDone and clientDone. Called as temporaries they would leave the
  // frames with dangling captures.
  auto regen = [&]() -> QCoro::Task<void> {
    co_await f.ai->regenerateInThread(id);
    regenDone = true;
  };
  auto client = [&]() -> QCoro::Task<void> {
    co_await f.ai->runTurnInThread(id, QStringLiteral("from a client"), {}, QStringLiteral("cid-9"), 0, std::nullopt);
    clientDone = true;
  };
  torvane::app::detach(regen(), "regen");
  ASSERT_TRUE(waitWithEvents([&] { return runsOf(f).size() == 1; }, 20s));
  EXPECT_TRUE(f.ai->isThreadBusy(id));
  // The composer does nothing, a client's message waits, a second regenerate does nothing.
  runTask(f.ai->composerTurn(id, QStringLiteral("from the composer"), {}, {}));
  // Detached, because this one waits for the thread: running it to its end here would hang, as the
  // go file is written only further down.
  torvane::app::detach(client(), "client");
  runTask(f.ai->regenerateInThread(id));
  QCoreApplication::processEvents();
  EXPECT_EQ(f.thread(id).messages.size(), 4u);  // the two kept, the question, its placeholder
  EXPECT_EQ(runsOf(f).size(), 1);
  writeText(f.home.path() + "/go", "");
  ASSERT_TRUE(waitWithEvents([&] { return regenDone && clientDone; }, 30s));
  const ChatThread& t = f.thread(id);
  // The four from before plus the client's message and its reply, in that order: the client's turn
  // began only after the regenerate had let go of the thread.
  ASSERT_EQ(t.messages.size(), 6u);
  EXPECT_EQ(t.messages[3].text, "ok");
  EXPECT_EQ(t.messages[4].text, "from a client");
  EXPECT_EQ(t.messages[5].text, "ok");
  EXPECT_FALSE(f.ai->isThreadBusy(id));
}

TEST(Regenerate, AskAiAboutOpensANewConversationAboutTheText) {
  AiFixture f;
  f.install("claude");
  const size_t before = f.chat.svc->store().threads().size();
  // Text of nothing but white space opens no conversation.
  runTask(f.ai->askAiAbout(QStringLiteral("  \n ")));
  EXPECT_EQ(f.chat.svc->store().threads().size(), before);
  runTask(f.ai->askAiAbout(QStringLiteral("  양자 얽힘  ")));
  ASSERT_EQ(f.chat.svc->store().threads().size(), before + 1);
  // The new conversation also becomes the current one, which is how the test finds it.
  const ChatThread* t = f.chat.svc->store().current();
  ASSERT_TRUE(t);
  // Looks for the first user message instead of taking index 0, so other messages before it do not
  // matter.
  const auto asked = std::find_if(t->messages.begin(), t->messages.end(),
                                  [](const ChatMessage& m) { return m.role == ChatRole::user; });
  ASSERT_NE(asked, t->messages.end());
  // The text is trimmed before it goes into the question: the blanks around it are gone.
  EXPECT_EQ(asked->text, QStringLiteral("다음 내용에 대해 알려줘:\n\n양자 얽힘"));
}

// ---- ModelChoice --------------------------------------------------------------------------------

std::vector<nlohmann::json> feedbackLines(AiFixture& f) {
  std::vector<nlohmann::json> out;
  for (const QByteArray& line : readText(f.chat.path("model_feedback.jsonl")).split('\n')) {
    // The line break at the end of the log leaves an empty piece. Any other line has to be valid
    // JSON, or the parse throws and the test fails.
    if (line.isEmpty()) continue;
    out.push_back(nlohmann::json::parse(line.toStdString()));
  }
  return out;
}

TEST(ModelChoice, LadderStepsReachTheEngineAndTheLog) {
  struct Case {
    const char* name;
    const char* engine;
    const char* mdl;  // the last reply's model ("" none)
    const char* mdm;
    const char* mda;
    bool up;
    const char* from;  // logged ("" nothing logged)
    const char* to;    // "" none
    const char* arg;   // what the redo turn's command line carries ("" no redo)
  };
  // For Claude a step starts from the last reply's model, else from the pin, else from the last
  // automatic choice: row three has neither of the first two, so it starts at haiku and goes up to
  // sonnet. The ends differ: up at the top logs nothing, down at the bottom logs a line with
  // "from" alone. The gemini rows have no step in either direction.
  const Case cases[] = {
      {"claude up from the reply's model", "claude", "opus", "auto", "sonnet", true, "opus", "fable", "--model fable"},
      {"claude up at the top", "claude", "fable", "auto", "sonnet", true, "", "", ""},
      {"claude up from the last choice", "claude", "", "auto", "haiku", true, "haiku", "sonnet", "--model sonnet"},
      {"claude down at the bottom", "claude", "haiku", "auto", "sonnet", false, "haiku", "", ""},
      {"claude down from the pin", "claude", "", "opus", "sonnet", false, "opus", "sonnet", ""},
      {"codex up from its default", "codex", "", "auto", "sonnet", true, "medium", "high",
       "-c model_reasoning_effort=high"},
      {"antigravity down", "antigravity", "", "gemini-3.1-pro-high", "sonnet", false, "gemini-3.1-pro-high",
       "gemini-3.1-pro-low", ""},
      {"gemini up", "gemini", "", "auto", "sonnet", true, "", "", ""},
      {"gemini down", "gemini", "", "auto", "sonnet", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AiFixture f;
    // All four are present, so the engine follows from the setting and not from what happens to be
    // installed.
    for (const char* p : {"claude", "codex", "agy", "gemini"}) f.install(p);
    f.chat.svc->store().changeSettings([&](ChatSettings& s) { s.aiEngine = c.engine; });
    const QString id = f.newThread();
    f.edit(id, [&](ChatThread& t) {
      t.modelChoice = c.mdm;
      t.autoModel = c.mda;
      t.messages.emplace_back(ChatRole::user, "the question", 1718000000);
      t.messages.emplace_back(ChatRole::assistant, "the answer", 1718000001);
      // An empty entry leaves the reply without a model, which sends the step to the pin or the
      // automatic choice.
      if (*c.mdl) t.messages.back().model = QString::fromLatin1(c.mdl);
    });
    runTask(c.up ? f.ai->raiseThreadModel(id, "arrow") : f.ai->lowerThreadModel(id, "arrow"));
    const auto lines = feedbackLines(f);
    // No step was possible: no log line, no new message, and the thread's choice stays as it was.
    if (!*c.from) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(f.thread(id).messages.size(), 2u);
      EXPECT_EQ(f.thread(id).modelChoice, QString::fromLatin1(c.mdm));
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["op"], c.up ? "up" : "down");
    EXPECT_EQ(lines[0]["from"], c.from);
    // At the bottom the key "to" is absent, not empty.
    EXPECT_EQ(lines[0].contains("to"), *c.to != 0);
    if (*c.to) {
      EXPECT_EQ(lines[0]["to"], c.to);
    }
    const ChatThread& after = f.thread(id);
    // Without a target the earlier choice stays, so a step down at the bottom does not pin the
    // model it started from.
    EXPECT_EQ(after.modelChoice, QString::fromLatin1(*c.to ? c.to : c.mdm));
    // Lowering changes the choice but does not ask again, so the two messages stay as they are.
    if (!*c.arg) {
      EXPECT_EQ(after.messages.size(), 2u);
      continue;
    }
    // A raise answers the question again with the new model; the old reply stays, corrected.
    ASSERT_EQ(after.messages.size(), 4u);
    EXPECT_TRUE(after.messages[1].superseded);
    EXPECT_EQ(after.messages[2].text, "the question");
    EXPECT_EQ(after.messages[2].kind.value_or(""), "model_redo");
    EXPECT_EQ(after.messages[3].modelRedo.value_or(""), QString::fromLatin1(c.to));
    const QString argv = QString::fromStdString(f.record()["argv"].dump());
    // Splits the expected text into flag and value. The dumped argument list has no space after
    // its commas, so the pair must appear as "--model","fable": two separate words, side by side.
    const QStringList want = QString::fromLatin1(c.arg).split(' ');
    EXPECT_TRUE(argv.contains(QStringLiteral("\"%1\",\"%2\"").arg(want[0], want[1]))) << argv.toStdString();
  }
}

TEST(ModelChoice, FeedbackLinesAndWhatSetAndSwitchAcceptWhileIdle) {
  AiFixture f;
  f.install("claude");
  const QString id = f.newThread();
  // Nine calls, of which six reach the log. The step down from opus pins sonnet, the step down
  // from haiku has nowhere to go, and the empty reason in the third call leaves "why" out of its
  // line.
  runTask(f.ai->setThreadModel(id, "opus", "composer"));
  runTask(f.ai->lowerThreadModel(id, "arrow"));
  runTask(f.ai->setThreadModel(id, "haiku", ""));
  runTask(f.ai->lowerThreadModel(id, "arrow"));
  runTask(f.ai->switchModelNow(id, "fable", "typing-icon"));
  runTask(f.ai->setThreadModel(id, "Opus", "composer"));      // ids are case-sensitive: ignored
  runTask(f.ai->switchModelNow(id, "xhigh", "typing-icon"));  // not a Claude model: ignored
  runTask(f.ai->setThreadModel(id, "fable", "composer"));     // no change: nothing logged
  runTask(f.ai->setThreadModel(id, "auto", "composer"));
  // The lines as written, without "ts" and "thread", which differ from run to run and are checked
  // on their own.
  const char* golden[] = {
      R"({"op":"set","from":"auto","to":"opus","why":"composer"})",
      R"({"op":"down","from":"opus","to":"sonnet","why":"arrow"})",
      R"({"op":"set","from":"sonnet","to":"haiku"})",
      R"({"op":"down","from":"haiku","why":"arrow"})",
      R"({"op":"switch","from":"haiku","to":"fable","why":"typing-icon"})",
      R"({"op":"set","from":"fable","to":"auto","why":"composer"})",
  };
  const auto lines = feedbackLines(f);
  ASSERT_EQ(lines.size(), std::size(golden));
  // Date and time with milliseconds and no zone at the end, as in 2024-06-10T07:06:40.123.
  static const QRegularExpression ts(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$)"));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(golden[i]);
    const QByteArray raw = readText(f.chat.path("model_feedback.jsonl")).split('\n')[static_cast<qsizetype>(i)];
    EXPECT_TRUE(raw.startsWith("{\"ts\":\"")) << raw.toStdString();
    EXPECT_TRUE(ts.match(QString::fromStdString(lines[i]["ts"].get<std::string>())).hasMatch());
    EXPECT_EQ(lines[i]["thread"], id.toStdString());
    // Read again from the raw line because ordered_json keeps the keys as written, while plain
    // json sorts them. The comparison with the golden text therefore covers the key order as well.
    nlohmann::ordered_json rest = nlohmann::ordered_json::parse(raw.toStdString());
    rest.erase("ts");
    rest.erase("thread");
    EXPECT_EQ(rest.dump(), golden[i]);
  }
  // "auto" keeps the last chosen model; an idle switch ran nothing.
  EXPECT_EQ(f.thread(id).modelChoice, "auto");
  EXPECT_EQ(f.thread(id).autoModel, "fable");
  // No record and no messages: on an idle thread a switch only changes the choice.
  EXPECT_FALSE(f.record().is_object());
  EXPECT_TRUE(f.thread(id).messages.empty());
}

TEST(ModelChoice, ASwitchWhileBusyStopsAndAnswersAgainWithTheNewModel) {
  AiFixture f;
  f.installScript("claude", kHangFirstScript);
  // The go file is there from the start, so the second run answers at once. The first hangs
  // whether the file exists or not.
  writeText(f.home.path() + "/go", "");
  const QString id = f.newThread();
  Running turn;
  startTurn(f, id, QStringLiteral("write the report"), turn);
  ASSERT_TRUE(waitWithEvents([&] { return f.thread(id).messages.back().text == "part0"; }, 20s));
  runTask(f.ai->switchModelNow(id, "opus", "typing-icon"));
  // Already true when the switch returns: it waited for the stopped turn to leave before it asked
  // again.
  EXPECT_TRUE(turn.done);
  const ChatThread& t = f.thread(id);
  // The stopped reply is gone; the question was asked again with the new model.
  ASSERT_EQ(t.messages.size(), 3u);
  EXPECT_EQ(t.messages[0].text, "write the report");
  EXPECT_EQ(t.messages[1].text, "write the report");
  EXPECT_EQ(t.messages[1].kind.value_or(""), "model_redo");
  EXPECT_EQ(t.messages[2].text, "ok1");
  EXPECT_EQ(t.messages[2].modelRedo.value_or(""), "opus");
  const QStringList runs = runsOf(f);
  ASSERT_EQ(runs.size(), 2);
  // No model was chosen for the first run, so its command line names none.
  EXPECT_FALSE(runs[0].contains("--model"));
  EXPECT_TRUE(runs[1].contains("--model opus")) << runs[1].toStdString();
  EXPECT_TRUE(f.chat.logs.contains(QStringLiteral("§6bz-148 switch(%1 → opus) — 끊은 실행 1개, 턴 종료 대기").arg(id)));
}

TEST(ModelChoice, ASwitchWhoseTurnDoesNotEndOnlyPinsTheModel) {
  AiFixture f;
  f.install("claude");
  // The switch looks every 10 ms for up to 300 ms whether the old turn has left, so about thirty
  // times before it gives up.
  f.ai->env().switchWaitMs = 300;
  f.ai->env().switchStepMs = 10;
  const QString id = f.newThread();
  f.edit(id, [](ChatThread& t) { t.messages.emplace_back(ChatRole::user, "q", 1718000000); });
  testHoldBusy(f.chat.svc->store(), id);  // a turn that never leaves
  runTask(f.ai->switchModelNow(id, "haiku", "typing-icon"));
  // The pin outlasts the failed wait and applies to later turns; the question is not asked again,
  // so the single message stays alone.
  EXPECT_EQ(f.thread(id).modelChoice, "haiku");
  EXPECT_EQ(f.thread(id).messages.size(), 1u);
  EXPECT_FALSE(f.record().is_object());
  // The wording is fixed text: it speaks of 20 seconds although the wait here was set to 300 ms.
  EXPECT_TRUE(f.chat.logs.contains(
      QStringLiteral("§6bz-148 switch(%1): 턴이 20초 안에 접히지 않아 다시 받기를 건너뜀 — 급 고정만").arg(id)));
}

TEST(ModelChoice, ModelForAndSetEngine) {
  AiFixture f;
  ChatThread t;
  t.modelChoice = QStringLiteral("opus");
  // A choice counts only for an engine that knows it: "opus" reaches Claude, while codex and
  // gemini get no model at all. "auto" likewise gives none.
  EXPECT_EQ(ChatAi::modelFor(t, AiEngineSpec::byId("claude")), QStringLiteral("opus"));
  EXPECT_EQ(ChatAi::modelFor(t, AiEngineSpec::byId("codex")), std::nullopt);
  EXPECT_EQ(ChatAi::modelFor(t, AiEngineSpec::byId("gemini")), std::nullopt);
  t.modelChoice = QStringLiteral("auto");
  EXPECT_EQ(ChatAi::modelForTurn(t), std::nullopt);
  EXPECT_EQ(ChatAi::modelFor(t, AiEngineSpec::byId("claude")), std::nullopt);

  f.install("codex");
  f.chat.svc->store().changeSettings([](ChatSettings& s) { s.aiEngine = "codex"; });
  const QString id = f.newThread();
  runTask(f.ai->composerTurn(id, QStringLiteral("first"), {}, {}));
  // Precondition for the check after setEngine(): there has to be a session for the change of
  // engine to end.
  ASSERT_TRUE(f.ai->sessions().sessionOf(id));
  int dropAll = 0;
  f.ai->env().dropAllResidents = [&] { ++dropAll; };
  // An unknown id falls back to "claude", and the custom command is stored without the blanks
  // around it.
  runTask(f.ai->setEngine("no-such-engine", "  my-ai --x  "));
  EXPECT_EQ(f.chat.svc->store().settings().aiEngine, "claude");
  EXPECT_EQ(f.chat.svc->store().settings().customAiCommand, "my-ai --x");
  EXPECT_EQ(dropAll, 1);
  // The session belonged to the engine used before, so it must not be carried on with the new one.
  EXPECT_FALSE(f.ai->sessions().sessionOf(id));
  // Store writes may still be pending, so they are flushed before the file is read.
  f.chat.svc->store().flushWrites();
  const auto config = nlohmann::json::parse(readText(f.chat.storeDir(7) + "/chat_config.json").toStdString());
  EXPECT_EQ(config["aiEngine"], "claude");
}

// ---- AiLiveMark ---------------------------------------------------------------------------------

TEST(AiLiveMark, JsonFormAndKey) {
  AiLiveMark m;
  m.email = "kim@example.com";
  m.label = "L";
  m.start = 10;
  m.beat = 20;
  // Fields that hold 0, an empty text or false are left out of the wire form.
  EXPECT_EQ(m.toJson().dump(), R"({"e":"kim@example.com","l":"L","s":10,"b":20})");
  m.vid = 9;
  m.device = "pc";
  m.tag = "o:q1";
  m.bg = true;
  // The background flag travels as the number 1, not as true.
  EXPECT_EQ(m.toJson().dump(), R"({"e":"kim@example.com","l":"L","s":10,"b":20,"v":9,"d":"pc","g":"o:q1","x":1})");
  const AiLiveMark back = AiLiveMark::fromJson(json::parse(m.toJson().dump()));
  EXPECT_EQ(back.toJson().dump(), m.toJson().dump());
  // Odd input is read without an error: the address is trimmed and lowered, 3.0 becomes 3, a bot
  // number sent as text becomes 0, and an "x" other than 1 does not set the background flag.
  const AiLiveMark odd = AiLiveMark::fromJson(json::parse(R"({"e":" Kim@Example.COM ","x":2,"v":"9","s":3.0})"));
  EXPECT_EQ(odd.email, "kim@example.com");
  EXPECT_FALSE(odd.bg);
  EXPECT_EQ(odd.vid, 0);
  EXPECT_EQ(odd.start, 3);
  // Address, bot number and tag together identify a mark, so one person can have several at a
  // time. The address is normalised first, or a change of case would make a second mark.
  EXPECT_EQ(AiLiveMark::markKey(" A@B.c ", 9, "t"), "a@b.c|9|t");
}

// A room with two members, one bot of lee's, a message that asks for the AI (c1), one that does
// not (c2), a query (q1) and an order (q2): one target for each kind of beat and for its refusals.
struct RoomFixture : AiFixture {
  QString room;
  RoomFixture() {
    // The labels are compared as Korean text, so the language must not depend on the machine or on
    // an earlier test.
    i18n::setCurrentLang(AppLang::ko);
    room = newThread(true);
    edit(room, [](ChatThread& t) {
      // The mixed case is deliberate: beats give the address in other spellings and still have to
      // match this member.
      t.members = {QStringLiteral("kim@example.com"), QStringLiteral("Lee@Example.com")};
      t.bots.push_back(RoomBot{9001, QStringLiteral("lee@example.com"), QStringLiteral("lee-pc"),
                               QStringLiteral("mine")});
      ChatMessage asks(ChatRole::user, "please", 1718000000);
      asks.clientMsgId = QStringLiteral("c1");
      asks.sender = QStringLiteral("lee@example.com");
      asks.wantsAi = true;
      t.messages.push_back(asks);
      ChatMessage quiet(ChatRole::user, "just saying", 1718000000);
      quiet.clientMsgId = QStringLiteral("c2");
      quiet.sender = QStringLiteral("lee@example.com");
      t.messages.push_back(quiet);
      for (const char* kind : {"ai_query", "ai_order"}) {
        ChatMessage q(ChatRole::system, "ask", 1718000000);
        q.kind = QString::fromLatin1(kind);
        // Compared as std::string, since == on two character pointers would compare addresses and
        // not the text.
        q.queryId = QString::fromLatin1(kind == std::string("ai_query") ? "q1" : "q2");
        t.messages.push_back(q);
      }
    });
  }
  // What the beat is about follows from the arguments: an order id, a job, or else a message id
  // for a turn. The defaults leave the other two empty.
  std::optional<QString> beat(QString cid, QString email, QString order = {}, QString job = {}, bool live = true,
                              int64_t vid = 0, QString dev = {}) {
    return ai->acceptAiLiveBeat(room, cid, dev, email, job, QString(), 0, order, live, vid);
  }
};

TEST(AiLiveMark, BeatsAreRefusedOrNoteTheirMark) {
  RoomFixture f;
  const QString personal = f.newThread();
  const QString bot = display_name::botDisplayName("lee@example.com", "lee-pc");
  struct Case {
    const char* name;
    std::function<std::optional<QString>()> call;
    const char* refusal;  // nullptr: accepted
    const char* key;      // the mark it notes
    QString label;
  };
  // The cases share one room and run in order. Refused beats leave nothing behind, while the four
  // accepted ones add a mark each, on which the count after the loop rests. Some ids and addresses
  // carry blanks or capitals to show that both are normalised.
  const std::vector<Case> cases = {
      {"unknown room",
       [&] { return f.ai->acceptAiLiveBeat("nope", "c1", "", "lee@example.com", "", "", 0, "", true, 0); },
       "no such room",
       nullptr,
       {}},
      {"not a room",
       [&] { return f.ai->acceptAiLiveBeat(personal, "c1", "", "lee@example.com", "", "", 0, "", true, 0); },
       "no such room",
       nullptr,
       {}},
      {"order without email", [&] { return f.beat("", " ", "q1"); }, "missing email", nullptr, {}},
      {"unknown order", [&] { return f.beat("", "lee@example.com", "zz"); }, "unknown order id", nullptr, {}},
      {"order by a stranger", [&] { return f.beat("", "who@x.org", "q1"); }, "not a member", nullptr, {}},
      {"job without email", [&] { return f.beat("", "", "", "j1"); }, "missing email", nullptr, {}},
      {"job by a stranger", [&] { return f.beat("", "who@x.org", "", "j1"); }, "not a member", nullptr, {}},
      {"turn without cid", [&] { return f.beat("", "lee@example.com"); }, "missing cid/email", nullptr, {}},
      {"unknown message", [&] { return f.beat("zz", "lee@example.com"); }, "unknown message id", nullptr, {}},
      {"no AI asked", [&] { return f.beat("c2", "lee@example.com"); }, "not your AI turn", nullptr, {}},
      {"someone else's turn", [&] { return f.beat("c1", "kim@example.com"); }, "not your AI turn", nullptr, {}},
      {"query answer of a bot", [&] { return f.beat("", "LEE@example.com", " q1 ", "", true, 9001); }, nullptr,
       "lee@example.com|9001|o:q1", bot + QStringLiteral(" · 질의 응답")},
      {"order answer of a person", [&] { return f.beat("", "kim@example.com", "q2"); }, nullptr,
       "kim@example.com|0|o:q2",
       display_name::shortDisplayName("kim@example.com") + QStringLiteral("의 AI · 지시 실행")},
      {"job", [&] { return f.beat("", "lee@example.com", "", " j1 "); }, nullptr, "lee@example.com|0|j1",
       QStringLiteral("백그라운드 작업")},
      {"turn of a bot", [&] { return f.beat("c1", " Lee@example.com", "", "", true, 9001); }, nullptr,
       "lee@example.com|9001|", bot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call, so that a refusal can be shown to add no mark.
    const size_t before = f.ai->aiLiveIn(f.room).size();
    const std::optional<QString> r = c.call();
    if (c.refusal) {
      EXPECT_EQ(r.value_or("(none)"), QString::fromLatin1(c.refusal));
      EXPECT_EQ(f.ai->aiLiveIn(f.room).size(), before);
      continue;
    }
    EXPECT_EQ(r, std::nullopt);
    bool found = false;
    for (const AiLiveMark& m : f.ai->aiLiveIn(f.room)) {
      if (m.markKey() != QString::fromLatin1(c.key)) continue;
      found = true;
      EXPECT_EQ(m.label, c.label);
      // Of the accepted beats only the job's is background work, and its key is the one ending in
      // j1.
      EXPECT_EQ(m.bg, QString::fromLatin1(c.key).endsWith("j1"));
      // The beats pass no device name; for a bot it is filled in from the bot's entry in the room.
      if (m.vid == 9001) {
        EXPECT_EQ(m.device, "lee-pc");
      }
    }
    EXPECT_TRUE(found);
  }
  // A beat with live false ends its mark; the room's wire form carries the others.
  EXPECT_EQ(f.beat("", "lee@example.com", "", "j1", false), std::nullopt);
  const auto wire = f.chat.svc->host().threadJson(f.room);
  ASSERT_TRUE(wire);
  ASSERT_TRUE(wire->contains("live"));
  // Four beats were accepted above and the job has just ended, so three marks are left. They also
  // keep the room shown as working although no run exists on this side.
  EXPECT_EQ((*wire)["live"].size(), 3u);
  EXPECT_TRUE(f.chat.svc->store().isThreadWorking(f.room));
}

TEST(AiLiveMark, AGuestSenderIsFoundOnlyInRooms) {
  RoomFixture f;
  const QString personal = f.newThread();
  // Given the same bot as the room, so the refusal below can only come from the thread not being a
  // room.
  f.edit(personal, [&](ChatThread& t) { t.bots = f.thread(f.room).bots; });
  EXPECT_EQ(f.ai->guestSenderEmail(9001, f.room), QStringLiteral("lee@example.com"));  // the bot's owner
  EXPECT_EQ(f.ai->guestSenderEmail(0, f.room), std::nullopt);
  EXPECT_EQ(f.ai->guestSenderEmail(9001, ""), std::nullopt);
  EXPECT_EQ(f.ai->guestSenderEmail(9001, personal), std::nullopt);
  EXPECT_EQ(f.ai->guestSenderEmail(4242, f.room), std::nullopt);
}

TEST(AiLiveMark, StopsGenerationsAndDeviceChanges) {
  RoomFixture f;
  // Each stop raises the room's generation. A turn's beats carry the one they started under, which
  // is how late beats are told from new ones.
  const int64_t gen = f.ai->liveMarks().genOf(f.room);
  f.ai->liveMarks().note(f.room, "kim@example.com", true, 7001, "turn", "desk", gen);
  // A job's mark carries no generation, because a stop does not end background work.
  f.ai->liveMarks().note(f.room, "kim@example.com", true, 7001, "job", "desk", std::nullopt, "j1", true);
  ASSERT_EQ(f.ai->aiLiveIn(f.room).size(), 2u);
  const int64_t seq = f.thread(f.room).seq;
  f.chat.svc->stop(f.room);
  EXPECT_EQ(f.ai->liveMarks().genOf(f.room), gen + 1);
  // A higher seq shows that the room counts as changed when marks go, even though no message was
  // touched.
  EXPECT_GT(f.thread(f.room).seq, seq);
  auto marks = f.ai->aiLiveIn(f.room);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_TRUE(marks[0].bg);
  // A late beat of the stopped turn does not bring its mark back; a new turn's does.
  f.ai->liveMarks().note(f.room, "kim@example.com", true, 7001, "turn", "desk", gen);
  EXPECT_EQ(f.ai->aiLiveIn(f.room).size(), 1u);
  f.ai->liveMarks().note(f.room, "kim@example.com", true, 7001, "turn", "desk", gen + 1);
  EXPECT_EQ(f.ai->aiLiveIn(f.room).size(), 2u);
  // Another device name replaces the mark and keeps its start; a refreshed beat bumps nothing.
  const int64_t start = f.ai->aiLiveIn(f.room).front().start;
  // Moves the time well on, so that a start wrongly set anew would differ from the one saved
  // above.
  f.clock += 30;
  const int64_t seq2 = f.thread(f.room).seq;
  f.ai->liveMarks().note(f.room, "kim@example.com", true, 7001, "job", "desk", std::nullopt, "j1", true);
  EXPECT_EQ(f.thread(f.room).seq, seq2);
  f.ai->liveMarks().note(f.room, "kim@example.com", true, 7001, "job", "laptop", std::nullopt, "j1", true);
  EXPECT_GT(f.thread(f.room).seq, seq2);
  marks = f.ai->aiLiveIn(f.room);
  ASSERT_EQ(marks.size(), 2u);
  // The replaced mark keeps its place at the front as well as its start; device and beat are new.
  EXPECT_EQ(marks[0].device, "laptop");
  EXPECT_EQ(marks[0].start, start);
  EXPECT_GT(marks[0].beat, start);
}

TEST(AiLiveMark, SilentMarksArePrunedAndTheTimerStopsWithTheLast) {
  RoomFixture f;
  // A short tick, so the timer comes round within the test.
  f.ai->env().livePruneMs = 20;
  EXPECT_FALSE(f.ai->liveMarks().timerRunning());
  f.ai->liveMarks().note(f.room, "kim@example.com", true, 7001, "turn", "desk");
  EXPECT_TRUE(f.ai->liveMarks().timerRunning());
  const int64_t seq = f.thread(f.room).seq;
  // Puts the mark's last beat beyond the age at which a silent mark is dropped. The test moves the
  // clock instead of waiting.
  f.clock += 91;
  // The tick drops the mark and bumps the room, then stops with no marks left.
  ASSERT_TRUE(waitWithEvents([&] { return f.thread(f.room).seq > seq; }, 10s));
  EXPECT_TRUE(f.ai->aiLiveIn(f.room).empty());
  // Awaited on its own, as the timer may stop only after the room's change has become visible.
  ASSERT_TRUE(waitWithEvents([&] { return !f.ai->liveMarks().timerRunning(); }, 10s));
  EXPECT_FALSE(f.chat.svc->store().isThreadWorking(f.room));
  // A timer that has stopped must start again with the next mark, or later marks would not be
  // pruned.
  f.ai->liveMarks().note(f.room, "kim@example.com", true, 7001, "turn", "desk");
  EXPECT_TRUE(f.ai->liveMarks().timerRunning());
}

TEST(AiLiveMark, AMemberDevicesTurnReplyIsTakenOnce) {
  RoomFixture f;
  // Each entry holds room, message id and address; an empty room stands for the fixture's, whose
  // id is known only at run time.
  const std::vector<std::pair<std::vector<QString>, const char*>> refusals = {
      {{"nope", "c1", "lee@example.com"}, "no such room"},
      {{"", "", "lee@example.com"}, "missing cid/email"},
      {{"", "c1", " "}, "missing cid/email"},
      {{"", "zz", "lee@example.com"}, "unknown message id"},
      {{"", "c2", "lee@example.com"}, "not your AI turn"},
      {{"", "c1", "kim@example.com"}, "not your AI turn"},
  };
  for (const auto& [args, refusal] : refusals) {
    SCOPED_TRACE(refusal);
    const QString room = args[0].isEmpty() ? f.room : args[0];
    EXPECT_EQ(runTask(f.ai->acceptGuestTurnReply(room, {}, args[1], args[2], 0, "x", 0)).value_or("(none)"),
              QString::fromLatin1(refusal));
  }
  // Puts up the mark of the turn, so the end of the test can show that the reply takes it down.
  EXPECT_EQ(f.beat("c1", "lee@example.com", "", "", true, 9001), std::nullopt);
  ASSERT_EQ(f.ai->aiLiveIn(f.room).size(), 1u);
  const size_t before = f.thread(f.room).messages.size();
  const std::vector<AiAction> steps = {AiAction{"Bash", "ls"}};
  // The same reply arrives twice, as when a device sends it again. Both calls are accepted, so the
  // sender can stop trying, but only the first adds a message.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(runTask(f.ai->acceptGuestTurnReply(f.room, steps, "c1", "LEE@example.com", 0,
                                                 "the answer\n@@ai_query: who knows?\n", 9001)),
              std::nullopt);
  }
  const ChatThread& t = f.thread(f.room);
  ASSERT_EQ(t.messages.size(), before + 1);
  const ChatMessage& m = t.messages.back();
  EXPECT_EQ(m.role, ChatRole::assistant);
  // The @@ai_query line is an instruction and not part of the answer, so it does not appear in the
  // stored text.
  EXPECT_EQ(m.text, "the answer");
  EXPECT_EQ(m.replyTo, QStringLiteral("c1"));
  EXPECT_EQ(m.sender, QStringLiteral("lee@example.com"));
  // Label and badge come from the room's entry for bot 9001, not from anything the reply says.
  EXPECT_EQ(m.botLabel, display_name::botDisplayName("lee@example.com", "lee-pc"));
  EXPECT_EQ(m.botBadge, display_name::aiSourceBadge("mine", "lee-pc"));
  EXPECT_EQ(m.actions, steps);
  EXPECT_TRUE(f.ai->aiLiveIn(f.room).empty());  // the turn's mark ended
}

TEST(AiLiveMark, AMirrorFollowsTheSnapshotsByItsOwnClock) {
  RoomFixture f;
  // The room's own JSON with the given live list put in; with nullptr none is put in. The detour
  // over text turns the ordered form into the plain json that the client takes.
  auto snapshot = [&](const char* live) {
    nlohmann::ordered_json j = f.thread(f.room).toJson(true);
    if (live) j["live"] = nlohmann::ordered_json::parse(live);
    return json::parse(j.dump());
  };
  // Both times are fixed as text here, because every reading of the clock by the service moves it
  // on.
  const std::string now = std::to_string(f.clock);
  const std::string old = std::to_string(f.clock - 120);
  ASSERT_TRUE(f.chat.svc->client().applyRemoteThread(
      snapshot(("[{\"e\":\" Lee@Example.com \",\"l\":\"L\",\"s\":" + now + ",\"b\":" + now +
                "},{\"e\":\"\",\"l\":\"nobody\",\"s\":1,\"b\":" + now +
                "},{\"e\":\"kim@example.com\",\"l\":\"K\",\"s\":1,\"b\":" + old + "}]")
                   .c_str()),
      f.room));
  auto marks = f.ai->aiLiveIn(f.room);
  ASSERT_EQ(marks.size(), 1u);  // the empty e-mail skipped, the 120 s old beat dropped
  EXPECT_EQ(marks[0].email, "lee@example.com");
  // A mirror runs no prune timer: the age of a mark is checked when the marks are read, as the
  // next step shows by moving the clock alone.
  EXPECT_FALSE(f.ai->liveMarks().timerRunning());
  f.clock += 91;
  EXPECT_TRUE(f.ai->aiLiveIn(f.room).empty());
  // Set back so that the beat in the next snapshot, still built from `now`, counts as fresh.
  f.clock -= 91;
  ASSERT_TRUE(f.chat.svc->client().applyRemoteThread(
      snapshot(("[{\"e\":\"lee@example.com\",\"l\":\"L\",\"s\":1,\"b\":" + now + "}]").c_str()), f.room));
  EXPECT_EQ(f.ai->aiLiveIn(f.room).size(), 1u);
  // A snapshot without a live list clears the marks; it does not mean "unchanged".
  ASSERT_TRUE(f.chat.svc->client().applyRemoteThread(snapshot(nullptr), f.room));
  EXPECT_TRUE(f.ai->aiLiveIn(f.room).empty());
}

TEST(AiLiveMark, ARoomTurnShowsItsOwnMarkWhileItRuns) {
  RoomFixture f;
  // Holds the turn open, so its mark can be read while the engine is certain to be running.
  f.installScript("claude", kWaitScript);
  Running turn;
  startTurn(f, f.room, QStringLiteral("정리해 줘"), turn);
  ASSERT_TRUE(waitWithEvents([&] { return f.ai->runs().hasProcess(f.room); }, 20s));
  auto marks = f.ai->aiLiveIn(f.room);
  // Just one mark, put up by the turn itself: no beat was sent in this test.
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].email, "kim@example.com");
  EXPECT_EQ(marks[0].vid, 7001);
  EXPECT_EQ(marks[0].device, "desk");
  EXPECT_EQ(marks[0].label, display_name::botDisplayName("kim@example.com", "desk"));  // this device's bot
  writeText(f.home.path() + "/go", "");
  ASSERT_TRUE(waitWithEvents([&] { return turn.done; }, 20s));
  // The mark goes with the turn, not by age: the clock has not been moved here.
  EXPECT_TRUE(f.ai->aiLiveIn(f.room).empty());
  EXPECT_FALSE(f.chat.svc->store().isThreadWorking(f.room));
}

}  // namespace
}  // namespace torvane::app::chat
