// The kit gallery: every kit control in one window, in a chosen palette and language. With
// --shot it renders once (offscreen works), saves the picture and exits.
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

#include "app/composition/qml/core_parts.h"
#include "app/core/i18n.h"
#include "app/ui/chat/chat_font_prefs.h"
#include "app/ui/kit/lang_code.h"
#include "app/ui/kit/theme.h"

using namespace torvane::app;
using namespace torvane::app::ui;

namespace {

int refuse(const QString& what) {
  std::fprintf(stderr, "kit_gallery: %s\n", qPrintable(what));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser cli;
  QCommandLineOption palette("palette", "light, dark or midnight", "name", "light");
  QCommandLineOption lang("lang", "ko, en, zh, zh_Hant or ja", "code", "en");
  QCommandLineOption shot("shot", "save a PNG of the window and exit", "file");
  cli.addOptions({palette, lang, shot});
  cli.addHelpOption();
  cli.process(app);

  const auto chosen = appLangFromCode(cli.value(lang));
  if (!chosen)
    return refuse(QStringLiteral("unknown language \"%1\" (ko, en, zh, zh_Hant or ja)").arg(cli.value(lang)));
  if (!Theme::instance().usePalette(cli.value(palette)))
    return refuse(QStringLiteral("unknown palette \"%1\" (light, dark or midnight)").arg(cli.value(palette)));
  i18n::setCurrentLang(*chosen);

  // The software scene graph renders the same everywhere, offscreen included.
  if (cli.isSet(shot)) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // The dialogs show the chat font summary: the engine is handed font preferences of its own.
  ChatFontPrefs font(nullptr);
  qml::CoreParts parts;
  parts.chatFont = &font;
  QQmlApplicationEngine engine;
  qml::exposeCore(engine, parts);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Torvane/Gallery/KitGallery.qml")));
  if (engine.rootObjects().isEmpty()) return 2;
  auto* win = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!win) return 2;
  if (cli.isSet(shot)) {
    const QString file = cli.value(shot);
    // grabWindow renders the scene (painted items included) synchronously.
    QTimer::singleShot(200, &app, [win, file] {
      const QImage img = win->grabWindow();
      QCoreApplication::exit(!img.isNull() && img.save(file) ? 0 : 3);
    });
  }
  return app.exec();
}
