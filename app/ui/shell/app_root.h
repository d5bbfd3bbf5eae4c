#pragma once
// The root view's state: the two start values and the key every page is built under,
// "lang:<locale>/<light|dark>". A change of the chosen language or theme puts the palette and the
// language in force first, then announces the new key, so the pages rebuild in them. One per app,
// made by the composition; QML's singleton is the engine's (its parts').
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>

class QQmlEngine;
class QJSEngine;

namespace torvane::app {
class LocaleController;
namespace ui {

class ShellNav;
class ThemePrefs;

struct AppRootEnv {
  LocaleController* locale = nullptr;         // null: the run's
  ThemePrefs* theme = nullptr;                // the theme choice (required)
  ShellNav* nav = nullptr;                    // carries the view to the rebuilt shell (required)
  std::function<QString()> systemLocaleName;  // empty: LC_ALL, LANG, then the system's
};

class AppRoot : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString pageKey READ pageKey NOTIFY pageKeyChanged)
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY startChanged)
  Q_PROPERTY(bool startInTray READ startInTray NOTIFY startChanged)
 public:
  static AppRoot* create(QQmlEngine*, QJSEngine*);
  explicit AppRoot(AppRootEnv env, QObject* parent = nullptr);

  // Fixed once at start, before the root view is made.
  void setStart(bool loggedIn, bool startInTray);
  bool loggedIn() const { return loggedIn_; }
  bool startInTray() const { return startInTray_; }
  QString pageKey() const { return key_; }
  // Puts the chosen palette and language in force and recomputes the key.
  void apply();
  // Silences a page tree that is replaced and waits for its deletion: its objects emit no more
  // signals, so nothing in it is recomputed for the new language or theme.
  Q_INVOKABLE static void retire(QObject* tree);

 signals:
  void pageKeyChanged();
  void startChanged();

 private:
  AppRootEnv env_;
  QString key_;
  bool loggedIn_ = false;
  bool startInTray_ = false;
};

}  // namespace ui
}  // namespace torvane::app
