/*
 * Opens the web console address, read from the environment's settings at each call, through the
 * process-wide opener when one is set, else through a detached xdg-open whose result is ignored.
 */
#include "app/ui/shell/web_console.h"

#include <QProcess>

#include "app/core/web_settings.h"

namespace torvane::app::ui {
namespace {
std::function<void(const QString&)>& opener() {
  static std::function<void(const QString&)> f;
  return f;
}
}  // namespace

void WebConsole::setOpener(std::function<void(const QString& url)> o) { opener() = std::move(o); }

void WebConsole::open() {
  const QString url = WebSettings::fromEnvironment().webConsoleUrl;
  if (opener()) {
    opener()(url);
    return;
  }
  QProcess::startDetached(QStringLiteral("xdg-open"), {url});
}

}  // namespace torvane::app::ui
