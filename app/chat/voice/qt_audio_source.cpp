// The microphone through Qt Multimedia: QAudioSource streams the PCM, QMediaRecorder writes the
// file ways. Linux asks no permission.
#include <QAudioDevice>
#include <QAudioInput>
#include <QAudioSource>
#include <QCoroSignal>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QUrl>

#include "app/chat/voice/meeting_recorder.h"

namespace torvane::app {

namespace {

// A non-null `audio_` marks the PCM way as in use until stop() drops it. The session, its input
// and its recorder are built by the first startFile() and reused for later files, so there the
// recorder's state tells whether a file is being written. A failed start throws inside the
// coroutine and reaches the caller when it awaits the task.
class QtAudioSource : public AudioSource {
 public:
  QCoro::Task<bool> hasPermission() override { co_return true; }

  QStringList inputDevices() override {
    QStringList out;
    for (const QAudioDevice& d : QMediaDevices::audioInputs()) out << d.description();
    return out;
  }

  bool aacEncoderSupported() override {
    // The container is fixed to MPEG-4 audio, so the answer is about AAC encoded into that
    // container by the multimedia backend in use.
    QMediaFormat f(QMediaFormat::Mpeg4Audio);
    return f.supportedAudioCodecs(QMediaFormat::Encode).contains(QMediaFormat::AudioCodec::AAC);
  }

  QCoro::Task<void> startFile(QString path, bool wav) override {
    if (!session_) {
      session_ = std::make_unique<QMediaCaptureSession>();
      input_ = std::make_unique<QAudioInput>();
      recorder_ = std::make_unique<QMediaRecorder>();
      session_->setAudioInput(input_.get());
      session_->setRecorder(recorder_.get());
    }
    QMediaFormat f(wav ? QMediaFormat::Wave : QMediaFormat::Mpeg4Audio);
    f.setAudioCodec(wav ? QMediaFormat::AudioCodec::Wave : QMediaFormat::AudioCodec::AAC);
    recorder_->setMediaFormat(f);
    recorder_->setAudioSampleRate(16000);
    recorder_->setAudioChannelCount(1);
    // WAV is uncompressed and takes no bit rate. For AAC, 32000 bit/s is 4000 bytes a second,
    // about 14.4 MB for a one-hour segment.
    if (!wav) recorder_->setAudioBitRate(32000);
    recorder_->setOutputLocation(QUrl::fromLocalFile(path));
    recorder_->record();
    if (recorder_->error() != QMediaRecorder::NoError) {
      throw std::runtime_error(recorder_->errorString().toStdString());
    }
    co_return;
  }

  QCoro::Task<void> startPcm(std::function<void(const QByteArray&)> onChunk,
                             std::function<void(const QString&)> onError) override {
    QAudioFormat fmt;
    fmt.setSampleRate(16000);
    fmt.setChannelCount(1);
    fmt.setSampleFormat(QAudioFormat::Int16);
    const QAudioDevice dev = QMediaDevices::defaultAudioInput();
    // The word "device" in the message matters: MeetingRecorder::classifyStartError sorts start
    // errors by it.
    if (dev.isNull()) throw std::runtime_error("no input device");
    audio_ = std::make_unique<QAudioSource>(dev, fmt);
    QIODevice* io = audio_->start();
    if (!io) throw std::runtime_error("the audio source did not start");
    // `io` belongs to the audio source and is the connection's context, so delivery ends when the
    // source goes. A chunk is whatever has gathered by then, so sizes vary.
    QObject::connect(io, &QIODevice::readyRead, io, [io, onChunk] { onChunk(io->readAll()); });
    QObject::connect(audio_.get(), &QAudioSource::stateChanged, audio_.get(), [this, onError](QAudio::State) {
      // The state also changes on a plain suspend or stop, so error() picks out the failures;
      // `audio_` is already null while reset() destroys the source.
      if (audio_ && audio_->error() != QAudio::NoError) onError(QStringLiteral("audio error %1").arg(audio_->error()));
    });
    co_return;
  }

  void pause() override {
    if (audio_) audio_->suspend();
    if (recorder_ && recorder_->recorderState() == QMediaRecorder::RecordingState) recorder_->pause();
  }
  void resume() override {
    if (audio_) audio_->resume();
    // record() on a stopped recorder would begin a new recording, hence the check for the paused
    // state.
    if (recorder_ && recorder_->recorderState() == QMediaRecorder::PausedState) recorder_->record();
  }

  QCoro::Task<std::optional<QString>> stop() override {
    if (audio_) {
      audio_->stop();
      audio_.reset();
      co_return std::nullopt;
    }
    if (!recorder_ || recorder_->recorderState() == QMediaRecorder::StoppedState) co_return std::nullopt;
    recorder_->stop();
    if (recorder_->recorderState() != QMediaRecorder::StoppedState) {
      // The recorder may still be finishing the file; the wait ends at its next state change or
      // after ten seconds.
      co_await qCoro(recorder_.get(), &QMediaRecorder::recorderStateChanged, std::chrono::seconds(10));
    }
    const QString file = recorder_->actualLocation().toLocalFile();
    co_return file.isEmpty() ? std::nullopt : std::optional<QString>(file);
  }

  double amplitudeDb() override { return -std::numeric_limits<double>::infinity(); }

 private:
  std::unique_ptr<QAudioSource> audio_;
  std::unique_ptr<QMediaCaptureSession> session_;
  std::unique_ptr<QAudioInput> input_;
  std::unique_ptr<QMediaRecorder> recorder_;
};

}  // namespace

std::unique_ptr<AudioSource> makeQtAudioSource() { return std::make_unique<QtAudioSource>(); }

}  // namespace torvane::app
