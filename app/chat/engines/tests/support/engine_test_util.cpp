#include "app/chat/engines/tests/support/engine_test_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace torvane::app::testing_util {

QCoreApplication& testApp() {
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
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                     QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
  }
}

QString fakeEnginePath() {
  return QStringLiteral(TORVANE_SOURCE_DIR) + QStringLiteral("/standins/fake_engine/fake_engine.py");
}

}  // namespace torvane::app::testing_util
