#pragma once
// The host side of the chat: who a caller of the chat host server is (caller classes, the run's
// key for local callers), the thread JSON and meta its routes answer, the long poll, storing a
// message that came over the wire, and the server's start, rebind and stop.
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <chrono>
#include <coroutine>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/chat/host/chat_http.h"
#include "app/chat/store/chat_records.h"
#include "app/core/coordinator_client.h"

namespace torvane::app::chat {

class ChatService;
class ChatHostServer;
class ChatEnv;
struct ChatSettings;

// One wake-up of a waiting /watch request.
class WatchSignal : public QObject {
  Q_OBJECT
 public:
  // Waits for wake() or `limit`, whichever comes first; resumed from that call itself, so a
  // woken request has written its reply when wake() returns.
  auto wait(std::chrono::milliseconds limit) {
    struct Awaiter {
      WatchSignal* sig;
      std::chrono::milliseconds limit;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) {
        sig->waiting_ = h;
        sig->limit_.start(limit);
      }
      void await_resume() const noexcept {}
    };
    return Awaiter{this, limit};
  }
  void wake();
  // A hold that runs out resumes its request only while `owner` (the host serving it) is there.
  explicit WatchSignal(QObject* owner);

 signals:
  void fired();

 private:
  std::coroutine_handle<> waiting_;
  QTimer limit_;
  QPointer<QObject> owner_;
};

