#pragma once
// The service's inbound firewall rules. Our nftables table "inet torvane" is replaced whole at
// every run: it holds the openings and drops overlay-addressed packets that arrive on any
// interface but the adapter. An accept in our table cannot override a drop of another table
// at the same hook, so where the host's firewall is firewalld or ufw the openings are added
// through it as well, under the rules' names. Every outcome is one log line that begins
// "firewall({marker}): "; nothing here fails the caller.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/owned_thread.h"
#include "common/result.h"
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
  // The running program's path.
  std::function<Result<std::string>()> current_exe;
  std::function<uint16_t()> wg_port;
  // Interface index of the adapter, nullopt while it does not exist.
  std::function<std::optional<unsigned>()> adapter_index;
  CommandRun run;
  CommandRunInput run_input;  // nft scripts
};
FirewallEnv default_firewall_env();

// Who holds the host's inbound policy.
enum class HostFirewall { None, Firewalld, Ufw };
// firewalld when `firewall-cmd --state` answers "running", else ufw when `ufw status`
// reports it active, else none.
HostFirewall host_firewall(const CommandRun& run);

// The nft script of one run: removes the earlier product's table when `delete_earlier`,
// then replaces "inet torvane" with the WireGuard port rule, the overlay TCP rules (bound
// to the adapter), when `with_adapter_rule` the rule for everything arriving on the adapter,
// and the drops of overlay addresses arriving elsewhere.
std::string firewall_script(uint16_t wg_port, bool with_adapter_rule, bool delete_earlier);

// Whether `nft -j list table inet vesk` output is the earlier product's table: rules only,
// at least one, each named by a comment that begins "Vesk ".
bool is_earlier_product_table(const std::string& nft_json);

// Base chains of other tables on the input hook whose policy is drop ("family name/chain"),
// from `nft -j list ruleset` output.
std::vector<std::string> foreign_drop_chains(const std::string& nft_json);

// `ufw status numbered` output: the numbers of the rules whose comment is one of `names`,
// highest first (the order in which they can be deleted one by one).
std::vector<int> ufw_rule_numbers(const std::string& status, const std::vector<std::string>& names);

// One run on the calling thread.
void install_firewall_rules(const std::string& marker, const FirewallEnv& env = default_firewall_env());

// Takes out everything install_firewall_rules put in (uninstall): the openings in firewalld
// or ufw and our table. Logs each failure as "uninstall: ...".
void remove_firewall_rules(const FirewallEnv& env = default_firewall_env());

// One run on an unnamed thread of its own, which the caller owns.
OwnedThread spawn_firewall_installer(const std::string& marker);

}  // namespace torvane::service
