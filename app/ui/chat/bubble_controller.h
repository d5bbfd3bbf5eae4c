#pragma once
// One message as its bubble draws it: the message (its stored form) in, the drawing choice,
// frame colours, the rows in order and their texts out. The bubble menu's copying and the
// guide button go through ChatTextEnv's clipboard and an injected guide handler.
#include <QAbstractListModel>
#include <QColor>
#include <QObject>
#include <QQmlComponent>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <vector>

#include "app/ui/chat/core/bubble_rules.h"
#include "app/ui/chat/core/message_text.h"

namespace torvane::app::ui {

class ChatTextEnv;

// An ink of the bubble rules in the active palette.
QColor inkColor(bubble::Ink ink);

// The rows a bubble stacks, in their order, each with its kind; the view makes only these.
class BubbleParts : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by BubbleController")
 public:
  enum Part {
    OrderHeaderPart,
    QueryHeaderPart,
    BotAuthorPart,
    RerunTagPart,
    MarksPart,
    SenderNamePart,
    AttachmentsPart,
    TextPart,
    LinkPreviewPart,
    ActionLogPart,
    GuideButtonPart,
    TimePart
  };
  Q_ENUM(Part)
  enum Role { PartRole = Qt::UserRole + 1, NameRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  // New rows; the view is told only when they differ.
  void set(std::vector<bubble::Content> parts);

 private:
  std::vector<bubble::Content> parts_;
};

// A row of chips (the marks line, the bot author's badge and kind), each its text, ink and fill.
class BubbleChips : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by BubbleController")
 public:
  enum Role { TextRole = Qt::UserRole + 1, InkRole, FillRole };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  // New chips; the view is told only when they differ.
  void set(std::vector<bubble::Chip> chips);
  // The palette changed: the colours are read again.
  void repaint();

 private:
  std::vector<bubble::Chip> chips_;
};

// A message's text as its pieces (prose and fenced blocks), each as a map {code, text, language}
// in `modelData`. A new text of as many pieces of prose changes the rows in place, so a view's
// pieces stay and only take their new texts.
class MessagePieceRows : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by MessagePieces")
 public:
  enum Role { PieceRole = Qt::UserRole + 1 };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void set(std::vector<MessagePiece> pieces);

 private:
  std::vector<MessagePiece> pieces_;
};

// The pieces of `text` as rows for a view.
class MessagePieces : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(torvane::app::ui::MessagePieceRows* rows READ rows CONSTANT)
 public:
  explicit MessagePieces(QObject* parent = nullptr) : QObject(parent), rows_(this) {}
  QString text() const { return text_; }
  void setText(const QString& text);
  MessagePieceRows* rows() { return &rows_; }

 signals:
  void textChanged();

 private:
  QString text_;
  bool textSet_ = false;
  MessagePieceRows rows_;
};

// An outlined chip of the action log; an empty text when it is not shown.
class BubbleLogChip : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by BubbleController")
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(QString tooltip READ tooltip NOTIFY changed)
  Q_PROPERTY(QColor ink READ ink NOTIFY changed)
  Q_PROPERTY(QColor outline READ outline NOTIFY changed)
  Q_PROPERTY(bool bold READ bold NOTIFY changed)
 public:
  using QObject::QObject;
  QString text() const { return chip_.text; }
  QString tooltip() const { return chip_.tooltip; }
  QColor ink() const { return inkColor(chip_.ink); }
  QColor outline() const { return inkColor(chip_.outline); }
  bool bold() const { return chip_.bold; }
  // A new chip; `changed` only when it differs.
  void set(const bubble::LogChip& chip);

 signals:
  // The chip, or the palette its colours come from.
  void changed();

 private:
  bubble::LogChip chip_{{}, {}, bubble::Ink::none, bubble::Ink::none, false};
};

