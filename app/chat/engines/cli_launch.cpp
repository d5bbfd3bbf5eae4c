/*
 * Turns an engine's command line into a running child process and feeds its output back line by
 * line. startEngineCli drives the Linux path: planLinuxLaunch merges the login shell's PATH, which
 * loginShellPath reads by running that shell through CliProcess itself, and CliProcess::start then
 * launches the planned program. From there Qt's signals carry the data: readOut cuts lines,
 * deliver passes them to the handler, and the finished signal flushes the rest before the exit
 * code is published. The login PATH cache and the child umask are shared by the whole application,
 * so a change to either affects later starts.
 */
#include "app/chat/engines/cli_launch.h"

#include <sys/stat.h>

#include <atomic>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>

#include <QCoroSignal>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace torvane::app {
namespace {

std::optional<QString> g_loginPathCache;

// Printed before the PATH so that lines a profile prints are not taken for it.
constexpr const char* kPathMarker = "__torvane_login_path__=";

// Trims each entry and drops blank ones but keeps repeats, so " /a ::/b" split at ":" gives "/a"
// and "/b".
QStringList splitEntries(const QString& text, QChar sep) {
  QStringList out;
  for (const QString& e : text.split(sep)) {
    const QString t = e.trimmed();
    if (!t.isEmpty()) out.append(t);
  }
  return out;
}

bool containsCi(const QStringList& list, const QString& item) {
  for (const QString& x : list) {
    if (x.compare(item, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

bool endsWithCi(const QString& s, const char* suffix) { return s.endsWith(QLatin1String(suffix), Qt::CaseInsensitive); }

// SHELL counts only as an absolute path to an executable, because a bare name would depend on the
// very PATH being looked for. The account's entry is checked the same way before /bin/sh is used.
QString loginShellProgram(const QProcessEnvironment& env) {
  const QString shell = env.value(QStringLiteral("SHELL"));
  if (QDir::isAbsolutePath(shell) && QFileInfo(shell).isExecutable()) return shell;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_shell && *pw->pw_shell) {
    const QString s = QString::fromLocal8Bit(pw->pw_shell);
    if (QFileInfo(s).isExecutable()) return s;
  }
  return QStringLiteral("/bin/sh");
}

}  // namespace

// Arguments are joined without quoting, so one that holds spaces can't be told from two; the text
// is for reading, not for running.
QString CliLaunch::toString() const {
  QString s = executable + QLatin1Char(' ') + args.join(QLatin1Char(' '));
  if (runInShell) s += QStringLiteral(" (shell)");
  return s;
}

// ---- Windows steps -------------------------------------------------------------------------

QStringList windowsNodeDirs(const QString& appData, const QString& userProfile, const QString& localAppData,
                            const QStringList& pathEntries, const QString& programFiles,
                            const QString& programFilesX86) {
  QStringList items;
  // An unset base adds nothing; otherwise an empty variable would yield a path such as "\nodejs"
  // at the root of the current drive.
  auto under = [&](const QString& base, const char* rest) {
    if (!base.isEmpty()) items.append(base + QLatin1Char('\\') + QLatin1String(rest));
  };
  under(programFiles, "nodejs");
  under(programFilesX86, "nodejs");
  under(appData, "npm");
  under(appData, "nvm");
  under(localAppData, "nvm");
  under(localAppData, "Volta\\bin");
  under(userProfile, ".volta\\bin");
  items.append(pathEntries);
  QStringList out;
  for (const QString& item : items) {
    // The first spelling of a folder wins, so the fixed install folders stay ahead of the same
    // folders in pathEntries.
    const QString t = item.trimmed();
    if (!t.isEmpty() && !containsCi(out, t)) out.append(t);
  }
  return out;
}

// The first occurrence of an entry fixes its place. With extra "/a", persistent "/b:/a" and own
// "/c:/b", the result is "/a:/b:/c". The own PATH comes before the persistent one in the
// parameters but is merged after it.
QString mergePathEnv(const QStringList& extraFolders, const std::optional<QString>& ownPath,
                     const std::optional<QString>& persistentPath, QChar separator, Qt::CaseSensitivity cs) {
  QStringList out;
  auto take = [&](const QString& text) {
    for (const QString& e : text.split(separator)) {
      const QString t = e.trimmed();
      if (t.isEmpty()) continue;
      bool seen = false;
      for (const QString& x : out) {
        if (x.compare(t, cs) == 0) {
          seen = true;
          break;
        }
      }
      if (!seen) out.append(t);
    }
  };
  // Extra folders go through the same split, so a folder whose name holds the separator becomes
  // several entries.
  for (const QString& f : extraFolders) take(f);
  if (persistentPath) take(*persistentPath);
  if (ownPath) take(*ownPath);
  return out.join(separator);
}

std::optional<QString> npmWrapperScript(const QString& wrapperText, const QString& folder) {
  // Accepts both "%~dp0\" and "%dp0%\" as the wrapper's folder. The capture can't cross a quote or
  // a line end, so a quoted "%~dp0\node.exe" earlier in the text is passed over instead of being
  // joined to a later .js path.
  static const QRegularExpression re(QStringLiteral(R"(%~?dp0%?[\\/]+([^"\r\n]*?\.js))"),
                                     QRegularExpression::CaseInsensitiveOption);
  const auto m = re.match(wrapperText);
  if (!m.hasMatch()) return std::nullopt;
  QString rel = m.captured(1).trimmed();
  // For folder "C:\npm" and "%dp0%\node_modules/a/cli.js" the result is
  // "C:\npm\node_modules\a\cli.js"; one trailing separator of the folder is dropped before
  // joining.
  rel.replace(QLatin1Char('/'), QLatin1Char('\\'));
  if (rel.isEmpty()) return std::nullopt;
  if (folder.endsWith(QLatin1Char('\\')) || folder.endsWith(QLatin1Char('/'))) {
    return folder.left(folder.size() - 1) + QLatin1Char('\\') + rel;
  }
  return folder + QLatin1Char('\\') + rel;
}

std::optional<QString> dirOf(const QString& path) {
  // The later of the two separators counts, so mixed paths work: "C:/npm\x.cmd" has them at 2 and
  // 6 and gives "C:/npm".
  const qsizetype i = std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
  if (i <= 0) return std::nullopt;
  return path.left(i);
}

// File access comes in through readText and isFile, so the plan depends on nothing but its
// arguments and what these two return.
CliLaunch planWindowsLaunch(const QStringList& args, const std::optional<QString>& resolvedPath,
                            const QString& programName, const std::optional<QString>& persistentPath,
                            const std::optional<QString>& ownPath, const std::optional<QString>& nodeExe,
                            const std::function<std::optional<QString>(const QString&)>& readText,
                            const std::function<bool(const QString&)>& isFile) {
  const QString program = resolvedPath.value_or(programName);
  QStringList extra;
  if (resolvedPath) {
    if (auto d = dirOf(*resolvedPath)) extra.append(*d);
  }
  // Node's folder goes on the PATH even when the wrapper can't be unpacked, so a wrapper run by
  // the shell can still find node there.
  if (nodeExe) {
    if (auto d = dirOf(*nodeExe)) extra.append(*d);
  }
  const QString path = mergePathEnv(extra, ownPath, persistentPath);
  // Running node with the script directly avoids the shell's handling of the arguments. Without
  // node, a readable wrapper or an existing script, the code falls through and a .cmd or .bat ends
  // up as a shell start.
  if (nodeExe && (endsWithCi(program, ".cmd") || endsWithCi(program, ".bat"))) {
    std::optional<QString> script;
    if (auto text = readText(program)) script = npmWrapperScript(*text, dirOf(program).value_or(QStringLiteral(".")));
    if (script && isFile(*script)) return CliLaunch{*nodeExe, QStringList{*script} + args, false, path};
  }
  if (endsWithCi(program, ".exe")) return CliLaunch{program, args, false, path};
  return CliLaunch{program, args, true, path};
}

QStringList windowsExecutableCandidates(const QString& executable, const QString& userProfile, const QString& appData,
                                        const QString& localAppData, const std::optional<QString>& persistentPath) {
  // An empty name would otherwise produce candidates such as "<folder>\.exe" and the folder
  // itself.
  if (executable.isEmpty()) return {};
  QStringList folders;
  if (!userProfile.isEmpty()) folders << userProfile + QStringLiteral("\\.local\\bin");
  if (!appData.isEmpty()) folders << appData + QStringLiteral("\\npm");
  if (!localAppData.isEmpty()) {
    folders << localAppData + QStringLiteral("\\Programs\\") + executable;
    folders << localAppData + QLatin1Char('\\') + executable + QStringLiteral("\\bin");
  }
  if (persistentPath) folders << splitEntries(*persistentPath, QLatin1Char(';'));
  QStringList out;
  for (const QString& folder : folders) {
    if (folder.toLower().contains(QLatin1String("anthropicclaude"))) continue;
    // The order is a preference within one folder: .exe comes first, which planWindowsLaunch can
    // start without a shell, and the bare name last.
    for (const char* ext : {".exe", ".cmd", ".bat", ""}) {
      out << folder + QLatin1Char('\\') + executable + QLatin1String(ext);
    }
  }
  return out;
}

// The failure text is lower-cased before the search, so new signs must be written in lower case.
// "No such file or directory" matches through "no such file". startEngineCli retries only when
// this returns true.
bool looksLikeMissingExecutable(const QString& failure) {
  static const char* const kSigns[] = {"enoent",         "cannot find", "no such file",
                                       "not recognized", "찾을 수 없",  "내부 또는 외부 명령",
                                       "errno = 2",      "errno = 3",   "9009"};
  const QString s = failure.toLower();
  for (const char* sign : kSigns) {
    if (s.contains(QString::fromUtf8(sign))) return true;
  }
  return false;
}

// ---- Linux lookups -------------------------------------------------------------------------

QStringList executableCandidateFolders(const QString& executable, const QProcessEnvironment& env,
                                       const std::optional<QString>& loginPath) {
  QStringList out;
  const QString home = env.value(QStringLiteral("HOME"));
  if (!home.isEmpty()) out.append(home + QStringLiteral("/.local/bin"));
  const QString npmPrefix = env.value(QStringLiteral("NPM_CONFIG_PREFIX"));
  if (!npmPrefix.isEmpty()) out.append(npmPrefix + QStringLiteral("/bin"));
  if (!home.isEmpty()) out.append(home + QStringLiteral("/.npm-global/bin"));
  QString data = env.value(QStringLiteral("XDG_DATA_HOME"));
  // An unset XDG_DATA_HOME falls back to ~/.local/share; with HOME empty too, the entry is left
  // out.
  if (data.isEmpty() && !home.isEmpty()) data = home + QStringLiteral("/.local/share");
  if (!data.isEmpty()) out.append(data + QLatin1Char('/') + executable + QStringLiteral("/bin"));
  if (loginPath) out.append(splitEntries(*loginPath, QLatin1Char(':')));
  return out;
}

std::optional<QString> findExecutableIn(const QStringList& folders, const QString& executable) {
  if (executable.isEmpty()) return std::nullopt;
  for (const QString& folder : folders) {
    if (folder.toLower().contains(QLatin1String("anthropicclaude"))) continue;
    const QFileInfo fi(folder + QLatin1Char('/') + executable);
    // isFile is needed as well, since a directory with its search bit set also counts as
    // executable.
    if (fi.isFile() && fi.isExecutable()) return fi.absoluteFilePath();
  }
  return std::nullopt;
}

QCoro::Task<std::optional<QString>> loginShellPath(QProcessEnvironment env, bool refresh) {
  // A copy: co_return moves from what it is given.
  if (!refresh && g_loginPathCache) co_return std::optional<QString>(*g_loginPathCache);
  // Declared before proc, so the process object, whose handler refers to this list, is destroyed
  // first.
  QStringList lines;
  std::unique_ptr<CliProcess> proc;
  try {
    // The leading newline in the printf format ends a line that a profile left open, so the marker
    // starts a line of its own. The shell expands "$PATH" only after its login files have run.
    CliLaunch plan{loginShellProgram(env),
                   {QStringLiteral("-l"), QStringLiteral("-c"),
                    QStringLiteral("printf '\\n%s%s\\n' '") + QLatin1String(kPathMarker) +
                        QStringLiteral("' \"$PATH\"")},
                   false,
                   QString()};
    proc = co_await CliProcess::start(plan, env, QString(), [&lines](const QString& l) { lines.append(l); });
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  // With the input closed, a profile that tries to read gets end of file instead of waiting.
  proc->writeInputAndClose({});
  // A profile that waits for something must not hold the launch forever.
  QTimer limit;
  limit.setSingleShot(true);
  // After 10 seconds the group is killed, which lets the wait below end. A marker line that was
  // already printed is still used.
  QObject::connect(&limit, &QTimer::timeout, proc.get(), [p = proc.get()] { p->stop(); });
  limit.start(10000);
  try {
    // The exit code is ignored on purpose of the search below: a shell that ends with an error but
    // printed the marker line still counts.
    co_await proc->exitCode();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  std::optional<QString> found;
  for (const QString& l : lines) {
    const qsizetype i = l.indexOf(QLatin1String(kPathMarker));
    // The last marker line wins, and text before the marker on that line is cut off.
    if (i >= 0) found = l.mid(i + qsizetype(strlen(kPathMarker))).trimmed();
  }
  if (!found || found->isEmpty()) co_return std::nullopt;
  // Only a non-empty PATH reaches this point, so a failed refresh leaves the earlier value in
  // place.
  g_loginPathCache = found;
  co_return found;
}

void clearCliLaunchCaches() { g_loginPathCache.reset(); }

QCoro::Task<CliLaunch> planLinuxLaunch(QStringList args, std::optional<QString> resolvedPath, QString programName,
                                       bool refresh, QProcessEnvironment env) {
  const std::optional<QString> loginPath = co_await loginShellPath(env, refresh);
  QStringList extra;
  if (resolvedPath) {
    if (auto d = dirOf(*resolvedPath)) extra.append(*d);
  }
  std::optional<QString> ownPath;
  // An unset PATH stays apart from an empty one here, though mergePathEnv adds nothing for either.
  if (env.contains(QStringLiteral("PATH"))) ownPath = env.value(QStringLiteral("PATH"));
  const QString path = mergePathEnv(extra, ownPath, loginPath, QLatin1Char(':'), Qt::CaseSensitive);
  QString program = resolvedPath.value_or(programName);
  // A bare name is resolved against the merged PATH now, because QProcess would look it up in the
  // app's own PATH, not the child's. If nothing is found the name stays as it is and the start
  // reports the failure.
  if (!program.contains(QLatin1Char('/'))) {
    const QString found = QStandardPaths::findExecutable(program, path.split(QLatin1Char(':'), Qt::SkipEmptyParts));
    if (!found.isEmpty()) program = found;
  }
  co_return CliLaunch{program, args, false, path};
}

// ---- the process ---------------------------------------------------------------------------

namespace {
// Holds -1 until setChildUmask is called, which means the child inherits the app's mask.
std::atomic<int> childUmask{-1};
}  // namespace

void CliProcess::setChildUmask(int mask) { childUmask = mask; }

QCoro::Task<std::unique_ptr<CliProcess>> CliProcess::start(CliLaunch plan, QProcessEnvironment env, QString workingDir,
                                                           LineHandler onLine) {
  if (plan.runInShell) throw CliStartError("shell starts are not used on this platform");
  std::unique_ptr<CliProcess> self(new CliProcess());
  self->onLine_ = std::move(onLine);
  self->proc_ = std::make_unique<QProcess>();
  QProcess* p = self->proc_.get();
  p->setProgram(plan.executable);
  p->setArguments(plan.args);
  p->setProcessEnvironment(env);
  if (!workingDir.isEmpty()) p->setWorkingDirectory(workingDir);
  // Its own process group, so that a stop reaches every process the engine started.
  p->setChildProcessModifier([mask = childUmask.load()] {
    ::setpgid(0, 0);
    if (mask >= 0) ::umask(static_cast<mode_t>(mask));
  });
  CliProcess* raw = self.get();
  QObject::connect(p, &QProcess::readyReadStandardOutput, raw, [raw] { raw->readOut(); });
  QObject::connect(p, &QProcess::readyReadStandardError, raw,
                   [raw] { raw->errBuf_ += raw->proc_->readAllStandardError(); });
  QObject::connect(p, &QProcess::errorOccurred, raw, [raw](QProcess::ProcessError e) {
    // Other errors are handled elsewhere: a failed start by waitForStarted below, a crash by the
    // finished signal.
    if (e == QProcess::ReadError) raw->failRead(QStringLiteral("engine output: ") + raw->proc_->errorString());
  });
  QObject::connect(p, &QProcess::finished, raw, [raw](int code, QProcess::ExitStatus status) {
    // The remaining output is read first, then a last line without a newline is delivered, and
    // only then are exitCode_ and finished_ set. Whoever sees finished_ can thus rely on having
    // had all lines.
    raw->readOut();
    raw->errBuf_ += raw->proc_->readAllStandardError();
    if (!raw->outBuf_.isEmpty() && !raw->readError_) raw->deliver(std::exchange(raw->outBuf_, {}));
    // For a crash on Unix, QProcess reports the signal number as the code, so a SIGKILL gives -9.
    raw->exitCode_ = status == QProcess::CrashExit ? -code : code;
    raw->finished_ = true;
    // The callback is moved out before it is called, so it can run only once.
    if (auto done = std::exchange(raw->onFinished_, {})) done(raw->exitCode_, raw->readError_.has_value());
  });
  p->start(QIODevice::ReadWrite);
  // Blocks without a time limit until the program has been executed or the start has failed.
  if (!p->waitForStarted(-1)) {
    const std::string why = p->errorString().toStdString();
    throw CliStartError(why);
  }
  self->pid_ = p->processId();
  co_return self;
}

// Waiting up to 5 seconds lets QProcess collect the killed child. The finished signal can fire
// during this wait, so the line handler and the finish callback may still run here, and what they
// refer to must outlive this object.
CliProcess::~CliProcess() {
  if (proc_ && proc_->state() != QProcess::NotRunning) {
    killGroup();
    proc_->waitForFinished(5000);
  }
}

bool CliProcess::running() const { return proc_ && !finished_ && proc_->state() != QProcess::NotRunning; }

void CliProcess::writeInputAndClose(const QByteArray& input) {
  if (!input.isEmpty()) proc_->write(input);
  // QProcess closes the channel only after the pending bytes are written, so the prompt isn't cut
  // off.
  proc_->closeWriteChannel();
}

bool CliProcess::writeInput(const QByteArray& bytes) {
  if (!proc_ || finished_ || proc_->state() != QProcess::Running) return false;
  // True means QProcess accepted all the bytes into its buffer, not that the engine has read them.
  return proc_->write(bytes) == bytes.size();
}

void CliProcess::closeInput() {
  if (proc_) proc_->closeWriteChannel();
}

void CliProcess::killGroup() {
  // pid_ stays 0 until a start succeeds, and kill with 0 would signal the app's own process group.
  if (pid_ <= 0) return;
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

bool CliProcess::stop() {
  // Read before the kill. The end itself is noticed later through the finished signal, so waiters
  // resume after stop has returned.
  const bool was = running();
  killGroup();
  return was;
}

void CliProcess::readOut() {
  // After a failure the pipe is still emptied, but the output is dropped.
  if (readError_) {
    proc_->readAllStandardOutput();
    return;
  }
  outBuf_ += proc_->readAllStandardOutput();
  // With "a\nb\nc" in the buffer, "a" and "b" are delivered, start ends at 4, and the removal
  // leaves "c" to wait for its newline. Removing once at the end avoids shifting the buffer for
  // each line.
  qsizetype start = 0;
  for (;;) {
    const qsizetype nl = outBuf_.indexOf('\n', start);
    if (nl < 0) break;
    deliver(QByteArrayView(outBuf_).sliced(start, nl - start));
    start = nl + 1;
    // Once a handler has thrown, the rest of the buffer is discarded, so it gets no further lines.
    if (readError_) {
      outBuf_.clear();
      return;
    }
  }
  outBuf_.remove(0, start);
}

// Exceptions are turned into a read error here because they must not pass through Qt's signal
// delivery; exitCode later throws them as CliReadError.
void CliProcess::deliver(QByteArrayView line) {
  if (line.endsWith('\r')) line.chop(1);
  if (!onLine_) return;
  try {
    onLine_(QString::fromUtf8(line));  // converted before the handler runs: `line` may point into outBuf_
  } catch (const std::exception& e) {
    failRead(QString::fromUtf8(e.what()));
  } catch (...) {
    failRead(QStringLiteral("engine output handler failed"));
  }
}

void CliProcess::failRead(const QString& why) {
  // The first reason is kept, and later ones, often results of the kill, don't replace it.
  if (readError_) return;
  readError_ = why;
  // Kill the tree before anyone can forget the process.
  killGroup();
}

QCoro::Task<int> CliProcess::exitCode() {
  // The handler connected in start runs before this wait resumes, since Qt calls slots in the
  // order of their connection, so the fields below are already set.
  if (!finished_) co_await qCoro(proc_.get(), &QProcess::finished);
  if (readError_) throw CliReadError(readError_->toStdString());
  co_return exitCode_;
}

QString CliProcess::errorText() const { return QString::fromUtf8(errBuf_); }

// ---- starting an engine --------------------------------------------------------------------

QCoro::Task<std::unique_ptr<CliProcess>> startEngineCli(AiEngineSpec row, std::optional<QString> program,
                                                        QStringList commandLine, QMap<QString, QString> extraEnv,
                                                        QString workingDir, CliProcess::LineHandler onLine,
                                                        AppLogFn log, QProcessEnvironment env) {
  // The first pass uses the given program and the cached PATH, the second a fresh lookup and a
  // refreshed PATH.
  for (bool retry : {false, true}) {
    std::optional<QString> exe = program;
    if (retry) {
      if (auto again = co_await row.resolveExecutablePath(env)) exe = again;
    }
    // The first item of commandLine is the program name, used only when no path was resolved; the
    // rest are the arguments.
    const CliLaunch plan = co_await planLinuxLaunch(commandLine.mid(1), exe, commandLine.value(0), retry, env);
    QProcessEnvironment childEnv = env;
    for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it) childEnv.insert(it.key(), it.value());
    // Set after extraEnv, so the planned PATH replaces one given there.
    if (!plan.path.isEmpty()) childEnv.insert(QStringLiteral("PATH"), plan.path);
    if (log) {
      log(QStringLiteral("runAi spawn engine=%1 exe=%2 shell=false retry=%3")
              .arg(row.id, plan.executable, retry ? QStringLiteral("true") : QStringLiteral("false")));
    }
    QString failure;
    try {
      co_return co_await CliProcess::start(plan, childEnv, workingDir, onLine);
    } catch (const CliStartError& e) {
      failure = QString::fromUtf8(e.what());
    }
    // A second failure, or one with another cause such as a denied permission, goes to the caller
    // at once.
    if (retry || !looksLikeMissingExecutable(failure)) throw CliStartError(failure.toStdString());
    if (log) log(QStringLiteral("runAi spawn missing-exe, re-resolving: ") + failure);
    // Cleared before the next pass, because its program lookup runs ahead of the refresh in
    // planLinuxLaunch.
    clearCliLaunchCaches();
  }
  throw CliStartError("unreachable");
}

}  // namespace torvane::app
