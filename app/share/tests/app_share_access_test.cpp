// A share's access row and dialog: the own-devices marker survives every edit, every guest is a
// pill and a row that can be taken away, sharers sort by e-mail.
#include <gtest/gtest.h>

#include "app/core/i18n.h"
#include "app/share/share_access.h"

using namespace torvane::app;

namespace {

AccountSet set(std::initializer_list<int64_t> v) {
  AccountSet s;
  for (int64_t a : v) s.insert(a);
  return s;
}

std::vector<int64_t> ids(const AccountSet& s) { return s.sorted(); }

const std::map<int64_t, QString> kSharers = {{7, "zed@example.com"}, {5, "ann@example.com"}, {9, ""}};

}  // namespace

TEST(ShareAccess, RowPillsAndRemoval) {
  i18n::setCurrentLang(AppLang::en);
  const AccountSet allowed = set({7, ownDevicesOff, 0, 12});
  EXPECT_FALSE(accessShowsOwnDevices(allowed));
  EXPECT_TRUE(accessShowsOwnDevices(set({7})));
  const auto pills = accessPills(allowed, kSharers);
  ASSERT_EQ(pills.size(), 3u);
  EXPECT_EQ(pills[0].label.toStdString(), "All guests");
  EXPECT_EQ(pills[1].label.toStdString(), "zed@example.com");
  EXPECT_EQ(pills[2].label.toStdString(), "Account #12");
  EXPECT_EQ(ids(accessWithout(allowed, 0)), (std::vector<int64_t>{7, 12, ownDevicesOff}));
  EXPECT_EQ(ids(accessWithout(allowed, 7)), (std::vector<int64_t>{0, 12, ownDevicesOff}));
  EXPECT_EQ(ids(accessWithout(allowed, ownDevicesOff)), ids(allowed));
  i18n::setCurrentLang(AppLang::ko);
  EXPECT_EQ(accessPills(allowed, kSharers)[0].label.toStdString(), "모든 게스트");
  i18n::setCurrentLang(AppLang::ja);
  EXPECT_EQ(accessPills(allowed, kSharers)[2].label.toStdString(), "アカウント #12");
  i18n::setCurrentLang(AppLang::en);
}

TEST(ShareAccess, DialogRowsAndApply) {
  i18n::setCurrentLang(AppLang::en);
  const AccountSet allowed = set({ownDevicesOff, 0, 5, 12});
  auto rows = accessChoices(allowed, kSharers);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].account, 0);
  EXPECT_EQ(rows[0].label.toStdString(), "All guests");
  EXPECT_TRUE(rows[0].checked);
  EXPECT_EQ(rows[1].label.toStdString(), "Account #9");  // no e-mail sorts first
  EXPECT_EQ(rows[2].label.toStdString(), "ann@example.com");
  EXPECT_TRUE(rows[2].checked);
  EXPECT_EQ(rows[3].label.toStdString(), "zed@example.com");
  EXPECT_FALSE(rows[3].checked);

  // Every guest unchecked, zed checked: the marker and the former sharer 12 stay.
  rows[0].checked = false;
  rows[3].checked = true;
  EXPECT_EQ(ids(accessApplied(allowed, rows)), (std::vector<int64_t>{5, 7, 12, ownDevicesOff}));
  // Nothing checked and nothing unrowed: an empty set.
  auto plain = accessChoices(set({5}), kSharers);
  for (auto& r : plain) r.checked = false;
  EXPECT_TRUE(accessApplied(set({5}), plain).empty());
  // Without every guest in the set there is no such row.
  EXPECT_EQ(accessChoices(set({5}), kSharers).size(), 3u);
}
