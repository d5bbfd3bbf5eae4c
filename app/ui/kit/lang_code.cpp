/*
 * Looks up a short language code by exact, case-sensitive comparison with a fixed table; zh gives
 * Simplified Chinese, and an empty or unlisted code gives nullopt.
 */
#include "app/ui/kit/lang_code.h"

namespace torvane::app::ui {

std::optional<AppLang> appLangFromCode(const QString& code) {
  const struct {
    const char* code;
    AppLang lang;
  } langs[] = {{"ko", AppLang::ko},
               {"en", AppLang::en},
               {"zh", AppLang::zhHans},
               {"zh_Hant", AppLang::zhHant},
               {"ja", AppLang::ja}};
  for (const auto& l : langs)
    if (code == QLatin1String(l.code)) return l.lang;
  return std::nullopt;
}

}  // namespace torvane::app::ui
