/*
 * Opens the host to the tunnel port and to overlay traffic, and takes those openings out again. A
 * run collects the port, the adapter index and the binding now in force, replaces the nft table
 * with one script, then repeats the openings through firewalld or ufw when one of them holds the
 * host's policy. The old binding has to be read before the script runs, since the new table
 * overwrites it. Commands go through the functions of FirewallEnv, and small parsers turn their
 * text or JSON output into decisions. Failed commands end up as log lines, not as return values.
 */
#include "service/src/firewall.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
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
const char* const kOverlayPrefixV4 = "100.64.0.0/10";

// firewalld objects that carry the rules (their short names are the rules' names).
const char* const kFwdServiceWireGuard = "torvane-wireguard";
const char* const kFwdServiceOverlayV4 = "torvane-overlay-ipv4";
const char* const kFwdServiceOverlayV6 = "torvane-overlay-ipv6";
const char* const kFwdPolicyWireGuard = "torvane-wg";  // ANY -> HOST
const char* const kFwdZone = "torvane";                // the adapter's zone

// The cast to unsigned char matters: std::tolower has undefined behaviour for a negative char,
// which a byte above 0x7f can be.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses without exceptions. Text that is not JSON, or has no "nftables" array, gives an empty
// array, so callers loop zero times and need no error path of their own.
nlohmann::json nft_items(const std::string& text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array())
    return nlohmann::json::array();
  return doc["nftables"];
}

// What the adapter rule of the table in force matches on ("Torvane" while it is bound to
// the present device, the bare index when that device is gone), or empty.
std::string adapter_binding(const CommandRun& run) {
  // Must run before the table is replaced if the old binding is wanted; install_firewall_rules
  // calls it once before and, when the binding differs, once after. A missing table makes the
  // command fail, which reads as "not bound".
  CommandOutcome o = run("nft", {"-j", "list", "table", "inet", kFirewallTable});
  if (!o.success()) return {};
  for (const auto& item : nft_items(o.out)) {
    if (!item.is_object() || !item.contains("rule")) continue;
    const auto& rule = item["rule"];
    if (rule.value("comment", "") != kRuleAdapter || !rule.contains("expr")) continue;
    for (const auto& e : rule["expr"]) {
      if (!e.is_object() || !e.contains("match")) continue;
      const auto& m = e["match"];
      if (!m.contains("left") || !m["left"].is_object() || !m["left"].contains("meta")) continue;
      // Only the adapter rule is written with "iif", which stores an interface index. The overlay
      // rules use "iifname", a comparison by name, and carry other comments.
      if (m["left"]["meta"].value("key", "") != "iif") continue;
      const auto& right = m["right"];
      if (right.is_string()) return right.get<std::string>();
      // A bare index becomes decimal text, 7 giving "7", so that log_adapter_rule can compare it
      // with the adapter's present index.
      if (right.is_number_integer()) return std::to_string(right.get<long long>());
    }
  }
  return {};
}

// One rule's commands through a host firewall tool; logs the rule's outcome.
class ToolRun {
 public:
  ToolRun(const FirewallEnv& env, std::string prefix, std::string tool)
      : env_(env), p_(std::move(prefix)), tool_(std::move(tool)) {}

  // Clearing the failure here keeps rules independent: a failed step ends its own rule, and the
  // next begin() lets commands run again.
  void begin(const char* rule) {
    rule_ = rule;
    failed_ = false;
  }
  // A step whose outcome is not looked at (creating what may exist already).
  CommandOutcome quiet(const std::vector<std::string>& args) { return env_.run(tool_, args); }
  // A step that must succeed; the rule's first failure is logged and ends its steps.
  bool step(const std::vector<std::string>& args) {
    if (failed_) return false;
    CommandOutcome o = env_.run(tool_, args);
    // A command that could not be run has no exit code to report, so its error text is logged
    // instead of the tool's stderr.
    if (!o.finished()) {
      log_line(p_ + tool_ + " for " + rule_ + " failed to run: " + o.error);
      failed_ = true;
    } else if (!o.success()) {
      log_line(p_ + "rule " + rule_ + " FAILED " + exit_status_text(o.exit_code) + ": " + o.err_text());
      failed_ = true;
    }
    return !failed_;
  }
  // Logs success only; a failure was already logged by the step that met it. Quiet steps do not
  // count, so a rule whose object existed before still ends as applied.
  void end() {
    if (!failed_) log_line(p_ + "rule applied: " + rule_);
  }

