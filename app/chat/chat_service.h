#pragma once
// The chat's one change-notifying object: threads and rooms of the bound account, their files in
// the store folder <support>/chat/<account id or "anon">, read positions, the chat settings, and
// the room operations with their working folders under the project root.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/chat/chat_http.h"
#include "app/chat/chat_records.h"
#include "app/chat/room_folder.h"
#include "app/chat/thread_file_writer.h"
#include "app/core/coordinator_client.h"

namespace torvane::app::chat {

// What the chat needs of the app's central state and of the service; every hook may be empty
// (then the step is skipped). AppState plugs in here.
struct ChatEnv {
  std::function<std::optional<QString>()> supportDir;
  std::function<std::optional<QString>()> email;
  std::function<std::optional<int64_t>()> virtualId;
  std::function<QString()> deviceName;
  std::function<std::optional<QString>()> talkRoot;
  std::function<QStringList()> sharePaths;
  // The project root when none is stored.
  std::function<std::optional<QString>()> defaultProjectRoot;
  std::function<QCoro::Task<void>(QString path)> registerShare;  // peers "account", origin "app"
  std::function<QCoro::Task<void>(QString path)> removeShare;
  std::function<QCoro::Task<void>(QString threadId)> talkRoomDeleted;
  std::function<QString()> roomGuideText;
  std::function<void(QString)> log;
  // The account's device list, this device's own entry, and the addresses AI grantees reach it at.
  std::function<std::vector<RemoteDevice>()> devices;
  std::function<std::optional<RemoteDevice>()> selfDevice;
  std::function<QStringList()> aiHostAddrs;
  std::function<void(bool)> hostKeepAwake;
  // The app's own wiring: the support folder and the app log.
  static ChatEnv appDefaults();
};

enum class RoomMovePlan {
  move,
  treeOnly,
  denyNotRoom,
  denyGuest,
  denySelf,
  denyHasKids,
  denySameParent,
  denyDepth,
  denyBusy,
  denyPathTooLong,
  moveFailed,  // the folder could not be moved; the room is unchanged
};

struct RoomMoveQuote {
  RoomMovePlan plan = RoomMovePlan::denyNotRoom;
  QString fromDir;
  QString toDir;
  int64_t fileCount = 0;
  int64_t totalBytes = 0;
  int64_t pathLength = 0;
  int64_t pathLimit = 260;
  std::optional<QString> oldParentTitle;
  std::optional<QString> newParentTitle;
};

QString normalizeRoomName(const QString& name);
std::optional<QString> duplicateRoomName(const QString& name, const QStringList& titles);
std::optional<QDateTime> roomCreatedAtFromId(const QString& roomId);
QString greetingText(int lang);

class ChatHostServer;

// One wake-up of a waiting /watch request.
class WatchSignal : public QObject {
  Q_OBJECT
 signals:
  void fired();
};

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

class ChatService : public QObject {
  Q_OBJECT
 public:
  static ChatService& instance();
  explicit ChatService(ChatEnv env = ChatEnv::appDefaults(), QObject* parent = nullptr);
  ~ChatService() override;

  // ---- settings (chat_config.json) ----
  std::optional<QString> remoteHost;
  std::optional<int64_t> remoteHostVid;
  std::optional<QString> remoteHostName;
  bool borrowedEngine = false;
  bool hostServing = false;
  bool publicHost = false;
  bool publicHostAllowExec = false;
  std::optional<QString> hostPickedBy;
  std::set<QString> roomBotRooms;
  std::map<QString, bool> aiAssistRooms;
  std::map<QString, QString> aiCoopRooms;
  QString aiEngine = QStringLiteral("claude");
  QString customAiCommand;
  int64_t lastBotVid = 0;
  bool guestMode = false;

  bool isClient() const { return (remoteHostVid.has_value() || remoteHost.has_value()) && !borrowedEngine; }
  std::optional<int64_t> accountId() const { return accountId_; }
  bool loaded() const { return loaded_; }

