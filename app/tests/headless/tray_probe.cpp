// The tray controller over the system tray, for the tray test under Xvfb: prints "show" when a
// click on the icon asks for the main window.
#include <QApplication>
#include <cstdio>

#include "app/core/app_shell.h"
#include "app/core/tray/app_tray_controller.h"

using namespace torvane::app;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Torvane"));
  QApplication::setQuitOnLastWindowClosed(false);
  auto host = makeSystemTrayHost();
  std::printf("tray %s\n", host->available() ? "available" : "missing");
  std::fflush(stdout);
  TrayEnv env;
  env.log = [](QString) {};
  AppTrayController tray(std::move(host), env);
  QObject::connect(&AppShell::instance(), &AppShell::showRequested, [] {
    std::printf("show\n");
    std::fflush(stdout);
  });
  tray.init();
  return app.exec();
}