 private:
  // Held by reference: the environment must outlive this object, which the apply functions ensure
  // by keeping it as a local.
  const FirewallEnv& env_;
  std::string p_, tool_, rule_;
  bool failed_ = false;
};

// Appends to out without clearing it. For "40000/udp 51820/udp" it adds two words; trailing blanks
// leave j equal to i, so no empty word is added.
void split_words(const std::string& s, std::vector<std::string>* out) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out->push_back(s.substr(i, j - i));
    i = j;
  }
}

// The adapter-rule log line shared by every way of applying it.
void log_adapter_rule(const std::string& p, std::optional<unsigned> adapter, const std::string& was,
                      const std::function<std::string()>& rebind) {
  // Without an adapter there is no index to compare with, so rebind() is not called and the rule
  // waits for a later run.
  if (!adapter) {
    log_line(p + kAdapterName + " adapter not present yet — interface rule deferred to adapter-up");
    return;
  }
  const std::string want = std::to_string(*adapter);
  const std::string cur = lower(was);
  // With index 7, a was of "7" or the adapter's name in any letter case counts as bound. An empty
  // was or a stale "5" goes on to rebind().
  if (cur == want || cur == lower(kAdapterName)) {
    log_line(p + kRuleAdapter + " OK bound='" + cur + "' ifindex=" + want);
  } else {
    // What rebind() does depends on the tool: for nft and firewalld the change is already made and
    // it only reports the result, for ufw it adds the rule. An empty now in the log means that no
    // binding was obtained.
    std::string now = lower(rebind());
    log_line(p + kRuleAdapter + " REBOUND was='" + cur + "' now='" + now + "' want='" + want + "'");
  }
}

// firewalld: permanent objects, then one reload. Objects that exist already are kept and
// their content set again, so the zone's binding survives a run.
void apply_firewalld(const FirewallEnv& env, const std::string& p, uint16_t port, std::optional<unsigned> adapter) {
  ToolRun t(env, p, "firewall-cmd");
  const std::string zone = std::string("--zone=") + kFwdZone;
  // Read before anything is changed, because the ACCEPT target is set further down. The target is
  // the sign that an earlier run applied the adapter rule; a zone that does not exist yet makes
  // the query fail and counts as not bound.
  CommandOutcome target = t.quiet({"--permanent", zone, "--get-target"});
  const bool bound = target.success() && target.out_text() == "ACCEPT";

  const std::string wg = std::string("--service=") + kFwdServiceWireGuard;
  const std::string want_port = std::to_string(port) + "/udp";
  t.begin(kRuleWireGuard);
  t.quiet({"--permanent", std::string("--new-service=") + kFwdServiceWireGuard});
  t.step({"--permanent", wg, std::string("--set-short=") + kRuleWireGuard});
  // The service outlives a run, so ports of earlier runs have to be taken out. With "40000/udp"
  // stored and port 51820 wanted, the old entry is removed and "51820/udp" added; if "51820/udp"
  // is already stored, it is neither removed nor added again.
  CommandOutcome ports = t.quiet({"--permanent", wg, "--get-ports"});
  std::vector<std::string> old;
  if (ports.success()) split_words(ports.out_text(), &old);
  for (const auto& o : old)
    if (o != want_port) t.step({"--permanent", wg, "--remove-port=" + o});
  if (std::find(old.begin(), old.end(), want_port) == old.end()) t.step({"--permanent", wg, "--add-port=" + want_port});
  const std::string pol = std::string("--policy=") + kFwdPolicyWireGuard;
  // The policy opens the port for traffic to this host from whichever zone it enters, so the rule
  // does not depend on how the host's other interfaces are assigned.
  t.quiet({"--permanent", std::string("--new-policy=") + kFwdPolicyWireGuard});
  t.step({"--permanent", pol, "--add-ingress-zone=ANY"});
  t.step({"--permanent", pol, "--add-egress-zone=HOST"});
  t.step({"--permanent", pol, std::string("--add-service=") + kFwdServiceWireGuard});
  t.end();

  struct Overlay {
    const char* rule;
    const char* service;
    std::string destination;
  };
  // Both address families take the same steps. The service is created before the zone refers to
  // it, and the zone is set up even when no adapter exists, since its binding is by name. On the
  // second pass the zone exists already, which the quiet step tolerates.
  for (const Overlay& o : {Overlay{kRuleOverlayV4, kFwdServiceOverlayV4, std::string("ipv4:") + kOverlayPrefixV4},
                           Overlay{kRuleOverlayV6, kFwdServiceOverlayV6, std::string("ipv6:") + kOverlayPrefixV6}}) {
    const std::string svc = std::string("--service=") + o.service;
    t.begin(o.rule);
    t.quiet({"--permanent", std::string("--new-service=") + o.service});
    t.step({"--permanent", svc, std::string("--set-short=") + o.rule});
    t.step({"--permanent", svc, "--add-protocol=tcp"});
    t.step({"--permanent", svc, "--set-destination=" + o.destination});
    // The zone of the adapter, bound by name so that it holds whenever the adapter exists.
    t.quiet({"--permanent", std::string("--new-zone=") + kFwdZone});
    t.step({"--permanent", zone, std::string("--add-interface=") + kAdapterName});
    t.step({"--permanent", zone, std::string("--add-service=") + o.service});
    t.end();
  }

  bool rebound = false;
  // Accepting everything on the adapter waits until the adapter exists. There is no end() for this
  // rule: its outcome is logged by log_adapter_rule, after the reload has made it effective.
  if (adapter && !bound) {
    t.begin(kRuleAdapter);
    t.step({"--permanent", zone, std::string("--set-short=") + kRuleAdapter});
    rebound = t.step({"--permanent", zone, "--set-target=ACCEPT"});
  }
  // Permanent changes take effect only on reload. The new begin() clears an earlier failure, so
  // the reload is tried even when a rule above failed, and a failed reload means that the adapter
  // was not rebound.
  t.begin("firewall-cmd --reload");
  if (!t.step({"--reload"})) rebound = false;
  log_adapter_rule(p, adapter, bound ? kAdapterName : "", [&] { return rebound ? kAdapterName : ""; });
}

