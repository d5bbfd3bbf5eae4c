// The room collaboration's own pieces: the labels of bots and of this device's AI in a room, the
// proposals waiting for the user's answer, and the notes it leaves.
#include "app/chat/ai/room_collab.h"

#include "app/chat/chat_service.h"
#include "app/core/display_name.h"

namespace torvane::app::chat {

RoomCollab::RoomCollab(Deps deps) : deps_(std::move(deps)) {}

RoomCollab::~RoomCollab() = default;

// ---- bots ------------------------------------------------------------------------------------

QString RoomCollab::botLabelOf(const RoomBot& bot) const {
  // A bot without an owner is labelled as this account's own, and one without a device name by its
  // number: vid 7 becomes "device-7".
  const QString owner = bot.owner.isEmpty() ? deps_.svc.selfEmail().value_or(QString()) : bot.owner;
  const QString device = bot.device.isEmpty() ? QStringLiteral("device-%1").arg(bot.vid) : bot.device;
  return display_name::botDisplayName(owner, device);
}

std::pair<std::optional<QString>, std::optional<QString>> RoomCollab::executingBot(const ChatThread& room) const {
  const ChatService& svc = deps_.svc;
  // Decided before the room's bots are looked at: in guest mode the label names no device and the
  // badge is that of a borrowed AI.
  if (svc.guestMode()) {
    return {display_name::botDisplayName(svc.selfEmail().value_or(QString()), QStringLiteral("AI")),
            display_name::aiSourceBadge(QStringLiteral("borrowed"), QString())};
  }
  const int64_t me = svc.selfVid();
  const auto bot = std::find_if(room.bots.begin(), room.bots.end(), [me](const RoomBot& b) { return b.vid == me; });
  // An own id of 0 matches no bot, even one that holds 0 itself. `bot` may be end(), so it is read
  // below only when `found` is true.
  const bool found = me != 0 && bot != room.bots.end();
  QString owner = found ? bot->owner : QString();
  if (owner.isEmpty()) owner = svc.selfEmail().value_or(QString());
  QString device = found ? bot->device : QString();
  // The names fall back in turn: the room's entry, this device's name, then a fixed word, so the
  // label is not built from an empty device.
  if (device.isEmpty()) device = svc.selfDeviceName();
  if (device.isEmpty()) device = QStringLiteral("device");
  return {display_name::botDisplayName(owner, device),
          display_name::aiSourceBadge(found ? bot->ai : QStringLiteral("mine"), device)};
}

ChatMessage RoomCollab::botMessage(const ChatThread& t, const QString& text) const {
  ChatMessage m(ChatRole::assistant, text, now());
  if (t.isRoom) {
    const auto [label, badge] = executingBot(t);
    m.botLabel = label;
    m.botBadge = badge;
  }
  return m;
}

QString RoomCollab::orderLiveLabel(const QString& label, bool order) {
  return label + (order ? QStringLiteral(" · 지시 실행") : QStringLiteral(" · 질의 응답"));
}

// ---- proposals -------------------------------------------------------------------------------

void RoomCollab::propose(AiProposal p) {
  // Copied before `p` is moved into the map, as the timer below still needs it; createdAt is
  // copied for the same reason.
  const QString id = p.threadId;
  log(QStringLiteral("aiProposal 대기 room=%1 order=%2 targets=%3 len=%4")
          .arg(id, p.isOrder ? QStringLiteral("true") : QStringLiteral("false"), p.targets.join(QLatin1Char(',')))
          .arg(p.text.size()));
  const int64_t created = p.createdAt;
  // A thread holds one proposal at a time; a new one replaces the one still waiting.
  proposals_[id] = std::move(p);
  deps_.side.noteProposalsChanged();
  QTimer::singleShot(deps_.env.proposalLifeMs, [this, alive = std::weak_ptr<int>(life_), id, created] {
    // The timer can fire after this object is gone; `life_` has then expired and `this` must not
    // be touched.
    if (alive.expired()) return;
    auto it = proposals_.find(id);
    // The timer of a replaced proposal still fires. Comparing the creation time keeps it from
    // removing its successor.
    if (it != proposals_.end() && it->second.createdAt == created) {
      proposals_.erase(it);
      deps_.side.noteProposalsChanged();
    }
  });
}

std::optional<AiProposal> RoomCollab::proposalFor(const QString& threadId) {
  auto it = proposals_.find(threadId);
  if (it == proposals_.end()) return std::nullopt;
  // Checks the age itself rather than rely on the timer having fired. Times are in seconds and the
  // life in milliseconds, hence the division.
  if (now() - it->second.createdAt >= deps_.env.proposalLifeMs / 1000) {
    proposals_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void RoomCollab::postNote(const QString& threadId, const QString& text) {
  deps_.svc.store().postNote(threadId, text, now());
}

}  // namespace torvane::app::chat
