#pragma once
// The settings section's texts in the current language, by key; the key itself when no such
// text exists. QML asks by key; the page is rebuilt on a language change.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace torvane::app::ui {

// The build of this app and its version, as the settings page and a bug report name them.
inline constexpr const char* kAppBuildLabel = "20261216a";
inline constexpr const char* kAppVersion = "1.0";

QString settingsText(const QString& key);
// The language table's names, the same in every language; an unknown locale is shown encoded.
QString languageName(const QString& encoded);
// "Font " + "Small"/"Large" in the current language, and the step buttons' glyph.
QString fontStepName(bool larger);
QString fontStepGlyph();
// "Linux · torvane 1.0 · build 20261216a" in the current language.
QString buildInfoText();
// "© Torvane. All rights reserved. · build 20261216a".
QString settingsFooter();

class SettingsTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
 public:
  static SettingsTexts* create(QQmlEngine*, QJSEngine*) { return new SettingsTexts; }
  Q_INVOKABLE static QString t(const QString& key) { return settingsText(key); }
  Q_INVOKABLE static QString stepName(bool larger) { return fontStepName(larger); }
  Q_INVOKABLE static QString stepGlyph() { return fontStepGlyph(); }
  Q_INVOKABLE static QString footer() { return settingsFooter(); }
  Q_INVOKABLE static QString buildLabel() { return QString::fromLatin1(kAppBuildLabel); }
  Q_INVOKABLE static QString versionLine() {
    return QStringLiteral("torvane ") + QString::fromLatin1(kAppVersion) + QStringLiteral(" · Linux");
  }

 private:
  SettingsTexts() = default;
};

}  // namespace torvane::app::ui
