#pragma once
// The application of a test program whose windows render offscreen with the software scene
// graph, made on first use (before the test support would make a plain QCoreApplication).
#include <QQuickWindow>
#include <QString>
#include <functional>

namespace torvane::app::ui::testing {

// `App` is QGuiApplication or QApplication; `before` sets what the application reads at its
// start (environment variables).
template <class App>
App& offscreenApp(const char* name, const std::function<void()>& before = {}) {
  static QByteArray programName(name);
  static int argc = 1;
  static char* argv[] = {programName.data(), nullptr};
  static App* a = [&] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (before) before();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return new App(argc, argv);
  }();
  return *a;
}

}  // namespace torvane::app::ui::testing