class BubbleController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The message: a chat::ChatMessage as the pane's rows give it, or its stored form as a map.
  Q_PROPERTY(QVariant message READ message WRITE setMessage NOTIFY messageChanged)
  Q_PROPERTY(bool currentHit READ currentHit WRITE setCurrentHit NOTIFY currentHitChanged)
  Q_PROPERTY(QString userEmail READ userEmail WRITE setUserEmail NOTIFY userEmailChanged)
  Q_PROPERTY(QString drawing READ drawing NOTIFY messageChanged)
  // The same choice as a variant, for the view's bindings.
  Q_PROPERTY(Drawing drawingKind READ drawingKind NOTIFY messageChanged)
  Q_PROPERTY(bool own READ own NOTIFY viewerChanged)
  Q_PROPERTY(bool superseded READ superseded NOTIFY messageChanged)
  Q_PROPERTY(QString cleanedText READ cleanedText NOTIFY messageChanged)
  // The bubble menu has an item (there is text to copy).
  Q_PROPERTY(bool hasMenu READ hasMenu NOTIFY messageChanged)
  Q_PROPERTY(QColor noticeFill READ noticeFill NOTIFY inkChanged)
  Q_PROPERTY(QColor noticeInk READ noticeInk NOTIFY inkChanged)
  Q_PROPERTY(QColor background READ background NOTIFY inkChanged)
  Q_PROPERTY(QColor borderColor READ borderColor NOTIFY inkChanged)
  Q_PROPERTY(double borderWidth READ borderWidth NOTIFY inkChanged)
  Q_PROPERTY(QStringList contents READ contents NOTIFY viewerChanged)
  // The same rows as a list model for the view's stack.
  Q_PROPERTY(torvane::app::ui::BubbleParts* parts READ parts CONSTANT)
  // The same rows as a map from name to true, for the view's tests of one row.
  Q_PROPERTY(QVariantMap shows READ shows NOTIFY viewerChanged)
  // The text row shows; the header is an order's (not a query's).
  Q_PROPERTY(bool showsText READ showsText NOTIFY viewerChanged)
  Q_PROPERTY(bool orderHeader READ orderHeader NOTIFY messageChanged)
  Q_PROPERTY(torvane::app::ui::BubbleChips* marks READ marks CONSTANT)
  Q_PROPERTY(torvane::app::ui::BubbleChips* botChips READ botChips CONSTANT)
  Q_PROPERTY(QString botLabel READ botLabel NOTIFY messageChanged)
  Q_PROPERTY(QString headerChip READ headerChip NOTIFY messageChanged)
  Q_PROPERTY(QString headerLine READ headerLine NOTIFY messageChanged)
  Q_PROPERTY(QString rerunTag READ rerunTag NOTIFY messageChanged)
  Q_PROPERTY(QString senderName READ senderName NOTIFY viewerChanged)
  Q_PROPERTY(QString sender READ sender NOTIFY messageChanged)
  Q_PROPERTY(QStringList attachments READ attachments NOTIFY messageChanged)
  Q_PROPERTY(QString firstUrl READ firstUrl NOTIFY messageChanged)
  Q_PROPERTY(QVariantList actions READ actions NOTIFY messageChanged)
  Q_PROPERTY(int stepCount READ stepCount NOTIFY messageChanged)
  Q_PROPERTY(QString model READ model NOTIFY messageChanged)
  // The device a room message came from (0: none), its stored highlights, a user's message.
  Q_PROPERTY(double originVid READ originVid NOTIFY messageChanged)
  Q_PROPERTY(QStringList highlights READ highlights NOTIFY messageChanged)
  Q_PROPERTY(bool fromUser READ fromUser NOTIFY messageChanged)
  Q_PROPERTY(QString actionLogTitle READ actionLogTitle NOTIFY messageChanged)
  // Given by the pane: whether this reply offers the model and the judge controls.
  Q_PROPERTY(bool modelControl READ modelControl WRITE setModelControl NOTIFY controlsChanged)
  Q_PROPERTY(bool judgeControl READ judgeControl WRITE setJudgeControl NOTIFY controlsChanged)
  // The action log's chips; an empty text when not shown.
  Q_PROPERTY(torvane::app::ui::BubbleLogChip* modelChip READ modelChip CONSTANT)
  Q_PROPERTY(torvane::app::ui::BubbleLogChip* judgeChip READ judgeChip CONSTANT)
  Q_PROPERTY(QString startModel READ startModel NOTIFY messageChanged)
  Q_PROPERTY(QString reasonText READ reasonText NOTIFY messageChanged)
  Q_PROPERTY(QColor reasonInk READ reasonInk NOTIFY inkChanged)
  Q_PROPERTY(QString guideLabel READ guideLabel NOTIFY messageChanged)
  Q_PROPERTY(QString timeText READ timeText NOTIFY messageChanged)
  Q_PROPERTY(bool queued READ queued NOTIFY messageChanged)
  Q_PROPERTY(QColor timeInk READ timeInk NOTIFY inkChanged)
  Q_PROPERTY(QString processLine READ processLine NOTIFY messageChanged)
  Q_PROPERTY(QColor processFill READ processFill NOTIFY inkChanged)
  Q_PROPERTY(QColor processInk READ processInk NOTIFY inkChanged)
  Q_PROPERTY(QVariantList menuItems READ menuItems NOTIFY messageChanged)
  Q_PROPERTY(int menuButtons READ menuButtons CONSTANT)
  Q_PROPERTY(int secondaryButton READ secondaryButton CONSTANT)
  // Where the bubble stands, given by its view for its parts to read: the row's width, the widest
  // a part may be, the text's unwrapped width, its pixel size, the find words and the message's
  // place, and the component that shows an attachment.
  Q_PROPERTY(double rowWidth MEMBER rowWidth_ NOTIFY rowWidthChanged)
  Q_PROPERTY(double innerMax MEMBER innerMax_ NOTIFY innerMaxChanged)
  Q_PROPERTY(double unwrapped MEMBER unwrapped_ NOTIFY unwrappedChanged)
  Q_PROPERTY(int pixelSize MEMBER pixelSize_ NOTIFY pixelSizeChanged)
  Q_PROPERTY(QStringList findTerms MEMBER findTerms_ NOTIFY findTermsChanged)
  Q_PROPERTY(QString threadId MEMBER threadId_ NOTIFY threadIdChanged)
  Q_PROPERTY(int messageIndex MEMBER messageIndex_ NOTIFY messageIndexChanged)
  Q_PROPERTY(QQmlComponent* attachmentView MEMBER attachmentView_ NOTIFY attachmentViewChanged)

 public:
  enum Drawing { NoticeDrawing, ProcessDrawing, NothingDrawing, BubbleDrawing };
  Q_ENUM(Drawing)
  // Made by QML: the message text's environment is its engine's, found at first use.
  explicit BubbleController(QObject* parent = nullptr);
  // Made in C++ on `text`, which outlives it.
  explicit BubbleController(ChatTextEnv& text, QObject* parent = nullptr) : BubbleController(parent) { text_ = &text; }

  using GuideHandler = std::function<void(const QString& action)>;
  // Carries out a guide button's action (the app shell's); none drops the press.
  static void setGuideHandler(GuideHandler h);
  // The label of a model id in any engine's list; the id itself when none is set.
  static void setModelLabeler(std::function<QString(const QString&)> f);
  // The engine kind whose model ladder labels and colours the action log's models; none: no ladder.
  static void setEngineKind(std::function<AiEngineKind()> f);

  QVariant message() const { return message_; }
  void setMessage(const QVariant& m);
  bool currentHit() const { return currentHit_; }
  void setCurrentHit(bool v);
  QString userEmail() const;
  void setUserEmail(const QString& e);

  QString drawing() const;
  Drawing drawingKind() const;
  bool own() const { return flags().own; }
  bool superseded() const { return msg_.superseded; }
  QString cleanedText() const { return cleaned_; }
  bool hasMenu() const { return !cleaned_.isEmpty(); }
  QColor noticeFill() const;
  QColor noticeInk() const;
  QColor background() const;
  QColor borderColor() const;
  double borderWidth() const { return bubble::borderFor(flags(), currentHit_).width; }
  QStringList contents() const;
  BubbleParts* parts() { return &parts_; }
  QVariantMap shows() const;
  bool showsText() const;
  bool orderHeader() const { return msg_.kind == QStringLiteral("ai_order"); }
  BubbleChips* marks() { return &marks_; }
  BubbleChips* botChips() { return &botChips_; }
  QString botLabel() const { return msg_.botLabel.value_or(QString()); }
  QString headerChip() const;
  QString headerLine() const;
  QString rerunTag() const;
  QString senderName() const;
  QString sender() const { return msg_.sender.value_or(QString()); }
  QStringList attachments() const { return msg_.attachments; }
  double originVid() const { return static_cast<double>(msg_.originVid); }
  QStringList highlights() const { return msg_.highlights; }
  bool fromUser() const { return msg_.role == chat::ChatRole::user; }
  QString firstUrl() const;
  QVariantList actions() const;
  int stepCount() const { return static_cast<int>(msg_.actions.size()); }
  QString model() const;
  QString actionLogTitle() const { return bubble::actionLogTitle(static_cast<qsizetype>(msg_.actions.size())); }
  bool modelControl() const { return modelControl_; }
  void setModelControl(bool v);
  bool judgeControl() const { return judgeControl_; }
  void setJudgeControl(bool v);
  BubbleLogChip* modelChip() { return &modelChip_; }
  BubbleLogChip* judgeChip() { return &judgeChip_; }
  QString startModel() const { return bubble::startModelText(ladder(), msg_.modelFrom, msg_.model); }
  QString reasonText() const { return bubble::reasonLine(msg_.modelWhy, msg_.modelSuggested).text; }
  QColor reasonInk() const;
  QString guideLabel() const;
  QString timeText() const { return msg_.ts > 0 ? bubble::fmtBubbleTime(msg_.ts) : QString(); }
  bool queued() const { return msg_.pending; }
  QColor timeInk() const;
  QString processLine() const { return bubble::processLine(msg_); }
  QColor processFill() const;
  QColor processInk() const;
  QVariantList menuItems() const;
  int menuButtons() const { return Qt::LeftButton | Qt::RightButton; }
  int secondaryButton() const { return Qt::RightButton; }

  // Performs a bubble menu choice ("copy" or "links"); returns the copied snack text.
  Q_INVOKABLE QString choose(const QString& value) const;
  Q_INVOKABLE void pressGuide() const;
  // A tap on a chip: asks for its control when the pane offers it.
  Q_INVOKABLE void pressModelChip();
  Q_INVOKABLE void pressJudgeChip();

 signals:
  // The message and what is read from it alone.
  void messageChanged();
  void currentHitChanged();
  void userEmailChanged();
  // The side and rows, which depend on who reads (the message and the user).
  void viewerChanged();
  // Colours: the message, the user, the find hit and the palette.
  void inkChanged();
  // The model and judge chips: the message, the pane's offer and the palette.
  void controlsChanged();
  void modelControlRequested();
  void judgeControlRequested();
  void rowWidthChanged();
  void innerMaxChanged();
  void unwrappedChanged();
  void pixelSizeChanged();
  void findTermsChanged();
  void threadIdChanged();
  void messageIndexChanged();
  void attachmentViewChanged();
  // A part could not open a link (or an attachment has a notice): the text for the snack bar.
  void linkFailed(const QString& text);

 private:
  bubble::Flags flags() const { return bubble::flagsFor(msg_, userEmail()); }
  // The message text's environment of the engine that made it, found at first use.
  ChatTextEnv& textEnv() const;
  // The rows, the chip rows and the log chips from the message, the viewer and the pane's offer.
  void rebuildParts();
  void rebuildLogChips();
  static const QList<ModelChoice>& ladder();
  QVariant message_;
  chat::ChatMessage msg_;
  QString cleaned_;
  bool currentHit_ = false;
  QString userEmail_;
  bool userEmailSet_ = false;
  mutable ChatTextEnv* text_ = nullptr;
  bool modelControl_ = false;
  bool judgeControl_ = false;
  double rowWidth_ = 0;
  double innerMax_ = 0;
  double unwrapped_ = 0;
  int pixelSize_ = 14;
  QStringList findTerms_;
  QString threadId_;
  int messageIndex_ = -1;
  QQmlComponent* attachmentView_ = nullptr;
  BubbleParts parts_;
  BubbleChips marks_;
  BubbleChips botChips_;
  BubbleLogChip modelChip_;
  BubbleLogChip judgeChip_;
};

}  // namespace torvane::app::ui
