/*
 * Keeps the palette, the language and the page key in step with the user's choices. The
 * constructor connects the locale and theme objects to apply() and runs it once itself. apply()
 * puts palette and language in force, and when the key differs from the last one it has the nav
 * carry the view over and announces the new key. retire() works apart from this state, on a page
 * tree that is being replaced.
 */
#include "app/ui/shell/app_root.h"
#include "app/ui/shell/shell_nav.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSet>

#include "app/composition/qml/core_parts.h"
#include "app/core/i18n.h"
#include "app/core/locale_controller.h"
#include "app/ui/kit/theme.h"
#include "app/ui/kit/theme_prefs.h"

namespace torvane::app::ui {

AppRoot* AppRoot::create(QQmlEngine* qml, QJSEngine* js) {
  return qml::singletonPart(qml, js, &qml::CoreParts::appRoot, "AppRoot");
}

AppRoot::AppRoot(AppRootEnv env, QObject* parent) : QObject(parent), env_(std::move(env)) {
  // Filled in before the connects below, which need a real object.
  if (!env_.locale) env_.locale = &LocaleController::instance();
  Q_ASSERT(env_.theme && env_.nav);
  if (!env_.systemLocaleName)
    env_.systemLocaleName = [] {
      QString name = qEnvironmentVariable("LC_ALL");
      if (name.isEmpty()) name = qEnvironmentVariable("LANG");
      if (name.isEmpty()) name = QLocale::system().name();
      return name;
    };
  connect(env_.locale, &LocaleController::localeChanged, this, &AppRoot::apply);
  connect(env_.theme, &ThemePrefs::choiceChanged, this, &AppRoot::apply);
  apply();
}

void AppRoot::setStart(bool loggedIn, bool startInTray) {
  loggedIn_ = loggedIn;
  startInTray_ = startInTray;
  // One signal covers both values, so it comes after both are stored.
  emit startChanged();
}

void AppRoot::apply() {
  const bool dark = env_.theme->themeMode() == QoThemeMode::dark;
  Theme::instance().use(env_.theme->paletteFor(dark));
  AppLocale locale;
  if (const auto& chosen = env_.locale->locale()) {
    locale = *chosen;
  } else {
    // The encoding is cut off in the next step: ko_KR.UTF-8 becomes ko_KR.
    const QString name = env_.systemLocaleName();
    // The C locale and unknown names fall back to English by the resolution.
    locale = LocaleController::resolve(std::vector<AppLocale>{AppLocale::fromName(name.section(QLatin1Char('.'), 0, 0))},
                                       LocaleController::available());
  }
  i18n::syncLangFromLocale(QLocale(LocaleController::encode(locale)));
  const QString key = QStringLiteral("lang:") + LocaleController::encode(locale) + QLatin1Char('/') +
                      (dark ? QStringLiteral("dark") : QStringLiteral("light"));
  // With an unchanged key the pages stay, although palette and language were set again above.
  if (key == key_) return;
  // The home shell built under the new key shows what the one before it showed.
  if (!key_.isEmpty()) env_.nav->carryViewToNextShell();
  // Stored before the signal, so that a reader calling pageKey() in response gets the new value.
  key_ = key;
  emit pageKeyChanged();
}

// Walks the tree with a list instead of recursion. An item's visual children can belong to another
// QObject parent, so both kinds are followed, and seen keeps an object reached twice from being
// handled again.
void AppRoot::retire(QObject* tree) {
  QSet<QObject*> seen;
  QList<QObject*> pending{tree};
  while (!pending.isEmpty()) {
    QObject* o = pending.takeLast();
    if (!o || seen.contains(o)) continue;
    seen.insert(o);
    // Component.onDestruction still runs.
    if (qstrcmp(o->metaObject()->className(), "QQmlComponentAttached") != 0) o->blockSignals(true);
    pending += o->children();
    if (auto* item = qobject_cast<QQuickItem*>(o))
      for (QQuickItem* child : item->childItems()) pending.append(child);
  }
}

}  // namespace torvane::app::ui
