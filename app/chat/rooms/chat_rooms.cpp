/*
 * Runs the sharing side of chat rooms: members, bot devices, invites, joining, and the share
 * folder inside a room's working folder. A join starts in redeemInvite, which ends in a room held
 * here, one on the AI host, or a guest room on another device with a saved binding and a local
 * shell. Member changes then flow into the share registry, file grants and device grants, and
 * pushFolderAcl passes them on. Work is done in coroutines, so a room can vanish at a co_await:
 * code after one looks the room up again by id and, in longer tasks, checks a QPointer to this
 * object.
 */
#include "app/chat/rooms/chat_rooms.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "app/chat/store/chat_files.h"
#include "app/chat/host/chat_host.h"
#include "app/chat/host/chat_http.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/room_folder.h"
#include "app/core/app_error.h"
#include "app/core/coordinator_client.h"
#include "app/core/display_name.h"
#include "app/core/i18n.h"
#include "app/core/json_read.h"
#include "app/core/overlay_address.h"
#include "app/share/folder_acl.h"
#include "app/share/room_shares.h"

namespace torvane::app::chat {

namespace {

// Trimmed lower-case ASCII already (most e-mails): norm needs no copy.
bool isNormal(const QString& s) {
  // Empty text and text with outer spaces count as not normal, as does any non-ASCII letter, even
  // one already in lower case. A false answer costs just a copy in norm, while a wrong true would
  // leave two spellings of one address unequal.
  if (s.isEmpty() || s.front().isSpace() || s.back().isSpace()) return false;
  for (qsizetype i = 0; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    if (c >= 0x80 || (c >= u'A' && c <= u'Z')) return false;
  }
  return true;
}

QString norm(const QString& s) { return isNormal(s) ? s : s.trimmed().toLower(); }
QString errorOf(const std::exception& e) { return QString::fromUtf8(e.what()); }
std::string u8(const QString& s) { return s.toStdString(); }
// Leaves the same marks unescaped as JavaScript's encodeURIComponent. A slash inside the text
// becomes %2F, so a share name or path segment stays one segment; callers split a path first and
// encode the pieces.
QString encodeComponent(const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s, "!'()*")); }

// The address is an IPv6 literal, which a URL requires in square brackets so that its colons are
// not read as the port separator. The result ends in a slash, so callers append path segments
// directly.
QString webStart(const QString& ula, const QString& share) {
  return QStringLiteral("http://[") + ula + QStringLiteral("]:9800/") + encodeComponent(share) + QLatin1Char('/');
}

// The share-name keys of a device's references, as the folder access store keeps them.
OrderedSet<QString> refKeys(const std::vector<ShareRef>& refs) {
  // Two attachments of the same file give one key, so the set can be compared with the keys other
  // rooms still hold and handed to removeFiles as it is.
  OrderedSet<QString> out;
  for (const ShareRef& r : refs) out.insert(FolderAclStore::fileKey(r.share, r.path));
  return out;
}

// A JSON object of text values, in order.
json keyedBody(std::initializer_list<std::pair<const char*, QString>> items) {
  json j = json::object();
  for (const auto& [k, v] : items) j[k] = u8(v);
  return j;
}

QString removalNotice(const QString& user, const QString& who, size_t bots) {
  if (bots == 0) return QStringLiteral("ℹ️ %1 님이 %2 님을 방에서 내보냈습니다.").arg(user, who);
  return QStringLiteral("ℹ️ %1 님이 %2 님을 방에서 내보냈습니다 · 기기 %3대 함께 해제")
      .arg(user, who)
      .arg(bots);
}

}  // namespace

// ---- free helpers ---------------------------------------------------------------------------

std::optional<int64_t> RoomAccounts::accountOf(const QString& email) const {
  // Normalises just the address asked for. The stored side is compared as it stands, so whoever
  // fills `accounts` must put in addresses already passed through norm. No match gives nullopt,
  // which callers read as "account not known", not as account 0.
  const QString e = norm(email);
  for (const auto& [a, m] : accounts)
    if (m == e) return a;
  return std::nullopt;
}

QString joinStageName(JoinStage s) {
  // There is no default case, so a compiler that warns about unhandled enum values points at a
  // stage added without a name. A value outside the enum falls through to the empty string.
  switch (s) {
    case JoinStage::code: return QStringLiteral("code");
    case JoinStage::host: return QStringLiteral("host");
    case JoinStage::connect: return QStringLiteral("connect");
    case JoinStage::thread: return QStringLiteral("thread");
    case JoinStage::bot: return QStringLiteral("bot");
  }
  return {};
}

QString roomShareDirName(const QString& folder) { return baseName(folder) + QStringLiteral("-share"); }

// For "/p/Alpha" the result is "/p/Alpha/Alpha-share": the share lies inside the room folder and
// repeats its name. That is why a renamed room folder needs its share renamed as well, see
// renameRoomShareFolder. Trailing separators are cut first, but a lone "/" is kept because of the
// size check.
QString roomShareDirPath(const QString& folder) {
  QString f = folder;
  while (f.size() > 1 && (f.endsWith(QLatin1Char('/')) || f.endsWith(QLatin1Char('\\')))) f.chop(1);
  return joinPath(f, roomShareDirName(folder));
}

// Judges by the path text alone and never looks at the disk. "/p/Alpha/Alpha-share" passes,
// "/p/Alpha/Beta-share" does not, since the name must repeat that of the folder directly above.
// The samePath check stops at a root, whose parent can be the root itself.
bool isRoomSharePath(const QString& path) {
  const QString parent = parentDir(path);
  if (parent.isEmpty() || samePath(parent, path)) return false;
  return baseName(path) == baseName(parent) + QStringLiteral("-share");
}

QString shareWebUrl(const QString& ula, const QString& share, const QString& sub) {
  QString out = webStart(ula, share);
  // Splitting with SkipEmptyParts drops doubled and outer slashes, so "/a//b/" adds "a/b/". The
  // link names a folder and therefore ends in a slash; an empty `sub` leaves the share's own root
  // link.
  QStringList segs;
  for (const QString& s : sub.split(QLatin1Char('/'), Qt::SkipEmptyParts)) segs << encodeComponent(s);
  if (!segs.isEmpty()) out += segs.join(QLatin1Char('/')) + QLatin1Char('/');
  return out;
}

