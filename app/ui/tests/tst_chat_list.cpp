// The chat list's outside world: a real chat service on the file's temporary support folder
// (signed in as kim@example.com), a fixed clock, and recorders of the folder opener, the snack
// bar messages and the log.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <memory>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/chat_service.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/support_dir.h"
#include "app/tests/support/test_core.h"
#include "app/ui/chats/chat_list_env.h"
#include "app/ui/shell/shell_nav.h"
#include "app/ui/testing/quick_fixtures.h"

using namespace torvane::app;
using namespace torvane::app::ui;

namespace {

using namespace torvane::app::chat::testing;

// Puts a real chat service behind the chat list and lets QML tests build its threads, folders and
// marks. The constructor binds the account, then points the list's environment at the service, at
// a fixed clock and at recorders that append a line and emit `recorded`. Tests add threads with
// add(), adjust them by id through edit(), and read results back from the store or the disk. A
// child with a folder needs its parent added first, with a folder too. reset() clears threads,
// files and records between tests.
const QString kEmail = QStringLiteral("kim@example.com");

class ChatListFakes : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList messages MEMBER messages_ NOTIFY recorded)
  Q_PROPERTY(QStringList opened MEMBER opened_ NOTIFY recorded)
  Q_PROPERTY(QStringList logs MEMBER logs_ NOTIFY recorded)
  Q_PROPERTY(QString root READ root CONSTANT)

 public:
  // On the engine's chat list environment and navigation.
  ChatListFakes(ChatListEnv& env, ShellNav& nav) : env_(env), nav_(nav) {
    chat::testing::FakeChatEnv e;
    e.files->supportDir = [] { return supportDir(); };
    e.account->email = [] { return std::optional<QString>(kEmail); };
    e.account->virtualId = [] { return std::optional<int64_t>(7001); };
    e.account->deviceName = [] { return QStringLiteral("Desk"); };
    e.files->defaultProjectRoot = [this] { return std::optional<QString>(root()); };
    e.system->log = [this](QString line) { logs_ << line; };
    svc_ = std::make_unique<chat::ChatService>(e);
    // Blocks until the account is bound, since a constructor can't co_await.
    QCoro::waitFor(svc_->bindAccount(7));
    env.service = [this]() -> chat::ChatService& { return *svc_; };
    env.email = [] { return std::optional<QString>(kEmail); };
    // 15:00 in local time. add() builds its times from the same local moment, so ages match in
    // whatever zone the test runs.
    env.nowMs = [] { return QDateTime(QDate(2026, 12, 16), QTime(15, 0)).toMSecsSinceEpoch(); };
    env.openFolder = [this](const QString& dir) {
      opened_ << dir;
      emit recorded();
      // True tells the list that the folder was opened, though nothing is.
      return true;
    };
    env.message = [this](const QString& text, int) {
      messages_ << text;
      emit recorded();
    };
    // Shares logs_ with the service's log hook above, so `logs` mixes lines of both.
    env.log = [this](const QString& line) {
      logs_ << line;
      emit recorded();
    };
  }
  // The home shell's sidebar and notice slots take this module's screens, as in the app.
  Q_INVOKABLE void plugIntoShell() {
    nav_.registerPart(QStringLiteral("sidebarList"), QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Chats/ChatList.qml")));
    nav_.registerPart(QStringLiteral("joinByCode"),
                      QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Chats/JoinByCodeDialog.qml")));
  }

  chat::ChatStore& store() { return svc_->store(); }
  // Test changes live in memory, as a mirror's would.
  template <class Change>
  void edit(const QString& id, Change&& change) {
    testEdit(store(), id, std::forward<Change>(change), chat::kInMemory);
  }
  QString root() const { return QDir(*supportDir()).filePath(QStringLiteral("projects")); }

  Q_INVOKABLE void reset() {
    // Waits for each deletion, so none is still under way when the root folder is removed below.
    for (const chat::ChatThread* t : store().threads()) QCoro::waitFor(store().deleteThread(t->id));
    for (const QString& id : store().busyThreadIds()) store().stopBusy(id);
    QDir(root()).removeRecursively();
    messages_.clear();
    opened_.clear();
    logs_.clear();
    nav_.reset();
    emit recorded();
  }
  // A thread `minutes` before the clock; a room with a folder of its own under the root.
  Q_INVOKABLE QString add(const QString& id, bool room, const QString& parent = {}, int minutes = 0,
                          bool folder = false) {
    // Counts back from the fixed clock: minutes = 90 gives 13:30 on the same day.
    const int64_t at = QDateTime(QDate(2026, 12, 16), QTime(15, 0)).toSecsSinceEpoch() - minutes * 60;
    auto t = std::make_unique<chat::ChatThread>(id, QStringLiteral("Room ") + id, at, std::vector<chat::ChatMessage>{});
    if (!room) t->title = QStringLiteral("Chat ") + id;
    t->isRoom = room;
    if (!parent.isEmpty()) t->parentId = parent;
    if (room) t->members = {kEmail};
    // Depends on `folder` alone, so a plain chat can have one as well.
    if (folder) {
      // The folder of a child lies inside its parent's: "a" gets root/a, and "b" under "a" gets
      // root/a/b. The parent must already be in the store with a folder, as both are dereferenced
      // here.
      const QString dir = parent.isEmpty() ? root() + QLatin1Char('/') + id
                                           : *store().find(parent)->folder + QLatin1Char('/') + id;
      QDir().mkpath(dir);
      QFile f(dir + QStringLiteral("/notes.txt"));
      // 1536 bytes, exactly 1.5 KiB, so the folder has a known size.
      if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(1536, 'x'));
      t->folder = dir;
    }
    store().addThread(std::move(t), chat::kInMemory);
    return id;
  }
  Q_INVOKABLE void addMessage(const QString& id, const QString& role, const QString& text) {
    edit(id, [&](chat::ChatThread& t) {
      // Roles other than "user" become the assistant's. The message takes the thread's own time,
      // so adding it doesn't make the thread look newer.
      t.messages.push_back(chat::ChatMessage(role == QLatin1String("user") ? chat::ChatRole::user
                                                                           : chat::ChatRole::assistant,
                                             text, t.updatedAt));
    });
  }
  Q_INVOKABLE void setUnread(const QString& id, int n) {
    edit(id, [&](chat::ChatThread& t) {
      for (int i = 0; i < n; ++i)
        t.messages.push_back(chat::ChatMessage(chat::ChatRole::assistant, QStringLiteral("new"), 1));
      // Puts the seen mark back to the start, so earlier messages lie past it too: two old ones
      // and n = 3 leave five beyond the mark.
      t.seenCount = 0;
    });
  }
  Q_INVOKABLE void setBusy(const QString& id, bool busy) {
    // Both arms of ?: must have the same type, so the result of testHoldBusy() is cast to void to
    // match stopBusy().
    busy ? (void)testHoldBusy(store(), id) : store().stopBusy(id);
  }
  Q_INVOKABLE void setDone(const QString& id) {
    edit(id, [](chat::ChatThread& t) { t.aiUnseen = true; });
  }
  Q_INVOKABLE void setTitle(const QString& id, const QString& title) {
    edit(id, [&](chat::ChatThread& t) { t.title = title; });
  }
  Q_INVOKABLE void setPinned(const QString& id) {
    edit(id, [](chat::ChatThread& t) { t.folderPinned = true; });
  }
  Q_INVOKABLE void setFolder(const QString& id, const QString& folder) {
    edit(id, [&](chat::ChatThread& t) { t.folder = folder; });
  }
  Q_INVOKABLE void setApprovals(const QString& id, int n) {
    // Adds n empty objects, so the number of approvals is set but not their content. n must not be
    // negative, as the cast would turn it into a huge size.
    edit(id, [&](chat::ChatThread& t) { t.approvals.assign(size_t(n), chat::json::object()); });
  }
  // A joined room: its host, whether it is down (last good answer `okMinutes` ago) or removed us.
  Q_INVOKABLE void setGuest(const QString& id, const QString& host, bool down, int okMinutes, bool removed) {
    const int64_t nowMs = env_.nowMs();
    edit(id, [&](chat::ChatThread& t) {
      t.guestHostVid = 4242;
      t.guestHostName = host;
      t.owner = QStringLiteral("lee@example.com");
      t.guestHostDown = down;
      // A negative okMinutes stores 0 in place of a time. Otherwise it counts back in
      // milliseconds: 10 gives the clock less 600000.
      t.guestHostOk = okMinutes < 0 ? 0 : nowMs - okMinutes * 60000LL;
      t.guestRemoved = removed;
      // A removal is dated five minutes before the clock, 300000 ms; without one the time is 0.
      t.guestRemovedAt = removed ? nowMs - 5 * 60000LL : 0;
    });
  }
  Q_INVOKABLE void select(const QString& id) {
    // An empty id clears the selection; the announcement comes after, so listeners read the new
    // id.
    store().setCurrentId(id.isEmpty() ? std::nullopt : std::optional<QString>(id));
    store().announceList();
  }
  Q_INVOKABLE bool has(const QString& id) const { return svc_->store().find(id) != nullptr; }
  // The id must exist, since the result of find() is dereferenced here and in the two getters
  // below; has() is the one that copes with an unknown id.
  Q_INVOKABLE QString title(const QString& id) const { return svc_->store().find(id)->title; }
  Q_INVOKABLE QString parentOf(const QString& id) const { return svc_->store().find(id)->parentId.value_or(QString()); }
  Q_INVOKABLE QString folderOf(const QString& id) const { return svc_->store().find(id)->folder.value_or(QString()); }
  Q_INVOKABLE void writeFile(const QString& path) {
    // Puts a plain file at the path, for cases where a folder is expected. QFile doesn't create
    // missing parent folders, so they must be there already.
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write("not a folder");
  }
  Q_INVOKABLE bool exists(const QString& path) const { return QFileInfo::exists(path); }
  Q_INVOKABLE QString currentId() const { return svc_->store().currentId().value_or(QString()); }
  Q_INVOKABLE void setClient(bool on) {
    store().changeSettings([&](chat::ChatSettings& c) {
      // Turning it off removes the host id altogether instead of storing a zero.
      c.remoteHostVid = on ? std::optional<int64_t>(9) : std::nullopt;
    });
  }

 signals:
  void recorded();

 private:
  ChatListEnv& env_;
  ShellNav& nav_;
  std::unique_ptr<chat::ChatService> svc_;
  QStringList messages_, opened_, logs_;
};

}  // namespace

TORVANE_QUICK_SETUP(tst_chat_list) {
  // Borrows the engine's own list environment and navigation by reference, so both must outlive
  // this object.
  fixtures.add("chats",
               new ChatListFakes(torvane::testing::chatListOf(engine), *torvane::app::qml::coreParts(&engine)->nav));
}

#include "tst_chat_list.moc"
