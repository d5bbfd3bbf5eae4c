// The room routes of the chat host server: bots, room binds, invites, member removal and
// joining. Who a person is comes from the caller (its device, its grant, its bot), never from
// what the body claims.
#include <QCoroTask>

#include "app/chat/host/chat_host.h"
#include "app/chat/host/chat_host_server.h"
#include "app/chat/chat_service.h"
#include "app/core/display_name.h"
#include "app/core/i18n.h"
#include "app/core/json_read.h"

namespace torvane::app::chat {

namespace {

// Serves the room endpoints by working out which person the caller stands for and then changing
// the room through ChatRooms. roomRoute matches method and path and gives nullopt for a request it
// does not handle, so that its caller can try other routes. It passes /bot to botRoute, which
// checks the caller against the bot's owner, and /join to joinRoute, which admits by a listed room
// or by an invite key. Bot changes also go through noteBotChange, which puts a system message in
// the room's thread before the bot itself is added or removed.
QString norm(const QString& s) { return s.trimmed().toLower(); }
std::string u8(const QString& s) { return s.toStdString(); }

HostReply ok() { return HostReply::json(R"({"ok":true})"); }

// A bot without a device name is labelled by its number: vid 42 gives "device-42".
QString deviceLabel(const RoomBot& b) { return b.device.isEmpty() ? QStringLiteral("device-%1").arg(b.vid) : b.device; }

// The person a caller of another account speaks for in a room: the owner of its own bot there,
// else its grant's e-mail when that is a member; empty otherwise.
QString claimedPerson(ChatHost& svc, const ChatThread* room, uint64_t vid) {
  if (!room) return {};
  for (const RoomBot& b : room->bots)
    if (static_cast<uint64_t>(b.vid) == vid && !b.owner.trimmed().isEmpty()) return norm(b.owner);
  const auto [account, email] = svc.guestIdentityForVid(vid);
  if (!email) return {};
  const QString e = norm(*email);
  // A grant that bears the host's own address claims nobody, so this path never lets another
  // account speak as the host.
  if (e == norm(svc.owner().selfEmail().value_or(QString()))) return {};
  for (const QString& m : room->members)
    if (norm(m) == e) return e;
  return {};
}

// Names the caller's bucket in the join limiter: vid 7 counts under "vid:7", while callers without
// a vid share "local".
QString callerKey(const HostCaller& c) {
  return c.vid ? QStringLiteral("vid:%1").arg(*c.vid) : QStringLiteral("local");
}

QCoro::Task<HostReply> botRoute(const HostRequest& req, ChatHost& svc, const HostCaller& caller, const QString& id) {
  // A blank body is not accepted here: hostBodyObject throws, and ChatHostServer::answer turns
  // that into a 400.
  const json b = hostBodyObject(req, false);
  const int64_t vid = jr::numberOr(b, "vid", 0);
  const QString op = jr::textOr(b, "op", QStringLiteral("add"));
  const bool remove = op == QLatin1String("remove");
  const QString ownerEmail = jr::textOr(b, "ownerEmail");
  ChatService& chat = svc.owner();
  const ChatThread* room = svc.find(id);
  std::optional<RoomBot> existing;
  if (room)
    for (const RoomBot& x : room->bots)
      if (x.vid == vid) existing = x;
  const uint64_t callerVid = caller.vid.value_or(0);
  const QString claimed = caller.own || !caller.vid ? QString() : claimedPerson(svc, room, callerVid);
  // A missing vid reads as 0 and is refused for everyone. An own device may name any bot, and
  // another account's device may name itself. Beyond that a claimed person is needed: on remove it
  // must match the stored owner, on add the ownerEmail in the body. So a member calling from vid 7
  // can remove vid 9 only if vid 9 is already recorded as that member's.
  const bool allowed = vid != 0 && (caller.own || static_cast<uint64_t>(vid) == callerVid ||
                                    (!claimed.isEmpty() && (remove ? existing && claimed == norm(existing->owner)
                                                                   : claimed == norm(ownerEmail))));
  if (!allowed)
    co_return HostReply::jsonError(403, QStringLiteral("may only attach/detach devices of your own account"));
  const QString self = chat.selfEmail().value_or(QString());
  if (remove) {
    if (existing) {
      // Used for the note's wording alone; the permission was settled above.
      const QString person = caller.own ? self : (claimed.isEmpty() ? existing->owner : claimed);
      noteBotChange(chat, id, person, false, deviceLabel(*existing));
      co_await chat.rooms().removeRoomBot(id, vid);
    }
    // Removing a bot that is not there also answers ok, so a repeated request adds no second note.
    co_return ok();
  }
  RoomBot bot;
  bot.vid = vid;
  // A device of another account is its caller's: it cannot name another person as its owner.
  bot.owner = caller.own ? ownerEmail : claimed;
  bot.device = jr::textOr(b, "deviceName");
  bot.ai = jr::textOr(b, "aiSource", QStringLiteral("mine"));
  // Adding a bot that is already in the room passes the new details on without announcing it
  // again. With no owner the note names the host's user.
  if (room && !existing) noteBotChange(chat, id, bot.owner.isEmpty() ? self : bot.owner, true, deviceLabel(bot));
  co_await chat.rooms().addRoomBot(id, bot);
  // The bot's owner becomes a member of the room too; a blank owner adds nobody.
  if (!bot.owner.trimmed().isEmpty()) co_await chat.rooms().addRoomMember(id, bot.owner);
  co_return ok();
}

QCoro::Task<HostReply> joinRoute(const HostRequest& req, ChatHost& svc, const HostCaller& caller) {
  const json b = hostBodyObject(req, false);
  ChatService& chat = svc.owner();
  ChatRooms& rooms = chat.rooms();
  // The email and account from the body are placeholders: both branches below overwrite them with
  // what is known of the caller.
  QString email = jr::textOr(b, "email");
  int64_t account = jr::numberOr(b, "account", 0);
  const QString deviceName = jr::textOr(b, "deviceName").trimmed();
  const QString roomId = jr::textOr(b, "room_id");
  const uint64_t callerVid = caller.vid.value_or(0);
  if (caller.own) {
    // A device of this account speaks for the signed-in user.
    email = chat.selfEmail().value_or(QString());
    account = chat.store().accountId().value_or(0);
  } else {
    const auto [a, e] = svc.guestIdentityForVid(caller.vid);
    email = e.value_or(QString());
    account = a.value_or(0);
  }
  if (!roomId.isEmpty()) {
    if (!caller.own) {
      // Another account joins only a room the coordination server lists for it on this device.
      bool listed = false;
      // Without an account number or the coordination call nothing can be listed, and the join is
      // refused. A failed fetch counts as an empty list and ends the same way.
      if (account != 0 && chat.env().coord().offers(RoomCall::fetchJoinedRooms)) {
        const auto joined = co_await chat.env().coord().fetchJoinedRooms(account);
        for (const JoinedRoom& j : joined.value_or(std::vector<JoinedRoom>{}))
          listed = listed || (j.roomId == roomId && j.sharedVirtualId == chat.selfVid());
      }
      if (!listed) co_return HostReply::jsonError(403, QStringLiteral("room not joined for this account"));
    }
    const ChatThread* t = svc.find(roomId);
    if (!t || !t->isRoom) co_return HostReply::notFound();
    co_await rooms.addRoomMember(roomId, email, account);
    co_await rooms.ensureMemberDeviceBot(roomId, email, static_cast<int64_t>(callerVid), deviceName);
    // Looked up again because other work can run during the awaits above, and the thread may have
    // moved or gone by now.
    t = svc.find(roomId);
    if (!t) co_return HostReply::notFound();
    ordered_json r;
    r["roomId"] = u8(roomId);
    r["title"] = u8(t->title);
    co_return HostReply::json(r.dump());
  }
  const int64_t now = rooms.inviteBook().now();
  const QString key = callerKey(caller);
  // Checked before the key is tried, so a blocked caller learns nothing about it. Failed attempts
  // alone are noted; a successful join does not count against the caller.
  if (rooms.joinLimiter().blocked(key, now))
    co_return HostReply::jsonError(429, QStringLiteral("too many invite attempts; try again later"));
  const auto res = co_await rooms.redeemInviteLocal(jr::textOr(b, "key"), email, account);
  if (!res) {
    rooms.joinLimiter().noteFailure(key, now);
    co_return HostReply::jsonError(403, QStringLiteral("invalid or expired invite"));
  }
  co_await rooms.ensureMemberDeviceBot(res->first, email, static_cast<int64_t>(callerVid), deviceName);
  ordered_json r;
  r["roomId"] = u8(res->first);
  r["title"] = u8(res->second);
  co_return HostReply::json(r.dump());
}

}  // namespace

// Builds the sentence in the language current in this process; the numbers are the language enum's
// values, and any other value gets the Korean text. In case 1, "Ann", true and "Laptop" give "Ann
// added a bot — Laptop".
QString botChangeText(const QString& name, bool added, const QString& device) {
  QString text;
  switch (static_cast<int>(i18n::currentLang())) {
    case 1: text = name + (added ? QStringLiteral(" added a bot — ") : QStringLiteral(" removed a bot — ")); break;
    case 2: text = name + (added ? QStringLiteral(" 添加了机器人 — ") : QStringLiteral(" 移除了机器人 — ")); break;
    case 3: text = name + (added ? QStringLiteral(" 新增了機器人 — ") : QStringLiteral(" 移除了機器人 — ")); break;
    case 4:
      text = name + (added ? QStringLiteral(" さんがボットを追加しました — ")
                           : QStringLiteral(" さんがボットを削除しました — "));
      break;
    default:
      text = name +
             (added ? QStringLiteral(" 님이 봇을 추가했습니다 — ") : QStringLiteral(" 님이 봇을 제거했습니다 — "));
  }
  return text + device;
}

void noteBotChange(ChatService& svc, const QString& roomId, const QString& person, bool added, const QString& device) {
  const ChatThread* t = svc.store().find(roomId);
  // An unknown id or a thread that is not a room gets no note, so callers need not check first.
  if (!t || !t->isRoom) return;
  const QString name = display_name::shortDisplayName(person.trimmed().isEmpty() ? QStringLiteral("?") : person);
  ChatMessage m(ChatRole::system, botChangeText(name, added, device), nowSecs());
  m.kind = added ? QStringLiteral("bot_added") : QStringLiteral("bot_removed");
  // Keeps the name and device apart from the finished sentence, whose language is fixed when it is
  // written.
  m.kindArgs = QStringList{name, device};
  // Kept in memory; the next save of the room carries it.
  svc.store().appendMessage(roomId, std::move(m), kInMemory);
}

QCoro::Task<std::optional<HostReply>> roomRoute(const HostRequest& req, ChatHost& svc, const HostCaller& caller,
                                                const std::optional<QString>& id) {
  const QString& path = req.path;
  const bool get = req.method == QLatin1String("GET");
  const bool post = req.method == QLatin1String("POST");
  ChatService& chat = svc.owner();
  ChatRooms& rooms = chat.rooms();

  // Comes before the id check because a joiner with an invite key does not know the room yet;
  // joinRoute takes the room from the body or the key.
  if (post && path == QLatin1String("/join")) co_return co_await joinRoute(req, svc, caller);
  if (!id) co_return std::nullopt;

  if (post && path == QLatin1String("/bot")) co_return co_await botRoute(req, svc, caller, *id);

  if (post && path == QLatin1String("/roombind")) {
    const json b = hostBodyObject(req, false);
    // The body is read first, so a malformed one gets a 400 even from a caller who would be
    // refused here.
    if (!caller.own) co_return HostReply::text(403, QStringLiteral("roombind is own-account only (§15-7)"));
    const int64_t hostVid = jr::numberOr(b, "hostVid", static_cast<int64_t>(caller.vid.value_or(0)));
    // Any op but "remove" counts as an add, including a missing one.
    co_await rooms.acceptRoomBind(*id, jr::textOr(b, "op", QStringLiteral("add")) != QLatin1String("remove"),
                                  jr::numberOr(b, "hostAccount", 0), jr::textOr(b, "hostName"), hostVid,
                                  jr::textOr(b, "title"));
    co_return ok();
  }

  if (post && path == QLatin1String("/room/invite")) {
    co_return HostReply::json(rooms.createInviteLocal(*id).toJson().dump());
  }
  if (post && path == QLatin1String("/room/invite/register")) {
    const json b = hostBodyObject(req, false);
    rooms.registerInviteLocal(RoomInvite::fromJson(b));
    co_return ok();
  }
  if (get && path == QLatin1String("/room/invites")) {
    // Created as an array so that a room without active invites answers [] and not null.
    ordered_json list = ordered_json::array();
    for (const RoomInvite& r : rooms.activeInvitesLocal(*id)) list.push_back(r.toJson());
    ordered_json r;
    r["invites"] = list;
    co_return HostReply::json(r.dump());
  }
  if (post && path == QLatin1String("/room/invite/revoke")) {
    const json b = hostBodyObject(req, false);
    rooms.revokeInviteLocal(*id, jr::textOr(b, "code"));
    co_return ok();
  }

  if (post && path == QLatin1String("/room/member/remove")) {
    const json b = hostBodyObject(req, false);
    // Who removes is who calls: only the host's own devices speak for the host.
    const QString host = norm(chat.selfEmail().value_or(QString()));
    const QString by = caller.own ? host : norm(svc.guestSenderEmail(caller.vid.value_or(0), *id).value_or(QString()));
    // The blank test matters: with nobody signed in, host is empty, and a caller whose address is
    // unknown would otherwise match it.
    if (host.isEmpty() || by != host)
      co_return HostReply::jsonError(403, QStringLiteral("only the room host may remove a member"));
    const bool removed = co_await rooms.removeRoomMember(*id, jr::textOr(b, "email"));
    ordered_json r;
    // Reports in the body whether the removal took place, rather than through an error reply.
    r["ok"] = removed;
    co_return HostReply::json(r.dump());
  }
  // Not a room request: ChatHostServer::routes goes on to the AI routes and then to 404.
  co_return std::nullopt;
}

}  // namespace torvane::app::chat
