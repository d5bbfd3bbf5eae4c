/*
 * Turns the chat store's threads into the rows of the chat list and carries out what the user does
 * to them: open, fold, move, add a sub-room, rename, delete. Data flows one way: a store signal,
 * tab change, fold or timer tick runs rebuild(), which makes every row afresh and hands them to
 * the model, and the model tells the view just what differs. Actions go to the store or folder
 * service, mostly as detached tasks. Moves and some deletes first emit a question and wait for a
 * separate call. The timer runs while a listed thread or its sub-room is working.
 */
#include "app/ui/chats/chat_list_controller.h"

#include <QPointer>

#include "app/chat/store/thread_titles.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/mentions.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/app_shell.h"
#include "app/ui/chats/chat_list_env.h"
#include "app/ui/chats/chat_list_rules.h"
#include "app/ui/chats/chats_texts.h"
#include "app/ui/kit/qo_room_tile.h"
#include "app/ui/kit/qo_theme.h"
#include "app/ui/shell/shell_nav.h"
#include "app/ui/shell/shell_texts.h"

namespace torvane::app::ui {

using chat::ChatThread;
using chat::RoomMovePlan;

// Everything the view shows for one thread, already worked out as text, colours and flags, so
// data() merely hands out fields. It holds no pointer into the store and stays valid when threads
// change or go.
struct ChatListRows::Row {
  QString id;
  QString title;
  QString secondLine;
  QString when;
  int depth = 0;
  bool hasKids = false;
  bool collapsed = false;
  bool isRoom = false;
  bool project = false;
  QColor tileColor;
  bool tileBusy = false;
  bool tileDone = false;
  bool chatBusy = false;
  bool mention = false;
  QString badge;
  int approvals = 0;
  bool guest = false;
  bool hostDown = false;
  QString remoteTip;
  QString chip;
  QString chipTip;
  bool guide = false;
  bool current = false;
  // 0 for no strip, 1 when approvals wait, 2 for a chat that finished and is not open. Approvals
  // win over a finished chat.
  int strip = 0;
  bool draggable = false;
  QString dragTip;
  // Kept so that syncTick() can see work in sub-rooms that have no row of their own while the room
  // is folded.
  QStringList kidIds;
  // Compares all fields, so a field added above takes part in change detection in set() without
  // further work.
  bool operator==(const Row&) const = default;
};

namespace {
// An empty id stands for the top level, which the move code expects as no value.
std::optional<QString> targetOf(const QString& id) { return id.isEmpty() ? std::nullopt : std::optional<QString>(id); }
QString t(const char* key) { return chatsText(QString::fromLatin1(key)); }
}  // namespace

ChatListRows::ChatListRows(QObject* parent) : QAbstractListModel(parent) {}
// Defined here because destroying the stored rows needs the complete Row type, which is defined
// above in this source file.
ChatListRows::~ChatListRows() = default;

// Takes the new rows with as little disturbance to the view as possible. The same ids in the same
// order lead to change notices for the differing rows; an added, removed or reordered id resets
// the model, and the view then rebuilds its items.
void ChatListRows::set(std::vector<Row> next) {
  const bool sameIds = next.size() == rows_.size() &&
                       std::equal(next.begin(), next.end(), rows_.begin(),
                                  [](const Row& a, const Row& b) { return a.id == b.id; });
  if (sameIds) {
    // Only the runs of rows that differ are told they changed.
    std::vector<std::pair<int, int>> runs;
    for (size_t i = 0; i < next.size(); ++i) {
      if (next[i] == rows_[i]) continue;
      // Extends the last run when this row follows it directly. If rows 2, 3 and 5 differ, the
      // runs are 2 to 3 and 5 to 5, so two signals go out.
      if (!runs.empty() && runs.back().second == static_cast<int>(i) - 1)
        runs.back().second = static_cast<int>(i);
      else
        runs.emplace_back(static_cast<int>(i), static_cast<int>(i));
      rows_[i] = std::move(next[i]);
    }
    // Sent after all rows are in place, so a view that reads other rows while handling a signal
    // sees the new state throughout.
    for (const auto& [from, to] : runs) emit dataChanged(index(from), index(to));
    return;
  }
  beginResetModel();
  rows_ = std::move(next);
  endResetModel();
}

// The timer is set up but not started; syncTick() decides when it runs.
ChatListController::ChatListController(QObject* parent) : QObject(parent) {
  tick_.setInterval(1000);
  connect(&tick_, &QTimer::timeout, this, &ChatListController::refresh);
}

// The environment and the navigation are looked up through this object's place in QML, which is
// not there yet in the constructor. nav_ has to be set before the first rebuild(), since rowOf()
// asks it about the blank pane.
void ChatListController::classBegin() {
  env_ = ChatListEnv::forQml(this);
  nav_ = qml::coreParts(this).nav;
  chat::ChatStore* store = &svc().store();
  // All of these lead to a full rebuild; set() then keeps the view from being told about rows that
  // came out the same.
  for (auto sig : {&chat::ChatStore::threadsChanged, &chat::ChatStore::currentChanged, &chat::ChatStore::busyChanged,
                   &chat::ChatStore::settingsChanged, &chat::ChatStore::accountChanged})
    connect(store, sig, this, &ChatListController::rebuild);
  connect(nav_, &ShellNav::blankPaneChanged, this, &ChatListController::rebuild);
  rebuild();
}

ChatListController::~ChatListController() = default;


// tab_ changes before the signal and the rebuild, because rebuild() picks chats (0) or rooms
// (other values) by it.
void ChatListController::setTab(int t) {
  if (t == tab_) return;
  tab_ = t;
  emit tabChanged();
  rebuild();
}

QString ChatListController::emptyText() const { return t(tab_ == 0 ? "noChats" : "noProjects"); }

bool ChatListController::movesOn() const { return !svc().store().isClient(); }

bool ChatListController::busy(const QString& id) const { return svc().store().isThreadWorking(id); }

// Finished with a result not yet seen. A thread that is working again does not count, even if an
// older result is still unseen.
bool ChatListController::done(const ChatThread& th) const { return !busy(th.id) && (th.aiUnseen || th.aiDone); }

// Builds one row from the thread, its place in the tree and the values shared by the whole pass.
// The steps depend on each other: guest state decides the second line, and whether the row is
// current decides the mention, badge and strip.
ChatListController::Row ChatListController::rowOf(const ChatThread& th, int depth, bool hasKids, bool collapsed,
                                                  const QStringList& kidIds, const RowContext& cx) const {
  const ChatListEnv& env = env_;
  const chat::ChatStore& store = svc().store();
  Row r;
  r.id = th.id;
  const QString title = cleanText(chat::shownTitle(th.title));
  r.title = title.isEmpty() ? t("newChat") : title;
  r.depth = depth;
  r.hasKids = hasKids;
  r.collapsed = collapsed;
  r.isRoom = th.isRoom;
  r.project = th.isProjectRoom();
  r.guest = chatlist::isGuestRoom(th);
  r.hostDown = r.guest && th.guestHostDown;
  const int64_t nowMs = cx.nowMs;
  if (r.hostDown) {
    const QString since = env.hostDownSinceText(th.guestHostOk, nowMs);
    r.secondLine = since.isEmpty() ? t("offline") : t("offlineSince") + since;
  } else {
    r.secondLine = chatlist::preview(th);
  }
  // Relies on rebuild() having given when_ the current time before the first row is made.
  r.when = when_.label(th.updatedAt);
  // With the blank pane open no row is current, so even the store's selected thread shows its
  // badge and mention.
  r.current = store.currentId() == th.id && !nav_->blankPane();
  const bool selfBusy = busy(th.id);
  const bool selfDone = !selfBusy && (th.aiUnseen || th.aiDone);
  bool kidBusy = false, kidDone = false;
  // A folded room answers for its listed sub-rooms, which have no row to show their own state.
  // Unfolded ones speak for themselves. Ids no longer in the store are skipped.
  if (collapsed)
    for (const QString& k : kidIds) {
      const ChatThread* kt = store.find(k);
      if (!kt) continue;
      const bool b = busy(k);
      kidBusy = kidBusy || b;
      // Busy and done exclude each other within one thread but not across sub-rooms: with one
      // working and another finished, a folded room's tile is both busy and done.
      kidDone = kidDone || (!b && (kt->aiUnseen || kt->aiDone));
    }
  r.tileBusy = th.isRoom && (selfBusy || kidBusy);
  r.tileDone = th.isRoom && (selfDone || kidDone);
  r.chatBusy = !th.isRoom && selfBusy;
  r.mention = !r.current && th.isRoom && chat::mentions::unreadMentionsMe(th, env.email());
  // The open thread is treated as read whatever its count says, and a count of zero leaves the
  // badge empty.
  const int64_t unread = r.current ? 0 : th.unreadCount();
  r.badge = unread > 0 ? chatlist::badgeText(unread) : QString();
  r.approvals = static_cast<int>(th.approvals.size());
  if (r.guest) {
    r.remoteTip = th.guestHostName.trimmed().isEmpty() ? t("remoteGuest") : t("hostPrefix") + th.guestHostName;
    // Removal is checked first, so a guest room that is both removed and no longer served shows
    // the removal chip.
    if (th.guestRemoved) {
      r.chip = t("removed");
      r.chipTip = t("removedTip");
    } else if (th.guestHostGone) {
      r.chip = t("notServed");
      r.chipTip = t("notServedTip");
    }
  }
  r.guide = th.guide;
  r.strip = r.approvals > 0 ? 1 : (!th.isRoom && selfDone && !r.current ? 2 : 0);
  if (th.isRoom) {
    // Thread times are in seconds while the shared clock is in milliseconds, hence the division.
    QColor c = QoRoomTile::freshnessColor(th.updatedAt, cx.panel, nowMs / 1000);
    r.tileColor = depth > 0 ? QoRoomTile::subTone(c, cx.panel) : c;
    // Rooms with sub-rooms and guest rooms stay where they are. The tip gives the reason, and for
    // a guest room with sub-rooms it names the sub-rooms.
    r.draggable = !hasKids && !r.guest;
    if (!r.draggable) r.dragTip = hasKids ? cx.dragHasKids : cx.denyGuest;
  }
  r.kidIds = kidIds;
  return r;
}

// Makes the whole list anew from the store, the tab and the folded set, so callers change their
// state first and then call this, without patching single rows.
void ChatListController::rebuild() {
  const chat::ChatStore& store = svc().store();
  const std::vector<const ChatThread*> list = tab_ == 0 ? store.chatThreads() : store.roomThreads();
  std::vector<Row> next;
  next.reserve(list.size());
  // Clock, panel colour and tips are read once, so all rows of a pass are judged at the same
  // moment.
  const RowContext cx{env_.nowMs(), QoColors::panel(), t("dragHasKids"), t("denyGuest")};
  when_.setNow(cx.nowMs / 1000);
  for (const chatlist::TreeRow& tr : chatlist::treeRows(list, collapsed_))
    next.push_back(rowOf(*tr.thread, tr.depth, tr.hasKids, tr.collapsed, tr.kidIds(), cx));
  // Read before the rows are replaced; the signal below goes out when the list turns from empty to
  // filled or back, not on each rebuild.
  const bool wasEmpty = empty();
  rows_.set(std::move(next));
  if (wasEmpty != empty()) emit rowsChanged();
  syncTick();
}

void ChatListController::refresh() { rebuild(); }

// Has to follow rows_.set(), as it looks at the rows now listed. Work in a thread that is neither
// a row nor a listed sub-room, such as one in the other tab, does not keep the timer going.
void ChatListController::syncTick() {
  bool any = false;
  for (const Row& r : rows_.rows()) {
    if (busy(r.id)) any = true;
    for (const QString& k : r.kidIds) any = any || busy(k);
    if (any) break;
  }
  // Leaves a running timer alone: starting it again on every rebuild would restart its second, and
  // the signal would go out without a change.
  if (any == tick_.isActive()) return;
  if (any)
    tick_.start();
  else
    tick_.stop();
  emit tickingChanged();
}

// A flat list: an actual item has no children, and the tree shows through the depth role alone.
int ChatListRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// An index outside the rows or an unknown role gives an empty value.
QVariant ChatListRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Row& r = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case IdRole: return r.id;
    case TitleRole: return r.title;
    case SecondLineRole: return r.secondLine;
    case WhenRole: return r.when;
    case DepthRole: return r.depth;
    case HasKidsRole: return r.hasKids;
    case CollapsedRole: return r.collapsed;
    case IsRoomRole: return r.isRoom;
    case ProjectRole: return r.project;
    case TileColorRole: return r.tileColor;
    case TileBusyRole: return r.tileBusy;
    case TileDoneRole: return r.tileDone;
    case ChatBusyRole: return r.chatBusy;
    case MentionRole: return r.mention;
    case BadgeRole: return r.badge;
    case ApprovalsRole: return r.approvals;
    case GuestRole: return r.guest;
    case HostDownRole: return r.hostDown;
    case RemoteTipRole: return r.remoteTip;
    case ChipRole: return r.chip;
    case ChipTipRole: return r.chipTip;
    case GuideRole: return r.guide;
    case CurrentRole: return r.current;
    case StripRole: return r.strip;
    case DraggableRole: return r.draggable;
    case DragTipRole: return r.dragTip;
    case KidIdsRole: return r.kidIds;
    default: return {};
  }
}

