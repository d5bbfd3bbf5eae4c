#pragma once
// The room and project folders a log-out takes off the service: the app registered them (origin
// "app") for the account signed in, and another account's devices must not reach them. They are
// remembered per account in the support folder ("qo_parked_shares.json") and served again when
// that account signs in. The folders themselves stay where they are.
#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace torvane::app {

class AppState;

using ParkedSharesLog = std::function<void(const QString&)>;

// Log-out: removes the app's shares from the service and remembers them for `account` (none:
// they are removed and not offered again). Never fails.
QCoro::Task<void> parkAppShares(AppState& state, std::optional<int64_t> account, QString supportDir,
                                ParkedSharesLog log);
// Sign-in: registers again what the account's last log-out took off, where the folder still
// exists, and forgets the list. Never fails.
QCoro::Task<void> unparkAppShares(AppState& state, int64_t account, QString supportDir, ParkedSharesLog log);

}  // namespace torvane::app
