/*
 * Turns microphone audio into words in sessions. listen() opens the default input, onAudio() cuts
 * what arrives into short steps, and step() feeds them to SphinxDecoder, reports partial text and
 * checks the time limits. The decoder splits a session into utterances at silences and joins their
 * texts. endSession() is the one way out of a running session, whether by limit, stop() or a new
 * listen(). Handlers may call back into the recognizer, so code that runs after a handler compares
 * session_ with the number it saw before.
 */
#include "app/core/platform/speech/pocketsphinx_recognizer.h"

#include <pocketsphinx.h>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QFileInfo>
#include <QMediaDevices>
#include <QPointer>
#include <QStringList>
#include <algorithm>

namespace torvane::app {

// ---- the decoder -------------------------------------------------------------------------------

struct SphinxDecoder::Impl {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  // Texts of the utterances already closed in this session, in spoken order.
  QStringList done;
  bool inUtt = false;
  // Speech was detected in the open utterance, so the next silence closes it.
  bool heard = false;

  QString hyp() const {
    int32 score = 0;
    const char* h = ps_get_hyp(ps, &score);
    return h ? QString::fromUtf8(h).trimmed() : QString();
  }
  // With "hello world" in done and "this is" running, the result is "hello world this is".
  QString words(const QString& running) const {
    QStringList all = done;
    if (!running.isEmpty()) all << running;
    return all.join(QLatin1Char(' '));
  }
};

SphinxDecoder::Model SphinxDecoder::defaultModel() {
  const QString dir = QStringLiteral("/usr/share/pocketsphinx/model/en-us");
  return {dir + QStringLiteral("/en-us"), dir + QStringLiteral("/en-us.lm.bin"),
          dir + QStringLiteral("/cmudict-en-us.dict")};
}

bool SphinxDecoder::present(const Model& m) {
  return QFileInfo(m.acoustic).isDir() && QFileInfo(m.languageModel).isFile() && QFileInfo(m.dictionary).isFile();
}

SphinxDecoder::SphinxDecoder(const Model& m) : d_(std::make_unique<Impl>()) {
  // Without a complete model ps stays null; ok() reports that and the other methods check it
  // before they use the decoder.
  if (!present(m)) return;
  const QByteArray hmm = m.acoustic.toUtf8(), lm = m.languageModel.toUtf8(), dict = m.dictionary.toUtf8();
  d_->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(), "-dict",
                           dict.constData(), "-logfn", "/dev/null", nullptr);
  if (d_->config) d_->ps = ps_init(d_->config);
}

SphinxDecoder::~SphinxDecoder() {
  if (d_->ps) {
    if (d_->inUtt) ps_end_utt(d_->ps);
    ps_free(d_->ps);
  }
  // ps_init() holds a reference of its own to the config, so this one is released separately.
  if (d_->config) cmd_ln_free_r(d_->config);
}

bool SphinxDecoder::ok() const { return d_->ps != nullptr; }

void SphinxDecoder::begin() {
  if (!d_->ps) return;
  // An utterance left open must be ended before ps_start_utt() can begin another.
  if (d_->inUtt) ps_end_utt(d_->ps);
  d_->done.clear();
  d_->heard = false;
  d_->inUtt = ps_start_utt(d_->ps) == 0;
}

bool SphinxDecoder::inSpeech() const { return d_->ps && d_->inUtt && ps_get_in_speech(d_->ps); }

QString SphinxDecoder::feed(const qint16* samples, qsizetype count) {
  // Without an open utterance the samples are dropped and only the finished words come back.
  if (!d_->ps || !d_->inUtt) return d_->words({});
  ps_process_raw(d_->ps, samples, static_cast<size_t>(count), FALSE, FALSE);
  if (ps_get_in_speech(d_->ps)) {
    d_->heard = true;
    return d_->words(d_->hyp());
  }
  // Silence before the first word leaves the utterance open; only silence after speech closes it.
  if (d_->heard) {
    // The utterance is over: its best hypothesis joins the session's words.
    ps_end_utt(d_->ps);
    const QString h = d_->hyp();
    if (!h.isEmpty()) d_->done << h;
    d_->heard = false;
    // Opens the next utterance at once, so that the session goes on with the samples that follow.
    d_->inUtt = ps_start_utt(d_->ps) == 0;
  }
  return d_->words({});
}

