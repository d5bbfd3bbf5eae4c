/*
 * Turns chat threads into what the sidebar shows and decides which actions on them are allowed. A
 * flat thread list becomes depth-first rows ordered by activity, with preview, time and badge
 * texts worked out per thread. For a room move, dropPlan picks a plan from the store's state,
 * dropAccepted says whether it may go ahead, and moveDenyText words the refusals. WhenLabels is
 * the one part that keeps state between calls, and needs setNow before label.
 */
#include "app/ui/chats/chat_list_rules.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <cmath>
#include <functional>

#include "app/chat/store/chat_store.h"
#include "app/ui/chats/chats_texts.h"

namespace torvane::app::ui::chatlist {
namespace {

using chat::ChatThread;
using chat::RoomMovePlan;

// A humanAt below 1 counts as unset, and updatedAt then stands in for it.
int64_t ownTs(const ChatThread& t) { return t.humanAt >= 1 ? t.humanAt : t.updatedAt; }

// Tab, line feed and carriage return are left out on purpose: firstLine still has to split on line
// feeds, and trimming removes the other two at line ends.
bool isControl(char16_t u) { return u <= 0x08 || u == 0x0B || u == 0x0C || (u >= 0x0E && u <= 0x1F) || u == 0x7F; }

std::optional<QString> firstLine(const QString& text) {
  QString clean;
  clean.reserve(text.size());
  for (const QChar c : text)
    if (!isControl(c.unicode())) clean += c;
  for (const QString& line : clean.trimmed().split(QLatin1Char('\n'))) {
    const QString l = line.trimmed();
    if (!l.isEmpty()) return l;
  }
  return std::nullopt;
}

QString withRole(const QString& line, bool user) { return user ? chatsText(QStringLiteral("me")) + line : line; }

// Rounds halves up before formatting: 1.25 becomes floor(13.0) / 10, shown as "1.3".
QString oneDecimal(double v) {
  const double r = std::floor(v * 10 + 0.5) / 10;
  return QString::number(r, 'f', 1);
}

}  // namespace

QStringList TreeRow::kidIds() const {
  QStringList out;
  for (const ChatThread* k : kids) out << k->id;
  return out;
}

std::vector<TreeRow> treeRows(const std::vector<const chat::ChatThread*>& list, const std::set<QString>& collapsed) {
  QHash<QString, int> pos;
  pos.reserve(static_cast<qsizetype>(list.size()));
  for (int i = 0; i < static_cast<int>(list.size()); ++i) pos.insert(list[size_t(i)]->id, i);
  QHash<QString, std::vector<const ChatThread*>> children;
  std::vector<const ChatThread*> roots;
  for (const ChatThread* t : list) {
    // A thread whose parent is not in this list becomes a root, so it still gets a row.
    if (t->parentId && pos.contains(*t->parentId))
      children[*t->parentId].push_back(t);
    else
      roots.push_back(t);
  }
  const std::vector<const ChatThread*> none;
  // Returns a reference into children or to none, so children must not change once this is in use.
  auto kidsOf = [&](const ChatThread* t) -> const std::vector<const ChatThread*>& {
    const auto it = children.constFind(t->id);
    return it == children.cend() ? none : *it;
  };
  // A thread ranks by the newest time in its subtree, followed at most eight levels down. A room
  // last used at 100 with a sub-room used at 500 ranks as 500, ahead of a room at 300.
  std::function<int64_t(const ChatThread*, int)> groupTs = [&](const ChatThread* t, int level) {
    int64_t v = ownTs(*t);
    if (level < 8)
      for (const ChatThread* k : kidsOf(t)) v = std::max(v, groupTs(k, level + 1));
    return v;
  };
  // Keys are computed once per thread, since groupTs walks a subtree and the comparator would
  // repeat that walk. The stable sort leaves threads with equal times in the order of the list.
  auto sorted = [&](std::vector<const ChatThread*> v) {
    std::vector<std::pair<int64_t, const ChatThread*>> keyed;
    keyed.reserve(v.size());
    for (const ChatThread* t : v) keyed.emplace_back(groupTs(t, 0), t);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < v.size(); ++i) v[i] = keyed[i].second;
    return v;
  };
  std::vector<TreeRow> rows;
  rows.reserve(list.size());
  std::function<void(const ChatThread*, int)> emitRow = [&](const ChatThread* t, int depth) {
    TreeRow r;
    r.kids = kidsOf(t);
    r.thread = t;
    r.depth = depth;
    r.hasKids = !r.kids.empty();
    r.collapsed = collapsed.count(t->id) > 0;
    // Only depths 0 and 1 can open, so the deepest row has depth 2. A row there may still report
    // hasKids, but its children get no rows.
    const bool open = r.hasKids && !r.collapsed && depth + 1 <= 2;
    // The children are copied before r is moved into rows, as r.kids is not usable afterwards. The
    // row keeps them in list order; only this copy is sorted.
    std::vector<const ChatThread*> kids = open ? r.kids : std::vector<const ChatThread*>{};
    rows.push_back(std::move(r));
    for (const ChatThread* k : sorted(std::move(kids))) emitRow(k, depth + 1);
  };
  for (const ChatThread* t : sorted(roots)) emitRow(t, 0);
  return rows;
}

