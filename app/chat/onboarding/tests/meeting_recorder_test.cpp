// The meeting recorder over a fake microphone fed with spoken PCM (espeak-ng through sox), the
// system's ffmpeg and an injected clock: segments of one hour that ffprobe reads as 16 kHz mono
// AAC, complete when handed on, the three-second overlap, pauses, the twelve-hour end, the WAV
// way with its conversion, and the start results.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cmath>

#include "app/chat/voice/meeting_recorder.h"
#include "app/chat/onboarding/tests/support/onboarding_test_util.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app {
namespace {

using testing::readFile;
using testing::run;
using testing::waitUntil;
using testing::writeFile;
using torvane::testing::runTask;

// A microphone that records what the test feeds it.
struct FakeSource : AudioSource {
  bool permission = true;
  // Counts the checks so that StartResultsAndTheLevelFloor can prove a refused permission is asked
  // for twice.
  int permissionAsked = 0;
  QStringList devices{"mic"};
  bool aac = false;
  // When set, both startFile and startPcm throw it before they change any state, so the fake stays
  // idle after a failed start.
  std::optional<std::string> startError;
  std::function<void(const QByteArray&)> pcm;
  // Set from startFile to stop. Whether this or `pcm` is set decides where feed() sends the audio.
  std::optional<QString> file;
  bool wav = false;
  bool paused = false;
  QByteArray data;

