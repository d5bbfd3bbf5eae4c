#pragma once
// The user's theme choice, kept in ui_theme_prefs.json in the support folder. The app's
// composition makes the app's one.
#include <QObject>
#include <QString>

#include "app/ui/kit/qo_theme.h"

namespace torvane::app::ui {

// In the order of the settings cards and of matching a stored name.
enum class QoThemeChoice { dark = 0, light = 1, midnight = 2 };
enum class QoThemeMode { light, dark };

QString qoThemeChoiceName(QoThemeChoice c);
QString qoThemeLabel(QoThemeChoice c);
QString qoThemeDescription(QoThemeChoice c);

class ThemePrefs : public QObject {
  Q_OBJECT
 public:
  explicit ThemePrefs(QObject* parent = nullptr) : QObject(parent) {}

  QoThemeChoice choice() const { return choice_; }
  // Reads the file once per run; a missing or bad file keeps the current choice.
  void load();
  // A different choice is stored, announced and written; an equal one does nothing.
  void set(QoThemeChoice c);
  // Writes {"theme": name} whole; errors are ignored.
  void save() const;
  QoThemeMode themeMode() const { return choice_ == QoThemeChoice::light ? QoThemeMode::light : QoThemeMode::dark; }
  const QoPalette& darkPalette() const {
    return choice_ == QoThemeChoice::midnight ? QoPalette::midnight() : QoPalette::darkPalette();
  }
  // The palette the root puts in force for a resolved brightness.
  const QoPalette& paletteFor(bool resolvedDark) const { return resolvedDark ? darkPalette() : QoPalette::light(); }
  static QString filePath();

 signals:
  void choiceChanged();

 private:
  QoThemeChoice choice_ = QoThemeChoice::light;
  bool loaded_ = false;
};

}  // namespace torvane::app::ui
