#pragma once
// Replicas of threads kept on another device (the last copy its host sent, never an older or
// shorter one), local copies set aside as forked copies, the one-time move of local chats to
// the AI host, the host side of /import and /restore, and the load-time repair of room hosts.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <map>
#include <optional>
#include <set>

#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

class ChatService;

struct ReplicaInfo {
  int64_t messages = 0;
  int64_t seq = 0;
};

class ChatReplicas : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString migrationNotice READ migrationNotice NOTIFY migrationNoticeChanged)

 public:
  explicit ChatReplicas(ChatService& owner);

  std::optional<QString> _replicasDir();
  void _loadReplicaIndex();
  const std::map<QString, ReplicaInfo>& replicaIndex() const { return _replicaIndex; }
  QCoro::Task<void> _saveReplica(json snapshot);
  std::optional<json> _readReplica(const QString& id);
  bool _seedFromReplica(const QString& id);
  void _isolateForkedRooms();
  const std::set<QString>& forkedRooms() const { return _forkedRooms; }
  // True once for a room set aside as a forked copy, when the host's copy first shows.
  bool takeForkedRoom(const QString& id) { return _forkedRooms.erase(id) > 0; }
  QCoro::Task<void> _migrateLocalThreadsToHost();
  QCoro::Task<bool> importThread(json body);
  // "restored", "replaced" or "kept".
  QCoro::Task<QString> restoreThread(json body, QString source);
  QCoro::Task<void> _backfillRoomHostVid();
  QString migrationNotice() const { return _migrationNotice; }
  void clearMigrationNotice();
  void clear();

 signals:
  void migrationNoticeChanged();

 private:
  void log(const QString& line) const;
  ChatService& svc_;
  std::map<QString, ReplicaInfo> _replicaIndex;
  std::set<QString> _forkedRooms;
  bool _migratedToHost = false;
  QString _migrationNotice;
};

}  // namespace torvane::app::chat
