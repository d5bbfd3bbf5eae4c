#pragma once
// Connection states of the account's devices as this device sees them, device labels, the
// texts made from a failed tunnel start, and the wait time line.
#include <QColor>
#include <QString>
#include <optional>

#include "app/core/app_state.h"

namespace torvane::app::ui {

// In index order; notConnected: seen lately, but this device's own tunnel is not up.
enum class ConnState { connected, checking, dropped, offline, notConnected };

// How long a device may be unseen and still count as online.
inline constexpr int64_t kOnlineWithinSecs = 45;

ConnState connState(const AppState& st, const RemoteDevice& d);
QString connLabel(ConnState s);
QColor connColor(ConnState s);
// The device's name, or the word for device and its virtual id in hex.
QString deviceLabel(const RemoteDevice& d);

// The first "os error N" of the text.
std::optional<int> tunnelOsErrorCode(const std::optional<QString>& error);
bool isAdapterCreateFailure(const std::optional<QString>& error);
QString tunnelErrorTitle(const std::optional<QString>& error);
QString tunnelErrorHint(const std::optional<QString>& error);

// A wait of `ms` milliseconds: one decimal up to 9999 ms, whole seconds above, and the unit.
QString waitLabel(qint64 ms);

}  // namespace torvane::app::ui
