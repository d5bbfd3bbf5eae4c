/*
 * Turns one chat message into the list models, chips, colours and texts its bubble is drawn from.
 * setMessage stores the message, cleans its text, then rebuilds the part list and the log chips
 * from the rules in the bubble namespace before it signals, so bindings read finished state. The
 * list models compare old and new content to keep delegates alive where they can. Colours are
 * worked out from the palette when read, so a theme change only needs signals. The guide handler,
 * model labeler and engine kind are hooks shared by all controllers.
 */
#include "app/ui/chat/bubble_controller.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJSValue>
#include <algorithm>

#include "app/core/display_name.h"
#include "app/ui/chat/chat_screen_envs.h"
#include "app/ui/chat/chat_text_env.h"
#include "app/ui/chat/core/message_text.h"
#include "app/ui/chat/event_texts.h"
#include "app/ui/kit/qo_theme.h"
#include "app/ui/kit/theme.h"

namespace torvane::app::ui {

namespace {

using bubble::Ink;

// Hook storage sits in a function-local static, built empty on first use, so it can be set at any
// point of start-up. The same goes for the two functions below; callers test the hook before
// calling it.
BubbleController::GuideHandler& guideHandler() {
  static BubbleController::GuideHandler h;
  return h;
}

std::function<QString(const QString&)>& modelLabeler() {
  static std::function<QString(const QString&)> f;
  return f;
}

std::function<AiEngineKind()>& engineKind() {
  static std::function<AiEngineKind()> f;
  return f;
}

// Maps the rules' ink names to the palette active at the moment of the call. Results shouldn't be
// stored across a theme change. Ink::none gives a valid colour with alpha 0, so it stays invisible
// whatever alpha a chip multiplies in.
QColor colorOf(Ink ink) {
  switch (ink) {
    case Ink::none: return QColor(Qt::transparent);
    case Ink::orange: return QColor::fromRgba(kBrandOrange);
    case Ink::danger: return QoColors::danger();
    case Ink::dangerInk: return QoColors::dangerInk();
    case Ink::noticeInk: return QoColors::noticeInk();
    case Ink::successInk: return QoColors::successInk();
    case Ink::accent: return QoColors::accent();
    case Ink::accentInk: return QoColors::accentInk();
    case Ink::textMuted: return QoColors::textMuted();
    case Ink::amberInk: return QColor::fromRgba(QoPalette::active().aiInk);
    case Ink::amberWash: return QoColors::aiSoft();
    case Ink::aiBorder: return QoColors::aiBorder();
    case Ink::cardBorder: return QoColors::cardBorder();
    case Ink::myBubble: return QoColors::myBubble();
    case Ink::panel: return QoColors::panel();
    case Ink::textSecondary: return QoColors::textSecondary();
  }
  return {};
}

// These strings reach QML through NameRole, contents() and the keys of shows(), so renaming one
// means changing the QML that reads it. A new Content value needs a case here and in partOf.
const char* contentName(bubble::Content c) {
  using bubble::Content;
  switch (c) {
    case Content::orderHeader: return "orderHeader";
    case Content::queryHeader: return "queryHeader";
    case Content::botAuthor: return "botAuthor";
    case Content::rerunTag: return "rerunTag";
    case Content::marks: return "marks";
    case Content::senderName: return "senderName";
    case Content::attachments: return "attachments";
    case Content::text: return "text";
    case Content::linkPreview: return "linkPreview";
    case Content::actionLog: return "actionLog";
    case Content::guideButton: return "guideButton";
    case Content::time: return "time";
  }
  return "";
}

}  // namespace

QColor inkColor(Ink ink) { return colorOf(ink); }

// ---- the parts -------------------------------------------------------------------------------

namespace {
// The enum twin of contentName, for delegates that choose by PartRole. A value without a case
// falls back to TextPart.
BubbleParts::Part partOf(bubble::Content c) {
  using bubble::Content;
  switch (c) {
    case Content::orderHeader: return BubbleParts::OrderHeaderPart;
    case Content::queryHeader: return BubbleParts::QueryHeaderPart;
    case Content::botAuthor: return BubbleParts::BotAuthorPart;
    case Content::rerunTag: return BubbleParts::RerunTagPart;
    case Content::marks: return BubbleParts::MarksPart;
    case Content::senderName: return BubbleParts::SenderNamePart;
    case Content::attachments: return BubbleParts::AttachmentsPart;
    case Content::text: return BubbleParts::TextPart;
    case Content::linkPreview: return BubbleParts::LinkPreviewPart;
    case Content::actionLog: return BubbleParts::ActionLogPart;
    case Content::guideButton: return BubbleParts::GuideButtonPart;
    case Content::time: return BubbleParts::TimePart;
  }
  return BubbleParts::TextPart;
}
}  // namespace

int BubbleParts::rowCount(const QModelIndex& parent) const {
  // A valid parent asks for the children of a row, and a flat list has none.
  return parent.isValid() ? 0 : static_cast<int>(parts_.size());
}

QVariant BubbleParts::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(parts_.size())) return {};
  const bubble::Content c = parts_[static_cast<size_t>(index.row())];
  if (role == PartRole) return partOf(c);
  if (role == NameRole) return QString::fromLatin1(contentName(c));
  return {};
}