// Hands back the raw listing through status, when asked, so that the caller can look for further
// rules without running ufw a second time.
std::vector<int> ufw_numbers(const FirewallEnv& env, const std::vector<std::string>& names, std::string* status) {
  CommandOutcome o = env.run("ufw", {"status", "numbered"});
  if (status) *status = o.out_text();
  return ufw_rule_numbers(o.out_text(), names);
}

// ufw: the rules with our comments go, then are added again (ufw applies them at once).
void apply_ufw(const FirewallEnv& env, const std::string& p, uint16_t port, std::optional<unsigned> adapter) {
  ToolRun t(env, p, "ufw");
  std::string status;
  // The numbers come highest first. Deleting rule 5 leaves rule 2 where it is, whereas deleting 2
  // first would turn 5 into 4 and the next delete would hit another rule.
  for (int n : ufw_numbers(env, {kRuleWireGuard, kRuleOverlayV4, kRuleOverlayV6}, &status))
    t.quiet({"--force", "delete", std::to_string(n)});
  // The listing dates from before the deletes, but the adapter rule is not among those deleted, so
  // finding it there still means that it is in place.
  const bool bound = !ufw_rule_numbers(status, {kRuleAdapter}).empty();

  t.begin(kRuleWireGuard);
  t.step({"allow", std::to_string(port) + "/udp", "comment", kRuleWireGuard});
  t.end();
  t.begin(kRuleOverlayV4);
  t.step({"allow", "in", "on", kAdapterName, "proto", "tcp", "from", kOverlayPrefixV4, "to", kOverlayPrefixV4,
          "comment", kRuleOverlayV4});
  t.end();
  t.begin(kRuleOverlayV6);
  t.step({"allow", "in", "on", kAdapterName, "proto", "tcp", "from", kOverlayPrefixV6, "to", kOverlayPrefixV6,
          "comment", kRuleOverlayV6});
  t.end();
  // The rule is added inside the callback, so ufw is asked for it only when the adapter exists and
  // the rule was not listed. A failed step returns an empty name.
  log_adapter_rule(p, adapter, bound ? kAdapterName : "", [&]() -> std::string {
    t.begin(kRuleAdapter);
    return t.step({"allow", "in", "on", kAdapterName, "comment", kRuleAdapter}) ? kAdapterName : "";
  });
}

}  // namespace

