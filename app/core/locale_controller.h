#pragma once
// The user's explicit language choice (none: follow the system), kept in locale_prefs.json in
// the support folder, and the resolution of the system's locales to an offered one.
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace torvane::app {

// A language code with an optional script code; never a country.
struct AppLocale {
  QString language;  // "zh", after the replacement of deprecated codes
  QString script;    // "Hant", or empty

  bool operator==(const AppLocale&) const = default;
  // "en", "zh_Hant"; "ja_JP"-style texts read the script only when it is a 4-letter code.
  static AppLocale fromName(const QString& name);
};

class LocaleController : public QObject {
  Q_OBJECT
 public:
  static LocaleController& instance();
  explicit LocaleController(QObject* parent = nullptr) : QObject(parent) {}

  const std::optional<AppLocale>& locale() const { return locale_; }
  // Reads the settings file; any failure leaves the choice as it was.
  void load();
  // Sets the choice (listeners hear a change) and writes the file whole; write errors ignored.
  void set(std::optional<AppLocale> locale);

  static std::optional<AppLocale> parse(const QString& text);
  static QString encode(const AppLocale& locale);
  // en, ja, ko, zh and zh_Hant in display order: ko, en, zh, zh_Hant, ja.
  static std::vector<AppLocale> available();
  // The locale to use when none is chosen; none given means English.
  static AppLocale resolve(const std::optional<std::vector<AppLocale>>& system,
                           const std::vector<AppLocale>& supported);
  static QString prefsPath();

 signals:
  void localeChanged();

 private:
  std::optional<AppLocale> locale_;
};

}  // namespace torvane::app
