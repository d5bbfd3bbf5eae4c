#pragma once
// The state behind LinkifiedText: fills the TextEdit's document from the segment, opens a tapped
// link once, and makes the selection menu and the other-AI sheet.
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickTextDocument>
#include <QRectF>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "app/ui/chat/core/message_text.h"

class QQuickItem;

namespace torvane::app::ui {

class ChatTextEnv;

class SelectionMenuItem : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("an enumeration")
 public:
  enum Kind { Copy, Highlight, CopyAll, QuoteForAi, AskAi, OtherAi };
  Q_ENUM(Kind)
};

class LinkifiedTextState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // The TextEdit that shows the text: its document is filled here and its pointer events seen.
  Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)
  // What the document is made of: a change rewrites it.
  Q_PROPERTY(QString segment MEMBER segment_ NOTIFY inputChanged)
  Q_PROPERTY(QStringList findTerms MEMBER findTerms_ NOTIFY inputChanged)
  Q_PROPERTY(QStringList highlights MEMBER highlights_ NOTIFY inputChanged)
  Q_PROPERTY(int pixelSize MEMBER pixelSize_ NOTIFY inputChanged)
  // The accent colour links are drawn in.
  Q_PROPERTY(QColor linkColor MEMBER linkColor_ NOTIFY inputChanged)
  // The message around the segment, for the menu's items; the document does not depend on it.
  // Read as a menu item is asked for or run: from `message` (its text, threadId, messageIndex,
  // fromUser, sender and botLabel) when set, else from the target's fullText, threadId, ….
  Q_PROPERTY(QObject* message MEMBER message_ NOTIFY contextChanged)
  // Nothing decorated: the segment as it is.
  Q_PROPERTY(bool plain READ plain NOTIFY built)
  Q_PROPERTY(int linkCount READ linkCount NOTIFY built)
  // The segment holds a run too long for any line: wrap it anywhere.
  Q_PROPERTY(bool wrapAnywhere READ wrapAnywhere NOTIFY built)

 public:
  explicit LinkifiedTextState(QObject* parent = nullptr);
  void classBegin() override;
  void componentComplete() override;

  QQuickItem* target() const { return target_; }
  void setTarget(QQuickItem* t);
  bool plain() const { return layout_.plain; }
  int linkCount() const { return static_cast<int>(layout_.links.size()); }
  bool wrapAnywhere() const { return wrapAnywhere_; }
  const SegmentLayout& layout() const { return layout_; }

  // Writes the document now unless it holds the segment already: for the target's own
  // completion, which sets its (empty) text after this object completed.
  Q_INVOKABLE void writeOnce();
  // Opens `url` unless a link was opened less than 800 ms ago.
  Q_INVOKABLE void openOnce(const QString& url);
  // The menu's items for a selection: [{kind, label}], in order.
  Q_INVOKABLE QVariantList menuItems(const QString& selected) const;
  Q_INVOKABLE void runMenuItem(int kind, const QString& selected);
  // The other-AI sheet's rows for a text: [{label, url}].
  Q_INVOKABLE QVariantList otherAiTargets(const QString& text) const;
  Q_INVOKABLE void openTarget(const QString& url);

  // The link under a pointer-up at `pos` after a press at `down` (both in the target's
  // coordinates), or empty: a move of more than 4 pixels or a press of more than 500 ms, or a
  // point away from the text, gives none.
  QString linkAtRelease(QPointF down, qint64 downMs, QPointF up, qint64 upMs) const;

 signals:
  void targetChanged();
  void inputChanged();
  void contextChanged();
  void built();
  // A link the system could not open: the snack bar's text.
  void linkFailed(const QString& text);
  // The menu's Other AI… item: the sheet with this text.
  void otherAiRequested(const QString& text);
  // A right click on the text: the selection menu at that point.
  void menuRequested(qreal x, qreal y);

 private slots:
  void onLinkHovered(const QString& link);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild(bool writeNow = true);
  void write();
  void open(const QString& url);
  // A touch held still this long opens the selection menu.
  static constexpr int kLongPressMs = 500;
  void onLongPress(int gen, QPointF at);
  QTextDocument* document() const;

  // The message's field `name` (from `message`, else the target's `fallback`).
  QVariant context(const char* name, const char* fallback) const;
  ChatTextEnv& textEnv() const { return *text_; }

  ChatTextEnv* text_ = nullptr;  // the engine's, from classBegin
  QPointer<QQuickItem> target_;
  QPointer<QObject> message_;
  QString segment_;
  QStringList findTerms_, highlights_;
  int pixelSize_ = 14;
  QColor linkColor_;
  SegmentLayout layout_;
  std::optional<QPointF> downPos_;
  qint64 downMs_ = 0;
  qint64 lastOpenMs_ = 0;
  int pressGen_ = 0;
  bool longPressed_ = false;
  bool complete_ = false;
  bool wrapAnywhere_ = false;
  bool written_ = false;  // the document holds the segment as last laid out
};

// Stateless helpers for QML: the pieces of a message and its first web address.
class MessageText : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static MessageText* create(QQmlEngine*, QJSEngine*) { return new MessageText; }
  // [{code, text, language}]
  Q_INVOKABLE QVariantList pieces(const QString& text) const;
  // The first web address of a text, or empty.
  Q_INVOKABLE QString firstUrl(const QString& text) const;
  Q_INVOKABLE QString copyText() const;
  Q_INVOKABLE QString copiedText() const;

 private:
  MessageText() = default;
};

}  // namespace torvane::app::ui
