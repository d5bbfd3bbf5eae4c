#pragma once
// The project rooms section's texts in the current language, by key; the key itself when no
// such text exists. `{name}` marks stand where a value goes (fill with pelsuneTextArg).
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

QString pelsuneText(const QString& key);
// The text of `key` with its `{name}` mark replaced by `value`.
QString pelsuneText(const QString& key, const QString& name, const QString& value);

class PelsuneTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static PelsuneTexts* create(QQmlEngine*, QJSEngine*) { return new PelsuneTexts; }
  Q_INVOKABLE static QString t(const QString& key) { return pelsuneText(key); }

 private:
  PelsuneTexts() = default;
};

}  // namespace torvane::app::ui
