// Theme and chat font preference files, palettes and colour rules.
#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "app/core/i18n.h"
#include "app/core/support_dir.h"
#include "app/ui/kit/qo_room_tile.h"
#include "app/ui/kit/qo_theme.h"
#include "app/ui/kit/theme_prefs.h"
#include "app/ui/chat/chat_font_prefs.h"

using namespace torvane::app;
using namespace torvane::app::ui;

namespace {

// Each test runs against its own temporary support directory, so the preference files it reads and
// writes are its own. The directory override, the active palette and the language are shared by
// the whole process, which is why TearDown puts all three back.
class UiPrefs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    setSupportDirOverride(dir_.path());
  }
  void TearDown() override {
    // dir_ is deleted with the fixture after this, so the override has to go first or it would
    // name a removed directory.
    setSupportDirOverride(std::nullopt);
    QoPalette::setActive(QoPalette::light());
    i18n::setCurrentLang(AppLang::en);
  }
  void write(const char* name, const QByteArray& bytes) {
    QFile f(dir_.path() + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  nlohmann::json read(const char* name) {
    QFile f(dir_.path() + "/" + name);
    if (!f.open(QIODevice::ReadOnly)) return nullptr;
    return nlohmann::json::parse(f.readAll().toStdString());
  }
  bool exists(const char* name) { return QFile::exists(dir_.path() + "/" + name); }
  QTemporaryDir dir_;
};

void expectNear(const QColor& got, const QColor& want) {
  EXPECT_NEAR(got.red(), want.red(), 1) << got.name(QColor::HexArgb).toStdString();
  EXPECT_NEAR(got.green(), want.green(), 1) << got.name(QColor::HexArgb).toStdString();
  EXPECT_NEAR(got.blue(), want.blue(), 1) << got.name(QColor::HexArgb).toStdString();
  EXPECT_EQ(got.alpha(), want.alpha());
}

// The name match is case-sensitive, and a wrong value type, a missing key, a root that isn't an
// object or broken JSON all end in light rather than an error.
TEST_F(UiPrefs, ThemeFileCases) {
  struct Case {
    const char* content;  // nullptr: no file
    QoThemeChoice want;
  } cases[] = {
      {nullptr, QoThemeChoice::light},
      {R"({"theme":"midnight"})", QoThemeChoice::midnight},
      {R"({"theme":"dark"})", QoThemeChoice::dark},
      {R"({"theme":"Midnight"})", QoThemeChoice::light},
      {R"({"theme":3})", QoThemeChoice::light},
      {R"({"other":"dark"})", QoThemeChoice::light},
      {R"(["dark"])", QoThemeChoice::light},
      {"{not json", QoThemeChoice::light},
  };
  for (const Case& c : cases) {
    QFile::remove(dir_.path() + "/ui_theme_prefs.json");
    if (c.content) write("ui_theme_prefs.json", c.content);
    // An object reads its file on the first load only, so each case needs a new one.
    ThemePrefs p;
    p.load();
    EXPECT_EQ(p.choice(), c.want) << (c.content ? c.content : "(none)");
  }
}

// The palettes are compared by address: ThemePrefs has to hand out the shared palette objects, not
// copies with equal colours.
TEST_F(UiPrefs, ThemeModeAndDarkPalette) {
  ThemePrefs p;
  EXPECT_EQ(p.themeMode(), QoThemeMode::light);
  EXPECT_EQ(&p.darkPalette(), &QoPalette::darkPalette());
  EXPECT_EQ(&p.paletteFor(false), &QoPalette::light());
  write("ui_theme_prefs.json", R"({"theme":"midnight"})");
  p.load();
  EXPECT_EQ(p.themeMode(), QoThemeMode::dark);
  EXPECT_EQ(&p.paletteFor(true), &QoPalette::midnight());
  EXPECT_EQ(&p.paletteFor(false), &QoPalette::light());
  EXPECT_TRUE(buildQoTheme(p.darkPalette()).dark);
  EXPECT_EQ(buildQoTheme(p.darkPalette()).primary, QColor::fromRgba(0xFF6E8BFF));
}

TEST_F(UiPrefs, ThemeSetWritesOnlyOnChangeAndLoadReadsOnce) {
  ThemePrefs p;
  p.load();  // no file: a failed first load is not retried
  write("ui_theme_prefs.json", R"({"theme":"dark"})");
  p.load();
  EXPECT_EQ(p.choice(), QoThemeChoice::light);
  // Clears the file this test wrote, so the exists check below can only see one written by set.
  QFile::remove(dir_.path() + "/ui_theme_prefs.json");

  QSignalSpy spy(&p, &ThemePrefs::choiceChanged);
  p.set(QoThemeChoice::light);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_FALSE(exists("ui_theme_prefs.json"));
  p.set(QoThemeChoice::midnight);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(read("ui_theme_prefs.json"), nlohmann::json({{"theme", "midnight"}}));
}

// The label functions take just the choice and follow the global language at the time of the call.
TEST_F(UiPrefs, ThemeLabelsFollowLanguage) {
  i18n::setCurrentLang(AppLang::ko);
  EXPECT_EQ(qoThemeLabel(QoThemeChoice::midnight), QStringLiteral("미드나잇"));
  i18n::setCurrentLang(AppLang::zhHant);
  EXPECT_EQ(qoThemeLabel(QoThemeChoice::light), QStringLiteral("淺色"));
  i18n::setCurrentLang(AppLang::ja);
  EXPECT_EQ(qoThemeDescription(QoThemeChoice::dark), QStringLiteral("ディープバイオレット。夜間の長時間利用に。"));
  i18n::setCurrentLang(AppLang::en);
  EXPECT_EQ(qoThemeDescription(QoThemeChoice::light), QStringLiteral("White canvas — the same tone as the website."));
}

TEST_F(UiPrefs, ColoursReadActivePalette) {
  EXPECT_EQ(QoColors::background(), QColor::fromRgba(0xFFF6F5F1));
  QoPalette::setActive(QoPalette::midnight());
  EXPECT_EQ(QoColors::background(), QColor::fromRgba(0xFF0E1524));
  EXPECT_EQ(QoColors::accentInk(), QColor::fromRgba(0xFFB6C4FF));
  EXPECT_EQ(QoPalette::midnight().aiInk, QoPalette::darkPalette().aiInk);
  EXPECT_EQ(QoPalette::light().accent, QoPalette::darkPalette().accent);
  EXPECT_EQ(QoColors::floatBg().alpha(), 0xC7);

  // tint mixes over a base colour of the active palette, so the palette chosen here decides the
  // numbers below.
  QoPalette::setActive(QoPalette::light());
  // warning at 0.14 over white
  expectNear(QoColors::tint(QoColors::warning()), QColor(247, 237, 225));
  // Black at 0.1 over white leaves 255 * 0.9 = 229.5 per channel, so rounding may land one step
  // either way.
  expectNear(QoColors::tint(QColor(0, 0, 0), 0.1), QColor(230, 230, 230));
  QoPalette::setActive(QoPalette::darkPalette());
  expectNear(QoColors::tint(QColor(255, 255, 255), 0.0), QColor::fromRgba(0xFF1E1C28));
  // buildQoTheme works from the palette passed in, so light values come out although dark is
  // active.
  expectNear(buildQoTheme(QoPalette::light()).raisedDisabledBackground, QColor(0xD4, 0xC5, 0xF6));
  EXPECT_EQ(buildQoTheme(QoPalette::light()).inputFill, QColor(255, 255, 255));
  EXPECT_EQ(buildQoTheme(QoPalette::darkPalette()).inputFill, QColor::fromRgba(0xFF232030));
}

// Age decides the colour: the accent up to 72 whole hours, then blue to 14 days, grey to 60 days,
// and a faded grey beyond that or for a timestamp of zero or less. now is passed in, so the ages
// don't depend on the clock.
TEST_F(UiPrefs, FreshnessAndSubTone) {
  const int64_t now = 1'800'000'000;
  const QColor fb(0, 0, 0);
  // 0.55 of the grey over black: 142, 138 and 160 become 78, 76 and 88, the numbers checked on
  // their own below.
  const QColor faded = blend(fb, QColor::fromRgba(0xFF8E8AA0), 0.55);
  struct Case {
    int64_t updatedAt;
    QColor want;
  } cases[] = {
      {0, faded},
      {-5, faded},
      {now - 72 * 3600, QoColors::accent()},
      {now - 72 * 3600 - 3599, QoColors::accent()},  // still 72 whole hours
      {now - 73 * 3600, QColor::fromRgba(0xFF4A7FD1)},
      {now - 14 * 24 * 3600, QColor::fromRgba(0xFF4A7FD1)},
      {now - 15 * 24 * 3600, QColor::fromRgba(0xFF8E8AA0)},
      {now - 60 * 24 * 3600, QColor::fromRgba(0xFF8E8AA0)},
      {now - 61 * 24 * 3600, faded},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QoRoomTile::freshnessColor(c.updatedAt, fb, now), c.want) << (now - c.updatedAt);
  EXPECT_EQ(faded, QColor(78, 76, 88));
  EXPECT_EQ(QoRoomTile::subTone(QColor(255, 255, 255), QColor(0, 0, 0)), QColor(71, 71, 71));
}

// A number from 0.85 to 1.5, both ends included, is kept even when it is no step, such as 1.05.
// One outside isn't clamped but falls back to 1.0, as do a string and broken JSON.
TEST_F(UiPrefs, ChatFontFileCases) {
  struct Case {
    const char* content;
    double want;
  } cases[] = {
      {nullptr, 1.0},
      {R"({"scale":1.05})", 1.05},
      {R"({"scale":0.85})", 0.85},
      {R"({"scale":1.5})", 1.5},
      {R"({"scale":0.8})", 1.0},
      {R"({"scale":1.6})", 1.0},
      {R"({"scale":"1.15"})", 1.0},
      {"{broken", 1.0},
      {R"({"scale":1})", 1.0},
  };
  for (const Case& c : cases) {
    QFile::remove(dir_.path() + "/chat_font_prefs.json");
    if (c.content) write("chat_font_prefs.json", c.content);
    ChatFontPrefs p(nullptr);
    p.load();
    EXPECT_DOUBLE_EQ(p.scale(), c.want) << (c.content ? c.content : "(none)");
  }
}

// The steps are 0.85, 0.92, 1.0, 1.15, 1.3 and 1.5. A loaded scale between two steps stays as it
// is until a step change, which counts from the nearest step's index.
TEST_F(UiPrefs, ChatFontStepsAndSummaries) {
  write("chat_font_prefs.json", R"({"scale":1.05})");
  {
    ChatFontPrefs p(nullptr);
    p.load();
    EXPECT_EQ(p.stepIndex(), 2);
    EXPECT_EQ(p.summary(), QStringLiteral("105% · Normal"));
    p.increase();
    EXPECT_DOUBLE_EQ(p.scale(), 1.15);
  }
  {
    ChatFontPrefs p(nullptr);
    p.load();  // the increase above was written
    EXPECT_DOUBLE_EQ(p.scale(), 1.15);
    write("chat_font_prefs.json", R"({"scale":1.05})");
  }
  ChatFontPrefs p(nullptr);
  p.load();
  // From 1.05 the nearest index is 2, so one down is index 1, 0.92, and not the 1.0 just below the
  // scale.
  p.decrease();
  EXPECT_DOUBLE_EQ(p.scale(), 0.92);
  EXPECT_EQ(read("chat_font_prefs.json"), nlohmann::json({{"scale", 0.92}}));

  // Nearest step, ties to the lower index; summaries in every language.
  struct Step {
    int index;
    AppLang lang;
    const char* summary;
    bool inc, dec;
  } steps[] = {
      {0, AppLang::en, "85% · Smallest", true, false},  {1, AppLang::ko, "92% · 작게", true, true},
      {3, AppLang::zhHans, "115% · 大", true, true},    {4, AppLang::ja, "130% · より大きく", true, true},
      {5, AppLang::zhHant, "150% · 最大", false, true}, {2, AppLang::zhHant, "100% · 標準", true, true},
  };
  // Index 2 comes last in the table, which makes setStep(2) after the loop an equal step.
  for (const Step& s : steps) {
    i18n::setCurrentLang(s.lang);
    p.setStep(s.index);
    EXPECT_EQ(p.stepIndex(), s.index);
    EXPECT_EQ(p.summary(), QString::fromUtf8(s.summary));
    EXPECT_EQ(p.canIncrease(), s.inc);
    EXPECT_EQ(p.canDecrease(), s.dec);
  }
  i18n::setCurrentLang(AppLang::en);

  // Equal step: no signal, no write; out of range: nothing.
  QFile::remove(dir_.path() + "/chat_font_prefs.json");
  // Created after the loop, so the changes made there aren't counted.
  QSignalSpy spy(&p, &ChatFontPrefs::scaleChanged);
  p.setStep(2);
  p.setStep(-1);
  p.setStep(6);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_FALSE(exists("chat_font_prefs.json"));
  p.setStep(5);
  // Already at the top step, so this adds no signal to the one from setStep(5).
  p.increase();
  EXPECT_EQ(spy.count(), 1);
}

TEST_F(UiPrefs, ChatFontTieGoesToLowerStep) {
  write("chat_font_prefs.json", R"({"scale":0.96})");  // 0.04 from 0.92 and from 1.0
  ChatFontPrefs p(nullptr);
  p.load();
  EXPECT_EQ(p.stepIndex(), 1);
}

}  // namespace