QHash<int, QByteArray> BubbleParts::roleNames() const { return {{PartRole, "part"}, {NameRole, "name"}}; }

// Changes the list by single row removals and insertions instead of a reset. For old [senderName,
// text, time] and new [text, linkPreview, time], text and time are kept, row 0 is removed and
// linkPreview is inserted at row 1.
void BubbleParts::set(std::vector<bubble::Content> parts) {
  if (parts == parts_) return;
  // Rows both lists hold (their longest common run) stay, with the parts made for them: a row
  // the list reuses for another message keeps its text and time and makes only what differs.
  const size_t n = parts_.size(), m = parts.size();
  // common[i][j] is the length of the longest sequence shared, in order, by the old parts from i
  // on and the new parts from j on. The extra last row and column stay 0 for an exhausted list,
  // and the loops run backwards because each cell reads its neighbours at i + 1 and j + 1.
  std::vector<std::vector<int>> common(n + 1, std::vector<int>(m + 1, 0));
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      common[i][j] = parts_[i] == parts[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
  // Walks both lists from the front and marks one best match. On a mismatch it skips the side
  // whose rest still shares more; a tie skips the old part. In the example above, senderName is
  // skipped because 2 parts remain shared without it, against 1 without the new text.
  std::vector<bool> keepOld(n, false), keepNew(m, false);
  for (size_t i = 0, j = 0; i < n && j < m;) {
    if (parts_[i] == parts[j]) {
      keepOld[i++] = true;
      keepNew[j++] = true;
    } else if (common[i + 1][j] >= common[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  // Removal runs from the back, so erasing row i doesn't shift the rows still to be visited and i
  // remains the right row number to announce.
  for (size_t i = n; i-- > 0;) {
    if (keepOld[i]) continue;
    const int row = static_cast<int>(i);
    beginRemoveRows({}, row, row);
    parts_.erase(parts_.begin() + static_cast<std::ptrdiff_t>(i));
    endRemoveRows();
  }
  // Insertion runs from the front: when j is reached, rows 0 to j - 1 already match the new list,
  // so j is the part's final row.
  for (size_t j = 0; j < m; ++j) {
    if (keepNew[j]) continue;
    const int row = static_cast<int>(j);
    beginInsertRows({}, row, row);
    parts_.insert(parts_.begin() + static_cast<std::ptrdiff_t>(j), parts[j]);
    endInsertRows();
  }
}

// ---- the pieces ------------------------------------------------------------------------------

int MessagePieceRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(pieces_.size());
}

QVariant MessagePieceRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(pieces_.size()) || role != PieceRole) return {};
  const MessagePiece& p = pieces_[static_cast<size_t>(index.row())];
  return QVariantMap{{QStringLiteral("code"), p.code},
                     {QStringLiteral("text"), p.text},
                     {QStringLiteral("language"), p.language}};
}

// The role is called modelData, so a delegate reads each piece's map under the name QML gives the
// items of a plain list.
QHash<int, QByteArray> MessagePieceRows::roleNames() const { return {{PieceRole, "modelData"}}; }

void MessagePieceRows::set(std::vector<MessagePiece> next) {
  // Prose takes a new text in place; a code block is made anew (its Copy shows its own state).
  const bool prose = std::equal(next.begin(), next.end(), pieces_.begin(), pieces_.end(),
                                [](const MessagePiece& a, const MessagePiece& b) { return !a.code && !b.code; });
  // The comparison also fails when the lengths differ, so a piece added or removed resets the
  // list, just as a code block on either side does. Two prose pieces replaced by two others go on
  // to the loop below.
  if (!prose) {
    beginResetModel();
    pieces_ = std::move(next);
    endResetModel();
    return;
  }
  // Both lists have the same length here, so next's index is valid in pieces_. Only rows that
  // differ are announced, and their delegates stay.
  for (size_t i = 0; i < next.size(); ++i) {
    if (next[i] == pieces_[i]) continue;
    pieces_[i] = std::move(next[i]);
    emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)), {PieceRole});
  }
}

