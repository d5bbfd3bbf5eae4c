/*
 * Lays out a message segment, writes it into a TextEdit's document and follows that item's pointer
 * events. rebuild computes the layout and write puts it in the document; changed inputs trigger
 * this once componentComplete has run. The event filter separates a tap, which may open a link,
 * from a long press or right click, which asks for the selection menu; menuItems lists that menu
 * and runMenuItem carries out the choice. classBegin must come first, since it sets the
 * environment the other methods use.
 */
#include "app/ui/chat/linkified_text_state.h"

#include <QInputDevice>
#include <QLineF>
#include <QCursor>
#include <QMouseEvent>
#include <QQuickItem>
#include <QTextDocument>
#include <cmath>

#include "app/core/display_name.h"
#include "app/ui/chat/chat_screen_envs.h"
#include "app/ui/chat/chat_text_env.h"

namespace torvane::app::ui {

LinkifiedTextState::LinkifiedTextState(QObject* parent) : QObject(parent) {
  // QML assigns the properties one by one while creating the object; waiting for completion
  // replaces a rebuild per assignment with a single one.
  connect(this, &LinkifiedTextState::inputChanged, this, [this] {
    if (complete_) rebuild();
  });
}

void LinkifiedTextState::classBegin() {
  text_ = &chatTextOf(this);
  connect(text_, &ChatTextEnv::mentionsChanged, this, [this] {
    if (complete_ && segment_.contains(QLatin1Char('@'))) rebuild();
  });
}

void LinkifiedTextState::componentComplete() {
  complete_ = true;
  // The TextEdit it is declared in completes after it and sets its own (empty) text then: the
  // document is written after that, once, unless an input changed meanwhile and wrote it.
  rebuild(false);
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!written_) write();
      },
      Qt::QueuedConnection);
}

void LinkifiedTextState::writeOnce() {
  if (!written_) write();
}

// Once message_ is set the target is not consulted, even for a property the message lacks. If the
// message is destroyed, the QPointer turns null and the target answers again.
QVariant LinkifiedTextState::context(const char* name, const char* fallback) const {
  if (message_) return message_->property(name);
  return target_ ? target_->property(fallback) : QVariant();
}

void LinkifiedTextState::setTarget(QQuickItem* t) {
  if (t == target_) return;
  if (target_) target_->removeEventFilter(this);
  target_ = t;
  if (target_) {
    target_->installEventFilter(this);
    // Without the right button among the accepted ones, right presses would not reach the item,
    // nor the event filter that opens the menu.
    target_->setAcceptedMouseButtons(target_->acceptedMouseButtons() | Qt::RightButton);
    target_->setCursor(QCursor(Qt::IBeamCursor));
    // The connection goes by signal name because the target is known here only as a QQuickItem,
    // which has no linkHovered of its own.
    connect(target_, SIGNAL(linkHovered(QString)), this, SLOT(onLinkHovered(QString)));
  }
  emit targetChanged();
  if (complete_) rebuild();
}

QTextDocument* LinkifiedTextState::document() const {
  if (!target_) return nullptr;
  auto* qdoc = target_->property("textDocument").value<QQuickTextDocument*>();
  return qdoc ? qdoc->textDocument() : nullptr;
}

void LinkifiedTextState::rebuild(bool writeNow) {
  SegmentInput in{segment_, highlights_, findTerms_, {}};
  if (auto* store = textEnv().store()) in.mentions = store->mentionRanges(segment_);
  layout_ = layoutSegment(in);
  wrapAnywhere_ = hasLongUnbreakableRun(segment_);
  // Cleared before the write, so that when there is no document yet the flag stays false and a
  // later writeOnce still does the work.
  written_ = false;
  if (writeNow) write();
  emit built();
}

void LinkifiedTextState::write() {
  QTextDocument* doc = document();
  if (!doc) return;
  TextLook look;
  look.link = linkColor_;
  look.basePixelSize = pixelSize_;
  writeSegment(*doc, segment_, layout_, look);
  written_ = true;
}

// Returning false lets the TextEdit handle the event too, which keeps its own selection working.
// Right-button events and the release that ends a long press are consumed here.
bool LinkifiedTextState::eventFilter(QObject* watched, QEvent* event) {
  if (watched != target_) return false;
  const auto type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove) return false;
  auto* me = static_cast<QMouseEvent*>(event);
  if (type == QEvent::MouseMove) {
    // A finger that moves is selecting or scrolling, not holding.
    if (downPos_ && QLineF(*downPos_, me->position()).length() > 4.0) ++pressGen_;
    return false;
  }
  if (me->button() == Qt::RightButton) {
    if (type == QEvent::MouseButtonPress) emit menuRequested(me->position().x(), me->position().y());
    return true;
  }
  if (me->button() != Qt::LeftButton) return false;
  auto& env = textEnv();
  const qint64 now = env.nowMs();
  if (type == QEvent::MouseButtonPress) {
    downPos_ = me->position();
    downMs_ = now;
    const bool touch = me->device() && me->device()->type() == QInputDevice::DeviceType::TouchScreen;
    if (touch) {
      // A pending timer is not cancelled but outdated: if this press makes the counter 5 and the
      // release makes it 6, the callback holding 5 does nothing.
      const int gen = ++pressGen_;
      const QPointF at = me->position();
      env.later(kLongPressMs, this, [this, gen, at] { onLongPress(gen, at); });
    }
    return false;
  }
  ++pressGen_;
  if (longPressed_) {
    // The finger that held the text lifts: the menu stays, no link opens.
    longPressed_ = false;
    downPos_.reset();
    return true;
  }
  // A release whose press was not seen here has no starting point to measure from.
  if (!downPos_) return false;
  const QPointF down = *downPos_;
  downPos_.reset();
  if (layout_.links.empty()) return false;
  const QString url = linkAtRelease(down, downMs_, me->position(), now);
  if (!url.isEmpty()) openOnce(url);
  return false;
}

