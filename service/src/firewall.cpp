#include "service/src/firewall.h"

#include <net/if.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>

#include "common/fs_util.h"
#include "service/src/log.h"
#include "service/src/net_config.h"
#include "service/src/wg_keys.h"

namespace torvane::service {

namespace {

const char* const kEarlierTable = "vesk";  // the earlier product's table, family inet

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What the adapter rule of the table in force matches on ("Torvane" while it is bound to
// the present device, the bare index when that device is gone), or empty.
std::string adapter_binding(const CommandRun& run) {
  CommandOutcome o = run("nft", {"-j", "list", "table", "inet", kFirewallTable});
  if (!o.success()) return {};
  auto doc = nlohmann::json::parse(o.out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("nftables") || !doc["nftables"].is_array()) return {};
  for (const auto& item : doc["nftables"]) {
    if (!item.is_object() || !item.contains("rule")) continue;
    const auto& rule = item["rule"];
    if (rule.value("comment", "") != kRuleAdapter || !rule.contains("expr")) continue;
    for (const auto& e : rule["expr"]) {
      if (!e.is_object() || !e.contains("match")) continue;
      const auto& m = e["match"];
      if (!m.contains("left") || !m["left"].is_object() || !m["left"].contains("meta")) continue;
      if (m["left"]["meta"].value("key", "") != "iif") continue;
      const auto& right = m["right"];
      if (right.is_string()) return right.get<std::string>();
      if (right.is_number_integer()) return std::to_string(right.get<long long>());
    }
  }
  return {};
}

}  // namespace

std::string firewall_script(uint16_t wg_port, bool with_adapter_rule) {
  std::string t = std::string("inet ") + kFirewallTable;
  std::string old = std::string("inet ") + kEarlierTable;
  std::string s;
  // "table X" makes sure the table exists, so the delete never fails; all of it is one
  // transaction, so the old table stays whole when the new one is refused.
  s += "table " + old + "\ndelete table " + old + "\n";
  s += "table " + t + "\ndelete table " + t + "\n";
  s += "table " + t + " {\n";
  s += "  chain input {\n";
  s += "    type filter hook input priority filter; policy accept;\n";
  s += "    ct state established,related accept\n";
  s += "    udp dport " + std::to_string(wg_port) + " accept comment \"" + kRuleWireGuard + "\"\n";
  s += "    ip saddr 100.64.0.0/10 ip daddr 100.64.0.0/10 meta l4proto tcp accept comment \"" +
       std::string(kRuleOverlayV4) + "\"\n";
  s += std::string("    ip6 saddr ") + kOverlayPrefixV6 + " ip6 daddr " + kOverlayPrefixV6 +
       " meta l4proto tcp accept comment \"" + kRuleOverlayV6 + "\"\n";
  if (with_adapter_rule) {
    s += std::string("    iif \"") + kAdapterName + "\" accept comment \"" + kRuleAdapter + "\"\n";
  }
  s += "  }\n}\n";
  return s;
}

FirewallEnv default_firewall_env() {
  FirewallEnv env;
  env.current_exe = [](std::string* error) -> std::optional<std::string> {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) {
      if (error) *error = errno_text(errno);
      return std::nullopt;
    }
    return std::string(buf, static_cast<size_t>(n));
  };
  // The port the tunnel will use: read, or assigned now if there is none yet.
  env.wg_port = [] { return wg_port_or_fallback(); };
  env.adapter_index = []() -> std::optional<unsigned> {
    unsigned idx = ::if_nametoindex(kAdapterName);
    if (idx == 0) return std::nullopt;
    return idx;
  };
  env.run = default_command_run();
  return env;
}

void install_firewall_rules(const std::string& marker, const FirewallEnv& env) {
  const std::string p = "firewall(" + marker + "): ";
  std::string err;
  if (!env.current_exe(&err)) {
    log_line(p + "current_exe failed: " + err + " — rules NOT applied");
    return;
  }
  uint16_t port = env.wg_port();
  std::optional<unsigned> adapter = env.adapter_index();
  std::string was = adapter ? adapter_binding(env.run) : std::string();

  const std::string table = std::string("table inet ") + kFirewallTable;
  CommandOutcome o = run_nft_script(env.run, firewall_script(port, adapter.has_value()));
  if (!o.finished()) {
    log_line(p + "nft for " + table + " failed to run: " + o.error);
    return;
  }
  if (!o.success()) {
    log_line(p + "rule " + table + " FAILED " + exit_status_text(o.exit_code) + ": " + o.err_text());
    return;
  }
  log_line(p + "rule applied: " + kRuleWireGuard);
  log_line(p + "rule applied: " + kRuleOverlayV4);
  log_line(p + "rule applied: " + kRuleOverlayV6);

  if (!adapter) {
    log_line(p + kAdapterName + " adapter not present yet — interface rule deferred to adapter-up");
    return;
  }
  const std::string want = std::to_string(*adapter);
  const std::string cur = lower(was);
  if (cur == want || cur == lower(kAdapterName)) {
    log_line(p + kRuleAdapter + " OK bound='" + cur + "' ifindex=" + want);
  } else {
    std::string now = lower(adapter_binding(env.run));
    log_line(p + kRuleAdapter + " REBOUND was='" + cur + "' now='" + now + "' want='" + want + "'");
  }
}

void spawn_firewall_installer(const std::string& marker) {
  spawn_thread("", [marker] { install_firewall_rules(marker); });
}

}  // namespace torvane::service