  QCoro::Task<bool> hasPermission() override {
    ++permissionAsked;
    co_return permission;
  }
  QStringList inputDevices() override { return devices; }
  bool aacEncoderSupported() override { return aac; }
  QCoro::Task<void> startFile(QString path, bool asWav) override {
    if (startError) throw std::runtime_error(*startError);
    file = path;
    wav = asWav;
    data.clear();
    co_return;
  }
  QCoro::Task<void> startPcm(std::function<void(const QByteArray&)> onChunk,
                             std::function<void(const QString&)>) override {
    if (startError) throw std::runtime_error(*startError);
    pcm = std::move(onChunk);
    co_return;
  }
  void pause() override { paused = true; }
  void resume() override { paused = false; }
  // Ends either kind of capture. Dropping the callback first means bytes fed later reach nobody. A
  // PCM capture has no file and yields nullopt, and so does a file capture that was fed nothing.
  QCoro::Task<std::optional<QString>> stop() override {
    pcm = nullptr;
    if (!file) co_return std::nullopt;
    const QString f = *file;
    file.reset();
    if (data.isEmpty()) co_return std::nullopt;  // nothing recorded: no file
    // The header holds the data size, so the WAV is written in one go here and does not exist on
    // disk while the capture runs.
    writeFile(f, wavHeader(data.size()) + data);
    co_return f;
  }
  double amplitudeDb() override { return -std::numeric_limits<double>::infinity(); }
  // 100 ms chunks, as a microphone delivers them.
  void feed(const QByteArray& bytes) {
    // Audio fed during a pause is dropped, not queued for the resume.
    if (paused) return;
    // 3200 bytes are 1600 samples of two bytes, 100 ms at 16 kHz. mid() clips at the end, so the
    // last chunk may be shorter.
    for (qsizetype i = 0; i < bytes.size(); i += 3200) {
      const QByteArray c = bytes.mid(i, 3200);
      if (pcm) pcm(c);
      if (file) data += c;
    }
  }
  static QByteArray wavHeader(qsizetype n) {
    QByteArray h;
    const auto u32 = [&](quint32 v) { h.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](quint16 v) { h.append(reinterpret_cast<const char*>(&v), 2); };
    h += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: the header is 44 bytes long, hence 36 plus
    // the data.
    u32(static_cast<quint32>(36 + n));
    h += "WAVEfmt ";
    // A 16-byte format block: PCM, one channel, 16000 Hz, 32000 bytes a second, 2 bytes a frame,
    // 16 bits a sample. It has to match what speech() produces.
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    h += "data";
    u32(static_cast<quint32>(n));
    return h;
  }
};

// Spoken English as 16 kHz mono s16le, made once.
const QByteArray& speech() {
  static const QByteArray pcm = [] {
    QTemporaryDir d;
    run("espeak-ng", {"-w", d.path() + "/s.wav", "the quarterly budget meeting starts now, first item is hiring"});
    run("sox", {d.path() + "/s.wav", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
                d.path() + "/s.raw"});
    return readFile(d.path() + "/s.raw");
  }();
  return pcm;
}
// `seconds` of speech, repeated as needed.
QByteArray speechFor(double seconds) {
  // Rounds down to whole samples before doubling to bytes, so the cut never splits a sample: 0.1 s
  // gives 1600 samples, 3200 bytes.
  const qsizetype n = static_cast<qsizetype>(seconds * 16000) * 2;
  QByteArray out;
  while (out.size() < n) out += speech();
  return out.left(n);
}

struct Probe {
  QString codec;
  int rate = 0, channels = 0;
  double seconds = 0;
};
// Parses ffprobe's key=value lines. The exit code is not looked at: a file ffprobe cannot read
// leaves the codec empty and the numbers at zero, which then fails the caller's expectations.
Probe probe(const QString& file) {
  QByteArray out;
  run("ffprobe",
      {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels:format=duration", "-of", "default=nw=1",
       file},
      {}, QProcessEnvironment::systemEnvironment(), &out);
  Probe p;
  for (const QByteArray& line : out.split('\n')) {
    const auto kv = line.split('=');
    if (kv.size() != 2) continue;
    if (kv[0] == "codec_name") p.codec = QString::fromLatin1(kv[1]);
    if (kv[0] == "sample_rate") p.rate = kv[1].toInt();
    if (kv[0] == "channels") p.channels = kv[1].toInt();
    if (kv[0] == "duration") p.seconds = kv[1].toDouble();
  }
  return p;
}
// Decodes back to the raw format of speech(), so that recorded and fed audio can be compared
// sample by sample.
QByteArray decode(const QString& file) {
  QByteArray out;
  run("ffmpeg", {"-v", "error", "-i", file, "-f", "s16le", "-ac", "1", "-ar", "16000", "-"}, {},
      QProcessEnvironment::systemEnvironment(), &out);
  return out;
}
// The best normalised correlation of `a` with `b` shifted by up to `maxLag` samples.
double correlation(const QByteArray& a, const QByteArray& b, int maxLag) {
  const auto* x = reinterpret_cast<const qint16*>(a.constData());
  const auto* y = reinterpret_cast<const qint16*>(b.constData());
  // Keeps `maxLag` samples in reserve so that y[i + lag] stays inside `b`. For 64000 and 72192
  // bytes with a lag of 4096, n is 32000 - 4096 = 27904, and the highest index stays below 32000.
  const qsizetype n = std::min(a.size(), b.size()) / 2 - maxLag;
  double best = 0;
  for (int lag = 0; lag <= maxLag; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    // Compares every second sample only, which halves the work for each of the thousands of lags.
    for (qsizetype i = 0; i < n; i += 2) {
      xy += double(x[i]) * y[i + lag];
      xx += double(x[i]) * x[i];
      yy += double(y[i + lag]) * y[i + lag];
    }
    // Pure silence on either side has no energy and would divide by zero; such a lag is passed
    // over.
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

struct RecorderFixture {
  QTemporaryDir dir;
  // The recorder's whole sense of time. It moves only when a test moves it, so hours pass at once.
  qint64 now = 0;
  // Not owned: the recorder holds the source, and this points at the one made last. It is null
  // until the recorder asks for one.
  FakeSource* source = nullptr;
  std::unique_ptr<MeetingRecorder> rec;
  std::vector<std::pair<QString, int>> handed;
  // Runs parallel to `handed`: entry i describes the file of handed[i].
  std::vector<Probe> probedAtHandOn;
  QStringList debug;

  explicit RecorderFixture(bool ffmpeg = true) {
    MeetingRecorderEnv e;
    e.makeSource = [this] {
      auto s = std::make_unique<FakeSource>();
      source = s.get();
      return s;
    };
    e.supportDir = dir.path();
    QProcessEnvironment env;
    env.insert("ProgramData", dir.path() + "/pd");
    // The environment starts out empty, so a PATH to a folder that does not exist hides the
    // system's ffmpeg from the recorder.
    env.insert("PATH", ffmpeg ? "/usr/bin" : dir.path() + "/nobin");
    e.engineEnv = env;
    e.monotonicMs = [this] { return now; };
    e.localNow = [] { return QDateTime(QDate(2025, 3, 14), QTime(9, 15, 2)); };
    e.tickMs = 0;
    e.debug = [this](const QString& l) { debug << l; };
    rec = std::make_unique<MeetingRecorder>(e);
    rec->onSegment = [this](const QString& f, int n) {
      handed.emplace_back(f, n);
      // Probing inside the callback catches a part handed on before its file is finished; a probe
      // after the wait could find it complete by then.
      probedAtHandOn.push_back(probe(f));
    };
  }
  // The path a part should have. The name follows from the fixed localNow above: 14 March 2025,
  // 09:15:02 becomes 250314-091502.
  QString seg(int n, const char* ext = "m4a") const {
    return MeetingRecorder::segmentPath(dir.path() + "/qo_recordings", "회의녹음_250314-091502", n, ext);
  }
  // Moves the clock, ticks once by hand and waits on the event loop until the recorder is idle, so
  // that a rollover begun by the tick is over when this returns.
  void advance(qint64 ms) {
    now += ms;
    rec->tick();
    waitUntil([&] { return !rec->busy(); });
  }
};

TEST(MeetingRecorder, HourSegmentsOverlapByThreeSecondsAndAreCompleteWhenHandedOn) {
  RecorderFixture f;
  ASSERT_EQ(runTask(f.rec->start()), MicStartResult::ok);
  EXPECT_EQ(f.seg(1).section('/', -1), "회의녹음_250314-091502_p01.m4a");
  const QByteArray first = speechFor(6);
  f.source->feed(first);
  f.advance(MeetingRecorder::kSegmentMs);
  ASSERT_EQ(f.rec->segment(), 2);
  ASSERT_EQ(f.handed.size(), 1u);
  EXPECT_EQ(f.handed[0], std::make_pair(f.seg(1), 1));
  // Read at the moment it was handed on: the whole six seconds, 16 kHz mono AAC.
  const Probe p1 = f.probedAtHandOn[0];
  EXPECT_EQ(p1.codec, "aac");
  EXPECT_EQ(p1.rate, 16000);
  EXPECT_EQ(p1.channels, 1);
  EXPECT_NEAR(p1.seconds, 6.0, 0.15);
  f.source->feed(speechFor(2));
  const auto last = runTask(f.rec->stop());
  ASSERT_EQ(last, f.seg(2));
  const Probe p2 = probe(*last);
  EXPECT_NEAR(p2.seconds, 5.0, 0.15);  // three seconds of overlap, then two
  // The second part opens with the last three seconds fed into the first.
  const QByteArray opening = decode(*last).left(3 * 32000);
  // AAC is lossy and may shift the audio, so equal bytes cannot be expected. Two seconds of the
  // fed overlap are searched for in the opening, which is 8192 bytes longer to leave room for a
  // shift of up to 4096 samples, about a quarter of a second.
  EXPECT_GT(correlation(first.right(3 * 32000).left(2 * 32000), opening.left(2 * 32000 + 8192), 4096), 0.8);
  EXPECT_FALSE(f.rec->recording());
  EXPECT_EQ(f.handed.size(), 1u);  // the last part is the caller's
}

TEST(MeetingRecorder, PausesDoNotCountAndTicksDuringARolloverStartNoSecond) {
  RecorderFixture f;
  ASSERT_EQ(runTask(f.rec->start()), MicStartResult::ok);
  f.source->feed(speechFor(1));
  f.rec->pause();
  f.advance(3 * MeetingRecorder::kSegmentMs);
  EXPECT_EQ(f.rec->segment(), 1);
  // The clock had not moved before the pause, so the three hours spent paused must leave the
  // recorded time at zero.
  EXPECT_EQ(f.rec->elapsedMs(), 0);
  f.rec->resume();
  // Not advance(), which would wait for the rollover to end; the second tick has to arrive while
  // it is still under way.
  f.now += MeetingRecorder::kSegmentMs;
  f.rec->tick();
  f.rec->tick();  // while the first rollover waits for the old ffmpeg
  waitUntil([&] { return !f.rec->busy(); });
  EXPECT_EQ(f.rec->segment(), 2);
  EXPECT_FALSE(QFileInfo::exists(f.seg(3)));
  // A stop right behind a rollover: the old part still goes on whole, the new one is returned.
  f.source->feed(speechFor(1));
  f.now += MeetingRecorder::kSegmentMs;
  f.rec->tick();
  const auto last = runTask(f.rec->stop());
  // The part closed by the rollover may be handed on after stop() has returned, so its arrival is
  // waited for separately.
  waitUntil([&] { return f.handed.size() == 2; });
  EXPECT_EQ(last, f.seg(3));
  ASSERT_EQ(f.handed.size(), 2u);
  EXPECT_EQ(f.handed[1].second, 2);
  EXPECT_NEAR(f.probedAtHandOn[1].seconds, 2.0, 0.15);  // one second of overlap, one of its own
}

TEST(MeetingRecorder, TwelveHoursEndTheRecordingAndTheLastPartIsHandedOn) {
  RecorderFixture f;
  ASSERT_EQ(runTask(f.rec->start()), MicStartResult::ok);
  const QByteArray second = speechFor(0.5);
  for (int h = 1; h <= 11; ++h) {
    f.source->feed(second);
    f.advance(MeetingRecorder::kSegmentMs);
  }
  EXPECT_EQ(f.rec->segment(), 12);
  f.source->feed(second);
  // The clock now stands one millisecond short of twelve hours; the single millisecond after it
  // must end the recording.
  f.advance(MeetingRecorder::kSegmentMs - 1);
  EXPECT_TRUE(f.rec->recording());
  f.advance(1);
  waitUntil([&] { return f.handed.size() == 12; });
  EXPECT_FALSE(f.rec->recording());
  ASSERT_EQ(f.handed.size(), 12u);
  // With no onLastSegment set, the twelfth part arrives through onSegment like the others, in
  // order.
  for (int n = 1; n <= 12; ++n) EXPECT_EQ(f.handed[n - 1], std::make_pair(f.seg(n), n));
  EXPECT_FALSE(QFileInfo::exists(f.seg(13)));
}

TEST(MeetingRecorder, AtTwelveHoursTheLastPartGoesToItsOwnHandler) {
  RecorderFixture f(false);
  std::vector<std::pair<QString, int>> last;
  // Once this handler is set, the twelfth part comes here only, and onSegment gets the eleven
  // before it.
  f.rec->onLastSegment = [&](const QString& file, int n) { last.emplace_back(file, n); };
  ASSERT_EQ(runTask(f.rec->start()), MicStartResult::ok);
  const QByteArray tenth = speechFor(0.1);
  for (int h = 1; h <= 12; ++h) {
    f.source->feed(tenth);
    f.advance(MeetingRecorder::kSegmentMs);
  }
  waitUntil([&] { return !last.empty(); });
  EXPECT_FALSE(f.rec->recording());
  EXPECT_EQ(f.handed.size(), 11u);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0], std::make_pair(f.seg(12, "wav"), 12));
}

TEST(MeetingRecorder, TheWavWayAndItsConversion) {
  RecorderFixture f(false);
  ASSERT_EQ(runTask(f.rec->start()), MicStartResult::ok);
  EXPECT_TRUE(f.debug.contains("meeting record: no OS AAC encoder and no ffmpeg, capturing wav"));
  f.source->feed(speechFor(2));
  f.advance(MeetingRecorder::kSegmentMs);
  // Without ffmpeg the finished part stays WAV.
  ASSERT_EQ(f.handed.size(), 1u);
  EXPECT_EQ(f.handed[0].first, f.seg(1, "wav"));
  // ffmpeg by the time the next part ends: converted, the WAV deleted.
  QDir().mkpath(f.dir.path() + "/nobin");
  // The link appears in the recorder's PATH folder in the middle of a recording, so the test
  // passes only if ffmpeg is looked for again after the start.
  QFile::link("/usr/bin/ffmpeg", f.dir.path() + "/nobin/ffmpeg");
  f.source->feed(speechFor(2));
  f.advance(MeetingRecorder::kSegmentMs);
  ASSERT_EQ(f.handed.size(), 2u);
  EXPECT_EQ(f.handed[1].first, f.seg(2));
  EXPECT_FALSE(QFileInfo::exists(f.seg(2, "wav")));
  EXPECT_EQ(f.probedAtHandOn[1].codec, "aac");
  // The WAV way has no overlap: two seconds fed give two seconds, where the PCM way would have put
  // the two seconds of the first part in front and given four.
  EXPECT_NEAR(f.probedAtHandOn[1].seconds, 2.0, 0.15);
  // An ffmpeg that fails keeps the WAV, which the stop returns.
  QFile::remove(f.dir.path() + "/nobin/ffmpeg");
  // The link has to be gone before this write, which would otherwise go through it to the system's
  // ffmpeg. The script's exit code and error text must both turn up in the debug line below.
  writeFile(f.dir.path() + "/nobin/ffmpeg", "#!/bin/sh\necho broken >&2\nexit 3\n", true);
  f.source->feed(speechFor(1));
  EXPECT_EQ(runTask(f.rec->stop()), f.seg(3, "wav"));
  EXPECT_TRUE(f.debug.filter("meeting record: ffmpeg exit 3: broken").size() == 1) << f.debug.join('\n').toStdString();
  EXPECT_FALSE(QFileInfo::exists(f.seg(3)));
}

TEST(MeetingRecorder, AStopBeforeAnyAudioAndACancel) {
  RecorderFixture f(false);
  ASSERT_EQ(runTask(f.rec->start()), MicStartResult::ok);
  // The fake returns no file when it was fed nothing, and the recorder has to pass that on as no
  // result.
  EXPECT_EQ(runTask(f.rec->stop()), std::nullopt);
  // Cancel deletes only the last part; the one handed on stays.
  ASSERT_EQ(runTask(f.rec->start()), MicStartResult::ok);
  f.source->feed(speechFor(1));
  f.advance(MeetingRecorder::kSegmentMs);
  f.source->feed(speechFor(1));
  runTask(f.rec->cancel());
  EXPECT_TRUE(QFileInfo::exists(f.seg(1, "wav")));
  EXPECT_FALSE(QFileInfo::exists(f.seg(2, "wav")));
  EXPECT_FALSE(f.rec->recording());
}

TEST(MeetingRecorder, StartResultsAndTheLevelFloor) {
  struct Case {
    const char* name;
    std::function<void(FakeSource&)> set;
    MicStartResult want;
  };
  const Case cases[] = {
      {"no permission after two checks", [](FakeSource& s) { s.permission = false; }, MicStartResult::denied},
      {"no input device", [](FakeSource& s) { s.devices.clear(); }, MicStartResult::noDevice},
      {"a device error", [](FakeSource& s) { s.startError = "AudioSource: DEVICE_INVALIDATED"; },
       MicStartResult::noDevice},
      {"any other error", [](FakeSource& s) { s.startError = "boom"; }, MicStartResult::denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The source exists before the start so that the case can set it.
    auto source = std::make_unique<FakeSource>();
    c.set(*source);
    // Ownership passes to the unique_ptr that makeSource builds, so makeSource may run only once
    // per case. The raw pointer is good for reading as long as the recorder keeps the source.
    FakeSource* raw = source.release();
    RecorderFixture g;
    // Replaces the fixture's own recorder with one that uses the prepared source; g.source
    // therefore stays null here and `raw` is used.
    g.rec = std::make_unique<MeetingRecorder>([&] {
      MeetingRecorderEnv x;
      x.makeSource = [raw] { return std::unique_ptr<AudioSource>(raw); };
      x.supportDir = g.dir.path();
      x.engineEnv.insert("PATH", "/usr/bin");
      x.monotonicMs = [&g] { return g.now; };
      x.localNow = [] { return QDateTime::currentDateTime(); };
      x.tickMs = 0;
      return x;
    }());
    EXPECT_EQ(runTask(g.rec->start()), c.want);
    EXPECT_FALSE(g.rec->recording());
    // Only the refused permission is meant: "boom" also ends as denied, but after the permission
    // was granted.
    if (c.want == MicStartResult::denied && !raw->startError) {
      EXPECT_EQ(raw->permissionAsked, 2);
    }
  }
  RecorderFixture f;
  ASSERT_EQ(runTask(f.rec->start()), MicStartResult::ok);
  EXPECT_EQ(runTask(f.rec->start()), MicStartResult::engineError);
  f.source->feed(QByteArray(3200, '\0'));  // silence: minus infinity dBFS
  f.rec->tick();
  // Silence has to land on a small floor above zero. The fake's amplitudeDb() never changes, so
  // the rise after the speech below can only come from the PCM samples.
  EXPECT_DOUBLE_EQ(f.rec->level(), 0.001);
  f.source->feed(speechFor(0.2));
  f.rec->tick();
  EXPECT_GT(f.rec->level(), 0.01);
  runTask(f.rec->stop());
}

}  // namespace
}  // namespace torvane::app