QString SphinxDecoder::finish() {
  if (!d_->ps || !d_->inUtt) return d_->words({});
  ps_end_utt(d_->ps);
  d_->inUtt = false;
  // The text is built before done is cleared; a second finish() therefore returns an empty text.
  const QString out = d_->words(d_->hyp());
  d_->done.clear();
  d_->heard = false;
  return out;
}

// ---- the recognizer ----------------------------------------------------------------------------

namespace {

// An empty locale id counts as the packaged English one.
bool packagedLocale(const QString& id) {
  return id.isEmpty() || id.compare(QLatin1String("en_US"), Qt::CaseInsensitive) == 0 ||
         id.compare(QLatin1String("en-US"), Qt::CaseInsensitive) == 0 ||
         id.compare(QLatin1String("en"), Qt::CaseInsensitive) == 0;
}

constexpr int kRate = 16000;

class PocketsphinxRecognizer : public QObject, public SpeechRecognizer {
 public:
  explicit PocketsphinxRecognizer(PocketsphinxEnv env) : env_(std::move(env)) {
    if (!env_.hasInput) env_.hasInput = [] { return !QMediaDevices::audioInputs().isEmpty(); };
  }
  ~PocketsphinxRecognizer() override { closeAudio(); }

  QCoro::Task<bool> initialize(ErrorHandler onError, StatusHandler onStatus) override {
    // The handlers are stored before the checks: listen() with an unpackaged locale reports
    // through them even when this returned false.
    onError_ = std::move(onError);
    onStatus_ = std::move(onStatus);
    if (!SphinxDecoder::present(env_.model) || !env_.hasInput()) co_return false;
    if (!decoder_) decoder_ = std::make_unique<SphinxDecoder>(env_.model);
    co_return decoder_->ok();
  }

  QCoro::Task<bool> listen(ListenOptions options, ResultHandler onResult) override {
    if (listening_) endSession(false);
    // The new number makes queued calls and loops of the earlier session recognise that they are
    // out of date.
    const quint64 session = ++session_;
    if (!packagedLocale(options.localeId)) {
      // No model for the language: the session ends as soon as it began.
      QPointer<PocketsphinxRecognizer> self(this);
      // Queued, so listen() has returned before the error and "done" arrive. A listen() made in
      // between changes session_ and drops both.
      QMetaObject::invokeMethod(
          this,
          [self, session] {
            if (!self || self->session_ != session) return;
            self->error({QStringLiteral("error_language_unavailable"), true});
            self->status(QStringLiteral("done"));
          },
          Qt::QueuedConnection);
      co_return true;
    }
    if (!decoder_ || !decoder_->ok()) co_return false;
    const QAudioDevice dev = QMediaDevices::defaultAudioInput();
    if (dev.isNull()) co_return false;
    QAudioFormat fmt;
    // The step size and the millisecond sums below rest on this format: 16000 samples a second,
    // two bytes each.
    fmt.setSampleRate(kRate);
    fmt.setChannelCount(1);
    fmt.setSampleFormat(QAudioFormat::Int16);
    audio_ = new QAudioSource(dev, fmt, this);
    io_ = audio_->start();
    if (!io_ || audio_->error() != QAudio::NoError) {
      closeAudio();
      co_return false;
    }
    options_ = options;
    onResult_ = std::move(onResult);
    samples_ = 0;
    // Zero means that silence is counted from the session's start until the first speech is heard.
    lastSpeech_ = 0;
    shown_.clear();
    pending_.clear();
    decoder_->begin();
    listening_ = true;
    connect(io_, &QIODevice::readyRead, this, &PocketsphinxRecognizer::onAudio);
    status(QStringLiteral("listening"));
    co_return true;
  }

  QCoro::Task<void> stop() override {
    if (listening_) {
      // What the source still holds belongs to the session.
      if (io_) onAudio();
      // onAudio() may have reached a limit and ended the session already; a second end would
      // report an error and "done" again.
      if (listening_) endSession(true);
    }
    co_return;
  }

