// Finding engines on temporary trees with a real login shell, and starting the fake engine
// through the launcher in each of its modes: argv, environment, folder and standard input as
// recorded by the engine, failures, malformed output, a stop of a forked tree, the retry
// after a missing program and the kill after a read failure.
#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTimer>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/chat/engines/ai_engine.h"
#include "app/chat/engines/cli_launch.h"
#include "app/chat/engines/tests/support/engine_test_util.h"

namespace torvane::app {
namespace {

using testing_util::await;
using testing_util::fakeEnginePath;
using testing_util::writeFile;

// A home folder whose login shell (/bin/sh -l) puts <home>/tools and <home>/anthropicclaude/bin
// in front of the system PATH.
class EngineHome : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    home = tmp.path();
    writeFile(home + "/.profile",
              "echo 'profile says hello'\nPATH=\"$HOME/tools:$HOME/anthropicclaude/bin:$PATH\"\nexport PATH\n");
    env.insert("HOME", home);
    env.insert("SHELL", "/bin/sh");
    env.insert("PATH", "/usr/bin:/bin");
    clearCliLaunchCaches();
  }
  void TearDown() override { clearCliLaunchCaches(); }

  // A link named like the engine to the fake engine.
  QString linkEngine(const QString& folder, const QString& name) {
    QDir().mkpath(folder);
    const QString at = folder + "/" + name;
    QFile::remove(at);
    EXPECT_TRUE(QFile::link(fakeEnginePath(), at));
    return at;
  }

  QJsonObject record(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
  }

  QTemporaryDir tmp;
  QString home;
  QProcessEnvironment env;
};

TEST_F(EngineHome, LoginShellPathIsReadOnceAndRefreshed) {
  const auto first = await(loginShellPath(env));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->startsWith(home + "/tools:" + home + "/anthropicclaude/bin:")) << first->toStdString();
  EXPECT_FALSE(first->contains("hello"));
  writeFile(home + "/.profile", "PATH=\"$HOME/other:$PATH\"\n");
  EXPECT_EQ(await(loginShellPath(env)), first);  // cached
  const auto fresh = await(loginShellPath(env, true));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->startsWith(home + "/other:")) << fresh->toStdString();

  // A shell that prints no PATH leaves the cached one in place.
  writeFile(home + "/bin/quiet-sh", "#!/bin/sh\nexit 0\n", true);
  QProcessEnvironment quiet = env;
  quiet.insert("SHELL", home + "/bin/quiet-sh");
  EXPECT_FALSE(await(loginShellPath(quiet, true)));
  EXPECT_EQ(await(loginShellPath(env)), fresh);
}

TEST_F(EngineHome, ResolveExecutablePath) {
  const auto& claude = AiEngineSpec::byId("claude");
  EXPECT_FALSE(await(claude.resolveExecutablePath(env)));
  EXPECT_FALSE(await(claude.isInstalled(env)));
  EXPECT_TRUE(await(AiEngineSpec::byId("custom").isInstalled(env)));
  EXPECT_FALSE(await(AiEngineSpec::byId("custom").resolveExecutablePath(env)));

  // A folder named like the program, a file that is not executable, and a folder of the
  // Claude desktop app are never taken.
  QDir().mkpath(home + "/.local/bin/claude");
  writeFile(home + "/.npm-global/bin/claude", "#!/bin/sh\n", false);
  writeFile(home + "/anthropicclaude/bin/claude", "#!/bin/sh\n", true);
  EXPECT_FALSE(await(claude.resolveExecutablePath(env)));

  writeFile(home + "/tools/claude", "#!/bin/sh\n", true);
  EXPECT_EQ(await(claude.resolveExecutablePath(env)), home + "/tools/claude");
  writeFile(home + "/.local/share/claude/bin/claude", "#!/bin/sh\n", true);
  EXPECT_EQ(await(claude.resolveExecutablePath(env)), home + "/.local/share/claude/bin/claude");
  QProcessEnvironment npm = env;
  writeFile(home + "/npm-prefix/bin/claude", "#!/bin/sh\n", true);
  npm.insert("NPM_CONFIG_PREFIX", home + "/npm-prefix");
  EXPECT_EQ(await(claude.resolveExecutablePath(npm)), home + "/npm-prefix/bin/claude");
  QDir(home + "/.local/bin/claude").removeRecursively();
  writeFile(home + "/.local/bin/claude", "#!/bin/sh\n", true);
  EXPECT_EQ(await(claude.resolveExecutablePath(npm)), home + "/.local/bin/claude");
  EXPECT_TRUE(await(claude.isInstalled(env)));

  // The app's own PATH is not searched.
  QProcessEnvironment own = env;
  writeFile(home + "/ownpath/gemini", "#!/bin/sh\n", true);
  own.insert("PATH", home + "/ownpath:/usr/bin:/bin");
  EXPECT_FALSE(await(AiEngineSpec::byId("gemini").resolveExecutablePath(own)));
}

