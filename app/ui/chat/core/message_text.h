#pragma once
// Message text without a scene: the token and fence patterns, the marks of plain text, the shown
// spans with their link ranges, and the QTextDocument they make (built with a cursor and char
// formats, never from markup).
#include <QColor>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <vector>

class QTextDocument;

namespace torvane::app::ui {

// Inline code (group 1), bold (group 2) or a web address (group 3); compiled once.
const QRegularExpression& messageTokenRe();
// A fenced block: the language (group 1) and the code (group 2); compiled once.
const QRegularExpression& messageFenceRe();

// Trailing punctuation and an unbalanced closing ")" or "]" off a web address.
QString trimTrailing(const QString& address);
// The address with its percent escapes decoded as UTF-8; unchanged when they do not decode.
QString prettyUrl(const QString& address);
// The distinct web addresses of a text in order of first appearance ("www." ones as https).
QStringList extractUrls(const QString& text);

// One stretch of a message: prose, or a fenced block with its language (empty when none).
struct MessagePiece {
  bool code = false;
  QString text;
  QString language;
  bool operator==(const MessagePiece&) const = default;
};
// Prose between fenced blocks (trimmed, empty stretches left out) and the blocks; without any
// fence the whole text, untrimmed.
std::vector<MessagePiece> splitFences(const QString& text);

struct MentionRange {
  int start = 0;
  int end = 0;
  bool me = false;  // the mention names the signed-in user
};

// What marks a character of plain text, the first that holds.
enum class TextMark { none, find, highlight, mentionMe, mention };

enum class SpanKind { plain, code, bold, link };

struct TextSpan {
  SpanKind kind = SpanKind::plain;
  TextMark mark = TextMark::none;  // plain spans only
  QString text;                    // as shown
  QString url;                     // links: the trimmed address
};

// Offsets in the shown text.
struct LinkSpanRange {
  int start = 0;
  int end = 0;
  QString url;
  bool operator==(const LinkSpanRange&) const = default;
};

struct SegmentLayout {
  // Nothing to decorate: the segment is shown as it is, without spans.
  bool plain = true;
  std::vector<TextSpan> spans;
  std::vector<LinkSpanRange> links;
  QString shownText() const;
};

struct SegmentInput {
  QString segment;
  QStringList highlights;  // the message's saved phrases
  QStringList findTerms;   // lower-case words
  QList<MentionRange> mentions;
};

SegmentLayout layoutSegment(const SegmentInput& in);

// Every occurrence of `needle` in `hay`, left to right, each search after the previous one.
std::vector<std::pair<int, int>> occurrences(const QString& hay, const QString& needle);

// True when the text holds a run of more than `limit` characters without white space: no line
// shows such a run whole, and breaking it only at word boundaries costs the toolkit time that
// grows with the square of the run; such text wraps anywhere.
bool hasLongUnbreakableRun(const QString& text, int limit = 512);

struct TextLook {
  QColor link;  // the accent colour
  QString headingFamily = QStringLiteral("SCDream");
  QString monoFamily = QStringLiteral("monospace");
  int basePixelSize = 14;
};
inline constexpr QRgb kFindMarkArgb = 0x66FFB020;
inline constexpr QRgb kHighlightMarkArgb = 0x55FF4D4D;
inline constexpr QRgb kMentionArgb = 0xFFFF9801;
inline constexpr QRgb kCodeSpanArgb = 0x14000000;

// Replaces the document's content with the segment's spans; the base font is the document's.
void writeSegment(QTextDocument& doc, const QString& segment, const SegmentLayout& layout, const TextLook& look);

}  // namespace torvane::app::ui
