#include "quenlet/src/wireguard/data_plane.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "common/thread_util.h"
#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/src/net64.h"
#include "quenlet/src/wireguard/control_ops.h"
#include "quenlet/src/wireguard/data_plane_utils.h"
#include "quenlet/src/wireguard/maintenance.h"
#include "quenlet/src/wireguard/overlay.h"
#include "quenlet/src/wireguard/peer_addr_sets.h"
#include "quenlet/src/wireguard/relay_frames.h"
#include "quenlet/src/wireguard/udp_batch.h"

namespace torvane::quenlet {

namespace {

using namespace std::chrono_literals;

constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr size_t kMaxBatch = 32;
constexpr auto kAliveWindow = std::chrono::seconds(60);
constexpr auto kStunOutstandingFor = std::chrono::seconds(30);

void spawn_named(const std::string& name, std::function<void()> body) {
  try {
    std::thread([name, body = std::move(body)] {
      set_current_thread_name(name);
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "data_plane: thread %s ended: %s\n", name.c_str(), e.what());
      }
    }).detach();
  } catch (...) {
    // A thread that cannot be started is skipped.
  }
}

std::optional<wg::Key> parse_key_hex(const std::string& t) {
  if (t.size() != 64) return std::nullopt;
  wg::Key k{};
  for (size_t i = 0; i < 32; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(t[2 * i]), lo = nib(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k[i] = uint8_t(hi << 4 | lo);
  }
  return k;
}

bool peer_alive_now(const PeerEntry& p, DpInstant now) {
  return p.live || (p.last_rx_at && now - *p.last_rx_at < kAliveWindow);
}

std::optional<wg::SourceIp> source_ip(const SocketAddr& a) {
  if (a.is_v4()) return wg::SourceIp::v4(a.v4_addr().octets.data());
  return wg::SourceIp::v6(a.v6_addr().bytes.data());
}

void send_mapped(const UdpSocket& sock, const wg::Bytes& d, const SocketAddr& to) {
  sock.send_to(d.data(), d.size(), nat64_map_target(to));
}

std::string join_ids(const std::vector<uint32_t>& ids) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s;
}

// --- receive path ---------------------------------------------------------------------

void handle_stun_answer(DataPlaneShared& s, const uint8_t* d, size_t len, const SocketAddr& src) {
  DpInstant now = DpClock::now();
  {
    // Only answers to requests still outstanding are taken; the rest are dropped.
    std::lock_guard lk(s.stun_outstanding_mu);
    auto id = stun_transaction_id(d);
    auto& v = s.stun_outstanding;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& e) { return now - e.second > kStunOutstandingFor; }),
            v.end());
    auto it = std::find_if(v.begin(), v.end(), [&](const auto& e) { return e.first == id; });
    if (it == v.end()) return;
    v.erase(it);
  }
  auto parsed = parse_stun_binding_response(d, len);
  auto* mapped = std::get_if<SocketAddr>(&parsed);
  if (!mapped) return;
  {
    std::lock_guard lk(s.last_stun_answer_at_mu);
    s.last_stun_answer_at = now;
  }
  {
    std::lock_guard lk(s.stun_observations_mu);
    auto it = std::find_if(s.stun_observations.begin(), s.stun_observations.end(),
                           [&](const StunObservation& o) { return o.server == src; });
    if (it == s.stun_observations.end())
      s.stun_observations.push_back({src, *mapped, now});
    else {
      it->mapped = *mapped;
      it->at = now;
    }
  }
  std::lock_guard lk(s.reflexive_mu);
  if (mapped->is_v6() && s.reflexive && s.reflexive->is_v4()) return;  // IPv4 is never replaced by IPv6
  if (!s.reflexive || !(*s.reflexive == *mapped)) s.log_line("data_plane: reflexive address learned: " + mapped->to_string());
  s.reflexive = *mapped;
}

void dispatch_segment(DataPlaneShared& s, const uint8_t* d, size_t len, const SocketAddr& src, uint64_t& delivered) {
  if (len == 0) return;
  if (is_stun_binding_success(d, len)) {
    bool known;
    {
      std::lock_guard lk(s.stun_sent_to_mu);
      known = std::find(s.stun_sent_to.begin(), s.stun_sent_to.end(), src) != s.stun_sent_to.end();
    }
    if (known) {
      handle_stun_answer(s, d, len, src);
      return;
    }
  }
  if (d[0] < 0x80) {
    handle_peer_datagram(s, d, len, src, s.socket, false, delivered);
    return;
  }
  if (d[0] == kFrameDeliver) {
    bool from_relay;
    {
      std::lock_guard lk(s.relay_session_mu);
      auto* a = std::get_if<SocketAddr>(&s.relay_session);
      from_relay = a && *a == src;
    }
    if (from_relay && s.hooks.relay_deliver && s.hooks.relay_deliver(d, len, src)) {
      std::lock_guard lk(s.relay_events_mu);
      if (s.relay_events.size() >= 256) s.relay_events.pop_front();
      s.relay_events.push_back(0);
    }
    return;
  }
  if (s.relay_serving_on.load() && s.hooks.relay_serving) s.hooks.relay_serving(d, len, src);
}