TEST_F(EngineHome, FakeEngineInEveryFormat) {
  struct Case {
    const char* id;
    const char* prompt;
    QString reply;
    qsizetype steps;
    std::optional<QString> session;
  } cases[] = {
      {"claude", "hello claude\nsecond line", "echo: hello claude", 1, std::nullopt},
      {"codex", "hello codex", "echo: hello codex", 1, QString("fake-thread")},
      {"antigravity", "hello agy", "echo: hello agy", 1, QString("fake-conv")},
      {"gemini", "hello gemini", "echo: hello gemini\n\ndone", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto& row = AiEngineSpec::byId(c.id);
    const QString exe = linkEngine(home + "/.local/bin", row.executable);
    const QString work = home + "/work-" + c.id;
    QDir().mkpath(work);
    const QString rec = home + "/record-" + c.id + ".json";
    QStringList log;
    auto parser = row.newParser();
    QStringList commandLine = row.argv + row.modelArgv(row.modelChoices().isEmpty()
                                                           ? std::nullopt
                                                           : std::optional<QString>(row.modelChoices()[1].id));
    auto program = await(row.resolveExecutablePath(env));
    ASSERT_EQ(program, exe);
    auto proc = await(startEngineCli(
        row, program, commandLine, {{"FAKE_ENGINE_RECORD", rec}, {"TORVANE_EXTRA", "x y"}}, work,
        [&](const QString& line) { parser->feed(line); }, [&](const QString& l) { log << l; }, env));
    proc->writeInputAndClose(QByteArray(c.prompt));
    EXPECT_EQ(await(proc->exitCode()), 0) << proc->errorText().toStdString();
    EXPECT_EQ(parser->replySoFar(), c.reply);
    EXPECT_EQ(parser->actions().size(), c.steps);
    EXPECT_EQ(parser->sessionId(), c.session);

    const QJsonObject r = record(rec);
    QStringList argv;
    for (const auto& a : r["argv"].toArray()) argv << a.toString();
    EXPECT_EQ(argv.mid(1), commandLine.mid(1));
    EXPECT_EQ(r["stdin"].toString(), QString::fromUtf8(c.prompt));
    EXPECT_EQ(QDir(r["cwd"].toString()).canonicalPath(), QDir(work).canonicalPath());
    const QJsonObject e = r["env"].toObject();
    EXPECT_EQ(e["TORVANE_EXTRA"].toString(), "x y");
    EXPECT_EQ(e["HOME"].toString(), home);
    EXPECT_TRUE(e["PATH"].toString().startsWith(home + "/.local/bin:" + home + "/tools:"))
        << e["PATH"].toString().toStdString();
    EXPECT_TRUE(e["PATH"].toString().endsWith(":/bin")) << e["PATH"].toString().toStdString();
    EXPECT_EQ(e["PATH"].toString().split(':').removeDuplicates(), 0);
    EXPECT_EQ(r["pgid"].toInt(), r["pid"].toInt());  // a process group of its own
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0], QString("runAi spawn engine=%1 exe=%2 shell=false retry=false").arg(row.id, exe));
  }
}

