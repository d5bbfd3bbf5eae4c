/*
 * Records the microphone as a row of numbered segment files and passes each finished one on while
 * the next is being written. Sound is either piped as PCM into an ffmpeg child or written to a
 * file by the source itself, as m4a or wav. After start(), tick() drives everything: it updates
 * the meter, starts a rollover when a segment is full and stops the recording at the time limit.
 * Rollover and stop are coroutines that share path_, proc_ and segment_, and the flags rotating_,
 * swapping_ and stopping_ keep them from disturbing each other.
 */
#include "app/chat/voice/meeting_recorder.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>
#include <QtDebug>
#include <cmath>

#include "app/chat/engines/stt_engine.h"
#include "app/core/detached.h"
#include "app/core/support_dir.h"

namespace torvane::app {

namespace {


bool isWav(const QString& path) { return path.endsWith(QLatin1String(".wav"), Qt::CaseInsensitive); }

}  // namespace

MeetingRecorderEnv MeetingRecorderEnv::appDefaults() {
  MeetingRecorderEnv e;
  e.supportDir = torvane::app::supportDir().value_or(QString());
  // Counts from the first call and ignores changes of the system time, so they cannot stretch or
  // shorten a segment.
  e.monotonicMs = [] {
    static QElapsedTimer t = [] {
      QElapsedTimer x;
      x.start();
      return x;
    }();
    return t.elapsed();
  };
  e.localNow = [] { return QDateTime::currentDateTime(); };
  e.debug = [](const QString& line) { qDebug().noquote() << line; };
  return e;
}

MeetingRecorder::MeetingRecorder(MeetingRecorderEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {
  clock_.now = env_.monotonicMs;
  dir_ = env_.supportDir + QStringLiteral("/qo_recordings");
}

MeetingRecorder::~MeetingRecorder() {
  // An ffmpeg still running is killed, not finished, and its segment is not handed on.
  if (proc_) {
    proc_->kill();
    proc_->waitForFinished(2000);
  }
}

std::function<void(QString)> MeetingRecorder::debugLog() const {
  // Copies the callback instead of capturing this, so a detached task can hold the logger on its
  // own.
  return [d = env_.debug](QString line) {
    if (d) d(line);
  };
}

void MeetingRecorder::debug(const QString& line) const {
  if (env_.debug) env_.debug(line);
}

// levelRaw_ runs up to 12000, so 6000 reads as 0.5.
double MeetingRecorder::level() const { return std::clamp(levelRaw_ / 12000.0, 0.0, 1.0); }

QString MeetingRecorder::segmentPath(const QString& dir, const QString& base, int n, const QString& ext) {
  // Number 3 with "m4a" gives "<dir>/<base>_p03.m4a"; the zero padding keeps the files in order
  // when sorted by name.
  return dir + QLatin1Char('/') + base + QStringLiteral("_p%1.").arg(n, 2, 10, QLatin1Char('0')) + ext;
}

// Looks for known phrases in any letter case: "No such device" gives noDevice. An error that
// matches none of them counts as denied.
MicStartResult MeetingRecorder::classifyStartError(const QString& error) {
  const QString e = error.toLower();
  for (const char* w :
       {"no device", "no such device", "device not found", "not found", "device_invalidated", "no input"}) {
    if (e.contains(QLatin1String(w))) return MicStartResult::noDevice;
  }
  return MicStartResult::denied;
}

QCoro::Task<MicStartResult> MeetingRecorder::start() {
  // Also refused during a stop, which still needs path_ and segment_.
  if (recording_ || stopping_) co_return MicStartResult::engineError;
  // The source is made once and kept for later recordings.
  if (!source_) source_ = env_.makeSource();
  bool allowed = co_await source_->hasPermission();
  // A first "no" is asked once more before it counts.
  if (!allowed) allowed = co_await source_->hasPermission();
  if (!allowed) co_return MicStartResult::denied;
  QDir().mkpath(dir_);
  base_ = QStringLiteral("회의녹음_") + env_.localNow().toString(QStringLiteral("yyMMdd-HHmmss"));
  segment_ = 1;
  segmentStart_ = 0;
  // Otherwise the first rollover could put sound from an earlier recording into the new segment.
  tail_.clear();
  tailBytes_ = 0;
  const MicStartResult r = co_await _startDesktop();
  if (r != MicStartResult::ok) co_return r;
  // Set only after capture has begun, so a failed start leaves tick(), pause() and stop() without
  // effect.
  recording_ = true;
  paused_ = false;
  elapsedMs_ = 0;
  ticker_.reset();
  // With tickMs at 0 no timer runs, and the meter, rollover and time limit then depend on
  // something else calling tick().
  if (env_.tickMs > 0) {
    ticker_ = std::make_unique<QTimer>();
    connect(ticker_.get(), &QTimer::timeout, this, &MeetingRecorder::tick);
    ticker_->start(env_.tickMs);
  }
  emit changed();
  co_return MicStartResult::ok;
}

// Prefers ffmpeg when it is found. Without it the source writes m4a if the system has an AAC
// encoder, and otherwise wav, which is transcoded once the segment is finished.
QCoro::Task<MicStartResult> MeetingRecorder::_startDesktop() {
  try {
    if (source_->inputDevices().isEmpty()) co_return MicStartResult::noDevice;
  } catch (const std::exception&) {
    // A failed listing does not stop the start.
  }
  std::optional<QString> error;
  try {
    ffmpeg_ = findFfmpeg(env_.engineEnv);
    pcm_ = false;
    wavWay_ = false;
    if (!ffmpeg_ && source_->aacEncoderSupported()) {
      const QString p = segmentPath(dir_, base_, 1, QStringLiteral("m4a"));
      co_await source_->startFile(p, false);
      path_ = p;
    } else if (!ffmpeg_) {
      debug(QStringLiteral("meeting record: no OS AAC encoder and no ffmpeg, capturing wav"));
      const QString p = segmentPath(dir_, base_, 1, QStringLiteral("wav"));
      co_await source_->startFile(p, true);
      path_ = p;
      wavWay_ = true;
    } else {
      const QString p = segmentPath(dir_, base_, 1, QStringLiteral("m4a"));
      QProcess* proc = _spawnFfmpeg(p);
      try {
        co_await source_->startPcm([this](const QByteArray& c) { onPcm(c); },
                                   [this](const QString& e) {
                                     debug(QStringLiteral("meeting record pcm stream: ") + e);
                                   });
      } catch (...) {
        // proc_ is set only after the stream has started, so a child whose stream failed is ended
        // and deleted here before the error goes to the outer catch.
        proc->kill();
        proc->waitForFinished(2000);
        delete proc;
        throw;
      }
      proc_ = proc;
      path_ = p;
      pcm_ = true;
    }
    // Started after the capture is running, so the time spent on setup does not count as recorded.
    clock_.reset();
    clock_.start();
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  if (error) {
    debug(QStringLiteral("meeting record start failed: ") + *error);
    path_.reset();
    co_return classifyStartError(*error);
  }
  co_return MicStartResult::ok;
}

// Expects raw 16-bit mono samples at 16 kHz on stdin. The output is fragmented MP4 with its header
// first and a fragment about every 10 seconds (10000000 microseconds), so a file cut short stays
// readable up to its last full fragment. Blocks for up to 10 seconds while the child starts, and
// throws if it does not.
QProcess* MeetingRecorder::_spawnFfmpeg(const QString& out) {
  auto* p = new QProcess(this);
  connect(p, &QProcess::readyReadStandardError, p, [this, p] {
    const QString text = QString::fromUtf8(p->readAllStandardError()).trimmed();
    if (!text.isEmpty()) debug(QStringLiteral("meeting record ffmpeg: ") + text);
  });
  p->start(*ffmpeg_, {QStringLiteral("-y"),
                      QStringLiteral("-hide_banner"),
                      QStringLiteral("-loglevel"),
                      QStringLiteral("error"),
                      QStringLiteral("-f"),
                      QStringLiteral("s16le"),
                      QStringLiteral("-ar"),
                      QStringLiteral("16000"),
                      QStringLiteral("-ac"),
                      QStringLiteral("1"),
                      QStringLiteral("-i"),
                      QStringLiteral("pipe:0"),
                      QStringLiteral("-c:a"),
                      QStringLiteral("aac"),
                      QStringLiteral("-b:a"),
                      QStringLiteral("32k"),
                      QStringLiteral("-movflags"),
                      QStringLiteral("+empty_moov+default_base_moof"),
                      QStringLiteral("-frag_duration"),
                      QStringLiteral("10000000"),
                      out});
  if (!p->waitForStarted(10000)) {
    const QString e = p->errorString();
    delete p;
    throw std::runtime_error(("ffmpeg: " + e).toStdString());
  }
  return p;
}

void MeetingRecorder::onPcm(const QByteArray& chunk) {
  if (proc_ && proc_->write(chunk) < 0) debug(QStringLiteral("meeting record ffmpeg stdin: ") + proc_->errorString());
  tail_.push_back(chunk);
  tailBytes_ += chunk.size();
  // Drops the oldest chunk only while the others still hold kTailBytes. With a limit of 100 and
  // chunks of 40, three chunks stay (120 - 40 is too little), and a fourth pushes out the first
  // (160 - 40 = 120).
  while (tail_.size() >= 2 && tailBytes_ - tail_.front().size() >= kTailBytes) {
    tailBytes_ -= tail_.front().size();
    tail_.pop_front();
  }
  // The level: the chunk's RMS in dBFS.
  const auto* s = reinterpret_cast<const qint16*>(chunk.constData());
  const qsizetype n = chunk.size() / 2;
  // An empty chunk leaves the last reading in place.
  if (n > 0) {
    double sum = 0;
    for (qsizetype i = 0; i < n; ++i) sum += double(s[i]) * s[i];
    const double rms = std::sqrt(sum / n) / 32768.0;
    // Samples all at 16384 have an RMS of 0.5, about -6 dB. Pure silence has no logarithm, so it
    // becomes minus infinity, which tick() raises to -60.
    pcmDb_ = rms > 0 ? 20 * std::log10(rms) : -std::numeric_limits<double>::infinity();
  }
}

void MeetingRecorder::tick() {
  if (!recording_ || stopping_) return;
  // clock_ stands still during a pause, so only recorded time counts towards the limits below.
  elapsedMs_ = clock_.elapsed();
  if (!paused_ && source_) {
    try {
      double db = pcm_ ? pcmDb_ : source_->amplitudeDb();
      db = std::isfinite(db) ? std::clamp(db, -60.0, 0.0) : -60.0;
      // Turns decibels back into a linear value: -20 dB gives 0.1 * 12000 = 1200, and the floor of
      // -60 dB gives 12.
      levelRaw_ = static_cast<int>(std::lround(std::pow(10.0, db / 20.0) * 12000));
    } catch (const std::exception&) {
      levelRaw_ = 0;  // no reading this tick: the meter shows silence
    }
  }
  // The last rollover goes from segment 11 to 12; segment 12 then runs until the stop.
  if (!paused_ && !rotating_ && segment_ <= 11 && elapsedMs_ - segmentStart_ >= kSegmentMs) {
    // Set before the task starts, so that the next tick cannot begin a second rollover.
    rotating_ = true;
    detach(_rotateDesktop(), QStringLiteral("meeting record: rollover"), debugLog());
    return;
  }
  if (elapsedMs_ < kMaxDurationMs) {
    emit changed();
    return;
  }
  if (rotating_) return;  // the stop comes at the next tick, after the rollover's swap
  // Twelve hours: the recorder stops itself and hands the last segment on as the last.
  detach(stopInner(true), QStringLiteral("meeting record: twelve-hour stop"), debugLog());
}

// With ffmpeg, the new encoder is running before the old one is let go, and the two files overlap
// by the tail. Without it, the source has to stop before it can start the next file. In both ways
// path_ changes only once the new segment has started, so after a failure it still names the old
// one.
QCoro::Task<void> MeetingRecorder::_rotateDesktop() {
  const int n = segment_ + 1;
  const std::optional<QString> old = path_;
  QProcess* oldProc = nullptr;
  std::optional<QString> error;
  // stopInner() waits while this is set, so it never sees path_ and proc_ halfway through the
  // change.
  swapping_ = true;
  try {
    if (proc_ && ffmpeg_) {
      const QString next = segmentPath(dir_, base_, n, QStringLiteral("m4a"));
      QProcess* fresh = _spawnFfmpeg(next);
      // The new segment begins with the last three seconds of the old one.
      for (const QByteArray& c : tail_) fresh->write(c);
      oldProc = proc_;
      proc_ = fresh;
      path_ = next;
    } else if (source_) {
      const bool wav = old && isWav(*old);
      co_await source_->stop();
      const QString next = segmentPath(dir_, base_, n, wav ? QStringLiteral("wav") : QStringLiteral("m4a"));
      co_await source_->startFile(next, wav);
      path_ = next;
    }
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  // Must be cleared before the stopInner() call below, which would otherwise wait for it forever.
  swapping_ = false;
  if (error) {
    debug(QStringLiteral("meeting record: segment rollover failed: ") + *error);
    rotating_ = false;
    co_await stopInner(false);
    co_return;
  }
  segment_ = n;
  // The next segment's length is measured from here.
  segmentStart_ = clock_.elapsed();
  emit changed();
  // The old segment is complete only once its ffmpeg has written its last fragment and ended.
  if (oldProc) {
    // Meanwhile onPcm() already feeds the new encoder, so recording goes on during this wait.
    const int code = co_await finishFfmpeg(oldProc);
    if (code != 0) debug(QStringLiteral("meeting record: ffmpeg exit %1").arg(code));
  }
  if (old) co_await _handOff(*old, n - 1);
  // Held until the hand-off, including any transcoding, is over, so two rollovers never overlap.
  rotating_ = false;
}

// Closing stdin tells ffmpeg that the input has ended, so it writes out the rest and exits.
// Returns its exit code, or -1 after a crash or a timeout. The process object is scheduled for
// deletion on every path, so the caller must not use it afterwards.
QCoro::Task<int> MeetingRecorder::finishFfmpeg(QProcess* p) {
  p->closeWriteChannel();
  int code = -1;
  // A process that has already ended sends no further finished signal, and waiting for one would
  // use up the whole limit.
  if (p->state() != QProcess::NotRunning) {
    const auto done = co_await qCoro(p, &QProcess::finished, std::chrono::milliseconds(env_.ffmpegExitLimitMs));
    if (!done && p->state() != QProcess::NotRunning) {
      p->kill();
      p->waitForFinished(5000);
      p->deleteLater();
      co_return -1;
    }
  }
  code = p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1;
  p->deleteLater();
  co_return code;
}

// Skips a file that does not exist and passes a wav on as m4a where transcoding works. The last
// segment goes to onLastSegment if that is set, otherwise to onSegment like the others.
QCoro::Task<void> MeetingRecorder::_handOff(QString file, int number, bool last) {
  if (!QFileInfo::exists(file)) co_return;
  if (isWav(file)) file = co_await _transcodeToM4a(file);
  const auto& handler = last && onLastSegment ? onLastSegment : onSegment;
  if (!handler) co_return;
  try {
    handler(file, number);
  } catch (const std::exception& e) {
    // A throwing handler is only logged, so the rollover that called this can still clear
    // rotating_.
    debug(QStringLiteral("meeting record: segment hand-off failed: ") + QString::fromUtf8(e.what()));
  }
}

// Returns the m4a, or the untouched wav if anything fails, so the caller gets a usable path either
// way.
QCoro::Task<QString> MeetingRecorder::_transcodeToM4a(QString wav) {
  const auto ffmpeg = findFfmpeg(env_.engineEnv);
  if (!ffmpeg) {
    debug(QStringLiteral("meeting record: ffmpeg not installed, keeping wav ") + wav);
    co_return wav;
  }
  // Cuts the four characters of ".wav": "a_p02.wav" becomes "a_p02.m4a".
  const QString target = wav.left(wav.size() - 4) + QStringLiteral(".m4a");
  QProcess p;
  p.start(*ffmpeg, {QStringLiteral("-y"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                    QStringLiteral("error"), QStringLiteral("-i"), wav, QStringLiteral("-ac"), QStringLiteral("1"),
                    QStringLiteral("-ar"), QStringLiteral("16000"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                    QStringLiteral("-b:a"), QStringLiteral("32k"), target});
  if (!p.waitForStarted(10000)) {
    debug(QStringLiteral("meeting record: transcode failed: ") + p.errorString());
    co_return wav;
  }
  if (p.state() != QProcess::NotRunning) {
    co_await qCoro(&p, &QProcess::finished, std::chrono::milliseconds(env_.ffmpegExitLimitMs));
  }
  // Still running after the limit: it has to end before p is destroyed with this coroutine.
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished(5000);
  }
  const int code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  // The wav is deleted only after a clean exit and a target that is not empty.
  if (code == 0 && QFileInfo(target).size() > 0) {
    QFile::remove(wav);
    co_return target;
  }
  debug(QStringLiteral("meeting record: ffmpeg exit %1: ").arg(code) + QString::fromUtf8(p.readAllStandardError()));
  // Removes a partial m4a so that it cannot be taken for the finished segment.
  QFile::remove(target);
  co_return wav;
}

QCoro::Task<std::optional<QString>> MeetingRecorder::_stopDesktop() {
  std::optional<QString> returned;
  // The source stops first, so no more chunks arrive once the encoder's input is closed.
  if (source_) returned = co_await source_->stop();
  if (!proc_) co_return returned ? returned : path_;
  QProcess* p = proc_;
  // Cleared before the wait, because finishFfmpeg() deletes the process and onPcm() or the
  // destructor must not reach it through proc_.
  proc_ = nullptr;
  const int code = co_await finishFfmpeg(p);
  if (code != 0) debug(QStringLiteral("meeting record: ffmpeg exit %1").arg(code));
  co_return path_;
}

// Returns the last segment's file; earlier ones have gone to onSegment at their rollovers. Empty
// if nothing was being recorded or the file is missing.
QCoro::Task<std::optional<QString>> MeetingRecorder::stop() { co_return co_await stopInner(false); }

// With handOnLast the last segment goes to a handler and the result is empty; otherwise the caller
// receives the path.
QCoro::Task<std::optional<QString>> MeetingRecorder::stopInner(bool handOnLast) {
  if (!recording_ || stopping_) co_return std::nullopt;
  stopping_ = true;
  // A rollover between its old and new segment finishes that step first.
  while (swapping_) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
  const std::optional<QString> got = co_await _stopDesktop();
  // Copied now, since a new start() may reset segment_ while the hand-off below is still waiting.
  const int last = segment_;
  clock_.stop();
  path_.reset();
  ticker_.reset();
  recording_ = false;
  paused_ = false;
  levelRaw_ = 0;
  // From here a new recording may begin; the slow transcoding below works on local values only.
  stopping_ = false;
  emit changed();
  if (!got || !QFileInfo::exists(*got)) co_return std::nullopt;
  if (handOnLast) {
    co_await _handOff(*got, last, true);
    co_return std::nullopt;
  }
  QString file = *got;
  if (isWav(file)) {
    file = co_await _transcodeToM4a(file);
    emit changed();
  }
  co_return file;
}

// Deletes only the last segment. Those already handed on at a rollover stay.
QCoro::Task<void> MeetingRecorder::cancel() {
  if (const auto f = co_await stop()) QFile::remove(*f);
}

void MeetingRecorder::pause() {
  if (!recording_ || paused_) return;
  if (source_) source_->pause();
  // Paused time counts neither towards the segment length nor towards the twelve hours.
  clock_.stop();
  paused_ = true;
  emit changed();
}

void MeetingRecorder::resume() {
  if (!recording_ || !paused_) return;
  if (source_) source_->resume();
  // Started without a reset, so the time recorded before the pause is kept.
  clock_.start();
  paused_ = false;
  emit changed();
}

}  // namespace torvane::app
