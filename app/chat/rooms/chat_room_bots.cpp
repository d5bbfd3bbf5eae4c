// Room bots: a joining member's device becomes a bot of the room, the room's members get the
// right to reach its bot devices (room-invite grants, released again when they leave), and a
// device whose virtual id changed repairs the rooms that still name its old one.
#include <QPointer>
#include <QUrl>

#include "app/chat/rooms/chat_rooms.h"
#include "app/chat/chat_service.h"
#include "app/core/json_read.h"

namespace torvane::app::chat {

namespace {

// Owner and member emails are compared through this, so case and outer spaces do not make two
// entries out of one person.
QString norm(const QString& s) { return s.trimmed().toLower(); }
QString errorOf(const std::exception& e) { return QString::fromUtf8(e.what()); }
bool hasVid(const std::vector<RoomBot>& bots, int64_t vid) {
  return std::any_of(bots.begin(), bots.end(), [vid](const RoomBot& b) { return b.vid == vid; });
}
// A device last seen 45 seconds ago still counts as online in healStaleBotVids, one seen 46
// seconds ago does not.
constexpr int64_t kOnlineSecs = 45;

}  // namespace

// Decides from its arguments alone what one room needs. The plan is empty unless a stale vid is
// found, even when ownVid is missing from the room, so add is only set together with remove. With
// bots {7}, lastVid 7 and ownVid 9 the result is add 9, remove 7; if 9 is already listed, only 7
// is removed.
BotVidHeal planBotVidHeal(const std::vector<RoomBot>& bots, int64_t lastVid, const std::vector<int64_t>& botVids,
                          const QString& deviceName, const QString& email, int64_t ownVid,
                          const std::set<int64_t>& onlineVids) {
  if (ownVid == 0) return {};
  const bool inVids = std::find(botVids.begin(), botVids.end(), ownVid) != botVids.end();
  const bool present = hasVid(bots, ownVid) || inVids;
  std::optional<int64_t> remove;
  if (lastVid != 0 && lastVid != ownVid) {
    // The old vid may stand in the full bot entries or only in the plain vid list, so both are
    // searched.
    if (hasVid(bots, lastVid) || std::find(botVids.begin(), botVids.end(), lastVid) != botVids.end()) remove = lastVid;
  } else if (lastVid == 0 && !deviceName.isEmpty()) {
    // With no remembered vid, the stale entry is recognised by owner and exact device name. An
    // online match is skipped, since it may be another device of the same owner that carries the
    // same name and is in use. The first match ends the search, so one call replaces one entry.
    for (const RoomBot& b : bots) {
      if (b.vid != 0 && b.vid != ownVid && norm(b.owner) == norm(email) && b.device == deviceName &&
          !onlineVids.count(b.vid)) {
        remove = b.vid;
        break;
      }
    }
  }
  if (!remove) return {};
  return BotVidHeal{present ? std::nullopt : std::optional<int64_t>(ownVid), remove};
}

// Does nothing unless the email belongs to a current member of the room and neither this vid nor
// another bot of the same owner is there yet, so repeated calls for one member add one bot.
QCoro::Task<void> ChatRooms::ensureMemberDeviceBot(QString roomId, QString email, int64_t vid, QString deviceName) {
  const QString e = email.trimmed();
  if (e.isEmpty() || vid == 0) co_return;
  const ChatThread* t = find(roomId);
  if (!t || !t->isRoom) co_return;
  if (std::none_of(t->members.begin(), t->members.end(), [&](const QString& m) { return norm(m) == norm(e); })) {
    co_return;
  }
  // One device bot per member.
  if (t->hasBot(vid) ||
      std::any_of(t->bots.begin(), t->bots.end(), [&](const RoomBot& b) { return norm(b.owner) == norm(e); })) {
    co_return;
  }
  const bool guest = svc_.guestMode();
  // In guest mode this account's own device is not added here; other members' devices are entered
  // as "borrow".
  if (guest && norm(e) == norm(svc_.selfEmail().value_or(QString()))) co_return;
  RoomBot bot{vid, e, deviceName, guest ? QStringLiteral("borrow") : QStringLiteral("mine")};
  log(QStringLiteral("R10 ⑦ room=%1 member=%2 device bot vid=%3 name=\"%4\"").arg(roomId, e).arg(vid).arg(deviceName));
  // Guest mode writes the bot straight to the local store, while the other case goes through
  // addRoomBot.
  if (guest) {
    store().addBot(roomId, bot);
    co_return;
  }
  co_await addRoomBot(roomId, std::move(bot));
}

// ---- reach of the room's bot devices ------------------------------------------------------------

QCoro::Task<int> ChatRooms::openRoomBotsToMembers(QString roomId) {
  // Gives each foreign account in the room roomReach on each bot device that belongs to this
  // account, and returns how many grants were made. Accounts already holding a matching grant are
  // passed over, so it can be run again at no cost beyond the lookups.
  const auto acct = accountId();
  const int64_t me = svc_.selfVid();
  const ChatThread* t = find(roomId);
  if (!acct || me == 0 || !t || !t->isRoom) co_return 0;
  std::vector<int64_t> accounts;
  for (const auto& [a, e] : roomAccounts(*t).accounts) {
    // Several members can resolve to one account, and this device's own account needs no grant, so
    // the list holds distinct foreign accounts.
    if (a != *acct && std::find(accounts.begin(), accounts.end(), a) == accounts.end()) accounts.push_back(a);
  }
  // A grant takes two calls, issue and redeem. If the coordinator offers only one of them, nothing
  // is started.
  if (accounts.empty() || !env_.coord().offers(RoomCall::issueRoomInviteToken) ||
      !env_.coord().offers(RoomCall::redeemRoomInviteToken))
    co_return 0;
  // Copied because the loop suspends, and the thread behind t may change or vanish in the
  // meantime.
  const std::vector<RoomBot> bots = t->bots;
  QPointer<ChatRooms> alive(this);
  int made = 0;
  for (const RoomBot& bot : bots) {
    const std::optional<RemoteDevice> dev = bot.vid == me ? (env_.account().selfDevice()) : deviceFor(bot.vid);
    // A device that was itself shared from another account is not this account's to pass on.
    if (!dev || dev->sharedFromAccount) continue;
    for (int64_t account : accounts) {
      // Either capability is enough: a grantee with aiHost but not roomReach is left as is.
      const bool granted = std::any_of(dev->shares.begin(), dev->shares.end(), [&](const DeviceShareGrant& g) {
        return g.granteeAccountId == account && (g.capabilities & (grant_caps::roomReach | grant_caps::aiHost)) != 0;
      });
      if (granted) continue;
      try {
        // The token is issued in this account's name and redeemed at once for the member's
        // account, one token per bot and account. After each await, alive is checked before log or
        // any member is used.
        const auto token = co_await env_.coord().issueRoomInviteToken(grant_caps::roomReach, bot.vid, *acct, roomId);
        if (!alive) co_return made;
        if (!token) {
          log(QStringLiteral("§6bd.16 room bot reach: issue failed vid=%1 account=%2").arg(bot.vid).arg(account));
          continue;
        }
        const auto redeemed = co_await env_.coord().redeemRoomInviteToken(account, *token);
        if (!alive) co_return made;
        if (!redeemed) {
          log(QStringLiteral("§6bd.16 room bot reach: redeem failed vid=%1 account=%2").arg(bot.vid).arg(account));
          continue;
        }
        ++made;
        log(QStringLiteral("§6bd.16 room bot reach granted: vid=%1 -> account %2").arg(bot.vid).arg(account));
      } catch (const std::exception& e) {
        // A failure concerns one pair of bot and account; the loops go on with the next pair.
        if (!alive) co_return made;
        log(QStringLiteral("§6bd.16 room bot reach failed (vid=%1, account=%2): %3")
                .arg(bot.vid)
                .arg(account)
                .arg(errorOf(e)));
      }
    }
  }
  co_return made;
}

// Runs openRoomBotsToMembers over all rooms. A call that arrives while another run is suspended
// returns 0 instead of issuing the same grants twice.
QCoro::Task<int> ChatRooms::reconcileRoomBotReach() {
  if (botReachBusy_) co_return 0;
  botReachBusy_ = true;
  QPointer<ChatRooms> alive(this);
  QStringList rooms;
  // Ids are collected first, because thread pointers need not outlive the awaits below; each id is
  // looked up again when its turn comes.
  for (const ChatThread* t : svc_.store().roomThreads()) rooms << t->id;
  int total = 0;
  try {
    for (const QString& id : rooms) {
      total += co_await openRoomBotsToMembers(id);
      if (!alive) co_return total;
    }
  } catch (...) {
    // Without this reset an exception would leave the flag set and block all later runs. When the
    // object is gone, the flag is gone too and must not be touched.
    if (alive) botReachBusy_ = false;
    throw;
  }
  botReachBusy_ = false;
  co_return total;
}

// Works on a copy of the room, so it does not depend on the room, or its departed members, still
// being in the store.
QCoro::Task<void> ChatRooms::releaseBotReach(ChatThread room, std::vector<int64_t> accounts) {
  const int64_t me = svc_.selfVid();
  if (accounts.empty() || !env_.coord().offers(RoomCall::releaseRoomInviteGrant)) co_return;
  QPointer<ChatRooms> alive(this);
  for (const RoomBot& bot : room.bots) {
    // This device's own reach goes with the room's membership release.
    if (bot.vid == me) continue;
    const std::optional<RemoteDevice> dev = deviceFor(bot.vid);
    if (!dev || dev->sharedFromAccount) continue;
    for (int64_t account : accounts) {
      // A grant made for one room serves every room with that bot: it stays while one of them
      // has the account, and goes under each room id it may have been made for.
      bool stillNeeded = false;
      QStringList madeFor{room.id};
      for (const ChatThread* other : svc_.store().roomThreads()) {
        // Only other rooms that contain this same bot can keep the grant alive.
        if (other->id == room.id || !other->hasBot(bot.vid)) continue;
        const RoomAccounts ra = roomAccounts(*other);
        stillNeeded = stillNeeded || std::any_of(ra.accounts.begin(), ra.accounts.end(),
                                                 [&](const auto& p) { return p.first == account; });
        madeFor << other->id;
      }
      // Suppose the bot is also in rooms B and C when room A is released. An account found in B
      // keeps its grant; one found in neither has it released under A, B and C.
      if (stillNeeded) continue;
      for (const QString& id : madeFor) {
        const QString line = QStringLiteral("§6bd.16 room bot reach released: vid=%1 account=%2 room=%3 ")
                                 .arg(bot.vid)
                                 .arg(account)
                                 .arg(id);
        co_await releaseRoomGrant(account, bot.vid, id, line);
        if (!alive) co_return;
      }
    }
  }
}

// ---- the heal of a changed virtual id -------------------------------------------------------------

QCoro::Task<void> ChatRooms::healStaleBotVids() {
  // Replaces this device's old vid by its current one in all rooms. Rooms without a guest binding
  // are changed in the store, bound ones through a call to their host.
  const int64_t me = svc_.selfVid();
  if (me == 0 || svc_.guestMode()) co_return;
  QPointer<ChatRooms> alive(this);
  const QString email = svc_.selfEmail().value_or(QString());
  const QString device = svc_.selfDeviceName();
  std::set<int64_t> online;
  for (const RemoteDevice& d : env_.account().devices()) {
    if (d.lastSeenAgoSecs && *d.lastSeenAgoSecs <= kOnlineSecs) online.insert(static_cast<int64_t>(d.virtualId));
  }
  // Taken by value before the loop, since the setting is overwritten at the end.
  const int64_t lastVid = svc_.store().settings().lastBotVid;
  const ChatSettings& st = svc_.store().settings();
  const bool clientOfHost = (st.remoteHostVid || st.remoteHost) && !st.borrowedEngine;
  bool changed = false;
  QStringList rooms;
  for (const ChatThread* t : svc_.store().roomThreads()) rooms << t->id;
  for (const QString& id : rooms) {
    const ChatThread* t = find(id);
    if (!t) continue;
    GuestRoomBinding* b = bindingFor(id);
    // A bound room remembers the vid it was registered with, so it is compared with that rather
    // than with the device-wide last vid.
    const BotVidHeal plan = planBotVidHeal(t->bots, b ? b->botVid : lastVid, t->botVids, device, email, me, online);
    if (!plan.add && !plan.remove) continue;
    if (!b) {
      if (clientOfHost || !plan.remove) continue;
      healOwnRoomBot(*t, plan, me, email, device);
      changed = true;
      continue;
    }
    // Zero means that this device is not a bot there, as detachGuestBot leaves it; healing must
    // not bring it back.
    if (b->botVid == 0) continue;
    const int64_t at = env_.system().clock().value_or(nowSecs());
    if (auto r = guestBotRetryAt_.find(id); r != guestBotRetryAt_.end() && at - r->second < 60) continue;
    // Stamped before the call, so failed attempts count as well: after a try at second 1000 the
    // next one comes at 1060 or later.
    guestBotRetryAt_[id] = at;
    const bool stayed = co_await healGuestRoomBot(id, plan, me, email, device);
    // False means this object was destroyed during the call, so no member may be read from here
    // on.
    if (!stayed) co_return;
  }
  // Saved even if a guest room failed, because that room's binding still holds its old vid and is
  // found again by a later run.
  if (me != svc_.store().settings().lastBotVid) {
    svc_.store().changeSettings([me](ChatSettings& s) { s.lastBotVid = me; });
    svc_.store().saveConfig();
  }
  if (changed) refreshRoomBotCache();
}

// A room held here: the stale bot entry gives way to this device's own.
void ChatRooms::healOwnRoomBot(const ChatThread& t, const BotVidHeal& plan, int64_t me, const QString& email,
                               const QString& device) {
  // Needs plan.remove to be set, which the caller checks. The id is copied so that nothing is read
  // from t once the store has changed.
  const QString id = t.id;
  const auto old = std::find_if(t.bots.begin(), t.bots.end(), [&](const RoomBot& x) { return x.vid == *plan.remove; });
  // The new entry inherits the AI source of the old one; "mine" applies when the old vid was only
  // in the plain vid list.
  const QString ai = old != t.bots.end() ? old->ai : QStringLiteral("mine");
  store().swapBot(id, *plan.remove, plan.add ? std::optional<RoomBot>(RoomBot{me, email, device, ai}) : std::nullopt);
  log(QStringLiteral("§13-11 봇 vid 복구(내 방 %1): %2 → %3").arg(id).arg(*plan.remove).arg(me));
}

// A guest room: the room's host is told of the new vid (a failure is logged). False when this
// side went away meanwhile.
QCoro::Task<bool> ChatRooms::healGuestRoomBot(QString id, BotVidHeal plan, int64_t me, QString email, QString device) {
  QPointer<ChatRooms> alive(this);
  try {
    const std::optional<QString> dial = svc_.client().roomDialAddress(id);
    const QString path = QStringLiteral("/bot?id=") + id;
    // The new vid is added before the old one is removed. If the add throws, the remove is not
    // sent and the old entry stays.
    if (plan.add) {
      const json body = {{"op", "add"},
                         {"vid", me},
                         {"ownerEmail", email.toStdString()},
                         {"deviceName", device.toStdString()},
                         {"aiSource", "mine"}};
      co_await svc_.client().remoteCall(QStringLiteral("POST"), path, body, std::nullopt, dial);
      if (!alive) co_return false;
    }
    if (plan.remove) {
      const json body = {{"op", "remove"}, {"vid", *plan.remove}};
      co_await svc_.client().remoteCall(QStringLiteral("POST"), path, body, std::nullopt, dial);
      if (!alive) co_return false;
    }
    // Reached only when the host calls went through. The binding is looked up afresh, as it may
    // have disappeared during the awaits.
    if (GuestRoomBinding* nb = bindingFor(id)) nb->botVid = me;
    saveGuestRooms();
    store().addBotVid(id, me);

    log(QStringLiteral("§13-11 게스트 방 봇 재등록(%1): %2 → %3").arg(id).arg(plan.remove.value_or(0)).arg(me));
  } catch (const std::exception& e) {
    if (!alive) co_return false;
    log(QStringLiteral("§13-11 게스트 방 봇 재등록 실패(%1): %2").arg(id, errorOf(e)));
  }
  co_return true;
}

// ---- this device as a bot of rooms held elsewhere --------------------------------------------------

QCoro::Task<void> ChatRooms::detachGuestBot(QString roomId) {
  // Takes this device out of a room held by another host. An exception from the host call passes
  // to the caller before the binding is touched, so the local state still says that the bot is
  // registered.
  const int64_t me = svc_.selfVid();
  if (me == 0) co_return;
  QPointer<ChatRooms> alive(this);
  const json body = {{"op", "remove"}, {"vid", me}};
  co_await svc_.client().threadCall(roomId, QStringLiteral("POST"),
                                    QStringLiteral("/bot?id=") + QString::fromLatin1(QUrl::toPercentEncoding(roomId)),
                                    body);
  if (!alive) co_return;
  if (GuestRoomBinding* b = bindingFor(roomId); b && b->botVid != 0) {
    // Zero is the mark that makes healStaleBotVids leave this room alone.
    b->botVid = 0;
    saveGuestRooms();
  }
  // The room is fetched again before the bot cache is rebuilt and the list announced, so that both
  // follow the host's answer.
  co_await svc_.client().fetchRemoteThread(roomId);
  if (!alive) co_return;
  refreshRoomBotCache();
  svc_.store().announceList();
}

}  // namespace torvane::app::chat
