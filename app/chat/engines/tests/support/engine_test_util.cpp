/*
 * Gives the engine tests their one application object, fixture files and the path of the fake
 * engine script. A global test environment, registered during static initialization, calls
 * testApp() before the first test.
 */
#include "app/chat/engines/tests/support/engine_test_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/testing/checkout.h"

namespace torvane::app::testing_util {
namespace {

// The application object exists before any test body runs: coroutines start eagerly, so
// a task's first steps (timers, processes) run before await() is entered.
class AppEnvironment : public testing::Environment {
 public:
  void SetUp() override { testApp(); }
};

// The comma expression exists for its side effect; googletest takes ownership of the environment.
const bool kRegistered = (testing::AddGlobalTestEnvironment(new AppEnvironment), true);

}  // namespace

QCoreApplication& testApp() {
  // QCoreApplication keeps references to argc and argv, so they must live as long as it does,
  // hence the statics.
  static int argc = 1;
  static char name[] = "engines_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

void writeFile(const QString& path, const QByteArray& bytes, bool executable) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
  f.close();
  if (executable) {
    // setPermissions replaces the whole set, so the read and write bits are listed too.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                     QFile::ReadOther | QFile::ExeOther);
  }
}

QString fakeEnginePath() {
  return QString::fromStdString(torvane::testkit::source_dir()) +
         QStringLiteral("/standins/fake_engine/fake_engine.py");
}

}  // namespace torvane::app::testing_util
