#pragma once
// The home shell's visible texts: the shared labels, the section titles and subtitles, and the
// texts of the rail, drawer, sidebar, landing, blank pane, new-room dialog and devices section,
// each in the current language. QML asks by key; the page tree is rebuilt on a language change.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

// The text of `key` in the current language; the key itself when no such text exists.
QString shellText(const QString& key);
// "3 projects", "1 chat": a count of rooms or chats in the interface language.
QString shellCount(qsizetype n, bool rooms);
// Section titles and subtitles, in section order.
QStringList sectionTitles();
QStringList sectionSubtitles();
// The account's e-mail (AppState.email), or "Signed in" while it is empty.
QString accountEmail(const QString& email);
// Control characters but tab, line feed and carriage return removed.
QString cleanText(const QString& text);

class ShellTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static ShellTexts* create(QQmlEngine*, QJSEngine*) { return new ShellTexts; }
  Q_INVOKABLE static QString t(const QString& key) { return shellText(key); }
  Q_INVOKABLE static QString accountLine(const QString& email) { return accountEmail(email); }

 private:
  ShellTexts() = default;
};

}  // namespace torvane::app::ui
