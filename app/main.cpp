// The `torvane` desktop app: start-up only.
#include <QApplication>
#include <QCoroTask>

#include "app/core/app_error.h"
#include "app/core/app_log.h"
#include "app/core/app_shell.h"
#include "app/core/app_start.h"
#include "app/core/deep_link.h"
#include "app/core/i18n.h"
#include "app/core/locale_controller.h"
#include "app/core/platform/link_channel.h"
#include "app/core/support_dir.h"
#include "app/core/tray/app_tray_controller.h"

using namespace torvane::app;

namespace {

// The language index follows the chosen locale (none: the system's). The root view does this for
// its pages; until it exists, the tray's texts follow it here.
void followChosenLanguage() {
  auto apply = [] {
    const auto& chosen = LocaleController::instance().locale();
    if (chosen) {
      i18n::syncLangFromLocale(QLocale(LocaleController::encode(*chosen)));
      return;
    }
    QString name = qEnvironmentVariable("LC_ALL");
    if (name.isEmpty()) name = qEnvironmentVariable("LANG");
    if (name.isEmpty()) name = QLocale::system().name();
    i18n::setCurrentLang(i18n::langFromPlatformName(name));
  };
  QObject::connect(&LocaleController::instance(), &LocaleController::localeChanged, apply);
  apply();
}

QCoro::Task<void> startUp(AppStart& start, const std::optional<QString>& link, LinkChannel* channel) {
  try {
    co_await start.run();
    DeepLinkHandler::instance().start(link, channel);
    // The root view draws its first frame here once it exists; until then the window's part
    // of the start is this step alone.
    co_await start.afterFirstFrame();
  } catch (const std::exception& e) {
    AppLog::write(QStringLiteral("app: start failed: ") + errorText(e));
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Torvane"));
  QApplication::setQuitOnLastWindowClosed(false);
  const QStringList args = QApplication::arguments();
  const std::optional<QString> link = DeepLinkHandler::linkFromArguments(args);

  // One app per support folder: a later start hands its link (or its wish for the window) over.
  std::unique_ptr<LinkChannel> channel;
  if (const auto dir = supportDir()) {
    channel = std::make_unique<LinkChannel>(LinkChannel::socketPath(*dir));
    if (channel->claim(link.value_or(QString())) == LinkChannel::Role::handedOver) return 0;
  }
  AppLog::write(QStringLiteral("app: start"));

  AppTrayController tray(makeSystemTrayHost());
  AppStartEnv env;
  env.loadLocale = [] {
    LocaleController::instance().load();
    followChosenLanguage();
  };
  env.initTray = [&tray] { tray.init(); };
  AppStart start(args, env);
  QObject::connect(&AppShell::instance(), &AppShell::quitRequested, &app, &QApplication::quit);
  auto running = startUp(start, link, channel.get());
  return app.exec();
}