// Looks through loaded messages from newest to oldest, or at the stored preview when they are not
// loaded. If that gives no visible line, lastPreview is tried with its own lastRole.
QString preview(const chat::ChatThread& t) {
  if (t.messages.loaded()) {
    const auto& all = t.messages.all();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->role == chat::ChatRole::system) continue;
      if (auto line = firstLine(it->text)) return withRole(*line, it->role == chat::ChatRole::user);
    }
  } else if (const chat::StoredMessages* s = t.messages.stored(); s && s->preview) {
    if (auto line = firstLine(*s->preview)) return withRole(*line, s->lastRole == QLatin1String("user"));
  }
  if (auto line = firstLine(t.lastPreview)) return withRole(*line, t.lastRole == QLatin1String("user"));
  return {};
}

QString whenLabel(int64_t updatedAt, int64_t nowSecs) {
  if (updatedAt < 1) return {};
  const QDateTime at = QDateTime::fromSecsSinceEpoch(updatedAt);
  const QDateTime now = QDateTime::fromSecsSinceEpoch(nowSecs);
  const QDate d = at.date();
  if (d == now.date()) return at.toString(QStringLiteral("HH:mm"));
  if (d.year() == now.date().year()) return QStringLiteral("%1/%2").arg(d.month()).arg(d.day());
  return QStringLiteral("%1.%2.%3").arg(d.year()).arg(d.month()).arg(d.day());
}

// Kept labels stay valid while now lies in the half-open range from dayFrom_ to dayTo_ with the
// same UTC offset. The initial dayTo_ of -1 makes the first call with a real time fill the range.
// Reaching 100000 entries also clears the cache, which bounds its memory.
void WhenLabels::setNow(int64_t nowSecs) {
  now_ = nowSecs;
  const QDateTime now = QDateTime::fromSecsSinceEpoch(nowSecs);
  if (nowSecs >= dayFrom_ && nowSecs < dayTo_ && now.offsetFromUtc() == offset_ && kept_.size() < 100000) return;
  kept_.clear();
  offset_ = now.offsetFromUtc();
  dayFrom_ = now.date().startOfDay().toSecsSinceEpoch();
  dayTo_ = now.date().addDays(1).startOfDay().toSecsSinceEpoch();
}

QString WhenLabels::label(int64_t updatedAt) {
  const auto it = kept_.constFind(updatedAt);
  if (it != kept_.cend()) return *it;
  const QString text = whenLabel(updatedAt, now_);
  kept_.insert(updatedAt, text);
  return text;
}

QString badgeText(int64_t unread) { return unread >= 100 ? QStringLiteral("99+") : QString::number(unread); }

