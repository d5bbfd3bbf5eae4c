// The voice side of the chat section over a real chat service: a scripted recognizer, timers the
// test runs by hand, the real meeting recorder over a fake microphone that writes small parts
// and a clock the test sets, and a settings opener that answers what the test says.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <map>
#include <memory>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/chat_service.h"
#include "app/chat/voice/meeting_recorder.h"
#include "app/core/support_dir.h"
#include "app/ui/chat/chat_section_controller.h"
#include "app/ui/chat/chat_section_voice.h"
#include "app/tests/support/pulse_server.h"
#include "app/ui/testing/quick_fixtures.h"
#include "app/tests/support/test_core.h"
#include "app/ui/chat/chat_screen_envs.h"

using namespace torvane::app;
using namespace torvane::app::ui;

namespace {

using namespace torvane::app::chat::testing;

// A recognizer whose every report the test makes.
class ScriptedSpeech : public SpeechRecognizer {
 public:
  bool available = true;
  bool listenFails = false;
  int listens = 0, stops = 0;
  bool listening = false;
  // Filled by initialize() and kept for the life of the object, so the fixture's error() and
  // status() can report at a moment the test picks. Both are empty until then, and the fixture
  // tests for that before it calls them.
  ErrorHandler onError;
  StatusHandler onStatus;
  ResultHandler onResult;
  // The handlers are stored even when the answer is "not available", so a test can still send an
  // error or a status after a refused start.
  QCoro::Task<bool> initialize(ErrorHandler e, StatusHandler s) override {
    onError = std::move(e);
    onStatus = std::move(s);
    co_return available;
  }
  QCoro::Task<bool> listen(ListenOptions o, ResultHandler r) override {
    // Counted, and the locale noted, before the failure check: a refused listen still shows up in
    // `listens`, while `listening` and the earlier result handler stay as they were.
    ++listens;
    locale = o.localeId;
    if (listenFails) co_return false;
    onResult = std::move(r);
    listening = true;
    co_return true;
  }
  // The result handler is left in place, which lets a test deliver a late result after the stop.
  QCoro::Task<void> stop() override {
    ++stops;
    listening = false;
    co_return;
  }
  bool isListening() const override { return listening; }
  QString locale;
};

// A microphone writing one small file per part.
struct PartSource : AudioSource {
  // Asked at the moment of use, not when the source is made, so a test can change an answer during
  // a recording. All three must be set first, since calling an empty std::function throws.
  std::function<bool()> permission, device, tooShort;
  std::optional<QString> file;
  QCoro::Task<bool> hasPermission() override { co_return permission(); }
  QStringList inputDevices() override { return device() ? QStringList{QStringLiteral("mic")} : QStringList(); }
  bool aacEncoderSupported() override { return true; }
  // Just remembers the path; nothing reaches the disk until stop().
  QCoro::Task<void> startFile(QString path, bool) override {
    file = path;
    co_return;
  }
  QCoro::Task<void> startPcm(std::function<void(const QByteArray&)>, std::function<void(const QString&)>) override {
    co_return;
  }
  void pause() override {}
  void resume() override {}
  // The path is taken and cleared first, so a second stop() without a new start returns nothing.
  // For a part that is too short the path still comes back, but no file exists behind it.
  QCoro::Task<std::optional<QString>> stop() override {
    const auto f = file;
    file.reset();
    if (f && !tooShort()) {
      QFile out(*f);
      if (out.open(QIODevice::WriteOnly)) out.write("m4a");
    }
    co_return f;
  }
  double amplitudeDb() override { return -6.0; }
};

// Wires the chat service, the recorder and the speech hooks into the screens' environments and
// gives QML the levers for them. Two separate clocks run here: advance() moves the speech timers,
// tick() moves the recorder, and neither touches the other.
class VoiceFakes : public QObject {
  Q_OBJECT
  Q_PROPERTY(int listens READ listens)
  Q_PROPERTY(int stops READ stops)
  Q_PROPERTY(bool recognizerListening READ recognizerListening)
  Q_PROPERTY(QString locale READ locale)
  Q_PROPERTY(int pendingTimers READ pendingTimers)
  Q_PROPERTY(bool available MEMBER available_)
  Q_PROPERTY(bool listenFails READ listenFails WRITE setListenFails)
  Q_PROPERTY(bool permission MEMBER permission_)
  Q_PROPERTY(bool noDevice MEMBER noDevice_)
  Q_PROPERTY(bool tooShort MEMBER tooShort_)
  Q_PROPERTY(bool openerAnswer MEMBER openerAnswer_)
  Q_PROPERTY(int openerCalls MEMBER openerCalls_)
  Q_PROPERTY(bool pavucontrol MEMBER pavucontrol_)
  Q_PROPERTY(bool recording READ recording)
  Q_PROPERTY(bool fed READ fed)

