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
// The folder is one of its own (the override or $TORVANE_SUPPORT_DIR), not the platform's.
bool supportDirIsOwn();

}  // namespace torvane::app
