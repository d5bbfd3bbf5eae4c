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

#include "app/chat/chat_records.h"
#include "app/chat/room_folder.h"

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

  ChatEnv env_;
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