  // ---- store ----
  QCoro::Task<void> bindAccount(std::optional<int64_t> accountId);
  QCoro::Task<void> ensureLoaded();
  QCoro::Task<void> clearForLogout();
  void loadConfig();
  void saveConfig();
  // The store folder, created when missing; none without a support folder.
  std::optional<QString> dir();
  std::optional<QString> threadsDir();
  void persist(const ChatThread& t);
  // Threads whose texts reach this many characters are written by the store's writer thread.
  qsizetype threadWriteOffLoopChars = 1024 * 1024;
  // Waits until every thread file handed to the writer is on disk.
  void flushThreadWrites() { writer_.flush(); }
  void bump(ChatThread& t);
  bool setRead(const QString& threadId, int64_t count, const std::optional<QString>& email = std::nullopt,
               bool open = false);
  void markSeen(ChatThread* t);
  void autoMarkSeen(ChatThread& t);
  void saveReadStates();
  const std::map<QString, ReadState>& readStates() const { return readStates_; }
  bool readSavePending() const { return readSaveTimer_.isActive(); }

  // ---- threads ----
  std::vector<ChatThread*> threads() const;  // display order
  std::vector<ChatThread*> roomThreads() const;
  std::vector<ChatThread*> chatThreads() const;
  ChatThread* find(const QString& id) const;
  ChatThread* current() const;
  ChatThread* currentRoom() const;
  std::optional<QString> currentId() const { return currentId_; }
  void selectThread(const QString& id);
  std::vector<ChatMessage> messages() const;
  std::vector<ChatQuote> composerQuotes(const std::optional<QString>& threadId) const;
  void addComposerQuote(const QString& threadId, ChatQuote q);
  void clearComposerQuotes(const QString& threadId);

  QCoro::Task<void> newThread();
  QCoro::Task<void> newRoom(std::optional<QString> title, std::optional<QString> folder = std::nullopt,
                            std::optional<QString> parentId = std::nullopt);
  int roomDepthOf(const std::optional<QString>& roomId) const;
  ChatThread* roomParentWithinDepth(ChatThread* t) const;
  bool roomHasKids(const QString& roomId) const;
  static bool isUnnamedRoomTitle(const QString& title);
  QStringList roomSiblingTitles(const std::optional<QString>& parentId) const;
  ChatThread* roomNameConflict(const QString& name, const std::optional<QString>& parentId) const;
  QCoro::Task<void> renameThread(QString threadId, QString title);
  int64_t roomHostVidOf(const ChatThread& t) const;
  QString roomHostName(const ChatThread& t) const;
  bool isMirrorOfRoom(const ChatThread& t) const;
  void toggleHighlight(ChatMessage& m, const QString& phrase);
  bool isThreadWorking(const QString& threadId) const;
  // Turns register here while they run (the AI side).
  std::set<QString> busyThreads;

  // ---- caller classes of the host server ----
  // A device of this account: this device's id, or a listed device not shared from another account.
  bool isOwnAccountVid(uint64_t vid) const;
  bool isReachGrantee(uint64_t vid) const;
  bool isCapAiGrantee(uint64_t vid) const;
  // The grantee's account and trimmed e-mail from this device's share grants.
  std::pair<std::optional<int64_t>, std::optional<QString>> guestIdentityForVid(std::optional<uint64_t> vid) const;
  std::optional<int64_t> guestAccountForVid(std::optional<uint64_t> vid) const;
  bool guestRoomMemberConfirmed(uint64_t vid, const ChatThread& room) const;
  bool guestRoomMemberGone(uint64_t vid, const ChatThread& room) const;
  bool guestRoomAccessAllowed(std::optional<uint64_t> vid, const QString& roomId) const;
  std::optional<QString> guestSenderEmail(uint64_t vid, const QString& roomId) const;
  // The own-account device whose overlay IPv4 this is.
  std::optional<uint64_t> ownDeviceVidForIpv4(const QString& ipv4) const;
  // This run's key for loopback callers; written to chat_host.key (owner-only) with the server.
  QString hostKey();
  std::optional<QString> hostKeyFile();
  std::optional<QString> selfEmailForHost() const { return selfEmail(); }
  int64_t selfVidForHost() const { return selfVid(); }

