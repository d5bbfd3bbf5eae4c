/*
 * Works out the support folder afresh on each call and creates it when missing; an override, kept
 * in a function-local static, goes before the environment variable and the platform's location.
 */
#include "app/core/support_dir.h"

#include <QDir>
#include <QStandardPaths>

namespace torvane::app {

namespace {
std::optional<QString>& override() {
  static std::optional<QString> dir;
  return dir;
}
}  // namespace

std::optional<QString> supportDir() {
  QString dir;
  if (override())
    dir = *override();
  else if (qEnvironmentVariableIsSet("TORVANE_SUPPORT_DIR"))
    dir = qEnvironmentVariable("TORVANE_SUPPORT_DIR");
  else
    dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  // An empty override ends here: it does not fall back to the other sources.
  if (dir.isEmpty() || !QDir().mkpath(dir)) return std::nullopt;
  return dir;
}

void setSupportDirOverride(std::optional<QString> dir) { override() = std::move(dir); }

bool supportDirIsOwn() { return override().has_value() || qEnvironmentVariableIsSet("TORVANE_SUPPORT_DIR"); }

}  // namespace torvane::app
