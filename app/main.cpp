// The `torvane` desktop app: the start-up and the main window.
#include <QApplication>
#include <QCoroTask>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <cstdio>

#include "app/composition/app_composition.h"
#include "app/composition/qml/core_parts.h"
#include "app/chat/chat_service.h"
#include "app/chat/engines/cli_launch.h"
#include "app/chat/onboarding/ai_tools_setup.h"
#include "app/core/app_error.h"
#include "app/core/app_log.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/app_start.h"
#include "app/core/deep_link.h"
#include "app/core/detached.h"
#include "app/core/locale_controller.h"
#include "app/core/owner_only.h"
#include "app/core/platform/link_channel.h"
#include "app/core/support_dir.h"
#include "app/core/tray/app_tray_controller.h"
#include "app/ui/kit/theme_prefs.h"
#include "app/ui/shell/app_root.h"
#include "app/ui/shell/first_frame.h"
#include "app/ui/shell/home_shell_controller.h"
#include "app/ui/shell/shell_nav.h"
#include "app/ui/shell/ui_script.h"
#include "app/ui/shell/window_raise.h"

using namespace torvane::app;

namespace {

// The root view's part of the start: the window, its adapter, the deep links, the first frame and
// then the test hook's script, if one is given.
QCoro::Task<void> showWindow(AppComposition& app, AppStart& start, QQmlApplicationEngine& engine,
                             const std::optional<QString>& link, LinkChannel* channel) {
  app.appRoot().setStart(start.loggedIn(), start.startInTray());
  app.themePrefs().load();
  app.nav().registerAppSections();
  ui::wireGuideButtons(app.chat().guideActions());
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Shell/QoApp.qml")));
  auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) throw AppError(QStringLiteral("the main window could not be made"));
  new ui::WindowRaise(*window, app.shell(), window);
  app.deepLinks().start(link, channel);
  window->show();
  // The AI tools set-up looks at its request when the window first shows and at every focus.
  AiToolsSetup* aiTools = &app.aiTools();
  const auto setup = [aiTools] {
    detach(aiTools->maybeStart(), QStringLiteral("ai tools setup"), [](const QString& line) { AppLog::write(line); });
  };
  QObject::connect(window, &QWindow::activeChanged, window, [window, setup] {
    if (window->isActive()) setup();
  });
  setup();
  co_await ui::firstFrameSwapped(*window);
  co_await start.afterFirstFrame();

  const QString script = qEnvironmentVariable("TORVANE_UI_SCRIPT");
  if (script.isEmpty()) co_return;
  QFile f(script);
  if (!f.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "ui script: line 0: cannot read %s\n", qPrintable(script));
    QCoreApplication::exit(3);
    co_return;
  }
  const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
  ui::UiScriptEnv env;
  AppState* state = &app.state();
  env.connected = [state] { return state->tunnelState() == TunnelState::active; };
  env.peerCount = [state] { return static_cast<int>(state->devices().size()); };
  env.status = [state] { return state->statusLabel(); };
  env.exit = [](int code) { QCoreApplication::exit(code); };
  AppShell* shell = &app.shell();
  env.setSection = [shell](int section) { shell->setSection(section); };
  ui::UiScript runner(*window, env);
  co_await runner.run(lines);
}

QCoro::Task<void> startUp(AppComposition& app, AppStart& start, QQmlApplicationEngine& engine,
                          const std::optional<QString>& link, LinkChannel* channel) {
  try {
    co_await start.run();
    co_await showWindow(app, start, engine, link, channel);
  } catch (const std::exception& e) {
    AppLog::write(QStringLiteral("app: start failed: ") + errorText(e));
    std::fprintf(stderr, "app: start failed: %s\n", qPrintable(errorText(e)));
    QCoreApplication::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Personal files from the first one on; the engines work in the user's folders with the user's mask.
  CliProcess::setChildUmask(static_cast<int>(owner_only::restrictNewFiles()));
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
  // The app's parts (its log's first line "app: start"), the chat with its AI side before a
  // device sync binds it to the account.
  AppComposition parts;
  // The sign-in screen starts the next shell on its first page.
  QObject::connect(&parts.shell(), &AppShell::loginScreenRequested, &parts.nav(), &ui::ShellNav::forgetView);
  TrayEnv trayEnv;
  trayEnv.state = &parts.state();
  trayEnv.locale = &parts.locale();
  trayEnv.shell = &parts.shell();
  AppTrayController tray(makeSystemTrayHost(), trayEnv);
  AppStartEnv env;
  env.state = &parts.state();
  env.shell = &parts.shell();
  LocaleController* locale = &parts.locale();
  // The chosen language; the app root puts it in force, for the tray too.
  env.loadLocale = [locale] { locale->load(); };
  env.initTray = [&tray] { tray.init(); };
  AppStart start(args, env);
  QObject::connect(&parts.shell(), &AppShell::quitRequested, &app, &QApplication::quit);
  QQmlApplicationEngine engine;
  qml::exposeCore(engine, parts.corePartsForQml());
  auto running = startUp(parts, start, engine, link, channel.get());
  return app.exec();
}
