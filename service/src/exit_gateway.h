#pragma once
// The kernel-NAT way of serving as an exit: IPv4 forwarding on the adapter and on the
// default-route interface, and an nftables masquerade table for the overlay range. The exit
// gateway itself runs on the user-space NAT; of these only disable_exit_nat has a caller
// (the release of a data plane whose gateway was on).
#include <string>

#include "quenlet/src/wireguard/net_config.h"
#include "service/src/net_config.h"

namespace torvane::service {

inline constexpr const char* kExitNatName = "TorvaneExitNat";  // nft table "ip TorvaneExitNat"
inline constexpr const char* kOverlayPrefixV4 = "100.64.0.0/10";

// The nftables script that replaces the NAT table whole.
std::string exit_nat_script();

// Forwarding on (the adapter `adapter` and the interface of the best default route), then
// the NAT table. When the table cannot be made, the forwarding this call turned on is
// turned off again.
quenlet::NetStatus enable_exit_nat(const NetConfigOps& ops, quenlet::platform::NetLuid adapter);
// Removes the NAT table and turns off only the forwarding that enable_exit_nat turned on in
// this process; forwarding that was on already is left as it is.
void disable_exit_nat(const NetConfigOps& ops);
// Whether nft accepts the NAT table here (checked without applying it).
bool exit_nat_available(const NetConfigOps& ops);
// Nothing is installed on this platform: succeeds without restart when the NAT is
// available, else fails.
quenlet::ExitNatFeatureResult install_exit_nat_feature(const NetConfigOps& ops);

}  // namespace torvane::service
