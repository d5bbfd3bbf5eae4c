// The talk jobs' command under hostile support folders: the app's default command goes through
// the talk config as the service writes and reads it, the talk host puts the job folder in, and
// sh runs it; a stand-in `claude` records the words it got. Nothing of the path is ever run.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "app/chat/ai/chat_ai.h"
#include "app/tests/support/app_test_support.h"
#include "talk/src/config.h"
#include "talk/src/job_answers.h"

namespace torvane::app::chat {
namespace {

// Each case takes the whole way of a talk job: render the config, parse it back, expand the job
// folder, run the line in sh. Two things are checked: the exact words that arrived and that no
// marker file appeared.
TEST(AppLocalTalk, TheJobFolderAndTheSettingsPathStayOneWordEach) {
  QTemporaryDir base;
  const QString mark = base.path() + "/ran";
  const QString bin = base.path() + "/bin";
  QDir().mkpath(bin);
  {
    QFile f(bin + "/claude");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Ends every argument with a NUL byte, so spaces, quotes and backslashes inside a word cannot
    // be mistaken for a border between words.
    f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$ARGS_OUT\"\n");
    f.close();
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
  }
  const QString prompt = QStringLiteral("/thread.md 를 읽고 지시대로 수행한 뒤 한 줄 결론을 출력해줘");
  // Command substitution in both spellings, a break out of double quotes, a break out of single
  // quotes, and a mix of them with a backslash. Any of them that ran would create the marker.
  const QString cases[] = {
      "/s $(touch " + mark + ")",
      "/s `touch " + mark + "`",
      "/s \"; touch " + mark + "; \"",
      "/s '; touch " + mark + "; '",
      "/s '\"$(touch " + mark + ")\"' `touch " + mark + "` \\ end",
  };
  for (const QString& name : cases) {
    const QString store = base.path() + name;
    const QString job = store + "/room_talk/.talk/jobs/j1";
    talk::TalkConfig c;
    c.root = (store + "/room_talk/.talk").toStdString();
    c.role = talk::TalkRole::Central;
    c.device = "dev";
    c.ai_command = ChatAi::defaultTalkCommand(store).toStdString();
    const auto read = talk::parse_talk_config(c.root, talk::render_talk_config(c));
    ASSERT_TRUE(read) << name.toStdString();
    ASSERT_TRUE(read->ai_command) << name.toStdString();
    const std::string command = talk::expand_ai_command(*read->ai_command, job.toStdString());

    QProcess sh;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PATH", bin + ":/usr/bin:/bin");
    env.insert("ARGS_OUT", base.path() + "/args");
    sh.setProcessEnvironment(env);
    sh.start("/bin/sh", {"-c", QString::fromStdString(command)});
    ASSERT_TRUE(sh.waitForFinished(60000)) << name.toStdString();
    EXPECT_EQ(sh.exitCode(), 0) << name.toStdString() << "\n" << sh.readAllStandardError().toStdString();
    QFile args(base.path() + "/args");
    ASSERT_TRUE(args.open(QIODevice::ReadOnly)) << name.toStdString() << ": the engine did not start";
    QStringList got;
    for (const QByteArray& a : args.readAll().split('\0')) got << QString::fromUtf8(a);
    // The last argument also ends in NUL, which leaves one empty piece after the split.
    got.removeLast();
    // Otherwise the next case could read these words although its own engine had not started.
    args.remove();
    // The prompt begins with a slash and joins the job folder directly, so path and instruction
    // form a single word after -p.
    EXPECT_EQ(got, (QStringList{"--dangerously-skip-permissions", "--settings", ChatAi::talkHookSettingsPath(store),
                                "-p", job + prompt}))
        << name.toStdString();
    EXPECT_FALSE(QFile::exists(mark)) << name.toStdString() << ": a piece of the path ran";
    // Keeps one failing case from failing the ones after it.
    QFile::remove(mark);
  }
}

}  // namespace
}  // namespace torvane::app::chat
