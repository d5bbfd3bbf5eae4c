// The chat section's rules without a scene: the composer's key table and the message list's
// scrolling (the distance from the newest end, where a hit shows, what a height change keeps and
// what follows a store change).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "app/ui/chat/core/composer_rules.h"
#include "app/ui/chat/core/pane_rules.h"

using namespace torvane::app::ui;

namespace {

using composer::KeyAction;

// The values of KeyIn after key and modifiers are, in order: held key, picker open, input method
// composing, turn running. Those left out are false. Several rows exist for precedence:
// Shift+Enter breaks the line even while composing or with the picker open, and Escape closes an
// open picker before it stops a running turn.
TEST(ComposerKeys, Table) {
  const auto none = Qt::NoModifier;
  const auto shift = Qt::KeyboardModifiers(Qt::ShiftModifier);
  const auto ctrl = Qt::KeyboardModifiers(Qt::ControlModifier);
  const auto meta = Qt::KeyboardModifiers(Qt::MetaModifier);
  struct Case {
    const char* name;
    composer::KeyIn in;
    KeyAction want;
  };
  const Case cases[] = {
      {"Enter sends", {Qt::Key_Return, none}, KeyAction::send},
      {"keypad Enter sends", {Qt::Key_Enter, none}, KeyAction::send},
      {"Enter while composing is the input method's", {Qt::Key_Return, none, false, false, true}, KeyAction::pass},
      {"a held Enter repeats nothing", {Qt::Key_Return, none, true}, KeyAction::pass},
      {"Shift+Enter breaks the line", {Qt::Key_Return, shift}, KeyAction::lineBreak},
      {"Shift+Enter breaks the line while composing", {Qt::Key_Enter, shift, false, false, true}, KeyAction::lineBreak},
      {"Down in the picker", {Qt::Key_Down, none, false, true}, KeyAction::pickerNext},
      {"Up in the picker", {Qt::Key_Up, none, false, true}, KeyAction::pickerPrevious},
      {"Down without the picker", {Qt::Key_Down, none}, KeyAction::pass},
      {"Enter picks", {Qt::Key_Return, none, false, true}, KeyAction::pick},
      {"Tab picks", {Qt::Key_Tab, none, false, true}, KeyAction::pick},
      {"Tab without the picker", {Qt::Key_Tab, none}, KeyAction::pass},
      {"Shift+Enter in the picker breaks the line", {Qt::Key_Return, shift, false, true}, KeyAction::lineBreak},
      {"Escape closes the picker first", {Qt::Key_Escape, none, false, true, false, true}, KeyAction::closePicker},
      {"Escape stops a running turn", {Qt::Key_Escape, none, false, false, false, true}, KeyAction::stopTurn},
      {"Escape with nothing running", {Qt::Key_Escape, none}, KeyAction::pass},
      {"Ctrl+V", {Qt::Key_V, ctrl}, KeyAction::pasteNonText},
      {"Cmd+V", {Qt::Key_V, meta}, KeyAction::pasteNonText},
      {"a plain v", {Qt::Key_V, none}, KeyAction::pass},
      {"a letter", {Qt::Key_A, none}, KeyAction::pass},
  };
  for (const auto& c : cases) EXPECT_EQ(composer::keyAction(c.in), c.want) << c.name;
}

// Scrolling up makes contentY smaller. With contentY at -600 the lower edge of the view is at 0,
// exactly where the newest row ends when newestBottom is 0.
pane::ListGeometry geometry(double contentY, std::optional<double> newestBottom) {
  // A reversed list 600 high over 5,000 of content whose origin lies 5,000 up.
  pane::ListGeometry g;
  g.contentY = contentY;
  g.originY = -5000;
  g.contentHeight = 5000;
  g.height = 600;
  g.topMargin = 14;
  g.bottomMargin = 8;
  g.newestBottom = newestBottom;
  return g;
}

// The offset is the newest row's bottom minus the view's lower edge, never below zero. At -900 the
// edge is at -300, so the offset is 300; with the row moved to -100 and contentY at -1000 it is
// 300 again. At -592 the result would be -8, which counts as 0. Without a built row 0 the answer
// is the view's height plus the cache, 920.
TEST(ListScroll, OffsetFromTheNewestEnd) {
  struct Case {
    const char* name;
    double contentY;
    std::optional<double> newestBottom;
    double want;
  };
  const Case cases[] = {
      {"at the end", -600, 0, 0},
      {"in the bottom margin counts as the end", -592, 0, 0},
      {"300 up", -900, 0, 300},
      {"row 0 moved by a fixup", -1000, -100, 300},
      {"row 0 not built: the cache's reach", -3000, std::nullopt, 600 + 320},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(pane::listOffset(geometry(c.contentY, c.newestBottom), 320), c.want) << c.name;
  // The newest end also shows the bottom margin: 0 - 600 + 8 = -592. Without a built row 0 there
  // is no exact answer.
  EXPECT_EQ(pane::newestEndY(geometry(-900, 0)), std::optional<double>(-592));
  EXPECT_EQ(pane::newestEndY(geometry(-900, std::nullopt)), std::nullopt);
  // Content less the view's height: 5000 - 600. Content shorter than the view gives 0, not a
  // negative extent.
  EXPECT_DOUBLE_EQ(pane::listMaxExtent(geometry(0, 0)), 4400);
  pane::ListGeometry small = geometry(0, 0);
  small.contentHeight = 200;
  EXPECT_DOUBLE_EQ(pane::listMaxExtent(small), 0);
  // Worked out from origin and content height instead of row 0: -5000 + 5000 - 600 + 8.
  EXPECT_DOUBLE_EQ(pane::estimatedNewestY(geometry(0, 0)), -592);
}

// The target puts the bubble's lower edge at the view's lower edge, then raises it by 30 % of the
// free height. The oldest case would land at -5350 and is held at the origin less the top margin,
// -5014. The newest would land at -435, past the end, and is held at -592.
TEST(ListScroll, WhereAHitShows) {
  const auto g = geometry(-600, 0);
  struct Case {
    const char* name;
    double itemY, itemHeight;
    double want;
  };
  const Case cases[] = {
      // 30 % of the 500 left free lies below the bubble's lower edge at -2,000.
      {"a short bubble", -2100, 100, -2000 - 600 + 150},
      {"a bubble taller than the list ends at its lower edge", -3000, 900, -2100 - 600},
      {"near the oldest end: clamped to the top margin", -5000, 100, -5014},
      {"near the newest end: clamped to the end", -50, 50, -592},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(pane::hitTargetY(g, c.itemY, c.itemHeight), c.want) << c.name;
}

TEST(ListScroll, AHeightChangeKeepsTheNewestEnd) {
  auto g = geometry(-900, -20);
  EXPECT_EQ(pane::keptOffsetY(g, 0), std::nullopt) << "at the end: to the end";
  EXPECT_EQ(pane::keptOffsetY(g, 0.5), std::nullopt) << "within a pixel: to the end";
  // The new contentY is the newest bottom less the height less the old offset, here -870. With the
  // height at 400 it becomes -670, so the distance from the newest end is still 250.
  EXPECT_EQ(pane::keptOffsetY(g, 250), std::optional<double>(-20 - 600 - 250));
  g.height = 400;
  EXPECT_EQ(pane::keptOffsetY(g, 250), std::optional<double>(-20 - 400 - 250)) << "the same distance at a new height";
}

TEST(ListScroll, AfterAStoreChange) {
  using pane::AfterChange;
  struct Case {
    const char* name;
    pane::AfterChangeIn in;
    AfterChange want;
  };
  // The input reads, in order: thread changed, offset, already on the way to the end, new rows,
  // extent grown, pill showing. A changed thread wins over everything else. The rows at 119 and
  // 120 fix the border between following the newest and leaving the reader in place.
  const Case cases[] = {
      {"another thread goes to its newest end", {true, 3000, false, true, true, true}, AfterChange::jumpToNewest},
      {"near the end follows the newest", {false, 119, false, true}, AfterChange::animateToNewest},
      {"at the end follows the newest", {false, 0}, AfterChange::animateToNewest},
      {"on the way to the end after opening", {false, 5000, true, true}, AfterChange::animateToNewest},
      {"far up with new rows shows the pill", {false, 120, false, true}, AfterChange::showPill},
      {"far up with a grown extent shows the pill", {false, 900, false, false, true}, AfterChange::showPill},
      {"far up, the pill already shows", {false, 900, false, true, true, true}, AfterChange::stay},
      {"far up, nothing new", {false, 900}, AfterChange::stay},
  };
  for (const auto& c : cases) EXPECT_EQ(pane::afterChange(c.in), c.want) << c.name;
  // Both limits are strict: exactly 40 keeps the pill, and exactly 0.5 does not count as having
  // missed the end.
  EXPECT_TRUE(pane::pillClears(39.9));
  EXPECT_FALSE(pane::pillClears(40));
  EXPECT_TRUE(pane::missedNewest(0.6));
  EXPECT_FALSE(pane::missedNewest(0.5));
}

// The rows take every message's date chip at once; each must be the one the day rule gives it alone
// (a time, and the first or on another day than the one before by sameDay), in
// zones with clock changes at and around midnight, a skipped day, half-hour changes, times
// without a date and times past 2037.
TEST(DateChip, AllAtOnceAsOneByOne) {
  // The zone is switched while the messages stay the same, so one set of times is read under every
  // zone's rules.
  const char* zones[] = {"UTC",          "Europe/Berlin",       "America/Sao_Paulo",
                         "Pacific/Apia", "Australia/Lord_Howe", "Asia/Kolkata"};
  // Around clock changes: Berlin 2026-03-29 and 2026-10-25, Sao Paulo's midnight changes of 2018,
  // Apia's skipped 2011-12-30, Lord Howe's half hour 2026-04-05.
  const int64_t around[] = {1774746000, 1792893600, 1541296800, 1550372400, 1325239200, 1775314800};
  std::vector<pane::ChatMessage> ms;
  // The loop below covers 30 hours on both sides of each change in steps of 1777 seconds. That is
  // just under half an hour, so even Lord Howe's half-hour shift has samples close to it. The
  // groups are not in time order, so the rule must look for another day, not a later one.
  for (int64_t t : around)
    for (int64_t d = -30 * 3600; d <= 30 * 3600; d += 1777)
      ms.emplace_back(torvane::app::chat::ChatRole::user, QStringLiteral("x"), t + d);
  // 0 and -5 get no chip themselves but still count as the message before the next one. 3000000000
  // lies beyond 2147483647, the largest 32-bit time, and 3000086400 is one day after it.
  for (int64_t ts : {int64_t(0), int64_t(-5), int64_t(1772460300), int64_t(1772460301), int64_t(3000000000),
                     int64_t(3000086400), int64_t(1772460300), int64_t(1)})
    ms.emplace_back(torvane::app::chat::ChatRole::user, QStringLiteral("x"), ts);
  for (const char* zone : zones) {
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ value before any local day is worked out.
    tzset();
    const std::vector<bool> all = pane::dateChipsDue(ms);
    ASSERT_EQ(all.size(), ms.size());
    int chips = 0;
    for (size_t i = 0; i < ms.size(); ++i) {
      // The rule written out for one message. A time below 1 has no date, and the comparison is
      // with the direct neighbour, dated or not.
      const bool alone = ms[i].ts >= 1 && (i == 0 || !pane::sameDay(ms[i - 1].ts, ms[i].ts));
      EXPECT_EQ(all[i], alone) << zone << " message " << i << " at " << ms[i].ts;
      chips += all[i] ? 1 : 0;
    }
    // Guards against a loop in which both sides agree because no chip is ever due. Each of the six
    // groups spans 60 hours and so crosses at least two midnights.
    EXPECT_GT(chips, 12) << zone << ": every run of times crosses days";
  }
  // TZ belongs to the whole process, so without this later tests would run in the last zone of the
  // loop.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_TRUE(pane::dateChipsDue({}).empty());
}

}  // namespace
