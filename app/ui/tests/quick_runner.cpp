// The Qt Quick Test runner of the app's screens. CTest runs it once per tests/tst_<screen>.qml
// (`ui_quick_tests -input <file>`, label "ui") on the offscreen platform with the software scene
// graph; run by hand without -input it runs every tst_*.qml of the folder.
//
// A test file imports Torvane.Testing (and the modules it tests) and is a ScreenTestCase:
// `shot(item, name)` keeps a screenshot in $TORVANE_SHOTS and returns the grab for pixel checks;
// `Fixtures.get(name)` gives the objects its setup installed (see testing/quick_fixtures.h:
// TORVANE_QUICK_SETUP(tst_<screen>) in tests/tst_<screen>.cpp); every file starts from a
// temporary support folder, the light palette and English, and its engine is handed a fresh
// Torvane.Core (app/tests/support/test_core.h) before the file's setup runs: the setup finds it
// with qml::coreParts(&engine).
#include <QDir>
#include <QDirIterator>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQuickTest>

#include "app/tests/support/test_core.h"
#include "app/ui/shell/shell_nav.h"
#include "app/ui/testing/quick_fixtures.h"

namespace {

// The files in the order the runner loads them: the one given with -input, or every tst_*.qml
// under the source folder, sorted.
QStringList testFiles() {
  const QStringList args = QCoreApplication::arguments();
  const qsizetype at = args.indexOf(QStringLiteral("-input"));
  if (at >= 0 && at + 1 < args.size()) return {args[at + 1]};
  QStringList files;
  QDirIterator it(QStringLiteral(QUICK_TEST_SOURCE_DIR), {QStringLiteral("tst_*.qml")}, QDir::Files,
                  QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
  while (it.hasNext()) files << it.next();
  files.sort();
  return files;
}

class Setup : public QObject {
  Q_OBJECT
 public:
  Setup() { QQuickWindow::setGraphicsApi(QSGRendererInterface::Software); }

 public slots:
  // Called once per test file, with that file's own engine, before the file loads.
  void qmlEngineAvailable(QQmlEngine* engine) {
    if (next_ == 0) files_ = testFiles();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    const QString file = next_ < files_.size() ? files_[next_] : QString();
    ++next_;
    // Kept for the run, like the app's own parts: QML may still hold them while the file ends.
    auto* core = new torvane::testing::TestCore;
    core->expose(*engine);
    QObject::connect(&core->shell(), &torvane::app::AppShell::loginScreenRequested, &core->nav(),
                     &torvane::app::ui::ShellNav::forgetView);
    torvane::app::ui::testing::QuickFixtures::install(*engine, file);
  }

 private:
  QStringList files_;
  qsizetype next_ = 0;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(torvane_ui, Setup)

#include "quick_runner.moc"