void MessagePieces::setText(const QString& text) {
  // textSet_ lets the first call through even when its text equals the initial one, so the rows
  // get split at least once.
  if (textSet_ && text == text_) return;
  textSet_ = true;
  text_ = text;
  rows_.set(splitFences(text));
  emit textChanged();
}

// ---- the chips -------------------------------------------------------------------------------

int BubbleChips::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(chips_.size());
}

QVariant BubbleChips::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(chips_.size())) return {};
  const bubble::Chip& c = chips_[static_cast<size_t>(index.row())];
  switch (role) {
    case TextRole: return c.text;
    case InkRole: return colorOf(c.ink);
    case FillRole: {
      QColor fill = colorOf(c.fill);
      // The chip's alpha scales the colour's own instead of replacing it: a fill at 0.5 with a
      // chip alpha of 0.5 ends at 0.25, and a transparent fill stays at 0.
      fill.setAlphaF(fill.alphaF() * c.alpha);
      return fill;
    }
    default: return {};
  }
}

QHash<int, QByteArray> BubbleChips::roleNames() const {
  return {{TextRole, "chipText"}, {InkRole, "chipInk"}, {FillRole, "chipFill"}};
}

void BubbleChips::set(std::vector<bubble::Chip> chips) {
  if (chips == chips_) return;
  beginResetModel();
  chips_ = std::move(chips);
  endResetModel();
}

// Chips store ink names, not colours, so after a palette change views only have to read the two
// colour roles again. An empty list is skipped because its last row would be -1.
void BubbleChips::repaint() {
  if (!chips_.empty()) emit dataChanged(index(0), index(static_cast<int>(chips_.size()) - 1), {InkRole, FillRole});
}

void BubbleLogChip::set(const bubble::LogChip& chip) {
  if (chip == chip_) return;
  chip_ = chip;
  emit changed();
}

// ---- the bubble ------------------------------------------------------------------------------

BubbleController::BubbleController(QObject* parent)
    : QObject(parent), parts_(this), marks_(this), botChips_(this), modelChip_(this), judgeChip_(this) {
  // Passing this as context ends the connection with the controller. The chips and the ink
  // properties compute their colours on read, so nothing is rebuilt here. The signals of the two
  // log chips are raised directly because their set() stays silent for an unchanged chip.
  connect(&Theme::instance(), &Theme::paletteChanged, this, [this] {
    marks_.repaint();
    botChips_.repaint();
    emit modelChip_.changed();
    emit judgeChip_.changed();
    emit inkChanged();
    emit controlsChanged();
  });
}