 public:
  // With `realSpeech` the app's pocketsphinx recognizer and timers run over a sound server of
  // the test's own.
  explicit VoiceFakes(ChatScreenEnvs& envs, bool realSpeech = false) {
    // A server that fails to start is logged and the setup goes on, so the cases then fail on
    // missing speech with this line in the log to explain it.
    if (realSpeech) {
      pulse_ = std::make_unique<torvane::testing::PulseServer>();
      if (!pulse_->start()) qWarning().noquote() << "sound server did not start:" << pulse_->log();
    }
    chat::testing::FakeChatEnv e;
    e.files->supportDir = [] { return supportDir(); };
    e.account->email = [] { return std::optional<QString>(QStringLiteral("kim@example.com")); };
    e.account->virtualId = [] { return std::optional<int64_t>(7001); };
    e.account->deviceName = [] { return QStringLiteral("Desk"); };
    svc_ = std::make_unique<chat::ChatService>(e);
    // Blocks until the account is bound, so the screens get a service that is ready. The number
    // has to agree with the accountId given to the section below.
    QCoro::waitFor(svc_->bindAccount(7));
    auto& env = envs.section;
    env.service = [this]() -> chat::ChatService& { return *svc_; };
    env.accountId = [] { return std::optional<int64_t>(7); };
    env.startStore = false;

    MeetingRecorderEnv re;
    // Each source gets lambdas that read the fixture's flags, not copies of them, so a property
    // set from QML also reaches a source already in use.
    re.makeSource = [this] {
      auto s = std::make_unique<PartSource>();
      s->permission = [this] { return permission_; };
      s->device = [this] { return !noDevice_; };
      s->tooShort = [this] { return tooShort_; };
      return s;
    };
    re.supportDir = *supportDir();
    QProcessEnvironment pe;
    pe.insert(QStringLiteral("PATH"), *supportDir() + QStringLiteral("/nobin"));  // no ffmpeg
    pe.insert(QStringLiteral("ProgramData"), *supportDir() + QStringLiteral("/pd"));
    re.engineEnv = pe;
    re.monotonicMs = [this] { return nowMs_; };
    // A fixed start time makes the file names predictable: 14 March 2025, 09:15:02 becomes the
    // 250314-091502 that part() looks for.
    re.localNow = [] { return QDateTime(QDate(2025, 3, 14), QTime(9, 15, 2)); };
    re.tickMs = 0;
    rec_ = std::make_unique<MeetingRecorder>(re);

    auto& v = envs.voice;
    v.recorder = [this]() -> MeetingRecorder& { return *rec_; };
    v.prefDir = [] { return supportDir(); };
    // The hooks below stay as the environment had them. On this path speech_ is never handed out,
    // so result(), status() and error() do nothing, the listen and stop counts stay 0 and
    // pendingTimers stays 0.
    if (realSpeech) return;
    v.speech = [this]() -> SpeechRecognizer& {
      // Copied whenever the recognizer is asked for, so a change of `available` counts from the
      // next time the section fetches it.
      speech_.available = available_;
      return speech_;
    };
    v.later = [this](int ms, QObject* ctx, std::function<void()> fn) {
      // Keyed by due time, so the map's first entry is the next to run; timers with the same due
      // time keep the order they were added in.
      timers_.emplace(timerNow_ + ms, Timer{QPointer<QObject>(ctx), std::move(fn)});
    };
    v.hasProgram = [this](const QString& name) { return pavucontrol_ && name == QStringLiteral("pavucontrol"); };
    v.openMicSettings = [this]() -> QCoro::Task<bool> {
      // Counted before the answer, so an opener that reports failure is counted too.
      ++openerCalls_;
      co_return openerAnswer_;
    };
  }

