#pragma once
// Opens the account's web console page in the browser, without waiting and silently on failure.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

class WebConsole : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static WebConsole* create(QQmlEngine*, QJSEngine*) { return new WebConsole; }
  // The opener in force; an empty one puts xdg-open back.
  static void setOpener(std::function<void(const QString& url)> opener);
  Q_INVOKABLE static void open();

 private:
  WebConsole() = default;
};

}  // namespace torvane::app::ui
