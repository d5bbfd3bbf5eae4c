/*
 * Gives Qt Quick tests a known state and named C++ objects. Setups enter a process-wide map
 * through the header's macro during static initialisation; install() resets the shared state and
 * then runs the setup whose name matches the test file. QML later reaches that same object because
 * create() looks for it among the engine's children before making one.
 */
#include "app/ui/testing/quick_fixtures.h"

#include <QCursor>
#include <QQuickItem>

#include <QDir>
#include <QQuickWindow>
#include <QFileInfo>
#include <QQmlEngine>
#include <cmath>
#include <map>
#include <string>

#include "app/core/i18n.h"
#include "app/core/support_dir.h"
#include "app/ui/kit/lang_code.h"
#include "app/ui/kit/theme.h"

namespace torvane::app::ui::testing {

namespace {

std::map<std::string, QuickSetup>& setups() {
  // Built on first use, because setups register from other files' static initialisers, whose order
  // against this file's is not fixed.
  static std::map<std::string, QuickSetup> s;
  return s;
}

double luminance(const QColor& c) {
  // Undoes the sRGB curve; the weights below add up to 1, so white gives 1 and black 0.
  auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

}  // namespace

// The first setup under a name stays; a duplicate is dropped and gives false.
bool registerQuickSetup(const char* testName, QuickSetup setup) { return setups().emplace(testName, setup).second; }

QuickFixtures::QuickFixtures(QQmlEngine* engine) : QObject(engine), engine_(engine) {}

QuickFixtures* QuickFixtures::create(QQmlEngine* engine, QJSEngine*) {
  auto* f = engine->findChild<QuickFixtures*>(QString(), Qt::FindDirectChildrenOnly);
  if (!f) f = new QuickFixtures(engine);  // an engine the runner did not prepare
  QJSEngine::setObjectOwnership(f, QJSEngine::CppOwnership);
  return f;
}

QuickFixtures* QuickFixtures::install(QQmlEngine& engine, const QString& testFile) {
  auto* f = new QuickFixtures(&engine);
  // The reset comes before the setup, whose objects may read this state as they are made.
  setSupportDirOverride(f->support_.path());
  Theme::instance().usePalette(QStringLiteral("light"));
  i18n::setCurrentLang(AppLang::en);
  const auto it = setups().find(QFileInfo(testFile).completeBaseName().toStdString());
  if (it != setups().end()) it->second(*f, engine);
  return f;
}

void QuickFixtures::add(const QString& name, QObject* object) {
  object->setParent(this);
  // Keeps the QML garbage collector from deleting an object that belongs to the fixtures.
  QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
  objects_.insert(name, object);
}

QObject* QuickFixtures::get(const QString& name) const {
  // The QPointer reads null once its object is deleted, so that case raises the same script error
  // as an unknown name.
  QObject* o = objects_.value(name);
  if (!o) engine_->throwError(QStringLiteral("no fixture \"%1\": the file's setup adds none by that name").arg(name));
  return o;
}

bool QuickFixtures::useLanguage(const QString& code) {
  const auto lang = appLangFromCode(code);
  if (lang) i18n::setCurrentLang(*lang);
  return lang.has_value();
}

QString QuickFixtures::shotsDir() const { return qEnvironmentVariable("TORVANE_SHOTS"); }

QString QuickFixtures::shotPath(const QString& name) const {
  const QString dir = shotsDir();
  if (dir.isEmpty()) return {};
  QDir().mkpath(dir);
  return dir + QLatin1Char('/') + name + QStringLiteral(".png");
}

void QuickFixtures::shotWindow(QObject* item, const QString& name) const {
  const auto* quick = qobject_cast<QQuickItem*>(item);
  const QString path = shotPath(name);
  if (!quick || !quick->window() || path.isEmpty()) return;
  quick->window()->grabWindow().save(path);
}

int QuickFixtures::cursorShapeOf(QObject* item) const {
  const auto* quick = qobject_cast<QQuickItem*>(item);
  return quick ? quick->cursor().shape() : -1;
}

double QuickFixtures::contrast(const QColor& a, const QColor& b) const {
  const double la = luminance(a), lb = luminance(b);
  // Black and white give 1.05 / 0.05 = 21, in either argument order.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace torvane::app::ui::testing