void udp_receive_loop(DataPlaneSharedPtr s) {
  std::vector<uint8_t> buf(65535);
  uint64_t delivered = 0;
  while (!s->stop.load()) {
    int err = 0;
    auto r = recv_coalesced(*s->socket, s->batch_receive, buf.data(), buf.size(), &err);
    if (!r) {
      if (err != EAGAIN && err != EWOULDBLOCK && err != ETIMEDOUT && err != ECONNRESET && err != ECONNREFUSED &&
          err != EINTR && !s->stop.load())
        s->log_line("data_plane: udp recv error: " + os_error_text(err));
      continue;
    }
    if (r->length == 0) continue;
    SocketAddr src = nat64_sockaddr(r->source);
    for (size_t off = 0; off < r->length; off += r->segment)
      dispatch_segment(*s, buf.data() + off, std::min(r->segment, r->length - off), src, delivered);
  }
  s->rx_running.store(false);
}

// --- transmit path --------------------------------------------------------------------

struct TransmitItem {
  std::vector<SocketAddr> candidates;
  wg::Bytes datagram;
  std::optional<SocketAddr> endpoint;
  wg::Key peer_key{};
  UdpSocketPtr punched_socket;
  uint32_t virtual_id = 0;
  bool alive = false;
};

std::optional<TransmitItem> route_tun_packet(DataPlaneShared& s, const std::vector<uint8_t>& pkt) {
  std::optional<uint32_t> vpn;
  {
    std::lock_guard lk(s.exit_state_mu);
    vpn = s.exit_state.vpn_consume_vid;
  }
  PeerEntryPtr e;
  wg::SessionPtr session;
  TransmitItem item;
  {
    std::lock_guard lk(s.peers_mu);
    const auto& t = s.peers;
    bool routed = false;
    if (pkt.size() >= 20 && (pkt[0] >> 4) == 4) {
      Ipv4Addr src, dst;
      std::memcpy(src.octets.data(), pkt.data() + 12, 4);
      std::memcpy(dst.octets.data(), pkt.data() + 16, 4);
      if (!(src == s.overlay_ipv4)) return std::nullopt;
      if (auto it = t.route_v4.find(dst); it != t.route_v4.end()) e = it->second;
      routed = true;
    } else if (pkt.size() >= 40 && (pkt[0] >> 4) == 6) {
      Ipv6Addr dst;
      std::memcpy(dst.bytes.data(), pkt.data() + 24, 16);
      if (auto it = t.route_v6.find(dst); it != t.route_v6.end()) e = it->second;
      routed = true;
    }
    if (!routed) return std::nullopt;
    if (!e && vpn) {
      if (auto it = t.by_vid.find(*vpn); it != t.by_vid.end()) e = it->second;
    }
    if (!e) return std::nullopt;
    session = e->session;
    DpInstant now = DpClock::now();
    item.endpoint = e->current_endpoint;
    if (!item.endpoint) item.candidates = e->endpoints;
    item.peer_key = e->public_key;
    if (e->current_endpoint && e->punched_address && *e->punched_address == *e->current_endpoint)
      item.punched_socket = e->punched_socket;
    item.virtual_id = e->virtual_id;
    item.alive = peer_alive_now(*e, now);
  }
  auto d = wg::session_encapsulate(*session, pkt);
  if (!d) return std::nullopt;
  item.datagram = std::move(*d);
  uint8_t first = item.datagram.empty() ? 0 : item.datagram[0];
  if (first == 1 || first == 4) {
    std::lock_guard lk(s.peers_mu);
    if (!e->removed) ++(first == 1 ? e->counters.tx_hs_init : e->counters.tx_data);
  }
  return item;
}

void send_encapsulated(DataPlaneShared& s, const TransmitItem& item) {
  RelaySession relay = s.relay_snapshot();
  bool has_relay = !std::holds_alternative<std::monostate>(relay);
  if (!item.endpoint && has_relay && item.alive) {
    std::lock_guard lk(s.last_relay_send_at_mu);
    s.last_relay_send_at = DpClock::now();
  }
  const UdpSocket& sock = item.punched_socket ? *item.punched_socket : *s.socket;
  send_on_peer_paths(sock, relay, s, item.peer_key, item.endpoint, item.candidates, item.datagram, item.alive);
}

void tun_transmit_loop(DataPlaneSharedPtr s) {
  std::vector<uint8_t> batch;
  batch.reserve(51200);
  std::optional<TransmitItem> kept;
  while (!s->stop.load()) {
    TransmitItem item;
    if (kept) {
      item = std::move(*kept);
      kept.reset();
    } else {
      auto rcv = platform::tun_try_receive(*s->tun);
      if (rcv.error) {
        s->log_line("data_plane: tun read error: " + *rcv.error);
        std::this_thread::sleep_for(50ms);
        continue;
      }
      if (!rcv.packet) {
        platform::tun_wait_readable(*s->tun, 500ms);
        continue;
      }
      auto routed = route_tun_packet(*s, *rcv.packet);
      if (!routed) continue;
      item = std::move(*routed);
    }
    if (!item.endpoint || !s->batch_send || item.punched_socket) {
      send_encapsulated(*s, item);
      continue;
    }
    const size_t seg = item.datagram.size();
    const SocketAddr dest = *item.endpoint;
    batch.assign(item.datagram.begin(), item.datagram.end());
    size_t count = 1;
    while (count < kMaxBatch) {
      auto rcv = platform::tun_try_receive(*s->tun);
      if (!rcv.packet) break;
      auto next = route_tun_packet(*s, *rcv.packet);
      if (!next) continue;
      if (next->virtual_id == item.virtual_id && next->endpoint && *next->endpoint == dest && !next->punched_socket &&
          next->datagram.size() <= seg) {
        batch.insert(batch.end(), next->datagram.begin(), next->datagram.end());
        ++count;
        if (next->datagram.size() < seg) break;
      } else {
        kept = std::move(next);
        break;
      }
    }
    send_segmented(*s->socket, true, dest, batch.data(), batch.size(), seg);
  }
}