  int listens() const { return speech_.listens; }
  int stops() const { return speech_.stops; }
  bool recognizerListening() const { return speech_.listening; }
  QString locale() const { return speech_.locale; }
  int pendingTimers() const { return static_cast<int>(timers_.size()); }
  bool listenFails() const { return speech_.listenFails; }
  void setListenFails(bool v) { speech_.listenFails = v; }
  bool recording() const { return rec_->recording(); }
  // True without a sound server, so a case that waits for it does not hang under the scripted
  // recognizer.
  bool fed() const { return !pulse_ || pulse_->fed(); }
  // Spoken words into the sound server's input.
  Q_INVOKABLE bool say(const QString& words) {
    return pulse_ && pulse_->feed(torvane::testing::spokenPcm(words, 2500));
  }

  // The recognizer's reports.
  Q_INVOKABLE void result(const QString& words, bool final) {
    if (speech_.onResult) speech_.onResult({words, final});
  }
  Q_INVOKABLE void status(const QString& s) {
    if (speech_.onStatus) speech_.onStatus(s);
  }
  Q_INVOKABLE void error(const QString& message, bool permanent) {
    if (speech_.onError) speech_.onError({message, permanent});
  }
  // Runs the timers due within `ms`, in order.
  Q_INVOKABLE void advance(int ms) {
    const qint64 until = timerNow_ + ms;
    while (!timers_.empty() && timers_.begin()->first <= until) {
      // Taken out of the map before it runs, because the callback may add timers. The clock stands
      // at the due time meanwhile: from 0, advance(1000) runs a timer due at 400, and if that one
      // asks for 300 more, the new one is due at 700 and runs in the same call. The clock then
      // ends at 1000.
      auto node = timers_.extract(timers_.begin());
      timerNow_ = node.key();
      // A timer whose context object is gone is dropped without running, since its callback may
      // use that object.
      if (node.mapped().ctx) node.mapped().fn();
    }
    timerNow_ = until;
  }
  Q_INVOKABLE void forgetVoicePref() { ChatSectionVoice::forgetVoicePref(); }
  Q_INVOKABLE void writePref(const QString& content, bool present) {
    const QString f = *supportDir() + QStringLiteral("/qo_chat_voice_mode");
    // Removed first, so `present` false leaves no file at all, which is a different case from a
    // file with empty content.
    QFile::remove(f);
    if (!present) return;
    QFile out(f);
    if (out.open(QIODevice::WriteOnly)) out.write(content.toUtf8());
  }
  Q_INVOKABLE QString readPref() const {
    QFile f(*supportDir() + QStringLiteral("/qo_chat_voice_mode"));
    // The marker tells a missing file from an empty one, which reads as "".
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<none>");
  }

