#pragma once
// The chat list's visible texts (rows, moves, room menu, delete, join by code, removal notice),
// each in the current language. QML asks by key; the page tree is rebuilt on a language change.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

// The text of `key` in the current language; the key itself when no such text exists.
QString chatsText(const QString& key);

class ChatsTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static ChatsTexts* create(QQmlEngine*, QJSEngine*) { return new ChatsTexts; }
  Q_INVOKABLE static QString t(const QString& key) { return chatsText(key); }

 private:
  ChatsTexts() = default;
};

}  // namespace torvane::app::ui