// --- adapter writer -------------------------------------------------------------------

void tun_write_loop(DataPlaneSharedPtr s) {
  while (!s->stop.load()) {
    auto batch = s->to_adapter.take_all(200ms);
    for (const auto& p : batch) platform::tun_send_packet(*s->tun, p);
  }
}

// --- local relay queue ----------------------------------------------------------------

void relay_local_loop(DataPlaneSharedPtr s) {
  while (!s->stop.load()) {
    auto f = s->local_relay_queue.pop_for(200ms);
    if (f && s->hooks.relay_local) s->hooks.relay_local(std::move(*f));
  }
}

// --- maintenance loop -----------------------------------------------------------------

// What the liveness pass does with sessions and sockets (peers lock held).
struct PeerPassOps {
  DataPlaneShared& s;
  RelaySession relay;

  std::optional<wg::Bytes> initiation(PeerEntry& p) { return wg::session_handshake_initiation(*p.session); }
  std::optional<wg::Bytes> update_timers(PeerEntry& p) {
    auto d = wg::session_update_timers(*p.session);
    if (p.session->has_queued()) {
      bool alive = peer_alive_now(p, DpClock::now());
      auto queued = p.session->take_queued();
      for (auto& q : queued) send_on_path(p, q, alive);
      p.counters.tx_data += queued.size();
    }
    return d;
  }
  void send_to_candidates(PeerEntry& p, const wg::Bytes& d, bool alive) {
    send_on_peer_paths(*s.socket, relay, s, p.public_key, std::nullopt, p.endpoints, d, alive);
  }
  void send_on_path(PeerEntry& p, const wg::Bytes& d, bool alive) {
    auto sock = socket_for_endpoint(p, s.socket);
    send_on_peer_paths(*sock, relay, s, p.public_key, p.current_endpoint, p.endpoints, d, alive);
  }
  void send_punched(PeerEntry& p, const wg::Bytes& d) {
    if (p.punched_socket && p.current_endpoint) send_mapped(*p.punched_socket, d, *p.current_endpoint);
  }
  void store_pending(PeerEntry& p, const wg::Bytes& d, LiveInstant now) { store_pending_initiation(p, d, now); }
  std::optional<wg::Bytes> take_pending(PeerEntry& p, LiveInstant now) { return take_pending_initiation(p, now); }
  uint32_t next_session_index() { return s.take_session_index(); }
  void rebuild_session(PeerEntry& p, uint32_t index) {
    s.peers.by_session.erase(p.session_index);
    p.session = wg::session_new(s.private_key, p.public_key, index);
    p.session_index = index;
    s.peers.reindex();
  }
  void hard_nat_gate(PeerEntry& p) {
    if (s.hooks.hard_nat_gate) s.hooks.hard_nat_gate(p);
  }
  std::string endpoint_text(const SocketAddr& e) { return e.to_string(); }
  void log(std::string line) { s.log_line(line); }
};

// Step A: the exit in use must still relay a probe; two failures in a row take its routes down.
MaintenanceStep exit_watchdog_step(DataPlaneShared& s) {
  ExitWatchdog<ExitState>::Ops ops;
  ops.probe = [&s](uint32_t vid) { return probe_exit(s, s.overlay_ipv4, vid, 1); };
  ops.disable_vpn_consume = [&s](const Ipv4Addr& ep) { s.net_config->disable_vpn_consume(ep); };
  ops.disable_vpn_consume_v6 = [&s] { s.net_config->disable_vpn_consume_v6(); };
  ops.log = [&s](std::string_view l) { s.log_line(std::string(l)); };
  auto wd = std::make_shared<ExitWatchdog<ExitState>>(s.exit_state_mu, s.exit_state, std::move(ops));
  MaintenanceStep step;
  step.name = "exit-watchdog";
  step.period = std::chrono::seconds(8);
  step.run = [wd](const MaintenanceTick& t) { wd->run(t.now); };
  return step;
}

// Step D: the relay learns our key from a Hello: one per tick while the countdown lasts, then
// every 20 s.
MaintenanceStep relay_hello_step(DataPlaneShared& s) {
  MaintenanceStep step;
  step.name = "relay-hello";
  step.period = std::chrono::seconds(20);
  step.also_due = [&s] { return take_countdown(s.hello_countdown); };
  step.run = [&s](const MaintenanceTick&) {
    std::lock_guard lk(s.relay_session_mu);
    if (auto* tcp = std::get_if<RelayTcpClientPtr>(&s.relay_session)) {
      if (*tcp) (*tcp)->enqueue(build_hello_frame(s.public_key));
    } else if (auto* udp = std::get_if<SocketAddr>(&s.relay_session)) {
      auto f = build_hello_frame(s.public_key);
      s.socket->send_to(f.data(), f.size(), nat64_map_target(*udp));
    }
  };
  return step;
}

