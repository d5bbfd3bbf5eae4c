#pragma once
// One visible text in the five languages, chosen by the current language.
#include <QString>

#include "app/core/i18n.h"

namespace torvane::app::ui {

inline QString t5(const char* ko, const char* en, const char* zh, const char* zhHant, const char* ja) {
  return i18n::tr(QString::fromUtf8(ko), QString::fromUtf8(en),
                  {.zh = QString::fromUtf8(zh), .zhHant = QString::fromUtf8(zhHant), .ja = QString::fromUtf8(ja)});
}

}  // namespace torvane::app::ui
