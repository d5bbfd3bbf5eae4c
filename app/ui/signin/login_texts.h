#pragma once
// The sign-in screen's providers and texts, in the current language.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

class LoginTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // The provider ids in the order of the buttons, and their names.
  Q_PROPERTY(QStringList providers READ providers CONSTANT)
 public:
  static LoginTexts* create(QQmlEngine*, QJSEngine*) { return new LoginTexts; }
  static QStringList providers();
  static QString providerName(const QString& id);
  // "Sign in with <name>" for a provider id.
  Q_INVOKABLE static QString providerButton(const QString& id);
  Q_INVOKABLE static QString failure(const QString& message);
  Q_INVOKABLE static QString retry();
  Q_INVOKABLE static QString waiting();
  Q_INVOKABLE static QString cancel();

 private:
  LoginTexts() = default;
};

}  // namespace torvane::app::ui