// Step F: how many relay SENDs the hub refused since the last report.
MaintenanceStep refused_forward_step(DataPlaneShared& s) {
  MaintenanceStep step;
  step.name = "refused-forward";
  step.period = std::chrono::seconds(60);
  step.run = [&s](const MaintenanceTick&) {
    uint64_t refused;
    {
      std::lock_guard lk(s.relay_hub_mu);
      refused = std::exchange(s.relay_hub.refused, 0);
    }
    if (auto line = refused_forward_line(refused)) s.log_line(*line);
  };
  return step;
}

// Step B: binding requests to the STUN servers (every 30 s, or at once when kicked).
MaintenanceStep stun_refresh_step(DataPlaneShared& s) {
  MaintenanceStep step;
  step.name = "stun-refresh";
  step.period = std::chrono::seconds(30);
  step.on_kick = true;
  step.run = [&s](const MaintenanceTick&) {
    StunRefreshOps<SocketAddr> ops;
    ops.resolve = [](const std::string& hp) { return resolve_host_port(hp); };
    ops.is_ipv4 = [](const SocketAddr& a) { return a.is_v4(); };
    ops.plain = [](const SocketAddr& a) { return nat64_sockaddr(a); };
    ops.nat64_active = nat64_active();
    ops.send_request = [&s](const SocketAddr& a) {
      auto id = new_transaction_id();
      {
        std::lock_guard lk(s.stun_outstanding_mu);
        if (s.stun_outstanding.size() >= 64) s.stun_outstanding.erase(s.stun_outstanding.begin());
        s.stun_outstanding.emplace_back(id, DpClock::now());
      }
      auto req = stun_binding_request(id);
      s.socket->send_to(req.data(), req.size(), nat64_map_target(a));
    };
    stun_refresh(stun_servers(), ops, s.stun_sent_to_mu, s.stun_sent_to);
  };
  return step;
}

// Steps G and H: the pass over every peer, then the relay-path check.
MaintenanceStep peer_pass_step(DataPlaneShared& s) {
  MaintenanceStep step;
  step.name = "peers";
  auto last_generation = std::make_shared<uint64_t>(s.relay_generation.load());
  step.run = [&s, last_generation](const MaintenanceTick& t) {
    PeerPassOps ops{s, s.relay_snapshot()};
    uint64_t gen = s.relay_generation.load();
    LivenessTick tick;
    tick.now = DpClock::now();
    tick.relay_session_exists = !std::holds_alternative<std::monostate>(ops.relay);
    tick.relay_generation_changed = gen != *last_generation && tick.relay_session_exists;
    *last_generation = gen;
    bool dead;
    {
      std::lock_guard lk(s.peers_mu);
      RelayAccount acct = supervise_peers(s.peers.by_vid, ops, tick);
      dead = relay_path_check(s.peers.by_vid, acct, tick.now);
    }
    if (dead) {
      s.log_line(kRelayPathDeadLine);
      std::lock_guard lk(s.relay_events_mu);
      if (s.relay_events.size() >= 256) s.relay_events.pop_front();
      s.relay_events.push_back(1);
    }
  };
  return step;
}

void maintenance_thread(DataPlaneSharedPtr s) {
  std::shared_ptr<std::atomic<bool>> stop(s, &s->stop), kick(s, &s->kick);
  MaintenanceLoop loop(stop, kick);
  // The steps in their order. Port mapping and relay serving join the refresh, the relay
  // transport choice comes after it and the hub expiry before the refused-forward report,
  // with their subsystems.
  loop.add_step(exit_watchdog_step(*s));
  loop.add_step(stun_refresh_step(*s));
  loop.add_step(relay_hello_step(*s));
  loop.add_step(refused_forward_step(*s));
  loop.add_step(peer_pass_step(*s));
  loop.run();
}

}  // namespace

// --- shared state ---------------------------------------------------------------------

void PeerTable::reindex() {
  by_session.clear();
  by_key.clear();
  route_v4.clear();
  route_v6.clear();
  for (auto& [vid, e] : by_vid) {
    by_session[e->session_index] = e;
    by_key[e->public_key] = e;
    for (const auto& a : e->addresses) {
      if (!a.my_source_ipv4) route_v4.emplace(a.ipv4, e);
      route_v6.emplace(a.ipv6, e);
    }
  }
}

uint32_t DataPlaneShared::take_session_index() {
  std::lock_guard lk(next_session_index_mu);
  return next_session_index++;
}

RelaySession DataPlaneShared::relay_snapshot() {
  std::lock_guard lk(relay_session_mu);
  return relay_session;
}

bool FrameQueue::try_push(std::vector<uint8_t> f) {
  {
    std::lock_guard lk(mu_);
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(f));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::vector<uint8_t>> FrameQueue::pop_for(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, wait, [&] { return !q_.empty(); })) return std::nullopt;
  auto f = std::move(q_.front());
  q_.pop_front();
  return f;
}

void PacketPipe::push(wg::Bytes p) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (q_.size() >= cap_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    q_.push_back(std::move(p));
    wake = waiting_;
  }
  if (wake) cv_.notify_one();
}

std::deque<wg::Bytes> PacketPipe::take_all(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  if (q_.empty()) {
    waiting_ = true;
    cv_.wait_for(lk, wait, [&] { return !q_.empty(); });
    waiting_ = false;
  }
  return std::exchange(q_, {});
}

void ProbeSignal::fire() {
  {
    std::lock_guard lk(mu);
    fired = true;
  }
  cv.notify_all();
}