  // ---- host server ----
  QStringList bindAddrs(const QString& overlayIpv4) const;
  QCoro::Task<void> ensureServerForOverlay(QString overlayIpv4);
  QCoro::Task<void> stopServer();
  ChatHostServer* server() const { return server_.get(); }
  quint16 serverPort = 9820;  // tests move it
  HostLimits hostLimits;      // tests shorten them

  // ---- what the routes read and change ----
  std::optional<ordered_json> threadJson(const QString& id) const;
  // The thread's wire JSON as one serialised copy, shared by every reply of the same state.
  std::shared_ptr<const QByteArray> threadWireBytes(const QString& id);
  ordered_json threadMetaOf(const ChatThread& t) const;
  std::optional<ordered_json> threadMetaJson(const QString& id, const std::optional<QString>& email) const;
  ordered_json threadsMetaJson(const std::optional<QString>& email) const;
  int64_t readCountOf(const ChatThread& t, const std::optional<QString>& email) const;
  int64_t readCountOfId(const QString& id, const std::optional<QString>& email) const;
  QCoro::Task<std::shared_ptr<const QByteArray>> watchThread(QString id, int64_t since);
  void notifyWatchers(const QString& id);
  size_t watcherCount(const QString& id) const;
  int watchHoldMs = 25000;  // tests shorten it
  QCoro::Task<QString> createThreadReturningId(QString deviceName, int64_t callerVid, QString dirLang,
                                               std::optional<QString> parentId, bool room,
                                               std::optional<QString> title);
  // The storing half of a turn request: a repeated client id is ignored; a missing thread of
  // this account is created. Returns false when the message was not taken.
  QCoro::Task<bool> storeIncomingMessage(QString id, QString text, QStringList attachments,
                                         std::optional<QString> clientMsgId, int64_t originVid,
                                         std::optional<QString> sender, bool mayCreate);
  bool isGuestRoom(const QString& id) const;
  QCoro::Task<json> relayGuestRoomCall(QString roomId, QString method, QString pathWithQuery,
                                       std::optional<json> body, std::optional<int> timeoutSecs);
  QCoro::Task<std::optional<ordered_json>> offlineThreadJson(QString roomId, int64_t since);

  // ---- host client ----
  std::optional<bool> hostReachable() const { return hostReachable_; }
  QString hostEngine() const { return hostEngine_; }
  void setHostReachable(std::optional<bool> v);
  std::optional<QString> resolveHostAddress() const;
  std::optional<QString> roomDialAddress(const QString& threadId) const;
  static QString authority(const QString& host, quint16 port = 9820);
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
  bool applyRemoteThread(const json& snapshot, const std::optional<QString>& expectedId = std::nullopt);
  const std::vector<OutboxEntry>& outbox() const { return outbox_; }
  void saveOutbox();
  void loadOutbox();
  QCoro::Task<void> flushOutbox();
  // Puts refused entries back in line.
  void retryFailedOutbox();
  void reportRead(ChatThread& t);
  QCoro::Task<void> send(QString text, QStringList attachments = {}, std::vector<ChatQuote> quotes = {});
  int watchRetryMs = 1500;
  int mirrorPollMs = 2000;