// The names the view's items bind to. A new role needs an entry here as well as a case in data(),
// or the view cannot read it.
QHash<int, QByteArray> ChatListRows::roleNames() const {
  return {{IdRole, "threadId"},         {TitleRole, "title"},       {SecondLineRole, "secondLine"},
          {WhenRole, "when"},           {DepthRole, "depth"},       {HasKidsRole, "hasKids"},
          {CollapsedRole, "collapsed"}, {IsRoomRole, "isRoom"},     {ProjectRole, "project"},
          {TileColorRole, "tileColor"}, {TileBusyRole, "tileBusy"}, {TileDoneRole, "tileDone"},
          {ChatBusyRole, "chatBusy"},   {MentionRole, "mention"},   {BadgeRole, "badge"},
          {ApprovalsRole, "approvals"}, {GuestRole, "guest"},       {HostDownRole, "hostDown"},
          {RemoteTipRole, "remoteTip"}, {ChipRole, "chip"},         {ChipTipRole, "chipTip"},
          {GuideRole, "guide"},         {CurrentRole, "current"},   {StripRole, "strip"},
          {DraggableRole, "draggable"}, {DragTipRole, "dragTip"},   {KidIdsRole, "kidIds"}};
}

// -1 when the thread has no row, for instance because it lies in a folded room or the other tab.
int ChatListController::indexOf(const QString& id) const {
  const auto& rows = rows_.rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].id == id) return static_cast<int>(i);
  return -1;
}