// firewalld is asked first and wins if both answer. The ufw test is for a prefix, because rules
// follow the status line; "Status: inactive" does not match. A tool that is not installed or fails
// counts as not in charge.
HostFirewall host_firewall(const CommandRun& run) {
  CommandOutcome f = run("firewall-cmd", {"--state"});
  if (f.success() && f.out_text() == "running") return HostFirewall::Firewalld;
  CommandOutcome u = run("ufw", {"status"});
  if (u.success() && u.out_text().rfind("Status: active", 0) == 0) return HostFirewall::Ufw;
  return HostFirewall::None;
}

// Only builds text, with no effect on the host. The caller feeds it to nft as a whole; the adapter
// name is quoted because nft takes it as a string.
std::string firewall_script(uint16_t wg_port, bool with_adapter_rule, bool delete_earlier) {
  const std::string t = std::string("inet ") + kFirewallTable;
  const std::string adapter = std::string("\"") + kAdapterName + "\"";
  std::string s;
  // "table X" makes sure the table exists, so the delete never fails; all of it is one
  // transaction, so the old table stays whole when the new one is refused.
  if (delete_earlier) {
    const std::string old = std::string("inet ") + kEarlierTable;
    s += "table " + old + "\ndelete table " + old + "\n";
  }
  s += "table " + t + "\ndelete table " + t + "\n";
  s += "table " + t + " {\n";
  s += "  chain input {\n";
  // With policy accept this chain refuses nothing by itself. Its accepts document and name the
  // openings, while the refusals are in overlay_guard.
  s += "    type filter hook input priority filter; policy accept;\n";
  s += "    ct state established,related accept\n";
  s += "    udp dport " + std::to_string(wg_port) + " accept comment \"" + kRuleWireGuard + "\"\n";
  s += "    iifname " + adapter + " ip saddr " + kOverlayPrefixV4 + " ip daddr " + kOverlayPrefixV4 +
       " meta l4proto tcp accept comment \"" + kRuleOverlayV4 + "\"\n";
  s += "    iifname " + adapter + " ip6 saddr " + kOverlayPrefixV6 + " ip6 daddr " + kOverlayPrefixV6 +
       " meta l4proto tcp accept comment \"" + kRuleOverlayV6 + "\"\n";
  // nft resolves "iif" to an index while loading and refuses the whole script if the interface is
  // missing, so this line is left out until the adapter exists. The "iifname" rules above load
  // without it.
  if (with_adapter_rule) s += "    iif " + adapter + " accept comment \"" + kRuleAdapter + "\"\n";
  s += "  }\n";
  // Overlay addresses belong on the adapter (and on loopback for the device's own calls);
  // anywhere else they are spoofed or misrouted. Checked before connection tracking, so a
  // reply that the kernel NAT would turn into an overlay address is not mistaken for one.
  s += "  chain overlay_guard {\n";
  s += "    type filter hook prerouting priority raw; policy accept;\n";
  // Has to stand before the drops, since the first matching verdict ends the chain. The accept
  // ends this chain only; the packet still passes the later hooks.
  s += "    iifname { " + adapter + ", \"lo\" } accept\n";
  // The exit NAT's own devices carry the peers' overlay sources into this host's stack.
  s += "    iifname \"tvx*\" accept\n";
  s += std::string("    ip saddr ") + kOverlayPrefixV4 + " drop\n";
  s += std::string("    ip daddr ") + kOverlayPrefixV4 + " drop\n";
  s += std::string("    ip6 saddr ") + kOverlayPrefixV6 + " drop\n";
  s += std::string("    ip6 daddr ") + kOverlayPrefixV6 + " drop\n";
  s += "  }\n}\n";
  return s;
}

// Leans towards false, because true lets the caller delete the table. One foreign rule, one rule
// without a comment or one unexpected kind of object is enough to keep it.
bool is_earlier_product_table(const std::string& nft_json) {
  size_t rules = 0;
  for (const auto& item : nft_items(nft_json)) {
    if (!item.is_object() || item.empty()) return false;
    // Each entry of nft's JSON list is an object with a single key that names its kind, so the
    // first key is enough.
    const std::string kind = item.begin().key();
    if (kind == "metainfo" || kind == "table" || kind == "chain") continue;
    if (kind != "rule") return false;  // sets, maps, objects: not the earlier product's
    const auto& c = item["rule"];
    if (!c.is_object() || !c.contains("comment") || !c["comment"].is_string()) return false;
    if (c["comment"].get<std::string>().rfind("Vesk ", 0) != 0) return false;
    ++rules;
  }
  // A table without rules gives no proof of its owner and is kept; the same goes for output that
  // could not be parsed.
  return rules > 0;
}

