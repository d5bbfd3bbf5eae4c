// Beats and replies of AI work on other devices: checked against the room, then kept as live
// marks or posted.
#include <QPointer>

#include "app/chat/ai/ai_markers.h"
#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_service.h"
#include "app/core/display_name.h"
#include "app/core/i18n.h"

namespace torvane::app::chat {

namespace {

// Beats and replies from other devices come in through acceptBotReply, which sends a heartbeat to
// acceptAiLiveBeat and the rest to acceptGuestTurnReply. A beat is read as one for an order, a job
// or a turn, in that order, and ends as a live mark; a reply ends its turn's mark and becomes an
// assistant message tied to the question by replyTo. Both return a refusal's text, or nullopt when
// accepted. Emails are compared trimmed and in lower case. The last method sends this device's own
// job beats the other way.
QString norm(const QString& s) { return s.trimmed().toLower(); }

bool isMemberOrBotOwner(const ChatThread& room, const QString& email) {
  for (const QString& m : room.members) {
    if (norm(m) == email) return true;
  }
  for (const RoomBot& b : room.bots) {
    if (norm(b.owner) == email) return true;
  }
  return false;
}

// Device id and owner must both match, so a member cannot pass as another owner's bot by its vid.
// The result points into room.bots and lives no longer than that list. Null makes the callers use
// the human label.
const RoomBot* botOf(const ChatThread& room, int64_t vid, const QString& email) {
  if (vid == 0) return nullptr;
  for (const RoomBot& b : room.bots) {
    if (b.vid == vid && norm(b.owner) == email) return &b;
  }
  return nullptr;
}

// Whether `email` may speak for the AI turn of the room's user message `cid`: the refusal's text.
std::optional<QString> turnAskRefusal(const ChatThread& room, const QString& cid, const QString& email) {
  if (cid.isEmpty() || email.isEmpty()) return QStringLiteral("missing cid/email");
  const auto asked = std::find_if(room.messages.begin(), room.messages.end(), [&](const ChatMessage& m) {
    return m.role == ChatRole::user && m.clientMsgId == cid;
  });
  if (asked == room.messages.end()) return QStringLiteral("unknown message id");
  // Only the sender of a message that asked for the AI may speak for its turn. A message without a
  // sender compares as empty and so never matches, as an empty email was refused above.
  if (!asked->wantsAi || norm(asked->sender.value_or(QString())) != email) return QStringLiteral("not your AI turn");
  return std::nullopt;
}

}  // namespace

QString ChatAi::deviceNameForVid(int64_t vid) const {
  if (vid != 0 && vid == svc_.selfVid()) return svc_.selfDeviceName();
  for (const RemoteDevice& d : svc_.env().account().devices()) {
    if (static_cast<int64_t>(d.virtualId) == vid) return d.deviceName;
  }
  return {};
}

std::optional<QString> ChatAi::acceptAiLiveBeat(const QString& roomId, const QString& cid, const QString& dev,
                                                const QString& email, const QString& job, const QString& jobLabel,
                                                int64_t lvid, const QString& order, bool live, int64_t vid) {
  const ChatThread* room = svc_.store().find(roomId);
  if (!room || !room->isRoom) return QStringLiteral("no such room");
  const QString e = norm(email);
  // The mark goes under lvid when one is given: lvid 7 with vid 3 gives 7, lvid 0 gives 3. The bot
  // lookups below keep using vid.
  const int64_t markVid = lvid != 0 ? lvid : vid;
  // An order id wins over a job or a cid in the same beat, and those are then ignored.
  if (!order.trimmed().isEmpty()) {
    if (e.isEmpty()) return QStringLiteral("missing email");
    const QString qid = order.trimmed();
    const ChatMessage* asked = nullptr;
    for (const ChatMessage& m : room->messages) {
      if ((m.kind == QLatin1String("ai_order") || m.kind == QLatin1String("ai_query")) && m.queryId == qid) {
        asked = &m;
        break;
      }
    }
    if (!asked) return QStringLiteral("unknown order id");
    // Unlike a turn's beat, this needs no match with the asker: each member or bot owner may
    // answer an order or a query.
    if (!isMemberOrBotOwner(*room, e)) return QStringLiteral("not a member");
    const RoomBot* bot = botOf(*room, vid, e);
    const QString label = RoomCollab::orderLiveLabel(bot ? collab_.botLabelOf(*bot) : humanAiLabel(e),
                                                     asked->kind == QLatin1String("ai_order"));
    // The name sent with the beat comes first, then the bot's own, then the one known for the vid,
    // which is empty for an unknown device.
    const QString device = !dev.trimmed().isEmpty()        ? dev.trimmed()
                           : bot && !bot->device.isEmpty() ? bot->device
                                                           : deviceNameForVid(markVid);
    // `live` is passed through as it came, so the closing beat takes this same path and must carry
    // the same order id to get the same tag.
    live_.note(roomId, e, live, markVid, label, device, std::nullopt, RoomCollab::orderLiveTag(qid));
    return std::nullopt;
  }
  if (!job.trimmed().isEmpty()) {
    if (e.isEmpty()) return QStringLiteral("missing email");
    if (!isMemberOrBotOwner(*room, e)) return QStringLiteral("not a member");
    const QString label = jobLabel.trimmed().isEmpty() ? QStringLiteral("백그라운드 작업") : jobLabel.trimmed();
    const QString device = !dev.trimmed().isEmpty() ? dev.trimmed() : deviceNameForVid(markVid);
    live_.note(roomId, e, live, markVid, label, device, std::nullopt, job.trimmed(), true);
    return std::nullopt;
  }
  // With neither order nor job the beat belongs to a turn, and cid must name the sender's own
  // question.
  if (auto refused = turnAskRefusal(*room, cid, e)) return refused;
  const RoomBot* bot = botOf(*room, vid, e);
  const QString label = bot ? collab_.botLabelOf(*bot) : humanAiLabel(e);
  const QString device = !dev.trimmed().isEmpty()        ? dev.trimmed()
                         : bot && !bot->device.isEmpty() ? bot->device
                                                         : deviceNameForVid(markVid);
  live_.note(roomId, e, live, markVid, label, device);
  return std::nullopt;
}

QCoro::Task<std::optional<QString>> ChatAi::acceptGuestTurnReply(QString roomId, std::vector<AiAction> actions,
                                                                 QString cid, QString email, int64_t lvid, QString text,
                                                                 int64_t vid) {
  ChatStore& store = svc_.store();
  const ChatThread* room = store.find(roomId);
  if (!room || !room->isRoom) co_return QStringLiteral("no such room");
  const QString e = norm(email);
  if (auto refused = turnAskRefusal(*room, cid, e)) co_return refused;
  const RoomBot* bot = botOf(*room, vid, e);
  const QString label = bot ? collab_.botLabelOf(*bot) : humanAiLabel(e);
  const QString badge = bot ? display_name::aiSourceBadge(bot->ai, bot->device) : QString();
  // A device may send its reply twice, so an assistant message that already answers this cid
  // settles it. No co_await stands between this check and the append; a wait added there could let
  // two copies both pass.
  const bool answered = std::any_of(room->messages.begin(), room->messages.end(), [&](const ChatMessage& m) {
    return m.role == ChatRole::assistant && m.replyTo == cid;
  });
  if (answered) co_return std::nullopt;  // a repeated reply is taken and ignored
  // Uses the same choice of lvid or vid as the beats, so that the mark they set is the one that
  // ends.
  live_.note(roomId, e, false, lvid != 0 ? lvid : vid);
  QString reply = stripAiQueryMarker(text).trimmed();
  // A text with nothing left after stripping and trimming still gets a visible message, which also
  // marks the question as answered.
  if (reply.isEmpty()) reply = QStringLiteral("(빈 답)");
  ChatMessage m(ChatRole::assistant, reply, now());
  m.actions = std::move(actions);
  m.sender = e;
  m.botLabel = label;
  if (!badge.isEmpty()) m.botBadge = badge;
  m.replyTo = cid;
  const bool posted = store.appendMessage(roomId, std::move(m));

  if (posted) log(QStringLiteral("room %1: guest turn reply cid=%2 by %3").arg(roomId, cid, label));
  co_return std::nullopt;
}

QCoro::Task<AiOpResult> ChatAi::acceptBotReply(BotReplyIn in, RouteCaller) {
  if (in.heartbeat) {
    // The first field is true even for a refusal; the reason travels in the second.
    co_return AiOpResult{true, acceptAiLiveBeat(in.roomId, in.cid, in.dev, in.email, in.job, in.jobLabel, in.lvid,
                                                in.order, in.live, in.vid)};
  }
  const std::optional<QString> refused = co_await acceptGuestTurnReply(in.roomId, std::move(in.actions), in.cid,
                                                                       in.email, in.lvid, in.text, in.vid);
  co_return AiOpResult{true, refused};
}

std::optional<QString> ChatAi::guestSenderEmail(int64_t vid, const QString& roomId) const {
  // A vid of 0 stands for no device, so the host is not asked.
  if (vid == 0) return std::nullopt;
  return svc_.host().guestSenderEmail(static_cast<uint64_t>(vid), roomId);
}

QCoro::Task<void> ChatAi::_sendJobBeat(QString roomId, QString jobId, QString jobLabel, bool live) {
  json body = json::object();
  body["email"] = svc_.selfEmail().value_or(QString()).trimmed().toStdString();
  body["lvid"] = svc_.selfVid();
  body["dev"] = svc_.selfDeviceName().toStdString();
  // A non-blank job id with no order leads the receiver's acceptAiLiveBeat into its job branch,
  // where no cid is needed.
  body["job"] = jobId.toStdString();
  body["jobLabel"] = jobLabel.toStdString();
  body["live"] = live;
  try {
    co_await svc_.client().threadCall(roomId, QStringLiteral("POST"), QStringLiteral("/botreply?id=") + roomId, body);
  } catch (const std::exception& e) {
    // showJobLive starts this detached, so a failed send ends here as a log line and the beat is
    // not sent again.
    log(QStringLiteral("§6bf.2 job beat failed room=%1 job=%2: %3").arg(roomId, jobId, QString::fromUtf8(e.what())));
  }
}

}  // namespace torvane::app::chat
