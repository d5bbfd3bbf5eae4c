/*
 * Drives a live Qt Quick window from a list of text commands, such as waiting for an item,
 * clicking, typing or saving a screenshot. run takes the lines in order and hands each to step,
 * which answers with an empty string on success or the reason for a failure; the first reason is
 * reported and ends the script with exit code 3. Steps that wait poll a condition through waitFor,
 * so the event loop keeps running meanwhile. The item last typed into is remembered for a later
 * enter command.
 */
#include "app/ui/shell/ui_script.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QCoroTimer>
#include <cstdio>
#include <optional>

#include "app/core/app_shell.h"

namespace torvane::app::ui {

UiScript::UiScript(QQuickWindow& window, UiScriptEnv env) : window_(window), env_(std::move(env)) {
  // The caller's own fail handler and folder win; stderr and the environment variable are used
  // only where those were left empty.
  if (!env_.fail)
    env_.fail = [](QString line) {
      std::fprintf(stderr, "%s\n", qPrintable(line));
      std::fflush(stderr);
    };
  if (env_.shotsDir.isEmpty()) env_.shotsDir = qEnvironmentVariable("TORVANE_SHOTS");
}

// Searches depth first and returns the first match. A hidden item rules out its whole subtree,
// while an item with the right name but no size is passed over and its children are still
// searched.
QQuickItem* UiScript::findVisible(QQuickItem* root, const QString& objectName) {
  if (!root || !root->isVisible()) return nullptr;
  if (root->objectName() == objectName && root->width() > 0 && root->height() > 0) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = findVisible(child, objectName)) return found;
  return nullptr;
}

namespace {
bool hasHangul(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // These ranges are the Unicode blocks for Korean letters and syllables; U+AC00, the first
    // syllable, matches. They all lie below U+10000, so looking at single UTF-16 units is enough.
    if ((u >= 0x1100 && u <= 0x11FF) || (u >= 0x3130 && u <= 0x318F) || (u >= 0xA960 && u <= 0xA97F) ||
        (u >= 0xAC00 && u <= 0xD7AF) || (u >= 0xD7B0 && u <= 0xD7FF))
      return true;
  }
  return false;
}

void collectHangul(QQuickItem* item, QStringList& out) {
  if (!item || !item->isVisible() || item->opacity() <= 0.0) return;
  // An item without one of these properties gives an invalid QVariant, which the type check skips.
  // The break leaves one entry per item, for the first property that holds Korean text.
  for (const char* name : {"text", "placeholderText", "title", "label"}) {
    const QVariant v = item->property(name);
    if (v.typeId() != QMetaType::QString) continue;
    const QString text = v.toString();
    if (!hasHangul(text)) continue;
    const QString who = item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className())
                                                     : item->objectName();
    out << who + QStringLiteral(": ") + text.left(120);
    break;
  }
  for (QQuickItem* child : item->childItems()) collectHangul(child, out);
}
}  // namespace

QStringList UiScript::hangulTexts(QQuickItem* root) {
  QStringList out;
  collectHangul(root, out);
  // Repeated delegates without an object name share a class name, so equal texts in them would
  // otherwise be listed many times.
  out.removeDuplicates();
  return out;
}

QCoro::Task<bool> UiScript::waitFor(std::function<bool()> condition) {
  const QDeadlineTimer deadline(env_.deadlineMs);
  // The condition is tested before the deadline, so one that already holds returns at once and
  // there is a last test after the final sleep. With a deadline of 1000 ms and a poll of 300 ms,
  // the tests fall at about 0, 300, 600, 900 and 1200 ms.
  while (!condition()) {
    if (deadline.hasExpired()) co_return false;
    QTimer t;
    t.setSingleShot(true);
    t.start(env_.pollMs);
    co_await qCoro(t).waitForTimeout();
  }
  co_return true;
}

void UiScript::click(QQuickItem& item) {
  // Aims at the item's centre: for an item of 80 by 40 that is (40, 20), turned into window
  // coordinates. The position is worked out before the press, so the release does not need the
  // item again.
  const QPointF local = item.mapToScene(QPointF(item.width() / 2, item.height() / 2));
  const QPointF global = window_.mapToGlobal(local.toPoint());
  QMouseEvent press(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window_, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, local, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window_, &release);
}

