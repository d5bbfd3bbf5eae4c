/*
 * Makes this machine an IPv4 exit for the overlay network by switching on kernel forwarding and
 * loading an nftables table that masquerades overlay traffic. enable_exit_nat sets forwarding
 * first and then runs the script; if the script fails, it puts forwarding back, and
 * disable_exit_nat removes the table and does the same. The forwarding files this process changed
 * are remembered in one mutex-guarded set, so settings that were on beforehand are left alone.
 */
#include "service/src/exit_gateway.h"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>

#include <mutex>
#include <set>

#include "common/fs_util.h"
#include "common/unique_fd.h"
#include "service/src/log.h"
#include "service/src/nft_script.h"

namespace torvane::service {

namespace {

const char* const kNatUnavailable =
    "Windows NAT feature (WinNAT) is not available on this device, so it can't act as a VPN exit node.";

// Forwarding files this process switched from 0 to 1, so that only those are switched back.
std::mutex g_fwd_mu;
std::set<std::string> g_fwd_enabled;

// Kernel settings files take a plain write; they cannot be replaced by a rename.
Status write_setting(const std::string& path, const std::string& value) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return fail("cannot open " + path + ": " + errno_text(errno));
  ssize_t n = ::write(fd.get(), value.data(), value.size());
  // Kept before fd.reset(), whose close may change errno.
  int err = errno;
  // Settings files check the value at write time; close() adds nothing to report.
  fd.reset();
  if (n != static_cast<ssize_t>(value.size())) return fail("cannot write " + path + ": " + errno_text(err));
  return {};
}

std::string if_name_of(quenlet::platform::NetLuid luid) {
  char buf[IF_NAMESIZE + 1] = {};
  // The luid is used as a kernel interface index here; an interface that no longer exists gives no
  // name.
  if (::if_indextoname(static_cast<unsigned>(luid), buf)) return buf;
  return {};
}

std::string forwarding_file(const NetConfigOps& ops, const std::string& ifname) {
  return ops.ipv4_conf_dir + "/" + ifname + "/forwarding";
}

// Turns forwarding on for one interface; records the change when it was off.
Status forwarding_on(const NetConfigOps& ops, const std::string& ifname) {
  std::string path = forwarding_file(ops, ifname);
  auto cur = read_file(path);
  if (!cur) return fail("cannot read " + path);
  if (!cur->empty() && (*cur)[0] == '1') return {};  // on already: not ours
  if (auto st = write_setting(path, "1\n"); !st) return st;
  std::lock_guard<std::mutex> l(g_fwd_mu);
  // Recorded only after the write succeeded, so a failed switch is not undone later.
  g_fwd_enabled.insert(path);
  return {};
}

void forwarding_restore(const std::string& path) { (void)write_setting(path, "0\n"); }

void undo_forwarding() {
  std::set<std::string> mine;
  {
    std::lock_guard<std::mutex> l(g_fwd_mu);
    // Swapping empties the set under the lock, so the files are written without holding it and a
    // second call has nothing left to restore.
    mine.swap(g_fwd_enabled);
  }
  for (const auto& p : mine) forwarding_restore(p);
}

std::string remove_nat_script() {
  // Declaring the table first makes the delete succeed when it does not exist yet.
  return std::string("table ip ") + kExitNatName + "\ndelete table ip " + kExitNatName + "\n";
}

}  // namespace

std::string exit_nat_script() {
  std::string t = kExitNatName;
  // The removal goes in front, so enabling twice replaces the table and does not add a second
  // masquerade rule.
  return remove_nat_script() + "table ip " + t +
         " {\n"
         "  chain postrouting {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n"
         "    ip saddr " +
         kOverlayPrefixV4 + " ip daddr != " + kOverlayPrefixV4 +
         " masquerade\n"
         "  }\n"
         "}\n";
}

quenlet::NetStatus enable_exit_nat(const NetConfigOps& ops, quenlet::platform::NetLuid adapter) {
  std::string adapter_name = if_name_of(adapter);
  if (adapter_name.empty()) adapter_name = kAdapterName;
  if (auto st = forwarding_on(ops, adapter_name); !st) return fail("forwarding on " + adapter_name + ": " + st.error());
  if (auto best = best_default_route_v4(ops)) {
    std::string ext = if_name_of(best->luid);
    // Best effort: a failure here does not stop the enabling, and a default route through the
    // adapter itself needs no second switch.
    if (!ext.empty() && ext != adapter_name) (void)forwarding_on(ops, ext);
  }
  CommandOutcome o = run_nft_script(ops.run_input, exit_nat_script());
  if (o.success()) {
    log_line("net_config: exit gateway enabled (forwarding + WinNAT)");
    return {};
  }
  undo_forwarding();
  if (!o.finished()) return fail(kNatUnavailable);  // nft missing
  return fail("nft failed: " + o.err_text());
}

void disable_exit_nat(const NetConfigOps& ops) {
  CommandOutcome o = run_nft_script(ops.run_input, remove_nat_script());
  if (!o.success()) {
    log_line("net_config: remove NAT: " + (o.finished() ? "nft failed: " + o.err_text() : o.error));
  }
  undo_forwarding();
  log_line("net_config: exit gateway disabled");
}

bool exit_nat_available(const NetConfigOps& ops) {
  return run_nft_script(ops.run_input, exit_nat_script(), /*check_only=*/true).success();
}

quenlet::ExitNatFeatureResult install_exit_nat_feature(const NetConfigOps& ops) {
  quenlet::ExitNatFeatureResult r;
  // Nothing is installed: the script is only checked, and the result carries an error when the
  // check fails.
  if (!exit_nat_available(ops)) r.error = fail("Windows feature install failed: nftables NAT is not available");
  return r;
}

}  // namespace torvane::service
