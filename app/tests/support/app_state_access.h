#pragma once
// Tests set AppState's state directly where a case needs a starting point the service would
// take many steps to reach.
#include "app/core/app_state.h"

namespace torvane::app {

class AppStateTestAccess {
 public:
  static std::optional<uint64_t>& virtualId(AppState& st) { return st.virtualId_; }
  static RegistrationState& registration(AppState& st) { return st.registration_; }
  static TunnelState& tunnelState(AppState& st) { return st.tunnelState_; }
  static std::optional<QString>& error(AppState& st) { return st.error_; }
  static std::optional<QString>& tunnelError(AppState& st) { return st.tunnelError_; }
  static std::optional<QString>& tunnelAddress(AppState& st) { return st.tunnelAddress_; }
};

}  // namespace torvane::app
