#pragma once
// The devices section's visible texts and the connection's (its button, titles and hints), each
// in the current language. QML asks by key; the page tree is rebuilt on a language change.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

// The text of `key` in the current language; the key itself when no such text exists.
QString devicesText(const QString& key);

class DevicesTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static DevicesTexts* create(QQmlEngine*, QJSEngine*) { return new DevicesTexts; }
  Q_INVOKABLE static QString t(const QString& key) { return devicesText(key); }

 private:
  DevicesTexts() = default;
};

}  // namespace torvane::app::ui
