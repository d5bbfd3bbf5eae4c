#pragma once
// The meeting recorder: the microphone recorded in one-hour segments (at most twelve), as 16 kHz
// mono AAC .m4a files under <support>/qo_recordings. Preferred way: raw PCM piped into ffmpeg;
// else the audio library's AAC encoder; else WAV, converted when ffmpeg is there by then. Each
// finished segment but the last goes to onSegment once its file is complete.
#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <deque>
#include <limits>
#include <functional>
#include <memory>
#include <optional>

class QProcess;
class QTimer;

namespace torvane::app {

// The microphone as the recorder needs it. The file ways write the file themselves; the PCM way
// delivers 16-bit little-endian 16 kHz mono chunks.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual QCoro::Task<bool> hasPermission() = 0;
  // The input devices' names; may throw.
  virtual QStringList inputDevices() = 0;
  virtual bool aacEncoderSupported() = 0;
  // AAC-LC 32 kbit/s 16 kHz mono into `path` (.m4a), or WAV 16 kHz mono when `wav`.
  virtual QCoro::Task<void> startFile(QString path, bool wav) = 0;
  virtual QCoro::Task<void> startPcm(std::function<void(const QByteArray&)> onChunk,
                                     std::function<void(const QString&)> onError) = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  // Ends what runs; the file it wrote, if it knows one.
  virtual QCoro::Task<std::optional<QString>> stop() = 0;
  // The input level in dBFS of the file ways (the PCM way's level comes from its chunks).
  virtual double amplitudeDb() = 0;
};

// Qt Multimedia: QAudioSource for the PCM stream, QMediaRecorder for the file ways.
std::unique_ptr<AudioSource> makeQtAudioSource();

enum class MicStartResult { ok, denied, noDevice, engineError };

struct MeetingRecorderEnv {
  std::function<std::unique_ptr<AudioSource>()> makeSource = makeQtAudioSource;
  QString supportDir;
  QProcessEnvironment engineEnv = QProcessEnvironment::systemEnvironment();  // ffmpeg lookup
  std::function<qint64()> monotonicMs;                                       // the stopwatch's time
  std::function<QDateTime()> localNow;                                       // names the recording
  int tickMs = 1000;                                                         // 0: no timer (tests tick by hand)
  int ffmpegExitLimitMs = 120000;
  std::function<void(const QString&)> debug;  // diagnostic lines
  static MeetingRecorderEnv appDefaults();
};

class MeetingRecorder : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool recording READ recording NOTIFY changed)
  Q_PROPERTY(bool paused READ paused NOTIFY changed)
  Q_PROPERTY(qint64 elapsedMs READ elapsedMs NOTIFY changed)
  Q_PROPERTY(int segment READ segment NOTIFY changed)
  Q_PROPERTY(double level READ level NOTIFY changed)

 public:
  static constexpr qint64 kSegmentMs = 3600LL * 1000;
  static constexpr qint64 kMaxDurationMs = 12 * kSegmentMs;
  static constexpr int kTailBytes = 96000;  // three seconds of 16 kHz 16-bit mono

  explicit MeetingRecorder(MeetingRecorderEnv env, QObject* parent = nullptr);
  ~MeetingRecorder() override;

  bool recording() const { return recording_; }
  bool paused() const { return paused_; }
  qint64 elapsedMs() const { return elapsedMs_; }
  int segment() const { return segment_; }
  double level() const;
  // Gets each finished segment but the last, with its number.
  std::function<void(const QString& file, int number)> onSegment;
  // Gets the last segment when the recorder stops itself at the twelve-hour limit (without it,
  // onSegment does).
  std::function<void(const QString& file, int number)> onLastSegment;

  QCoro::Task<MicStartResult> start();
  // The last segment's file (.m4a when it could be made), or none.
  QCoro::Task<std::optional<QString>> stop();
  // Stops and deletes the last segment's file.
  QCoro::Task<void> cancel();
  void pause();
  void resume();

  // One tick (the timer's work; tests call it).
  void tick();
  // A rollover or a stop's wait is under way.
  bool busy() const { return rotating_ || stopping_; }
  static QString segmentPath(const QString& dir, const QString& base, int n, const QString& ext);
  // "device" words give noDevice, anything else denied.
  static MicStartResult classifyStartError(const QString& error);

 signals:
  void changed();

 private:
  struct Stopwatch {
    std::function<qint64()> now;
    qint64 total = 0;
    std::optional<qint64> since;
    qint64 elapsed() const { return total + (since ? now() - *since : 0); }
    void start() {
      if (!since) since = now();
    }
    void stop() {
      if (since) total += now() - *since;
      since.reset();
    }
    void reset() {
      total = 0;
      since.reset();
    }
  };
  QCoro::Task<MicStartResult> _startDesktop();
  QProcess* _spawnFfmpeg(const QString& out);
  void onPcm(const QByteArray& chunk);
  QCoro::Task<void> _rotateDesktop();
  QCoro::Task<void> _handOff(QString file, int number, bool last = false);
  QCoro::Task<QString> _transcodeToM4a(QString wav);
  QCoro::Task<std::optional<QString>> _stopDesktop();
  QCoro::Task<std::optional<QString>> stopInner(bool handOnLast);
  // Closes `p`'s input and waits for its end (killed after the limit); its exit code.
  QCoro::Task<int> finishFfmpeg(QProcess* p);
  void debug(const QString& line) const;
  std::function<void(QString)> debugLog() const;

  MeetingRecorderEnv env_;
  std::unique_ptr<AudioSource> source_;
  Stopwatch clock_;
  bool recording_ = false;
  bool paused_ = false;
  qint64 elapsedMs_ = 0;
  int segment_ = 1;
  std::optional<QString> path_;
  QString dir_;
  QString base_;
  qint64 segmentStart_ = 0;
  std::optional<QString> ffmpeg_;
  bool wavWay_ = false;
  std::deque<QByteArray> tail_;
  qsizetype tailBytes_ = 0;
  QProcess* proc_ = nullptr;
  bool pcm_ = false;
  double pcmDb_ = -std::numeric_limits<double>::infinity();
  int levelRaw_ = 0;
  std::unique_ptr<QTimer> ticker_;
  bool rotating_ = false;
  bool swapping_ = false;  // a rollover is between the old segment and the new one
  bool stopping_ = false;
};

}  // namespace torvane::app
