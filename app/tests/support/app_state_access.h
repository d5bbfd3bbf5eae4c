/*
 * Gives tests direct write access to the fields of an AppState. A test assigns through the
 * returned references, which changes the fields without a signal or a request to the service, and
 * then calls notifyAll() once so that connected objects read the new values.
 */
#pragma once
// Tests set AppState's state directly where a case needs a starting point the service would
// take many steps to reach.
#include "app/core/app_state.h"

namespace torvane::app {

// Holds no data, as its members are all static. It names the fields directly, so renaming or
// retyping one stops the build here.
class AppStateTestAccess {
 public:
  // The reference points into st and is valid only as long as st lives. Assigning std::nullopt
  // clears the value.
  static std::optional<uint64_t>& virtualId(AppState& st) { return st.virtualId_; }
  static RegistrationState& registration(AppState& st) { return st.registration_; }
  static TunnelState& tunnelState(AppState& st) { return st.tunnelState_; }
  static std::optional<QString>& error(AppState& st) { return st.error_; }
  static std::optional<QString>& tunnelError(AppState& st) { return st.tunnelError_; }
  static std::optional<QString>& tunnelAddress(AppState& st) { return st.tunnelAddress_; }
  static bool& loggedIn(AppState& st) { return st.loggedIn_; }
  static std::optional<QString>& email(AppState& st) { return st.email_; }
  static bool& shareAsExitNode(AppState& st) { return st.shareAsExitNode_; }
  static bool& exitGatewayActive(AppState& st) { return st.exitGatewayActive_; }
  static bool& exitCapabilityAvailable(AppState& st) { return st.exitCapabilityAvailable_; }
  static std::optional<uint64_t>& vpnConsumeVid(AppState& st) { return st.vpnConsumeVid_; }
  static std::vector<RemoteDevice>& devices(AppState& st) { return st.devices_; }
  static std::optional<RemoteDevice>& selfDevice(AppState& st) { return st.selfDevice_; }
  static QString& myOverlayIp(AppState& st) { return st.myOverlayIp_; }
  static std::vector<DeviceShareGrant>& shareGrants(AppState& st) { return st.shareGrants_; }
  // Every concern's signal, as after a step that changed them all.
  static void notifyAll(AppState& st) {
    // Set every field a case needs before this call: directly connected slots run inside each emit
    // and would see a half-made state.
    emit st.registrationChanged();
    emit st.accountChanged();
    emit st.tunnelChanged();
    emit st.devicesChanged();
    emit st.exitNodeChanged();
    emit st.vpnModeChanged();
    emit st.overlayChanged();
  }
};

}  // namespace torvane::app
