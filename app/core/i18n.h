#pragma once
// The UI language and the five-way text choice every screen and message uses.
#include <QLocale>
#include <QString>

namespace torvane::app {

enum class AppLang { ko = 0, en = 1, zhHans = 2, zhHant = 3, ja = 4 };

QString appLangName(AppLang lang);

namespace i18n {

// Texts beyond Korean and English; a null text is "not given".
struct MoreTexts {
  QString zh = {};
  QString zhHant = {};
  QString ja = {};
};

// The current language; its first value comes from the system's locale name.
AppLang currentLang();
void setCurrentLang(AppLang lang);
QString tr(const QString& ko, const QString& en, const MoreTexts& more = {});
// The same choice over UTF-8 literals in all five languages.
QString t5(const char* ko, const char* en, const char* zh, const char* zhHant, const char* ja);
bool useKorean();
// Sets and returns currentLang for a resolved locale.
AppLang syncLangFromLocale(const QLocale& locale);

// The mappings, for the start-up value and for a resolved locale.
AppLang langFromPlatformName(const QString& localeName);
AppLang langFromLocale(const QLocale& locale);

}  // namespace i18n
}  // namespace torvane::app
