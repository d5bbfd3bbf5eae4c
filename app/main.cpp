// The `torvane` desktop app: start-up only.
#include <QApplication>
#include <QCoroTask>

#include "app/core/app_log.h"
#include "app/core/locale_controller.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Torvane"));
  QApplication::setQuitOnLastWindowClosed(false);
  torvane::app::LocaleController::instance().load();
  torvane::app::AppLog::write(QStringLiteral("app: start"));
  return app.exec();
}
