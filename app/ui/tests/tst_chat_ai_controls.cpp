// The AI controls' outside world: a real chat service with its AI side on a temporary support
// folder (kim@example.com on device 7001) and a settable clock, a real attach gate of its own,
// and recording fakes for the model calls, the file dialog, the recorder, the guest-room retry,
// the ask list with its answers and the proposal answers.
#include <QDir>
#include <QFile>
#include <memory>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/ai/chat_ai.h"
#include "app/chat/attachments/attach_gate.h"
#include "app/chat/chat_service.h"
#include "app/core/detached.h"
#include "app/core/support_dir.h"
#include "app/ui/chat/chat_pane_controller.h"
#include "app/ui/chat/chat_section_ai_controls.h"
#include "app/ui/chat/chat_section_controller.h"
#include "app/ui/testing/quick_fixtures.h"
#include "app/tests/support/test_core.h"
#include "app/ui/chat/chat_screen_envs.h"

using namespace torvane::app;
using namespace torvane::app::ui;

namespace {

using namespace torvane::app::chat::testing;

// Sets up a real chat service, AI side and attach gate, and fills the engine's screen environments
// with callbacks that lead to them or to fakes. Fakes that stand for an action append one text
// line to `calls`, which tests compare; those that stand for a state read a member when called, so
// a test can change it between steps. The account is bound before the AI side is built on the
// service. Changes to the ask list are announced through changed(), and an upload request stays
// open in the gate until it is answered.
const QString kEmail = QStringLiteral("kim@example.com");
constexpr int64_t kVid = 7001;
// Seconds since the epoch, 2026-03-02 12:05:00 UTC. Callbacks that deal in milliseconds multiply
// by 1000.
constexpr int64_t kNow = 1772453100;

class AiControlsFakes : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList calls MEMBER calls_ NOTIFY callsChanged)
  Q_PROPERTY(QString engine MEMBER engine_)
  Q_PROPERTY(bool setupPending MEMBER setupPending_)
  Q_PROPERTY(bool recording MEMBER recording_)
  // The file dialog's next answer: a list of names (made in the support folder), "cancel" or
  // "fail:<text>".
  Q_PROPERTY(QVariant dialogAnswer MEMBER dialogAnswer_)
  Q_PROPERTY(qint64 now MEMBER now_)

 public:
  explicit AiControlsFakes(ChatScreenEnvs& envs) {
    chat::testing::FakeChatEnv e;
    e.files->supportDir = [] { return supportDir(); };
    e.account->email = [] { return std::optional<QString>(kEmail); };
    e.account->virtualId = [] { return std::optional<int64_t>(kVid); };
    e.account->deviceName = [] { return QStringLiteral("Desk"); };
    e.system->log = [this](QString line) { logs_ << line; };
    e.system->clock = [this] { return now_; };
    svc_ = std::make_unique<chat::ChatService>(e);
    // A constructor can't co_await, so it blocks here until the account is bound; the AI side and
    // the threads added later build on the bound service.
    QCoro::waitFor(svc_->bindAccount(7));
    chat::ChatAiEnv aiEnv = chat::ChatAiEnv::appDefaults();
    // Reads the same now_ as the service and the section, so setting `now` moves the three
    // together.
    aiEnv.now = [this] { return now_; };
    aiEnv.residentEngines = false;
    ai_ = std::make_unique<chat::ChatAi>(*svc_, aiEnv);
    // The gate's clock stays at kNow when a test sets `now`, and its byte source returns n times
    // 'k', so its results don't vary between runs.
    gate_ = std::make_unique<chat::AttachGate>(
        chat::AttachGate::Env{[] { return kNow * 1000; }, [](const QString&) { return std::optional<qint64>(); },
                              [](int n) { return QByteArray(n, 'k'); }, [](const QString&) {}});

    auto& env = envs.section;
    env.service = [this]() -> chat::ChatService& { return *svc_; };
    env.email = [] { return kEmail; };
    env.virtualId = [] { return kVid; };
    env.accountId = [] { return std::optional<int64_t>(7); };
    env.overlayIp = [] { return QString(); };
    env.roster = [](const chat::ChatThread& t) { return composer::roomMentionTargets(t, kEmail, kVid); };
    // now_ is in seconds: 1772453100 becomes 1772453100000.
    env.nowMs = [this] { return now_ * 1000; };
    env.startStore = false;
    auto& pane = envs.pane;
    pane.appState = []() -> QObject* { return nullptr; };
    pane.reconcileHostAvailability = nullptr;

    auto& c = envs.aiControls;
    // Looks the engine up by its id at call time, so setting `engine` takes effect without new
    // wiring.
    c.modelEngineKind = [this] { return AiEngineSpec::byId(engine_).kind; };
    c.setThreadModel = [this](QString id, QString model, QString why) -> QCoro::Task<void> {
      // The parts are joined by single spaces, as in "set c1 opus picked". An empty part keeps its
      // separator, so an empty reason leaves a trailing space.
      record(QStringList{"set", id, model, why}.join(' '));
      co_return;
    };
    c.switchModelNow = [this](QString id, QString model, QString why) -> QCoro::Task<void> {
      record(QStringList{"switch", id, model, why}.join(' '));
      co_return;
    };
    c.setupPending = [this] { return setupPending_; };
    c.openFiles = [this](bool media) -> QCoro::Task<QStringList> {
      // Recorded before the answer is looked at, so a dialog that fails still shows up in `calls`.
      record(media ? QStringLiteral("dialog media") : QStringLiteral("dialog files"));
      const QString answer = dialogAnswer_.toString();
      // mid(5) cuts the "fail:" prefix: "fail:disk full" throws with the text "disk full".
      if (answer.startsWith(QLatin1String("fail:"))) throw std::runtime_error(answer.mid(5).toStdString());
      QStringList out;
      // A plain string converts to a one-item list, so "cancel" arrives here as a name and is
      // skipped, leaving the empty list of a cancelled dialog. Other names are created as files
      // and returned as full paths.
      for (const QString& name : dialogAnswer_.toStringList())
        if (name != QLatin1String("cancel")) out << filePath(name);
      co_return out;
    };
    c.recording = [this] { return recording_; };
    c.startRecording = [this] { record(QStringLiteral("record")); };
    // Lends a raw pointer; the gate stays owned by this object.
    c.attachGate = [this] { return gate_.get(); };
    c.retryGuestRoomNow = [this](QString id) -> QCoro::Task<void> {
      record(QStringLiteral("retry ") + id);
      co_return;
    };
    c.aiQueryAsks = [this] { return asks_; };
    // The ask is taken by value, so the coroutine keeps its own copy while the matching entry is
    // erased from asks_. The signal comes last, when the list is already shorter.
    c.respondAiQueryAsk = [this](AiQueryAsk ask, bool yes) -> QCoro::Task<void> {
      record(QStringLiteral("ask %1 %2").arg(ask.id, yes ? QStringLiteral("yes") : QStringLiteral("no")));
      std::erase(asks_, ask);
      emit changed();
      co_return;
    };
    // Records the answer and leaves the proposal itself untouched, unlike the ask above, which is
    // removed from its list.
    c.respondAiProposal = [this](chat::AiProposal p, bool yes) -> QCoro::Task<void> {
      record(QStringLiteral("proposal %1 %2 %3").arg(p.threadId, p.text, yes ? "yes" : "no"));
      co_return;
    };
    c.notifiers = [this]() -> std::vector<QObject*> { return {ai_.get(), this}; };
  }
  // Members die in reverse order of declaration, so now_, which the AI side's clock reads, would
  // go before ai_. Ending ai_ in the body keeps the clock and the service in place until it is
  // gone.
  ~AiControlsFakes() override { ai_.reset(); }

  chat::ChatStore& store() { return svc_->store(); }
  // Test changes live in memory, as a mirror's would.
  template <class Change>
  void edit(const QString& id, Change&& change) {
    testEdit(store(), id, std::forward<Change>(change), chat::kInMemory);
  }

  // A room with `members` (1: only this account); `guest` makes it a guest room of host 5.
  Q_INVOKABLE void addRoom(const QString& id, const QString& title, int members, bool guest) {
    auto t = std::make_unique<chat::ChatThread>(id, title, kNow, std::vector<chat::ChatMessage>{});
    t->isRoom = true;
    t->members = {kEmail};
    // Starts at 1 because the account is already in: members = 3 gives kim, m1 and m2, while 0 and
    // 1 both give kim alone.
    for (int i = 1; i < members; ++i) t->members << QStringLiteral("m%1@example.com").arg(i);
    t->messages.emplace_back(chat::ChatRole::user, QStringLiteral("hello room"), kNow - 60);
    if (guest) t->guestHostVid = 5;
    // Hands the thread over to the store; later changes go through edit() by id.
    store().addThread(std::move(t));
  }
  Q_INVOKABLE void addChat(const QString& id, const QString& model, const QString& autoModel) {
    auto t = std::make_unique<chat::ChatThread>(id, QStringLiteral("Chat ") + id, kNow,
                                                std::vector<chat::ChatMessage>{});
    t->messages.emplace_back(chat::ChatRole::user, QStringLiteral("hello"), kNow - 60);
    t->modelChoice = model;
    t->autoModel = autoModel;
    store().addThread(std::move(t));
  }
  Q_INVOKABLE void select(const QString& id) {
    // An empty id clears the selection. The announcement follows the change, so a listener that
    // reads the current id gets the new one.
    store().setCurrentId(id.isEmpty() ? std::nullopt : std::optional<QString>(id));
    store().announceList();
  }
  Q_INVOKABLE bool hasThread(const QString& id) const { return svc_->store().find(id) != nullptr; }
  Q_INVOKABLE void setBusy(const QString& id, bool busy) {
    if (busy)
      testHoldBusy(store(), id);
    else
      store().stopBusy(id);
  }
  // The stored switch setting: true, false or undefined.
  Q_INVOKABLE QVariant assist(const QString& id) const {
    // A missing entry differs from a stored false: it comes back as an invalid QVariant, which QML
    // sees as undefined.
    const auto& m = svc_->store().settings().aiAssistRooms;
    const auto it = m.find(id);
    return it == m.end() ? QVariant() : QVariant(it->second);
  }
  Q_INVOKABLE void setAssist(const QString& id, const QVariant& v) {
    store().changeSettings([&](chat::ChatSettings& c) {
      // The reverse of assist(): undefined removes the entry, while a boolean stores it.
      if (v.isValid())
        c.aiAssistRooms[id] = v.toBool();
      else
        c.aiAssistRooms.erase(id);
    });
  }
  Q_INVOKABLE QString configFile() const {
    // Pending writes are pushed out first, or the file could still hold the earlier settings. An
    // unreadable file gives an empty string.
    svc_->store().flushWrites();
    QFile f(*svc_->store().storePath() + QStringLiteral("/chat_config.json"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  Q_INVOKABLE void addQuote(const QString& id) {
    store().addComposerQuote(id, chat::ChatQuote{QStringLiteral("Lee"), QStringLiteral("a quoted line"), false});
  }
  Q_INVOKABLE void clearQuotes(const QString& id) { store().clearComposerQuotes(id); }
  // {down, removed} marks of a guest room.
  Q_INVOKABLE void setGuestMarks(const QString& id, bool down, bool removed) {
    // Sets both marks at once, so a test that changes one must pass the other's present value
    // again.
    edit(id, [&](chat::ChatThread& t) {
      t.guestHostDown = down;
      t.guestRemoved = removed;
    });
  }
  // More than a lookup: it creates the folder and the file, and cuts an existing file of that name
  // down to the single byte "x".
  Q_INVOKABLE QString filePath(const QString& name) {
    const QString dir = *supportDir() + QStringLiteral("/files");
    QDir().mkpath(dir);
    QFile f(dir + QLatin1Char('/') + name);
    if (f.open(QIODevice::WriteOnly)) f.write("x");
    return f.fileName();
  }
  Q_INVOKABLE QString fileDir() const { return *supportDir() + QStringLiteral("/files/"); }
  // Compares pointers, so a null section matches when there is no draft owner.
  Q_INVOKABLE bool draftOwnedBy(QObject* section) const { return svc_->store().draftOwner() == section; }
  Q_INVOKABLE void clearDraftOwner() { store().setDraftOwner(nullptr); }

  // An upload waiting at the gate; its answer lands in `calls` as "gate <id> yes|no".
  Q_INVOKABLE void requestUpload(const QString& id, const QString& name, qint64 size, const QString& device,
                                 const QString& room) {
    chat::AttachApprovalRequest r;
    r.id = id;
    r.name = name;
    r.size = size;
    r.deviceName = device;
    r.roomTitle = room;
    r.vid = 8123;
    // Both reasons are given whatever `size` is, so a small upload is also shown with the size
    // reason.
    r.reasons = {chat::AttachGateReason::size, chat::AttachGateReason::quota};
    // Captures nothing and takes its values as parameters, which are copied into the coroutine
    // frame. Captures would live in this lambda object, which is gone when requestUpload() returns
    // while the gate still waits.
    auto task = [](AiControlsFakes* self, chat::AttachGate* gate,
                   chat::AttachApprovalRequest req) -> QCoro::Task<void> {
      // Copied out first, because the request is moved into the gate on the next line.
      const QString rid = req.id;
      const auto token = co_await gate->ask(std::move(req));
      // A token means the upload was approved; an empty result is recorded as "no".
      self->record(QStringLiteral("gate %1 %2").arg(rid, token ? QStringLiteral("yes") : QStringLiteral("no")));
    };
    // Nobody awaits the task, so this returns while the upload still waits; the answer appears in
    // `calls` later.
    torvane::app::detach(task(this, gate_.get(), std::move(r)), "gate");
  }
  Q_INVOKABLE int gatePending() const { return static_cast<int>(gate_->pendingRequests().size()); }

  Q_INVOKABLE void addAsk(const QString& id, const QString& sender, const QString& text, bool order) {
    asks_.push_back(AiQueryAsk{id, QStringLiteral("r1"), sender, text, order});
    emit changed();
  }
  // The ask leaves the list without an answer from here (answered on another device).
  Q_INVOKABLE void dropAsk(const QString& id) {
    // Emits no changed(), unlike addAsk() and clearAsks(); call notify() when the controls should
    // look at the list again.
    std::erase_if(asks_, [&](const AiQueryAsk& a) { return a.id == id; });
  }
  Q_INVOKABLE void clearAsks() {
    asks_.clear();
    emit changed();
  }
  Q_INVOKABLE void propose(const QString& threadId, const QString& text, bool order, const QStringList& targets,
                           qint64 createdAt) {
    // Goes through the real collaboration code, with this account as the proposal's email. The
    // caller picks createdAt, so an age can be staged against `now`.
    ai_->collab().propose(chat::AiProposal{threadId, text, order, targets, kEmail, createdAt});
  }
  Q_INVOKABLE void notify() { emit changed(); }
  Q_INVOKABLE void resetCalls() {
    calls_.clear();
    emit callsChanged();
  }

 signals:
  void changed();
  void callsChanged();

 private:
  // The shared path for recorded calls: the signal follows the append, so a handler finds the new
  // line in the list.
  void record(const QString& c) {
    calls_ << c;
    emit callsChanged();
  }
  std::unique_ptr<chat::ChatService> svc_;
  std::unique_ptr<chat::ChatAi> ai_;
  std::unique_ptr<chat::AttachGate> gate_;
  std::vector<AiQueryAsk> asks_;
  QStringList calls_, logs_;
  QString engine_ = QStringLiteral("claude");
  bool setupPending_ = false;
  bool recording_ = false;
  QVariant dialogAnswer_;
  qint64 now_ = kNow;
};

}  // namespace

TORVANE_QUICK_SETUP(tst_chat_ai_controls) {
  fixtures.add(QStringLiteral("chat"), new AiControlsFakes(torvane::testing::chatScreensOf(engine)));
}

#include "tst_chat_ai_controls.moc"