  bool isListening() const override { return listening_; }

 private:
  void onAudio() {
    if (!listening_ || !io_) return;
    pending_ += io_->readAll();
    // 100 ms at a time, as the speech detector expects; each step may end the session.
    constexpr qsizetype kStep = kRate / 10;
    const quint64 session = session_;
    qsizetype at = 0;
    // Steps hold at most 1600 samples, or 3200 bytes. From 7001 bytes come steps of 1600, 1600 and
    // 300 samples, and the odd last byte waits for its other half.
    while (listening_ && session == session_ && (pending_.size() - at) / 2 > 0) {
      const qsizetype n = std::min<qsizetype>(kStep, (pending_.size() - at) / 2);
      step(reinterpret_cast<const qint16*>(pending_.constData() + at), n);
      at += n * 2;
    }
    // If a handler started a new session, pending_ was cleared for it and the offset no longer
    // applies.
    if (session == session_) pending_.remove(0, at);
  }

  void step(const qint16* samples, qsizetype n) {
    const quint64 session = session_;
    const QString words = decoder_->feed(samples, n);
    samples_ += n;
    if (decoder_->inSpeech()) lastSpeech_ = samples_;
    // Text equal to what was last shown is not sent again.
    if (options_.partialResults && !words.isEmpty() && words != shown_) {
      shown_ = words;
      if (onResult_) onResult_({words, false});
      // The handler may have stopped or restarted listening; the limits below would then be
      // applied to the wrong session.
      if (session != session_ || !listening_) return;
    }
    const qint64 ms = samples_ * 1000 / kRate;
    // With 48000 samples taken and the last speech at 16000, the session has run 3000 ms and been
    // silent for 2000 ms.
    const qint64 silentMs = (samples_ - lastSpeech_) * 1000 / kRate;
    if (ms >= options_.listenForMs || silentMs >= options_.pauseForMs) endSession(true);
  }

  // Closes the state before any handler runs, so that a handler sees an ended session and may
  // start another. The result handler is moved out first, since a new listen() sets onResult_
  // again. Without deliver the decoder is still finished, but its words are dropped and no status
  // is sent.
  void endSession(bool deliver) {
    listening_ = false;
    closeAudio();
    const QString words = decoder_ ? decoder_->finish() : QString();
    const ResultHandler onResult = std::move(onResult_);
    onResult_ = nullptr;
    if (!deliver) return;
    const quint64 session = session_;
    if (!words.isEmpty()) {
      if (onResult) onResult({words, true});
    } else {
      error({QStringLiteral("error_no_match"), true});
    }
    // A session started by the handler above has sent its own "listening"; a late "done" would
    // seem to end it.
    if (session == session_) status(QStringLiteral("done"));
  }

  void closeAudio() {
    // Disconnected first, so that stopping the source cannot lead back into onAudio().
    if (io_) disconnect(io_, nullptr, this, nullptr);
    io_ = nullptr;
    if (audio_) {
      audio_->stop();
      // Deleted later, because this can run inside a readyRead signal of the source's own device.
      audio_->deleteLater();
      audio_ = nullptr;
    }
  }

  void error(const SpeechError& e) {
    if (onError_) onError_(e);
  }
  void status(const QString& s) {
    if (onStatus_) onStatus_(s);
  }

  PocketsphinxEnv env_;
  std::unique_ptr<SphinxDecoder> decoder_;
  ErrorHandler onError_;
  StatusHandler onStatus_;
  ResultHandler onResult_;
  ListenOptions options_;
  QAudioSource* audio_ = nullptr;
  QIODevice* io_ = nullptr;
  QByteArray pending_;
  qint64 samples_ = 0;
  // A position in samples_, not a time; step() moves it forward while the decoder hears speech.
  qint64 lastSpeech_ = 0;
  QString shown_;
  bool listening_ = false;
  quint64 session_ = 0;
};

}  // namespace

std::unique_ptr<SpeechRecognizer> makePocketsphinxRecognizer(PocketsphinxEnv env) {
  return std::make_unique<PocketsphinxRecognizer>(std::move(env));
}

}  // namespace torvane::app