void BubbleController::setGuideHandler(GuideHandler h) { guideHandler() = std::move(h); }
void BubbleController::setModelLabeler(std::function<QString(const QString&)> f) { modelLabeler() = std::move(f); }
void BubbleController::setEngineKind(std::function<AiEngineKind()> f) { engineKind() = std::move(f); }

const QList<ModelChoice>& BubbleController::ladder() {
  // Backs the returned reference while no engine-kind hook is set. With a hook, the kind is asked
  // for on each call.
  static const QList<ModelChoice> none;
  return engineKind() ? bubble::ladderFor(engineKind()()) : none;
}

// Takes either a ChatMessage or a map or JS object in the stored form. There is no check for an
// equal message, so each call rebuilds and signals; the models' own comparisons keep the unchanged
// rows.
void BubbleController::setMessage(const QVariant& m) {
  message_ = m;
  if (m.metaType() == QMetaType::fromType<chat::ChatMessage>()) {
    msg_ = m.value<chat::ChatMessage>();
  } else {
    // A message written out in its stored form (QML's own messages, the gallery).
    const QVariantMap map = m.metaType() == QMetaType::fromType<QJSValue>() ? m.value<QJSValue>().toVariant().toMap()
                                                                            : m.toMap();
    const QByteArray raw = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
    // Parsing is told not to throw: text it can't read comes back as a non-object, and the message
    // is then a default one.
    const chat::json j = chat::json::parse(raw.constData(), raw.constData() + raw.size(), nullptr, false);
    msg_ = j.is_object() ? chat::ChatMessage::fromJson(j) : chat::ChatMessage();
    // The pending state comes from the map's queued entry; without that entry it is false.
    msg_.pending = map.value(QStringLiteral("queued")).toBool();
  }
  // Event messages show the text eventText makes for them, others their own. Cleaning happens
  // after that choice, so both go through it.
  cleaned_ = bubble::cleanText(eventText(msg_).value_or(msg_.text));
  rebuildParts();
  rebuildLogChips();
  emit messageChanged();
  emit viewerChanged();
  emit inkChanged();
  emit controlsChanged();
}

void BubbleController::setCurrentHit(bool v) {
  if (currentHit_ == v) return;
  currentHit_ = v;
  emit currentHitChanged();
  // The border rule takes currentHit_, so the colours have to be read again too.
  emit inkChanged();
}

ChatTextEnv& BubbleController::textEnv() const {
  // Looked up on first use and kept for later calls, not fetched in the constructor.
  if (!text_) text_ = &chatTextOf(this);
  return *text_;
}

QString BubbleController::userEmail() const {
  // An address that was set wins over the store's, even if it is empty. Without either, the result
  // is an empty string.
  if (userEmailSet_) return userEmail_;
  const MessageTextStore* s = textEnv().store();
  return s ? s->userEmail() : QString();
}

void BubbleController::setUserEmail(const QString& e) {
  userEmail_ = e;
  userEmailSet_ = true;
  // Parts come before the signals, so a binding that wakes up on them finds the list already
  // rebuilt for the new viewer.
  rebuildParts();
  emit userEmailChanged();
  emit viewerChanged();
  emit inkChanged();
}

// Gives the same answer as drawingKind, as a string; a new kind of drawing has to be added to
// both. The bubble case leaves the switch and shares the final return.
QString BubbleController::drawing() const {
  switch (bubble::drawingFor(msg_)) {
    case bubble::Drawing::notice: return QStringLiteral("notice");
    case bubble::Drawing::process: return QStringLiteral("process");
    case bubble::Drawing::nothing: return QStringLiteral("nothing");
    case bubble::Drawing::bubble: break;
  }
  return QStringLiteral("bubble");
}

BubbleController::Drawing BubbleController::drawingKind() const {
  switch (bubble::drawingFor(msg_)) {
    case bubble::Drawing::notice: return NoticeDrawing;
    case bubble::Drawing::process: return ProcessDrawing;
    case bubble::Drawing::nothing: return NothingDrawing;
    case bubble::Drawing::bubble: break;
  }
  return BubbleDrawing;
}