std::vector<std::string> foreign_drop_chains(const std::string& nft_json) {
  std::vector<std::string> out;
  for (const auto& item : nft_items(nft_json)) {
    if (!item.is_object() || !item.contains("chain")) continue;
    const auto& c = item["chain"];
    // Chains that are not attached to a hook have neither "hook" nor "policy" in the listing, so
    // the defaults filter them out. A match is reported in a form such as "ip filter/INPUT".
    if (!c.is_object() || c.value("hook", "") != "input" || c.value("policy", "") != "drop") continue;
    const std::string family = c.value("family", ""), table = c.value("table", "");
    if (family == "inet" && table == kFirewallTable) continue;
    out.push_back(family + " " + table + "/" + c.value("name", ""));
  }
  return out;
}

std::vector<int> ufw_rule_numbers(const std::string& status, const std::vector<std::string>& names) {
  std::vector<int> out;
  size_t i = 0;
  while (i < status.size()) {
    size_t e = status.find('\n', i);
    if (e == std::string::npos) e = status.size();
    std::string line = status.substr(i, e - i);
    // Steps over the newline. On a last line without one, e is the size of the text, so i passes
    // the end and the loop stops.
    i = e + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] != '[') continue;
    size_t close = line.find(']');
    size_t hash = line.find(" # ");
    if (close == std::string::npos || hash == std::string::npos) continue;
    std::string comment = line.substr(hash + 3);
    // The whole comment has to equal a name, so a rule whose comment merely begins with one of
    // ours is left out.
    if (std::find(names.begin(), names.end(), comment) == names.end()) continue;
    try {
      // For "[ 3] 51820/udp ..." the bracket closes at index 3, so substr(1, 2) gives " 3", and
      // stoi skips the blank and returns 3. Text that is no number throws, and the line is
      // skipped.
      out.push_back(std::stoi(line.substr(1, close - 1)));
    } catch (...) {
    }
  }
  // Sorting through reverse iterators gives descending order: 2, 5, 3 becomes 5, 3, 2.
  std::sort(out.rbegin(), out.rend());
  return out;
}

FirewallEnv default_firewall_env() {
  FirewallEnv env;
  env.current_exe = []() -> Result<std::string> {
    char buf[PATH_MAX + 1];
    // readlink does not terminate the buffer, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return fail(errno_text(errno));
    return std::string(buf, static_cast<size_t>(n));
  };
  // The port the tunnel will use: read, or assigned now if there is none yet.
  env.wg_port = [] { return wg_port_or_fallback(); };
  env.adapter_index = []() -> std::optional<unsigned> {
    // The index 0 means that no such interface exists; it becomes nullopt so that callers do not
    // take it for an index.
    unsigned idx = ::if_nametoindex(kAdapterName);
    if (idx == 0) return std::nullopt;
    return idx;
  };
  env.run = default_command_run();
  env.run_input = default_command_run_input();
  return env;
}

