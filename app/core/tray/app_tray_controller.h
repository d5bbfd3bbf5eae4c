#pragma once
// Keeps the tray icon, its tooltip and its menu in step with the app's state, and runs the
// menu's actions. Updates run one after the other on a serial queue; a burst of change
// notifications asks for at most one queued rebuild, and a rebuild whose signature is unchanged
// makes no tray call.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/tray/tray_host.h"
#include "app/core/tray/tray_menu.h"
#include "app/core/web_settings.h"

namespace torvane::app {

class AppShell;
class AppState;
class LocaleController;

// Why a log-out did not end signed out (none: it did).
using LogOutProblem = std::optional<QString>;

struct TrayEnv {
  AppState* state = nullptr;                           // required
  LocaleController* locale = nullptr;                  // null: LocaleController::instance()
  AppShell* shell = nullptr;                           // required
  std::optional<WebSettings> web;                      // none: from the environment
  std::function<std::optional<QString>()> supportDir;  // empty: the app's support folder
  // Runs `f` after the next frame is drawn; empty: on the next turn of the event loop.
  std::function<void(std::function<void()>)> afterNextFrame;
  std::function<bool(const QString& url)> openUrl;  // empty: xdg-open
  std::function<void(QString)> log;                 // empty: the app log
};

class AppTrayController : public QObject {
  Q_OBJECT
 public:
  AppTrayController(std::unique_ptr<TrayHost> host, TrayEnv env = {}, QObject* parent = nullptr);
  ~AppTrayController() override;

  void init();
  TrayHost& host() { return *host_; }
  TrayInputs inputs() const;
  // The last signature shown; empty before the first rebuild.
  const QString& lastSignature() const { return lastSignature_; }
  bool rebuildPending() const { return rebuildPending_; }
  // Tasks queued or running.
  int queued() const { return static_cast<int>(queue_.size()) + (running_ ? 1 : 0); }

  void requestRebuild();
  void runItem(const QString& key);
  // The menu's actions; each swallows the failures of the state it calls and ends with a
  // rebuild request.
  QCoro::Task<void> toggleConnection();
  QCoro::Task<void> setVpnMode(std::optional<uint64_t> exitVid);
  QCoro::Task<void> toggleShareAsExit();
  // Runs every step even when one fails; ends signed out at the sign-in screen, or says why
  // the session file is still there.
  QCoro::Task<LogOutProblem> logOut();
  void openSection(int section);
  void showLoginWindow();
  void quit();
  // Ended menu actions (tests wait for them).
  int actionsEnded() const { return actionsEnded_; }

 signals:
  // A log-out could not remove the session; the text says why.
  void logOutFailed(QString why);

 private:
  void enqueue(std::function<void()> task);
  void drain();
  void doRebuild();
  void popUp();
  void detachAction(QCoro::Task<void> t);
  QCoro::Task<void> runAction(QCoro::Task<void> t);

  std::unique_ptr<TrayHost> host_;
  TrayEnv env_;
  bool initialized_ = false;
  bool rebuildPending_ = false;
  bool running_ = false;
  bool drainScheduled_ = false;
  std::deque<std::function<void()>> queue_;
  QString lastSignature_;
  int actionsEnded_ = 0;
};

}  // namespace torvane::app
