#pragma once
// The host client: calls to a chat host (the AI host, or a room's own host), the thread-list
// sync, the watch of the open thread, the outbox of messages the host has not taken yet, read
// reports, and sending a message.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/chat/host/chat_http.h"
#include "app/core/failure_log.h"
#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

class ChatService;
class ChatStore;
class ChatEnv;
struct ChatSettings;

// Whole-reply limits of calls whose slow host would hold back what follows them: the thread-list
// poll, a thread fetch and the joins.
constexpr int kListPollSecs = 10;
constexpr int kThreadFetchSecs = 120;
constexpr int kJoinCallSecs = 30;

// A message the host has not accepted yet (chat_outbox.json).
struct OutboxEntry {
  QString threadId;
  QString cid;
  QString text;  // wire form
  int64_t ts = 0;
  QStringList atts;
  std::optional<QString> sender;
  // Refused by a reachable host: kept with the reason and no longer retried on its own.
  bool failed = false;
  QString error;
  ordered_json toJson() const;
  static OutboxEntry fromJson(const json& j);
};

class ChatHostClient : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant hostReachable READ hostReachableValue NOTIFY hostReachableChanged)
  Q_PROPERTY(QString hostEngine READ hostEngine NOTIFY hostEngineChanged)
  Q_PROPERTY(int outboxCount READ outboxCount NOTIFY outboxChanged)
  Q_PROPERTY(bool mirrorRunning READ mirrorRunning NOTIFY mirrorChanged)

 public:
  explicit ChatHostClient(ChatService& owner);
  ~ChatHostClient() override;

  std::optional<bool> hostReachable() const { return hostReachable_; }
  QString hostEngine() const { return hostEngine_; }
  // The engine id the AI host reported; empty while unknown.
  QString hostEngineId() const { return hostEngineId_; }
  void setHostReachable(std::optional<bool> v);
  std::optional<QString> resolveHostAddress() const;
  std::optional<QString> roomDialAddress(const QString& threadId) const;
  static QString authority(const QString& host, quint16 port = 9820);
  // A call to the host at `addr` on the chat port: from this device's call source, with the
  // run's key when the host is local.
  HttpCall hostCall(const QString& addr, QString method, QString target);
  QCoro::Task<json> remoteCall(QString method, QString path, std::optional<json> body = std::nullopt,
                               std::optional<int> timeoutSecs = std::nullopt,
                               std::optional<QString> dial = std::nullopt);
  QCoro::Task<json> threadCall(QString threadId, QString method, QString path, std::optional<json> body = std::nullopt,
                               std::optional<int> timeoutSecs = std::nullopt);
  QString threadsPath() const;
  void startMirror();
  void stopMirror();
  bool mirrorRunning() const { return mirrorTimer_ != nullptr; }
  QCoro::Task<void> pollOnce();
  QCoro::Task<void> fetchRemoteList();
  QCoro::Task<void> fetchRemoteThread(QString id);
  void startWatch();
  // Replaces the local copy by the host's; a snapshot of another thread than `expectedId` is refused.
  bool applyRemoteThread(json snapshot, const std::optional<QString>& expectedId = std::nullopt);
  // The same, with a long thread read from the snapshot off the loop.
  QCoro::Task<bool> applyRemoteThreadOffLoop(json snapshot, std::optional<QString> expectedId);
  const std::vector<OutboxEntry>& outbox() const { return outbox_; }
  void saveOutbox();
  void loadOutbox();
  QCoro::Task<void> flushOutbox();
  // Puts refused entries back in line.
  void retryFailedOutbox();
  void reportRead(const ChatThread& t);
  // The thread was opened: the next read report says so.
  void noteOpened(const QString& threadId);
  // Whether the AI answers this message in `t`: quotes, a mentioned bot of the room, or the
  // thread's AI switch. send() drops such a message while the thread is busy.
  bool wantsAiAnswer(const ChatThread& t, const QString& text, const std::vector<ChatQuote>& quotes) const;
  // False when the message was not taken (nothing to send, or a turn still runs in the thread):
  // the composer keeps its text.
  QCoro::Task<bool> send(QString text, QStringList attachments = {}, std::vector<ChatQuote> quotes = {});
  // Forgets everything of the bound account (a rebind or a sign-out).
  void reset();

 signals:
  void hostReachableChanged();
  void hostEngineChanged();
  void outboxChanged();
  void mirrorChanged();

 private:
  // Whether the snapshot's message list is within kMaxSnapshotMessages (a refusal is logged).
  bool snapshotWithinBounds(const json& snapshot);
  // Takes a snapshot already read into `fresh`.
  bool applyReadThread(json snapshot, ChatThread fresh, const std::optional<QString>& expectedId);
  QVariant hostReachableValue() const { return hostReachable_ ? QVariant(*hostReachable_) : QVariant(); }
  int outboxCount() const { return static_cast<int>(outbox_.size()); }
  void setHostEngine(std::optional<QString> label, std::optional<QString> id);
  QCoro::Task<void> watchLoop(QString id, int64_t gen);
  QCoro::Task<void> flushReadReports();
  QCoro::Task<void> sendReadReport(QString id, int64_t count, bool open);
  // One message on its way out, through send()'s steps; a step's false ends the send.
  struct Outgoing;
  QCoro::Task<bool> _landAttachments(std::shared_ptr<Outgoing> out);
  QCoro::Task<bool> _shareRefAttachments(std::shared_ptr<Outgoing> out);
  QCoro::Task<bool> _uploadAttachments(std::shared_ptr<Outgoing> out);
  QCoro::Task<void> _postToHost(std::shared_ptr<Outgoing> out);
  void _keepInOutbox(const Outgoing& out, const QString& cid, const QString& wire,
                     const std::optional<QString>& sender);
  void _storeLocally(const Outgoing& out);
  // Thread changes are the store's to announce.
  void notify();
  void log(const QString& line) const;
  std::optional<QString> selfEmail() const;
  int64_t selfVid() const;
  bool isClient() const;
  const ChatSettings& settings() const;
  const ChatThread* find(const QString& id) const;
  const ChatThread* current() const;
  std::optional<QString> currentId() const;
  bool isGuestRoom(const QString& id) const;
  bool isMirrorOfRoom(const ChatThread& t) const;
  int64_t roomHostVidOf(const ChatThread& t) const;
  std::optional<QString> hostKeyFile();
  ChatStore& store();

  ChatService& svc_;
  const ChatEnv& env_;
  std::optional<bool> hostReachable_;
  QString hostEngine_;
  QString hostEngineId_;
  std::unique_ptr<QTimer> mirrorTimer_;
  bool polling_ = false;
  int64_t watchGen_ = 0;
  std::vector<OutboxEntry> outbox_;
  bool flushing_ = false;
  std::map<QString, int64_t> readReports_;
  std::set<QString> readReportIds_;
  QTimer readReportTimer_;
  std::set<QString> openedSinceReport_;
  // Polls, watches and read reports fail again and again while the host is away.
  FailureLog failures_{[this](QString line) { log(line); }};
};

}  // namespace torvane::app::chat
