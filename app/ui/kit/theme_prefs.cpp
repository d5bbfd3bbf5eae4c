/*
 * Maps the three theme choices to stored names and translated texts, and keeps the user's choice
 * in a small JSON file. load() and set() both change the one stored choice and signal only when it
 * differs, but only set() writes the file. Reading goes back through the same names that saving
 * uses, so both directions depend on qoThemeChoiceName().
 */
#include "app/ui/kit/theme_prefs.h"

#include <nlohmann/json.hpp>

#include "app/core/i18n.h"
#include "app/core/prefs_file.h"
#include "app/core/support_dir.h"

namespace torvane::app::ui {

using i18n::tr;

// These names are the file format as well as the keys Theme::usePalette() accepts. A renamed one
// would no longer match files already saved, and load() would then keep the current choice.
QString qoThemeChoiceName(QoThemeChoice c) {
  switch (c) {
    case QoThemeChoice::dark: return QStringLiteral("dark");
    case QoThemeChoice::light: return QStringLiteral("light");
    case QoThemeChoice::midnight: return QStringLiteral("midnight");
  }
  return {};
}

QString qoThemeLabel(QoThemeChoice c) {
  switch (c) {
    case QoThemeChoice::dark:
      return tr(QStringLiteral("어두움"), QStringLiteral("Dark"),
                {QStringLiteral("深色"), QStringLiteral("深色"), QStringLiteral("ダーク")});
    case QoThemeChoice::light:
      return tr(QStringLiteral("밝음"), QStringLiteral("Light"),
                {QStringLiteral("浅色"), QStringLiteral("淺色"), QStringLiteral("ライト")});
    case QoThemeChoice::midnight:
      return tr(QStringLiteral("미드나잇"), QStringLiteral("Midnight"),
                {QStringLiteral("午夜蓝"), QStringLiteral("午夜藍"), QStringLiteral("ミッドナイト")});
  }
  return {};
}

QString qoThemeDescription(QoThemeChoice c) {
  switch (c) {
    case QoThemeChoice::dark:
      return tr(QStringLiteral("딥 바이올렛. 밤에 오래 켜 두기 좋습니다."),
                QStringLiteral("Deep violet. Easier on the eyes late at night."),
                {QStringLiteral("深紫色。适合夜间长时间使用。"), QStringLiteral("深紫色。適合夜間長時間使用。"),
                 QStringLiteral("ディープバイオレット。夜間の長時間利用に。")});
    case QoThemeChoice::light:
      return tr(QStringLiteral("흰 바탕. 홈페이지와 같은 톤입니다."),
                QStringLiteral("White canvas — the same tone as the website."),
                {QStringLiteral("白色背景，与网站同一色调。"), QStringLiteral("白色背景，與網站同一色調。"),
                 QStringLiteral("白基調 — ウェブサイトと同じトーンです。")});
    case QoThemeChoice::midnight:
      return tr(QStringLiteral("짙은 감청. 보라 대신 푸른 계열로 어둡게."),
                QStringLiteral("Deep navy — dark, but blue instead of violet."),
                {QStringLiteral("深藏青。以蓝色系取代紫色。"), QStringLiteral("深藏青。以藍色系取代紫色。"),
                 QStringLiteral("ディープネイビー。紫ではなく青系の暗さ。")});
  }
  return {};
}

// A null string means there is no support folder; save() then gives up without writing.
QString ThemePrefs::filePath() {
  auto dir = supportDir();
  return dir ? *dir + QStringLiteral("/ui_theme_prefs.json") : QString();
}

void ThemePrefs::load() {
  if (loaded_) return;
  // Set before the read, so a missing or malformed file is not tried again on a later call.
  loaded_ = true;
  const auto j = readPrefsObject(filePath());
  if (!j) return;
  auto it = j->find("theme");
  if (it == j->end() || !it->is_string()) return;
  const QString name = QString::fromStdString(it->get<std::string>());
  for (QoThemeChoice c : {QoThemeChoice::dark, QoThemeChoice::light, QoThemeChoice::midnight}) {
    if (name == qoThemeChoiceName(c)) {
      // A stored "light" equals the initial choice and signals nothing; a stored "midnight" does
      // signal.
      if (c != choice_) {
        choice_ = c;
        emit choiceChanged();
      }
      return;
    }
  }
}

void ThemePrefs::set(QoThemeChoice c) {
  if (c == choice_) return;
  // Stored before the signal, so a listener that calls choice(), themeMode() or paletteFor()
  // already gets the new value.
  choice_ = c;
  emit choiceChanged();
  save();
}

void ThemePrefs::save() const {
  const QString path = filePath();
  if (path.isEmpty()) return;
  nlohmann::ordered_json j;
  j["theme"] = qoThemeChoiceName(choice_).toStdString();
  writePrefsFile(path, j);
}

}  // namespace torvane::app::ui