void ChatListController::open(const QString& id) {
  // Opening is ignored for the row being renamed, so a click in its title editor does not switch
  // threads.
  if (renamingId_ == id) return;
  const ChatThread* th = svc().store().find(id);
  if (!th) return;
  // Read before selectThread(), so the thread pointer is not needed once the store has changed.
  const bool room = th->isRoom;
  svc().store().selectThread(id);
  if (room)
    emit openRoom();
  else
    emit openChat();
}

void ChatListController::toggleFold(const QString& id) {
  // erase() returns how many ids it removed: 0 means the room was open, so it is folded now.
  if (!collapsed_.erase(id)) collapsed_.insert(id);
  rebuild();
}

// ---- moves ----

bool ChatListController::canDrop(const QString& dragId, const QString& targetId) const {
  // Clients may not move rooms, so this answers before any plan is made. Otherwise the plan
  // decides, with an empty target id meaning the top level.
  if (svc().store().isClient()) return false;
  return chatlist::dropAccepted(chatlist::dropPlan(svc().store(), dragId, targetOf(targetId)));
}

void ChatListController::askMove(const QString& dragId, const QString& targetId) {
  svc().detach(askMoveTask(dragId, targetOf(targetId)), QStringLiteral("askMoveRoom"));
}

// First half of a move: it works out what would happen and asks, but changes nothing. The
// arguments are taken by value so that the task owns them whatever becomes of the caller's
// strings.
QCoro::Task<void> ChatListController::askMoveTask(QString dragId, std::optional<QString> target) {
  const ChatThread* dragged = svc().store().find(dragId);
  if (!dragged) co_return;
  const QString name = cleanText(chat::shownTitle(dragged->title));
  const chat::RoomMoveQuote q = svc().folders().quoteRoomMove(dragId, target);
  const ChatListEnv& env = env_;
  // Every other plan is a refusal: the user gets the reason and no question is asked.
  if (q.plan != RoomMovePlan::move && q.plan != RoomMovePlan::treeOnly) {
    env.message(chatlist::moveDenyText(q.plan, q), AppShell::failure);
    co_return;
  }
  const QString targetName = q.newParentTitle ? cleanText(*q.newParentTitle) : QString();
  QVariantMap ask;
  ask[QStringLiteral("title")] = targetName.isEmpty() ? t("moveTopTitle").arg(name)
                                                      : t("moveUnderTitle").arg(name, targetName);
  // In a tree-only move the folder stays where it is, so the question names that folder; a full
  // move lists file count, size, old and new path, and path length against its limit.
  if (q.plan == RoomMovePlan::treeOnly) {
    ask[QStringLiteral("body")] = t("movePinned").arg(q.fromDir);
  } else {
    ask[QStringLiteral("body")] = t("moveFolderToo").arg(q.fileCount).arg(chatlist::bytesText(q.totalBytes));
    ask[QStringLiteral("paths")] = QStringList{t("oldPath") + QStringLiteral("  ") + q.fromDir,
                                               t("newPath") + QStringLiteral("  ") + q.toDir,
                                               t("pathLength") + QStringLiteral("  ") + QString::number(q.pathLength) +
                                                   QStringLiteral(" / ") + QString::number(q.pathLimit)};
  }
  ask[QStringLiteral("context")] =
      targetName.isEmpty() ? t("moveNoParentDoc").arg(q.oldParentTitle ? cleanText(*q.oldParentTitle) : QString())
                           : t("moveParentDoc").arg(targetName);
  // Stored before the signal, so a handler that answers at once already finds the move. A later
  // question replaces an unanswered one.
  pending_ = PendingMove{dragId, target, q};
  emit moveQuestion(ask);
  co_return;
}

