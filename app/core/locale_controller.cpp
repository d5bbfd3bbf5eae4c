/*
 * Keeps the user's language choice and matches the system's locales to the offered ones. load()
 * and set() change the stored choice and emit localeChanged; encode() and parse() convert it to
 * and from the text in the settings file. Language codes are brought to one form by
 * canonicalLanguage before they are compared or written. resolve() is independent of the stored
 * choice and works only on its arguments.
 */
#include "app/core/locale_controller.h"

#include <QLocale>
#include <QRegularExpression>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/core/prefs_file.h"
#include "app/core/support_dir.h"

namespace torvane::app {

namespace {

QString canonicalLanguage(const QString& code) {
  const QLocale::Language l = QLocale::codeToLanguage(code);
  // A code Qt does not know is kept in lower case, so it can still be compared.
  if (l == QLocale::AnyLanguage) return code.toLower();
  return QLocale::languageToCode(l);
}

}  // namespace

AppLocale AppLocale::fromName(const QString& name) {
  const QStringList parts = name.split(QRegularExpression(QStringLiteral("[_-]")));
  AppLocale l;
  l.language = canonicalLanguage(parts.value(0));
  // "zh-hant-TW" gives zh with Hant; in "ja_JP" the second part has two letters and is dropped as
  // a country.
  if (parts.size() > 1 && parts[1].size() == 4) l.script = parts[1].left(1).toUpper() + parts[1].mid(1).toLower();
  return l;
}

LocaleController& LocaleController::instance() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static LocaleController* c = new LocaleController;
  return *c;
}

QString LocaleController::encode(const AppLocale& l) {
  const QString lang = canonicalLanguage(l.language);
  return l.script.isEmpty() ? lang : lang + QLatin1Char('_') + l.script;
}

std::vector<AppLocale> LocaleController::available() {
  std::vector<AppLocale> v = {{"en", ""}, {"ja", ""}, {"ko", ""}, {"zh", ""}, {"zh", "Hant"}};
  static const QStringList rank = {"ko", "en", "zh", "zh_Hant", "ja"};
  auto r = [](const AppLocale& l) {
    qsizetype i = rank.indexOf(encode(l));
    // A locale missing from the rank list sorts after the five ranked ones, then by its encoded
    // text.
    return i < 0 ? 5 : static_cast<int>(i);
  };
  std::stable_sort(v.begin(), v.end(), [&](const AppLocale& a, const AppLocale& b) {
    if (r(a) != r(b)) return r(a) < r(b);
    return encode(a) < encode(b);
  });
  return v;
}

std::optional<AppLocale> LocaleController::parse(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  // Only the exact encoded form of an offered locale matches: "zh_Hant" is found, "zh-Hant" and
  // "fr" are not.
  for (const AppLocale& l : available())
    if (encode(l) == text) return l;
  return std::nullopt;
}

AppLocale LocaleController::resolve(const std::optional<std::vector<AppLocale>>& system,
                                    const std::vector<AppLocale>& supported) {
  const AppLocale english{"en", ""};
  if (!system) return english;
  // The system's order wins over a closer match: each entry tries language with script, then the
  // language alone, before the next one. With the offered list, {zh_Hans, ja} gives zh, not ja.
  for (const AppLocale& s : *system) {
    const QString lang = canonicalLanguage(s.language);
    for (const AppLocale& c : supported)
      if (canonicalLanguage(c.language) == lang && c.script == s.script) return c;
    for (const AppLocale& c : supported)
      if (canonicalLanguage(c.language) == lang && c.script.isEmpty()) return c;
  }
  return english;
}

QString LocaleController::prefsPath() {
  auto dir = supportDir();
  return dir ? *dir + QStringLiteral("/locale_prefs.json") : QString();
}

void LocaleController::load() {
  const auto j = readPrefsObject(prefsPath());
  if (!j) return;
  auto it = j->find("locale");
  // Null or missing means "follow the system"; a value of another type leaves the choice alone and
  // emits nothing.
  if (it == j->end() || it->is_null()) {
    locale_.reset();
  } else if (it->is_string()) {
    locale_ = parse(QString::fromStdString(it->get<std::string>()));
  } else {
    return;
  }
  emit localeChanged();
}

void LocaleController::set(std::optional<AppLocale> locale) {
  // Compared before the move below replaces the old value.
  const bool changed = locale != locale_;
  locale_ = std::move(locale);
  if (changed) emit localeChanged();
  const QString path = prefsPath();
  if (path.isEmpty()) return;
  nlohmann::ordered_json j;
  // No choice is written as null, which load() reads back as none.
  j["locale"] = locale_ ? nlohmann::ordered_json(encode(*locale_).toStdString()) : nlohmann::ordered_json(nullptr);
  writePrefsFile(path, j);
}

}  // namespace torvane::app
