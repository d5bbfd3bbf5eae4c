#pragma once
// Who may open one shared folder, as its access row and the folder access dialog show and edit
// it: the folder access store's set for the share, with the marker of the own devices kept
// through every edit and account 0 (every guest) shown as a pill and a row of its own.
#include <QString>
#include <cstdint>
#include <map>
#include <vector>

#include "app/share/folder_acl.h"

namespace torvane::app {

// In a share's set: the devices of the user's own account may not open it. Never shown.
inline constexpr int64_t ownDevicesOff = 4294967295LL;
// In a share's set: every guest this device is shared with may open it.
inline constexpr int64_t allGuestsAccount = 0;

struct AccessPill {
  int64_t account = 0;
  QString label;
};

struct AccessChoice {
  int64_t account = 0;
  QString label;
  bool checked = false;
};

// "All guests", the sharer's e-mail, or "Account #{id}".
QString accessAccountLabel(int64_t account, const std::map<int64_t, QString>& sharers);

// The row: "My account devices" unless the marker is in the set, then one pill per account in
// ascending order (every guest among them).
bool accessShowsOwnDevices(const AccountSet& allowed);
std::vector<AccessPill> accessPills(const AccountSet& allowed, const std::map<int64_t, QString>& sharers);
// The set without `account`; the marker and the other accounts stay.
AccountSet accessWithout(const AccountSet& allowed, int64_t account);

// The dialog: one row per sharer sorted by e-mail (those without one first, as "Account #"),
// and a row "All guests" in front while the set holds it; checked when in the set.
std::vector<AccessChoice> accessChoices(const AccountSet& allowed, const std::map<int64_t, QString>& sharers);
// What Apply saves: the checked rows, and every account of the stored set that has no row
// (the marker, former sharers) unchanged.
AccountSet accessApplied(const AccountSet& allowed, const std::vector<AccessChoice>& choices);

}  // namespace torvane::app
