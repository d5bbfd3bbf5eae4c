// The pocketsphinx recognizer over a sound server of the test's own, fed speech made by espeak-ng
// and sox: growing partial results and one final one, no input without a server, and the
// locales without a packaged model.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <iostream>

#include "app/core/platform/speech/pocketsphinx_recognizer.h"
#include "app/tests/support/app_test_support.h"
#include "app/tests/support/pulse_server.h"

namespace torvane::app {
namespace {

using namespace std::chrono_literals;
using torvane::testing::ensureQtApp;
using torvane::testing::PulseServer;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;

struct Heard {
  std::vector<SpeechResult> results;
  std::vector<SpeechError> errors;
  QStringList statuses;
  std::unique_ptr<SpeechRecognizer> rec = makePocketsphinxRecognizer();
  bool init() {
    ensureQtApp();
    return runTask(rec->initialize([this](const SpeechError& e) { errors.push_back(e); },
                                   [this](const QString& s) { statuses << s; }));
  }
  bool listen(const QString& locale) {
    ListenOptions o;
    o.localeId = locale;
    return runTask(rec->listen(o, [this](const SpeechResult& r) { results.push_back(r); }));
  }
};

TEST(SpeechRecognizer, WithoutASoundServerThereIsNoInputAndNoRecognizer) {
  QTemporaryDir d;
  PulseServer::noServer(d.path());
  Heard h;
  EXPECT_FALSE(h.init());
}

TEST(SpeechRecognizer, SpeechGivesGrowingPartialsThenOneFinalResult) {
  PulseServer pa;
  ASSERT_TRUE(pa.start()) << pa.log().toStdString();
  Heard h;
  ASSERT_TRUE(h.init());
  ASSERT_TRUE(h.listen(QStringLiteral("en_US")));
  // Trailing silence longer than the pipe holds: once the writer is done, the speech was read.
  ASSERT_TRUE(pa.feed(torvane::testing::spokenPcm(QStringLiteral("hello world, this is a test of dictation"), 2500)));
  ASSERT_TRUE(waitWithEvents([&] { return pa.fed() && !h.results.empty(); }, 60s)) << pa.log().toStdString();
  EXPECT_TRUE(h.rec->isListening());
  runTask(h.rec->stop());
  EXPECT_FALSE(h.rec->isListening());
  ASSERT_GE(h.results.size(), 2u);
  for (size_t i = 0; i + 1 < h.results.size(); ++i) EXPECT_FALSE(h.results[i].final) << i;
  EXPECT_TRUE(h.results.back().final);
  EXPECT_FALSE(h.results.back().words.isEmpty());
  EXPECT_TRUE(h.errors.empty());
  EXPECT_EQ(h.statuses, QStringList({QStringLiteral("listening"), QStringLiteral("done")}));
  std::cout << "recognised: " << h.results.back().words.toStdString() << std::endl;
  // A stop with nothing running changes nothing.
  runTask(h.rec->stop());
  EXPECT_EQ(h.statuses.size(), 2);
}

TEST(SpeechRecognizer, LocalesWithoutAModelEndAtOnceWithAPermanentError) {
  QTemporaryDir d;
  PulseServer::noServer(d.path());
  for (const char* locale : {"ko_KR", "zh_CN", "zh_TW", "ja_JP"}) {
    SCOPED_TRACE(locale);
    Heard h;
    h.init();
    ASSERT_TRUE(h.listen(QString::fromLatin1(locale)));
    ASSERT_TRUE(waitWithEvents([&] { return h.statuses.contains(QStringLiteral("done")); }, 10s));
    ASSERT_EQ(h.errors.size(), 1u);
    EXPECT_EQ(h.errors[0].message, "error_language_unavailable");
    EXPECT_TRUE(h.errors[0].permanent);
    EXPECT_TRUE(h.results.empty());
  }
}

}  // namespace
}  // namespace torvane::app