void install_firewall_rules(const std::string& marker, const FirewallEnv& env) {
  const std::string p = "firewall(" + marker + "): ";
  // The path itself goes into no rule. The check comes first, so a run that fails it has changed
  // nothing.
  if (auto exe = env.current_exe(); !exe) {
    log_line(p + "current_exe failed: " + exe.error() + " — rules NOT applied");
    return;
  }
  uint16_t port = env.wg_port();
  std::optional<unsigned> adapter = env.adapter_index();
  std::string was = adapter ? adapter_binding(env.run) : std::string();

  // A table of the earlier name goes only when it holds the earlier product's rules.
  CommandOutcome earlier = env.run("nft", {"-j", "list", "table", "inet", kEarlierTable});
  const bool delete_earlier = earlier.success() && is_earlier_product_table(earlier.out);

  const std::string table = std::string("table inet ") + kFirewallTable;
  // A failure here does not end the run: firewalld and ufw below still get their openings.
  // table_ok matters only when neither is in charge.
  CommandOutcome o = run_nft_script(env.run_input, firewall_script(port, adapter.has_value(), delete_earlier));
  bool table_ok = false;
  if (!o.finished()) {
    log_line(p + "nft for " + table + " failed to run: " + o.error);
  } else if (!o.success()) {
    log_line(p + "rule " + table + " FAILED " + exit_status_text(o.exit_code) + ": " + o.err_text());
  } else {
    table_ok = true;
  }

  switch (host_firewall(env.run)) {
    case HostFirewall::Firewalld:
      log_line(p + "host firewall is firewalld — openings added through firewall-cmd");
      apply_firewalld(env, p, port, adapter);
      return;
    case HostFirewall::Ufw:
      log_line(p + "host firewall is ufw — openings added through ufw");
      apply_ufw(env, p, port, adapter);
      return;
    case HostFirewall::None: break;
  }
  // The failure is logged above, and without the table none of the rules below can be reported as
  // applied.
  if (!table_ok) return;
  log_line(p + "rule applied: " + kRuleWireGuard);
  log_line(p + "rule applied: " + kRuleOverlayV4);
  log_line(p + "rule applied: " + kRuleOverlayV6);
  // Another table's drop at the input hook is final whatever our table accepts; that table
  // is its owner's, so it is named here and left alone.
  CommandOutcome all = env.run("nft", {"-j", "list", "ruleset"});
  if (all.success())
    for (const auto& c : foreign_drop_chains(all.out))
      log_line(p + "chain " + c + " drops inbound traffic by policy — the openings of " + table +
               " cannot override it; its owner has to let the overlay in");
  // The script has already bound the rule to the present index, so the callback only reads the new
  // table back for the log.
  log_adapter_rule(p, adapter, was, [&] { return adapter_binding(env.run); });
}

void remove_firewall_rules(const FirewallEnv& env) {
  switch (host_firewall(env.run)) {
    case HostFirewall::Firewalld: {
      // The policy and the zone refer to the services, so they go first. Results are ignored
      // because an object may not exist, for instance after an install made under another
      // firewall; the reload then makes the removals effective.
      for (const std::string& a :
           {std::string("--delete-policy=") + kFwdPolicyWireGuard, std::string("--delete-zone=") + kFwdZone,
            std::string("--delete-service=") + kFwdServiceWireGuard,
            std::string("--delete-service=") + kFwdServiceOverlayV4,
            std::string("--delete-service=") + kFwdServiceOverlayV6})
        (void)env.run("firewall-cmd", {"--permanent", a});
      CommandOutcome r = env.run("firewall-cmd", {"--reload"});
      if (!r.success()) log_line("uninstall: firewall-cmd --reload failed: " + (r.finished() ? r.err_text() : r.error));
      break;
    }
    case HostFirewall::Ufw:
      // Unlike the cleanup in apply_ufw, this list includes the adapter rule, which a reinstall
      // keeps but an uninstall must remove.
      for (int n : ufw_numbers(env, {kRuleWireGuard, kRuleOverlayV4, kRuleOverlayV6, kRuleAdapter}, nullptr)) {
        CommandOutcome d = env.run("ufw", {"--force", "delete", std::to_string(n)});
        if (!d.success())
          log_line("uninstall: ufw delete " + std::to_string(n) +
                   " failed: " + (d.finished() ? d.err_text() : d.error));
      }
      break;
    case HostFirewall::None: break;
  }
  const std::string t = std::string("inet ") + kFirewallTable;
  // Runs whichever firewall is in charge, as the table is loaded in each case. Declaring it first
  // keeps the delete from failing when it is already gone.
  CommandOutcome o = run_nft_script(env.run_input, "table " + t + "\ndelete table " + t + "\n");
  if (!o.success()) log_line("uninstall: removing table " + t + " failed: " + (o.finished() ? o.err_text() : o.error));
}

OwnedThread spawn_firewall_installer(const std::string& marker) {
  try {
    // The marker is captured by value because the thread can outlive the caller's string. The run
    // does not look at the stop token, so it continues until its commands have returned.
    return owned_thread("", [marker](std::stop_token) { install_firewall_rules(marker); });
  } catch (const std::system_error& e) {
    panic(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace torvane::service
