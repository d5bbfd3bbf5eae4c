#pragma once
// The composer's rules without a scene: the key table, the "@" mention scan, the mention roster
// and picking, find's matching, the caret repair's decisions, the pasted image's type and the chip
// labels.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "app/chat/store/chat_records.h"

namespace torvane::app::ui::composer {

// One entry of a room's mention roster.
struct MentionTarget {
  bool bot = false;
  QString label;
  QString key;  // "p:" + e-mail, "b:" + virtual id
  QString tag;  // "me", "mine", "relay" or empty
  bool operator==(const MentionTarget&) const = default;
};

// The roster of a room: members (labels from the room's display names), then bots; empty for a
// thread that is not a room.
std::vector<MentionTarget> roomMentionTargets(const chat::ChatThread& t, const QString& email, int64_t vid);

// The "@" that starts the mention being typed before `caret`, or none.
std::optional<int> mentionAtBefore(const QString& text, int caret);
// The first `limit` roster entries whose lower-cased label contains `query` (lower-cased).
std::vector<MentionTarget> mentionCandidates(const std::vector<MentionTarget>& roster, const QString& query,
                                             int limit = 8);

struct TextEdit {
  QString text;
  int caret = 0;
};
// Replaces "@" at `at` up to `caret` by "@", the label and a blank; none when `at` is not at or
// before the caret.
std::optional<TextEdit> pickMention(const QString& text, int at, int caret, const QString& label);

// Find: the words of a search, and whether a message holds every one.
QStringList findTermsOf(const QString& text);
bool findMatches(const chat::ChatMessage& m, const QStringList& terms);
std::vector<int> computeHits(const std::vector<chat::ChatMessage>& messages, const QStringList& terms);
// The position in `hits` for the current hit after a recomputation: the same message when it
// is still a hit, else the newest hit, -1 without hits.
int keptHitIndex(const std::vector<int>& hits, int previousMessageIndex);

// The file extension for image bytes: bmp, png, jpg, gif or webp; png for anything else.
QString sniffImageExt(const QByteArray& bytes);

// The caret repair's base: what the composer held before the latest change outside a
// composition (the composition's start text when one just ended).
struct CaretTrack {
  QString lastText;
  std::optional<QString> composeBase;
  // A change outside a composition; true when the caret stands before the end of text that
  // grew at its end, so it should go to the end after the next frame.
  bool settle(const QString& text, int selStart, int selEnd);
  // A change during a composition whose range starts at `composeStart`.
  void composing(const QString& text, int composeStart);
};

// What a key pressed in the composer does.
enum class KeyAction {
  pass,        // the field's own
  pickerNext,  // the mention picker's next or previous entry
  pickerPrevious,
  pick,  // the picker's entry
  closePicker,
  stopTurn,      // the thread's running turn or pending AI query
  pasteNonText,  // clipboard files or an image, else the field's own paste
  lineBreak,     // replaces the selection
  send
};
struct KeyIn {
  int key = 0;  // Qt::Key
  Qt::KeyboardModifiers modifiers;
  bool autoRepeat = false;
  bool picker = false;      // the mention picker shows
  bool preediting = false;  // an input method composes
  bool running = false;     // a turn runs or an AI query waits in the thread
};
KeyAction keyAction(const KeyIn& in);

// A chip's label: the last path segment of an attachment; a quote's "author: text" on one line.
QString attachmentLabel(const QString& path);
QString quoteLabel(const chat::ChatQuote& q);
bool looksLikeImage(const QString& name);

}  // namespace torvane::app::ui::composer
