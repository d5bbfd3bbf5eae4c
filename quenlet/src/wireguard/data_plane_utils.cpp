/*
 * Builds and times the data plane's side traffic: exit probes, retried handshake initiations,
 * relay changes and the NAT verdicts that gate hole punching. The code keeps no state of its own
 * but works on the shared data plane or on a peer entry passed in. Functions that look a peer up
 * by id take the peers lock themselves; those given an entry take none and leave that to the
 * caller. Verdicts are computed first from observations or endpoints, then fed to the gates.
 */
#include "quenlet/src/wireguard/data_plane_utils.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "quenlet/src/net64.h"

namespace torvane::quenlet {

namespace {

// One's-complement sum of big-endian 16-bit words, carries folded back in: 0xFFFF + 0x0002 =
// 0x10001 folds to 0x0002, giving 0xFFFD. An odd last byte is ignored, so n must be even.
uint16_t ip_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// With no earlier attempt the gate opens at once; attempts 1 to 3 wait 15 s, 4 to 8 wait 60 s, and
// from 9 on it stays shut.
bool gate_timing(uint32_t n, const std::optional<DpInstant>& last, DpInstant now) {
  if (n >= 9) return false;
  if (!last) return true;
  return now - *last >= (n < 4 ? std::chrono::seconds(15) : std::chrono::seconds(60));
}

}  // namespace

Ipv4Addr exit_probe_target() {
  if (const char* env = std::getenv("TORVANE_EXIT_PROBE_TARGET"))
    if (auto a = parse_ipv4(env)) return *a;
  return Ipv4Addr{{8, 8, 8, 8}};
}

std::chrono::seconds exit_watchdog_period() {
  if (const char* env = std::getenv("TORVANE_EXIT_WATCHDOG_SECONDS")) {
    char* end = nullptr;
    long long s = std::strtoll(env, &end, 10);
    // The whole string must be a number: "15s" stops at the "s" and falls back to the default, as
    // do an empty value and anything outside 1 to 3600.
    if (end != env && *end == '\0' && s >= 1 && s <= 3600) return std::chrono::seconds(s);
  }
  return std::chrono::seconds(8);
}

std::vector<uint8_t> build_exit_probe_packet(const Ipv4Addr& source, const Ipv4Addr& target, uint16_t dns_id) {
  std::vector<uint8_t> q = {uint8_t(dns_id >> 8), uint8_t(dns_id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string name = kExitProbeName;
  size_t start = 0;
  // Each label goes out as its length and then its bytes, so "ab.c" becomes 2 a b 1 c; the zero
  // after the loop ends the name.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});
  size_t udp_len = 8 + q.size(), total = 20 + udp_len;
  std::vector<uint8_t> p(total, 0);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[4] = 0x12;
  p[5] = 0x34;
  p[8] = 64;
  p[9] = 17;
  std::memcpy(p.data() + 12, source.octets.data(), 4);
  std::memcpy(p.data() + 16, target.octets.data(), 4);
  // Computed last, once the other header fields are in place and while bytes 10 and 11 are still
  // zero, as the sum requires.
  uint16_t ck = ip_checksum(p.data(), 20);
  p[10] = uint8_t(ck >> 8);
  p[11] = uint8_t(ck);
  p[20] = uint8_t(45001 >> 8);
  p[21] = uint8_t(45001 & 0xFF);
  // Only the low byte of port 53 is needed, the buffer being zero-filled. The UDP checksum also
  // stays zero, which over IPv4 means none was computed.
  p[23] = 53;
  p[24] = uint8_t(udp_len >> 8);
  p[25] = uint8_t(udp_len);
  std::memcpy(p.data() + 28, q.data(), q.size());
  return p;
}

bool probe_exit(DataPlaneShared& s, const Ipv4Addr& source, uint32_t exit_vid, int attempts,
                std::chrono::milliseconds per_attempt) {
  const Ipv4Addr target = exit_probe_target();
  for (int i = 0; i < attempts; ++i) {
    auto sig = std::make_shared<ProbeSignal>();
    sig->exit_vid = exit_vid;
    sig->target = target;
    randombytes_buf(&sig->dns_id, sizeof sig->dns_id);
    auto packet = build_exit_probe_packet(source, target, sig->dns_id);
    // Published before the packet leaves, so that even a very quick reply finds the signal
    // carrying its id.
    s.exit.probe_reply.set(sig);
    {
      MutexLock lk(s.peers_mu);
      auto it = s.peers.by_vid.find(exit_vid);
      if (it == s.peers.by_vid.end()) {
        lk.unlock();
        s.exit.probe_reply.set(nullptr);
        return false;
      }
      const PeerEntry& e = *it->second;
      std::vector<SocketAddr> dests = e.current_endpoint ? std::vector<SocketAddr>{*e.current_endpoint} : e.endpoints;
      // When the session yields no datagram nothing is sent, yet the attempt still waits its full
      // time.
      if (auto d = wg::session_encapsulate(*e.session, packet))
        for (const auto& to : dests) s.socket->send_to(d->data(), d->size(), nat64_map_target(to));
    }
    // The peers lock is released by now, so other threads can use the table during the wait.
    if (sig->wait_for(per_attempt)) {
      s.exit.probe_reply.set(nullptr);
      return true;
    }
  }
  s.exit.probe_reply.set(nullptr);
  return false;
}

std::optional<wg::Bytes> confirm_new_keys(wg::Session& session, wg::DecapKind kind, uint8_t first) {
  if (kind != wg::DecapKind::Done || !wg::is_msg(first, wg::MsgType::Response)) return std::nullopt;
  return wg::session_update_timers(session);
}

std::string path_label(const PeerPath<SocketAddr>& path) {
  switch (path.kind) {
    case PeerPath<SocketAddr>::Direct: return "direct " + path.endpoint.to_string();
    case PeerPath<SocketAddr>::Relay: return "relay";
    default: return "none";
  }
}

void store_pending_initiation(PeerEntry& p, const wg::Bytes& datagram, DpInstant now) {
  p.pending_initiation = PendingInitiation{datagram, now + std::chrono::seconds(1), 2};
}

// Gives at most two resends: with a budget of 2 the first call that is due returns a copy, and the
// next, a second later, moves the datagram out and clears the entry. A known endpoint cancels what
// is left.
std::optional<wg::Bytes> take_pending_initiation(PeerEntry& p, DpInstant now) {
  if (p.current_endpoint) {
    p.pending_initiation.reset();
    return std::nullopt;
  }
  if (!p.pending_initiation || now < p.pending_initiation->next_send) return std::nullopt;
  auto& pi = *p.pending_initiation;
  uint32_t old = pi.budget;
  if (pi.budget > 0) --pi.budget;
  pi.next_send = now + std::chrono::seconds(1);
  if (old >= 2) return pi.datagram;
  wg::Bytes d = std::move(pi.datagram);
  p.pending_initiation.reset();
  return d;
}

void dp_detail::PassOutbox::flush(DataPlaneShared& s, const RelaySession& relay) {
  for (const Send& x : sends) {
    if (x.endpoint_only)
      send_mapped(*x.sock, x.datagram, *x.endpoint);
    else
      send_on_peer_paths(*x.sock, relay, s, x.key, x.endpoint, x.candidates, x.datagram, x.alive);
  }
  // Emptied so that the same outbox can serve the next hold without sending anything twice.
  sends.clear();
  for (const std::string& l : lines) s.log_line(l);
  lines.clear();
}

UdpBindPtr socket_for_endpoint(const PeerEntry& p, const UdpBindPtr& main) {
  // The NAT mapping opened by punching belongs to that socket's port, so it is used only while the
  // current endpoint is the punched address.
  if (p.current_endpoint && p.punched_address && *p.current_endpoint == *p.punched_address && p.punched_socket)
    return p.punched_socket;
  return main;
}

bool is_udp_blocked(const std::optional<DpInstant>& last_stun_answer_at, DpInstant fallback, DpInstant now) {
  // Before any answer has come, the time counts from the fallback instant.
  DpInstant since = last_stun_answer_at ? *last_stun_answer_at : fallback;
  return now - since >= std::chrono::seconds(95);
}

bool relay_session_up(const RelaySession& r) {
  // UDP has no connection to check, so a set address is enough.
  if (std::holds_alternative<SocketAddr>(r)) return true;
  if (const auto* c = std::get_if<RelayTcpClientPtr>(&r)) return *c && (*c)->connected();
  return false;
}

// Returns true only when the session changed. An empty relay clears whatever session is set, TCP
// included.
bool install_udp_relay(DataPlaneShared& s, const std::optional<SocketAddr>& relay) {
  auto session = s.relay.session.lock();
  bool none = std::holds_alternative<std::monostate>(*session);
  if (none && !relay) return false;
  if (const auto* cur = std::get_if<SocketAddr>(&*session); cur && relay && *cur == *relay) return false;
  if (relay)
    *session = *relay;
  else
    *session = std::monostate{};
  s.relay_generation.fetch_add(1);
  if (relay) {
    uint32_t v = s.hello_countdown.load();
    // Raises the countdown to 3 but leaves 4 or more alone; a failed exchange reloads v, so a
    // concurrent change is judged afresh.
    while (v < 4 && !s.hello_countdown.compare_exchange_weak(v, 3)) {
    }
  }
  return true;
}

// One recent observation proves nothing, so at least two are needed; a single differing mapped
// address makes the verdict Hard.
NatVerdict self_nat_verdict(const std::vector<StunObservation>& obs, DpInstant now, std::chrono::seconds max_age) {
  std::vector<const StunObservation*> recent;
  for (const auto& o : obs)
    if (now - o.at <= max_age) recent.push_back(&o);
  if (recent.size() < 2) return NatVerdict::None;
  for (const auto* o : recent)
    if (!(o->mapped == recent.front()->mapped)) return NatVerdict::Hard;
  return NatVerdict::Easy;
}

// A public port that matches no private one suggests the NAT rewrites ports: private 4000 with
// public 4000 is Easy, with public 61000 Hard.
NatVerdict peer_nat_verdict(const std::vector<SocketAddr>& endpoints) {
  std::vector<uint16_t> priv, pub;
  for (const auto& e : endpoints) (is_private_ip(e.ip) ? priv : pub).push_back(e.port);
  if (priv.empty() || pub.empty()) return NatVerdict::None;
  for (uint16_t p : pub)
    if (std::find(priv.begin(), priv.end(), p) == priv.end()) return NatVerdict::Hard;
  return NatVerdict::Easy;
}

bool burst_gate(NatVerdict self, NatVerdict peer, uint32_t attempts, const std::optional<DpInstant>& last,
                DpInstant now) {
  // Mirror of punch_gate: the sides' roles are swapped, so for the same verdicts at most one gate
  // opens, and None shuts both.
  return self == NatVerdict::Easy && peer == NatVerdict::Hard && gate_timing(attempts, last, now);
}

bool punch_gate(NatVerdict self, NatVerdict peer, uint32_t attempts, const std::optional<DpInstant>& last,
                DpInstant now) {
  return self == NatVerdict::Hard && peer == NatVerdict::Easy && gate_timing(attempts, last, now);
}

bool punched_socket_in_use(DataPlaneShared& s, uint32_t vid, const UdpBindPtr& sock) {
  MutexLock lk(s.peers_mu);
  auto it = s.peers.by_vid.find(vid);
  return it != s.peers.by_vid.end() && it->second->punched_address && it->second->punched_socket == sock;
}

void send_from_sockets_paced(const wg::Bytes& datagram, const SocketAddr& dest, std::chrono::milliseconds interval,
                             const std::vector<UdpSocketPtr>& sockets) {
  auto t0 = DpClock::now();
  SocketAddr to = nat64_map_target(dest);
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (sockets[i]) sockets[i]->send_to(datagram.data(), datagram.size(), to);
    // Deadlines count from the start, so slow sends don't add up. At 10 ms, three sockets send at
    // 0, 10 and 20 and the call returns at about 30; a null socket still uses its slot.
    auto next = t0 + interval * long(i + 1);
    if (next > DpClock::now()) std::this_thread::sleep_until(next);
  }
}

}  // namespace torvane::quenlet
