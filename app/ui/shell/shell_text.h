#pragma once
// One visible text in the five languages, chosen by the current language.
#include "app/core/i18n.h"

namespace torvane::app::ui {

using i18n::t5;

}  // namespace torvane::app::ui