// Runs when the timer fires, and acts only if the same touch is still down and has not moved too
// far. longPressed_ makes the filter swallow the release that follows.
void LinkifiedTextState::onLongPress(int gen, QPointF at) {
  if (gen != pressGen_ || !downPos_ || !target_) return;
  longPressed_ = true;
  // Without a selection the held word becomes one, so the menu has something to act on.
  if (target_->property("selectedText").toString().isEmpty()) {
    int pos = -1;
    if (QMetaObject::invokeMethod(target_, "positionAt", Q_RETURN_ARG(int, pos), Q_ARG(qreal, at.x()),
                                  Q_ARG(qreal, at.y())) &&
        pos >= 0) {
      // selectWord works at the cursor, so the cursor has to move to the held position first.
      target_->setProperty("cursorPosition", pos);
      QMetaObject::invokeMethod(target_, "selectWord");
    }
  }
  emit menuRequested(at.x(), at.y());
}

// positionAt gives the nearest text position even for a point in empty space, so the caret
// rectangle there is checked against the pointer. With a caret from y = 20 to 38, a release
// between y = 14 and 44 passes, provided it is also within 24 pixels sideways.
QString LinkifiedTextState::linkAtRelease(QPointF down, qint64 downMs, QPointF up, qint64 upMs) const {
  if (!target_ || layout_.links.empty()) return {};
  // The limits themselves still count as a tap: exactly 4 pixels and 500 ms pass, while a slide of
  // 3 right and 3 down, about 4.24 pixels, does not.
  if (std::hypot(up.x() - down.x(), up.y() - down.y()) > 4.0 || upMs - downMs > 500) return {};
  int pos = -1;
  QRectF caret;
  if (!QMetaObject::invokeMethod(target_, "positionAt", Q_RETURN_ARG(int, pos), Q_ARG(qreal, up.x()),
                                 Q_ARG(qreal, up.y())) ||
      !QMetaObject::invokeMethod(target_, "positionToRectangle", Q_RETURN_ARG(QRectF, caret), Q_ARG(int, pos)))
    return {};
  if (up.y() < caret.top() - 6 || up.y() > caret.bottom() + 6 || up.x() < caret.left() - 24 ||
      up.x() > caret.right() + 24)
    return {};
  // Both ends match, as a tap at a link's edge can give the position beside its outer character.
  // If ranges 3 to 8 and 8 to 12 met at position 8, the one earlier in the list would win.
  for (const auto& r : layout_.links)
    if (r.start <= pos && r.end >= pos) return r.url;
  return {};
}

void LinkifiedTextState::onLinkHovered(const QString& link) {
  if (target_) target_->setCursor(QCursor(link.isEmpty() ? Qt::IBeamCursor : Qt::PointingHandCursor));
}

// A zero lastOpenMs_ means nothing was opened yet. After an opening at 1000 ms, a call at 1799 is
// dropped and one at 1800 goes through; dropped calls do not extend the wait, and an opening that
// fails starts it as well.
void LinkifiedTextState::openOnce(const QString& url) {
  const qint64 now = textEnv().nowMs();
  if (lastOpenMs_ != 0 && now - lastOpenMs_ < 800) return;
  lastOpenMs_ = now;
  open(url);
}

void LinkifiedTextState::open(const QString& url) {
  QString full = url;
  // Without a scheme the address would parse as a relative path. The failure text below still
  // shows the address as it was given.
  if (full.startsWith(QLatin1String("www."))) full.prepend(QLatin1String("https://"));
  const QUrl u(full, QUrl::TolerantMode);
  if (!u.isValid()) return;
  if (!textEnv().open(u)) emit linkFailed(message_texts::linkFailure() + QStringLiteral(": ") + url);
}

