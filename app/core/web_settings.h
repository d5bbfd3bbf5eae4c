#pragma once
// The maker's web addresses the app trusts or opens: the web domain of invite links and
// sign-in return pages, the earlier web domain still accepted for sign-in returns, and the web
// console the tray opens. Each is a setting (environment), with the values below by default.
#include <QString>

namespace torvane::app {

struct WebSettings {
  QString webDomain = QStringLiteral("torvane.app");                       // TORVANE_WEB_DOMAIN
  QString legacyWebDomain = QStringLiteral("vesk.app");                    // TORVANE_LEGACY_WEB_DOMAIN
  QString webConsoleUrl = QStringLiteral("https://console.torvane.app/");  // TORVANE_WEB_CONSOLE_URL

  // The defaults with the environment's values laid over them (empty values are ignored).
  static WebSettings fromEnvironment();
};

}  // namespace torvane::app
