#pragma once
// The service's inbound firewall rules: one nftables table "inet torvane", replaced whole at
// every run, so repeated runs leave one copy. Every outcome is one log line that begins
// "firewall({marker}): "; nothing here fails the caller.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "service/src/nft_script.h"

namespace torvane::service {

inline constexpr const char* kFirewallTable = "torvane";  // family inet
inline constexpr const char* kRuleWireGuard = "Torvane WireGuard (UDP)";
inline constexpr const char* kRuleOverlayV4 = "Torvane overlay inbound (IPv4)";
inline constexpr const char* kRuleOverlayV6 = "Torvane overlay inbound (IPv6)";
inline constexpr const char* kRuleAdapter = "Torvane overlay (all inbound)";
inline constexpr const char* kOverlayPrefixV6 = "fd2f:9c0a:71e4::/48";

// What a run reads from the machine; the defaults are the real ones.
struct FirewallEnv {
  std::function<std::optional<std::string>(std::string* error)> current_exe;
  std::function<uint16_t()> wg_port;
  // Interface index of the adapter, nullopt while it does not exist.
  std::function<std::optional<unsigned>()> adapter_index;
  CommandRun run;
};
FirewallEnv default_firewall_env();

// The nft script of one run: removes the earlier product's table, then replaces
// "inet torvane" with the WireGuard port rule, the overlay TCP rules and, when
// `with_adapter_rule`, the rule for everything arriving on the adapter.
std::string firewall_script(uint16_t wg_port, bool with_adapter_rule);

// One run on the calling thread.
void install_firewall_rules(const std::string& marker, const FirewallEnv& env = default_firewall_env());

// One run on a detached, unnamed thread of its own.
void spawn_firewall_installer(const std::string& marker);

}  // namespace torvane::service