  // ---- room folders ----
  RoomRootPrefs& rootPrefs() { return rootPrefs_; }
  QCoro::Task<std::optional<QString>> createRoomDirIn(QString parent, QString roomId, std::optional<QString> title,
                                                      QString lang);
  QCoro::Task<std::optional<QString>> createRoomDirUnderRoot(QString roomId, std::optional<QString> title,
                                                             QString lang = {});
  QCoro::Task<int> attachPendingRoomFolders();
  QCoro::Task<void> renameRoomDirOnce(QString roomId, QString title);
  bool roomDirRenamable(const ChatThread& t) const;
  QCoro::Task<bool> tryRenameRoomDir(QString roomId, QString title);
  QCoro::Task<void> flushPendingRoomDirRename(QString roomId);
  QCoro::Task<void> setRoomFolder(QString roomId, QString folder, bool migrate);
  QCoro::Task<void> migrateRoomFolder(QString oldFolder, QString newFolder);
  // Copies what is missing under `target`; throws AppError on the first failure.
  static int copyDirInto(const QString& source, const QString& target);
  int roomMigrationPreview(const QString& roomId, const QString& newFolder) const;
  QCoro::Task<std::optional<QString>> prepareRoomFolderUnder(QString roomId, QString parent);
  std::vector<ChatThread*> roomsMovableToNewRoot(const QString& oldRoot) const;
  QCoro::Task<std::pair<int, int>> moveRoomsToNewRoot(QString oldRoot, QString newRoot);
  std::optional<QString> localRoomFolder(const std::optional<QString>& folder, const QString& roomId);
  std::set<QString> roomFolderPaths() const;
  QString defaultGuestBotFolder(const QString& roomId) const;

  // ---- moves and deletes ----
  RoomMoveQuote quoteRoomMove(const QString& roomId, const std::optional<QString>& newParentId) const;
  QCoro::Task<RoomMovePlan> moveRoomUnder(QString roomId, std::optional<QString> newParentId);
  QCoro::Task<void> deleteThread(QString threadId);

 signals:
  void changed();

 private:
  void notify() { emit changed(); }
  void log(const QString& line) const;
  void clearInMemory();
  void migrateLegacyIfNeeded(int64_t accountId);
  void loadLocalThreads();
  void loadReadStates();
  void scheduleReadSave();
  std::optional<QString> selfEmail() const;
  int64_t selfVid() const;
  QString selfDeviceName() const;
  QCoro::Task<void> registerShare(QString path);
  QCoro::Task<void> removeShare(QString path);
  // Renames, or when the folders lie on different file systems copies and keeps the old one as
  // <folder>.bak-<seconds>. Throws AppError; a failed copy removes what it made.
  static void moveFolder(const QString& from, const QString& to);

  QCoro::Task<void> watchLoop(QString id, int64_t gen);
  QCoro::Task<void> flushReadReports();
  QCoro::Task<void> sendReadReport(QString id, int64_t count, bool open);
  QCoro::Task<void> startServer(QStringList addrs);

  ChatEnv env_;
  std::unique_ptr<ChatHostServer> server_;
  bool serverBusy_ = false;
  std::optional<QString> serverWanted_;
  QString hostKey_;
  std::map<QString, std::vector<std::shared_ptr<WatchSignal>>> watchers_;
  struct WireCopy {
    int64_t seq = 0;
    int64_t updatedAt = 0;
    size_t messages = 0;
    std::weak_ptr<const QByteArray> bytes;  // lives as long as a reply still sends it
  };
  std::map<QString, WireCopy> wireCopies_;
  ThreadFileWriter writer_;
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
  std::vector<std::unique_ptr<ChatThread>> threads_;
  std::optional<QString> currentId_;
  std::optional<int64_t> accountId_;
  bool loaded_ = false;
  std::optional<QString> storePath_;
  std::map<QString, ReadState> readStates_;
  QTimer readSaveTimer_;
  std::map<QString, std::vector<ChatQuote>> composerQuotes_;
  RoomRootPrefs rootPrefs_;
};

QString roomMovePlanName(RoomMovePlan p);

}  // namespace torvane::app::chat
