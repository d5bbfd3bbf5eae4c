// The peer set: the wanted peers of a config list, the table and its host routes, status rows
// and network changes.
#include "quenlet/src/wireguard/data_plane.h"

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_map>

#include "quenlet/src/net64.h"
#include "quenlet/src/wireguard/control_ops.h"
#include "quenlet/src/wireguard/data_plane_internal.h"
#include "quenlet/src/wireguard/data_plane_utils.h"
#include "quenlet/src/wireguard/maintenance.h"
#include "quenlet/src/wireguard/overlay.h"
#include "quenlet/src/wireguard/peer_addr_sets.h"

namespace torvane::quenlet {

using namespace dp_detail;
using namespace std::chrono_literals;

namespace {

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

std::string join_ids(const std::vector<uint32_t>& ids) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s;
}

}  // namespace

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

std::vector<WantedPeer> build_wanted_peers(const std::vector<DataPlanePeer>& configs, uint32_t own_virtual_id) {
  std::vector<WantedPeer> wanted;
  std::map<wg::Key, size_t> by_key;  // index into `wanted`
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
    auto [slot, fresh] = by_key.emplace(*key, wanted.size());
    if (!fresh) {
      WantedPeer* it = &wanted[slot->second];
      it->virtual_id = std::min(it->virtual_id, c.virtual_id);
      for (const auto& ep : eps)
        if (std::find(it->endpoints.begin(), it->endpoints.end(), ep) == it->endpoints.end())
          it->endpoints.push_back(ep);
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

// A new entry with its session and first handshake initiation (made without the table's
// lock: the X25519 work of a large peer set must not hold up the packet paths and the status).
PeerEntryPtr new_peer_entry(DataPlaneShared& s, const WantedPeer& want, DpInstant now,
                            std::optional<wg::Bytes>& initiation) {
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
  initiation = wg::session_handshake_initiation(*e->session);
  if (initiation) store_pending_initiation(*e, *initiation, now);
  return e;
}

void DataPlane::set_peers(const std::vector<DataPlanePeer>& configs, uint32_t own_virtual_id) {
  DataPlaneShared& s = *s_;
  std::vector<WantedPeer> wanted = build_wanted_peers(configs, own_virtual_id);
  std::unordered_map<uint32_t, const WantedPeer*> wanted_by_vid;
  for (const auto& w : wanted) wanted_by_vid.emplace(w.virtual_id, &w);

  // The entries to make: wanted peers the table lacks (or holds with another key).
  std::unordered_map<uint32_t, wg::Key> held;
  {
    MutexLock lk(s.peers_mu);
    for (const auto& [vid, e] : s.peers.by_vid) held.emplace(vid, e->public_key);
  }
  struct Made {
    PeerEntryPtr entry;
    std::optional<wg::Bytes> initiation;
  };
  std::unordered_map<uint32_t, Made> made;
  {
    std::vector<const WantedPeer*> todo;
    for (const auto& want : wanted) {
      auto h = held.find(want.virtual_id);
      if (h == held.end() || h->second != want.public_key) todo.push_back(&want);
    }
    // A large set is made on several threads (each entry's X25519 work is its own).
    std::vector<Made> out(todo.size());
    const DpInstant now = DpClock::now();
    auto make_range = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) out[i].entry = new_peer_entry(s, *todo[i], now, out[i].initiation);
    };
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t workers = std::min<size_t>({cores, 8, todo.size() / 256 + 1});
    if (workers <= 1) {
      make_range(0, todo.size());
    } else {
      std::vector<std::thread> threads;
      const size_t per = (todo.size() + workers - 1) / workers;
      for (size_t w = 1; w < workers; ++w)
        threads.emplace_back(make_range, std::min(w * per, todo.size()), std::min((w + 1) * per, todo.size()));
      make_range(0, std::min(per, todo.size()));
      for (auto& t : threads) t.join();
    }
    for (size_t i = 0; i < todo.size(); ++i) made.emplace(todo[i]->virtual_id, std::move(out[i]));
  }

  std::set<Ipv4Addr> old_v4, new_v4, own;
  std::set<Ipv6Addr> old_v6, new_v6;
  DpClock::time_point unlocked_at;
  // Sent once the lock is released: first initiations of new entries, and new initiations to
  // entries whose endpoints changed (made after the lock, stored under it again).
  std::vector<std::pair<PeerEntryPtr, wg::Bytes>> to_send;
  std::vector<PeerEntryPtr> to_initiate;
  RelaySession relay = s.relay_snapshot();
  {
    MutexLock lk(s.peers_mu);
    auto& t = s.peers;
    for (const auto& [vid, e] : t.by_vid) {
      extend_peer_ipv4_set(e->addresses, old_v4);
      extend_peer_ipv6_set(e->addresses, old_v6);
    }
    // Entries no longer wanted, or wanted with another key, go.
    for (auto it = t.by_vid.begin(); it != t.by_vid.end();) {
      auto want = wanted_by_vid.find(it->first);
      if (want == wanted_by_vid.end() || want->second->public_key != it->second->public_key) {
        it->second->removed = true;
        it = t.by_vid.erase(it);
      } else {
        ++it;
      }
    }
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
          to_initiate.push_back(it->second);
        }
        continue;
      }
      auto m = made.find(want.virtual_id);
      if (m == made.end()) {
        // The table changed since it was looked at (another peer list came in between).
        Made fresh;
        fresh.entry = new_peer_entry(s, want, now, fresh.initiation);
        m = made.emplace(want.virtual_id, std::move(fresh)).first;
      }
      if (m->second.initiation) to_send.emplace_back(m->second.entry, std::move(*m->second.initiation));
      t.by_vid.emplace(want.virtual_id, std::move(m->second.entry));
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
  made.clear();  // entries that lost a race are dropped here, outside the lock

  if (!to_initiate.empty()) {
    std::vector<std::pair<PeerEntryPtr, wg::Bytes>> renewed;
    for (const auto& e : to_initiate)
      if (auto d = wg::session_handshake_initiation(*e->session)) renewed.emplace_back(e, std::move(*d));
    const DpInstant now = DpClock::now();
    MutexLock lk(s.peers_mu);
    for (auto& [e, d] : renewed) {
      if (e->removed) continue;
      store_pending_initiation(*e, d, now);
      to_send.emplace_back(e, std::move(d));
    }
  }
  // Where each initiation goes, read under one hold of the lock (a later peer list may
  // replace an entry's endpoints, which only changes where this one initiation goes).
  struct Send {
    wg::Key key;
    std::vector<SocketAddr> endpoints;
    bool alive;
    wg::Bytes datagram;
  };
  std::vector<Send> sends;
  sends.reserve(to_send.size());
  {
    MutexLock lk(s.peers_mu);
    const DpInstant now = DpClock::now();
    for (auto& [e, d] : to_send)
      if (!e->removed) sends.push_back({e->public_key, e->endpoints, peer_alive_now(*e, now), std::move(d)});
  }
  to_send.clear();
  for (const Send& x : sends)
    send_on_peer_paths(*s.socket, relay, s, x.key, std::nullopt, x.endpoints, x.datagram, x.alive);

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
        if (auto st = s.net_config->add_peer_route(a, s.overlay_ipv4); !st.ok())
          s.log_line("data_plane: add_peer_route " + to_string(a) + " failed: " + st.error());
    for (const auto& a : new_v6)
      if (!old_v6.count(a))
        if (auto st = s.net_config->add_peer_route_v6(a, s.overlay_ipv6); !st.ok())
          s.log_line("data_plane: add_peer_route_v6 " + to_string(a) + " failed: " + st.error());
  }
  if (changes) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(DpClock::now() - unlocked_at).count();
    s.log_line("data_plane: " + std::to_string(changes) + " peer route(s) synced in " + std::to_string(ms) + "ms");
  }
}

std::vector<PeerStatus> DataPlane::peer_status_rows() const {
  std::vector<PeerStatus> rows;
  MutexLock lk(s_->peers_mu);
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
    (void)spawn_side(s, "net64-refresh", [log] {
      if (auto t = nat64_detect(); t && log) log("data_plane: " + *t);
    });
  }
  PeerPassOps ops{s, s.relay_snapshot()};
  {
    MutexLock lk(s.peers_mu);
    network_changed_peers(s.peers.by_vid, ops, DpClock::now());
  }
  s.kick.store(true);
}

}  // namespace torvane::quenlet
