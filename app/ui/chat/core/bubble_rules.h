#pragma once
// How one chat message is drawn, without a scene: the drawing choice, the own and AI-exchange
// flags, the frame, which contents show, the marks and header rows, the bubble menu's items,
// the process-message predicates and the time format. Texts come in the current language.
#include <QString>
#include <QStringList>
#include <vector>

#include "app/chat/store/chat_records.h"
#include "app/chat/engines/ai_engine.h"

namespace torvane::app::ui::bubble {

using chat::ChatMessage;
using chat::ChatRole;

// Removes U+0000..U+0008, U+000B, U+000C, U+000E..U+001F and U+007F; tab, LF and CR stay.
QString cleanText(const QString& text);

bool isFailureNotice(const QString& text);
bool isAutoSystemMsg(const ChatMessage& m);
// A greeting or room intro the app wrote, not an AI answer (nothing to regenerate).
bool isCannedIntro(const ChatMessage& m);
bool isBgNoticeMsg(const ChatMessage& m);
bool isProcessMsg(const ChatMessage& m);
QString processSummary(const ChatMessage& m);
bool processFailed(const ChatMessage& m);
// The folded line's text: "시스템 · " and the summary for an automatic follow-up.
QString processLine(const ChatMessage& m);

enum class Drawing { notice, process, nothing, bubble };
Drawing drawingFor(const ChatMessage& m);

struct Flags {
  bool own = false;
  bool otherPerson = false;
  bool aiExchange = false;
};
Flags flagsFor(const ChatMessage& m, const QString& userEmail);

// Colour roles, resolved to the palette by the view.
enum class Ink {
  none,
  orange,
  danger,
  dangerInk,
  noticeInk,
  successInk,
  accent,
  accentInk,
  textMuted,
  amberInk,
  amberWash,
  aiBorder,
  cardBorder,
  myBubble,
  panel,
  textSecondary
};

struct Border {
  Ink ink = Ink::none;
  double width = 0;
};
Border borderFor(const Flags& f, bool currentHit);
Ink backgroundFor(const Flags& f);

// A chip: its text, its text colour and its fill (the colour at `alpha` over nothing).
struct Chip {
  QString text;
  Ink ink = Ink::accent;
  Ink fill = Ink::accent;
  double alpha = 0.12;
  bool operator==(const Chip&) const = default;
};

std::vector<Chip> marksLine(const ChatMessage& m);
// The bot author line's chips after the label: the badge, then the kind chip.
std::vector<Chip> botAuthorChips(const ChatMessage& m);
QString aiOrderLine(const ChatMessage& m);
QString aiQueryLine(const ChatMessage& m);
QString orderChipText();
QString queryChipText();
QString rerunTag(const QString& modelLabel);

// The rows of a bubble that show, in their order.
enum class Content {
  orderHeader,
  queryHeader,
  botAuthor,
  rerunTag,
  marks,
  senderName,
  attachments,
  text,
  linkPreview,
  actionLog,
  guideButton,
  time
};
std::vector<Content> contentsFor(const ChatMessage& m, const Flags& f);

struct MenuItem {
  QString value;  // "copy" or "links"
  QString label;
};
// Empty when there is nothing to copy.
std::vector<MenuItem> menuItems(const QString& cleanedText);
QString copiedText();

// The action log's title for a number of steps.
QString actionLogTitle(qsizetype steps);

// The action log's icon of a tool step, by exact tool name: the icon set's name.
QString toolIcon(const QString& tool);

// The models an engine kind steps through, lightest first; empty for engines without one.
const QList<ModelChoice>& ladderFor(AiEngineKind kind);
// The model's colour: the top of a ladder of two or more notice, the one below it success,
// any other (or an id off the ladder) accent.
Ink tierInk(const QList<ModelChoice>& ladder, const QString& model);

// A chip of the action log: outlined, bold or semi-bold, with a tooltip.
struct LogChip {
  QString text;
  QString tooltip;
  Ink ink = Ink::accentInk;
  Ink outline = Ink::cardBorder;
  bool bold = false;
  bool operator==(const LogChip&) const = default;
};
LogChip modelChip(const QList<ModelChoice>& ladder, const QString& model, bool hasAction);
// A stored judgment ("R 작업지시 0.82") in the UI language.
QString shownJudgment(const QString& judgment);
LogChip judgeChip(const QString& judgment, bool hasAction);
// "<start label> →" when the turn started on another model; empty otherwise.
QString startModelText(const QList<ModelChoice>& ladder, const std::optional<QString>& from,
                       const std::optional<QString>& model);

struct ReasonLine {
  QString text;  // empty: no line
  Ink ink = Ink::textMuted;
  bool operator==(const ReasonLine&) const = default;
};
ReasonLine reasonLine(const std::optional<QString>& reason, bool suggested);

// Local hour and minute, "HH:mm".
QString fmtBubbleTime(qint64 epochSeconds);

}  // namespace torvane::app::ui::bubble
