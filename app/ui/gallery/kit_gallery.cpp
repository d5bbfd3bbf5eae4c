// The kit gallery: every kit control in one window, in a chosen palette and language. With
// --shot it renders once (offscreen works), saves the picture and exits.
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTimer>

#include "app/core/i18n.h"
#include "app/ui/kit/theme.h"
#include "app/ui/kit/theme_prefs.h"
#include "app/ui/models/chat_font_prefs.h"

using namespace torvane::app;
using namespace torvane::app::ui;

namespace {

// Texts the gallery shows, in the current language.
class GalleryTexts : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE QString themeLabel(int c) const { return qoThemeLabel(static_cast<QoThemeChoice>(c)); }
  Q_INVOKABLE QString themeDescription(int c) const { return qoThemeDescription(static_cast<QoThemeChoice>(c)); }
  Q_INVOKABLE QString fontStep(int i) const { return chatFontStepLabel(i); }
  Q_INVOKABLE QString t(const QString& ko, const QString& en, const QString& ja) const {
    return i18n::tr(ko, en, {QString(), QString(), ja});
  }
};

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

  const QString code = cli.value(lang);
  i18n::setCurrentLang(code == "ko"        ? AppLang::ko
                       : code == "zh"      ? AppLang::zhHans
                       : code == "zh_Hant" ? AppLang::zhHant
                       : code == "ja"      ? AppLang::ja
                                           : AppLang::en);
  Theme::instance().usePalette(cli.value(palette));

  // The software scene graph renders the same everywhere, offscreen included.
  if (cli.isSet(shot)) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  GalleryTexts texts;  // outlives the engine's bindings
  QQmlApplicationEngine engine;
  registerKit(engine);
  engine.rootContext()->setContextProperty("texts", &texts);
  engine.load(QUrl(QStringLiteral("qrc:/torvane/qml/gallery/KitGallery.qml")));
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

#include "kit_gallery.moc"