// A selection of blanks alone counts as none. With words selected outside a room the order is
// Copy, Highlight, CopyAll, AskAi, OtherAi; inside a room QuoteForAi takes the place of AskAi.
QVariantList LinkifiedTextState::menuItems(const QString& selected) const {
  const bool hasSel = !selected.trimmed().isEmpty();
  const bool hasText = !context("text", "fullText").toString().trimmed().isEmpty();
  auto* store = textEnv().store();
  const bool inRoom = store && !store->currentRoomId().isEmpty();
  QVariantList out;
  auto add = [&](SelectionMenuItem::Kind k, const QString& label) {
    out << QVariantMap{{QStringLiteral("kind"), static_cast<int>(k)}, {QStringLiteral("label"), label}};
  };
  if (hasSel) {
    add(SelectionMenuItem::Copy, message_texts::copy());
    add(SelectionMenuItem::Highlight,
        highlights_.contains(selected.trimmed()) ? message_texts::unhighlight() : message_texts::highlight());
  }
  if (hasText) add(SelectionMenuItem::CopyAll, message_texts::copyAll());
  if (inRoom && hasText) add(SelectionMenuItem::QuoteForAi, message_texts::quoteForAi());
  if (hasSel && !inRoom) add(SelectionMenuItem::AskAi, message_texts::askAi());
  if (hasSel) add(SelectionMenuItem::OtherAi, message_texts::otherAi());
  return out;
}

// The message's fields are read through context as the item runs, not when the menu was built. A
// kind outside the enumeration matches no case and does nothing.
void LinkifiedTextState::runMenuItem(int kind, const QString& selected) {
  auto& env = textEnv();
  auto* store = env.store();
  switch (static_cast<SelectionMenuItem::Kind>(kind)) {
    case SelectionMenuItem::Copy: env.copy(selected); break;
    case SelectionMenuItem::Highlight:
      if (store)
        store->toggleHighlight(context("threadId", "threadId").toString(),
                               context("messageIndex", "messageIndex").toInt(), selected);
      break;
    case SelectionMenuItem::CopyAll: env.copy(context("text", "fullText").toString()); break;
    case SelectionMenuItem::QuoteForAi: {
      if (!store) break;
      // The room is asked for again, since it may have been left while the menu was open.
      const QString room = store->currentRoomId();
      if (room.isEmpty()) break;
      const bool fromUser = context("fromUser", "fromUser").toBool();
      const QString sender = context("sender", "sender").toString();
      const QString botLabel = context("botLabel", "botLabel").toString();
      QString author;
      if (!fromUser)
        author = botLabel.isEmpty() ? QStringLiteral("AI") : botLabel;
      else if (sender.isEmpty() || sender == store->userEmail())
        author = message_texts::me();
      else
        author = display_name::shortDisplayName(sender);
      store->addComposerQuote(room, author, context("text", "fullText").toString(), !fromUser);
      break;
    }
    case SelectionMenuItem::AskAi:
      if (store) store->askAiAbout(selected);
      break;
    case SelectionMenuItem::OtherAi: emit otherAiRequested(selected.trimmed()); break;
  }
}

QVariantList LinkifiedTextState::otherAiTargets(const QString& text) const {
  const WebTargetHosts& h = textEnv().webHosts();
  // A plus sign in the text is already %2B at this point, so turning %20 into + stays unambiguous:
  // "C++ tips" becomes "C%2B%2B+tips".
  const QString q = QString::fromLatin1(QUrl::toPercentEncoding(text)).replace(QLatin1String("%20"), QLatin1String("+"));
  auto url = [](const QString& host, const QString& rest) { return QStringLiteral("https://") + host + rest; };
  // The DeepSeek row opens the start page without the text; the other rows carry it in their
  // query.
  const QList<QPair<QString, QString>> rows = {
      {QStringLiteral("ChatGPT"), url(h.chatgpt, QStringLiteral("/?q=") + q)},
      {QStringLiteral("Claude"), url(h.claude, QStringLiteral("/new?q=") + q)},
      {QStringLiteral("Copilot"), url(h.copilot, QStringLiteral("/?q=") + q)},
      {QStringLiteral("DeepSeek"), url(h.deepseek, QStringLiteral("/"))},
      {QStringLiteral("Grok"), url(h.grok, QStringLiteral("/?q=") + q)},
      {message_texts::naverSearch(), url(h.naver, QStringLiteral("/search.naver?query=") + q)},
      {message_texts::googleTranslate(), url(h.translate, QStringLiteral("/?sl=auto&tl=ko&op=translate&text=") + q)},
  };
  QVariantList out;
  for (const auto& [label, u] : rows) out << QVariantMap{{QStringLiteral("label"), label}, {QStringLiteral("url"), u}};
  return out;
}

// otherAiTargets has already encoded the text, so strict parsing takes the address without
// correcting it. This path does not pass through openOnce and its 800 ms wait.
void LinkifiedTextState::openTarget(const QString& url) { textEnv().open(QUrl(url, QUrl::StrictMode)); }

QVariantList MessageText::pieces(const QString& text) const {
  QVariantList out;
  for (const auto& p : splitFences(text))
    out << QVariantMap{{QStringLiteral("code"), p.code},
                       {QStringLiteral("text"), p.text},
                       {QStringLiteral("language"), p.language}};
  return out;
}

// value(0) gives an empty string when the list of addresses is empty.
QString MessageText::firstUrl(const QString& text) const { return extractUrls(text).value(0); }
QString MessageText::copyText() const { return message_texts::copy(); }
QString MessageText::copiedText() const { return message_texts::copied(); }

}  // namespace torvane::app::ui