bool ProbeSignal::wait_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, d, [&] { return fired; });
}

// --- the packet paths -----------------------------------------------------------------

void send_on_peer_paths(const UdpSocket& sock, const RelaySession& relay, DataPlaneShared& s, const wg::Key& peer_key,
                        const std::optional<SocketAddr>& endpoint, const std::vector<SocketAddr>& candidates,
                        const wg::Bytes& datagram, bool alive) {
  Nat64Snapshot nat = nat64_snapshot();
  if (endpoint) {
    auto to = nat.map(*endpoint);
    sock.send_to(datagram.data(), datagram.size(), to);
    return;
  }
  for (const auto& c : candidates) sock.send_to(datagram.data(), datagram.size(), nat.map(c));
  {
    std::lock_guard lk(s.relay_hub_mu);
    if (s.relay_hub.send_own && s.relay_hub.send_own(peer_key, datagram, *s.socket)) return;
  }
  if (!alive || std::holds_alternative<std::monostate>(relay)) return;
  auto frame = build_send_frame(peer_key, datagram);
  if (const auto* udp = std::get_if<SocketAddr>(&relay))
    sock.send_to(frame.data(), frame.size(), nat.map(*udp));
  else if (const auto* tcp = std::get_if<RelayTcpClientPtr>(&relay); tcp && *tcp)
    (*tcp)->enqueue(std::move(frame));
}

PathAcceptance accept_datagram_path(PeerEntry& p, const SocketAddr& src, const UdpSocketPtr& sock, bool punched,
                                    DpInstant now) {
  PathAcceptance r;
  bool fresh = p.last_rx_at && now - *p.last_rx_at < std::chrono::seconds(20);
  bool adopt = !p.current_endpoint || !is_private_ip(p.current_endpoint->ip) || is_private_ip(src.ip) || !fresh;
  if (adopt) {
    p.current_endpoint = src;
    p.rebuild_streak = 0;
  } else if (!(*p.current_endpoint == src)) {
    return r;
  }
  r.accepted = true;
  if (punched) {
    if (!(p.punched_address && *p.punched_address == src && p.punched_socket == sock)) {
      p.punched_address = src;
      p.punched_socket = sock;
      r.event = PathEvent::Adopted;
    }
  } else if (p.punched_address && !(*p.punched_address == src)) {
    p.punched_address.reset();
    p.punched_socket.reset();
    r.event = PathEvent::Released;
  }
  return r;
}

void handle_peer_datagram(DataPlaneShared& s, const uint8_t* d, size_t len, const SocketAddr& src,
                          const UdpSocketPtr& sock, bool punched, uint64_t& delivered) {
  std::optional<uint32_t> vpn;
  {
    std::lock_guard lk(s.exit_state_mu);
    vpn = s.exit_state.vpn_consume_vid;
  }
  wg::ByteView dgram(d, len);
  auto sip = source_ip(src);
  PeerEntryPtr e;
  wg::SessionPtr session;
  wg::Decapsulated r;

  // Find the one session the datagram can belong to, then decrypt without the table lock.
  if (d[0] == 1) {
    auto out = s.responder->begin(dgram, sip);
    if (!out.start) {
      if (out.refused.kind == wg::DecapKind::SendToNetwork) send_mapped(*sock, out.refused.data, src);
      return;
    }
    {
      std::lock_guard lk(s.peers_mu);
      if (auto it = s.peers.by_key.find(out.start->initiator_static); it != s.peers.by_key.end()) e = it->second;
      if (e) session = e->session;
    }
    if (!e) return;
    r = wg::session_accept_initiation(*session, *out.start);
  } else if (d[0] == 2 || d[0] == 3 || d[0] == 4) {
    uint32_t idx = wg::receiver_index_of(dgram);
    if (idx == 0) return;
    {
      std::lock_guard lk(s.peers_mu);
      if (auto it = s.peers.by_session.find(wg::session_of_local_index(idx)); it != s.peers.by_session.end())
        e = it->second;
      if (e) session = e->session;
    }
    if (!e) return;
    r = wg::session_decapsulate(*session, dgram, sip);
  } else {
    return;
  }
  if (r.kind == wg::DecapKind::Refused) return;

  std::optional<wg::Bytes> reply;
  std::optional<wg::Bytes> to_tun;
  std::vector<std::string> lines;
  std::optional<SocketAddr> queued_to;
  {
    std::lock_guard lk(s.peers_mu);
    if (e->removed || e->session != session) return;
    DpInstant now = DpClock::now();
    const uint8_t first = d[0];
    auto count = [&](bool data) {
      auto acc = accept_datagram_path(*e, src, sock, punched, now);
      if (!acc.accepted) {
        ++e->counters.rx_off_path;
        return;
      }
      auto& c = e->counters;
      if (first == 1) ++c.rx_hs_init;
      else if (first == 2) ++c.rx_hs_resp;
      else if (first == 4) ++(data ? c.rx_data : c.rx_keepalive);
      else ++c.rx_other;
      e->last_rx_at = now;
      e->last_direct_rx_at = now;
    };
    switch (r.kind) {
      case wg::DecapKind::DoneAfterCookie:
        ++e->counters.rx_cookie;
        break;
      case wg::DecapKind::Done:
        count(false);
        break;
      case wg::DecapKind::SendToNetwork:
        if (r.data.empty() || r.data[0] != 3) count(false);
        // A packet that waited for the handshake leaves with the response's consumption.
        if (r.data.size() > wg::kTransportMinLen && r.data[0] == 4) ++e->counters.tx_data;
        reply = std::move(r.data);
        break;
      case wg::DecapKind::WriteToAdapter: {
        count(true);
        const auto& pkt = r.data;
        if (is_exit_probe_answer(pkt)) {
          std::shared_ptr<ProbeSignal> sig;
          {
            std::lock_guard pl(s.exit_probe_reply_mu);
            sig = std::move(s.exit_probe_reply);
          }
          if (sig) sig->fire();
        }
        bool nat_running;
        {
          std::lock_guard nl(s.exit_nat_mu);
          nat_running = s.exit_nat.has_value();
        }
        InboundPeer ip{e->virtual_id, e->addresses, &e->last_drop_log_at};
        auto v = inbound_filter_check(pkt, ip, vpn, nat_running, guest_cap_table(), guest_denial_log(), now);
        lines = std::move(v.lines);
        if (v.delivery == InboundDelivery::ExitNat) {
          std::lock_guard nl(s.exit_nat_mu);
          if (s.exit_nat) {
            if (auto addrs = packet_addresses(pkt)) {
              std::lock_guard rl(s.exit_source_routes_mu);
              s.exit_source_routes[addrs->first] = e->virtual_id;
            }
            usernat::forward_packet_to_channel(s.exit_nat->sender, pkt);
          }
        } else if (v.delivery == InboundDelivery::Tun) {
          to_tun = std::move(r.data);
        }
        if (v.delivery != InboundDelivery::Drop) {
          if (auto line = recv_sample_line(delivered, e->virtual_id, pkt.size(), v.internet_bound, src.to_string()))
            lines.push_back(std::move(*line));
        }
        break;
      }
      case wg::DecapKind::Refused:
        break;
    }
    if (session->has_queued()) queued_to = e->current_endpoint ? *e->current_endpoint : src;
  }
  if (reply) send_mapped(*sock, *reply, src);
  if (to_tun) s.to_adapter.push(std::move(*to_tun));
  for (const auto& l : lines) s.log_line(l);
  if (queued_to) {
    auto queued = session->take_queued();
    for (auto& q : queued) send_mapped(*sock, q, *queued_to);
    std::lock_guard lk(s.peers_mu);
    if (!e->removed) e->counters.tx_data += queued.size();
  }
}

