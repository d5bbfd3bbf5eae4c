// Finding and starting the command-line engines. On Linux the program is looked up in the
// user's own folders and the login shell's PATH (read once and cached), started directly
// with an argument list (never through a shell) in a process group of its own, so that a
// stop ends the whole tree. The Windows steps (npm .cmd wrappers, the persistent PATH merge)
// are kept as pure functions of their inputs.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "app/chat/engines/ai_engine.h"

namespace torvane::app {

// A planned start.
struct CliLaunch {
  QString executable;
  QStringList args;
  bool runInShell = false;
  QString path;  // PATH for the child; empty: leave it as it is

  QString toString() const;
};

// ---- Windows steps, as pure functions ------------------------------------------------------

// Folders searched for node.exe, in order, without empty items or repeats (case-insensitive).
QStringList windowsNodeDirs(const QString& appData, const QString& userProfile, const QString& localAppData,
                            const QStringList& pathEntries, const QString& programFiles,
                            const QString& programFilesX86);

// The extra folders, then the persistent PATH, then the app's own PATH, without empty
// entries or repeats. Windows: ";" and case-insensitive; Linux callers pass ":" and
// case-sensitive.
QString mergePathEnv(const QStringList& extraFolders, const std::optional<QString>& ownPath,
                     const std::optional<QString>& persistentPath, QChar separator = QLatin1Char(';'),
                     Qt::CaseSensitivity cs = Qt::CaseInsensitive);

// The .js script an npm .cmd wrapper runs, as a full path in the wrapper's folder.
std::optional<QString> npmWrapperScript(const QString& wrapperText, const QString& folder);

// The folder part of a path; none without a separator or with one at position 0.
std::optional<QString> dirOf(const QString& path);

// A Windows start plan from what the lookups found: an npm wrapper becomes node.exe with its
// script, an .exe starts directly, anything else goes through the shell.
CliLaunch planWindowsLaunch(const QStringList& args, const std::optional<QString>& resolvedPath,
                            const QString& programName, const std::optional<QString>& persistentPath,
                            const std::optional<QString>& ownPath, const std::optional<QString>& nodeExe,
                            const std::function<std::optional<QString>(const QString&)>& readText,
                            const std::function<bool(const QString&)>& isFile);

// The files tried for an engine's program on Windows, in order: <USERPROFILE>\.local\bin,
// <APPDATA>\npm, <LOCALAPPDATA>\Programs\<exe>, <LOCALAPPDATA>\<exe>\bin (each when its
// variable is not empty), then the persistent PATH; folders containing "anthropicclaude"
// are skipped, and each folder gives <exe>.exe, .cmd, .bat and <exe>.
QStringList windowsExecutableCandidates(const QString& executable, const QString& userProfile, const QString& appData,
                                        const QString& localAppData, const std::optional<QString>& persistentPath);

// Whether a start failure means that the program was not found.
bool looksLikeMissingExecutable(const QString& failure);

// ---- Linux ---------------------------------------------------------------------------------

// The folders searched for an engine's program, in order: ~/.local/bin, the npm global
// prefix (NPM_CONFIG_PREFIX/bin, ~/.npm-global/bin), <XDG_DATA_HOME>/<executable>/bin, then
// the entries of the login shell's PATH. The app's own PATH is not searched.
QStringList executableCandidateFolders(const QString& executable, const QProcessEnvironment& env,
                                       const std::optional<QString>& loginPath);

// The first <folder>/<executable> that is an executable file; folders whose lower-cased
// text contains "anthropicclaude" are skipped.
std::optional<QString> findExecutableIn(const QStringList& folders, const QString& executable);

// The login shell's PATH (SHELL, else the account's shell, else /bin/sh, run as a login
// shell), cached for the run; none when it cannot be read. A failed read keeps the cache.
QCoro::Task<std::optional<QString>> loginShellPath(QProcessEnvironment env = QProcessEnvironment::systemEnvironment(),
                                                   bool refresh = false);

// Forgets the cached login-shell PATH (before a retry, and around installations).
void clearCliLaunchCaches();

// The Linux start plan: the resolved program (else the name looked up in the merged PATH),
// its arguments, never a shell, and PATH = its folder, the login PATH, the app's PATH.
QCoro::Task<CliLaunch> planLinuxLaunch(QStringList args, std::optional<QString> resolvedPath, QString programName,
                                       bool refresh,
                                       QProcessEnvironment env = QProcessEnvironment::systemEnvironment());

// A start that failed; what() is the system's reason.
class CliStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reading the output failed, or a line handler threw; the process tree was killed first.
class CliReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One started engine process in its own process group. Standard output arrives line by line
// (UTF-8, malformed bytes replaced), standard error is collected. Destroying it while the
// process runs kills the whole group.
class CliProcess : public QObject {
 public:
  using LineHandler = std::function<void(const QString& line)>;

  // Starts plan.executable with plan.args (plan.runInShell must be false); env is the whole
  // environment of the child; an empty workingDir keeps the app's. Throws CliStartError.
  static QCoro::Task<std::unique_ptr<CliProcess>> start(CliLaunch plan, QProcessEnvironment env, QString workingDir,
                                                        LineHandler onLine);
  ~CliProcess() override;
  // The file-creation mask engines start with (the user's own, while the app keeps a stricter
  // one for its personal files); negative: the app's.
  static void setChildUmask(int mask);

  qint64 pid() const { return pid_; }
  bool running() const;

  // Writes the prompt to standard input and closes it.
  void writeInputAndClose(const QByteArray& input);
  // A kept-open standard input: writes without closing (false when the pipe is gone), and
  // closes it later.
  bool writeInput(const QByteArray& bytes);
  void closeInput();
  // Called once, after the process ended and its output was delivered, with the exit code
  // (minus the signal number) and whether reading failed.
  void setOnFinished(std::function<void(int exitCode, bool readFailed)> f) { onFinished_ = std::move(f); }

  // Kills the process group (SIGKILL); true when the process was still running.
  bool stop();

  // Waits for the end of the process and its output: the exit code, or minus the signal
  // number when a signal ended it. Throws CliReadError when reading failed.
  QCoro::Task<int> exitCode();

  // Standard error so far.
  QString errorText() const;

 private:
  CliProcess() = default;
  void readOut();
  void deliver(QByteArrayView line);
  void failRead(const QString& why);
  void killGroup();

  std::unique_ptr<QProcess> proc_;
  LineHandler onLine_;
  std::function<void(int, bool)> onFinished_;
  qint64 pid_ = 0;
  QByteArray outBuf_;
  QByteArray errBuf_;
  bool finished_ = false;
  int exitCode_ = 0;
  std::optional<QString> readError_;
};

// Starts an engine of the table: plans with the program found by resolveExecutablePath,
// and after a start failure that means a missing program, clears the caches, looks the
// program up again (keeping the first path when nothing is found now) and plans once more.
// extraEnv is added to env; PATH becomes the plan's when that is not empty.
QCoro::Task<std::unique_ptr<CliProcess>> startEngineCli(
    AiEngineSpec row, std::optional<QString> program, QStringList commandLine, QMap<QString, QString> extraEnv,
    QString workingDir, CliProcess::LineHandler onLine, AppLogFn log,
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment());

}  // namespace torvane::app
