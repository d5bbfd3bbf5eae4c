/*
 * Lets tests wait for asynchronous Qt work and handle files and child programs with blocking
 * calls. Waiting keeps the event loop turning, whereas running a program blocks it.
 */
#include "onboarding_test_util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <stdexcept>

#include "app/tests/support/app_test_support.h"

namespace torvane::app::testing {

bool waitUntil(const std::function<bool()>& done, int ms) {
  torvane::testing::ensureQtApp();
  QDeadlineTimer deadline(ms);
  while (!done()) {
    // Checked after `done`, so a condition that already holds succeeds even with no time left.
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

void writeFile(const QString& path, const QByteArray& bytes, bool exec) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  // A short write throws as well, so a test never goes on with half a file.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
  f.close();
  if (exec) f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

QByteArray readFile(const QString& path) {
  QFile f(path);
  // A file that cannot be opened reads as empty.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int run(const QString& program, const QStringList& args, const QString& cwd, const QProcessEnvironment& env,
        QByteArray* out) {
  QProcess p;
  p.setWorkingDirectory(cwd);
  p.setProcessEnvironment(env);
  // A caller that wants the output gets stdout alone; otherwise the program's errors show up in
  // the test's own stderr.
  p.setProcessChannelMode(out ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
  p.start(program, args);
  p.waitForFinished(120000);
  if (out) *out = p.readAllStandardOutput();
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace torvane::app::testing
