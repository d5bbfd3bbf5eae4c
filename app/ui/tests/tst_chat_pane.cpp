// The chat pane's outside world: a real chat service with its AI side on a temporary support
// folder (kim@example.com on device 7001), the account's device list, the browser opener, the
// rule mode, transfers and the memory notice as settable fakes, and an HTTP listener on loopback
// standing for the AI host's chat server.
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QUrl>
#include <memory>

#include "common/testing/checkout.h"
#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"
#include "app/core/detached.h"
#include "app/core/support_dir.h"
#include "app/ui/chat/chat_config_controller.h"
#include "app/ui/chat/chat_pane_controller.h"
#include "app/ui/chat/chat_section_controller.h"
#include "app/ui/testing/quick_fixtures.h"
#include "app/ui/tests/chat_text_fixture.h"
#include "app/tests/support/test_core.h"
#include "app/ui/chat/chat_screen_envs.h"

using namespace torvane::app;
using namespace torvane::app::ui;

namespace {

using namespace torvane::app::chat::testing;

const QString kEmail = QStringLiteral("kim@example.com");
// Doubles as the id by which setDevices picks this computer out of a device list.
constexpr int64_t kVid = 7001;
// 2026-03-02 12:05 UTC: the thread's messages are a minute apart from 2026-02-26 on.
constexpr int64_t kNow = 1772453100;

// One request per connection: the method, the target and the body, answered with {}.
class HostListener : public QObject {
  Q_OBJECT
 public:
  // No port is given to listen(), so the system picks a free one and parallel test runs don't
  // collide.
  HostListener() {
    server_.listen(QHostAddress::LocalHost);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One newConnection signal can stand for several waiting sockets, so the queue is drained
      // here.
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        // TCP may split a request anywhere, so the pieces gather here across readyRead calls. The
        // buffer is on the heap because the inner lambda outlives this one.
        auto* buf = new QByteArray;
        connect(s, &QTcpSocket::readyRead, s, [this, s, buf] {
          buf->append(s->readAll());
          // Index of the blank line that ends the headers; the body starts four bytes further on.
          const qsizetype head = buf->indexOf("\r\n\r\n");
          if (head < 0) return;
          // Stays 0 when there is no Content-Length header, so a bodiless GET is complete at the
          // blank line.
          qsizetype length = 0;
          for (const QByteArray& line : buf->left(head).split('\n')) {
            // The name with its colon is 15 characters long. Splitting on the line feed alone
            // leaves a carriage return at the end, which trimmed() takes off along with the
            // leading space.
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
          }
          // With the blank line at 100 and a length of 20, nothing is recorded until 124 bytes are
          // in.
          if (buf->size() < head + 4 + length) return;
          // The request line splits into method, target and version; value() gives an empty array
          // for a part that isn't there.
          const QList<QByteArray> first = buf->left(buf->indexOf("\r\n")).split(' ');
          requests << QVariantMap{{QStringLiteral("method"), QString::fromLatin1(first.value(0))},
                                  {QStringLiteral("path"), QString::fromLatin1(first.value(1))},
                                  {QStringLiteral("body"), QString::fromUtf8(buf->mid(head + 4, length))}};
          // The length of 2 matches the {} body, and Connection: close tells the client not to
          // send a second request on this socket.
          s->write(
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
          // Closes after the pending reply bytes are written, so the client still gets the whole
          // answer.
          s->disconnectFromHost();
          delete buf;
          // Comes after the entry is appended, so a slot already finds the request in the list.
          emit requested();
        });
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  // Entries stand in the order in which requests became complete, not the order in which
  // connections opened.
  QVariantList requests;
 signals:
  void requested();

 private:
  QTcpServer server_;
};

// The properties have no NOTIFY signal, so a QML binding on them isn't re-evaluated when C++
// changes a field; a test has to read them again.
class ChatPaneFakes : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList logs MEMBER logs_)
  Q_PROPERTY(QStringList opened MEMBER opened_)
  Q_PROPERTY(bool openFails MEMBER openFails_)
  Q_PROPERTY(bool passAll MEMBER passAll_)
  Q_PROPERTY(QString lowMemory MEMBER lowMemory_)
  Q_PROPERTY(QStringList retried MEMBER retried_)
  Q_PROPERTY(QStringList transferCalls MEMBER transferCalls_)
  Q_PROPERTY(QVariantList requests READ requests)
  Q_PROPERTY(bool claimOk MEMBER claimOk_)
  Q_PROPERTY(int claims MEMBER claims_)
  Q_PROPERTY(QString migration MEMBER migration_)
  Q_PROPERTY(QString picked MEMBER picked_)