QString shareFileWebUrl(const QString& ula, const QString& share, const QString& path) {
  // Backslashes are turned into slashes before the split, so a Windows path gives the same link:
  // "docs\a b.txt" ends in "docs/a%20b.txt". Unlike shareWebUrl no slash is added at the end,
  // because the link names a file.
  QStringList segs;
  for (const QString& s :
       QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'), Qt::SkipEmptyParts))
    segs << encodeComponent(s);
  return webStart(ula, share) + segs.join(QLatin1Char('/'));
}

// ---- the section --------------------------------------------------------------------------

namespace {

// The invites' clock: the system's, else their own.
InviteBook::Clock inviteClock(const ChatEnv& env) {
  // Without a system part an empty clock is returned and the invite book falls back to its own.
  // Otherwise the lambda holds the shared pointer, which keeps the system object alive as long as
  // the clock is in use. When that clock has no reading, local time is taken; milliseconds are
  // divided by 1000, since invite times are in seconds.
  std::shared_ptr<const ChatSystem> sys = env.systemPart();
  if (!sys) return {};
  return [sys]() -> int64_t {
    const auto t = sys->clock();
    return t ? *t : QDateTime::currentMSecsSinceEpoch() / 1000;
  };
}

}  // namespace


// The service is both the QObject parent and the target of two stored references, so it must
// outlive this object. The invite clock is built from owner.env() and not from env_, which keeps
// it independent of the order in which the members are declared.
ChatRooms::ChatRooms(ChatService& owner)
    : QObject(&owner), svc_(owner), env_(owner.env()), invites_(inviteClock(owner.env())) {}

ChatRooms::~ChatRooms() = default;

void ChatRooms::log(const QString& line) const { svc_.log(line); }
bool ChatRooms::isClient() const { return svc_.store().isClient(); }
const ChatThread* ChatRooms::find(const QString& id) const { return svc_.store().find(id); }
ChatStore& ChatRooms::store() { return svc_.store(); }

// Asks the store first and the account section second. An id of 0 counts as unknown in both, so a
// caller that gets a value can use it without testing for 0 again; nullopt is treated as not
// signed in.
std::optional<int64_t> ChatRooms::accountId() const {
  if (const auto a = svc_.store().accountId(); a && *a != 0) return a;
  if (const auto a = env_.account().accountId(); a && *a != 0) return a;
  return std::nullopt;
}

std::vector<DeviceShareGrant> ChatRooms::selfGrants() const {
  // Returns a copy of the grants on this device, empty while the device itself is not known yet.
  // Code that awaits the coordination server between two looks at the grants calls this again,
  // because an older copy does not show a grant made meanwhile.
  const auto self = env_.account().selfDevice();
  return self ? self->shares : std::vector<DeviceShareGrant>{};
}

std::vector<ShareFolder> ChatRooms::shares() const { return env_.service().shareFolders(); }

std::optional<RemoteDevice> ChatRooms::deviceFor(int64_t vid) const {
  for (const RemoteDevice& d : env_.account().devices())
    if (static_cast<int64_t>(d.virtualId) == vid) return d;
  return std::nullopt;
}

QCoro::Task<void> ChatRooms::sleepMs(int ms) {
  // The timer lives in the coroutine frame, so it stays alive until the wait is over. The thread
  // is not blocked: other events run in the meantime, and rooms, bindings and members may have
  // changed when the caller goes on.
  QTimer t;
  t.setSingleShot(true);
  t.start(ms);
  co_await t;
}

void ChatRooms::postSystem(const QString& roomId, const QString& text) { store().postNote(roomId, text, nowSecs()); }

// ---- files --------------------------------------------------------------------------------

void ChatRooms::loadFiles() {
  // Without a store folder nothing is read and no signal is sent. A file that is missing or cannot
  // be opened leaves the invites or bindings in memory as they are; it does not empty them. Both
  // signals are sent at the end whichever of the two files was read.
  const auto d = svc_.store().dir();
  if (!d) return;
  QFile inv(joinPath(*d, QStringLiteral("room_invites.json")));
  if (inv.exists() && inv.open(QIODevice::ReadOnly)) invites_.replace(InviteBook::fromFileText(inv.readAll()));
  QFile guests(joinPath(*d, QStringLiteral("guest_rooms.json")));
  if (guests.exists() && guests.open(QIODevice::ReadOnly)) bindings_ = guestBindingsFromFileText(guests.readAll());
  emit invitesChanged();
  emit guestRoomsChanged();
}

void ChatRooms::clear() {
  // Empties the state in memory and does not save, so room_invites.json and guest_rooms.json stay
  // as they are and loadFiles can read them again. Resetting the two timers also stops them.
  // Dropping sharesIndexText_ makes the next writeSharesIndex write its file even if the body is
  // the same.
  invites_.replace({});
  bindings_.clear();
  failedRoomBinds_.clear();
  botHeal_.reset();
  joinMemberWarning_.reset();
  sharesIndexText_.reset();
  guestPollTimer_.reset();
  guestFailures_.clear();
  guestNextTry_.clear();
  botReattachAt_.clear();
  emit invitesChanged();
  emit guestRoomsChanged();
}

void ChatRooms::saveInvites() {
  // Memory is what counts: the signal goes out even when there is no store folder and nothing
  // could be written.
  if (const auto d = svc_.store().dir())
    writeFileQuietly(joinPath(*d, QStringLiteral("room_invites.json")), invites_.toFileText());
  emit invitesChanged();
}

void ChatRooms::saveGuestRooms() {
  if (const auto d = svc_.store().dir())
    writeFileQuietly(joinPath(*d, QStringLiteral("guest_rooms.json")), guestBindingsFileText(bindings_));
  emit guestRoomsChanged();
}

// The pointer leads into the bindings_ vector. A push_back or erase there makes it invalid, and so
// may any co_await, during which other tasks can add or remove bindings. Look the binding up again
// after either, as acceptRoomBind does after saving.
GuestRoomBinding* ChatRooms::bindingFor(const QString& roomId) {
  for (GuestRoomBinding& b : bindings_)
    if (b.roomId == roomId) return &b;
  return nullptr;
}

const GuestRoomBinding* ChatRooms::bindingFor(const QString& roomId) const {
  for (const GuestRoomBinding& b : bindings_)
    if (b.roomId == roomId) return &b;
  return nullptr;
}

int ChatRooms::activeInviteCount() const {
  int n = 0;
  // The time is read once, so that all invites are measured against the same moment even if one
  // expires during the loop.
  const int64_t now = invites_.now();
  for (const RoomInvite& r : invites_.all()) n += r.activeAt(now) ? 1 : 0;
  return n;
}

void ChatRooms::seedGuestShells() {
  for (const GuestRoomBinding& b : bindings_) seedGuestShell(b);
}

void ChatRooms::seedGuestShell(const GuestRoomBinding& b) {
  // bindGuestHost answers whether the store already has the room; if so, the host is noted on it
  // and nothing is added. Otherwise a placeholder without messages is put in the list, so that the
  // room can be shown and selected before its host has answered. A binding without a title gets a
  // general one until the real title arrives.
  const bool known = store().bindGuestHost(b.roomId, b.hostVid, b.hostName);
  if (known) return;
  auto t = std::make_unique<ChatThread>(b.roomId, b.title.isEmpty() ? QStringLiteral("게스트 방") : b.title, 0,
                                        std::vector<ChatMessage>{});
  t->isRoom = true;
  // The seen count is set equal to the known count, so the new shell starts without unread
  // messages.
  t->seenCount = t->knownCount();
  t->guestHostVid = b.hostVid;
  t->guestHostName = b.hostName;
  t->hostVid = b.hostVid;
  t->hostName = b.hostName;
  store().addThread(std::move(t), kInMemory);
}

// ---- room share folders ---------------------------------------------------------------------

QString ChatRooms::roomHostLabel(const ChatThread& t) const {
  const QString e = t.owner.trimmed().isEmpty() ? svc_.selfEmail().value_or(QString()) : t.owner;
  return e.section(QLatin1Char('@'), 0, 0).trimmed();
}

// Builds the registry entry from the room as it is now. The accounts come from roomAccounts, so a
// member whose account is still unknown is not in the entry and gets in with a later refresh, once
// the account can be resolved.
RoomShareInfo ChatRooms::shareEntryOf(const ChatThread& t) {
  RoomShareInfo info;
  info.room = t.title.trimmed();
  info.host = roomHostLabel(t);
  info.device = svc_.selfDeviceName().trimmed();
  for (const auto& [a, e] : roomAccounts(t).accounts) info.accounts.insert(a);
  info.parent = parentRoomShareName(t);
  return info;
}

// Not a plain getter: for a room hosted here it searches the registered shares for the room's
// share path and stores the name found there on the room. For a client, or a room hosted
// elsewhere, the local share list says nothing about it, so the stored name is returned, or
// "<folder>-share" when none is stored. An unknown room or one without a folder gives nullopt.
std::optional<QString> ChatRooms::roomShareNameOf(const QString& roomId) {
  const ChatThread* t = find(roomId);
  if (!t) return std::nullopt;
  const QString folder = t->folder.value_or(QString()).trimmed();
  if (folder.isEmpty()) return std::nullopt;
  const QString def = roomShareDirName(folder);
  const QString fallback = t->shareName.isEmpty() ? def : t->shareName;
  const int64_t host = svc_.store().roomHostVidOf(*t);
  if (isClient() || (host != 0 && host != svc_.selfVid())) return fallback;
  const QString sharePath = roomShareDirPath(folder);
  for (const ShareFolder& s : shares()) {
    if (!samePath(s.path, sharePath)) continue;
    const QString name = s.name().isEmpty() ? def : s.name();
    // The store is written just when the name differs, so repeated calls cause neither writes nor
    // log lines.
    if (name != t->shareName) {
      store().setShareName(roomId, name);
      log(QStringLiteral("§6bd.21 room %1 dav share name = %2").arg(roomId, name));
    }
    return name;
  }
  return fallback;
}

QString ChatRooms::parentRoomShareName(const ChatThread& room) {
  const ChatThread* t = &room;
  // An empty result means that the entry has no parent: the room is at the top, its parent is not
  // in the store, or the parent has no folder and so no share. Asking for the parent's name may
  // also store it on the parent, see roomShareNameOf.
  if (!t->parentId) return {};
  const ChatThread* p = find(*t->parentId);
  if (!p || p->folder.value_or(QString()).trimmed().isEmpty()) return {};
  if (const auto n = roomShareNameOf(p->id)) return *n;
  return baseName(roomShareDirPath(p->folder->trimmed()));
}

// A snapshot of the grants, made once and passed along when many rooms are resolved, as in
// refreshRoomShareAccounts. It does not follow later changes, so build a new one after a grant has
// been added or released.
ChatRooms::GrantIndex ChatRooms::grantIndex() const {
  GrantIndex g;
  g.self = norm(svc_.selfEmail().value_or(QString()));
  const auto grants = selfGrants();
  // Walked backwards: the first grant of an e-mail is the one that stays.
  for (auto it = grants.rbegin(); it != grants.rend(); ++it) {
    g.accounts.insert(it->granteeAccountId);
    // insert overwrites, so the last one written wins. With grants for one e-mail in the order 5,
    // 7 the loop writes 7 and then 5, and 5 remains. A grant with account 0 gives no usable e-mail
    // entry and is left out here.
    if (it->granteeAccountId != 0) g.byEmail.insert(norm(it->granteeEmail), it->granteeAccountId);
  }
  return g;
}

RoomAccounts ChatRooms::roomAccounts(const ChatThread& t) const { return roomAccounts(t, grantIndex()); }

// Sorts the members into resolved accounts and unresolved e-mails, leaving out blank ones and this
// user. A grant under the member's e-mail decides first; failing that, the account id remembered
// on the room is used. Two members can lead to the same account, in which case onAccount runs
// twice and the caller has to cope with it. The callbacks must not touch the index, because `e`
// refers into its cache.
template <class OnAccount, class OnUnresolved>
void ChatRooms::visitMembers(const ChatThread& t, const GrantIndex& grants, OnAccount onAccount,
                             OnUnresolved onUnresolved) {
  for (const QString& m : t.members) {
    // The same people sit in many rooms: each spelling is resolved once per index.
    auto r = grants.resolved.constFind(m);
    if (r == grants.resolved.constEnd()) {
      GrantIndex::Resolved x;
      x.email = norm(m);
      x.grantAccount = grants.byEmail.value(x.email, 0);
      r = grants.resolved.insert(m, x);
    }
    const QString& e = r->email;
    if (e.isEmpty() || e == grants.self) continue;
    if (r->grantAccount != 0) {
      onAccount(r->grantAccount, e);
      continue;
    }
    // The remembered id counts just while that account holds a grant on this device. Say account 7
    // is noted for a member: with a grant for 7 the member resolves to 7, even if the grant
    // carries another e-mail; without one the member is reported as unresolved.
    auto it = t.memberAccounts.find(e);
    if (it != t.memberAccounts.end() && it->second != 0 && grants.accounts.contains(it->second)) {
      onAccount(it->second, e);
    } else {
      onUnresolved(e);
    }
  }
}

RoomAccounts ChatRooms::roomAccounts(const ChatThread& t, const GrantIndex& grants) const {
  RoomAccounts out;
  auto add = [&](int64_t a, const QString& e) {
    // Members that share an account are listed once, under the first e-mail found, so callers can
    // loop over the accounts without granting or revoking twice.
    if (std::none_of(out.accounts.begin(), out.accounts.end(), [&](const auto& p) { return p.first == a; }))
      out.accounts.emplace_back(a, e);
  };
  visitMembers(t, grants, add, [&](const QString& e) { out.unresolved << e; });
  auto& self_ = const_cast<ChatRooms&>(*this);
  // In a guest room the host has to reach this device's references too, and its account is known
  // from the binding rather than from the member list. It is added unless it is this user's own
  // account. The address is taken from the bot entry of the host device, or else the host's name
  // serves as a label.
  if (const GuestRoomBinding* b = self_.bindingFor(t.id)) {
    const auto mine = accountId();
    if (b->hostAccount != 0 && (!mine || b->hostAccount != *mine)) {
      QString owner;
      for (const RoomBot& bot : t.bots)
        if (bot.vid == b->hostVid) owner = norm(bot.owner);
      if (owner.isEmpty()) owner = b->hostName;
      add(b->hostAccount, owner);
      // The host may also be a plain member whose account could not be resolved. It has just been
      // added with a known account, so it must not be reported as unresolved as well.
      out.unresolved.removeAll(owner);
    }
  }
  return out;
}

void ChatRooms::ignoreRoomShareInGit(const QString& folder) {
  // Does nothing unless the room folder itself holds a .git directory; a .git that is a file, as
  // in a linked worktree, does not count.
  if (!QFileInfo(joinPath(folder, QStringLiteral(".git"))).isDir()) return;
  const QString entry = roomShareDirName(folder) + QLatin1Char('/');
  const QString file = joinPath(folder, QStringLiteral(".gitignore"));
  QByteArray old;
  QFile f(file);
  if (f.exists()) {
    // Giving up here protects the user's file: going on with `old` empty would replace the whole
    // .gitignore by a single line.
    if (!f.open(QIODevice::ReadOnly)) {
      log(QStringLiteral("§0d 7d .gitignore update failed: ") + f.errorString());
      return;
    }
    old = f.readAll();
    f.close();
  }
  const QString text = QString::fromUtf8(old);
  for (QString line : text.split(QLatin1Char('\n'))) {
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    const QString l = line.trimmed();
    // The entry counts as present with or without its final slash, "Alpha-share/" or
    // "Alpha-share", so repeated calls add it once. Lines with Windows endings match too, as the
    // carriage return is cut above.
    if (l == entry || l == entry.chopped(1)) return;
  }
  // The new text is built from the original bytes, not from the decoded string, so existing lines
  // keep their encoding and line endings. A missing newline at the end is added first, otherwise
  // the entry would be glued to the last line.
  QByteArray next = old;
  if (!next.isEmpty() && !next.endsWith('\n')) next += '\n';
  next += entry.toUtf8() + '\n';
  if (const auto err = writeFileAtomicOnce(file, next)) {
    log(QStringLiteral("§0d 7d .gitignore update failed: ") + *err);
    return;
  }
  log(QStringLiteral("§0d 7d .gitignore += ") + entry);
}

void ChatRooms::adoptStaleRoomShareFolder(const QString& folder, const QString& target) {
  const QDir dir(folder);
  // Takes over a share folder that still carries the name of a new, unnamed room, so that files
  // put there before the room was named are not left behind beside a fresh empty share. An
  // existing target ends the attempt, since nothing is merged.
  if (!dir.exists() || QFileInfo::exists(target)) return;
  QString found;
  // Sorted by name, so with several candidates the choice is the same on each run. Links are
  // passed over, because renaming one would move the link and not the folder it points to.
  const auto entries = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
  for (const QFileInfo& e : entries) {
    if (e.isSymLink()) continue;
    const QString n = e.fileName();
    const bool provisional = n.startsWith(QStringLiteral("새_방-")) || n.startsWith(QStringLiteral("new_room-")) ||
                             n.startsWith(QStringLiteral("새 방-"));
    if (provisional && n.endsWith(QStringLiteral("-share"))) {
      found = e.filePath();
      break;
    }
  }
  if (found.isEmpty() || samePath(found, target)) return;
  if (!QDir().rename(found, target)) {
    log(QStringLiteral("§0d 7d stale room share adopt failed (%1): rename failed").arg(folder));
    return;
  }
  log(QStringLiteral("§0d 7d stale room share adopted: %1 -> %2").arg(found, target));
  // The old path no longer exists after the rename, so its share registration is taken back in the
  // background. The caller registers the new path itself.
  svc_.detach(svc_.removeShare(found), QStringLiteral("adoptStaleRoomShareFolder"));
}

// Brings the room's share folder to its full state: on disk, registered, ignored by git, in the
// registry and open to the members. It can be repeated at will, as steps already done are skipped
// or give the same result. Clients, unknown rooms and rooms without a folder get nullopt; failures
// are logged and also end in nullopt, so callers need not catch them.
QCoro::Task<std::optional<QString>> ChatRooms::ensureRoomShareFolder(QString roomId) {
  const ChatThread* t = find(roomId);
  if (!t || isClient()) co_return std::nullopt;
  const QString folder = t->folder.value_or(QString()).trimmed();
  if (folder.isEmpty()) co_return std::nullopt;
  const QString sharePath = roomShareDirPath(folder);
  try {
    // Adoption has to come before mkpath: once the target folder exists, adoptStaleRoomShareFolder
    // refuses and the older files would stay where they are.
    if (!QFileInfo(sharePath).isDir()) adoptStaleRoomShareFolder(folder, sharePath);
    if (!QFileInfo(sharePath).isDir() && !QDir().mkpath(sharePath))
      throw AppError(QStringLiteral("cannot create folder"));
    const auto list = shares();
    if (std::none_of(list.begin(), list.end(), [&](const ShareFolder& s) { return samePath(s.path, sharePath); })) {
      co_await svc_.registerShare(sharePath);
      // The share list is read again so that roomShareNameOf below can find the new share and the
      // name it was registered under, instead of falling back to the default name.
      co_await env_.service().refreshShares();
      log(QStringLiteral("§0d 7d room share registered: ") + sharePath);
    }
    ignoreRoomShareInGit(folder);
    // Registering and refreshing gave other tasks time to delete the room, so the earlier pointer
    // may no longer be valid.
    t = find(roomId);
    if (!t) co_return std::nullopt;
    const QString name = roomShareNameOf(roomId).value_or(baseName(sharePath));
    if (RoomShareRegistry* reg = env_.service().roomShares()) reg->set(name, shareEntryOf(*t));
    co_await openRoomShareToMembers(roomId, sharePath);
    co_await env_.service().pushFolderAcl();
    co_return sharePath;
  } catch (const std::exception& e) {
    log(QStringLiteral("§0d 7d room share ensure failed (%1): %2").arg(sharePath, errorOf(e)));
  }
  co_return std::nullopt;
}

// The result tells three cases apart: nullopt is success, an empty string means no answer or that
// the request could not be made (call not offered, account unknown), and other text is the error.
// A token for this device with the folder capability is issued under this user's account and
// redeemed for the given account, which creates the grant.
QCoro::Task<std::optional<QString>> ChatRooms::grantFolderReach(QString roomId, int64_t account) {
  const auto mine = accountId();
  if (!env_.coord().offers(RoomCall::issueRoomInviteToken) || !env_.coord().offers(RoomCall::redeemRoomInviteToken) ||
      !mine)
    co_return QString();
  try {
    const auto token = co_await env_.coord().issueRoomInviteToken(grant_caps::shareServer, svc_.selfVid(), *mine,
                                                                  roomId);
    if (!token) co_return QString();
    const auto r = co_await env_.coord().redeemRoomInviteToken(account, *token);
    if (!r) co_return QString();
  } catch (const std::exception& e) {
    co_return errorOf(e);
  }
  co_return std::nullopt;
}

QCoro::Task<void> ChatRooms::openRoomShareToMembers(QString roomId, QString sharePath) {
  const ChatThread* t = find(roomId);
  if (!t) co_return;
  // The account ids are copied out first, as the room pointer must not be used after the awaits
  // below.
  std::vector<int64_t> ids;
  for (const auto& [a, e] : roomAccounts(*t).accounts) ids.push_back(a);
  FolderAclStore* acl = env_.service().folderAcl();
  if (acl) co_await acl->load();
  for (int64_t id : ids) {
    // Read anew in each round, since the await in the round before may have changed the grants. An
    // account that already has a grant on this device is passed over.
    const auto grants = selfGrants();
    if (std::any_of(grants.begin(), grants.end(), [&](const DeviceShareGrant& g) { return g.granteeAccountId == id; }))
      continue;
    // Without a device id or an account no grant can be made for the remaining members either, so
    // the loop ends instead of failing for each of them.
    if (svc_.selfVid() == 0 || !accountId()) break;
    const auto err = co_await grantFolderReach(roomId, id);
    if (err) {
      log(QStringLiteral("§0d 7d room share grant failed (acct %1): %2")
              .arg(id)
              .arg(err->isEmpty() ? QStringLiteral("no answer") : *err));
    }
  }
  const QString name = baseName(sharePath);
  // Who may open a room share follows from room membership, through the registry entry. A separate
  // list of allowed accounts under the same share name is therefore emptied.
  if (acl && !acl->allowed(name).empty()) {
    AccountSet none;
    co_await acl->setAllowed(name, std::move(none));
    log(QStringLiteral("§6bd.1-3 folder_acl에서 방 공유 제거: ") + name);
  }
  co_await env_.service().pushFolderAcl();
  log(QStringLiteral("§6bd.1-3 room share open to %1 member account(s) by membership: %2").arg(ids.size()).arg(name));
}

void ChatRooms::noteRoomShareUnresolved(const QString& roomId, const QStringList& emails) {
  const ChatThread* t = find(roomId);
  if (!t || emails.isEmpty()) return;
  // The whole text serves as the mark that the note was already posted: the same list of people is
  // announced once, while a changed list makes a different text and is posted again.
  const QString text = QStringLiteral("ℹ️ 방 공유: ") + emails.join(QStringLiteral(", ")) +
                       QStringLiteral(
                           " 의 계정을 아직 알 수 없어 링크가 열리지 않습니다 (그 사람이 초대 코드로 한 번 "
                           "들어오면 자동으로 열립니다)");
  for (const ChatMessage& m : t->messages)
    if (m.role == ChatRole::system && m.text == text) return;
  postSystem(roomId, text);
}

QCoro::Task<void> ChatRooms::ensureRoomShareOnJoin(QString roomId) {
  try {
    // Runs detached after a member joins or leaves, so it catches everything itself. Besides
    // making the folder, this call rewrites the registry entry with the present accounts, and the
    // second step tells the room whose account is still unknown.
    co_await ensureRoomShareFolder(roomId);
    if (const ChatThread* t = find(roomId)) noteRoomShareUnresolved(roomId, roomAccounts(*t).unresolved);
  } catch (const std::exception& e) {
    log(QStringLiteral("§6bd.1-4 초대 직후 방 공유 확보 실패(%1): %2").arg(roomId, errorOf(e)));
  }
}

// Recomputes accounts and parent for registry entries that exist already and returns how many
// changed. It creates no entry and touches no disk, so it suits frequent calls;
// reseedRoomShareRegistry does the filling. Title, host and device are copied from the old entry,
// so a change in those is not picked up here.
int ChatRooms::refreshRoomShareAccounts() {
  if (isClient() || !env_.service().roomShares()) return 0;
  RoomShareRegistry* reg = env_.service().roomShares();
  if (reg->entries().empty()) return 0;
  QHash<QString, const RoomShareInfo*> byName;
  byName.reserve(static_cast<qsizetype>(reg->entries().size()));
  for (const auto& [name, info] : reg->entries().items()) byName.insert(name, &info);
  int changed = 0;
  const GrantIndex grants = grantIndex();
  for (const ChatThread* t : svc_.store().roomThreads()) {
    // Guest rooms are held on another device, and their share does not belong in this device's
    // registry.
    if (t->guestHostVid || bindingFor(t->id)) continue;
    const QString folder = t->folder.value_or(QString()).trimmed();
    if (folder.isEmpty()) continue;
    const QString key = roomShareDirName(folder);
    const auto it = byName.constFind(key);
    if (it == byName.constEnd()) continue;
    RoomShareInfo next;
    next.room = (*it)->room;
    next.host = (*it)->host;
    next.device = (*it)->device;
    // Members only: a room held here has no guest binding to add its host's account.
    visitMembers(
        *t, grants, [&](int64_t a, const QString&) { next.accounts.insert(a); }, [](const QString&) {});
    next.parent = parentRoomShareName(*t);
    if (next == **it) continue;
    // Read before set(), which may replace the entry that the iterator's pointer leads to. For the
    // same reason the map gets a fresh pointer after the change.
    const size_t before = (*it)->accounts.size();
    const int64_t rev = reg->revision();
    reg->set(key, next);
    // An unchanged revision means that the registry took nothing over, so this room is not counted
    // as changed.
    if (reg->revision() == rev) continue;
    byName.insert(key, reg->entries().find(key));
    log(QStringLiteral("§6bd.15 방 공유 인가 갱신: %1 %2→%3계정").arg(key).arg(before).arg(next.accounts.size()));
    ++changed;
  }
  return changed;
}

// Fills the registry from the rooms and shares that exist, and returns how many rooms got an
// entry. It awaits several services, hence the `alive` checks: if this object is gone, nothing of
// it may be touched, not even for a log line.
QCoro::Task<int> ChatRooms::reseedRoomShareRegistry() {
  if (isClient() || !env_.service().roomShares()) co_return 0;
  QPointer<ChatRooms> alive(this);
  RoomShareRegistry* reg = env_.service().roomShares();
  // Taken before the first await. The comparison at the end therefore also notices changes that
  // other tasks made to the registry meanwhile, and pushes those too.
  const int64_t rev = reg->revision();
  if (shares().empty()) {
    try {
      co_await env_.service().refreshShares();
    } catch (const std::exception& e) {
      if (alive) log(QStringLiteral("§6bd.4 reseed: 공유 목록 조회 실패 (%1) — 표를 채우지 못했다").arg(errorOf(e)));
      co_return 0;
    }
    if (!alive) co_return 0;
  }
  const std::set<QString> roomDirs = svc_.folders().roomFolderPaths();
  // The loop runs over a copy of the share list, so registering shares on the way does not disturb
  // it. Room folders whose share has another origin than "app" are registered again; paths are
  // compared in normalised form.
  for (const ShareFolder& s : shares()) {
    if (s.origin == QLatin1String("app") || !roomDirs.count(normalizePathForCompare(s.path))) continue;
    co_await svc_.registerShare(s.path);  // logs its own failure
    if (!alive) co_return 0;
  }
  int count = 0, held = 0;
  // Ids are collected rather than pointers, because the loop below writes to the store; each room
  // is then looked up afresh.
  QStringList ids;
  for (const ChatThread* t : svc_.store().roomThreads())
    if (!t->guestHostVid && !bindingFor(t->id)) ids << t->id;
  for (const QString& id : ids) {
    const ChatThread* t = find(id);
    if (!t) continue;
    ++held;
    const QString folder = t->folder.value_or(QString()).trimmed();
    if (folder.isEmpty()) continue;
    const QString sharePath = roomShareDirPath(folder);
    // Unlike ensureRoomShareFolder, this makes no folder: a room whose share is not on disk, or is
    // not registered, is left out of the count.
    if (!QFileInfo(sharePath).isDir()) continue;
    const auto list = shares();
    const auto s = std::find_if(list.begin(), list.end(),
                                [&](const ShareFolder& f) { return samePath(f.path, sharePath); });
    if (s == list.end()) continue;
    reg->set(baseName(sharePath), shareEntryOf(*t));
    if (!s->rawName.isEmpty() && s->rawName != t->shareName) {
      store().setShareName(id, s->rawName);
      log(QStringLiteral("§6bd.21 room %1 share name stamped = %2").arg(id, s->rawName));
    }
    ++count;
  }
  if (reg->revision() != rev) {
    co_await env_.service().pushFolderAcl();
    if (alive) log(QStringLiteral("§6bd.3 room share registry reseeded: %1").arg(count));
  } else if (count == 0) {
    log(QStringLiteral("§6bd.4 reseed 0건: 방 %1개, 등록된 공유 %2개 — 방 폴더가 공유로 등록돼 있지 않다")
            .arg(held)
            .arg(shares().size()));
  }
  co_return count;
}

// Takes the entry out of the registry and nothing more: the folder, its files and its share
// registration stay. The push is made just if there was an entry to remove, and runs in the
// background because this method is not a coroutine.
void ChatRooms::dropRoomShare(const std::optional<QString>& folder) {
  const QString f = folder.value_or(QString()).trimmed();
  if (f.isEmpty() || !env_.service().roomShares()) return;
  RoomShareRegistry* reg = env_.service().roomShares();
  const int64_t rev = reg->revision();
  reg->remove(roomShareDirName(f));
  if (reg->revision() != rev) svc_.detach(env_.service().pushFolderAcl(), QStringLiteral("dropRoomShare"));
}

QCoro::Task<void> ChatRooms::renameRoomShareFolder(QString oldFolder, QString newFolder) {
  // Expects the room folder to be at its new place already. Moving "/p/Old" to "/p/New" leaves the
  // share at "/p/New/Old-share", which becomes "/p/New/New-share". If both exist, neither is
  // touched, since merging them could overwrite files.
  const QString source = joinPath(newFolder, roomShareDirName(oldFolder));
  const QString target = roomShareDirPath(newFolder);
  if (samePath(source, target) || !QFileInfo::exists(source)) co_return;
  if (QFileInfo::exists(target)) {
    log(QStringLiteral("§0d 7d room share folder both exist, left as-is: ") + source);
    co_return;
  }
  if (!QDir().rename(source, target)) {
    log(QStringLiteral("§0d 7d room share folder rename failed (%1): rename failed").arg(source));
    co_return;
  }
  log(QStringLiteral("§0d 7d room share folder renamed: %1 -> %2").arg(source, target));
  if (RoomShareRegistry* reg = env_.service().roomShares()) reg->remove(roomShareDirName(oldFolder));
  // The registration still names the path from before the move, "/p/Old/Old-share", so that is the
  // one removed. Registering the new path is left to ensureRoomShareFolder.
  co_await svc_.removeShare(joinPath(oldFolder, roomShareDirName(oldFolder)));
}

std::optional<QString> ChatRooms::writeSharesIndex(const QString& body) {
  const auto d = svc_.store().dir();
  if (!d) return std::nullopt;
  const QString path = joinPath(*d, QStringLiteral("shares_index.md"));
  // An unchanged body is not written again unless the file has been deleted. The remembered text
  // is the body without the header, and it is stored after a successful write, so a failed one is
  // tried again on the next call.
  if (sharesIndexText_ && *sharesIndexText_ == body && QFileInfo::exists(path)) return path;
  const QString text = QStringLiteral("# 이 호스트의 공유 폴더 전체 (공유명 → 로컬 경로)\n") +
                       QStringLiteral("# 링크: http://[<호스트 ULA>]:9800/<공유명>/… — 공백은 %20\n\n") + body +
                       QLatin1Char('\n');
  if (const auto err = writeFileAtomicOnce(path, text.toUtf8())) {
    log(QStringLiteral("§6bz-164 shares_index.md 쓰기 실패 — ") + *err);
    return std::nullopt;
  }
  sharesIndexText_ = body;
  return path;
}

std::optional<QString> ChatRooms::roomShareWebUrl(const QString& roomId) {
  const ChatThread* t = find(roomId);
  if (!t) return std::nullopt;
  // The link leads to the device that hosts the room, which need not be this one. Without a known
  // host, a folder or a share name there is nothing to link to, and the result is nullopt.
  const int64_t host = svc_.store().roomHostVidOf(*t);
  if (host == 0 || t->folder.value_or(QString()).trimmed().isEmpty()) return std::nullopt;
  const auto name = roomShareNameOf(roomId);
  if (!name || name->isEmpty()) return std::nullopt;
  return shareWebUrl(ulaForVid(static_cast<uint64_t>(host)), *name);
}

// ---- share references -------------------------------------------------------------------------

std::optional<ShareRef> ChatRooms::shareRefForLocalPath(const QString& path) const {
  return chat::shareRefForLocalPath(shares(), svc_.selfVid(), path);
}

std::optional<QString> ChatRooms::localPathForShareRef(const ShareRef& ref) const {
  return chat::localPathForShareRef(shares(), svc_.selfVid(), ref);
}

// Picks the attachments that point to files of this device, as grants can be given here for those
// alone. A file attached twice appears twice; refKeys removes the repetition where it matters.
// Without a device id nothing can be matched and the list is empty.
std::vector<ShareRef> ChatRooms::myShareRefsIn(const ChatThread& t) const {
  std::vector<ShareRef> out;
  const int64_t me = svc_.selfVid();
  if (me == 0) return out;
  for (const ChatMessage& m : t.messages)
    for (const QString& a : m.attachments)
      if (auto r = ShareRef::parse(a); r && r->vid == me) out.push_back(*r);
  return out;
}

// Gives the room's accounts access to the referenced files and returns one readable line per
// problem; an empty list means nothing went wrong. A problem with one account does not stop the
// others. An account needs two things: a grant that lets it reach this device, and an entry for
// the file in the folder access store.
QCoro::Task<QStringList> ChatRooms::grantShareRefs(QString roomId, std::vector<ShareRef> refs) {
  QStringList problems;
  const ChatThread* t = find(roomId);
  if (!t) co_return problems;
  const RoomAccounts ra = roomAccounts(*t);
  for (const QString& e : ra.unresolved)
    problems << e + QStringLiteral(": 계정을 알 수 없어 접근권을 주지 못함(그 사람이 방에 들어온 뒤 다시 첨부)");
  if (svc_.selfVid() == 0 || !accountId()) {
    problems << QStringLiteral("내 기기 정보가 아직 없어 접근권을 주지 못함");
    co_return problems;
  }
  FolderAclStore* acl = env_.service().folderAcl();
  if (acl) co_await acl->load();
  bool created = false;
  for (const auto& [id, e] : ra.accounts) {
    const auto grants = selfGrants();
    auto g = std::find_if(grants.begin(), grants.end(),
                          [&, id = id](const DeviceShareGrant& x) { return x.granteeAccountId == id; });
    if (g == grants.end()) {
      const auto err = co_await grantFolderReach(roomId, id);
      // An empty error text is grantFolderReach's sign for "no answer" and gets its own wording.
      // In both failure cases the files are not entered for this account, as it could not reach
      // the device anyway.
      if (err && err->isEmpty()) {
        problems << e + QStringLiteral(": 이 기기 도달권 부여 실패(코디네이터 불달)");
        continue;
      }
      if (err) {
        problems << e + QStringLiteral(": 이 기기 도달권 부여 실패(") + *err + QLatin1Char(')');
        continue;
      }
      log(QStringLiteral("§5 공유폴더 첨부: %1(계정 %2)에게 이 기기 CAP_FOLDER grant 부여").arg(e).arg(id));
      created = true;
    } else if ((g->capabilities & grant_caps::shareServer) == 0) {
      problems << e + QStringLiteral(": 이 기기에 폴더 권한이 없음 — 콘솔에서 「폴더」를 켜 주세요");
    }
    if (acl)
      for (const ShareRef& r : refs) co_await acl->addFile(r.share, id, r.path);
  }
  if (created) log(QStringLiteral("§5 공유폴더 첨부: 새 grant의 주소는 다음 기기 동기화 틱에 게이트로 간다"));
  co_await env_.service().pushFolderAcl();
  co_return problems;
}

// Run when someone new joins, so that files attached before also open for that person. Problems
// are not reported, as nobody is attaching anything at this moment; exceptions end in the log
// because the task is detached.
QCoro::Task<void> ChatRooms::regrantShareRefs(QString roomId) {
  try {
    const ChatThread* t = find(roomId);
    if (!t) co_return;
    auto refs = myShareRefsIn(*t);
    if (!refs.empty()) co_await grantShareRefs(roomId, std::move(refs));
  } catch (const std::exception& e) {
    log(QStringLiteral("§5 공유폴더 첨부 재부여 실패(%1): %2").arg(roomId, errorOf(e)));
  }
}

QCoro::Task<void> ChatRooms::dropFileGrants(std::vector<ShareRef> refs, std::vector<int64_t> accounts,
                                            QString exceptRoom) {
  // Changes the stored grants just in this device's access store and does not push them; callers
  // follow up with pushFolderAcl.
  FolderAclStore* acl = env_.service().folderAcl();
  if (refs.empty() || !acl) co_return;
  co_await acl->load();
  const OrderedSet<QString> drop = refKeys(refs);
  for (int64_t account : accounts) {
    // What another room of this store still shows the account stays granted.
    OrderedSet<QString> keep;
    for (const ChatThread* other : svc_.store().roomThreads()) {
      // The room being left or deleted must not count as a reason to keep a grant: when a member
      // is removed, the room is still in the store with its attachments.
      if (other->id == exceptRoom) continue;
      const RoomAccounts ra = roomAccounts(*other);
      if (std::none_of(ra.accounts.begin(), ra.accounts.end(), [&](const auto& p) { return p.first == account; }))
        continue;
      const OrderedSet<QString> held = refKeys(myShareRefsIn(*other));
      for (const QString& k : held.items()) keep.insert(k);
    }
    OrderedSet<QString> gone;
    // Example: the room held files a and b, and another room with the same account still shows b.
    // Then `drop` is {a, b}, `keep` contains b, and a alone is taken back.
    for (const QString& k : drop.items())
      if (!keep.contains(k)) gone.insert(k);
    if (!gone.empty()) co_await acl->removeFiles(account, gone);
  }
}

QCoro::Task<void> ChatRooms::revokeShareRefs(QString roomId, std::vector<int64_t> accounts) {
  const ChatThread* t = find(roomId);
  if (!t) co_return;
  // The references are copied before the first await, so they stay usable even if the room changes
  // or goes while the grants are being removed. Exceptions pass through to the caller.
  std::vector<ShareRef> mine = myShareRefsIn(*t);
  if (mine.empty()) co_return;
  co_await dropFileGrants(std::move(mine), std::move(accounts), roomId);
  co_await env_.service().pushFolderAcl();
}

QCoro::Task<void> ChatRooms::revokeRoomShareRefs(QString roomId) {
  try {
    const ChatThread* t = find(roomId);
    if (!t) co_return;
    std::vector<int64_t> ids;
    for (const auto& [a, e] : roomAccounts(*t).accounts) ids.push_back(a);
    co_await revokeShareRefs(roomId, std::move(ids));
  } catch (const std::exception& e) {
    log(QStringLiteral("§5 공유폴더 첨부 회수 실패(%1): %2").arg(roomId, errorOf(e)));
  }
}

QCoro::Task<QString> ChatRooms::downloadShareRef(ShareRef ref, QString target) {
  HttpCall call;
  call.host = ulaForVid(static_cast<uint64_t>(ref.vid));
  call.port = env_.settings.shareServerPort;
  call.target = QLatin1Char('/') + ref.encodedPath();
  // Connecting may take 8 seconds, so a device that is off is noticed soon, while the reply gets
  // 300 seconds to let large files through.
  call.connectTimeoutMs = 8000;
  call.replyTimeoutMs = 300000;
  call.source = env_.settings.callSource;
  const HttpCallResult r = co_await httpCall(std::move(call));
  if (r.status != 200)
    throw AppError(QStringLiteral("공유폴더 첨부 내려받기 실패 %1 (%2)").arg(r.status).arg(ref.name()));
  // The data goes to "<target>.part" first and gets its real name when complete, so a failed write
  // leaves no cut-off file under the target name.
  const QString part = target + QStringLiteral(".part");
  QDir().mkpath(QFileInfo(target).absolutePath());
  {
    QFile f(part);
    // A full disk can accept part of the data without an error from open, so the written length is
    // compared with the body's size and the flush is checked as well.
    const bool ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(r.body) == r.body.size() && f.flush();
    f.close();
    if (!ok) {
      QFile::remove(part);
      throw AppError(QStringLiteral("공유폴더 첨부 저장 실패 (%1)").arg(ref.name()));
    }
  }
  // QFile::rename does not replace an existing file, so an earlier download has to be removed
  // first.
  QFile::remove(target);
  if (!QFile::rename(part, target)) {
    QFile::remove(part);
    throw AppError(QStringLiteral("공유폴더 첨부 저장 실패 (%1)").arg(ref.name()));
  }
  co_return target;
}

// ---- members and bots -------------------------------------------------------------------------

QCoro::Task<void> ChatRooms::addRoomMember(QString roomId, QString email, int64_t accountId) {
  const QString e = email.trimmed();
  if (e.isEmpty()) co_return;
  const ChatThread* t = find(roomId);
  if (!t || !t->isRoom) co_return;
  // A known member without an account id brings nothing new. With an id, the call still goes on:
  // the id may turn an unresolved member into a resolved one, so the share is refreshed. File
  // grants are renewed for new members alone.
  const bool known = t->members.contains(e);
  if (known && accountId == 0) co_return;
  store().addMember(roomId, e, accountId);
  if (!known) svc_.detach(regrantShareRefs(roomId), QStringLiteral("addRoomMember"));
  svc_.detach(ensureRoomShareOnJoin(roomId), QStringLiteral("addRoomMember"));
}

QCoro::Task<bool> ChatRooms::removeRoomMember(QString roomId, QString email) {
  const ChatThread* t = find(roomId);
  const QString e = email.trimmed();
  if (!t || !t->isRoom || e.isEmpty()) co_return false;
  // A client does not hold the room, so the removal is asked of the host and the room is selected
  // afterwards. What follows runs just where the room lives.
  if (isClient()) {
    const json body = keyedBody({{"email", e}, {"by", svc_.selfEmail().value_or(QString())}});
    const json r = co_await svc_.client().threadCall(roomId, QStringLiteral("POST"),
                                                     QStringLiteral("/room/member/remove?id=") + roomId, body);
    svc_.store().selectThread(roomId);
    co_return jr::boolOr(r, "ok", false);
  }
  // Users cannot remove themselves this way, and the last remaining member stays.
  if (norm(e) == norm(svc_.selfEmail().value_or(QString())) || t->members.size() < 2) co_return false;
  QString member;
  for (const QString& m : t->members)
    if (norm(m) == e.toLower()) {
      member = m;
      break;
    }
  if (member.isEmpty()) co_return false;
  // Account and bot ids are gathered before the member is taken out, because roomAccounts works
  // through the member list and would no longer find the person.
  const auto account = roomAccounts(*t).accountOf(member);
  std::vector<int64_t> bots;
  for (const RoomBot& b : t->bots)
    if (norm(b.owner) == norm(member)) bots.push_back(b.vid);
  store().removeMember(roomId, member);
  // The member's own devices leave the room together with the member; removeRoomBot also tells
  // each of them to drop its binding where pushRoomBind applies.
  for (int64_t vid : bots) co_await removeRoomBot(roomId, vid);
  if (account) {
    try {
      std::vector<int64_t> accounts(1, *account);
      co_await revokeShareRefs(roomId, std::move(accounts));
    } catch (const std::exception& ex) {
      log(QStringLiteral("§6bz-74 share ref revoke failed (acct %1): %2").arg(*account).arg(errorOf(ex)));
    }
    if (svc_.selfVid() != 0 && env_.coord().offers(RoomCall::releaseRoomInviteGrant)) {
      const QString line = QStringLiteral("§6bz-85: 방 %1 내보내기 — 계정 %2 방 참여 해제 ").arg(roomId).arg(*account);
      // Detached, so a slow coordination server does not hold up the removal. releaseRoomGrant
      // adds the word for success or failure to the prepared log line.
      svc_.detach(releaseRoomGrant(*account, svc_.selfVid(), roomId, line), QStringLiteral("removeRoomMember"));
    }
  }
  if (account) {
    // Several awaits lie behind, so the room is looked up again; if it has been deleted meanwhile,
    // this step is skipped.
    if (const ChatThread* left = find(roomId)) {
      std::vector<int64_t> accounts(1, *account);
      co_await releaseBotReach(*left, std::move(accounts));
    }
  }
  // The registry entry is rebuilt from the remaining members, which takes the removed account out
  // of the room share.
  svc_.detach(ensureRoomShareOnJoin(roomId), QStringLiteral("removeRoomMember"));
  // The room's open invites are withdrawn too, as the removed person may know a code and could
  // come back in with it. An invite that cannot be revoked is logged and the loop goes on with the
  // next.
  for (const RoomInvite& inv : activeInvitesLocal(roomId)) {
    try {
      co_await revokeInvite(roomId, inv.code);
    } catch (const std::exception& ex) {
      log(QStringLiteral("§6bz-74 invite revoke failed (%1): %2").arg(inv.code, errorOf(ex)));
    }
  }
  if (!find(roomId)) co_return true;
  const QString user = display_name::shortDisplayName(svc_.selfEmail().value_or(QString()));
  const QString who = display_name::shortDisplayName(member);
  postSystem(roomId, removalNotice(user, who, bots.size()));
  log(QStringLiteral("§6bz-74 member removed: room=%1 email=%2 bots=%3 account=%4")
          .arg(roomId, member)
          .arg(bots.size())
          .arg(account.value_or(0)));
  co_return true;
}

QCoro::Task<void> ChatRooms::addRoomBot(QString roomId, RoomBot bot) {
  const ChatThread* t = find(roomId);
  if (!t || !t->isRoom) co_return;
  if (std::any_of(t->bots.begin(), t->bots.end(), [&](const RoomBot& b) { return b.vid == bot.vid; })) co_return;
  // The store is changed first: both refreshRoomBotCache and the tasks started below read the
  // room's bot list from there. A device already in the room ended the call above, so it is not
  // bound twice.
  store().addBot(roomId, bot);
  refreshRoomBotCache();
  svc_.detach(pushRoomBind(roomId, bot.vid, true), QStringLiteral("addRoomBot"));
  svc_.detach(openRoomBotsToMembers(roomId), QStringLiteral("addRoomBot"));
  if (svc_.ai() && !isClient()) svc_.detach(svc_.ai()->ensureRoomTalkChannel(), QStringLiteral("addRoomBot"));
}

QCoro::Task<void> ChatRooms::removeRoomBot(QString roomId, int64_t vid) {
  const ChatThread* t = find(roomId);
  if (!t || !t->isRoom) co_return;
  store().removeBot(roomId, vid);

  refreshRoomBotCache();
  svc_.detach(pushRoomBind(roomId, vid, false), QStringLiteral("removeRoomBot"));
}

// Tells a device of this account that it was added to or taken out of a room held here, so that it
// creates or drops its guest binding (acceptRoomBind). This device itself and devices shared from
// other accounts are passed over. The request is filled before the first await, while the room
// pointer is still good.
QCoro::Task<void> ChatRooms::pushRoomBind(QString roomId, int64_t vid, bool add, bool retry) {
  if (vid == 0 || vid == svc_.selfVid() || isClient()) co_return;
  const auto dev = deviceFor(vid);
  if (!dev || dev->sharedFromAccount) co_return;
  const ChatThread* t = find(roomId);
  ordered_json body;
  body["op"] = add ? "add" : "remove";
  body["hostVid"] = svc_.selfVid();
  body["hostName"] = u8(svc_.selfDeviceName());
  body["title"] = t ? u8(t->title) : std::string();
  body["hostAccount"] = accountId().value_or(0);
  HttpCall call;
  call.method = QStringLiteral("POST");
  call.host = ulaForVid(static_cast<uint64_t>(vid));
  call.port = env_.settings.serverPort;
  call.target = QStringLiteral("/roombind?id=") + roomId;
  call.jsonBody = QByteArray::fromStdString(body.dump());
  call.connectTimeoutMs = 6000;
  call.replyTimeoutMs = 12000;
  call.source = env_.settings.callSource;
  const QString op = add ? QStringLiteral("add") : QStringLiteral("remove");
  // retryRoomBinds takes this key apart again, so its form, room id, "#" and device id, has to be
  // the same in both places.
  const QString key = QStringLiteral("%1#%2").arg(roomId).arg(vid);
  QPointer<ChatRooms> alive(this);
  std::optional<QString> failure;
  try {
    const HttpCallResult r = co_await httpCall(std::move(call));
    if (r.status != 200) failure = QStringLiteral("HTTP %1: %2").arg(r.status).arg(QString::fromUtf8(r.body).trimmed());
  } catch (const std::exception& e) {
    failure = errorOf(e);
  }
  if (!alive) co_return;
  if (!failure) {
    failedRoomBinds_.erase(key);
    log(QStringLiteral("roombind %1 room=%2 vid=%3 ok").arg(op, roomId).arg(vid) +
        (retry ? QStringLiteral(" (재시도 성공)") : QString()));
    co_return;
  }
  log(QStringLiteral("roombind %1 room=%2 vid=%3 FAILED: %4").arg(op, roomId).arg(vid).arg(*failure));
  // A failed removal is logged and not kept for another try. A failed add is remembered, and the
  // room is told once: on a retry the method returns before posting the note again.
  if (!add) co_return;
  failedRoomBinds_.insert(key);
  if (retry) co_return;
  if (find(roomId)) {
    const QString name = dev->deviceName.isEmpty() ? QStringLiteral("device-%1").arg(vid) : dev->deviceName;
    postSystem(
        roomId,
        QStringLiteral(
            "⚠️ %1 에 이 방을 심지 못했습니다(꺼져 있거나 옛 버전) — 그 기기에서는 방이 "
            "보이지 않습니다. 켜지면 다시 시도합니다.")
            .arg(name));
  }
}

QCoro::Task<void> ChatRooms::retryRoomBinds() {
  if (failedRoomBinds_.empty() || isClient()) co_return;
  QPointer<ChatRooms> alive(this);
  // A copy, because pushRoomBind erases or inserts keys in failedRoomBinds_ while the loop is
  // waiting for it.
  const std::set<QString> keys = failedRoomBinds_;
  for (const QString& key : keys) {
    if (!alive) co_return;
    // Split at the last "#": "r1#42" gives room "r1" and device 42. A key without one cannot be
    // read and is dropped.
    const qsizetype hash = key.lastIndexOf(QLatin1Char('#'));
    if (hash < 0) {
      failedRoomBinds_.erase(key);
      continue;
    }
    const QString roomId = key.left(hash);
    const int64_t vid = key.mid(hash + 1).toLongLong();
    const ChatThread* t = find(roomId);
    if (!t || !t->isRoom ||
        std::none_of(t->bots.begin(), t->bots.end(), [&](const RoomBot& b) { return b.vid == vid; })) {
      // The room or the bot has gone since the failure, so there is nothing left to bind.
      failedRoomBinds_.erase(key);
      continue;
    }
    const auto dev = deviceFor(vid);
    if (!dev) continue;
    // Tried just for devices seen within the last 45 seconds, since a device that is off would
    // cost the full connect timeout on each tick. The others keep their key and wait.
    if (dev->lastSeenAgoSecs && *dev->lastSeenAgoSecs <= 45) co_await pushRoomBind(roomId, vid, true, true);
  }
}

void ChatRooms::ensureBotHeal() {
  // Can be called as often as wanted: one timer is made, and it stays until clear() drops it. The
  // first heal runs at once, while failed binds wait for the first tick.
  if (botHeal_) return;
  botHeal_ = std::make_unique<QTimer>();
  botHeal_->setInterval(env_.settings.roomBindRetryMs);
  // The lambda is a coroutine, so it gets the object as a parameter, which is copied into the
  // coroutine frame. A capture would live in the lambda object and could be gone when the
  // coroutine resumes. The second step checks the pointer because the first one awaits.
  auto tick = [](QPointer<ChatRooms> self) -> QCoro::Task<void> {
    co_await self->healStaleBotVids();
    if (self) co_await self->retryRoomBinds();
  };
  connect(botHeal_.get(), &QTimer::timeout, this,
          [this, tick] { svc_.detach(tick(QPointer<ChatRooms>(this)), QStringLiteral("bot heal")); });
  botHeal_->start();
  svc_.detach(healStaleBotVids(), QStringLiteral("bot heal"));
}

QCoro::Task<void> ChatRooms::acceptRoomBind(QString roomId, bool add, int64_t hostAccount, QString hostName,
                                            int64_t hostVid, QString title) {
  // Receiving side of pushRoomBind: another device says that this one was added to its room or
  // taken out. A room id of unknown form is refused before anything is stored or a folder is made.
  if (roomId.isEmpty() || hostVid == 0) co_return;
  if (!roomIdAccepted(roomId, QStringLiteral("roombind"))) co_return;
  if (add) {
    GuestRoomBinding* b = bindingFor(roomId);
    if (!b) {
      bindings_.push_back({roomId, hostVid, hostName, title, hostAccount, svc_.selfVid()});
      b = &bindings_.back();
    } else {
      // Empty texts and account 0 mean that the sender did not know the value, so they do not
      // overwrite what is already stored.
      if (!hostName.isEmpty()) b->hostName = hostName;
      if (!title.isEmpty()) b->title = title;
      if (hostAccount != 0) b->hostAccount = hostAccount;
      b->botVid = svc_.selfVid();
    }
    QDir().mkpath(svc_.folders().defaultGuestBotFolder(roomId));
    saveGuestRooms();
    seedGuestShell(*bindingFor(roomId));
    QPointer<ChatRooms> alive(this);
    co_await svc_.client().fetchRemoteThread(roomId);
    if (!alive) co_return;
    refreshRoomBotCache();
    ensureGuestPoll();
    svc_.store().announceList();
    log(QStringLiteral("roombind: 방 %1 바인딩 생성(호스트 %2, §15-7)").arg(roomId).arg(hostVid));
    co_return;
  }
  // Comparing the size tells whether the room was bound here at all. If not, nothing is saved or
  // announced, so a repeated removal has no effect.
  const auto before = bindings_.size();
  bindings_.erase(std::remove_if(bindings_.begin(), bindings_.end(),
                                 [&](const GuestRoomBinding& b) { return b.roomId == roomId; }),
                  bindings_.end());
  if (bindings_.size() == before) co_return;
  saveGuestRooms();
  ensureGuestPoll();
  refreshRoomBotCache();
  svc_.store().announceList();
  log(QStringLiteral("roombind: 방 %1 바인딩 해제(호스트가 이 기기를 뗌, §15-7)").arg(roomId));
}

// Gate for room ids that come from other devices or the coordination server; the callers store
// nothing when it says no. `from` names the source and is used for the log alone.
bool ChatRooms::roomIdAccepted(const QString& roomId, const QString& from) {
  if (isNewIdForm(roomId)) return true;
  // Quoted with its control characters shown, cut short: the id is someone else's text.
  QString shown = roomId.left(80);
  for (QChar& c : shown)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QChar(0xFFFD);
  log(QStringLiteral("§5 room id refused (%1): \"%2\" is not a room id; nothing stored").arg(from, shown));
  return false;
}

void ChatRooms::refreshRoomBotCache() {
  const int64_t me = svc_.selfVid();
  std::set<QString> live;
  // Without a device id no bot entry can be matched to this device, and the set is empty.
  if (me != 0) {
    for (const ChatThread* t : svc_.store().roomThreads())
      if (std::any_of(t->bots.begin(), t->bots.end(), [&](const RoomBot& b) { return b.vid == me; }))
        live.insert(t->id);
  }
  const std::set<QString>& cur = svc_.store().settings().roomBotRooms;
  if (live == cur) return;
  // Read now, because `cur` refers to the live settings and changes as soon as changeSettings
  // below has run.
  const bool wasEmpty = cur.empty();
  svc_.store().changeSettings([&](ChatSettings& s) { s.roomBotRooms = live; });
  svc_.store().saveConfig();
  // The server is looked at again just when the first such room appears or the last one goes;
  // moving from two rooms to three changes nothing for it.
  if (wasEmpty != live.empty()) {
    const QString v4 = env_.account().overlayIpv4();
    svc_.detach(svc_.host().ensureServerForOverlay(v4), QStringLiteral("refreshRoomBotCache"));
  }
}

// ---- invites ----------------------------------------------------------------------------------

RoomInvite ChatRooms::createInviteLocal(const QString& roomId) {
  RoomInvite r = invites_.createLocal(roomId);
  saveInvites();
  return r;
}

RoomInvite ChatRooms::registerInviteLocal(const RoomInvite& invite) {
  RoomInvite r = invites_.registerLocal(invite);
  saveInvites();
  return r;
}

void ChatRooms::revokeInviteLocal(const QString& roomId, const QString& code) {
  invites_.revokeLocal(roomId, code);
  saveInvites();
}

std::vector<RoomInvite> ChatRooms::activeInvitesLocal(const QString& roomId) const {
  return invites_.activeFor(roomId);
}

QCoro::Task<std::optional<std::pair<QString, QString>>> ChatRooms::redeemInviteLocal(QString key, QString email,
                                                                                     int64_t accountId) {
  const RoomInvite* inv = invites_.findActive(key);
  if (!inv) co_return std::nullopt;
  // Copied out of the invite, which belongs to the invite book and may change during the await
  // below. An empty e-mail adds no member but still returns the room.
  const QString roomId = inv->roomId;
  const ChatThread* t = find(roomId);
  if (!t || !t->isRoom) co_return std::nullopt;
  // The invite itself stays as it is: a local code serves several members until it expires.
  const QString title = t->title;
  if (!email.trimmed().isEmpty()) co_await addRoomMember(roomId, email, accountId);
  co_return std::make_pair(roomId, title);
}

QCoro::Task<RoomInvite> ChatRooms::createRoomInvite(QString roomId) {
  const bool client = isClient();
  // The code has to lead to the device that holds the room: for a client that is its AI host,
  // otherwise this device.
  const int64_t hostVid = client ? svc_.store().settings().remoteHostVid.value_or(0) : svc_.selfVid();
  const auto acct = accountId();
  std::optional<RoomInviteCode> code;
  if (hostVid != 0 && acct && env_.coord().offers(RoomCall::issueRoomInviteCode)) {
    try {
      code = co_await env_.coord().issueRoomInviteCode(hostVid, *acct, roomId);
    } catch (const std::exception&) {
      // A failure at the coordination server is not passed on. It leads to the second way, an
      // invite made by the room's host itself.
      code.reset();
    }
  }
  if (code && !code->code.isEmpty()) {
    RoomInvite inv;
    inv.roomId = roomId;
    inv.code = code->code;
    inv.createdAt = invites_.now();
    // A code without an expiry time is given 600 seconds: created at 1000, it ends at 1600.
    inv.expiresAt = code->expiresAt > 0 ? code->expiresAt : inv.createdAt + 600;
    inv.central = true;
    if (client) {
      try {
        co_await svc_.client().remoteCall(QStringLiteral("POST"), QStringLiteral("/room/invite/register?id=") + roomId,
                                          json::parse(inv.toJson().dump()));
      } catch (const std::exception& e) {
        // Registering lets the host list the invite. If it fails, the code has already been
        // issued, so it is returned all the same.
        log(QStringLiteral("room invite register on the host failed: %1").arg(errorOf(e)));
      }
    } else {
      registerInviteLocal(inv);
    }
    co_return inv;
  }
  if (client) {
    const json r = co_await svc_.client().remoteCall(QStringLiteral("POST"),
                                                     QStringLiteral("/room/invite?id=") + roomId, json::object());
    co_return RoomInvite::fromJson(r);
  }
  co_return createInviteLocal(roomId);
}

QCoro::Task<std::vector<RoomInvite>> ChatRooms::fetchRoomInvites(QString roomId) {
  if (!isClient()) co_return activeInvitesLocal(roomId);
  std::vector<RoomInvite> out;
  try {
    const json r = co_await svc_.client().remoteCall(QStringLiteral("GET"),
                                                     QStringLiteral("/room/invites?id=") + roomId);
    for (const json* e : jr::objects(r, "invites")) out.push_back(RoomInvite::fromJson(*e));
  } catch (const std::exception&) {
    // On a client a failed request gives the same empty list as a room without invites, so callers
    // cannot tell the two apart.
    out.clear();
  }
  co_return out;
}

QCoro::Task<void> ChatRooms::revokeInvite(QString roomId, QString code) {
  // The central code first: while it stays valid there, the invite stays listed here too, so
  // that the user can revoke it again. A code the server already took back is not asked again.
  const auto acct = accountId();
  // Codes of eight characters are the ones taken to the coordination server; others go straight to
  // the room's host.
  if (acct && code.size() == 8 && env_.coord().offers(RoomCall::revokeRoomInviteCode) &&
      !centralRevoked_.contains(code)) {
    // A refusal means the server holds no such live code (used, expired or revoked): nothing
    // is left to revoke there. No answer means it may still be valid.
    bool answered = false;
    try {
      const bool revoked = co_await env_.coord().revokeRoomInviteCode(code, *acct);
      answered = true;
      if (!revoked) log(QStringLiteral("invite %1: the coordination server holds no such code").arg(code));
    } catch (const std::exception& e) {
      log(QStringLiteral("invite revoke at the coordination server failed (%1): %2").arg(code, errorOf(e)));
    }
    if (!answered) throw AppError(msgRevokeCentralFailed());
    // Remembered so that a second try can succeed: if the host then fails, the user repeats the
    // call, this part is skipped, and just the host is asked again.
    centralRevoked_.insert(code);
  }
  if (!isClient()) {
    revokeInviteLocal(roomId, code);
    co_return;
  }
  json body;
  body["code"] = u8(code);
  try {
    co_await svc_.client().remoteCall(QStringLiteral("POST"), QStringLiteral("/room/invite/revoke?id=") + roomId, body);
  } catch (const std::exception& e) {
    throw AppError(msgRevokeHostFailed().arg(errorOf(e)));
  }
}

std::optional<QString> ChatRooms::takeJoinMemberWarning() {
  // Hands the warning out once. The reset is needed, because an optional that has been moved from
  // still counts as holding a value.
  auto w = std::move(joinMemberWarning_);
  joinMemberWarning_.reset();
  return w;
}

QString ChatRooms::msgLoginRequired() {
  // The texts in braces stand in a fixed order, Simplified Chinese, Traditional Chinese, Japanese,
  // after Korean and English. Keep that order in the messages below as well.
  return i18n::tr(QStringLiteral("로그인이 필요합니다."), QStringLiteral("Sign-in required."),
                  {QStringLiteral("需要登录。"), QStringLiteral("需要登入。"), QStringLiteral("ログインが必要です。")});
}
QString ChatRooms::msgInvalidInvite() {
  return i18n::tr(QStringLiteral("유효하지 않거나 만료된 초대입니다. 초대한 사람에게 새 코드를 요청하세요."),
                  QStringLiteral("Invalid or expired invite. Ask the inviter for a new code."),
                  {QStringLiteral("邀请无效或已过期。请向邀请人索取新代码。"),
                   QStringLiteral("邀請無效或已過期。請向邀請人索取新代碼。"),
                   QStringLiteral("無効または期限切れの招待です。招待した人に新しいコードを依頼してください。")});
}
QString ChatRooms::msgCodeOk() {
  return i18n::tr(QStringLiteral("유효한 코드입니다"), QStringLiteral("The code is valid"),
                  {QStringLiteral("代码有效"), QStringLiteral("代碼有效"), QStringLiteral("有効なコードです")});
}
QString ChatRooms::msgEmptyInput() {
  return i18n::tr(QStringLiteral("초대 코드나 링크를 확인하세요."), QStringLiteral("Check the invite code or link."),
                  {QStringLiteral("请检查邀请代码或链接。"), QStringLiteral("請檢查邀請代碼或連結。"),
                   QStringLiteral("招待コードまたはリンクを確認してください。")});
}
QString ChatRooms::msgNoRoomAccess() {
  return i18n::tr(
      QStringLiteral("이 방의 참여 권한(AI 호스트 접근)이 아직 없습니다. 방장에게 새 초대코드를 요청하세요."),
      QStringLiteral("You do not have room access (AI host) on this device yet. Ask the room owner for a new invite "
                     "code."),
      {QStringLiteral("尚未获得该房间的参与权限（AI 主机访问）。请向房主索取新的邀请代码。"),
       QStringLiteral("尚未取得該房間的參與權限（AI 主機存取）。請向房主索取新的邀請代碼。"),
       QStringLiteral(
           "この部屋の参加権限（AIホストへのアクセス）がまだありません。ルームのオーナーに新しい招待コードを依頼"
           "してください。")});
}
QString ChatRooms::msgRevokeCentralFailed() {
  return i18n::tr(
      QStringLiteral("중앙 서버에 닿지 못해 코드를 회수하지 못했습니다 — 코드가 아직 유효할 수 있습니다."),
      QStringLiteral("Could not reach the server to revoke the code — it may still be valid."),
      {QStringLiteral("无法连接服务器撤销该代码 — 代码可能仍然有效。"),
       QStringLiteral("無法連線伺服器撤銷該代碼 — 代碼可能仍然有效。"),
       QStringLiteral("サーバーに接続できずコードを取り消せませんでした — コードはまだ有効な可能性があります。")});
}
QString ChatRooms::msgRevokeHostFailed() {
  // The %1 must stay in each translation: revokeInvite fills in the host's error there.
  return i18n::tr(QStringLiteral("방 호스트가 초대를 회수하지 못했습니다 (%1)"),
                  QStringLiteral("The room host did not revoke the invite (%1)"),
                  {QStringLiteral("房间主机未能撤销邀请 (%1)"), QStringLiteral("房間主機未能撤銷邀請 (%1)"),
                   QStringLiteral("ルームのホストが招待を取り消せませんでした (%1)")});
}
QString ChatRooms::msgHostUnreachable() {
  return i18n::tr(
      QStringLiteral("방 호스트에 아직 도달할 수 없습니다(권한 전파 대기). 잠시 후 다시 시도하세요."),
      QStringLiteral("Cannot reach the room host yet (permission still propagating). Try again shortly."),
      {QStringLiteral("暂时无法连接房间主机（权限传播中）。请稍后再试。"),
       QStringLiteral("暫時無法連接房間主機（權限傳播中）。請稍後再試。"),
       QStringLiteral("ルームホストにまだ到達できません（権限の伝播待ち）。しばらくしてからもう一度お試しくだ"
                      "さい。")});
}
QString ChatRooms::msgJoinMemberWarning() {
  return i18n::tr(
      QStringLiteral("방은 열렸지만 참여자 명단에 등록되지 않았습니다 — 방장에게 참여자 추가를 요청하세요."),
      QStringLiteral("The room opened but you were not added to its member list — ask the room owner to add you."),
      {QStringLiteral("房间已打开，但未加入成员名单 — 请房主将你加入。"),
       QStringLiteral("房間已開啟，但未加入成員名單 — 請房主將你加入。"),
       QStringLiteral("ルームは開きましたが参加者リストに登録されていません — オーナーに追加を依頼してください。")});
}

namespace {

void report(const JoinProgress& p, JoinStage s, bool done = false, QString detail = {},
            std::optional<QString> retry = std::nullopt) {
  // The callback may be empty, so a join can run without anyone watching it.
  if (p) p(JoinStep{s, done, std::move(detail), std::move(retry)});
}

void reportAllDone(const JoinProgress& p, const QString& title) {
  // For joins that have no separate steps to show. The title goes with the thread stage, as in the
  // step-by-step join.
  for (JoinStage s : {JoinStage::code, JoinStage::host, JoinStage::connect, JoinStage::thread, JoinStage::bot})
    report(p, s, true, s == JoinStage::thread ? title : QString());
}

QString textOf(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

}  // namespace

// Entry point of a join; returns the room's title, or throws JoinError with a text meant for the
// user. A token can be redeemed by the coordination server alone. A code is tried there first and,
// if it is not known, as an invite of this device or of the AI host.
QCoro::Task<std::optional<QString>> ChatRooms::redeemInvite(QString input, JoinProgress onStep) {
  joinMemberWarning_.reset();
  report(onStep, JoinStage::code);
  const QString key = extractInviteKey(input);
  const InviteKeyKind kind = inviteKeyKind(key);
  const auto acct = accountId();
  const QString email = svc_.selfEmail().value_or(QString());
  if (kind == InviteKeyKind::empty) throw JoinError(msgEmptyInput());
  // No second way exists for a token: with no account or no valid answer, the join ends here.
  if (kind == InviteKeyKind::coordToken) {
    if (!acct) throw JoinError(msgLoginRequired());
    std::optional<RoomRedeem> r;
    if (env_.coord().offers(RoomCall::redeemRoomInviteToken))
      r = co_await env_.coord().redeemRoomInviteToken(*acct, key);
    if (!r) throw JoinError(msgInvalidInvite());
    co_return co_await joinRedeemed(*r, email, onStep);
  }
  // An answer without a room is no error yet, since the text may still be a code made locally by
  // createInviteLocal.
  if (kind == InviteKeyKind::coordCode && acct && env_.coord().offers(RoomCall::redeemRoomInviteCode)) {
    const auto r = co_await env_.coord().redeemRoomInviteCode(key, *acct);
    if (r) co_return co_await joinRedeemed(*r, email, onStep);
  }
  if (!isClient()) {
    const auto res = co_await redeemInviteLocal(key, email, 0);
    if (!res) throw JoinError(msgInvalidInvite());
    svc_.store().setCurrentId(res->first);
    svc_.store().announceList();
    co_return res->second;
  }
  json body;
  body["key"] = u8(key);
  body["email"] = u8(email);
  body["account"] = acct.value_or(0);
  body["deviceName"] = u8(svc_.selfDeviceName());
  json reply;
  try {
    reply = co_await svc_.client().remoteCall(QStringLiteral("POST"), QStringLiteral("/join"), body, kJoinCallSecs);
  } catch (const std::exception&) {
    throw JoinError(msgInvalidInvite());
  }
  const QString roomId = textOf(reply, "roomId");
  // The reply must carry a room id as text and in the accepted form; anything else is treated like
  // an invalid invite, before the list is fetched or a room selected.
  if (!jr::textIf(reply, "roomId")) throw JoinError(msgInvalidInvite());
  if (!roomIdAccepted(roomId, QStringLiteral("join reply"))) throw JoinError(msgInvalidInvite());
  report(onStep, JoinStage::code, true, msgCodeOk());
  report(onStep, JoinStage::host, true, svc_.store().settings().remoteHostName.value_or(QString()));
  report(onStep, JoinStage::connect, true);
  report(onStep, JoinStage::thread);
  // The list is fetched before the room is selected, as the new room gets into the client's list
  // that way.
  co_await svc_.client().fetchRemoteList();
  svc_.store().selectThread(roomId);
  const QString title = textOf(reply, "title");
  report(onStep, JoinStage::thread, true, title);
  report(onStep, JoinStage::bot, true);
  co_return title;
}

QCoro::Task<std::optional<QString>> ChatRooms::joinRedeemed(RoomRedeem r, QString email, JoinProgress onStep) {
  const auto acct = accountId();
  if (!acct) throw JoinError(msgLoginRequired());
  // An empty id is let through here, because the AI host branch can do without one. The guest
  // branch checks again and refuses it, as a binding needs an id.
  if (!r.roomId.isEmpty() && !roomIdAccepted(r.roomId, QStringLiteral("redeem"))) throw JoinError(msgInvalidInvite());
  report(onStep, JoinStage::code, true, msgCodeOk());
  const bool client = isClient();
  // The room lives here.
  if (r.sharedVirtualId != 0 && r.sharedVirtualId == svc_.selfVid() && !client) {
    const QString title = co_await joinRoomHere(r.roomId, email, *acct, onStep);
    co_return title;
  }
  // The room lives on the AI host this device uses.
  if (client && r.sharedVirtualId == svc_.store().settings().remoteHostVid.value_or(0)) {
    json body = joinBody(r, email, *acct);
    const std::optional<QString> title = co_await joinOnAiHost(r.roomId, std::move(body), onStep);
    co_return title;
  }
  // A guest room on another device.
  if (!roomIdAccepted(r.roomId, QStringLiteral("redeem"))) throw JoinError(msgInvalidInvite());
  // Throws when the host cannot be found or used, and does so before a binding is made, so a
  // failed search leaves no guest room behind.
  const RemoteDevice host = co_await findGuestHost(r, *acct, onStep);
  if (GuestRoomBinding* b = bindingFor(r.roomId)) {
    b->hostName = host.deviceName;
    if (r.ownerAccount != 0) b->hostAccount = r.ownerAccount;
  } else {
    bindings_.push_back({r.roomId, r.sharedVirtualId, host.deviceName, QString(), r.ownerAccount, 0});
  }
  // Saved before the host is asked. If /join does not go through, the room is still known after a
  // restart and its host can be polled.
  saveGuestRooms();
  const QString dial = ulaForVid(static_cast<uint64_t>(r.sharedVirtualId));
  report(onStep, JoinStage::connect);
  json body = joinBody(r, email, *acct);
  co_await joinAtGuestHost(r.roomId, std::move(body), dial, onStep);
  report(onStep, JoinStage::connect, true);
  // A copy, since later steps can change the bindings_ vector; its title also serves as the result
  // while the room has none of its own.
  const GuestRoomBinding binding = *bindingFor(r.roomId);
  seedGuestShell(binding);
  if (!r.roomId.isEmpty()) svc_.store().selectThread(r.roomId);
  svc_.store().announceList();
  // Fetching the messages and attaching the bot go on in the background, so the caller gets the
  // room, as a shell at first, without waiting for them.
  svc_.detach(joinTail(r.roomId, dial, onStep), QStringLiteral("redeemInvite"));
  ensureGuestPoll();
  svc_.detach(refreshGuestRooms(), QStringLiteral("redeemInvite"));
  const ChatThread* t = find(r.roomId);
  co_return t && !t->title.isEmpty() ? t->title : binding.title;
}

json ChatRooms::joinBody(const RoomRedeem& r, const QString& email, int64_t account) const {
  json body;
  body["room_id"] = u8(r.roomId);
  body["email"] = u8(email);
  body["account"] = account;
  body["deviceName"] = u8(svc_.selfDeviceName());
  return body;
}

int ChatRooms::joinRetryWaitMs(int attempt) const {
  const auto& w = env_.settings.joinRetryWaitsMs;
  if (w.empty()) return 0;
  // Attempts count from 1, and the last wait repeats. With waits of 500, 1000 and 2000 ms, attempt
  // 1 waits 500 and attempts 3, 4 and 5 wait 2000. An empty list means no waiting.
  return w[std::min<size_t>(static_cast<size_t>(attempt - 1), w.size() - 1)];
}

QCoro::Task<QString> ChatRooms::joinRoomHere(QString roomId, QString email, int64_t account, JoinProgress onStep) {
  const ChatThread* t = find(roomId);
  // The invite names a room of this device, but it may have been deleted since, or be a guest
  // shell held elsewhere; both count as an invalid invite.
  if (!t || t->guestHostVid || !t->isRoom) throw JoinError(msgInvalidInvite());
  co_await addRoomMember(roomId, email, account);
  svc_.store().selectThread(roomId);
  t = find(roomId);
  const QString title = t ? t->title : QString();
  reportAllDone(onStep, title);
  co_return title;
}

QCoro::Task<std::optional<QString>> ChatRooms::joinOnAiHost(QString roomId, json body, JoinProgress onStep) {
  try {
    co_await svc_.client().remoteCall(QStringLiteral("POST"), QStringLiteral("/join"), body, kJoinCallSecs);
  } catch (const std::exception& e) {
    // Not fatal: whether the join worked is judged below by the room being in the list fetched
    // from the host. If it is not there, the result is nullopt.
    log(QStringLiteral("room join on the host failed: %1").arg(errorOf(e)));
  }
  co_await svc_.client().fetchRemoteList();
  if (!roomId.isEmpty()) svc_.store().selectThread(roomId);
  const ChatThread* t = find(roomId);
  reportAllDone(onStep, t ? t->title : QString());
  co_return t ? std::optional<QString>(t->title) : std::nullopt;
}

// The room's host among the account's devices, once the peers are synced: looked for again
// while it is not listed yet.
QCoro::Task<RemoteDevice> ChatRooms::findGuestHost(RoomRedeem r, int64_t account, JoinProgress onStep) {
  report(onStep, JoinStage::host);
  // The sync runs detached and may outlast this coroutine, so its flag is shared rather than a
  // local reference. The wait is at most 100 times 50 ms, five seconds; after that, or if the sync
  // fails and never sets the flag, the search starts regardless.
  auto done = std::make_shared<bool>(false);
  auto sync = [](std::function<QCoro::Task<void>()> f, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
    co_await f();
    *flag = true;
  };
  svc_.detach(sync([this] { return env_.service().syncPeersNow(); }, done), QStringLiteral("redeemInvite"));
  for (int i = 0; i < 100 && !*done; ++i) co_await sleepMs(50);
  std::optional<RemoteDevice> host;
  bool noAccess = false;
  for (int attempt = 1; attempt <= 15 && !host; ++attempt) {
    std::optional<std::vector<RemoteDevice>> list;
    if (env_.coord().offers(RoomCall::fetchDevices)) list = co_await env_.coord().fetchDevices(account);
    for (const RemoteDevice& d : list.value_or(std::vector<RemoteDevice>{})) {
      if (static_cast<int64_t>(d.virtualId) != r.sharedVirtualId || d.dialAddress().isEmpty()) continue;
      // A device of this account is accepted as it is. One shared by someone else needs the room
      // capability, or the AI host capability on a share that came from a room.
      const bool accepted = !d.sharedFromAccount || (d.sharedCapabilities & grant_caps::roomReach) != 0 ||
                            (d.sharedOrigin == QLatin1String("room") &&
                             (d.sharedCapabilities & grant_caps::aiHost) != 0);
      if (accepted) {
        host = d;
        break;
      }
      // Remembered across the attempts, so that the final error can tell "found, but without
      // permission" from "not found". The search goes on, because the permission may still arrive.
      noAccess = true;
    }
    if (host) break;
    report(onStep, JoinStage::host, false, {}, QStringLiteral("%1/15").arg(attempt));
    co_await sleepMs(joinRetryWaitMs(attempt));
  }
  if (!host) throw JoinError(noAccess ? msgNoRoomAccess() : msgHostUnreachable());
  report(onStep, JoinStage::host, true, host->deviceName);
  co_return *host;
}

// /join at the room's host, tried five times; a join that never goes through keeps the
// binding and warns that the member list may lack this account.
QCoro::Task<void> ChatRooms::joinAtGuestHost(QString roomId, json body, QString dial, JoinProgress onStep) {
  bool joined = false;
  QString lastError;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    try {
      const json reply = co_await svc_.client().remoteCall(QStringLiteral("POST"), QStringLiteral("/join"), body,
                                                           kJoinCallSecs, dial);
      const QString title = textOf(reply, "title");
      // The binding is looked up after the await, as it may have been removed or moved in the
      // vector meanwhile. Saving the title lets the shell show it after a restart.
      if (GuestRoomBinding* b = bindingFor(roomId); b && !title.isEmpty()) {
        b->title = title;
        saveGuestRooms();
      }
      joined = true;
      break;
    } catch (const RemoteHttpException& e) {
      lastError = QStringLiteral("HTTP %1: %2").arg(e.statusCode).arg(e.body);
    } catch (const std::exception& e) {
      lastError = errorOf(e);
    }
    // No wait and no retry notice after the fifth attempt, as nothing follows it.
    if (attempt < 5) {
      report(onStep, JoinStage::connect, false, {}, QStringLiteral("%1/5").arg(attempt));
      co_await sleepMs(joinRetryWaitMs(attempt));
    }
  }
  if (!joined) {
    log(QStringLiteral("§6bw guest /join failed after retries (binding kept): ") + lastError);
    // Kept for takeJoinMemberWarning instead of being thrown: the room does open, and the user is
    // told afterwards that the owner should add them.
    joinMemberWarning_ = msgJoinMemberWarning();
  }
}

QCoro::Task<void> ChatRooms::joinTail(QString roomId, QString dial, JoinProgress onStep) {
  // Detached from joinRedeemed, so this object may be destroyed while a request is under way;
  // after each await `alive` is checked before a member is used.
  QPointer<ChatRooms> alive(this);
  report(onStep, JoinStage::thread);
  try {
    json j = co_await svc_.client().remoteCall(QStringLiteral("GET"), QStringLiteral("/thread?id=") + roomId,
                                               std::nullopt, kThreadFetchSecs, dial);
    if (!alive) co_return;
    svc_.client().applyRemoteThread(std::move(j), roomId);
  } catch (const std::exception& e) {
    if (!alive) co_return;
    // The shell made by seedGuestShell stays in the list, so the room remains usable as an entry
    // and can be filled later.
    log(QStringLiteral("6bz-79 join tail: thread fetch failed, shell kept: ") + errorOf(e));
  }
  const ChatThread* t = find(roomId);
  report(onStep, JoinStage::thread, true, t ? t->title : QString());
  report(onStep, JoinStage::bot);
  const ChatSettings& st = svc_.store().settings();
  // True when no remote host id is set and there is either no remote host at all or a borrowed
  // engine. Just then is this device attached as a bot, and not if it is in the room already.
  const bool hostsHere = !st.remoteHostVid && (!st.remoteHost || st.borrowedEngine);
  if (hostsHere && (t = find(roomId)) && !t->hasBot(svc_.selfVid())) {
    try {
      co_await attachGuestBot(roomId);
    } catch (const std::exception& e) {
      if (!alive) co_return;
      log(QStringLiteral("§13-7.3 게스트 디폴트 봇 등록 실패(수동 가능): ") + errorOf(e));
    }
    if (!alive) co_return;
  }
  // Reported as done even when attaching failed, so the progress display comes to an end; the log
  // holds the reason.
  report(onStep, JoinStage::bot, true);
  svc_.store().announceList();
}

QCoro::Task<void> ChatRooms::restoreJoinedRoomsFromServer() {
  const auto acct = accountId();
  if (!acct || !env_.coord().offers(RoomCall::fetchJoinedRooms)) co_return;
  QPointer<ChatRooms> alive(this);
  const auto rooms = co_await env_.coord().fetchJoinedRooms(*acct);
  // No answer is not the same as no rooms: the method leaves without touching anything. It adds
  // missing bindings and never removes one, so a short list from the server costs no local room.
  if (!alive || !rooms) co_return;
  int added = 0;
  for (const JoinedRoom& j : *rooms) {
    if (!roomIdAccepted(j.roomId, QStringLiteral("joined-room list"))) continue;
    const ChatThread* t = find(j.roomId);
    // Passes over rooms held on this device and rooms already bound. Shells that are in the store
    // without a binding do get one.
    if ((t && !t->guestHostVid) || bindingFor(j.roomId)) continue;
    // The server sends neither host name nor title, so these stay empty, and the shell shows the
    // general title for now.
    bindings_.push_back({j.roomId, j.sharedVirtualId, QString(), QString(), j.ownerAccount, 0});
    seedGuestShell(bindings_.back());
    ++added;
  }
  if (added == 0) co_return;
  saveGuestRooms();
  ensureGuestPoll();
  log(QStringLiteral("§5 guest room list restored from server: +%1 room(s)").arg(added));
  svc_.store().announceList();
}

QCoro::Task<void> ChatRooms::releaseRoomGrant(int64_t account, int64_t vid, QString room, QString line) {
  QPointer<ChatRooms> alive(this);
  // Errors are caught here, as the callers start this detached. An empty `line` asks for silence
  // about the result; exceptions are logged in any case.
  bool ok = false;
  try {
    if (env_.coord().offers(RoomCall::releaseRoomInviteGrant))
      ok = co_await env_.coord().releaseRoomInviteGrant(account, vid, room);
  } catch (const std::exception& e) {
    if (alive) log(QStringLiteral("room grant release failed: %1").arg(errorOf(e)));
  }
  if (alive && !line.isEmpty()) log(line + (ok ? QStringLiteral("성공") : QStringLiteral("실패")));
}

// ---- deletion ---------------------------------------------------------------------------------

QCoro::Task<void> ChatRooms::roomDeleted(ChatThread gone) {
  // Works on a copy of the deleted room, since the store no longer has it; members, bots and
  // attachments are read from `gone`.
  const QString id = gone.id;
  const auto acct = accountId();
  if (GuestRoomBinding* b = bindingFor(id)) {
    // Copied before the erase, which makes `b` invalid.
    const int64_t hostVid = b->hostVid;
    bindings_.erase(std::remove_if(bindings_.begin(), bindings_.end(),
                                   [&](const GuestRoomBinding& x) { return x.roomId == id; }),
                    bindings_.end());
    saveGuestRooms();
    const auto dev = deviceFor(hostVid);
    // The release is meant for a host that belongs to another account and shared itself for the
    // room. A host of this user's own account gave no such grant.
    if (acct && dev && dev->sharedFromAccount)
      svc_.detach(releaseRoomGrant(*acct, hostVid, id, QString()), QStringLiteral("deleteThread"));
    ensureGuestPoll();
    // The grants this device gave the room's accounts for its references there go too.
    try {
      std::vector<ShareRef> mine = myShareRefsIn(gone);
      if (!mine.empty()) {
        std::vector<int64_t> ids;
        for (const auto& [a, e] : roomAccounts(gone).accounts) ids.push_back(a);
        co_await dropFileGrants(std::move(mine), std::move(ids), id);
        co_await env_.service().pushFolderAcl();
      }
    } catch (const std::exception& e) {
      log(QStringLiteral("§5 공유폴더 첨부 회수 실패(%1): %2").arg(id, errorOf(e)));
    }
    refreshRoomBotCache();
    co_return;
  }
  // From here on the room was held by this device. A client has nothing to release, and neither
  // has a chat that is no room.
  if (isClient() || !gone.isRoom) co_return;
  const int64_t me = svc_.selfVid();
  if (me != 0) {
    const QString self = norm(svc_.selfEmail().value_or(QString()));
    const auto grants = selfGrants();
    for (const QString& m : gone.members) {
      const QString e = norm(m);
      if (e.isEmpty() || e == self) continue;
      for (const DeviceShareGrant& g : grants) {
        // Considers grants that carry a room or AI host capability, have an account and match the
        // member's e-mail. After the first match the inner loop ends, so one release is sent per
        // member.
        if ((g.capabilities & (grant_caps::roomReach | grant_caps::aiHost)) == 0 || g.granteeAccountId == 0 ||
            norm(g.granteeEmail) != e)
          continue;
        svc_.detach(releaseRoomGrant(g.granteeAccountId, me, id,
                                     QStringLiteral("§5: 방 %1 삭제 — 게스트 %2 방 참여 해제 ").arg(id, e)),
                    QStringLiteral("deleteThread"));
        break;
      }
    }
  }
  // The reach its members had to its bot devices goes too, but what other rooms still need.
  {
    std::vector<int64_t> accounts;
    for (const auto& [a, e] : roomAccounts(gone).accounts) {
      // The user's own account is left out, because it keeps its reach to the bot devices.
      if (a != acct.value_or(0)) accounts.push_back(a);
    }
    co_await releaseBotReach(gone, std::move(accounts));
  }
  // The file grants of its references go with the room (the room is out of the list by now,
  // so the grants other rooms still need are kept).
  try {
    std::vector<int64_t> ids;
    for (const auto& [a, e] : roomAccounts(gone).accounts) ids.push_back(a);
    co_await dropFileGrants(myShareRefsIn(gone), std::move(ids), id);
  } catch (const std::exception& e) {
    log(QStringLiteral("§5 공유폴더 첨부 회수 실패(%1): %2").arg(id, errorOf(e)));
  }
  // Members lose the room's share at once, not at the next reseed.
  dropRoomShare(gone.folder);
  // Pushed once more at the end, so that the removed file grants go out even when the room had no
  // registry entry and dropRoomShare pushed nothing.
  co_await env_.service().pushFolderAcl();
}

}  // namespace torvane::app::chat