class ChatHost : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool serving READ serving NOTIFY servingChanged)
  Q_PROPERTY(QStringList boundAddrs READ boundAddrs NOTIFY servingChanged)

 public:
  explicit ChatHost(ChatService& owner);
  ~ChatHost() override;
  ChatService& owner() const { return svc_; }

  // ---- caller classes of the host server ----
  // A device of this account: this device's id, or a listed device not shared from another account.
  bool isOwnAccountVid(uint64_t vid) const;
  bool isReachGrantee(uint64_t vid) const;
  bool isCapAiGrantee(uint64_t vid) const;
  // The grantee's account and trimmed e-mail from this device's share grants.
  std::pair<std::optional<int64_t>, std::optional<QString>> guestIdentityForVid(std::optional<uint64_t> vid) const;
  std::optional<int64_t> guestAccountForVid(std::optional<uint64_t> vid) const;
  // The account of the first AI grant to this e-mail (compared trimmed and lower-cased).
  std::optional<int64_t> accountForGranteeEmail(const QString& email) const;
  bool guestRoomMemberConfirmed(uint64_t vid, const ChatThread& room) const;
  bool guestRoomMemberGone(uint64_t vid, const ChatThread& room) const;
  // An identified caller that is neither a bot of the room nor one of its members any more.
  bool guestRoomRemoved(std::optional<uint64_t> vid, const std::optional<QString>& roomId) const;
  bool guestRoomAccessAllowed(std::optional<uint64_t> vid, const QString& roomId) const;
  std::optional<QString> guestSenderEmail(uint64_t vid, const QString& roomId) const;
  // The own-account device whose overlay IPv4 this is.
  std::optional<uint64_t> ownDeviceVidForIpv4(const QString& ipv4) const;
  // This run's key for loopback callers; written to chat_host.key (owner-only) with the server.
  QString hostKey();
  std::optional<QString> hostKeyFile();
  bool publicHost() const;

  // ---- the server ----
  QStringList bindAddrs(const QString& overlayIpv4) const;
  QCoro::Task<void> ensureServerForOverlay(QString overlayIpv4);
  QCoro::Task<void> stopServer();
  ChatHostServer* server() const { return server_.get(); }
  bool serving() const;
  QStringList boundAddrs() const;
  HostLimits hostLimits;  // tests shorten them

  // The owner, for the routes' operations of the AI side.
  ChatService& service() const { return svc_; }

  // ---- what the routes read and change ----
  // The thread's wire form: the record and, while AI works in it, its live marks under "live".
  std::optional<ordered_json> threadJson(const QString& id) const;
  ordered_json liveJson(const QString& id) const;
  // The thread's wire JSON as one serialised copy, shared by every reply of the same state.
  std::shared_ptr<const QByteArray> threadWireBytes(const QString& id);
  // The same copy gzip-compressed, made once per state for every caller that takes gzip.
  std::shared_ptr<const QByteArray> threadWireGzip(const QString& id);
  // One of the two, for a reply: a large thread's copy is serialised (and compressed) by the
  // host's worker thread, once per state for every reply that waits for it.
  QCoro::Task<std::shared_ptr<const QByteArray>> threadWire(QString id, bool gzip);
  // Threads of at least this many text characters are serialised off the loop.
  qsizetype wireOffLoopChars = 64 * 1024;
  // The store drops a copy when the thread changes or goes, and all of them with the account.
  void dropWireCopy(const QString& id);
  void dropWireCopies();
  ordered_json threadMetaOf(const ChatThread& t) const;
  std::optional<ordered_json> threadMetaJson(const QString& id, const std::optional<QString>& email) const;
  ordered_json threadsMetaJson(const std::optional<QString>& email) const;
  // threadsMetaJson serialised, kept until a thread, the list, a read mark or the settings change.
  std::shared_ptr<const QByteArray> threadsMetaBytes(const std::optional<QString>& email);
  // Holds a /watch until the thread is past `since` (at once when it is) or the hold ends; false
  // when there is no such thread (any more).
  QCoro::Task<bool> watchThread(QString id, int64_t since);
  void notifyWatchers(const QString& id);
  size_t watcherCount(const QString& id) const;
  QCoro::Task<QString> createThreadReturningId(QString deviceName, int64_t callerVid, QString dirLang,
                                               std::optional<QString> parentId, bool room,
                                               std::optional<QString> title);
  // The storing half of a turn request: a repeated client id is ignored; a missing thread of
  // this account is created. Returns false when the message was not taken. With `vetAsOwn`
  // the attachments are checked first (the sender is an own device, or another account's).
  QCoro::Task<bool> storeIncomingMessage(QString id, QString text, QStringList attachments,
                                         std::optional<QString> clientMsgId, int64_t originVid,
                                         std::optional<QString> sender, bool mayCreate,
                                         std::optional<bool> vetAsOwn = std::nullopt);
  QCoro::Task<json> relayGuestRoomCall(QString roomId, QString method, QString pathWithQuery, std::optional<json> body,
                                       std::optional<int> timeoutSecs);
  QCoro::Task<std::optional<ordered_json>> offlineThreadJson(QString roomId, int64_t since);

  // The store's operations the routes use, through the owner.
  QCoro::Task<void> ensureLoaded();
  const ChatThread* find(const QString& id) const;
  bool isGuestRoom(const QString& id) const;
  bool setRead(const QString& threadId, int64_t count, const std::optional<QString>& email, bool open);
  int64_t readCountOfId(const QString& id, const std::optional<QString>& email) const;
  QCoro::Task<void> renameThread(QString threadId, QString title);
  QCoro::Task<void> deleteThread(QString threadId);

 signals:
  void servingChanged();

 private:
  QCoro::Task<void> startServer(QStringList addrs);
  void log(const QString& line) const;
  std::optional<QString> selfEmail() const;
  int64_t selfVid() const;
  QString selfDeviceName() const;
  bool guestMode() const;
  const ChatSettings& settings() const;
  std::vector<const ChatThread*> threads() const;
  const ChatThread* roomParentWithinDepth(const ChatThread* t) const;
  bool isMirrorOfRoom(const ChatThread& t) const;
  static bool isUnnamedRoomTitle(const QString& title);

  ChatService& svc_;
  const ChatEnv& env_;
  std::unique_ptr<ChatHostServer> server_;
  bool serverBusy_ = false;
  std::optional<QString> serverWanted_;
  QString hostKey_;
  std::map<QString, std::vector<std::shared_ptr<WatchSignal>>> watchers_;
  struct WireCopy {
    int64_t seq = 0;
    int64_t updatedAt = 0;
    size_t messages = 0;
    std::string live;                       // the live marks it carries
    std::weak_ptr<const QByteArray> bytes;  // lives as long as a reply still sends it
    struct Packed {
      std::shared_ptr<const QByteArray> plain;
      QByteArray gz;
    };
    std::weak_ptr<const Packed> packed;  // the gzip form, which keeps its plain copy
    // Made of `t` in its present state, with the live marks whose text is `liveText`.
    bool holds(const ChatThread& t, const std::string& liveText) const {
      return seq == t.seq && updatedAt == t.updatedAt && messages == t.messages.size() && live == liveText;
    }
  };
  std::map<QString, WireCopy> wireCopies_;
  // The copy of the thread's current state, when one is alive.
  std::shared_ptr<const QByteArray> currentCopy(const QString& id, bool gzip);

 public:
  // A copy being made off the loop, and the replies waiting for it.
  struct WireJob {
    QString id;
    WireCopy key;  // the state it is made of
    bool gzip = false;
    std::shared_ptr<const WireCopy::Packed> made;
    std::vector<std::coroutine_handle<>> waiting;
  };

 private:
  void copyMade(const std::shared_ptr<WireJob>& job, std::shared_ptr<const WireCopy::Packed> made);
  std::map<QString, std::shared_ptr<WireJob>> wireJobs_;
  // The last few copies made stay alive, so watchers woken together but served in separate
  // passes of the loop share one copy even when the first reply is already out.
  void keepRecent(std::shared_ptr<const void> copy);
  std::vector<std::shared_ptr<const void>> recentCopies_;
  // What a /threads answer was made of: each thread's revision, size and read marks.
  std::vector<int64_t> threadsAnswerKey(const std::optional<QString>& email) const;
  struct ThreadsAnswer {
    std::vector<int64_t> key;
    std::shared_ptr<const QByteArray> bytes;
  };
  std::map<std::optional<QString>, ThreadsAnswer> threadsAnswers_;  // by e-mail
  // Last: it is ended (waiting for what it runs) before the rest goes.
  QThreadPool wirePool_;
};

}  // namespace torvane::app::chat
