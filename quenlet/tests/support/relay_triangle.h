#pragma once
// Test support for relays: namespaces A, R and C (198.18.9.1 to .3) on one bridge that lives in
// a fourth, our data plane in each (virtual ids 1, 2, 3), R serving as a relay (its UDP hub and
// its TLS relay server) for A and C, nftables drops that force the way A and C talk, and iperf3
// between namespaces.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/hex.h"
#include "quenlet/src/wireguard/overlay.h"
#include "quenlet/src/wireguard/relay/relay_tls.h"
#include "quenlet/src/wireguard/relay/relay_tls_server.h"
#include "quenlet/tests/support/dp_netns.h"

namespace torvane::quenlet::testing {

// Three namespaces with one address each on a bridge that lives in a fourth.
struct Triangle {
  std::string pre = "tvr" + std::to_string(::getpid());
  std::string a = pre + "a", r = pre + "r", c = pre + "c", br = pre + "b";
  Triangle() {
    std::string cmd = "ip netns add " + br + " && ip -n " + br + " link add br0 type bridge && ip -n " + br +
                      " link set br0 up";
    int n = 1;
    for (const auto& ns : {a, r, c}) {
      std::string v = "v" + std::to_string(n), p = "p" + std::to_string(n);
      cmd += " && ip netns add " + ns + " && ip -n " + ns + " link set lo up && ip link add " + v + " netns " + ns +
             " type veth peer name " + p + " netns " + br + " && ip -n " + br + " link set " + p +
             " master br0 up && ip -n " + ns + " addr add 198.18.9." + std::to_string(n) + "/24 dev " + v +
             " && ip -n " + ns + " link set " + v + " up";
      ++n;
    }
    std::string out;
    if (shell(cmd, &out) != 0) {
      cleanup();
      throw std::runtime_error("triangle: " + out);
    }
  }
  ~Triangle() { cleanup(); }
  Triangle(const Triangle&) = delete;
  Triangle& operator=(const Triangle&) = delete;
  void cleanup() {
    for (const auto& ns : {a, r, c, br}) shell("ip netns del " + ns + " 2>/dev/null");
  }
  // Drops everything between this namespace and `peer_ip`, or only UDP to `peer_ip`:`udp_port`.
  static std::string drop_rule(const std::string& peer_ip, int udp_port = 0) {
    if (udp_port) return "ip daddr " + peer_ip + " udp dport " + std::to_string(udp_port) + " drop";
    return "ip daddr " + peer_ip + " drop";
  }
  // The input side of a UDP drop: what comes from `peer_ip`:`udp_port`.
  static std::string drop_from_rule(const std::string& peer_ip, int udp_port) {
    return "ip saddr " + peer_ip + " udp sport " + std::to_string(udp_port) + " drop";
  }
  // Replaces the output (and input) drops of `ns`; false (with the reason in *err) when nft
  // refused them.
  bool set_drops(const std::string& ns, const std::vector<std::string>& out_rules, std::string* err = nullptr,
                 const std::vector<std::string>& in_rules = {}) {
    std::string f =
        "table inet tvrelay\ndelete table inet tvrelay\ntable inet tvrelay {\n chain o { type filter hook "
        "output priority 0;\n";
    for (const auto& rule : out_rules) f += "  " + rule + "\n";
    f += " }\n chain i { type filter hook input priority 0;\n";
    for (const auto& rule : in_rules) f += "  " + rule + "\n";
    f += " }\n}\n";
    std::string path = "/tmp/" + pre + ns + ".nft";
    FILE* fp = std::fopen(path.c_str(), "w");
    if (!fp) return false;
    std::fputs(f.c_str(), fp);
    std::fclose(fp);
    std::string out;
    bool ok = shell("ip netns exec " + ns + " nft -f " + path, &out) == 0;
    std::filesystem::remove(path);
    if (err) *err = out;
    return ok;
  }
};

inline std::string_view path_of(PlaneInNs& p, uint32_t vid) {
  for (const auto& row : p.dp->peer_status_rows())
    if (row.virtual_id == vid) return row.path;
  return "none";
}

inline bool pings(const std::string& ns, uint32_t vid) {
  return shell("ip netns exec " + ns + " ping -c1 -W1 " + to_string(overlay_ipv4_or_default("", vid))) == 0;
}

// The triangle with a data plane in each namespace and R serving A and C: the allowlist of the
// three devices, UDP relaying on, and its TLS relay server on a port of its own. A and C have R
// in their relay pool (UDP first, then TLS) but no peers yet.
struct RelayTriangle {
  static constexpr const char* kA = "198.18.9.1";
  static constexpr const char* kR = "198.18.9.2";
  static constexpr const char* kC = "198.18.9.3";
  static constexpr int kRelayUdpPort = 51002;

  Triangle t;
  PlaneInNs a{t.a, "tva", 1, 51001}, r{t.r, "tvr", 2, kRelayUdpPort}, c{t.c, "tvc", 3, 51003};
  RelayCert cert = relay_cert_generate().value();
  std::unique_ptr<RelayTlsServerHandle> tls;
  std::string tls_port, fp;

