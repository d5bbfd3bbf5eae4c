// The tray controller over the system tray, for the tray test under Xvfb: prints "show" when a
// click on the icon asks for the main window. With "--shots DIR" it saves the tray menu, signed
// in and signed out, in each language as tray_<signedin|signedout>_<lang>.png, and the four icons
// side by side at 16, 32 and 64 pixels as tray_icons.png instead.
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <cstdio>

#include "app/core/i18n.h"

#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/tray/app_tray_controller.h"

using namespace torvane::app;

namespace {

bool saveIcons(const QString& file) {
  const QStringList names = {"tray-icon-dark", "tray-icon-active", "tray-icon-active-v", "tray-icon-server"};
  QPixmap sheet(4 * 120, 80);
  sheet.fill(Qt::white);
  QPainter p(&sheet);
  for (int i = 0; i < names.size(); ++i) {
    const QIcon icon(QStringLiteral(":/torvane/tray/") + names[i] + QStringLiteral(".svg"));
    p.drawPixmap(i * 120 + 4, 8, icon.pixmap(16, 16));
    p.drawPixmap(i * 120 + 24, 8, icon.pixmap(32, 32));
    p.drawPixmap(i * 120 + 56, 8, icon.pixmap(64, 64));
  }
  p.end();
  return sheet.save(file);
}

int saveShots(const QString& dir) {
  QDir().mkpath(dir);
  makeSystemTrayHost();  // loads the icon resources
  if (!saveIcons(dir + QStringLiteral("/tray_icons.png"))) return 1;
  for (int lang = 0; lang < 5; ++lang) {
    i18n::setCurrentLang(static_cast<AppLang>(lang));
    for (bool signedIn : {true, false}) {
      TrayInputs in;
      in.langName = appLangName(i18n::currentLang());
      in.loggedIn = signedIn;
      in.email = QStringLiteral("ann@example.test");
      in.tunnelActive = true;
      in.overlayAddress = QStringLiteral("100.64.0.7");
      in.hostName = QStringLiteral("desk");
      in.pelsuneLabel = tray::pelsuneLabel(true, true, 2, 1);
      in.exitCandidates = {{5, QStringLiteral("nas")}};
      QMenu menu;
      fillTrayMenu(menu, tray::buildMenu(in), [](QString) {});
      menu.ensurePolished();
      menu.adjustSize();
      const QString file = dir + QStringLiteral("/tray_") +
                           (signedIn ? QStringLiteral("signedin") : QStringLiteral("signedout")) + QLatin1Char('_') +
                           in.langName + QStringLiteral(".png");
      if (!menu.grab().save(file)) return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Torvane"));
  QApplication::setQuitOnLastWindowClosed(false);
  const QStringList args = QApplication::arguments();
  if (args.size() == 3 && args[1] == QLatin1String("--shots")) return saveShots(args[2]);
  auto host = makeSystemTrayHost();
  std::printf("tray %s\n", host->available() ? "available" : "missing");
  std::fflush(stdout);
  ServiceClient service;
  CoordinatorClient coord(CoordinatorSettings{});
  AppState state(service, coord);
  AppShell shell;
  TrayEnv env;
  env.state = &state;
  env.shell = &shell;
  env.log = [](QString) {};
  AppTrayController tray(std::move(host), env);
  QObject::connect(&shell, &AppShell::showRequested, [] {
    std::printf("show\n");
    std::fflush(stdout);
  });
  tray.init();
  return app.exec();
}