// --- peer set -------------------------------------------------------------------------

std::vector<WantedPeer> build_wanted_peers(const std::vector<PeerConfig>& configs, uint32_t own_virtual_id) {
  std::vector<WantedPeer> wanted;
  for (const auto& c : configs) {
    if (c.virtual_id == own_virtual_id) continue;
    auto key = parse_key_hex(c.wg_public_key);
    if (!key) continue;
    std::vector<SocketAddr> eps;
    for (const auto& t : c.endpoints)
      if (auto a = SocketAddr::parse(t)) eps.push_back(*a);
    PeerAddress addr;
    if (c.my_source_ipv4)
      if (auto a = parse_ipv4(*c.my_source_ipv4); a && !a->is_unspecified()) addr.my_source_ipv4 = *a;
    addr.ipv4 = overlay_ipv4_or_default(c.ipv4, c.virtual_id);
    addr.ipv6 = overlay_ula_address(c.virtual_id);
    auto it = std::find_if(wanted.begin(), wanted.end(), [&](const WantedPeer& s) { return s.public_key == *key; });
    if (it != wanted.end()) {
      it->virtual_id = std::min(it->virtual_id, c.virtual_id);
      for (const auto& ep : eps)
        if (std::find(it->endpoints.begin(), it->endpoints.end(), ep) == it->endpoints.end()) it->endpoints.push_back(ep);
      it->addresses.push_back(addr);
      it->live = it->live || c.live;
    } else {
      WantedPeer s;
      s.endpoints = std::move(eps);
      s.addresses.push_back(addr);
      s.public_key = *key;
      s.virtual_id = c.virtual_id;
      s.live = c.live;
      wanted.push_back(std::move(s));
    }
  }
  return wanted;
}

