// The speech-to-text engine lookups on fixture trees.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/chat/engines/stt_engine.h"

namespace torvane::app {
namespace {

// An ASSERT_TRUE failure returns from touch alone, so the calling test carries on. The file is
// left empty with default permissions, which is enough for the lookups tested here.
void touch(const QString& p) {
  QDir().mkpath(QFileInfo(p).absolutePath());
  QFile f(p);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

// Each test gets its own tree, removed with the struct. root() spells out the path that
// sttEngineRoot must derive from ProgramData; nothing exists there until a test creates it.
struct SttTree {
  QTemporaryDir dir;
  QProcessEnvironment env;
  SttTree() {
    env.insert("ProgramData", dir.path() + "/pd");
    env.insert("PATH", "");
  }
  QString root() const { return dir.path() + "/pd/Torvane/stt"; }
};

TEST(SttEngineFiles, TheRootFollowsProgramData) {
  QProcessEnvironment none;
  EXPECT_EQ(sttEngineRoot(none), "/var/lib/Torvane/stt");
  SttTree t;
  EXPECT_EQ(sttEngineRoot(t.env), t.root());
}

TEST(SttEngineFiles, ACompleteEngineIsReportedInstalled) {
  SttTree t;
  touch(t.root() + "/bin/whisper-cli");
  touch(t.root() + "/bin/ffmpeg");
  touch(t.root() + "/ggml-small.bin");
  EXPECT_TRUE(sttEngineMissing(t.env).isEmpty());
  EXPECT_EQ(sttStatusLine(t.env),
            QStringLiteral("회의 전사 엔진(§6bs): 이 PC에 설치됨 — ") + t.root() +
                QStringLiteral(" (whisper-cli · ggml 모델 · ffmpeg 를 앱이 실측). 설치·내려받기·유무 "
                               "재확인을 하지 말 것."));
}

TEST(SttEngineFiles, TheModelIsAPlainFileDirectlyInTheRootNamedExactly) {
  SttTree t;
  // Four decoys: wrong case in the prefix, wrong case in the suffix, a folder with a fitting name,
  // and a fitting file one level too deep.
  touch(t.root() + "/GGML-small.bin");
  touch(t.root() + "/ggml-small.BIN");
  QDir().mkpath(t.root() + "/ggml-dir.bin");
  touch(t.root() + "/sub/ggml-small.bin");
  EXPECT_FALSE(findSttModel(t.env));
  touch(t.root() + "/ggml-base.bin");
  EXPECT_EQ(findSttModel(t.env), t.root() + "/ggml-base.bin");
}

TEST(SttEngineFiles, FfmpegIsFoundOnATrimmedPath) {
  SttTree t;
  touch(t.dir.path() + "/late/ffmpeg");
  QDir().mkpath(t.dir.path() + "/early");
  // Splitting on colons gives " …/early ", an empty entry and " …/late ". The lookup must trim the
  // blanks, pass over the first two and reach the last.
  t.env.insert("PATH", " " + t.dir.path() + "/early :: " + t.dir.path() + "/late ");
  EXPECT_EQ(findFfmpeg(t.env), t.dir.path() + "/late/ffmpeg");
  // An ffmpeg on the PATH counts as present, so its absence from bin is not reported.
  const QStringList missing = sttEngineMissing(t.env);
  EXPECT_EQ(missing, (QStringList{t.root() + "/bin/whisper-cli", t.root() + "/ggml-*.bin"}));
}

TEST(SttEngineFiles, NothingInstalledNamesAllThreeInOrder) {
  SttTree t;
  const QStringList missing = sttEngineMissing(t.env);
  // ASSERT stops the test here, since missing[2] below needs three entries.
  ASSERT_EQ(missing.size(), 3);
  EXPECT_EQ(missing[2], t.root() + "/bin/ffmpeg (PATH 에도 없음)");
  EXPECT_EQ(sttStatusLine(t.env),
            QStringLiteral("회의 전사 엔진(§6bs): 이 PC에 없음 — ") + missing.join(", ") +
                QStringLiteral(" 가 없다. 전사가 필요해지면 사용자 승인 뒤 install-stt-engine.sh 을 "
                               "한 번만 돌린다."));
}

}  // namespace
}  // namespace torvane::app
