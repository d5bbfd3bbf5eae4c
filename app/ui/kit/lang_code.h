#pragma once
// The short codes of the app's languages on command lines and in tests.
#include <QString>
#include <optional>

#include "app/core/i18n.h"

namespace torvane::app::ui {

// ko, en, zh, zh_Hant or ja; nothing for another code.
std::optional<AppLang> appLangFromCode(const QString& code);

}  // namespace torvane::app::ui
