#pragma once
// The app's start-up, in order: the chosen language, the old support folder carried over, the
// tray, then together the session, the registration restore (which starts the tunnel and the
// sync only with a saved session), the talk root and the shares; then the signed-in flag.
// After the first frame the window is shown, or hidden when started with "--tray".
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace torvane::app {

class AppShell;
class AppState;

struct AppStartEnv {
  AppState* state = nullptr;                                         // required
  AppShell* shell = nullptr;                                         // required
  std::function<std::optional<QString>()> supportDir;                // empty: the app's support folder
  std::function<void()> loadLocale;                                  // empty: LocaleController's
  std::function<void(const QString& supportDir)> migrateSupportDir;  // empty: the migration
  std::function<void()> initTray;                                    // empty: no tray
  std::function<void(QString)> log;                                  // empty: the app log
  int hideAgainMs = 350;
};

class AppStart : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loggedIn READ loggedIn CONSTANT)
  Q_PROPERTY(bool startInTray READ startInTray CONSTANT)
 public:
  AppStart(const QStringList& arguments, AppStartEnv env = {}, QObject* parent = nullptr);

  static bool hasTrayArgument(const QStringList& arguments);
  // Everything before the root view; never fails (each step handles its own failures).
  QCoro::Task<void> run();
  // The first frame is drawn: hide (twice, 350 ms apart) with "--tray", else show the window.
  QCoro::Task<void> afterFirstFrame();

  bool loggedIn() const { return loggedIn_; }
  bool startInTray() const { return startInTray_; }
  bool finished() const { return finished_; }

 signals:
  void ready();

 private:
  AppStartEnv env_;
  bool startInTray_ = false;
  bool loggedIn_ = false;
  bool finished_ = false;
};

}  // namespace torvane::app
