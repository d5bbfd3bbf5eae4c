/*
 * Finds "@" mentions in message text by matching it against a room's roster. roomMentionTargets
 * turns members and bots into targets, and a single walk over the text serves both uses:
 * scanMentions collects the distinct targets, while MentionPaint::ranges records the span of each
 * mention. mentionsAnyBot and unreadMentionsMe build on scanMentions. MentionPaint keeps one
 * roster and the user's short name in static members, so setRoom must have stored a room before
 * ranges can yield spans.
 */
#include "app/chat/rooms/mentions.h"

#include <algorithm>
#include <functional>

#include "app/core/display_name.h"

namespace torvane::app::chat {

namespace {

bool isMentionPunct(QChar c) {
  static const QString kPunct = QStringLiteral(",.!?;:)]}\"'");
  return kPunct.contains(c);
}

bool isBoundary(QChar c) { return c.isSpace() || isMentionPunct(c); }

// Walks the text; `hit` gets the target and the span of each mention.
void walkMentions(const QString& text, const std::vector<MentionTarget>& targets,
                  const std::function<void(const MentionTarget&, int, int)>& hit) {
  if (text.isEmpty() || targets.empty()) return;
  std::vector<const MentionTarget*> sorted;
  for (const MentionTarget& t : targets) sorted.push_back(&t);
  // Longest label first, so "@Ann Lee" is taken as Ann Lee even when Ann is a target too. The sort
  // is stable: of equal labels the earlier target wins, which in a roomMentionTargets roster puts
  // members before bots.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const MentionTarget* a, const MentionTarget* b) { return a->label.size() > b->label.size(); });
  int i = 0;
  const int n = static_cast<int>(text.size());
  while (i < n) {
    // An "@" counts only at the start of the text or after a space or listed punctuation, so the
    // one inside "ann@host" starts no mention.
    if (text[i] != QLatin1Char('@') || (i > 0 && !isBoundary(text[i - 1]))) {
      ++i;
      continue;
    }
    const MentionTarget* found = nullptr;
    for (const MentionTarget* t : sorted) {
      if (t->label.isEmpty()) continue;
      if (i + 1 + t->label.size() > n) continue;
      if (QStringView(text).mid(i + 1, t->label.size()) == t->label) {
        found = t;
        break;
      }
    }
    if (!found) {
      ++i;
      continue;
    }
    // `end` is one past the label. The label must stop at a boundary or at the end of the text, so
    // "@Annie" does not mention Ann.
    const int end = i + 1 + static_cast<int>(found->label.size());
    if (end < n && !isBoundary(text[end])) {
      ++i;
      continue;
    }
    hit(*found, i, end);
    i = end;
  }
}

}  // namespace

namespace mentions {

std::vector<MentionTarget> roomMentionTargets(const ChatThread& room, const std::optional<QString>& email,
                                              const std::optional<int64_t>& vid) {
  std::vector<MentionTarget> out;
  if (!room.isRoom) return out;
  // Names are matched to members by index. value(i) gives an empty string past the end of the
  // list, and the walk skips empty labels.
  const QStringList names = display_name::roomDisplayNames(room.members);
  for (int i = 0; i < room.members.size(); ++i) {
    const QString& m = room.members[i];
    const bool me = email && m.compare(*email, Qt::CaseInsensitive) == 0;
    out.push_back({false, names.value(i), QStringLiteral("p:") + m, me ? QStringLiteral("me") : QString()});
  }
  for (const RoomBot& b : room.bots) {
    const QString device = b.device.trimmed();
    const QString label = device.isEmpty() ? QStringLiteral("device-%1").arg(b.vid) : device;
    const bool mine = (vid && b.vid == *vid) ||
                      (email && !b.owner.isEmpty() && b.owner.compare(*email, Qt::CaseInsensitive) == 0);
    out.push_back({true, label, QStringLiteral("b:%1").arg(b.vid),
                   mine ? QStringLiteral("mine") : QStringLiteral("relay")});
  }
  return out;
}

std::vector<MentionTarget> scanMentions(const QString& text, const std::vector<MentionTarget>& targets) {
  std::vector<MentionTarget> out;
  walkMentions(text, targets, [&](const MentionTarget& t, int, int) {
    // Duplicates are judged by key, not label, since the key is what identifies a member or bot.
    if (std::none_of(out.begin(), out.end(), [&](const MentionTarget& o) { return o.key == t.key; })) out.push_back(t);
  });
  return out;
}

bool mentionsAnyBot(const QString& text, const std::vector<MentionTarget>& targets) {
  const auto hit = scanMentions(text, targets);
  return std::any_of(hit.begin(), hit.end(), [](const MentionTarget& t) { return t.isBot; });
}

// Tests the last `unread` messages that are not system messages. With 10 such messages and 3
// unread, the scan covers indexes 7 to 9; when the count exceeds the messages held, it starts at
// 0.
bool unreadMentionsMe(const ChatThread& room, const std::optional<QString>& email) {
  if (!room.isRoom || !email || email->isEmpty()) return false;
  const int64_t unread = room.unreadCount();
  if (unread <= 0) return false;
  const QString name = display_name::shortDisplayName(*email);
  if (name.isEmpty()) return false;
  std::vector<const ChatMessage*> visible;
  for (const ChatMessage& m : room.messages)
    if (m.role != ChatRole::system) visible.push_back(&m);
  const std::vector<MentionTarget> me = {{false, name, QStringLiteral("p:") + *email, QString()}};
  const size_t from = visible.size() > static_cast<size_t>(unread) ? visible.size() - static_cast<size_t>(unread) : 0;
  for (size_t i = from; i < visible.size(); ++i)
    if (!scanMentions(visible[i]->text, me).empty()) return true;
  return false;
}

}  // namespace mentions

// A null pointer or a thread that is no room clears both the roster and the name. The new values
// are compared before they are stored, so setting the same state again returns false.
bool MentionPaint::setRoom(const ChatThread* room, const std::optional<QString>& email,
                           const std::optional<int64_t>& vid) {
  std::vector<MentionTarget> roster;
  QString self;
  if (room && room->isRoom) {
    roster = mentions::roomMentionTargets(*room, email, vid);
    if (email) self = display_name::shortDisplayName(*email);
  }
  if (roster == roster_ && self == selfName_) return false;
  roster_ = std::move(roster);
  selfName_ = std::move(self);
  return true;
}

std::vector<std::array<int, 3>> MentionPaint::ranges(const QString& text) {
  std::vector<std::array<int, 3>> out;
  walkMentions(text, roster_, [&](const MentionTarget& t, int start, int end) {
    // With Ann as the user, "hi @Ann, ok" gives {3, 7, 1}. A bot that shares the user's label gets
    // 0.
    out.push_back({start, end, !t.isBot && t.label == selfName_ ? 1 : 0});
  });
  return out;
}

}  // namespace torvane::app::chat