void ChatListController::answerMove(bool yes) {
  // Takes the pending move out whatever the answer, so each question is answered once; a second
  // call finds nothing and returns.
  std::optional<PendingMove> pending = std::exchange(pending_, std::nullopt);
  if (!pending || !yes) return;
  // Captures nothing on purpose: a coroutine's parameters are kept in its frame, while captures
  // would vanish with the lambda when answerMove() returns, before the move is done.
  auto carry = [](QPointer<ChatListController> self, PendingMove p, ChatListEnv env) -> QCoro::Task<void> {
    chat::ChatService& svc = env.service();
    const chat::RoomMoveResult done = co_await svc.folders().carryRoomMove(p.drag, p.target);
    // The controller may be destroyed while the move runs; the move itself is then over, but no
    // message or rebuild follows.
    if (!self) co_return;
    // Judged by the plan actually carried out, which can differ from the quoted one if things
    // changed before the answer. The file count still comes from the quote.
    if (done.plan == RoomMovePlan::move)
      env.message(t("movedFolder").arg(p.quote.fileCount), AppShell::normal);
    else if (done.plan == RoomMovePlan::treeOnly)
      env.message(t("movedTree"), AppShell::normal);
    else
      env.message(chatlist::moveDenyText(done.plan, p.quote, done.error), AppShell::failure);
    self->rebuild();
  };
  svc().detach(carry(QPointer<ChatListController>(this), std::move(*pending), env_), QStringLiteral("moveRoomUnder"));
}

