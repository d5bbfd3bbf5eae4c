/*
 * Construction builds the namespaces and links, turns on forwarding, loads the NAT rules and
 * writes the daemon's configuration, but does not start the daemon. start_igd then runs it on that
 * configuration and waits for its ports, while upnpc_list and run_lan issue commands from the LAN
 * side. One name prefix and one temporary directory tie the pieces together, and cleanup uses both
 * to remove them. Creating namespaces needs root.
 */
#pragma once
// Test support: a home network in three namespaces — the LAN ("<p>L", 198.18.10.2 on "<p>l",
// default route via the gateway), the gateway ("<p>G": 198.18.10.1 on "<p>g", 11.0.10.1 on
// "<p>x", nftables masquerade towards the WAN) and the WAN ("<p>W", 11.0.10.2 on "<p>w") — with
// miniupnpd serving UPnP and NAT-PMP on the gateway's LAN side. The WAN address lies outside the
// reserved ranges because miniupnpd refuses those; it exists only on these namespaces' veths.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "quenlet/tests/support/wg_interop.h"

namespace torvane::quenlet::testing {

class IgdNetns {
 public:
  static constexpr const char* kLanIp = "198.18.10.2";
  static constexpr const char* kGatewayIp = "198.18.10.1";
  static constexpr const char* kWanGatewayIp = "11.0.10.1";
  static constexpr const char* kWanIp = "11.0.10.2";

  // `masquerade` is the nft statement of the gateway's outbound NAT ("masquerade random" for a
  // NAT that changes ports).
  explicit IgdNetns(const std::string& tag, const std::string& masquerade = "masquerade") {
    static std::atomic<int> counter{0};
    // The process id and counter keep parallel and repeated instances apart. Linux allows 15
    // characters in an interface name, so the tag must stay short: tag "a" with pid 1234567 gives
    // "tvma1234567n0l", already 14.
    p_ = "tvm" + tag + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "/tmp/%sXXXXXX", p_.c_str());
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    std::string L = lan(), G = gw(), W = wan(), out;
    std::string cmd = "ip netns add " + L + " && ip netns add " + G + " && ip netns add " + W;
    for (const auto& n : {L, G, W}) cmd += " && ip -n " + n + " link set lo up";
    // Each veth end is created directly inside its namespace, so no interface is left in the
    // caller's own.
    cmd += " && ip link add " + p_ + "l netns " + L + " type veth peer name " + p_ + "g netns " + G;
    cmd += " && ip link add " + p_ + "x netns " + G + " type veth peer name " + p_ + "w netns " + W;
    cmd += " && ip -n " + L + " addr add " + kLanIp + "/24 dev " + p_ + "l";
    cmd += " && ip -n " + G + " addr add " + kGatewayIp + "/24 dev " + p_ + "g";
    cmd += " && ip -n " + G + " addr add " + kWanGatewayIp + "/24 dev " + p_ + "x";
    cmd += " && ip -n " + W + " addr add " + kWanIp + "/24 dev " + p_ + "w";
    cmd += " && ip -n " + L + " link set " + p_ + "l up && ip -n " + G + " link set " + p_ + "g up";
    cmd += " && ip -n " + G + " link set " + p_ + "x up && ip -n " + W + " link set " + p_ + "w up";
    cmd += " && ip -n " + L + " route add default via " + kGatewayIp;
    cmd += " && ip netns exec " + G + " sysctl -qw net.ipv4.ip_forward=1";
    if (shell(cmd, &out) != 0) {
      // The destructor does not run when a constructor throws, so a half-built network has to be
      // removed here.
      cleanup();
      throw std::runtime_error("igd namespaces: " + out);
    }
    // The three miniupnpd chains start empty for the daemon to fill, and the base chains jump to
    // them. In postrouting the jump comes before the masquerade, so the daemon's rules are tried
    // first; only traffic leaving by the WAN device is masqueraded.
    write(dir_ + "/rules.nft",
          "table inet filter {\n"
          "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
          "  chain miniupnpd { }\n"
          "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
          "  chain prerouting_miniupnpd { }\n"
          "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd;"
          " oifname \"" +
              p_ + "x\" " + masquerade +
              "; }\n"
              "  chain postrouting_miniupnpd { }\n"
              "}\n");
    if (shell("ip netns exec " + G + " nft -f " + dir_ + "/rules.nft", &out) != 0) {
      cleanup();
      throw std::runtime_error("igd nft: " + out);
    }
    // The table and chain names must match the ruleset above; both table settings say "filter"
    // because the NAT chains live in that same table. The allow line must precede the catch-all
    // deny, since the first match decides.
    write(dir_ + "/miniupnpd.conf",
          "ext_ifname=" + p_ + "x\next_ip=" + kWanGatewayIp + "\nlistening_ip=" + p_ +
              "g\nhttp_port=0\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
              "uuid=3b1f3e2c-5a9b-4e7a-9c7e-2f0e1d9a8b7c\nupnp_table_name=filter\nupnp_nat_table_name=filter\n"
              "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
              "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
              "allow 1-65535 198.18.10.0/24 1-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
  }
  ~IgdNetns() { cleanup(); }
  IgdNetns(const IgdNetns&) = delete;
  IgdNetns& operator=(const IgdNetns&) = delete;

  std::string lan() const { return p_ + "L"; }
  std::string gw() const { return p_ + "G"; }
  std::string wan() const { return p_ + "W"; }
  std::string lan_dev() const { return p_ + "l"; }

  // Starts miniupnpd and waits until it answers NAT-PMP and HTTP.
  void start_igd() {
    igd_.emplace(std::vector<std::string>{"ip", "netns", "exec", gw(), "miniupnpd", "-d", "-f",
                                          dir_ + "/miniupnpd.conf", "-P", dir_ + "/miniupnpd.pid"},
                 std::vector<std::string>{}, dir_ + "/miniupnpd.log");
    // Readiness means that UDP ports 5351 (NAT-PMP) and 1900 (SSDP) are bound in the gateway; 100
    // tries 50 ms apart give it at least 5 s.
    for (int i = 0; i < 100; ++i) {
      std::string out;
      shell("ip netns exec " + gw() + " ss -lnu", &out);
      if (out.find(":5351") != std::string::npos && out.find(":1900") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("miniupnpd did not start");
  }
  void stop_igd() { igd_.reset(); }

  // `upnpc -l` on the LAN.
  std::string upnpc_list() const {
    std::string out;
    shell("ip netns exec " + lan() + " upnpc -m " + p_ + "l -l", &out);
    return out;
  }
  // Only the first command of cmd runs in the LAN: with "a && b", b would run outside the
  // namespace.
  int run_lan(const std::string& cmd, std::string* out = nullptr) const {
    return shell("ip netns exec " + lan() + " " + cmd, out);
  }

 private:
  static void write(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
  }
  // Also called on a partly built network, so failed deletions are ignored. The daemon goes first,
  // while its namespace and files still exist; clearing dir_ makes a second call skip the removal.
  void cleanup() {
    igd_.reset();
    for (const auto& n : {lan(), gw(), wan()}) shell("ip netns del " + n + " 2>/dev/null");
    if (!dir_.empty()) shell("rm -rf " + dir_);
    dir_.clear();
  }
  std::string p_, dir_;
  std::optional<Child> igd_;
};

}  // namespace torvane::quenlet::testing