 public:
  // Runs in dependency order: chat environment, service, account, AI side, screen environments,
  // text fixture. The lambdas that read settable state capture this rather than a value, which
  // lets later property writes count.
  explicit ChatPaneFakes(ChatScreenEnvs& envs) {
    chat::testing::FakeChatEnv e;
    e.files->supportDir = [] { return supportDir(); };
    e.account->email = [] { return std::optional<QString>(kEmail); };
    e.account->virtualId = [] { return std::optional<int64_t>(kVid); };
    e.account->deviceName = [] { return QStringLiteral("Desk"); };
    e.system->log = [this](QString line) { logs_ << line; };
    e.account->devices = [this] { return devices_; };
    e.account->selfDevice = [this] { return self_; };
    e.system->clock = [] { return kNow; };
    // listener_ is a member, so it is already listening when the constructor body asks for its
    // port.
    e.settings.serverPort = listener_.port();
    svc_ = std::make_unique<chat::ChatService>(e);
    // Blocks in a nested event loop until the account is bound, so what follows works on a bound
    // service. The 7 must agree with the accountId given to the section below.
    QCoro::waitFor(svc_->bindAccount(7));
    chat::ChatAiEnv aiEnv = chat::ChatAiEnv::appDefaults();
    aiEnv.now = [] { return kNow; };
    aiEnv.residentEngines = false;  // every turn goes through the runner below
    ai_ = std::make_unique<chat::ChatAi>(*svc_, aiEnv);
    ai_->engines().setRunner([](QString, QString, const chat::EngineRuns::RunOptions&) -> QCoro::Task<chat::AiResult> {
      throw chat::ChatSetupNeeded(QStringLiteral("Claude Code is not installed on this computer."));
      // Not reached, yet needed: the co_return makes the lambda a coroutine, so the exception
      // travels in the task and surfaces where it is awaited, not at the call itself.
      co_return chat::AiResult{};
    });

    auto& env = envs.section;
    env.service = [this]() -> chat::ChatService& { return *svc_; };
    env.email = [] { return kEmail; };
    env.virtualId = [] { return kVid; };
    env.accountId = [] { return std::optional<int64_t>(7); };
    env.overlayIp = [] { return QString(); };
    env.roster = [](const chat::ChatThread& t) { return composer::roomMentionTargets(t, kEmail, kVid); };
    // An id without an entry gives an invalid QVariant, whose toList() is an empty list.
    env.transfers = [this](const QString& id) { return transfers_.value(id).toList(); };
    // An empty string property stands for "no notice", since the test sets a plain string and the
    // screen expects an optional.
    env.lowMemoryNotice = [this] {
      return lowMemory_.isEmpty() ? std::optional<QString>() : std::optional<QString>(lowMemory_);
    };
    // The same instant as the service's clock, in milliseconds. It stands still, so elapsed time
    // measured with it is zero.
    env.nowMs = [] { return kNow * 1000; };
    env.startStore = false;

    auto& pane = envs.pane;
    pane.siteBase = [] { return QStringLiteral("https://torvane.test/"); };
    // The address is noted even when openFails is set, so a test can check both the attempt and
    // the failure message.
    pane.openUrl = [this](const QUrl& u) {
      opened_ << u.toString();
      return !openFails_;
    };
    pane.rulePassAll = [this] { return passAll_; };
    pane.appState = []() -> QObject* { return nullptr; };
    // Cancels and retries share one list, so their order relative to each other can be checked
    // too: "cancel t1" and then "retry t1".
    pane.cancelTransfer = [this](QString id) { transferCalls_ << QStringLiteral("cancel ") + id; };
    pane.retryTransfer = [this](QString id) { transferCalls_ << QStringLiteral("retry ") + id; };
    // QCoro tasks start at once and this one has no suspension point, so the id is recorded by the
    // time the call returns.
    pane.retryGuestRoomNow = [this](QString id) -> QCoro::Task<void> {
      retried_ << id;
      co_return;
    };
    // The engines: the fake engine as claude and codex in a home of its own; no agy.
    const QString home = engineHome_.path();
    const QString bin = home + QStringLiteral("/.local/bin");
    QDir().mkpath(bin);
    for (const char* name : {"claude", "codex"}) {
      const QString to = bin + QLatin1Char('/') + QLatin1String(name);
      QFile::copy(QString::fromStdString(torvane::testkit::source_dir() + "/standins/fake_engine/fake_engine.py"), to);
      // The copy takes over the source file's permissions, so the owner's execute bit is set here
      // whatever the checkout has.
      QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    auto& config = envs.config;
    // A default QProcessEnvironment is empty, so the HOME and PATH of the person running the tests
    // don't get in. home is captured by value because the local is gone once the constructor
    // returns.
    config.engineEnv = [home] {
      QProcessEnvironment pe;
      pe.insert(QStringLiteral("HOME"), home);
      pe.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
      pe.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/sh"));
      return pe;
    };
    config.claimAccountAiHost = [this]() -> QCoro::Task<bool> {
      // Counted before the answer is given, so refused claims count as well.
      ++claims_;
      co_return claimOk_;
    };
    // The exchange empties the field as it hands the text over: a notice set once is returned by
    // the first call, and the second gets nothing.
    config.takeMigrationNotice = [this] {
      return migration_.isEmpty() ? std::optional<QString>() : std::optional<QString>(std::exchange(migration_, {}));
    };
    // An empty picked_ plays a dialog closed without a choice.
    config.pickFolder = [this](QString) -> QCoro::Task<std::optional<QString>> {
      co_return picked_.isEmpty() ? std::optional<QString>() : std::optional<QString>(picked_);
    };
    config.hostLoadLine = [] { return std::optional<QString>(QStringLiteral("동시 실행 1/3")); };
    // Makes the choice repeatable: a bound of 10 gives 3, a bound of 3 gives 0. For a bound of at
    // least 1 the result stays below it.
    TypingPhrases::setRandom([](int bound) { return bound > 3 ? 3 : 0; });

    // Kept for mentionsIn and askAi, which go through the store installed in it. The object
    // belongs to envs, not to this class.
    textEnv_ = &envs.text();
    text_ = std::make_unique<testing::ChatTextFixture>(
        envs.text(), [this]() -> chat::ChatService& { return *svc_; }, kEmail);
  }
  // Both objects depend on *svc_ and so must go before it. Resetting them here also means they
  // shut down while the lists and flags declared after them, which the lambdas touch, are still
  // alive.
  ~ChatPaneFakes() override {
    text_.reset();
    ai_.reset();
  }

  chat::ChatStore& store() { return svc_->store(); }
  // Test changes live in memory, as a mirror's would.
  template <class Change>
  void edit(const QString& id, Change&& change) {
    testEdit(store(), id, std::forward<Change>(change), chat::kInMemory);
  }
 signals:
  void openedChanged();

 public:
  QVariantList requests() const { return listener_.requests; }

  // A thread of `messages` alternating user and assistant texts "message N", a minute apart.
  Q_INVOKABLE QString addThread(const QString& id, bool room, int messages) {
    // The thread is filled completely before it is handed to the store; after the move t is empty,
    // so the code below uses id.
    auto t = std::make_unique<chat::ChatThread>(id, QStringLiteral("Thread ") + id, kNow,
                                                std::vector<chat::ChatMessage>{});
    t->isRoom = room;
    // The last message falls one minute before kNow: three messages are stamped at kNow minus 180,
    // 120 and 60 seconds.
    const int64_t start = kNow - messages * 60;
    for (int i = 0; i < messages; ++i) {
      chat::ChatMessage m(i % 2 ? chat::ChatRole::assistant : chat::ChatRole::user, QStringLiteral("message %1").arg(i),
                          start + i * 60);
      // Odd positions are the assistant's, and these alone carry a model and a judgment.
      if (i % 2) {
        m.model = QStringLiteral("sonnet");
        m.judgment = QStringLiteral("간단질문");
      }
      t->messages.push_back(std::move(m));
    }
    store().addThread(std::move(t));
    // Rooms get an explicit false entry; a 1:1 thread gets no entry at all.
    if (room) store().changeSettings([&](chat::ChatSettings& c) { c.aiAssistRooms[id] = false; });
    return id;
  }
  // A long thread of messages of unlike heights, a minute apart: questions, answers with tool
  // steps, a link and a list, notices, long paragraphs and short lines, in turn.
  Q_INVOKABLE void addMixedThread(const QString& id, int messages) {
    auto t = std::make_unique<chat::ChatThread>(id, QStringLiteral("Thread ") + id, kNow,
                                                std::vector<chat::ChatMessage>{});
    const int64_t start = kNow - messages * 60;
    for (int i = 0; i < messages; ++i) {
      const int64_t ts = start + i * 60;
      // The kind depends on the position alone, so a test can work out what it will find: message
      // 7 is a notice, as 7 % 5 is 2, and message 8 is a long paragraph.
      switch (i % 5) {
        case 0:
          t->messages.emplace_back(chat::ChatRole::user, QStringLiteral("질문 %1: 예산 표를 정리해 줄래요?").arg(i),
                                   ts);
          break;
        case 1: {
          // arg() replaces both %1 markers with the same number, so answer 6 links to q6.
          chat::ChatMessage m(
              chat::ChatRole::assistant,
              QStringLiteral("Answer %1 in `report.xlsx`; see https://example.com/q%1\n\n- up\n- flat").arg(i), ts);
          m.actions = {{QStringLiteral("Read"), QStringLiteral("report.xlsx")}};
          m.model = QStringLiteral("sonnet");
          t->messages.push_back(std::move(m));
          break;
        }
        case 2: t->messages.emplace_back(chat::ChatRole::system, QStringLiteral("ℹ️ notice %1").arg(i), ts); break;
        case 3: {
          QString text;
          // Twelve copies on one line, without breaks, so the bubble's height comes from wrapping
          // and changes with the pane's width.
          for (int k = 0; k < 12; ++k) text += QStringLiteral("A longer line of message %1 goes on. ").arg(i);
          t->messages.emplace_back(chat::ChatRole::assistant, text, ts);
          break;
        }
        default: t->messages.emplace_back(chat::ChatRole::user, QStringLiteral("short %1").arg(i), ts); break;
      }
    }
    store().addThread(std::move(t));
  }
  // A fixture of one day apart messages: yesterday and today, for the date chips.
  Q_INVOKABLE void addDays(const QString& id) {
    edit(id, [](chat::ChatThread& t) {
      // Goes to the front to keep the times ascending. That holds for an addThread thread of up to
      // 1440 messages, whose first one is no older than a day.
      t.messages.insert(t.messages.begin(),
                        chat::ChatMessage(chat::ChatRole::user, QStringLiteral("from the day before"), kNow - 86400));
    });
  }
  Q_INVOKABLE void addMessage(const QString& id, const QString& role, const QString& text) {
    // A role other than "user" becomes the assistant. Messages added this way share the time kNow,
    // one minute after the last one from addThread, so their order rests on their place in the
    // list.
    edit(id, [&](chat::ChatThread& t) {
      t.messages.emplace_back(role == QLatin1String("user") ? chat::ChatRole::user : chat::ChatRole::assistant, text,
                              kNow);
    });
  }
  Q_INVOKABLE void addKindMessage(const QString& id, const QString& kind, const QString& text) {
    edit(id, [&](chat::ChatThread& t) {
      // The role is the user's whatever the kind.
      chat::ChatMessage m(chat::ChatRole::user, text, kNow);
      m.kind = kind;
      t.messages.push_back(std::move(m));
    });
  }
  Q_INVOKABLE void addMember(const QString& id, const QString& email) {
    edit(id, [&](chat::ChatThread& t) { t.members << email; });
  }
  // What the bubbles' text store gives: the mentions of `text` as [start, end, me] triples.
  Q_INVOKABLE QVariantList mentionsIn(const QString& text) const {
    QVariantList out;
    // Each triple is wrapped in a QVariant because streaming a bare QVariantList would append its
    // three values one by one and lose the nesting.
    for (const MentionRange& r : textEnv_->store()->mentionRanges(text))
      out << QVariant(QVariantList{r.start, r.end, r.me});
    return out;
  }
  // The selection menu's "ask AI" through the bubbles' text store.
  Q_INVOKABLE void askAi(const QString& text) { textEnv_->store()->askAiAbout(text); }
  Q_INVOKABLE int threadCount() const { return static_cast<int>(svc_->store().threads().size()); }
  Q_INVOKABLE QStringList currentUserTexts() const {
    QStringList out;
    if (const chat::ChatThread* t = svc_->store().current())
      for (const auto& m : t->messages)
        if (m.role == chat::ChatRole::user) out << m.text;
    return out;
  }
  Q_INVOKABLE void select(const QString& id) {
    // An empty id deselects. The announcement comes after the change, so those who react to it
    // read the new current thread.
    store().setCurrentId(id.isEmpty() ? std::nullopt : std::optional<QString>(id));
    store().announceList();
  }
  Q_INVOKABLE void setBusy(const QString& id, bool busy) {
    if (busy)
      testHoldBusy(store(), id);
    else
      store().stopBusy(id);
  }
  Q_INVOKABLE bool isBusy(const QString& id) const { return svc_->isThreadBusy(id); }
  // {vid, name, host (address), borrowed, serving, engine}; an empty map clears the remote host.
  Q_INVOKABLE void setHost(const QVariantMap& m) {
    // All six fields are written on each call, so a key left out resets its field instead of
    // keeping it: {vid: 5} also clears name and address, turns both flags off and sets the engine
    // to claude.
    store().changeSettings([&](chat::ChatSettings& c) {
      c.remoteHostVid = m.contains(QStringLiteral("vid")) ? std::optional<int64_t>(m.value("vid").toLongLong())
                                                          : std::nullopt;
      c.remoteHostName = m.contains(QStringLiteral("name")) ? std::optional<QString>(m.value("name").toString())
                                                            : std::nullopt;
      c.remoteHost = m.contains(QStringLiteral("host")) ? std::optional<QString>(m.value("host").toString())
                                                        : std::nullopt;
      c.borrowedEngine = m.value(QStringLiteral("borrowed")).toBool();
      c.hostServing = m.value(QStringLiteral("serving")).toBool();
      c.aiEngine = m.value(QStringLiteral("engine"), QStringLiteral("claude")).toString();
    });
  }
  Q_INVOKABLE void setReachable(const QVariant& v) {
    // Three states: null from QML means not known, otherwise reachable or not.
    svc_->client().setHostReachable(v.isNull() ? std::nullopt : std::optional<bool>(v.toBool()));
  }
  // Devices as {vid, name, seen (seconds, absent: never), shared, caps}.
  Q_INVOKABLE void setDevices(const QVariantList& list) {
    devices_.clear();
    // Without this, a list that leaves out device 7001 would keep the self device of the list
    // before.
    self_.reset();
    for (const QVariant& v : list) {
      const QVariantMap m = v.toMap();
      RemoteDevice d;
      d.virtualId = m.value("vid").toULongLong();
      d.deviceName = m.value("name").toString();
      if (m.contains("seen")) d.lastSeenAgoSecs = m.value("seen").toLongLong();
      if (m.value("shared").toBool()) {
        d.sharedFromAccount = 900;
        d.sharedFromEmail = QStringLiteral("lee@example.com");
        // Capabilities are read for shared devices alone; without "caps" the share grants AI
        // hosting.
        d.sharedCapabilities = m.value("caps", qlonglong(torvane::app::grant_caps::aiHost)).toLongLong();
      }
      d.ipv4 = m.value("ipv4").toString();
      d.aiHost = m.value("aiHost").toBool();
      // Must come after the fields are filled and before the move below, since self_ takes a copy
      // of d.
      if (d.virtualId == static_cast<uint64_t>(kVid)) self_ = d;
      devices_.push_back(std::move(d));
    }
  }
  // {hostVid, name, down, gone, removed, ok}
  Q_INVOKABLE void setGuest(const QString& id, const QVariantMap& m) {
    edit(id, [&](chat::ChatThread& t) {
      // Keys left out fall back on each call: host 5, an empty name, flags off and 0 for "ok".
      t.guestHostVid = m.value("hostVid", 5).toLongLong();
      t.guestHostName = m.value("name").toString();
      t.guestHostDown = m.value("down").toBool();
      t.guestHostGone = m.value("gone").toBool();
      t.guestRemoved = m.value("removed").toBool();
      t.guestHostOk = m.value("ok").toLongLong();
    });
  }
  Q_INVOKABLE void setApprovals(const QString& id, const QVariantList& list) {
    edit(id, [&](chat::ChatThread& t) {
      // The given list replaces the approvals; an empty list removes them.
      t.approvals.clear();
      for (const QVariant& v : list) {
        const QVariantMap m = v.toMap();
        t.approvals.push_back(chat::json{{"id", m.value("id").toString().toStdString()},
                                         {"tool", m.value("tool").toString().toStdString()},
                                         {"subject", m.value("subject").toString().toStdString()},
                                         {"ruleTitle", m.value("ruleTitle").toString().toStdString()},
                                         {"detected", m.value("detected").toString().toStdString()}});
      }
    });
  }
  Q_INVOKABLE void setTransfers(const QString& id, const QVariantList& list) {
    transfers_.insert(id, list);
    // transfers_ lies outside the store, which can't notice the change, so the list is announced
    // by hand.
    store().announceList();
  }
  // A turn of the AI side fails for a set-up reason: the hint and its system message.
  Q_INVOKABLE void failForSetup(const QString& id) {
    // The turn is detached and the call doesn't wait for its end. The runner set in the
    // constructor throws ChatSetupNeeded, so a test should wait for setupHint or messageCount to
    // change.
    torvane::app::detach(ai_->composerTurn(id, QStringLiteral("hello"), {}, {}), "turn");
  }
  Q_INVOKABLE QString setupHint() const { return ai_->setupHint().value_or(QString()); }
  Q_INVOKABLE int messageCount(const QString& id) const {
    const chat::ChatThread* t = svc_->store().find(id);
    // -1 tells a thread that doesn't exist from an empty one, which gives 0.
    return t ? static_cast<int>(t->messages.size()) : -1;
  }
  Q_INVOKABLE QVariantMap settings() const {
    const auto& c = svc_->store().settings();
    return {{QStringLiteral("engine"), c.aiEngine},
            {QStringLiteral("command"), c.customAiCommand},
            {QStringLiteral("vid"), c.remoteHostVid ? QVariant(qlonglong(*c.remoteHostVid)) : QVariant()},
            {QStringLiteral("borrowed"), c.borrowedEngine},
            {QStringLiteral("publicHost"), c.publicHost},
            {QStringLiteral("allowExec"), c.publicHostAllowExec}};
  }
  Q_INVOKABLE void setPublic(bool on, bool exec) {
    store().changeSettings([&](chat::ChatSettings& c) {
      c.publicHost = on;
      c.publicHostAllowExec = exec;
    });
  }
  Q_INVOKABLE QString remoteHostVid() const {
    const auto& v = svc_->store().settings().remoteHostVid;
    // A decimal string, as a JavaScript number is exact only up to 2^53; empty when no host is
    // set.
    return v ? QString::number(*v) : QString();
  }
  // A drag of local files from outside over the item's centre: 0 enters, 1 drops, 2 leaves.
  Q_INVOKABLE void dragFiles(QQuickItem* item, const QStringList& urls, int stage) {
    QQuickWindow* w = item ? item->window() : nullptr;
    // A null item, or one not yet in a window, makes the call do nothing.
    if (!w) return;
    // The events hold a bare pointer to the data and a drag spans several calls, so the object
    // lives in a member rather than on the stack.
    if (!dragMime_) {
      dragMime_ = std::make_unique<QMimeData>();
    }
    QList<QUrl> list;
    for (const QString& u : urls) list << QUrl(u);
    // Set anew on every call, so the drop has to pass the same addresses as the enter.
    dragMime_->setUrls(list);
    // Events go to the window, which finds the target by position, so the centre is given in scene
    // coordinates: a 200 by 100 item at (10, 20) gives (110, 70).
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    const QPoint p = at.toPoint();
    if (stage == 0) {
      QDragEnterEvent enter(p, Qt::CopyAction, dragMime_.get(), Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(w, &enter);
      // The enter is followed by a move of one pixel, as a pointer would do. sendEvent returns
      // only after handling, so the order is certain.
      QDragMoveEvent move(p + QPoint(1, 1), Qt::CopyAction, dragMime_.get(), Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(w, &move);
    } else if (stage == 1) {
      QDropEvent drop(QPointF(p), Qt::CopyAction, dragMime_.get(), Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(w, &drop);
    } else {
      QDragLeaveEvent leave;
      QCoreApplication::sendEvent(w, &leave);
    }
  }
  // The test's stand-in dialogs count their openings.
  Q_INVOKABLE void noteOpened(const QString& what) {
    opened_counts_[what] += 1;
    emit openedChanged();
  }
  // The second argument is ignored; a QML binding can pass a changing value there to be evaluated
  // again. value() gives 0 for an unknown name without adding an entry.
  Q_INVOKABLE int openedCount(const QString& what, int = 0) const { return opened_counts_.value(what); }
  Q_INVOKABLE void resetOpened() {
    opened_counts_.clear();
    emit openedChanged();
  }
  Q_INVOKABLE QString makeFile(const QString& name) {
    const QString dir = *supportDir() + QStringLiteral("/files");
    QDir().mkpath(dir);
    QFile f(dir + QLatin1Char('/') + name);
    if (f.open(QIODevice::WriteOnly)) f.write("x");
    // Returns a file URL, the form dragFiles takes, not a bare path.
    return QUrl::fromLocalFile(f.fileName()).toString();
  }

 private:
  QTemporaryDir engineHome_;
  std::unique_ptr<QMimeData> dragMime_;
  // Declared before svc_, so it is listening before the service exists and closes after the
  // service is gone.
  HostListener listener_;
  std::vector<RemoteDevice> devices_;
  std::optional<RemoteDevice> self_;
  std::unique_ptr<chat::ChatService> svc_;
  std::unique_ptr<chat::ChatAi> ai_;
  ChatTextEnv* textEnv_ = nullptr;
  std::unique_ptr<testing::ChatTextFixture> text_;
  QVariantMap transfers_;
  QStringList logs_, opened_, retried_, transferCalls_;
  bool openFails_ = false;
  bool claimOk_ = true;
  int claims_ = 0;
  QString migration_, picked_;
  QHash<QString, int> opened_counts_;
  bool passAll_ = false;
  QString lowMemory_;
};

}  // namespace

TORVANE_QUICK_SETUP(tst_chat_pane) {
  // The environments are those of the engine under test, so constructing the fakes is what
  // installs them for its screens.
  fixtures.add(QStringLiteral("chat"), new ChatPaneFakes(torvane::testing::chatScreensOf(engine)));
}

#include "tst_chat_pane.moc"
