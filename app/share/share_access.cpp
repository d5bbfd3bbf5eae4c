/*
 * Turns the account set of one share into labels, pills and checkbox rows, and edited rows back
 * into a set. Nothing is stored here: each function works on the set it is given. The rows from
 * accessChoices have to come back to accessApplied with the same set, because an account's missing
 * row is what tells it to keep that account.
 */
#include "app/share/share_access.h"

#include <algorithm>

#include "app/core/i18n.h"

namespace torvane::app {

QString accessAccountLabel(int64_t account, const std::map<int64_t, QString>& sharers) {
  if (account == allGuestsAccount)
    return i18n::tr(QStringLiteral("모든 게스트"), QStringLiteral("All guests"),
                    {QStringLiteral("所有访客"), QStringLiteral("所有訪客"), QStringLiteral("すべてのゲスト")});
  const auto it = sharers.find(account);
  if (it != sharers.end() && !it->second.isEmpty()) return it->second;
  const QString id = QString::number(account);
  return i18n::tr(QStringLiteral("계정 #") + id, QStringLiteral("Account #") + id,
                  {QStringLiteral("账户 #") + id, QStringLiteral("帳戶 #") + id, QStringLiteral("アカウント #") + id});
}

bool accessShowsOwnDevices(const AccountSet& allowed) { return !allowed.contains(ownDevicesOff); }

std::vector<AccessPill> accessPills(const AccountSet& allowed, const std::map<int64_t, QString>& sharers) {
  std::vector<AccessPill> out;
  for (int64_t a : allowed.sorted())
    if (a != ownDevicesOff) out.push_back({a, accessAccountLabel(a, sharers)});
  return out;
}

AccountSet accessWithout(const AccountSet& allowed, int64_t account) {
  AccountSet out = allowed;
  // A request to remove the marker returns the set unchanged.
  if (account != ownDevicesOff) out.erase(account);
  return out;
}

std::vector<AccessChoice> accessChoices(const AccountSet& allowed, const std::map<int64_t, QString>& sharers) {
  std::vector<AccessChoice> out;
  for (const auto& [account, email] : sharers)
    if (account != allGuestsAccount && account != ownDevicesOff)
      out.push_back({account, accessAccountLabel(account, sharers), allowed.contains(account)});
  // Without an e-mail the label is empty for the order, so those come first.
  std::stable_sort(out.begin(), out.end(), [&](const AccessChoice& a, const AccessChoice& b) {
    // at() finds every account here because the rows so far came from sharers. The row for all
    // guests is added after the sort, as the map need not hold account 0.
    return sharers.at(a.account) < sharers.at(b.account);
  });
  if (allowed.contains(allGuestsAccount))
    out.insert(out.begin(), {allGuestsAccount, accessAccountLabel(allGuestsAccount, sharers), true});
  return out;
}

AccountSet accessApplied(const AccountSet& allowed, const std::vector<AccessChoice>& choices) {
  const auto rowed = [&](int64_t a) {
    return std::any_of(choices.begin(), choices.end(), [a](const AccessChoice& c) { return c.account == a; });
  };
  AccountSet out;
  // The user had no way to uncheck an account without a row. With a set of 0, 5, 12 and rows for
  // 0, 5, 7, account 12 is carried over here.
  for (int64_t a : allowed.items())
    if (!rowed(a)) out.insert(a);
  for (const AccessChoice& c : choices)
    if (c.checked) out.insert(c.account);
  return out;
}

}  // namespace torvane::app
