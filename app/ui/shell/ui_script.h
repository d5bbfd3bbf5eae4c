#pragma once
// The test hook: with TORVANE_UI_SCRIPT=<file> the app runs the file's lines once its window is
// up, one after the other:
//   wait <objectName>    an item of that name is visible (at most 120 s)
//   click <objectName>   clicks the middle of such an item (waits for it as `wait` does)
//   connected            the tunnel is active (at most 120 s)
//   disconnected         the tunnel is not active (at most 120 s)
//   peers <n>            the account's other devices number n (at most 120 s)
//   status <text>        the status line (AppState.statusLabel) says the text (at most 120 s)
//   waitfile <path>      a file of that path exists (at most 120 s): the test's cue
//   checked <objectName> <true|false>  such an item's "checked" is that (at most 120 s)
//   shot <name>          the window into $TORVANE_SHOTS/<name>.png
//   section <n>          shows section n of the home shell (4: My AI)
//   choose <folder>      the open folder dialog (at most 120 s) chooses that folder
//   type <objectName> <text>  focuses such an item and types the text into it
//   enter                presses Return in the item typed into last (else the focused one)
//   nohangul             no visible item's text holds Hangul (for windows in other languages)
//   quit                 ends the app
// Empty lines and lines starting with # are skipped. A failed step prints
// "ui script: line N: <reason>" and ends the app with exit code 3.
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <functional>

class QQuickWindow;

namespace torvane::app::ui {

struct UiScriptEnv {
  std::function<bool()> connected;      // the tunnel is active
  std::function<void(int code)> exit;   // ends the app
  std::function<void(int)> setSection;  // the home shell's section (AppShell.section)
  std::function<int()> peerCount;       // the account's other devices
  std::function<QString()> status;      // the status line
  std::function<void(QString)> fail;    // empty: stderr
  QString shotsDir;                     // empty: $TORVANE_SHOTS
  int deadlineMs = 120000;
  int pollMs = 50;
};

class UiScript {
 public:
  UiScript(QQuickWindow& window, UiScriptEnv env);
  // Runs `lines` to their end (or the first failure).
  QCoro::Task<void> run(QStringList lines);
  static QQuickItem* findVisible(QQuickItem* root, const QString& objectName);
  // "objectName or type: text" of each shown item whose text holds Hangul.
  static QStringList hangulTexts(QQuickItem* root);

 private:
  // Empty when the step succeeded, else the reason.
  QCoro::Task<QString> step(QString line);
  QCoro::Task<bool> waitFor(std::function<bool()> condition);
  void click(QQuickItem& item);
  void type(QQuickItem& item, const QString& text);

  QQuickWindow& window_;
  UiScriptEnv env_;
  QPointer<QQuickItem> typed_;
};

}  // namespace torvane::app::ui