void UiScript::type(QQuickItem& item, const QString& text) {
  // Straight to the item: an offscreen window need not be the active one.
  item.forceActiveFocus(Qt::OtherFocusReason);
  typed_ = &item;
  // The whole text travels in one key event with no key code, not as one event per character.
  QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
  QCoreApplication::sendEvent(&item, &press);
  QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, text);
  QCoreApplication::sendEvent(&item, &release);
}

QCoro::Task<QString> UiScript::step(QString line) {
  // Only the first space splits the line: "type roomName My project" gives the command "type" and
  // the argument "roomName My project", which the type command splits once more.
  const QString command = line.section(QLatin1Char(' '), 0, 0);
  const QString arg = line.section(QLatin1Char(' '), 1).trimmed();
  if (command == QLatin1String("wait") || command == QLatin1String("click")) {
    if (arg.isEmpty()) co_return QStringLiteral("%1 needs an object name").arg(command);
    // A QPointer, because the item can be destroyed while the script is suspended between polls.
    QPointer<QQuickItem> found;
    const bool seen = co_await waitFor([&] {
      found = findVisible(window_.contentItem(), arg);
      return !found.isNull();
    });
    if (!seen) co_return QStringLiteral("no visible item \"%1\" within %2 s").arg(arg).arg(env_.deadlineMs / 1000);
    if (command == QLatin1String("click")) {
      // An item still being laid out or sliding in takes no click yet: it is clicked once its
      // place is the same on two polls in a row and nothing above it is fully transparent.
      std::optional<QPointF> last;
      // This wait has a full deadline of its own, apart from the one for finding the item. The
      // first poll cannot succeed, as there is no earlier position to compare with.
      const bool settled = co_await waitFor([&] {
        found = findVisible(window_.contentItem(), arg);
        if (!found) return false;
        const QPointF at = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
        qreal opacity = 1;
        // Opacity multiplies down the tree, so one ancestor at 0 makes the product 0 and holds the
        // click back.
        for (QQuickItem* p = found; p; p = p->parentItem()) opacity *= p->opacity();
        const bool same = last && *last == at;
        last = at;
        return same && opacity > 0;
      });
      if (!settled) co_return QStringLiteral("\"%1\" did not settle within %2 s").arg(arg).arg(env_.deadlineMs / 1000);
      click(*found);
    }
    co_return QString();
  }
  if (command == QLatin1String("type")) {
    const QString name = arg.section(QLatin1Char(' '), 0, 0);
    const QString text = arg.section(QLatin1Char(' '), 1);
    if (name.isEmpty() || text.isEmpty()) co_return QStringLiteral("type needs an object name and a text");
    QPointer<QQuickItem> found;
    const bool seen = co_await waitFor([&] {
      found = findVisible(window_.contentItem(), name);
      return !found.isNull();
    });
    if (!seen) co_return QStringLiteral("no visible item \"%1\" within %2 s").arg(name).arg(env_.deadlineMs / 1000);
    type(*found, text);
    co_return QString();
  }
  if (command == QLatin1String("enter")) {
    // The item last typed into comes first, since the window may have no active focus item when it
    // is not the active window.
    QObject* target = typed_ ? static_cast<QObject*>(typed_.data()) : window_.activeFocusItem();
    if (!target) co_return QStringLiteral("no item has the focus");
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QCoreApplication::sendEvent(target, &release);
    co_return QString();
  }
  if (command == QLatin1String("nohangul")) {
    // Looks once, without polling, so a script has to wait for the screen it wants checked.
    const QStringList found = hangulTexts(window_.contentItem());
    if (found.isEmpty()) co_return QString();
    co_return QStringLiteral("Korean text on screen: ") + found.join(QStringLiteral(" | "));
  }
  if (command == QLatin1String("connected")) {
    if (!co_await waitFor(env_.connected))
      co_return QStringLiteral("the tunnel is not active within %1 s").arg(env_.deadlineMs / 1000);
    co_return QString();
  }
  if (command == QLatin1String("disconnected")) {
    auto down = [this] { return !env_.connected(); };
    if (!co_await waitFor(down))
      co_return QStringLiteral("the tunnel is still active after %1 s").arg(env_.deadlineMs / 1000);
    co_return QString();
  }
  if (command == QLatin1String("peers")) {
    bool ok = false;
    const int n = arg.toInt(&ok);
    if (!ok || n < 0 || !env_.peerCount) co_return QStringLiteral("peers needs a number");
    const bool seen = co_await waitFor([&] { return env_.peerCount() == n; });
    if (!seen)
      co_return QStringLiteral("%1 other devices, not %2, after %3 s")
          .arg(env_.peerCount())
          .arg(n)
          .arg(env_.deadlineMs / 1000);
    co_return QString();
  }
  if (command == QLatin1String("status")) {
    if (arg.isEmpty() || !env_.status) co_return QStringLiteral("status needs a text");
    const bool seen = co_await waitFor([&] { return env_.status() == arg; });
    if (!seen)
      co_return QStringLiteral("the status says \"%1\", not \"%2\", after %3 s")
          .arg(env_.status(), arg)
          .arg(env_.deadlineMs / 1000);
    co_return QString();
  }
  if (command == QLatin1String("checked")) {
    const QString name = arg.section(QLatin1Char(' '), 0, 0);
    const QString want = arg.section(QLatin1Char(' '), 1).trimmed();
    // Other words are refused; otherwise a misspelt "true" would be taken as false.
    if (name.isEmpty() || (want != QLatin1String("true") && want != QLatin1String("false")))
      co_return QStringLiteral("checked needs an object name and true or false");
    const bool on = want == QLatin1String("true");
    const bool seen = co_await waitFor([&] {
      QQuickItem* item = findVisible(window_.contentItem(), name);
      return item && item->property("checked").toBool() == on;
    });
    if (!seen) co_return QStringLiteral("\"%1\" is not %2 within %3 s").arg(name, want).arg(env_.deadlineMs / 1000);
    co_return QString();
  }
  if (command == QLatin1String("waitfile")) {
    if (arg.isEmpty()) co_return QStringLiteral("waitfile needs a path");
    const bool seen = co_await waitFor([&] { return QFileInfo::exists(arg); });
    if (!seen) co_return QStringLiteral("no file %1 within %2 s").arg(arg).arg(env_.deadlineMs / 1000);
    co_return QString();
  }
  if (command == QLatin1String("shot")) {
    // The name is a bare one: "home" is saved as home.png in the screenshot folder, while "a/home"
    // and ".home" are refused.
    if (arg.isEmpty() || arg.contains(QLatin1Char('/')) || arg.startsWith(QLatin1Char('.')))
      co_return QStringLiteral("shot needs a plain file name");
    if (env_.shotsDir.isEmpty()) co_return QStringLiteral("TORVANE_SHOTS is not set");
    QDir().mkpath(env_.shotsDir);
    const QString path = QDir(env_.shotsDir).filePath(arg + QStringLiteral(".png"));
    if (!window_.grabWindow().save(path)) co_return QStringLiteral("could not write ") + path;
    co_return QString();
  }
  if (command == QLatin1String("section")) {
    bool ok = false;
    const int n = arg.toInt(&ok);
    if (!ok || n < 0 || n > 5) co_return QStringLiteral("section needs a number from 0 to 5");
    env_.setSection(n);
    co_return QString();
  }
  if (command == QLatin1String("choose")) {
    if (arg.isEmpty()) co_return QStringLiteral("choose needs a folder");
    QPointer<QFileDialog> dialog;
    const bool open = co_await waitFor([&] {
      // The loop does not stop at a match, so with several visible dialogs the last one listed is
      // used.
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
      return !dialog.isNull();
    });
    if (!open) co_return QStringLiteral("no folder dialog open within %1 s").arg(env_.deadlineMs / 1000);
    // In the folder's own listing with nothing selected, Choose takes the folder itself.
    dialog->setDirectory(arg);
    // accept() is protected in QFileDialog, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(dialog.data(), "accept");
    co_return QString();
  }
  if (command == QLatin1String("quit")) {
    env_.exit(0);
    co_return QString();
  }
  co_return QStringLiteral("unknown command \"%1\"").arg(command);
}

QCoro::Task<void> UiScript::run(QStringList lines) {
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString line = lines[i].trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    const QString reason = co_await step(line);
    if (!reason.isEmpty()) {
      env_.fail(QStringLiteral("ui script: line %1: %2").arg(i + 1).arg(reason));
      env_.exit(3);
      co_return;
    }
    // The exit callback may return, so the loop has to stop here itself or later lines would still
    // run.
    if (line == QLatin1String("quit")) co_return;
  }
}

}  // namespace torvane::app::ui