QColor BubbleController::noticeFill() const {
  // Fill and ink test the same notice text, so a failure gets both danger colours and any other
  // notice gets orange with the notice ink.
  return QoColors::tint(colorOf(bubble::isFailureNotice(msg_.text) ? Ink::danger : Ink::orange));
}
QColor BubbleController::noticeInk() const {
  return colorOf(bubble::isFailureNotice(msg_.text) ? Ink::dangerInk : Ink::noticeInk);
}
QColor BubbleController::background() const { return colorOf(bubble::backgroundFor(flags())); }
QColor BubbleController::borderColor() const { return colorOf(bubble::borderFor(flags(), currentHit_).ink); }
QColor BubbleController::timeInk() const { return own() ? QoColors::myBubbleTime() : QoColors::textMuted(); }

QColor BubbleController::processFill() const {
  // Failure is tested first, so a failed automatic message shows danger, not orange. processInk
  // keeps the same order, or fill and ink would stop matching.
  if (bubble::processFailed(msg_)) return QoColors::tint(QoColors::danger());
  if (bubble::isAutoSystemMsg(msg_)) return QoColors::tint(colorOf(Ink::orange));
  return QoColors::tint(QoColors::textMuted());
}
QColor BubbleController::processInk() const {
  if (bubble::processFailed(msg_)) return QoColors::dangerInk();
  if (bubble::isAutoSystemMsg(msg_)) return QoColors::noticeInk();
  return QoColors::textSecondary();
}

// Chips are filled before the part list changes, because a row inserted by parts_.set may build
// its delegate at once and read them. A part that isn't present gets an empty chip list, which
// clears what an earlier message left.
void BubbleController::rebuildParts() {
  std::vector<bubble::Content> parts = bubble::contentsFor(msg_, flags());
  const auto has = [&](bubble::Content c) { return std::find(parts.begin(), parts.end(), c) != parts.end(); };
  marks_.set(has(bubble::Content::marks) ? bubble::marksLine(msg_) : std::vector<bubble::Chip>());
  botChips_.set(has(bubble::Content::botAuthor) ? bubble::botAuthorChips(msg_) : std::vector<bubble::Chip>());
  // Moved from last, since has() reads parts by reference.
  parts_.set(std::move(parts));
}

void BubbleController::rebuildLogChips() {
  // Stands for no chip: empty texts and no ink. It replaces the old chip when the new message has
  // no model or judgment, or an empty one.
  const bubble::LogChip none{{}, {}, Ink::none, Ink::none, false};
  modelChip_.set(msg_.model && !msg_.model->isEmpty() ? bubble::modelChip(ladder(), *msg_.model, modelControl_) : none);
  judgeChip_.set(msg_.judgment && !msg_.judgment->isEmpty() ? bubble::judgeChip(*msg_.judgment, judgeControl_) : none);
}

bool BubbleController::showsText() const {
  const std::vector<bubble::Content> parts = bubble::contentsFor(msg_, flags());
  return std::find(parts.begin(), parts.end(), bubble::Content::text) != parts.end();
}

QStringList BubbleController::contents() const {
  QStringList out;
  for (const bubble::Content c : bubble::contentsFor(msg_, flags())) out << QString::fromLatin1(contentName(c));
  return out;
}

// Holds only parts that are present, each as true: contents of text and time give two entries. A
// missing key reads as undefined in QML, which counts as false.
QVariantMap BubbleController::shows() const {
  QVariantMap out;
  for (const QString& c : contents()) out.insert(c, true);
  return out;
}

QString BubbleController::headerChip() const {
  if (msg_.kind == QStringLiteral("ai_query")) return bubble::queryChipText();
  if (msg_.kind == QStringLiteral("ai_order")) return bubble::orderChipText();
  return {};
}