  // The recorder's clock moves `ms` and it ticks; a rollover's hand-on waits for its end.
  Q_INVOKABLE void tick(double ms) {
    // The clock has to move before the tick, as the recorder reads the time through monotonicMs.
    nowMs_ += static_cast<qint64>(ms);
    rec_->tick();
    while (rec_->busy()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  Q_INVOKABLE QString clock(double ms) const { return recordingClock(static_cast<qint64>(ms)); }
  Q_INVOKABLE bool exists(const QString& path) const { return QFileInfo::exists(path); }
  Q_INVOKABLE QString part(int n) const {
    // The stem must match the recorder's fixed localNow; a change to one needs the same change in
    // the other.
    return MeetingRecorder::segmentPath(*supportDir() + QStringLiteral("/qo_recordings"),
                                        QStringLiteral("회의녹음_250314-091502"), n, QStringLiteral("m4a"));
  }
  Q_INVOKABLE void resetRecorder() {
    // Cancelled before the folder goes, so no running recording is left with a part path inside
    // it. The clock goes back to 0 once nothing is being recorded.
    if (rec_->recording()) QCoro::waitFor(rec_->cancel());
    nowMs_ = 0;
    QDir(*supportDir() + QStringLiteral("/qo_recordings")).removeRecursively();
  }

  // The chat store.
  Q_INVOKABLE void addThread(const QString& id, bool room) {
    auto t = std::make_unique<chat::ChatThread>(id, QStringLiteral("Thread ") + id, 1772460300,
                                                std::vector<chat::ChatMessage>{});
    t->isRoom = room;
    svc_->store().addThread(std::move(t));
  }
  Q_INVOKABLE void select(const QString& id) {
    // An empty id means no current thread. The list is then announced explicitly so its listeners
    // look again.
    svc_->store().setCurrentId(id.isEmpty() ? std::nullopt : std::optional<QString>(id));
    svc_->store().announceList();
  }
  Q_INVOKABLE void setBusy(const QString& id, bool busy) {
    if (busy)
      testHoldBusy(svc_->store(), id);
    else
      svc_->store().stopBusy(id);
  }
  // The thread's messages as {text, attachments}.
  Q_INVOKABLE QVariantList messages(const QString& id) const {
    QVariantList out;
    if (const chat::ChatThread* t = svc_->store().find(id)) {
      for (const auto& m : t->messages)
        out << QVariantMap{{QStringLiteral("text"), m.text}, {QStringLiteral("attachments"), m.attachments}};
    }
    return out;
  }
  Q_INVOKABLE QStringList draftPaths(const QString& id) {
    // Looked up with find(), so asking about a thread without a draft does not create one.
    const auto it = svc_->store().composerDrafts().find(id);
    return it == svc_->store().composerDrafts().end() ? QStringList() : it->second.paths;
  }
  Q_INVOKABLE void resetDrafts() {
    svc_->store().composerDrafts().clear();
    svc_->store().setDraftOwner(nullptr);
  }

 private:
  struct Timer {
    QPointer<QObject> ctx;
    std::function<void()> fn;
  };
  // Null unless real speech was asked for; say() and fed() rely on that.
  std::unique_ptr<torvane::testing::PulseServer> pulse_;
  std::unique_ptr<chat::ChatService> svc_;
  ScriptedSpeech speech_;
  std::unique_ptr<MeetingRecorder> rec_;
  std::multimap<qint64, Timer> timers_;
  // Virtual milliseconds for the speech timers, moved by advance() alone.
  qint64 timerNow_ = 0;
  qint64 nowMs_ = 0;
  bool available_ = true;
  bool permission_ = true;
  bool noDevice_ = false;
  bool tooShort_ = false;
  bool openerAnswer_ = false;
  int openerCalls_ = 0;
  bool pavucontrol_ = false;
};

}  // namespace

TORVANE_QUICK_SETUP(tst_chat_voice) {
  fixtures.add(QStringLiteral("voice"), new VoiceFakes(torvane::testing::chatScreensOf(engine)));
}
TORVANE_QUICK_SETUP(tst_chat_recording) {
  fixtures.add(QStringLiteral("voice"), new VoiceFakes(torvane::testing::chatScreensOf(engine)));
}
// The one setup here that runs real recognition; its cases speak through say() and cannot use the
// scripted reports.
TORVANE_QUICK_SETUP(tst_chat_dictation) {
  fixtures.add(QStringLiteral("voice"), new VoiceFakes(torvane::testing::chatScreensOf(engine), true));
}

#include "tst_chat_voice.moc"
