#pragma once
// "@" mentions of a room's members and bots: the roster of a room, finding the targets a text
// mentions, whether a room holds an unread mention of the user, and the ranges the message
// painter marks.
#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <vector>

#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

struct MentionTarget {
  bool isBot = false;
  QString label;  // what follows "@"
  QString key;    // "p:" + member text, "b:" + vid
  QString tag;    // members: "me" or ""; bots: "mine" or "relay"
  bool operator==(const MentionTarget&) const = default;
};

namespace mentions {

std::vector<MentionTarget> roomMentionTargets(const ChatThread& room, const std::optional<QString>& email,
                                              const std::optional<int64_t>& vid);
// The targets mentioned, each once, in order of first mention.
std::vector<MentionTarget> scanMentions(const QString& text, const std::vector<MentionTarget>& targets);
bool mentionsAnyBot(const QString& text, const std::vector<MentionTarget>& targets);
bool unreadMentionsMe(const ChatThread& room, const std::optional<QString>& email);

}  // namespace mentions

// The roster of the room on screen, for the message painter.
class MentionPaint {
 public:
  // True when the roster or the user's name changed.
  static bool setRoom(const ChatThread* room, const std::optional<QString>& email, const std::optional<int64_t>& vid);
  // [start of "@", end of the label, 1 when it names the user], every mention counted.
  static std::vector<std::array<int, 3>> ranges(const QString& text);
  static const std::vector<MentionTarget>& roster() { return roster_; }
  static const QString& selfName() { return selfName_; }

 private:
  static inline std::vector<MentionTarget> roster_;
  static inline QString selfName_;
};

}  // namespace torvane::app::chat