DataPlane& DataPlane::operator=(DataPlane&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

DataPlane::~DataPlane() { release(); }

void DataPlane::release() {
  if (!s_) return;
  DataPlaneSharedPtr s = std::move(s_);
  s->stop.store(true);
  {
    std::lock_guard lk(s->exit_state_mu);
    if (s->net_config) {
      if (s->exit_state.vpn_routes_applied) {
        s->net_config->disable_vpn_consume(s->exit_state.vpn_exit_endpoint);
        s->net_config->disable_vpn_consume_v6();
      }
      if (s->exit_state.exit_gateway_on) s->net_config->disable_exit_nat();
    }
  }
  // Blocked receives return and the port is released now, not when the last thread lets go.
  s->socket->shut_down();
  auto until = DpClock::now() + std::chrono::seconds(1);
  while (s->rx_running.load() && DpClock::now() < until) std::this_thread::sleep_for(5ms);
}

void DataPlane::set_peers(const std::vector<PeerConfig>& configs, uint32_t own_virtual_id) {
  DataPlaneShared& s = *s_;
  std::vector<WantedPeer> wanted = build_wanted_peers(configs, own_virtual_id);
  std::set<Ipv4Addr> old_v4, new_v4, own;
  std::set<Ipv6Addr> old_v6, new_v6;
  DpClock::time_point unlocked_at;
  {
    std::lock_guard lk(s.peers_mu);
    auto& t = s.peers;
    for (const auto& [vid, e] : t.by_vid) {
      extend_peer_ipv4_set(e->addresses, old_v4);
      extend_peer_ipv6_set(e->addresses, old_v6);
    }
    // Entries no longer wanted, or wanted with another key, go.
    for (auto it = t.by_vid.begin(); it != t.by_vid.end();) {
      auto want = std::find_if(wanted.begin(), wanted.end(), [&](const WantedPeer& p) { return p.virtual_id == it->first; });
      if (want == wanted.end() || want->public_key != it->second->public_key) {
        it->second->removed = true;
        it = t.by_vid.erase(it);
      } else {
        ++it;
      }
    }
    RelaySession relay = s.relay_snapshot();
    DpInstant now = DpClock::now();
    for (const auto& want : wanted) {
      auto it = t.by_vid.find(want.virtual_id);
      if (it != t.by_vid.end()) {
        PeerEntry& e = *it->second;
        bool differ = e.endpoints != want.endpoints;
        if (differ) {
          e.burst_attempts = 0;
          e.last_burst_at.reset();
        }
        e.endpoints = want.endpoints;
        e.addresses = want.addresses;
        e.live = want.live;
        if (differ && !e.current_endpoint && !e.endpoints.empty() && now - e.last_initiation_at >= 2s) {
          e.last_initiation_at = now;
          if (auto d = wg::session_handshake_initiation(*e.session)) {
            send_on_peer_paths(*s.socket, relay, s, e.public_key, std::nullopt, e.endpoints, *d,
                               peer_alive_now(e, now));
            store_pending_initiation(e, *d, now);
          }
        }
        continue;
      }
      auto e = std::make_shared<PeerEntry>();
      e->session_index = s.take_session_index();
      e->session = wg::session_new(s.private_key, want.public_key, e->session_index);
      e->public_key = want.public_key;
      e->virtual_id = want.virtual_id;
      e->addresses = want.addresses;
      e->endpoints = want.endpoints;
      e->live = want.live;
      e->last_initiation_at = now;
      e->session_since = now;
      if (auto d = wg::session_handshake_initiation(*e->session)) {
        send_on_peer_paths(*s.socket, relay, s, e->public_key, std::nullopt, e->endpoints, *d, want.live);
        store_pending_initiation(*e, *d, now);
      }
      t.by_vid.emplace(want.virtual_id, std::move(e));
    }
    t.reindex();

    std::vector<uint32_t> confirmed;
    for (const auto& [vid, e] : t.by_vid) {
      extend_peer_addr_set(e->addresses, own);
      if (e->current_endpoint) confirmed.push_back(vid);
    }
    own.insert(s.overlay_ipv4);
    for (const auto& [vid, e] : t.by_vid) {
      retain_known_ipv4(e->addresses, own, new_v4);
      extend_peer_ipv6_set(e->addresses, new_v6);
    }
    s.log_line("data_plane: peer set updated, " + std::to_string(t.by_vid.size()) + " active (" +
               std::to_string(confirmed.size()) + " confirmed: [" + join_ids(confirmed) + "])");
    unlocked_at = DpClock::now();
  }

  size_t changes = 0;
  for (const auto& a : old_v4) changes += !new_v4.count(a);
  for (const auto& a : new_v4) changes += !old_v4.count(a);
  for (const auto& a : old_v6) changes += !new_v6.count(a);
  for (const auto& a : new_v6) changes += !old_v6.count(a);
  if (s.net_config) {
    for (const auto& a : old_v4)
      if (!new_v4.count(a) && !own.count(a)) s.net_config->remove_peer_route(a);
    for (const auto& a : old_v6)
      if (!new_v6.count(a)) s.net_config->remove_peer_route_v6(a);
    for (const auto& a : new_v4)
      if (!old_v4.count(a))
        if (auto err = s.net_config->add_peer_route(a, s.overlay_ipv4))
          s.log_line("data_plane: add_peer_route " + to_string(a) + " failed: " + *err);
    for (const auto& a : new_v6)
      if (!old_v6.count(a))
        if (auto err = s.net_config->add_peer_route_v6(a, s.overlay_ipv6))
          s.log_line("data_plane: add_peer_route_v6 " + to_string(a) + " failed: " + *err);
  }
  if (changes) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(DpClock::now() - unlocked_at).count();
    s.log_line("data_plane: " + std::to_string(changes) + " peer route(s) synced in " + std::to_string(ms) + "ms");
  }
}

std::vector<PeerStatus> DataPlane::peer_status_rows() const {
  std::vector<PeerStatus> rows;
  std::lock_guard lk(s_->peers_mu);
  for (const auto& [vid, e] : s_->peers.by_vid) {
    PeerStatusInput in;
    in.virtual_id = e->virtual_id;
    in.last_handshake = e->last_rx_at;  // the freshness of a peer is its last accepted packet
    in.direct_at = e->last_direct_rx_at;
    in.relay_at = e->last_relay_rx_at;
    in.has_direct_endpoint = e->current_endpoint.has_value();
    in.relayed = e->relayed;
    in.traffic = e->counters;
    rows.push_back(peer_status_row(in, DpClock::now()));
  }
  return rows;
}