// The app-server form answers JSON-RPC requests on standard input and streams a turn.
TEST_F(EngineHome, FakeAppServerTurn) {
  const auto& row = AiEngineSpec::byId("codex");
  const QString exe = linkEngine(home + "/.local/bin", "codex");
  CodexAppServerParser parser;
  QStringList responses;
  QEventLoop* loop = nullptr;
  auto proc = await(startEngineCli(
      row, exe, {"codex", "app-server"}, {}, QString(),
      [&](const QString& line) {
        if (line.startsWith("{\"id\"")) {
          responses << line;
        } else {
          parser.feed(line);
        }
        if (parser.done() && loop) loop->quit();
      },
      {}, env));
  QEventLoop wait;
  loop = &wait;
  proc->writeInputAndClose(
      "{\"id\":1,\"method\":\"thread/start\",\"params\":{}}\n"
      "{\"id\":2,\"method\":\"turn/start\",\"params\":{\"input\":[{\"type\":\"text\",\"text\":\"warm hello\"}]}}\n");
  QTimer::singleShot(10000, &wait, &QEventLoop::quit);
  if (!parser.done()) wait.exec();
  loop = nullptr;
  EXPECT_TRUE(parser.done());
  EXPECT_EQ(parser.replySoFar(), "echo: warm hello");
  EXPECT_EQ(parser.actions().size(), 1);
  EXPECT_EQ(parser.inputTokens(), 12);
  EXPECT_EQ(await(proc->exitCode()), 0);
  EXPECT_EQ(responses.size(), 2);
}

TEST_F(EngineHome, FailureAndMalformedOutput) {
  const auto& row = AiEngineSpec::byId("claude");
  const QString exe = linkEngine(home + "/.local/bin", "claude");
  auto run = [&](const QString& mode, AiStreamParser& parser) {
    QProcessEnvironment e = env;
    e.insert("FAKE_ENGINE_MODE", mode);
    auto proc = await(startEngineCli(
        row, exe, row.argv, {}, QString(), [&](const QString& line) { parser.feed(line); }, {}, e));
    proc->writeInputAndClose("prompt text");
    const int code = await(proc->exitCode());
    return std::pair{code, proc->errorText()};
  };
  ClaudeStreamParser failed;
  auto [code, err] = run("fail", failed);
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(err.contains("failed on purpose"));
  EXPECT_EQ(failed.replySoFar(), "echo: prompt text");  // a reply still comes through

  ClaudeStreamParser messy;
  auto [code2, err2] = run("malformed", messy);
  EXPECT_EQ(code2, 0);
  EXPECT_EQ(messy.replySoFar(), "echo: prompt text");
  EXPECT_TRUE(messy.done());
  EXPECT_EQ(messy.inputTokens(), 12);
  ASSERT_GE(messy.actions().size(), 2);
  EXPECT_EQ(messy.actions()[0], (AiAction{"Read", ""}));  // input of the wrong kind: empty detail
}

// Live (not zombie) processes of a process group, from /proc.
QList<int> liveMembers(int pgid) {
  QList<int> out;
  for (const QString& name : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool ok = false;
    const int pid = name.toInt(&ok);
    if (!ok) continue;
    QFile f("/proc/" + name + "/stat");
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray stat = f.readAll();
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) continue;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 3) continue;
    if (fields[0] != "Z" && fields[2].toInt() == pgid) out << pid;
  }
  return out;
}

// Waits (on the event loop) until the record file exists.
QJsonObject waitForRecord(const QString& path) {
  for (int i = 0; i < 500 && !QFile::exists(path); ++i) {
    await([]() -> QCoro::Task<int> {
      QTimer t;
      t.start(20);
      co_await t;
      co_return 0;
    }());
  }
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(f.readAll()).object();
}

