/*
 * Fills the web addresses from three environment variables, keeping a field's default when its
 * variable is unset or blank.
 */
#include "app/core/web_settings.h"

#include <QtGlobal>

namespace torvane::app {

WebSettings WebSettings::fromEnvironment() {
  WebSettings s;
  auto take = [](const char* name, QString& into) {
    const QString v = qEnvironmentVariable(name).trimmed();
    if (!v.isEmpty()) into = v;
  };
  take("TORVANE_WEB_DOMAIN", s.webDomain);
  take("TORVANE_LEGACY_WEB_DOMAIN", s.legacyWebDomain);
  take("TORVANE_WEB_CONSOLE_URL", s.webConsoleUrl);
  // Lower-cases both domains, defaults included; the console URL keeps its case.
  s.webDomain = s.webDomain.toLower();
  s.legacyWebDomain = s.legacyWebDomain.toLower();
  return s;
}

}  // namespace torvane::app
