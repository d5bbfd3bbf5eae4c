// The real turn driver on a real store against the fake engine in every format: what the thread
// file holds after a restart, what the engine was started with, and the notes failures leave.
#include <gtest/gtest.h>

#include <QFile>

#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/core/i18n.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat {
namespace {

using testing::AiFixture;
using testing::writeText;
using torvane::testing::runTask;

// Drives whole turns through composerTurn, runTurnInThread and runAi, with a fake engine or a
// small shell script installed as the program, and checks the stored thread, the recorded argv,
// stdin and environment, and the kept session. Every test builds its own AiFixture, and programs,
// fake settings and chat settings must be in place before the turn starts. The UI language lives
// outside the fixture, so tests that depend on it set it themselves. Tests that need a turn still
// in progress hold the engine on a file named go in its home folder.
struct EngineCase {
  const char* name;
  const char* engine;   // aiEngine setting
  const char* program;  // installed under this name ("" none)
  // An empty string is not the same as nullptr: it still writes a script file, one with no lines,
  // which is how the "exit 0 without output" row gets a silent engine.
  const char* script;   // FAKE_ENGINE_SCRIPT lines, or nullptr for the built-in stream
  const char* shell;    // a shell script as the program instead of the fake, or nullptr
  const char* mode;     // FAKE_ENGINE_MODE
  int exit;             // FAKE_ENGINE_EXIT
  // Expected: a reply starting with `reply` and `actions` steps, `model` ("" none); or one system
  // message starting with `note`.
  const char* reply;
  int actions;
  const char* model;
  // When set, the row expects a failure and reply, actions and model are not looked at.
  const char* note;
};

// What decides the outcome is whether a reply arrived, not the exit code alone: exit 1 after a
// reply keeps the reply, while exit 2 with only stderr text leaves a note quoting that text. Exit
// 0 with no output still counts as an assistant reply, holding a fixed placeholder text.
const EngineCase kCases[] = {
    {"claude", "claude", "claude", nullptr, nullptr, "", 0, "echo: ", 1, "sonnet", nullptr},
    {"codex", "codex", "codex", nullptr, nullptr, "", 0, "echo: ", 1, "", nullptr},
    {"agy", "antigravity", "agy", nullptr, nullptr, "", 0, "echo: ", 1, "gemini-fake", nullptr},
    {"plain", "gemini", "gemini", nullptr, nullptr, "", 0, "echo: ", 0, "", nullptr},
    {"custom", "custom", "", nullptr, nullptr, "", 0, "echo: ", 0, "", nullptr},
    {"exit 1 keeps its reply", "claude", "claude", nullptr, nullptr, "", 1, "echo: ", 1, "sonnet", nullptr},
    {"malformed lines keep the reply", "claude", "claude", nullptr, nullptr, "malformed", 0, "echo: ", 2, "sonnet",
     nullptr},
    {"exit 0 without output", "claude", "claude", "", nullptr, "", 0, "(빈 응답)", 0, "", nullptr},
    {"exit 127", "claude", "claude", "@exit 127", nullptr, "", 0, nullptr, 0, "",
     "ℹ️ 이 컴퓨터에 Claude Code CLI(`claude`)가 없어"},
    {"no program", "codex", "", nullptr, nullptr, "", 0, nullptr, 0, "",
     "ℹ️ 이 컴퓨터에 Codex CLI CLI(`codex`)가 없어"},
    {"signal 9", "claude", "claude", nullptr, "#!/bin/sh\ncat >/dev/null\nkill -9 $$\n", "", 0, nullptr, 0, "",
     "ℹ️ Claude Code가 비정상 종료했습니다(신호 9). 자세한 방법은"},
    {"exit 2 with an error text", "claude", "claude", "@stderr boom on line 3\n@exit 2", nullptr, "", 0, nullptr, 0, "",
     "⚠️ Exception: AI 실행 실패 (Claude Code): exit 2: boom on line 3"},
};

TEST(TurnDriver, EveryEngineFormatAndFailureLeavesTheThreadFileRight) {
  i18n::setCurrentLang(AppLang::ko);
  for (const EngineCase& c : kCases) {
    SCOPED_TRACE(c.name);
    AiFixture f;
    // The custom row needs no install because its command names the fake by path. The "no program"
    // row leaves the name empty so that codex is not there to start.
    if (*c.program) f.install(QString::fromLatin1(c.program));
    // Runs after install because the "signal 9" row uses the same program name for both, and the
    // script has to be the one that starts.
    if (c.shell) f.installScript(QString::fromLatin1(c.program), c.shell);
    if (c.script) {
      const QString s = f.home.path() + "/script.txt";
      writeText(s, c.script);
      f.setFake("FAKE_ENGINE_SCRIPT", s);
    }
    if (*c.mode) f.setFake("FAKE_ENGINE_MODE", c.mode);
    f.setFake("FAKE_ENGINE_EXIT", QString::number(c.exit));
    f.chat.svc->store().changeSettings([&](ChatSettings& s) {
      s.aiEngine = QString::fromLatin1(c.engine);
      // Set for every row, though only the custom one selects it. The line is in shell form: the
      // assignment in front picks the plain format, and the quotes keep a path with spaces in one
      // piece.
      s.customAiCommand = QStringLiteral("FAKE_ENGINE_FORMAT=plain '%1'").arg(testing::fakeEnginePath());
    });
    const QString id = f.newThread();
    runTask(f.ai->composerTurn(id, QStringLiteral("이 폴더에 있는 파일 목록을 정리해 줘"), {}, {}));
    EXPECT_FALSE(f.ai->isThreadBusy(id));

    // Reopening before reading makes the checks below see what reached the file, not what was
    // still in memory. The thread reference is taken afterwards for the same reason.
    f.restart();
    const ChatThread& t = f.thread(id);
    // Guards the indexing below. A failed ASSERT leaves the whole test, so the remaining rows are
    // not run.
    ASSERT_EQ(t.messages.size(), 2u);
    EXPECT_EQ(t.messages[0].role, ChatRole::user);
    EXPECT_EQ(t.title, QStringLiteral("이 폴더에 있는 파일 목록을 정리해 줘"));
    const ChatMessage& m = t.messages[1];
    if (c.note) {
      EXPECT_EQ(m.role, ChatRole::system);
      EXPECT_TRUE(m.text.startsWith(QString::fromUtf8(c.note))) << m.text.toStdString();
      continue;
    }
    EXPECT_EQ(m.role, ChatRole::assistant);
    EXPECT_TRUE(m.text.startsWith(QString::fromUtf8(c.reply))) << m.text.toStdString();
    EXPECT_EQ(static_cast<int>(m.actions.size()), c.actions);
    // Also keeps back() away from an empty list. The malformed row has two steps, and its last one
    // must still carry the full detail.
    if (c.actions) {
      // A wrongly typed tool input loses its detail, not the step or the reply.
      EXPECT_EQ(m.actions.back().detail, QStringLiteral("ls -la"));
    }
    // A missing model and an empty one compare equal here, so "" in the table covers both.
    EXPECT_EQ(m.model.value_or(QString()), QString::fromLatin1(c.model));
    EXPECT_TRUE(m.judgment.value_or(QString()).startsWith(QStringLiteral("R ")))
        << m.judgment.value_or("-").toStdString();
  }
}

// The notice of a missing engine follows the UI language and names the pane's buttons as the
// pane labels them in that language.
TEST(TurnDriver, TheMissingEngineNoticeIsInTheUiLanguage) {
  struct Case {
    AppLang lang;
    const char* starts;
    const char* help;
    const char* settings;
  };
  // The expected button names include their quotation marks, so a note that merely uses the same
  // words without quoting the label does not match.
  const Case cases[] = {
      {AppLang::ko, "ℹ️ 이 컴퓨터에 Claude Code CLI(`claude`)가 없어", "\"설치·연결 방법 보기\"",
       "\"대화 AI 설정\""},
      {AppLang::en, "ℹ️ Claude Code CLI (`claude`) is not installed on this computer",
       "\"How to install & connect\"", "\"AI settings\""},
      {AppLang::ja, "ℹ️ このコンピュータに Claude Code CLI (`claude`) がない",
       "\"インストール・接続方法を見る\"", "\"チャット AI 設定\""},
      {AppLang::zhHant, "ℹ️ 這台電腦上沒有 Claude Code CLI (`claude`)", "\"查看安裝·連線方法\"",
       "\"對話 AI 設定\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starts);
    i18n::setCurrentLang(c.lang);
    AiFixture f;
    // No program is installed in this fixture, so choosing claude is enough to end the turn in the
    // notice.
    f.chat.svc->store().changeSettings([](ChatSettings& s) { s.aiEngine = QStringLiteral("claude"); });
    const QString id = f.newThread();
    runTask(f.ai->composerTurn(id, QStringLiteral("hello"), {}, {}));
    const ChatThread& t = f.thread(id);
    ASSERT_EQ(t.messages.size(), 2u);
    const QString note = t.messages[1].text;
    EXPECT_TRUE(note.startsWith(QString::fromUtf8(c.starts))) << note.toStdString();
    EXPECT_TRUE(note.contains(QString::fromUtf8(c.help))) << note.toStdString();
    EXPECT_TRUE(note.contains(QString::fromUtf8(c.settings))) << note.toStdString();
  }
  // The language is shared by the whole process, so it is put back for the tests that run after
  // this one.
  i18n::setCurrentLang(AppLang::ko);
}

TEST(TurnDriver, TheEngineGetsThePromptOnStdinAndItsModel) {
  AiFixture f;
  f.install("claude");
  // "auto" lets the engine choose: no model argument.
  const QString automatic = f.newThread();
  runTask(f.ai->composerTurn(automatic, QStringLiteral("first"), {}, {}));
  // Read before the next turn, while the record still describes the run without a model choice.
  for (const auto& a : f.record()["argv"]) EXPECT_NE(a, "--model");
  const QString id = f.newThread();
  f.edit(id, [](ChatThread& t) { t.modelChoice = QStringLiteral("sonnet"); });
  runTask(f.ai->composerTurn(id, QStringLiteral("hello there"), {}, {}));
  const auto rec = f.record();
  ASSERT_TRUE(rec.is_object());
  const QString in = QString::fromStdString(rec["stdin"].get<std::string>());
  // The message follows the heading directly, which also proves that nothing from the earlier
  // thread came in front of it.
  EXPECT_TRUE(in.contains("Conversation so far:\n\nUser: hello there\n"));
  EXPECT_TRUE(in.endsWith("Respond as the assistant to the latest user message. Output only your reply.\n"));
  const auto argv = rec["argv"];
  bool model = false;
  // The flag and its value must be neighbours. Writing the bound as i + 1 < size keeps argv[i + 1]
  // in range and also handles an empty list, where size - 1 would wrap round to a huge unsigned
  // number.
  for (size_t i = 0; i + 1 < argv.size(); ++i) model = model || (argv[i] == "--model" && argv[i + 1] == "sonnet");
  EXPECT_TRUE(model) << argv.dump();
  EXPECT_FALSE(rec["env"].contains("ANTHROPIC_BASE_URL"));
}

TEST(TurnDriver, ABorrowedEngineGetsTheHostsBaseUrlAndTheBorrowedKey) {
  AiFixture f;
  f.install("claude");
  f.chat.svc->store().changeSettings([](ChatSettings& s) {
    s.borrowedEngine = true;
    s.remoteHost = QStringLiteral("198.18.0.5");
  });
  const QString id = f.newThread();
  runTask(f.ai->composerTurn(id, QStringLiteral("hi"), {}, {}));
  const auto rec = f.record();
  ASSERT_TRUE(rec.is_object());
  // The setting holds only the host; the scheme and port 9820 are added on the way to the engine.
  EXPECT_EQ(rec["env"]["ANTHROPIC_BASE_URL"], "http://198.18.0.5:9820");
  EXPECT_EQ(rec["env"]["ANTHROPIC_API_KEY"], "zv-qa-muttlyps-gandrovex");
  EXPECT_EQ(f.thread(id).messages.back().role, ChatRole::assistant);
}

TEST(TurnDriver, ChatOnlyRunsUseTheToolFreeLineOrAreRefused) {
  AiFixture f;
  f.install("claude");
  // Codex is installed too, so the refusal further down cannot be mistaken for a missing program.
  f.install("codex");
  EngineRuns::RunOptions o;
  o.chatOnly = true;
  const AiResult r = runTask(f.ai->engines().runAi("only talk", "compute-1", o));
  EXPECT_TRUE(r.reply.startsWith("echo: only talk"));
  const auto argv = f.record()["argv"];
  EXPECT_EQ(argv.back(), "") << argv.dump();  // --tools with nothing after it
  EXPECT_EQ(argv[argv.size() - 2], "--tools");
  for (const auto& a : argv) EXPECT_NE(a, "--dangerously-skip-permissions");

  // An engine without a tool-free line is refused, never run with its full line.
  f.chat.svc->store().changeSettings([](ChatSettings& s) { s.aiEngine = "codex"; });
  // The claude run above left its record here. Removing it makes the final existence check mean
  // that codex was not started.
  QFile::remove(f.recordPath());
  try {
    runTask(f.ai->engines().runAi("only talk", "compute-2", o));
    ADD_FAILURE() << "ran";
  } catch (const ChatSetupNeeded& e) {
    EXPECT_EQ(e.message(), AiEngineSpec::byId("codex").chatOnlyRefusal());
  }
  EXPECT_FALSE(QFile::exists(f.recordPath()));
}

TEST(TurnDriver, ACodexSessionSurvivesAReplyWhoseMarkerWasCutOut) {
  AiFixture f;
  // Reading stdin to the end lets the prompt be written in full before the script answers.
  f.installScript("codex",
                  "#!/bin/sh\ncat >/dev/null\n"
                  "echo '{\"type\":\"thread.started\",\"thread_id\":\"marked-thread\"}'\n"
                  "echo '{\"type\":\"item.completed\",\"item\":{\"id\":\"m1\",\"type\":\"agent_message\","
                  "\"text\":\"Let me ask.\\\\n@@ai_query?: which build is current?\"}}'\n");
  f.chat.svc->store().changeSettings([](ChatSettings& s) { s.aiEngine = "codex"; });
  const QString id = f.newThread(true);
  runTask(f.ai->composerTurn(id, QStringLiteral("first"), {}, {}));
  const ChatThread* t = f.chat.svc->store().find(id);
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->messages.empty());
  EXPECT_FALSE(t->messages.back().text.contains("@@ai_query")) << t->messages.back().text.toStdString();
  // The stored reply lost its marker; the session still matches it for the next turn.
  EXPECT_EQ(f.ai->sessions().sessionOf(id), QStringLiteral("marked-thread"));
  // Matching is done against the thread as stored, with the shortened reply in it, so it must not
  // depend on the engine's raw text.
  EXPECT_TRUE(f.ai->sessions().sessionSince(*t).has_value());
}

TEST(TurnDriver, ACodexSessionIsKeptAndResumedForItsThread) {
  AiFixture f;
  f.install("codex");
  f.chat.svc->store().changeSettings([](ChatSettings& s) { s.aiEngine = "codex"; });
  const QString id = f.newThread();
  runTask(f.ai->composerTurn(id, QStringLiteral("first"), {}, {}));
  EXPECT_EQ(f.ai->sessions().sessionOf(id), QStringLiteral("fake-thread"));
  runTask(f.ai->composerTurn(id, QStringLiteral("second"), {}, {}));
  const auto rec = f.record();
  const std::string argv = rec["argv"].dump();
  EXPECT_NE(argv.find("resume"), std::string::npos) << argv;
  EXPECT_NE(argv.find("fake-thread"), std::string::npos) << argv;
  const QString in = QString::fromStdString(rec["stdin"].get<std::string>());
  EXPECT_TRUE(in.startsWith("This device:") || in.startsWith("You are continuing")) << in.left(200).toStdString();
  EXPECT_TRUE(in.contains("User: second")) << in.toStdString();
  // The resumed session already holds the first message, so only the new one is sent; repeating it
  // would give the engine the same history twice.
  EXPECT_FALSE(in.contains("User: first")) << in.toStdString();
}

TEST(TurnDriver, ALightTurnTheAiReclassesRunsAgainAsATask) {
  AiFixture f;
  // The first run answers with the re-class line, the second with a reply.
  f.installScript("claude",
                  "#!/bin/sh\ncat > \"$HOME/in.$$\"\n"
                  "if [ ! -e \"$HOME/once\" ]; then touch \"$HOME/once\"; R='@@reclass: task'; else R='done it'; fi\n"
                  "printf '{\"type\":\"result\",\"result\":\"%s\"}\\n' \"$R\"\n");
  const QString id = f.newThread();
  runTask(f.ai->composerTurn(id, QStringLiteral("이거 뭐야?"), {}, {}));
  const ChatThread& t = f.thread(id);
  // Two messages after two engine runs: the re-class line is consumed and does not become a
  // message.
  ASSERT_EQ(t.messages.size(), 2u);
  EXPECT_EQ(t.messages[1].text, QStringLiteral("done it"));
  EXPECT_EQ(t.messages[1].judgment.value_or(""), QStringLiteral("R 간단질문 0.90 → 작업(AI 재분류)"));
  QFile log(f.chat.support.path() + "/turn_judge.jsonl");
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const auto line = nlohmann::json::parse(log.readLine().toStdString());
  // The log keeps the first verdict and marks separately who changed it, so the original choice
  // can still be read.
  EXPECT_EQ(line["choice"], "simple");
  EXPECT_EQ(line["reclass"], "ai");
}

TEST(TurnDriver, AClientMessageWaitsForTheRunningTurnAndARepeatRunsOnce) {
  AiFixture f;
  f.installScript("claude",
                  "#!/bin/sh\ncat >/dev/null\nwhile [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n"
                  "printf '{\"type\":\"result\",\"result\":\"ok\"}\\n'\n");
  const QString id = f.newThread();
  bool firstDone = false;
  int secondDone = 0;
  // A coroutine lambda reaches its captures through the closure object, so the closures are named
  // locals that outlive the tasks, and the test waits for both before leaving.
  auto first = [&]() -> QCoro::Task<void> {
    co_await f.ai->composerTurn(id, QStringLiteral("one"), {}, {});
    firstDone = true;
  };
  auto second = [&]() -> QCoro::Task<void> {
    // Both calls carry the same client id, cid-1, which is what makes the second one a repeat.
    co_await f.ai->runTurnInThread(id, QStringLiteral("two"), {}, QStringLiteral("cid-1"), 0, std::nullopt);
    ++secondDone;
  };
  // Detached because the turn cannot end until the test writes the go file; waiting for it here
  // would hang.
  detach(first(), "first");
  ASSERT_TRUE(torvane::testing::waitWithEvents([&] { return f.ai->isThreadBusy(id); }, std::chrono::seconds(20)));
  detach(second(), "second");
  detach(second(), "repeat");
  // While the first turn runs, the client's message is not even stored.
  QCoreApplication::processEvents();
  EXPECT_EQ(f.thread(id).messages.size(), 2u);  // "one" and its placeholder
  // The file stays in place, so the engine run for the second message passes its wait loop at
  // once.
  writeText(f.home.path() + "/go", "");
  ASSERT_TRUE(torvane::testing::waitWithEvents([&] { return firstDone && secondDone == 2; }, std::chrono::seconds(30)));
  const ChatThread& t = f.thread(id);
  // Two turns give four messages. Had the repeat run as well there would be six, yet its task must
  // still finish, which is why secondDone reaches 2.
  ASSERT_EQ(t.messages.size(), 4u);
  EXPECT_EQ(t.messages[0].text, "one");
  EXPECT_EQ(t.messages[1].text, "ok");
  EXPECT_EQ(t.messages[2].text, "two");
  EXPECT_EQ(t.messages[3].text, "ok");
  EXPECT_FALSE(f.ai->isThreadBusy(id));
}

TEST(TurnDriver, StopEndsTheRunAndFreesTheThreadAtOnce) {
  AiFixture f;
  // The go file is never written in this test, so the script does not end by itself.
  f.installScript("claude", "#!/bin/sh\ncat >/dev/null\nwhile [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\n");
  const QString id = f.newThread();
  bool done = false;
  auto turn = [&]() -> QCoro::Task<void> {
    co_await f.ai->composerTurn(id, QStringLiteral("long one"), {}, {});
    done = true;
  };
  detach(turn(), "turn");
  // Waits for the log to mention claude as well as for the busy flag, so that there is a run for
  // stop to end.
  ASSERT_TRUE(torvane::testing::waitWithEvents(
      [&] { return f.ai->isThreadBusy(id) && f.chat.logs.join('\n').contains("claude"); }, std::chrono::seconds(20)));
  f.chat.svc->stop(id);
  // No events are processed between stop and these checks, so the thread has to be freed inside
  // the call, not when the process is later seen to exit.
  EXPECT_FALSE(f.chat.svc->isThreadBusy(id));
  EXPECT_FALSE(f.chat.svc->busy());
  // The turn's coroutine still has to unwind after stop, and it writes to the local done, so the
  // test must not return before it has.
  ASSERT_TRUE(torvane::testing::waitWithEvents([&] { return done; }, std::chrono::seconds(20)));
  EXPECT_TRUE(f.chat.logs.join(QLatin1Char('\n'))
                  .contains(QString::fromUtf8("§6bm.3 ⏹(") + id + QString::fromUtf8(") — 끊은 실행 1개")))
      << f.chat.logs.join(QLatin1Char('\n')).toStdString();
  EXPECT_FALSE(f.ai->isThreadBusy(id));
}

}  // namespace
}  // namespace torvane::app::chat