// ---- room menu ----

QVariantList ChatListController::menuEntries(const QString& id) const {
  const chat::ChatStore& store = svc().store();
  const ChatThread* th = store.find(id);
  // Chats and unknown ids get no menu.
  if (!th || !th->isRoom) return {};
  const int depth = store.roomDepthOf(id);
  const bool kids = store.roomHasKids(id);
  auto entry = [](const char* value, const QString& text, bool enabled = true) {
    return QVariantMap{{QStringLiteral("value"), QString::fromLatin1(value)},
                       {QStringLiteral("text"), text},
                       {QStringLiteral("enabled"), enabled}};
  };
  QVariantList out;
  // Rooms at depth 0 and 1 may get a sub-room, so the menu offers nesting down to depth 2.
  if (depth < 2) out << entry("sub", t("newSubRoom"));
  out << entry("rename", t("rename"));
  if (chatlist::folderOpenable(*th, store.isClient())) out << entry("folder", t("openFolder"));
  // Lifting makes sense below the top level. A room with sub-rooms still shows the entry, but
  // disabled and with a text of its own.
  if (depth > 0 && !store.isClient() && !chatlist::isGuestRoom(*th))
    out << (kids ? entry("lift", t("liftTopKids"), false) : entry("lift", t("liftTop")));
  return out;
}