void DataPlane::network_changed() {
  DataPlaneShared& s = *s_;
  s.log_line(kNetworkChangedLine);
  if (nat64_active()) {
    LogSink log = s.log;
    spawn_named("net64-refresh", [log] {
      if (auto t = nat64_detect(); t && log) log("data_plane: " + *t);
    });
  }
  PeerPassOps ops{s, s.relay_snapshot()};
  {
    std::lock_guard lk(s.peers_mu);
    network_changed_peers(s.peers.by_vid, ops, DpClock::now());
  }
  s.kick.store(true);
}

bool DataPlane::set_relay_allowlist(RelayAllowlist allowlist) {
  std::lock_guard lk(s_->relay_hub_mu);
  return replace_relay_allowlist(s_->relay_hub.allowlist, std::move(allowlist));
}

void DataPlane::set_relay_candidates(std::vector<RelayCandidate> candidates) {
  std::lock_guard lk(s_->relay_candidates_mu);
  s_->relay_candidates = std::move(candidates);
}

uint8_t DataPlane::udp_reachability_grade() const {
  if (relay_serving_disabled()) return 0;
  bool has_allowlist;
  {
    std::lock_guard lk(s_->relay_hub_mu);
    has_allowlist = s_->relay_hub.allowlist.has_value();
  }
  if (!has_allowlist) return 0;
  std::lock_guard lk(s_->udp_mapping_mu);
  return quenlet::udp_reachability_grade(false, true, s_->udp_mapping.has_value());
}

std::optional<std::pair<uint16_t, std::array<uint8_t, 32>>> DataPlane::relay_serving_snapshot() const {
  std::optional<std::array<uint8_t, 32>> fp;
  {
    std::lock_guard lk(s_->relay_server_mu);
    fp = s_->relay_server_cert_fp;
  }
  if (!fp) return std::nullopt;
  std::optional<uint16_t> port;
  {
    std::lock_guard lk(s_->tcp443_mapping_mu);
    port = s_->tcp443_mapping;
  }
  return quenlet::relay_serving_snapshot(fp, port, s_->relay_self_probe_ok.load());
}

std::optional<SocketAddr> DataPlane::reflexive() const {
  std::lock_guard lk(s_->reflexive_mu);
  return s_->reflexive;
}

std::optional<uint16_t> DataPlane::udp_mapping() const {
  std::lock_guard lk(s_->udp_mapping_mu);
  return s_->udp_mapping;
}

bool DataPlane::udp_mapping_grace() const { return s_->udp_mapping_grace.load(); }

std::variant<DataPlane, std::string> data_plane_start(platform::WintunSessionPtr tun, uint16_t udp_port,
                                                      const wg::Key& private_key, const Ipv4Addr& overlay_ipv4,
                                                      const Ipv6Addr& overlay_ipv6, NetConfigPtr net_config,
                                                      LogSink log, DataPlaneHooks hooks) {
  auto bound = udp_bind_for_path(udp_port);
  if (auto* err = std::get_if<std::string>(&bound)) return *err;
  UdpSocketPtr sock = std::get<UdpSocketPtr>(bound);
  auto say = [&](const std::string& l) {
    if (log) log(l);
  };
  if (sock->is_v6()) say("data_plane: UDP socket dual-stack [::]:" + std::to_string(udp_port));
  if (auto t = nat64_detect()) say("data_plane: " + *t);
  set_socket_buffers(*sock, kSocketBuffer);
  auto [batch_send, batch_receive] = configure_udp_batching(*sock);
  disable_udp_connreset(*sock, log);
  std::optional<SocketAddr> reflexive = gather_reflexive_address(*sock, log);
  timeval tv{0, 200000};
  if (::setsockopt(sock->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error_text(errno);

  auto s = std::make_shared<DataPlaneShared>();
  s->private_key = private_key;
  WgPrivateKey pk;
  std::copy(private_key.begin(), private_key.end(), pk.begin());
  auto pub = wg_public_key_of(pk);
  wg::wipe(pk.data(), pk.size());
  std::copy(pub.begin(), pub.end(), s->public_key.begin());
  s->overlay_ipv6 = overlay_ipv6;
  s->overlay_ipv4 = overlay_ipv4;
  s->udp_port = udp_port;
  s->batch_send = batch_send;
  s->batch_receive = batch_receive;
  s->net_config = std::move(net_config);
  s->log = log;
  s->tun = std::move(tun);
  s->socket = sock;
  s->responder = std::make_unique<wg::InitiationResponder>(private_key);
  s->hooks = std::move(hooks);
  s->reflexive = reflexive;

  say(std::string("data_plane: udp batch — gso ") + (batch_send ? "on" : "off") + " / gro " +
      (batch_receive ? "on" : "off") + "");
  spawn_named("wg-tx", [s] { tun_transmit_loop(s); });
  spawn_named("wg-relay-local", [s] { relay_local_loop(s); });
  s->rx_running.store(true);
  spawn_named("wg-rx", [s] { udp_receive_loop(s); });
  spawn_named("wg-tun-write", [s] { tun_write_loop(s); });
  spawn_named("wg-maint", [s] { maintenance_thread(s); });
  {
    std::lock_guard lk(s->reflexive_mu);
    say("data_plane: started, UDP :" + std::to_string(udp_port) + ", reflexive " +
        (s->reflexive ? s->reflexive->to_string() : std::string("unknown (will retry)")));
  }
  return DataPlane(s);
}

}  // namespace torvane::quenlet
