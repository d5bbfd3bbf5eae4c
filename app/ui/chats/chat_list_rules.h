#pragma once
// The chat list's rules without a scene: the tree rows of a thread list, the preview and time of
// a row, the badge, the drop rule of room moves with its refusal texts and byte counts, when a
// delete asks first and when a room's folder can be opened.
#include <QHash>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "app/chat/store/chat_records.h"
#include "app/chat/rooms/chat_room_folders.h"

namespace torvane::app::chat {
class ChatStore;
}

namespace torvane::app::ui::chatlist {

struct TreeRow {
  std::vector<const chat::ChatThread*> kids;  // direct children in the list, in list order
  const chat::ChatThread* thread = nullptr;
  int depth = 0;
  bool hasKids = false;
  bool collapsed = false;
  QStringList kidIds() const;
};

// Rooms as a tree of at most three levels, newest activity beneath a root first; `list` is in
// the store's order.
std::vector<TreeRow> treeRows(const std::vector<const chat::ChatThread*>& list, const std::set<QString>& collapsed);

// The first non-blank line of the newest message with text (system notices skipped), "Me: " in
// front of the user's own; then the host's summary; empty without either.
QString preview(const chat::ChatThread& t);
// "09:05" today, "3/7" this year, "2024.3.7" before, "" without a time; local time.
QString whenLabel(int64_t updatedAt, int64_t nowSecs);
// whenLabel for the rows of one list, each time's label kept while the local day and UTC offset
// of `now` stay (a label only changes with them), so a rebuild converts only new times.
class WhenLabels {
 public:
  // Sets `now` for the labels that follow, dropping the kept ones on another day or offset.
  void setNow(int64_t nowSecs);
  QString label(int64_t updatedAt);

 private:
  QHash<int64_t, QString> kept_;
  int64_t now_ = 0, dayFrom_ = 0, dayTo_ = -1;
  int offset_ = 0;
};
// The unread badge's text: the count, "99+" from 100.
QString badgeText(int64_t unread);
// "1023B", "2KB", "1.0MB", "1.5GB".
QString bytesText(int64_t bytes);
// The text of a refused or failed move; `error` is the failure of a folder that could not move.
QString moveDenyText(chat::RoomMovePlan plan, const chat::RoomMoveQuote& q, const QString& error = {});
// The drop rule of a room `dragId` onto `target` (none: the top level); none when the dragged
// thread is unknown. Accepted for move and treeOnly.
std::optional<chat::RoomMovePlan> dropPlan(const chat::ChatStore& store, const QString& dragId,
                                           const std::optional<QString>& target);
bool dropAccepted(const std::optional<chat::RoomMovePlan>& plan);
// A delete asks unless the thread is an empty plain chat of this device's own store.
bool deleteAsks(const chat::ChatThread& t, bool isClient);
// The room's folder is an existing local directory of this device (not a client, not a guest room).
bool folderOpenable(const chat::ChatThread& t, bool isClient);
bool isGuestRoom(const chat::ChatThread& t);

}  // namespace torvane::app::ui::chatlist