  // `mtu`: the adapters' MTU (the service sets 1280, which leaves room for the relay frame's
  // header inside one underlay packet).
  // `offer_now`: false leaves the relay pools empty until offer_relay().
  explicit RelayTriangle(int mtu = 1420, bool offer_now = true) {
    for (auto* p : {&a, &r, &c})
      if (shell("ip -n " + p->ns + " link set " + p->dev + " mtu " + std::to_string(mtu)) != 0)
        throw std::runtime_error("relay triangle: mtu " + std::to_string(mtu));
    RelayAllowlist own;
    for (auto* p : {&a, &r, &c}) own.own.insert(p->pub);
    r.dp->set_relay_allowlist(own);
    r.dp->shared()->relay_serving_on.store(true);
    auto rs = r.dp->shared();
    std::string err;
    in_netns(t.r, [&] {
      auto started = relay_tls_server_start(*SocketAddr::parse("0.0.0.0:0"), cert.cert_der, cert.key_der,
                                            RelayHubRef(rs, &rs->relay.hub), rs->socket, r.log.sink());
      if (auto* e = std::get_if<IoError>(&started))
        err = e->text;
      else
        tls = std::move(std::get<std::unique_ptr<RelayTlsServerHandle>>(started));
    });
    if (!tls) throw std::runtime_error("relay server: " + err);
    tls_port = std::to_string(tls->local_addr().port);
    fp = hex_encode(cert.cert_fp);
    if (offer_now) offer_relay();
  }
  // R in the relay pools of A and C. A UDP relay's window to answer starts when it is chosen.
  void offer_relay() {
    std::vector<DataPlaneRelay> pool = {{std::string(kR) + ":" + std::to_string(kRelayUdpPort), "", 0},
                                        {std::string(kR) + ":" + tls_port, fp, 1}};
    a.dp->set_relay_candidates(pool);
    c.dp->set_relay_candidates(pool);
  }

  // How A and C may reach each other: directly, only through R's UDP hub, or only through R's
  // TLS port (UDP with R's hub dropped both ways, as a network blocking UDP does: the hub
  // forwarding one side's TLS traffic over UDP to the other would still arrive otherwise).
  enum class Way { Direct, UdpHub, Tls443 };
  bool allow_only(Way w, std::string* err = nullptr) {
    std::vector<std::string> to_c, to_a, in;
    if (w != Way::Direct) {
      to_c.push_back(Triangle::drop_rule(kC));
      to_a.push_back(Triangle::drop_rule(kA));
    }
    if (w == Way::Tls443) {
      to_c.push_back(Triangle::drop_rule(kR, kRelayUdpPort));
      to_a.push_back(Triangle::drop_rule(kR, kRelayUdpPort));
      in.push_back(Triangle::drop_from_rule(kR, kRelayUdpPort));
    }
    return t.set_drops(t.a, to_c, err, in) && t.set_drops(t.c, to_a, err, in);
  }
  void join_peers() {
    a.dp->set_peers({c.as_peer(kC)}, 1);
    c.dp->set_peers({a.as_peer(kA)}, 3);
  }
};

// One iperf3 TCP run from namespace `from` to a one-off server bound to `ip` in namespace `to`
// (started here, waited for until it listens, ended by its pid). `args` sets the length, as
// "-t 1" or "-n 4M".
struct IperfRun {
  bool ok = false;
  double received_bps = 0;
  uint64_t received_bytes = 0;
  std::string output;
};
inline IperfRun iperf3_tcp(const std::string& from, const std::string& to, const std::string& ip,
                           const std::string& args, int port = 5201) {
  IperfRun run;
  Child server({"ip", "netns", "exec", to, "iperf3", "-s", "-1", "-B", ip, "-p", std::to_string(port)});
  if (!eventually(
          [&] {
            std::string out;
            shell("ip netns exec " + to + " ss -Hltn sport = :" + std::to_string(port), &out);
            return !out.empty();
          },
          std::chrono::seconds(10))) {
    run.output = "iperf3 server did not listen";
    return run;
  }
  run.ok = shell("ip netns exec " + from + " iperf3 -J -c " + ip + " -p " + std::to_string(port) + " " + args,
                 &run.output) == 0;
  auto number = [&](const std::string& key, size_t from_pos) -> double {
    auto p = run.output.find("\"" + key + "\":", from_pos);
    return p == std::string::npos ? 0 : std::stod(run.output.substr(p + key.size() + 3));
  };
  auto sum = run.output.find("\"sum_received\"");
  if (sum == std::string::npos) {
    run.ok = false;
    return run;
  }
  run.received_bytes = static_cast<uint64_t>(number("bytes", sum));
  run.received_bps = number("bits_per_second", sum);
  return run;
}

}  // namespace torvane::quenlet::testing