bool waitGroupGone(int pgid) {
  for (int i = 0; i < 500; ++i) {
    if (liveMembers(pgid).isEmpty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(EngineHome, StopEndsTheWholeTree) {
  const auto& row = AiEngineSpec::byId("codex");
  const QString exe = linkEngine(home + "/.local/bin", "codex");
  QProcessEnvironment e = env;
  e.insert("FAKE_ENGINE_MODE", "fork,hang");
  const QString rec = home + "/rec.json";
  int lines = 0;
  auto proc = await(startEngineCli(
      row, exe, row.argv, {{"FAKE_ENGINE_RECORD", rec}}, QString(), [&](const QString&) { ++lines; }, {}, e));
  proc->writeInputAndClose("work forever");
  const QJsonObject r = waitForRecord(rec);
  ASSERT_EQ(r["children"].toArray().size(), 2);
  const int pgid = r["pgid"].toInt();
  EXPECT_EQ(pgid, proc->pid());
  EXPECT_EQ(liveMembers(pgid).size(), 3);
  EXPECT_TRUE(proc->running());
  EXPECT_TRUE(proc->stop());
  EXPECT_EQ(await(proc->exitCode()), -SIGKILL);
  EXPECT_FALSE(proc->running());
  EXPECT_TRUE(waitGroupGone(pgid)) << "left: " << liveMembers(pgid).size();
}

TEST_F(EngineHome, ReadFailureKillsTheTreeFirst) {
  const auto& row = AiEngineSpec::byId("claude");
  const QString exe = linkEngine(home + "/.local/bin", "claude");
  QProcessEnvironment e = env;
  e.insert("FAKE_ENGINE_MODE", "fork,hang");
  const QString rec = home + "/rec.json";
  auto proc = await(startEngineCli(
      row, exe, row.argv, {{"FAKE_ENGINE_RECORD", rec}}, QString(),
      [&](const QString&) { throw std::runtime_error("parser broke"); }, {}, e));
  proc->writeInputAndClose("x");
  const int pgid = static_cast<int>(proc->pid());
  try {
    await(proc->exitCode());
    ADD_FAILURE() << "no read failure";
  } catch (const CliReadError& err) {
    EXPECT_STREQ(err.what(), "parser broke");
  }
  EXPECT_TRUE(waitGroupGone(pgid));

  // Dropping a running process kills its group too.
  auto again = await(startEngineCli(row, exe, row.argv, {{"FAKE_ENGINE_RECORD", rec + "2"}}, QString(), {}, {}, e));
  again->writeInputAndClose("x");
  ASSERT_FALSE(waitForRecord(rec + "2").isEmpty());
  const int pgid2 = static_cast<int>(again->pid());
  again.reset();
  EXPECT_TRUE(waitGroupGone(pgid2));
}

TEST_F(EngineHome, MissingProgramIsLookedUpOnceMore) {
  const auto& row = AiEngineSpec::byId("antigravity");
  QStringList log;
  auto logFn = [&](const QString& l) { log << l; };
  // Installed after the first lookup: the stale path fails, the caches are cleared and the
  // new lookup (with the login shell read again) finds it.
  await(loginShellPath(env));
  const QString exe = linkEngine(home + "/tools", "agy");
  AntigravityStreamParser parser;
  auto proc = await(startEngineCli(
      row, home + "/gone/agy", row.argv, {}, QString(), [&](const QString& l) { parser.feed(l); }, logFn, env));
  proc->writeInputAndClose("after install");
  EXPECT_EQ(await(proc->exitCode()), 0);
  EXPECT_EQ(parser.replySoFar(), "echo: after install");
  ASSERT_EQ(log.size(), 3);
  EXPECT_TRUE(log[0].endsWith("exe=" + home + "/gone/agy shell=false retry=false")) << log[0].toStdString();
  EXPECT_TRUE(log[1].startsWith("runAi spawn missing-exe, re-resolving: ")) << log[1].toStdString();
  EXPECT_EQ(log[2], "runAi spawn engine=antigravity exe=" + exe + " shell=false retry=true");

  // Nothing found on the retry either: the failure passes to the caller.
  QFile::remove(exe);
  log.clear();
  EXPECT_THROW(await(startEngineCli(row, std::nullopt, row.argv, {}, QString(), {}, logFn, env)), CliStartError);
  EXPECT_EQ(log.size(), 3);

  // A failure that is not a missing program is not retried.
  writeFile(home + "/tools/agy", "not executable", false);
  log.clear();
  EXPECT_THROW(await(startEngineCli(row, home + "/tools/agy", row.argv, {}, QString(), {}, logFn, env)), CliStartError);
  EXPECT_EQ(log.size(), 1);
}

}  // namespace
}  // namespace torvane::app
