#pragma once
// Room folders: the working folder of each room under the project root (made, named after the
// room, renamed once named, pinned, migrated, moved to a new root), and room moves with their
// folders.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/chat/store/chat_records.h"
#include "app/chat/rooms/room_folder.h"

namespace torvane::app::chat {

class ChatService;
class ChatStore;
class ChatEnv;
struct ChatSettings;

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

QString roomMovePlanName(RoomMovePlan p);

// A move carried out: its plan and, for moveFailed, the error of the folder that did not move.
struct RoomMoveResult {
  RoomMovePlan plan = RoomMovePlan::denyNotRoom;
  QString error;
};

class RoomFolders : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString projectRoot READ projectRoot NOTIFY projectRootChanged)

 public:
  explicit RoomFolders(ChatService& owner);
  ~RoomFolders() override;

  RoomRootPrefs& rootPrefs() { return rootPrefs_; }
  // The project root in force ("" when none), and a new one chosen by the user (saved).
  QString projectRoot();
  void setProjectRoot(const QString& root);

  QCoro::Task<std::optional<QString>> createRoomDirIn(QString parent, QString roomId, std::optional<QString> title,
                                                      QString lang);
  QCoro::Task<std::optional<QString>> createRoomDirUnderRoot(QString roomId, std::optional<QString> title,
                                                             QString lang = {});
  QCoro::Task<int> attachPendingRoomFolders();
  QCoro::Task<void> renameRoomDirOnce(QString roomId, QString title);
  bool roomDirRenamable(const ChatThread& t) const;
  QCoro::Task<bool> tryRenameRoomDir(QString roomId, QString title);
  QCoro::Task<void> flushPendingRoomDirRename(QString roomId);
  // The number of files copied into the new folder (those already there by name are skipped).
  QCoro::Task<int> setRoomFolder(QString roomId, QString folder, bool migrate);
  QCoro::Task<int> migrateRoomFolder(QString oldFolder, QString newFolder);
  // Copies what is missing under `target`; throws AppError on the first failure.
  static int copyDirInto(const QString& source, const QString& target);
  int roomMigrationPreview(const QString& roomId, const QString& newFolder) const;
  QCoro::Task<std::optional<QString>> prepareRoomFolderUnder(QString roomId, QString parent);
  std::vector<const ChatThread*> roomsMovableToNewRoot(const QString& oldRoot) const;
  QCoro::Task<std::pair<int, int>> moveRoomsToNewRoot(QString oldRoot, QString newRoot);
  std::optional<QString> localRoomFolder(const std::optional<QString>& folder, const QString& roomId);
  std::set<QString> roomFolderPaths() const;
  // A guest room's stage folder; empty for an id not of the thread-id form.
  QString defaultGuestBotFolder(const QString& roomId) const;

  // ---- moves ----
  RoomMoveQuote quoteRoomMove(const QString& roomId, const std::optional<QString>& newParentId) const;
  QCoro::Task<RoomMovePlan> moveRoomUnder(QString roomId, std::optional<QString> newParentId);
  QCoro::Task<RoomMoveResult> carryRoomMove(QString roomId, std::optional<QString> newParentId);

 signals:
  void projectRootChanged();

 private:
  // Renames, or when the folders lie on different file systems copies and keeps the old one as
  // <folder>.bak-<seconds>. Throws AppError; a failed copy removes what it made.
  static void moveFolder(const QString& from, const QString& to);
  void log(const QString& line) const;
  bool isClient() const;
  bool guestMode() const;
  const ChatSettings& settings() const;
  const ChatThread* find(const QString& id) const;
  // Load order.
  std::vector<const ChatThread*> allThreads() const;
  ChatStore& store();
  bool roomHasKids(const QString& roomId) const;
  int roomDepthOf(const std::optional<QString>& roomId) const;
  bool isThreadWorking(const QString& id) const;
  static bool isUnnamedRoomTitle(const QString& title);
  QCoro::Task<void> registerShare(QString path);
  QCoro::Task<void> removeShare(QString path);

  ChatService& svc_;
  const ChatEnv& env_;
  RoomRootPrefs rootPrefs_;
};

}  // namespace torvane::app::chat