// Kilobytes are rounded to whole numbers, halves up: 1536 bytes is 1.5, plus 0.5 gives 2, so
// "2KB". Larger units keep one decimal.
QString bytesText(int64_t bytes) {
  constexpr int64_t kGiB = 1073741824, kMiB = 1048576;
  if (bytes >= kGiB) return oneDecimal(double(bytes) / double(kGiB)) + QStringLiteral("GB");
  if (bytes >= kMiB) return oneDecimal(double(bytes) / double(kMiB)) + QStringLiteral("MB");
  if (bytes < 1024) return QString::number(bytes) + QStringLiteral("B");
  return QString::number(int64_t(std::floor(double(bytes) / 1024 + 0.5))) + QStringLiteral("KB");
}

// denySelf and denyNotRoom have no text of their own and get the general one.
QString moveDenyText(chat::RoomMovePlan plan, const chat::RoomMoveQuote& q, const QString& error) {
  switch (plan) {
    case RoomMovePlan::denyHasKids: return chatsText(QStringLiteral("denyHasKids"));
    case RoomMovePlan::denyDepth: return chatsText(QStringLiteral("denyDepth"));
    case RoomMovePlan::denyBusy: return chatsText(QStringLiteral("denyBusy"));
    case RoomMovePlan::denyGuest: return chatsText(QStringLiteral("denyGuest"));
    case RoomMovePlan::denyPathTooLong:
      return chatsText(QStringLiteral("denyPathTooLong")).arg(q.pathLimit).arg(q.pathLength);
    case RoomMovePlan::denySameParent: return chatsText(QStringLiteral("denySameParent"));
    case RoomMovePlan::moveFailed: return chatsText(QStringLiteral("moveFailed")).arg(error);
    default: return chatsText(QStringLiteral("denyOther"));
  }
}

// A host id of 0 counts as no host, just like an absent one.
bool isGuestRoom(const chat::ChatThread& t) { return t.guestHostVid.has_value() && *t.guestHostVid != 0; }

// The first rule that matches decides, so the order of the checks sets which refusal the user
// reads.
std::optional<chat::RoomMovePlan> dropPlan(const chat::ChatStore& store, const QString& dragId,
                                           const std::optional<QString>& target) {
  const ChatThread* d = store.find(dragId);
  if (!d) return std::nullopt;
  if (!d->isRoom) return RoomMovePlan::denyNotRoom;
  if (isGuestRoom(*d)) return RoomMovePlan::denyGuest;
  if (target && *target == dragId) return RoomMovePlan::denySelf;
  // Rooms with children are refused here, so the depth check below only has to look at the target
  // and not at what the dragged room would bring along.
  if (store.roomHasKids(dragId)) return RoomMovePlan::denyHasKids;
  // Compares two optionals: a top-level room dropped on the top level has both empty, which counts
  // as the same parent.
  if (d->parentId == target) return RoomMovePlan::denySameParent;
  if (target) {
    const ChatThread* t = store.find(*target);
    if (!t || !t->isRoom) return RoomMovePlan::denyNotRoom;
    if (store.roomDepthOf(*target) > 1) return RoomMovePlan::denyDepth;
  }
  if (store.isThreadWorking(dragId)) return RoomMovePlan::denyBusy;
  // A room with a pinned folder changes place in the tree only.
  return d->folderPinned ? RoomMovePlan::treeOnly : RoomMovePlan::move;
}

bool dropAccepted(const std::optional<chat::RoomMovePlan>& plan) {
  return plan && (*plan == RoomMovePlan::move || *plan == RoomMovePlan::treeOnly);
}

// The preview check covers a thread with a known count of 0 that still has summary text to show.
bool deleteAsks(const chat::ChatThread& t, bool isClient) {
  return isClient || t.isRoom || t.knownCount() > 0 || !preview(t).isEmpty();
}

bool folderOpenable(const chat::ChatThread& t, bool isClient) {
  if (isClient || isGuestRoom(t) || !t.folder || t.folder->trimmed().isEmpty()) return false;
  // A relative path would be resolved against the process's working directory, so only absolute
  // ones pass. The disk is touched last, after the cheaper checks.
  const QFileInfo fi(*t.folder);
  return fi.isAbsolute() && fi.isDir();
}

}  // namespace torvane::app::ui::chatlist
