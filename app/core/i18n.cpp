/*
 * Keeps one process-wide UI language and picks texts by it. The language is worked out from the
 * environment on first use, unless a setter has stored one before, and each tr() call reads it
 * afresh. t5() turns literals into strings and hands them to tr(), which holds the fallback rules.
 */
#include "app/core/i18n.h"

#include <optional>

namespace torvane::app {

QString appLangName(AppLang lang) {
  switch (lang) {
    case AppLang::ko: return QStringLiteral("ko");
    case AppLang::en: return QStringLiteral("en");
    case AppLang::zhHans: return QStringLiteral("zhHans");
    case AppLang::zhHant: return QStringLiteral("zhHant");
    case AppLang::ja: return QStringLiteral("ja");
  }
  return QStringLiteral("en");
}

namespace i18n {

namespace {
// Empty until the language is first read or set, which lets currentLang() tell "not decided yet"
// from a real choice.
std::optional<AppLang>& current() {
  static std::optional<AppLang> lang;
  return lang;
}
}  // namespace

// Matches on the lower-cased name: "zh_TW.UTF-8" contains "tw" and gives zhHant, "zh_CN.UTF-8"
// gives zhHans, and "C.UTF-8" falls to en.
AppLang langFromPlatformName(const QString& localeName) {
  const QString n = localeName.toLower();
  if (n.startsWith(QLatin1String("ko"))) return AppLang::ko;
  if (n.startsWith(QLatin1String("ja"))) return AppLang::ja;
  if (!n.startsWith(QLatin1String("zh"))) return AppLang::en;
  for (const char* t : {"hant", "tw", "hk", "mo"})
    if (n.contains(QLatin1String(t))) return AppLang::zhHant;
  return AppLang::zhHans;
}

AppLang langFromLocale(const QLocale& l) {
  switch (l.language()) {
    case QLocale::Korean: return AppLang::ko;
    case QLocale::Japanese: return AppLang::ja;
    // The script decides here, not the territory as in langFromPlatformName.
    case QLocale::Chinese: return l.script() == QLocale::TraditionalChineseScript ? AppLang::zhHant : AppLang::zhHans;
    default: return AppLang::en;
  }
}

AppLang currentLang() {
  if (!current()) {
    // The system's own locale name (LANG / LC_ALL on Linux), as it is written there.
    QString name = qEnvironmentVariable("LC_ALL");
    // LC_ALL overrides LANG, as in the POSIX locale rules.
    if (name.isEmpty()) name = qEnvironmentVariable("LANG");
    if (name.isEmpty()) name = QLocale::system().name();
    current() = langFromPlatformName(name);
  }
  return *current();
}

void setCurrentLang(AppLang lang) { current() = lang; }

// A null pointer becomes a null QString, so tr() treats it as a text not given.
QString t5(const char* ko, const char* en, const char* zh, const char* zhHant, const char* ja) {
  return tr(QString::fromUtf8(ko), QString::fromUtf8(en),
            {QString::fromUtf8(zh), QString::fromUtf8(zhHant), QString::fromUtf8(ja)});
}

QString tr(const QString& ko, const QString& en, const MoreTexts& more) {
  switch (currentLang()) {
    case AppLang::ko: return ko;
    case AppLang::en: return en;
    case AppLang::zhHans: return more.zh.isNull() ? en : more.zh;
    case AppLang::zhHant:
      // Traditional Chinese falls back to the Simplified text before English; the other languages
      // go straight to English.
      if (!more.zhHant.isNull()) return more.zhHant;
      return more.zh.isNull() ? en : more.zh;
    case AppLang::ja: return more.ja.isNull() ? en : more.ja;
  }
  return en;
}

bool useKorean() { return currentLang() == AppLang::ko; }

AppLang syncLangFromLocale(const QLocale& locale) {
  setCurrentLang(langFromLocale(locale));
  return currentLang();
}

}  // namespace i18n
}  // namespace torvane::app
