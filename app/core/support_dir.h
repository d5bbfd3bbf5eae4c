#pragma once
// The app's support folder (the per-user data folder), overridable for tests.
#include <QString>
#include <optional>

namespace torvane::app {

// The folder, created when missing; none when it cannot be found or made. Order: the override,
// $TORVANE_SUPPORT_DIR, the platform's application data location.
std::optional<QString> supportDir();
// A test's folder (an empty text: "cannot be found"); std::nullopt restores the default.
void setSupportDirOverride(std::optional<QString> dir);

}  // namespace torvane::app
