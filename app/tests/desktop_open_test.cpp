// Opening a file with the desktop's handler: xdg-open that ends well or keeps running has taken
// the file; one that gives up (a handler that needs a missing terminal) or is missing has not.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app/core/desktop_open.h"
#include "app/tests/support/app_test_support.h"
#include "common/testing/temp_dir.h"

using namespace torvane::app;

namespace {

class PathGuard {
 public:
  explicit PathGuard(const QString& dir) : old_(qgetenv("PATH")) { qputenv("PATH", dir.toUtf8()); }
  ~PathGuard() { qputenv("PATH", old_); }

 private:
  QByteArray old_;
};

void putOpener(const QString& dir, const QByteArray& body) {
  QFile f(dir + "/xdg-open");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("#!/bin/sh\n" + body + "\n");
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(DesktopOpen, TakenOnlyWhenTheHandlerTookIt) {
  struct Case {
    const char* name;
    const char* script;  // none: no xdg-open on the PATH
    bool taken;
  } cases[] = {
      {"opened", "test -f \"$1\" && exit 0; exit 9", true},
      {"no handler (a terminal app without a terminal)", "echo 'x-terminal-emulator: not found' >&2; exit 4", false},
      {"a handler still running in the foreground", "exec /bin/sleep 10", true},
      {"no xdg-open", nullptr, false},
  };
  for (const Case& c : cases) {
    torvane::testing::TempDir dir;
    const QString bin = QString::fromStdString(dir.path()) + "/bin";
    ASSERT_TRUE(QDir().mkpath(bin));
    const QString file = QString::fromStdString(dir.path()) + "/notes.txt";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    if (c.script) putOpener(bin, c.script);
    // Only the fake on the PATH: the machine's own xdg-open never runs here.
    PathGuard path(bin);
    EXPECT_EQ(runTask(openWithDesktop(file)), c.taken) << c.name;
  }
}

}  // namespace