QString BubbleController::headerLine() const {
  if (msg_.kind == QStringLiteral("ai_query")) return bubble::aiQueryLine(msg_);
  if (msg_.kind == QStringLiteral("ai_order")) return bubble::aiOrderLine(msg_);
  return {};
}

QString BubbleController::rerunTag() const {
  if (!msg_.modelRedo) return {};
  // Without a labeler the stored model value is shown as it is; model() falls back the same way.
  const auto& f = modelLabeler();
  return bubble::rerunTag(f ? f(*msg_.modelRedo) : *msg_.modelRedo);
}

QString BubbleController::senderName() const { return display_name::shortDisplayName(sender()); }

QString BubbleController::firstUrl() const {
  const QStringList urls = extractUrls(cleanedText());
  return urls.isEmpty() ? QString() : urls.first();
}

QVariantList BubbleController::actions() const {
  QVariantList out;
  for (const auto& a : msg_.actions)
    out << QVariantMap{{QStringLiteral("tool"), a.tool},
                       {QStringLiteral("icon"), bubble::toolIcon(a.tool)},
                       {QStringLiteral("detail"), bubble::cleanText(a.detail)}};
  return out;
}

QString BubbleController::model() const {
  if (!msg_.model) return {};
  const auto& f = modelLabeler();
  return f ? f(*msg_.model) : *msg_.model;
}

void BubbleController::setModelControl(bool v) {
  if (v == modelControl_) return;
  modelControl_ = v;
  // Rebuilds both chips, but the judge chip doesn't depend on modelControl_ and its set() drops an
  // equal value without a signal.
  rebuildLogChips();
  emit controlsChanged();
}

void BubbleController::setJudgeControl(bool v) {
  if (v == judgeControl_) return;
  judgeControl_ = v;
  rebuildLogChips();
  emit controlsChanged();
}

QColor BubbleController::reasonInk() const {
  return colorOf(bubble::reasonLine(msg_.modelWhy, msg_.modelSuggested).ink);
}

void BubbleController::pressModelChip() {
  // Repeats the test for a non-empty model from rebuildLogChips and adds the control flag, so a
  // press on a chip that is empty or only informative asks for nothing.
  if (modelControl_ && msg_.model && !msg_.model->isEmpty()) emit modelControlRequested();
}

void BubbleController::pressJudgeChip() {
  if (judgeControl_ && msg_.judgment && !msg_.judgment->isEmpty()) emit judgeControlRequested();
}

// An empty label counts as missing and the action itself is shown; without an action the result is
// empty.
QString BubbleController::guideLabel() const {
  if (msg_.guideActionLabel && !msg_.guideActionLabel->isEmpty()) return *msg_.guideActionLabel;
  return msg_.guideAction.value_or(QString());
}

QVariantList BubbleController::menuItems() const {
  QVariantList out;
  for (const auto& it : bubble::menuItems(cleanedText()))
    out << QVariantMap{{QStringLiteral("value"), it.value}, {QStringLiteral("label"), it.label}};
  return out;
}

// Returns the confirmation to show, or an empty string when nothing was copied: an unknown value,
// copy on an empty text, or links on a text without any.
QString BubbleController::choose(const QString& value) const {
  const QString text = cleanedText();
  if (value == QStringLiteral("copy") && !text.isEmpty()) {
    textEnv().copy(text);
  } else if (value == QStringLiteral("links")) {
    const QStringList urls = extractUrls(text);
    if (urls.isEmpty()) return {};
    // Several links go to the clipboard as one text, one per line, in the order extractUrls gives.
    textEnv().copy(urls.join(QLatin1Char('\n')));
  } else {
    return {};
  }
  return bubble::copiedText();
}

void BubbleController::pressGuide() const {
  // Does nothing unless the message has an action and a handler is set. The first call fetches the
  // shared hook, the second runs it.
  if (msg_.guideAction && guideHandler()) guideHandler()(*msg_.guideAction);
}

}  // namespace torvane::app::ui
