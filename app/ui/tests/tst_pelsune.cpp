// The project rooms section's outside world: a real chat store with its AI side, whose engine is
// the fake engine (a turn that keeps running until stopped); an AppState over the recording
// stand-in of the service; the coordination stand-in for presence and invites (and a dead
// address in its place for "down"); a scripted folder picker and opener, an injected clock and
// the real clipboard.
#include <QClipboard>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QVariantMap>
#include <memory>

#include "common/testing/checkout.h"
#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"
#include "app/core/coordinator_client.h"
#include "app/core/detached.h"
#include "app/core/support_dir.h"
#include "app/tests/support/app_rig.h"
#include "app/tests/support/app_state_access.h"
#include "app/ui/chat/chat_section_controller.h"
#include "app/ui/pelsune/pelsune_controller.h"
#include "app/ui/testing/quick_fixtures.h"
#include "app/ui/tests/chat_text_fixture.h"
#include "app/tests/support/test_core.h"
#include "app/ui/chat/chat_screen_envs.h"

using namespace torvane::app;
using namespace torvane::app::ui;

namespace {

using namespace torvane::app::chat::testing;

// A store's listeners, counted through QObject's own (protected) count.
struct ListenerCount : chat::ChatStore {
  // receivers() is protected in QObject. Naming it through this derived type gives access, and the
  // pointer that results is one to a QObject member, so it can be applied to a plain ChatStore.
  // `signal` must come from the SIGNAL() macro.
  static int of(const chat::ChatStore& s, const char* signal) { return (s.*(&ListenerCount::receivers))(signal); }
};

// One set of fields (email_, vid_, account_, devices_, nowMs_) stands behind the chat service, the
// AI side, the chat section and the rooms section. Their environments read it through lambdas, so
// a change made by a test is seen by all of them the next time they ask.
class PelsuneRig : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString nextFolder MEMBER nextFolder_)
  Q_PROPERTY(bool openFails MEMBER openFails_)
  Q_PROPERTY(QStringList opened MEMBER opened_)
  Q_PROPERTY(QStringList guestCalls MEMBER guestCalls_)
  Q_PROPERTY(QString root READ root CONSTANT)
  Q_PROPERTY(QStringList logs MEMBER logs_)

 public:
  explicit PelsuneRig(ChatScreenEnvs& envs) {
    // The fake engine is linked under the real engine's name in a temporary home. The PATH set
    // below does not list this folder; HOME points at its parent.
    QDir().mkpath(home_.path() + "/.local/bin");
    QFile::link(QString::fromStdString(torvane::testkit::source_dir() + "/standins/fake_engine/fake_engine.py"),
                home_.path() + "/.local/bin/claude");
    CoordinatorSettings up;
    up.baseUrl = rig_.coord().baseUrl();
    up.caFile = rig_.coord().caFile();
    coordUp_ = std::make_unique<CoordinatorClient>(up);
    // Same settings apart from the address, so what differs between the two clients is whether
    // anybody answers.
    CoordinatorSettings down = up;
    down.baseUrl = QStringLiteral("https://127.0.0.1:9");  // nothing listens: refused at once
    coordDown_ = std::make_unique<CoordinatorClient>(down);

    chat::testing::FakeChatEnv e;
    const QString support = rig_.support();
    e.files->supportDir = [support] { return std::optional<QString>(support); };
    // An empty e-mail, or 0 for the vid or the account, stands for "none" and is turned into
    // nullopt here and in the environments below.
    e.account->email = [this] { return email_.isEmpty() ? std::nullopt : std::optional<QString>(email_); };
    e.account->virtualId = [this] { return vid_ ? std::optional<int64_t>(vid_) : std::nullopt; };
    e.account->deviceName = [] { return QStringLiteral("Desk"); };
    e.account->accountId = [this] { return account_ ? std::optional<int64_t>(account_) : std::nullopt; };
    e.account->devices = [this] { return devices_; };
    // The chat side counts in seconds while the rig keeps milliseconds, so steps shorter than a
    // second may not show here.
    e.system->clock = [this] { return nowMs_ / 1000; };
    e.settings.inviteSite = QStringLiteral("torvane.test");
    e.system->log = [this](QString line) { logs_ << line; };
    svc_ = std::make_unique<chat::ChatService>(e);
    // Needs svc_, whose fakes it changes, and comes before the bind so that the service already
    // has a coordinator to call while binding.
    setCoordUp(true);
    QCoro::waitFor(svc_->bindAccount(7));

    chat::ChatAiEnv aiEnv = chat::ChatAiEnv::appDefaults();
    // Starts empty, not from the system's environment, so the tester's own settings and programs
    // do not reach the engine.
    QProcessEnvironment pe;
    pe.insert("HOME", home_.path());
    pe.insert("PATH", "/usr/bin:/bin");
    pe.insert("SHELL", "/bin/sh");
    pe.insert("FAKE_ENGINE_RECORD", home_.path() + "/record.json");
    pe.insert("FAKE_ENGINE_MODE", "hang");
    // Opening it for writing is enough to create it: the engine is pointed at a script that exists
    // and is empty.
    QFile script(home_.path() + "/script.txt");
    if (script.open(QIODevice::WriteOnly)) script.close();
    pe.insert("FAKE_ENGINE_SCRIPT", script.fileName());
    aiEnv.engineEnv = pe;
    aiEnv.now = [this] { return nowMs_ / 1000; };
    // Works on the service by reference, so it is made after svc_ and must be destroyed before it.
    ai_ = std::make_unique<chat::ChatAi>(*svc_, aiEnv);

    auto& cs = envs.section;
    cs.service = [this]() -> chat::ChatService& { return *svc_; };
    cs.email = [this] { return email_; };
    // Handed over as a plain number here, with 0 for none, whereas the rooms section below gets an
    // optional.
    cs.virtualId = [this] { return vid_; };
    cs.accountId = [this] { return account_ ? std::optional<int64_t>(account_) : std::nullopt; };
    cs.startStore = false;
    text_ = std::make_unique<testing::ChatTextFixture>(
        envs.text(), [this]() -> chat::ChatService& { return *svc_; }, email_);

    // This environment is shared by the whole process, and it gets a raw pointer to the service as
    // well as lambdas that hold `this`; the destructor has to empty it.
    auto& env = pelsuneEnv();
    env.chat = svc_.get();
    env.state = &rig_.state();
    env.email = [this] { return email_; };
    env.virtualId = [this] { return vid_ ? std::optional<uint64_t>(static_cast<uint64_t>(vid_)) : std::nullopt; };
    env.accountId = [this] { return account_ ? std::optional<int64_t>(account_) : std::nullopt; };
    env.deviceName = [] { return QStringLiteral("Desk"); };
    env.devices = [this] { return devices_; };
    env.nowMs = [this] { return nowMs_; };
    env.tickMs = 0;  // the tests tick by hand
    env.log = [this](QString line) { logs_ << line; };
    env.webDomain = QStringLiteral("torvane.test");
    env.pickFolder = [this](QString, QString confirm) -> QCoro::Task<std::optional<QString>> {
      // Noted before the check, so the button text can be read even when the pick is cancelled. An
      // empty nextFolder is that cancelled pick.
      pickerConfirm_ = confirm;
      if (nextFolder_.isEmpty()) co_return std::nullopt;
      co_return std::optional<QString>(QString(nextFolder_));
    };
    env.openUrl = [this](QUrl url) {
      // Recorded whether or not the opening is made to fail, so a test can see what was tried.
      opened_ << url.toString();
      return !openFails_;
    };
    env.fetchPresence = [this](int64_t account, QString room, std::vector<uint64_t> vids) {
      return coordUp_->fetchRoomPresence(account, std::move(room), std::move(vids));
    };
    env.attachGuestBot = [this](QString room) -> QCoro::Task<void> {
      guestCalls_ << QStringLiteral("add ") + room;
      // Stands in for the real attach by putting this device's bot straight into the room, under
      // the identity signed in at that moment.
      addBot(room, vid_, email_, QStringLiteral("Desk"), QStringLiteral("mine"));
      co_return;
    };
    env.detachGuestBot = [this](QString room) -> QCoro::Task<void> {
      guestCalls_ << QStringLiteral("remove ") + room;
      testEdit(
          svc_->store(), room,
          [this](chat::ChatThread& t) {
            // Removes every bot of this device in the room, whoever is named as its owner.
            std::erase_if(t.bots, [this](const chat::RoomBot& b) { return b.vid == vid_; });
          },
          chat::kInMemory);
      co_return;
    };
  }
  // The order matters. The shared environment goes first, as it points at the service and at this
  // object; then the AI side and the text fixture, which use the service; the service goes last,
  // while the coordinator clients and the app rig are still alive.
  ~PelsuneRig() override {
    pelsuneEnv() = {};
    ai_.reset();
    text_.reset();
    svc_.reset();
  }

  QString root() const { return rig_.support() + QStringLiteral("/work"); }

  // Signed in as mina@example.com (account 7) on device 4242, no devices listed, 12:00 local.
  Q_INVOKABLE void reset() {
    // Each mark is ended with the same room, e-mail, vid and tag it was made with, whoever is
    // signed in by now.
    for (const auto& [room, email, vid, tag] : marks_) {
      ai_->liveMarks().note(room, email, false, vid, {}, {}, std::nullopt, tag);
    }
    marks_.clear();
    // Running turns are stopped before any thread is deleted, so none goes on working in a thread
    // that is gone.
    for (const auto& t : svc_->store().storedThreads()) svc_->stop(t->id);
    logs_.clear();
    // The ids are copied out first, because deleting changes the list that is being walked.
    QStringList ids;
    for (const auto& t : svc_->store().storedThreads()) ids << t->id;
    for (const QString& id : ids) QCoro::waitFor(svc_->store().deleteThread(id));
    email_ = QStringLiteral("mina@example.com");
    vid_ = 4242;
    account_ = 7;
    devices_.clear();
    setClient(0);
    // Noon leaves room to move the clock some hours either way within the same day.
    nowMs_ = QDateTime(QDate(2026, 12, 16), QTime(12, 0)).toMSecsSinceEpoch();
    nextFolder_.clear();
    openFails_ = false;
    opened_.clear();
    guestCalls_.clear();
    setCoordUp(true);
    // Empties the request log after the deletions above, so requests already logged by the
    // clean-up do not count in the next case.
    rig_.coord().takeRequests();
    QDir(root()).removeRecursively();
  }
  Q_INVOKABLE void signedAs(const QString& email, qint64 vid, qint64 account) {
    email_ = email;
    vid_ = vid;
    account_ = account;
    // Changing the fields tells nobody, so the list is announced to make its listeners ask again.
    // The service is not bound again: it stays on the account bound in the constructor.
    svc_->store().announceList();
  }
  // The store as a client of device `hostVid` (0: its own).
  Q_INVOKABLE void setClient(qint64 hostVid) {
    svc_->store().changeSettings([hostVid](chat::ChatSettings& s) {
      if (hostVid)
        s.remoteHostVid = hostVid;
      else
        s.remoteHostVid.reset();
    });
  }
  // Assigns through the pointer into the fake that the service was built with, so the switch works
  // without a new service.
  Q_INVOKABLE void setCoordUp(bool up) { *fakesOf(*svc_).coord = coordinatorCalls(up ? *coordUp_ : *coordDown_); }

  // A room from {id, title, members, bots: [{vid, owner, device, ai}], folder: name under the
  // work folder ("" none), files: [names in it], hostVid, guestHost: vid, guestHostName,
  // guestRemoved, hostOnlyInvite, shareName}; made current unless `select` is false.
  Q_INVOKABLE QString addRoom(const QVariantMap& spec) {
    // Fields missing from the spec fall back to empty, false or 0, apart from membersN, which
    // becomes -1 so that a stated 0 remains distinct.
    const QString id = spec.value("id").toString();
    auto t = std::make_unique<chat::ChatThread>(id, spec.value("title").toString(), nowMs_ / 1000,
                                                std::vector<chat::ChatMessage>{});
    t->isRoom = true;
    t->members = spec.value("members").toStringList();
    for (const QVariant& b : spec.value("bots").toList()) {
      const QVariantMap m = b.toMap();
      t->bots.push_back({m.value("vid").toLongLong(), m.value("owner").toString(), m.value("device").toString(),
                         m.value("ai", QStringLiteral("mine")).toString()});
    }
    const QString folder = spec.value("folder").toString();
    if (!folder.isEmpty()) {
      // "alpha" becomes root()/alpha, while a name that starts with a slash or holds a colon is
      // taken as it stands. One with a colon, such as a Windows path, is not created as a folder
      // here.
      const QString path = folder.startsWith('/') || folder.contains(':') ? folder : root() + '/' + folder;
      if (!folder.contains(':')) QDir().mkpath(path);
      for (const QString& f : spec.value("files").toStringList()) {
        // A name may have folders in it: "src/a.txt" makes src first, since opening a file does
        // not create its parent.
        QDir().mkpath(QFileInfo(path + '/' + f).path());
        QFile file(path + '/' + f);
        // writeFile() writes "new", so a test can tell a file that was replaced from one left
        // alone.
        if (file.open(QIODevice::WriteOnly)) file.write("old");
      }
      t->folder = path;
    }
    t->hostVid = spec.value("hostVid").toLongLong();
    if (spec.contains("guestHost")) {
      t->guestHostVid = spec.value("guestHost").toLongLong();
      t->guestHostName = spec.value("guestHostName").toString();
    }
    t->guestRemoved = spec.value("guestRemoved").toBool();
    t->hostOnlyInvite = spec.value("hostOnlyInvite").toBool();
    t->shareName = spec.value("shareName").toString();
    t->membersN = spec.value("membersN", -1).toLongLong();
    // User and assistant take turns, starting with the user, one second apart and oldest first.
    // With 2 messages, number 0 is 3000 s before now and number 1 is 2999 s before. Up to 3000 of
    // them stay in the past.
    for (int i = 0; i < spec.value("messages").toInt(); ++i)
      t->messages.push_back(chat::ChatMessage(i % 2 ? chat::ChatRole::assistant : chat::ChatRole::user,
                                              QStringLiteral("message %1").arg(i), nowMs_ - 1000 * (3000 - i)));
    svc_->store().addThread(std::move(t), chat::kInMemory);
    // `t` has been moved into the store by now, so the room is named by the copied id.
    if (spec.value("select", true).toBool()) svc_->store().selectThread(id);
    return id;
  }
  Q_INVOKABLE void addChat(const QString& id) {
    auto t = std::make_unique<chat::ChatThread>(id, QStringLiteral("Chat"), nowMs_ / 1000,
                                                std::vector<chat::ChatMessage>{});
    svc_->store().addThread(std::move(t));
    svc_->store().selectThread(id);
  }
  Q_INVOKABLE void select(const QString& id) { svc_->store().selectThread(id); }
  Q_INVOKABLE void clearCurrent() { svc_->store().setCurrentId(std::nullopt); }
  Q_INVOKABLE void setHostDown(const QString& id, bool down, qint64 okMs) {
    testEdit(
        svc_->store(), id,
        [&](chat::ChatThread& t) {
          t.guestHostDown = down;
          t.guestHostOk = okMs;
        },
        chat::kInMemory);
  }
  Q_INVOKABLE void addBot(const QString& id, qint64 vid, const QString& owner, const QString& device,
                          const QString& ai) {
    testEdit(
        svc_->store(), id,
        [&](chat::ChatThread& t) {
          t.bots.push_back({vid, owner, device, ai});
        },
        chat::kInMemory);
  }
  Q_INVOKABLE QVariantList bots(const QString& id) const {
    QVariantList out;
    // An unknown room gives an empty list, the same as a room without bots. The device name is not
    // reported.
    if (const chat::ChatThread* t = svc_->store().find(id))
      for (const auto& b : t->bots) out << QVariantMap{{"vid", qint64(b.vid)}, {"owner", b.owner}, {"ai", b.ai}};
    return out;
  }
  Q_INVOKABLE QStringList members(const QString& id) const {
    const chat::ChatThread* t = svc_->store().find(id);
    return t ? t->members : QStringList();
  }
  Q_INVOKABLE QString folderOf(const QString& id) const {
    const chat::ChatThread* t = svc_->store().find(id);
    // Empty both for an unknown room and for one without a folder.
    return t && t->folder ? *t->folder : QString();
  }
  Q_INVOKABLE QStringList filesUnder(const QString& dir) const {
    QStringList out;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(dir).relativeFilePath(it.next());
    // QDirIterator promises no order, so the list is sorted to make it comparable. Paths are
    // relative to `dir`.
    out.sort();
    return out;
  }
  Q_INVOKABLE QStringList dirsIn(const QString& dir) const {
    return QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  }
  Q_INVOKABLE QString makeDir(const QString& name) {
    const QString p = root() + '/' + name;
    QDir().mkpath(p);
    return p;
  }
  Q_INVOKABLE void writeFile(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write("new");
  }

  // The account's other devices: [{vid, name, seen (absent: never), key, shared}].
  Q_INVOKABLE void setDevices(const QVariantList& list) {
    devices_.clear();
    for (const QVariant& v : list) {
      const QVariantMap m = v.toMap();
      RemoteDevice d;
      d.virtualId = m.value("vid").toULongLong();
      d.deviceName = m.value("name").toString();
      // A device has a key unless the spec says `key: false`, which leaves it empty.
      d.wgPublicKey = m.value("key", true).toBool() ? QStringLiteral("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=")
                                                    : QString();
      if (m.contains("seen")) d.lastSeenAgoSecs = m.value("seen").toLongLong();
      if (m.value("shared").toBool()) d.sharedFromAccount = 99;
      devices_.push_back(d);
    }
    // The list has two readers: the environments' lambdas return devices_, and AppState needs its
    // own copy. The direct write sends no signal, so devicesChanged is emitted by hand once both
    // are in place.
    AppStateTestAccess::devices(rig_.state()) = devices_;
    emit rig_.state().devicesChanged();
  }

  // Moves the time and nothing else; no timer or tick runs because of it.
  Q_INVOKABLE void advance(qint64 ms) { nowMs_ += ms; }
  Q_INVOKABLE qint64 nowMs() const { return nowMs_; }
  // A live AI mark in the room (the AI side's own book), beating now.
  Q_INVOKABLE void mark(const QString& room, const QString& email, qint64 vid, const QString& label,
                        const QString& device, bool bg) {
    // A background mark labelled "build" gets the tag "job-build"; others have an empty one. The
    // tag is kept in marks_ because reset() has to name it to end the mark.
    const QString tag = bg ? QStringLiteral("job-") + label : QString();
    ai_->liveMarks().note(room, email, true, vid, label, device, std::nullopt, tag, bg);
    marks_.emplace_back(room, email, vid, tag);
  }
  // The same mark begun `secsAgo` ago, beating on to now.
  Q_INVOKABLE void markSince(const QString& room, const QString& email, qint64 vid, const QString& label,
                             const QString& device, qint64 secsAgo) {
    // Steps the clock back and then walks it forward to where it was, marking again at most 60 s
    // apart so that the mark counts as one that kept beating. For 150 s the marks fall 150, 90, 30
    // and 0 s before now, and the clock ends unchanged.
    nowMs_ -= secsAgo * 1000;
    for (qint64 left = secsAgo;; left -= std::min<qint64>(left, 60)) {
      mark(room, email, vid, label, device, false);
      if (left <= 0) break;
      nowMs_ += std::min<qint64>(left, 60) * 1000;
    }
  }
  Q_INVOKABLE void unmark(const QString& room, const QString& email, qint64 vid) {
    // The entry in marks_ stays, so reset() ends this mark once more.
    ai_->liveMarks().note(room, email, false, vid);
  }
  // A turn of this device's AI in the room, on the engine that hangs until it is stopped.
  Q_INVOKABLE void startTurn(const QString& room) {
    // Turned on before the turn starts, so the room already allows the AI when composerTurn()
    // looks at its settings.
    svc_->store().changeSettings([&](chat::ChatSettings& c) { c.aiAssistRooms[room] = true; });
    // Captures nothing on purpose: a coroutine keeps copies of its parameters, but captures live
    // in the lambda object, which is gone when startTurn() returns while the turn is still
    // suspended.
    auto run = [](PelsuneRig* self, QString tid) -> QCoro::Task<void> {
      co_await self->ai_->composerTurn(tid, QStringLiteral("hang"), {}, {});
    };
    detach(run(this, room), "turn");
  }
  Q_INVOKABLE int liveMarks(const QString& room) const { return static_cast<int>(ai_->aiLiveIn(room).size()); }
  Q_INVOKABLE bool engineRunning(const QString& room) const { return ai_->runs().hasProcess(room); }
  Q_INVOKABLE bool busy(const QString& room) const { return svc_->isThreadBusy(room); }
  Q_INVOKABLE void setBusy(const QString& room, bool on) {
    if (on)
      testHoldBusy(svc_->store(), room);
    else
      svc_->store().stopBusy(room);
  }

  // The coordination stand-in's GET /v1/presence requests since the last look at its log.
  Q_INVOKABLE int presenceRequests() {
    // Taking the log empties it for every kind of request. A call to this drops membership calls
    // not yet counted, and membershipCalls() does the same to presence requests.
    return takeCoord([](const nlohmann::json& r) {
      return r.value("method", "") == "GET" && r.value("path", "") == "/v1/presence";
    });
  }
  // Its membership calls of `kind` since the last look.
  Q_INVOKABLE int membershipCalls(const QString& kind) {
    return takeCoord([k = kind.toStdString()](const nlohmann::json& r) {
      if (r.value("path", "") != "/v1/membership") return false;
      // With exceptions switched off, a body that is not JSON gives a discarded value, which is
      // not an object and so does not count.
      const auto body = nlohmann::json::parse(r.value("body", ""), nullptr, false);
      return body.is_object() && body.value("kind", "") == k;
    });
  }
  Q_INVOKABLE int activeInvites(const QString& room) const {
    return static_cast<int>(svc_->rooms().activeInvitesLocal(room).size());
  }
  Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }
  Q_INVOKABLE QString pickerConfirm() const { return pickerConfirm_; }
  Q_INVOKABLE int storeListeners() const {
    // The sum of connections to both signals. Compared before and after a section is opened and
    // closed, it shows whether a connection was left behind.
    return ListenerCount::of(svc_->store(), SIGNAL(threadsChanged())) +
           ListenerCount::of(svc_->store(), SIGNAL(currentChanged()));
  }

 private:
  torvane::testing::AppRig rig_;
  QTemporaryDir home_;
  std::unique_ptr<CoordinatorClient> coordUp_, coordDown_;
  std::unique_ptr<chat::ChatService> svc_;
  std::unique_ptr<chat::ChatAi> ai_;
  std::unique_ptr<testing::ChatTextFixture> text_;
  QString email_ = QStringLiteral("mina@example.com");
  int64_t vid_ = 4242;
  int64_t account_ = 7;
  std::vector<RemoteDevice> devices_;
  // Milliseconds since the epoch, 0 until the first reset(), so a case should call that before it
  // relies on the time.
  qint64 nowMs_ = 0;
  QString nextFolder_, pickerConfirm_;
  bool openFails_ = false;
  int takeCoord(const std::function<bool(const nlohmann::json&)>& wanted) {
    // Counts the matches and throws the rest away; entries that are not objects are skipped, since
    // the filters read them by key.
    int n = 0;
    for (const auto& r : rig_.coord().takeRequests())
      if (r.is_object() && wanted(r)) ++n;
    return n;
  }

  QStringList opened_, guestCalls_, logs_;
  std::vector<std::tuple<QString, QString, int64_t, QString>> marks_;  // room, e-mail, vid, tag
};

}  // namespace

TORVANE_QUICK_SETUP(tst_pelsune) { fixtures.add("rig", new PelsuneRig(torvane::testing::chatScreensOf(engine))); }

#include "tst_pelsune.moc"
