/*
 * Turns the chat input's text, keys and image bytes into decisions that a caller applies. Mentions
 * run from the room's roster through the scan for an open "@" and the label filter to the text
 * replacement, which takes the position the scan found. Find splits a query into lower-cased
 * words, collects the indexes of the messages that hold all of them, then settles which hit stays
 * current. Only the caret tracker keeps state between calls. Text offsets count UTF-16 units.
 */
#include "app/ui/chat/core/composer_rules.h"

#include <QRegularExpression>
#include <algorithm>

#include "app/core/display_name.h"
#include "app/ui/chat/core/bubble_rules.h"

namespace torvane::app::ui::composer {

namespace {
bool isBlank(QChar c) { return QString(c).trimmed().isEmpty(); }
}  // namespace

std::vector<MentionTarget> roomMentionTargets(const chat::ChatThread& t, const QString& email, int64_t vid) {
  std::vector<MentionTarget> out;
  if (!t.isRoom) return out;
  const QStringList names = display_name::roomDisplayNames(t.members);
  for (qsizetype i = 0; i < t.members.size(); ++i) {
    const QString& e = t.members[i];
    const bool me = !email.isEmpty() && e.compare(email, Qt::CaseInsensitive) == 0;
    // The reader's own entry stays in the roster and is only tagged; a member without a display
    // name at this position falls back to the address.
    out.push_back({false, names.value(i, e), QStringLiteral("p:") + e, me ? QStringLiteral("me") : QString()});
  }
  for (const chat::RoomBot& b : t.bots) {
    QString label = b.device.trimmed();
    if (label.isEmpty()) label = QStringLiteral("device-%1").arg(b.vid);
    // An id of 0 matches no bot by id, and an empty e-mail matches no owner, so a bot with a blank
    // owner isn't taken for the reader's.
    const bool mine = (vid != 0 && b.vid == vid) ||
                      (!email.isEmpty() && b.owner.compare(email, Qt::CaseInsensitive) == 0);
    out.push_back({true, label, QStringLiteral("b:%1").arg(b.vid),
                   mine ? QStringLiteral("mine") : QStringLiteral("relay")});
  }
  return out;
}

// Scans back from the caret and gives up at the first blank. With "ab @ki" and the caret at 6 it
// returns 3; "a@b" gives none, because the "@" follows a letter.
std::optional<int> mentionAtBefore(const QString& text, int caret) {
  caret = std::clamp(caret, 0, static_cast<int>(text.size()));
  for (int i = caret - 1; i >= 0; --i) {
    const QChar c = text[i];
    if (c == QLatin1Char('@')) {
      if (i == 0 || isBlank(text[i - 1])) return i;
      return std::nullopt;
    }
    if (isBlank(c)) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<MentionTarget> mentionCandidates(const std::vector<MentionTarget>& roster, const QString& query,
                                             int limit) {
  std::vector<MentionTarget> out;
  const QString q = query.toLower();
  for (const MentionTarget& m : roster) {
    if (static_cast<int>(out.size()) >= limit) break;
    // An empty query is contained in every label, so the first `limit` entries come back in roster
    // order.
    if (m.label.toLower().contains(q)) out.push_back(m);
  }
  return out;
}

std::optional<TextEdit> pickMention(const QString& text, int at, int caret, const QString& label) {
  caret = std::clamp(caret, 0, static_cast<int>(text.size()));
  if (at < 0 || at > caret) return std::nullopt;
  const QString insert = QStringLiteral("@") + label + QLatin1Char(' ');
  TextEdit e;
  // Text after the caret is kept. "hi @ki" with `at` 3, caret 6 and label "Kim" becomes "hi @Kim "
  // with the caret at 8.
  e.text = text.left(at) + insert + text.mid(caret);
  e.caret = at + static_cast<int>(insert.size());
  return e;
}

QStringList findTermsOf(const QString& text) {
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  return text.toLower().split(blanks, Qt::SkipEmptyParts);
}

// Terms must already be lower-cased, as findTermsOf leaves them. One word may match the text and
// another an attachment's name. An empty list would match, which is why computeHits returns early
// on it.
bool findMatches(const chat::ChatMessage& m, const QStringList& terms) {
  if (m.role == chat::ChatRole::system) return false;
  QString hay = bubble::cleanText(m.text).toLower();
  for (const QString& a : m.attachments) {
    const QString seg = attachmentLabel(a);
    if (!seg.isEmpty()) hay += QLatin1Char(' ') + seg.toLower();
  }
  if (hay.trimmed().isEmpty()) return false;
  for (const QString& t : terms) {
    if (!hay.contains(t)) return false;
  }
  return true;
}

std::vector<int> computeHits(const std::vector<chat::ChatMessage>& messages, const QStringList& terms) {
  std::vector<int> out;
  if (terms.isEmpty()) return out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (findMatches(messages[i], terms)) out.push_back(static_cast<int>(i));
  }
  return out;
}

// With hits {2, 5, 9}, a previous message 5 gives position 1; a previous 4 is no longer a hit and
// gives 2, the last.
int keptHitIndex(const std::vector<int>& hits, int previousMessageIndex) {
  if (hits.empty()) return -1;
  const auto it = std::find(hits.begin(), hits.end(), previousMessageIndex);
  if (previousMessageIndex >= 0 && it != hits.end()) return static_cast<int>(it - hits.begin());
  return static_cast<int>(hits.size()) - 1;
}

QString sniffImageExt(const QByteArray& b) {
  auto at = [&](qsizetype off, const QByteArray& sig) {
    return b.size() >= off + sig.size() && b.mid(off, sig.size()) == sig;
  };
  if (at(0, QByteArray("\x42\x4D", 2))) return QStringLiteral("bmp");
  if (at(0, QByteArray("\x89\x50\x4E\x47", 4))) return QStringLiteral("png");
  if (at(0, QByteArray("\xFF\xD8\xFF", 3))) return QStringLiteral("jpg");
  if (at(0, QByteArray("\x47\x49\x46\x38", 4))) return QStringLiteral("gif");
  // RIFF also wraps other formats, so the tag at offset 8 has to agree.
  if (at(0, QByteArray("RIFF", 4)) && at(8, QByteArray("WEBP", 4))) return QStringLiteral("webp");
  return QStringLiteral("png");
}

// The order of the tests is the rule: the picker takes Enter before send can, while Shift+Enter
// falls through to a line break even with the picker open. Auto-repeat passes first, so a held
// Enter doesn't send again.
KeyAction keyAction(const KeyIn& in) {
  if (in.autoRepeat) return KeyAction::pass;
  const bool shift = in.modifiers.testFlag(Qt::ShiftModifier);
  const bool enter = in.key == Qt::Key_Return || in.key == Qt::Key_Enter;
  if (in.picker && (in.key == Qt::Key_Down || in.key == Qt::Key_Up))
    return in.key == Qt::Key_Down ? KeyAction::pickerNext : KeyAction::pickerPrevious;
  if (in.picker && (enter || in.key == Qt::Key_Tab) && !shift) return KeyAction::pick;
  if (in.key == Qt::Key_Escape)
    return in.picker ? KeyAction::closePicker : in.running ? KeyAction::stopTurn : KeyAction::pass;
  if (in.key == Qt::Key_V && (in.modifiers & (Qt::ControlModifier | Qt::MetaModifier))) return KeyAction::pasteNonText;
  if (enter && shift) return KeyAction::lineBreak;
  // During a composition Enter is left to the field, so it can't send half-composed text.
  if (enter && !in.preediting) return KeyAction::send;
  return KeyAction::pass;
}

// Consumes the composition's base and always stores the new text for the next call. "abc" growing
// to "abcd" with the caret still at 3 returns true; a selection or a change inside the text
// returns false.
bool CaretTrack::settle(const QString& text, int selStart, int selEnd) {
  QString base = lastText;
  if (composeBase && !composeBase->isEmpty()) base = *composeBase;
  composeBase.reset();
  const bool grewAtEnd = text.size() > base.size() && text.startsWith(base);
  const bool caretBeforeEnd = selStart == selEnd && selStart >= 0 && selStart < text.size();
  lastText = text;
  return grewAtEnd && caretBeforeEnd;
}

// Only the first change of a composition sets the base. An empty base marks one that didn't start
// at the end of the old text; settle then compares with `lastText`.
void CaretTrack::composing(const QString& text, int composeStart) {
  if (composeBase) return;
  if (composeStart == lastText.size() && text.startsWith(lastText))
    composeBase = lastText;
  else
    composeBase = QString();
}

QString attachmentLabel(const QString& path) {
  // Without a separator both searches give -1, so the whole name is kept. A path ending in one
  // yields an empty label.
  const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return path.mid(cut + 1);
}

QString quoteLabel(const chat::ChatQuote& q) {
  QString text = q.text;
  // The pair goes first, or each "\r\n" would turn into two blanks.
  text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  return q.speaker + QStringLiteral(": ") + text;
}

bool looksLikeImage(const QString& name) {
  const QString n = name.toLower();
  for (const char* ext : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}) {
    if (n.endsWith(QLatin1String(ext))) return true;
  }
  return false;
}

}  // namespace torvane::app::ui::composer