// The values are those menuEntries() hands out; others do nothing. The thread is looked up again
// because it may have gone while the menu was open.
void ChatListController::choose(const QString& id, const QString& value) {
  const ChatThread* th = svc().store().find(id);
  if (!th) return;
  const ChatListEnv& env = env_;
  if (value == QLatin1String("sub")) {
    emit newSubRoomRequested(th->folder.value_or(QString()), id);
  } else if (value == QLatin1String("rename")) {
    startRename(id);
  } else if (value == QLatin1String("lift")) {
    // The empty target is the top level, so lifting a room asks the same question as dragging it
    // there.
    askMove(id, {});
  } else if (value == QLatin1String("folder")) {
    // Only an existing local directory of this device is opened, and as a directory.
    if (!chatlist::folderOpenable(*th, svc().store().isClient())) return;
    const QString dir = *th->folder;
    // A failure to open is reported with the path, so the user can see which folder was meant.
    if (!env.openFolder(dir)) env.message(t("folderOpenFailed") + dir, AppShell::failure);
  }
}

void ChatListController::createSubRoom(const QString& parentId, const QString& name) {
  svc().detach(createSubRoomTask(parentId, name), QStringLiteral("newSubRoom"));
}

// A blank name is passed on as no title. After the wait the controller may be gone, which the
// guarded pointer taken beforehand reveals. The parent is unfolded before the rebuild, or the new
// room would have no visible row.
QCoro::Task<void> ChatListController::createSubRoomTask(QString parentId, QString name) {
  QPointer<ChatListController> self(this);
  const QString title = name.trimmed();
  co_await svc().store().newRoom(title.isEmpty() ? std::nullopt : std::optional<QString>(title), std::nullopt,
                                 parentId);
  if (!self) co_return;
  collapsed_.erase(parentId);
  rebuild();
  emit openRoom();
}

// ---- rename and delete ----

void ChatListController::startRename(const QString& id) {
  const ChatThread* th = svc().store().find(id);
  if (!th) return;
  // While this is set, open() ignores the row. The editor starts with the stored title, or with
  // the new-chat text when that is blank.
  renamingId_ = id;
  renameText_ = th->title.trimmed().isEmpty() ? t("newChat") : th->title;
  emit renamingChanged();
}

void ChatListController::finishRename(bool keep, const QString& text) {
  if (!renamingId_) return;
  // Cleared before the signal, so a second call, even from a handler of that signal, returns at
  // the first line and the title is saved at most once.
  const QString id = *std::exchange(renamingId_, std::nullopt);
  emit renamingChanged();
  if (keep) svc().detach(svc().store().renameThread(id, text), QStringLiteral("renameThread"));
}

void ChatListController::confirmDelete(const QString& id) {
  const ChatThread* th = svc().store().find(id);
  if (!th) return;
  // Depending on the thread and on whether this is a client, deletion happens at once or is put to
  // the user first. The question carries the id, which is what deleteNow() needs.
  if (!chatlist::deleteAsks(*th, svc().store().isClient())) {
    deleteNow(id);
    return;
  }
  const QString title = th->title.isEmpty() ? t("newChat") : chat::shownTitle(th->title);
  emit deleteQuestion(id, t("deleteBody").arg(title));
}

// Deletes without asking, so callers settle the question first. The list follows through the
// store's signals, not through a rebuild here.
void ChatListController::deleteNow(const QString& id) {
  svc().detach(svc().store().deleteThread(id), QStringLiteral("deleteThread"));
}

}  // namespace torvane::app::ui
