// The chat section's outside world: a real chat service on the file's temporary support folder
// (signed in as kim@example.com on device 7001, no AI side), the clipboard, input-method events
// and a bot mention scan over the room's roster.
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QQuickItem>
#include <QUrl>
#include <memory>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/chat_service.h"
#include "app/core/support_dir.h"
#include "app/ui/chat/chat_section_controller.h"
#include "app/ui/testing/quick_fixtures.h"
#include "app/ui/tests/chat_text_fixture.h"
#include "app/tests/support/test_core.h"
#include "app/ui/chat/chat_screen_envs.h"

using namespace torvane::app;
using namespace torvane::app::ui;

namespace {

using namespace torvane::app::chat::testing;

// A live chat service runs on settable account, log and clock functions, and the chat section's
// environment is pointed at it. A QML test builds threads, drafts, quotes and busy states through
// the service's store, drives the composer with clipboard contents and input-method events, and
// reads the outcome back as plain maps and lists. Changes made straight to the store may need an
// announcement before the screen takes notice, which select and notify give. The service is
// created and bound first, and the text fixture that refers to it goes first at the end.
const QString kEmail = QStringLiteral("kim@example.com");
constexpr int64_t kVid = 7001;

class ChatSectionFakes : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList logs MEMBER logs_)
  Q_PROPERTY(bool queryPending MEMBER queryPending_)

 public:
  explicit ChatSectionFakes(ChatScreenEnvs& envs) {
    chat::testing::FakeChatEnv e;
    e.files->supportDir = [] { return supportDir(); };
    e.account->email = [] { return std::optional<QString>(kEmail); };
    e.account->virtualId = [] { return std::optional<int64_t>(kVid); };
    e.account->deviceName = [] { return QStringLiteral("Desk"); };
    e.system->log = [this](QString line) { logs_ << line; };
    // A plain substring test: "@Desk" is also found inside "@Desktop". Bots with an empty device
    // name are passed over, since a lone "@" would match any address in the text.
    e.system->mentionsAnyBot = [](const chat::ChatThread& t, const QString& text) {
      for (const auto& b : t.bots)
        if (!b.device.isEmpty() && text.contains(QLatin1Char('@') + b.device)) return true;
      return false;
    };
    svc_ = std::make_unique<chat::ChatService>(e);
    // Waits until the account is bound, so threads can be added as soon as the constructor
    // returns. The id matches the section's accountId below.
    QCoro::waitFor(svc_->bindAccount(7));

    auto& env = envs.section;
    env.service = [this]() -> chat::ChatService& { return *svc_; };
    env.email = [] { return kEmail; };
    env.virtualId = [] { return kVid; };
    env.accountId = [] { return std::optional<int64_t>(7); };
    env.roster = [](const chat::ChatThread& t) { return composer::roomMentionTargets(t, kEmail, kVid); };
    // The thread id is ignored, so one flag answers for all threads.
    env.aiQueryPendingIn = [this](const QString&) { return queryPending_; };
    // Each reading is a millisecond later than the one before, starting at 1772460300001, so two
    // stamps taken in a row always differ and keep their order.
    env.nowMs = [this] { return ++clock_; };
    env.startStore = false;

    text_ = std::make_unique<testing::ChatTextFixture>(
        envs.text(), [this]() -> chat::ChatService& { return *svc_; }, kEmail);
  }
  // The text fixture's callback dereferences svc_, so it has to go while the service still exists.
  ~ChatSectionFakes() override { text_.reset(); }

  chat::ChatStore& store() { return svc_->store(); }
  // Test changes live in memory, as a mirror's would.
  template <class Change>
  void edit(const QString& id, Change&& change) {
    testEdit(store(), id, std::forward<Change>(change), chat::kInMemory);
  }

  // A thread: room or 1:1, with `messages` alternating user and assistant texts "message N".
  Q_INVOKABLE QString addThread(const QString& id, bool room, int messages) {
    auto t = std::make_unique<chat::ChatThread>(id, QStringLiteral("Thread ") + id, 1772460300,
                                                std::vector<chat::ChatMessage>{});
    t->isRoom = room;
    if (room) {
      // Rooms have three people, so mentions and sender names have more than one candidate; a 1:1
      // thread keeps its lists empty.
      t->members = {kEmail, QStringLiteral("lee.minji@example.com"), QStringLiteral("park@example.com")};
      chat::RoomBot desk;
      desk.vid = kVid;
      desk.device = QStringLiteral("Desk");
      desk.owner = kEmail;
      chat::RoomBot helper;
      helper.vid = 99;
      helper.device = QStringLiteral("Helper");
      helper.owner = QStringLiteral("park@example.com");
      // One bot is this very device, owned by the signed-in user; the other sits on device 99 and
      // belongs to another member.
      t->bots = {desk, helper};
    }
    for (int i = 0; i < messages; ++i) {
      chat::ChatMessage m(i % 2 ? chat::ChatRole::assistant : chat::ChatRole::user, QStringLiteral("message %1").arg(i),
                          1772460300 + i * 60);
      // Even positions are the user's, and in a room these carry the signed-in address as sender.
      // Assistant messages get no sender.
      if (room && !(i % 2)) m.sender = kEmail;
      t->messages.push_back(std::move(m));
    }
    store().addThread(std::move(t));
    // The AI's switch is stored as off for a new room; setAiOn turns it on later.
    if (room) store().changeSettings([&](chat::ChatSettings& c) { c.aiAssistRooms[id] = false; });
    return id;
  }
  Q_INVOKABLE void addMessage(const QString& id, const QString& role, const QString& text,
                              const QStringList& attachments = {}) {
    edit(id, [&](chat::ChatThread& t) {
      // Any role but "user" and "system" becomes the assistant. The time goes on from the message
      // count: in a thread of two, the next one is stamped 120 seconds after the first.
      chat::ChatMessage m(role == QLatin1String("user")     ? chat::ChatRole::user
                          : role == QLatin1String("system") ? chat::ChatRole::system
                                                            : chat::ChatRole::assistant,
                          text, 1772460300 + static_cast<int64_t>(t.messages.size()) * 60);
      m.attachments = attachments;
      t.messages.push_back(std::move(m));
    });
  }
  Q_INVOKABLE void select(const QString& id) {
    store().setCurrentId(id.isEmpty() ? std::nullopt : std::optional<QString>(id));
    store().announceList();
  }
  // Announces without changing anything, for use after edits that make no announcement themselves.
  Q_INVOKABLE void notify() { store().announceList(); }
  Q_INVOKABLE void setBusy(const QString& id, bool busy) {
    if (busy)
      testHoldBusy(store(), id);
    else
      store().stopBusy(id);
  }
  Q_INVOKABLE bool isBusy(const QString& id) const { return svc_->isThreadBusy(id); }
  Q_INVOKABLE void setAiOn(const QString& id, bool on) {
    store().changeSettings([&](chat::ChatSettings& c) { c.aiAssistRooms[id] = on; });
  }
  Q_INVOKABLE void addQuote(const QString& id, const QString& speaker, const QString& text, bool ai) {
    store().addComposerQuote(id, {speaker, text, ai});
  }
  Q_INVOKABLE int quoteCount(const QString& id) const {
    return static_cast<int>(svc_->store().composerQuotes(id).size());
  }
  // The thread's messages as {role, text, attachments, quotes, highlights}.
  Q_INVOKABLE QVariantList messages(const QString& id) const {
    // Quotes come back as a number, not as their contents. An unknown id gives an empty list, the
    // same as a thread without messages.
    QVariantList out;
    if (const chat::ChatThread* t = svc_->store().find(id)) {
      for (const auto& m : t->messages) {
        out << QVariantMap{{QStringLiteral("role"), chat::roleName(m.role)},
                           {QStringLiteral("text"), m.text},
                           {QStringLiteral("attachments"), m.attachments},
                           {QStringLiteral("quotes"), static_cast<int>(m.quotes.size())},
                           {QStringLiteral("highlights"), m.highlights}};
      }
    }
    return out;
  }
  // The thread's draft as {text, paths}, or null.
  Q_INVOKABLE QVariant draft(const QString& id) {
    // Looks the draft up with find, because operator[] would create an empty draft just by asking.
    const auto it = store().composerDrafts().find(id);
    if (it == store().composerDrafts().end()) return {};
    return QVariantMap{{QStringLiteral("text"), it->second.text}, {QStringLiteral("paths"), it->second.paths}};
  }
  Q_INVOKABLE void setDraft(const QString& id, const QString& text, const QStringList& paths) {
    // The braces follow the draft's field order, paths before text, the reverse of the parameters.
    store().composerDrafts()[id] = {paths, text};
  }
  Q_INVOKABLE void resetDrafts() {
    store().composerDrafts().clear();
    // Drafts and their owner are cleared together, since both live in the store and would carry
    // over into the next test.
    store().setDraftOwner(nullptr);
  }

  // The clipboard: local files as a URL list, image bytes of a type, or plain text.
  Q_INVOKABLE void clipFiles(const QStringList& paths) {
    // The clipboard takes ownership of the data in setMimeData, so it is neither deleted nor kept
    // here.
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    mime->setUrls(urls);
    QGuiApplication::clipboard()->setMimeData(mime);
  }
  Q_INVOKABLE void clipImage(const QString& mimeType, const QString& hex) {
    auto* mime = new QMimeData;
    // Hex lets QML pass raw bytes in a string: "ffd8" becomes two bytes. They are offered under
    // the given type as they are, without a check that they form an image.
    mime->setData(mimeType, QByteArray::fromHex(hex.toLatin1()));
    QGuiApplication::clipboard()->setMimeData(mime);
  }
  Q_INVOKABLE void clipText(const QString& text) { QGuiApplication::clipboard()->setText(text); }
  Q_INVOKABLE QString makeFile(const QString& name) {
    const QString dir = *supportDir() + QStringLiteral("/files");
    QDir().mkpath(dir);
    QFile f(dir + QLatin1Char('/') + name);
    if (f.open(QIODevice::WriteOnly)) f.write("x");
    // Returns a bare path, the form clipFiles takes, not a URL.
    return f.fileName();
  }
  // The file and its folder are readable by their owner only.
  Q_INVOKABLE bool ownerOnly(const QString& path) const {
    const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                        QFile::ExeOther;
    const QFileInfo fi(path);
    // Checks the file and its direct parent folder, and a missing file gives false. A file of mode
    // 0600 in a 0700 folder passes; mode 0644 fails on the read bits for group and others.
    return fi.exists() && !(fi.permissions() & others) && !(QFileInfo(fi.path()).permissions() & others);
  }
  Q_INVOKABLE bool exists(const QString& path) const { return QFileInfo::exists(path); }

  // Input-method events to the focused field: a running composition, or a commit that leaves
  // the caret `back` characters before the end of the committed text.
  Q_INVOKABLE void preedit(QQuickItem* item, const QString& text) {
    // The text goes in as preedit without a commit string, so the field shows it as a composition
    // and its committed text stays as it was.
    QInputMethodEvent ev(text, {});
    QCoreApplication::sendEvent(item, &ev);
  }
  Q_INVOKABLE void commit(QQuickItem* item, const QString& text, int back = 0) {
    QList<QInputMethodEvent::Attribute> attrs;
    if (back > 0) {
      // The selection start is an absolute position in the text after the commit, and the cursor
      // is read before the event is sent. With the cursor at 3, "()" and back 1, the end is 5 and
      // the caret lands at 4.
      const int end = item->property("cursorPosition").toInt() + static_cast<int>(text.size());
      attrs << QInputMethodEvent::Attribute(QInputMethodEvent::Selection, end - back, 0);
    }
    // The empty preedit also ends a composition that is still running, as the commit of an input
    // method does.
    QInputMethodEvent ev(QString(), attrs);
    ev.setCommitString(text);
    QCoreApplication::sendEvent(item, &ev);
  }

 private:
  std::unique_ptr<chat::ChatService> svc_;
  std::unique_ptr<testing::ChatTextFixture> text_;
  QStringList logs_;
  bool queryPending_ = false;
  // The base time of the threads in milliseconds, so readings start at the moment of a thread's
  // first message.
  qint64 clock_ = 1772460300000;
};

}  // namespace

TORVANE_QUICK_SETUP(tst_chat_section) {
  fixtures.add(QStringLiteral("chat"), new ChatSectionFakes(torvane::testing::chatScreensOf(engine)));
}

#include "tst_chat_section.moc"
