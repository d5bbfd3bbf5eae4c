// The peer set: the wanted peers of a config list, the table and its host routes, status rows
// and network changes.
#include "quenlet/src/wireguard/data_plane.h"

#include <algorithm>
#include <set>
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

namespace {

// A new entry with its session (no X25519 yet: its first handshake initiation is made by the
// initiation threads).
PeerEntryPtr new_peer_entry(DataPlaneShared& s, const WantedPeer& want, DpInstant now) {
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
  return e;
}

constexpr size_t kInitiationBatch = 32;
constexpr size_t kInitiationThreads = 4;

// Makes the initiations of a batch of entries without the peers lock, stores them as the
// pending ones under it (counted in tx_hs_init when `counted`), and sends them once it is
// released. An entry that left, or whose session was rebuilt meanwhile, is passed over.
void initiate_batch(DataPlaneShared& s, const std::vector<PeerEntryPtr>& batch, bool counted) {
  struct Job {
    PeerEntryPtr entry;
    wg::SessionPtr session;
    std::optional<wg::Bytes> datagram;
  };
  struct Send {
    wg::Key key;
    std::vector<SocketAddr> endpoints;
    bool alive;
    wg::Bytes datagram;
  };
  std::vector<Job> jobs;
  jobs.reserve(batch.size());
  {
    MutexLock lk(s.peers_mu);
    for (auto& e : batch)
      if (!e->removed) jobs.push_back({e, e->session, std::nullopt});
  }
  for (Job& j : jobs) j.datagram = wg::session_handshake_initiation(*j.session);
  std::vector<Send> sends;
  sends.reserve(jobs.size());
  {
    MutexLock lk(s.peers_mu);
    const DpInstant now = DpClock::now();
    for (Job& j : jobs) {
      if (!j.datagram || j.entry->removed || j.entry->session != j.session) continue;
      if (counted && liveness_detail::is_initiation(*j.datagram)) ++j.entry->counters.tx_hs_init;
      store_pending_initiation(*j.entry, *j.datagram, now);
      sends.push_back({j.entry->public_key, j.entry->endpoints, peer_alive_now(*j.entry, now), std::move(*j.datagram)});
    }
  }
  const RelaySession relay = s.relay_snapshot();
  for (const Send& x : sends)
    send_on_peer_paths(*s.socket, relay, s, x.key, std::nullopt, x.endpoints, x.datagram, x.alive);
}

// One worker of the initiation queue: takes entries a batch at a time for initiate_batch. Ends
// when the queue is empty or the data plane stops.
void run_initiations(DataPlaneShared& s) {
  auto& q = s.initiations;
  std::vector<PeerEntryPtr> batch;
  for (;;) {
    batch.clear();
    {
      MutexLock lk(q.mu);
      while (batch.size() < kInitiationBatch && !q.todo.empty()) {
        if (auto e = q.todo.front().lock()) batch.push_back(std::move(e));
        q.todo.pop_front();
      }
      if (s.stop.load()) q.todo.clear();
      if (batch.empty() || s.stop.load()) {
        --q.workers;
        return;
      }
    }
    initiate_batch(s, batch, false);
  }
}

// Queues entries for their initiations and starts workers for them (up to a few; the caller
// works the queue itself when no thread can be started).
void queue_initiations(const DataPlaneSharedPtr& sp, std::vector<std::weak_ptr<PeerEntry>> entries) {
  if (entries.empty()) return;
  auto& q = sp->initiations;
  size_t start = 0;
  {
    MutexLock lk(q.mu);
    for (auto& e : entries) q.todo.push_back(std::move(e));
    const size_t want = std::min(kInitiationThreads, (q.todo.size() + kInitiationBatch - 1) / kInitiationBatch);
    if (want > q.workers) {
      start = want - q.workers;
      q.workers = want;
    }
  }
  bool work_here = false;
  for (size_t i = 0; i < start; ++i) {
    if (spawn_side(*sp, "wg-initiate", [sp] { run_initiations(*sp); })) continue;
    MutexLock lk(q.mu);
    if (--q.workers == 0 && !work_here) {
      q.workers = 1;
      work_here = true;
    }
  }
  if (work_here) run_initiations(*sp);
}

}  // namespace

void DataPlane::set_peers(const std::vector<DataPlanePeer>& configs, uint32_t own_virtual_id) {
  DataPlaneShared& s = *s_;
  std::vector<WantedPeer> wanted = build_wanted_peers(configs, own_virtual_id);
  // One list at a time: between the look at the table and its update only this call changes
  // which entries it holds and their addresses.
  MutexLock applying(s.set_peers_mu);

  // The table as it is, looked at under one short hold of the lock.
  std::vector<std::pair<PeerEntryPtr, uint32_t>> current;  // entry and its session index
  uint64_t session_changes;
  {
    MutexLock lk(s.peers_mu);
    current.reserve(s.peers.by_vid.size());
    for (const auto& [vid, e] : s.peers.by_vid) current.emplace_back(e, e->session_index);
    session_changes = s.peers.session_changes;
  }

  // Everything else is worked out without the lock: the old route sets (addresses change only
  // here), the entries to make, and the new table with its lookups.
  std::set<Ipv4Addr> old_v4, new_v4, own;
  std::set<Ipv6Addr> old_v6, new_v6;
  std::unordered_map<uint32_t, const PeerEntryPtr*> held;
  held.reserve(current.size());
  for (const auto& [e, index] : current) {
    extend_peer_ipv4_set(e->addresses, old_v4);
    extend_peer_ipv6_set(e->addresses, old_v6);
    held.emplace(e->virtual_id, &e);
  }
  PeerTable next;
  next.by_vid.reserve(wanted.size());
  std::vector<std::pair<PeerEntryPtr, const WantedPeer*>> kept;
  std::vector<std::weak_ptr<PeerEntry>> to_initiate;  // owed an initiation once the table is in
  const DpInstant made_at = DpClock::now();
  for (const auto& want : wanted) {
    if (next.by_vid.count(want.virtual_id)) continue;  // the first spec with a virtual id counts
    auto h = held.find(want.virtual_id);
    PeerEntryPtr e;
    if (h != held.end() && (*h->second)->public_key == want.public_key) {
      e = *h->second;
      kept.emplace_back(e, &want);
    } else {
      e = new_peer_entry(s, want, made_at);
      to_initiate.emplace_back(e);
    }
    next.by_key[want.public_key] = e;
    for (const auto& a : want.addresses) {
      if (!a.my_source_ipv4) next.route_v4.emplace(a.ipv4, e);
      next.route_v6.emplace(a.ipv6, e);
    }
    extend_peer_addr_set(want.addresses, own);
    next.by_vid.emplace(want.virtual_id, std::move(e));
  }
  {
    // Kept entries by the index they had at the look, new ones by their own.
    std::unordered_map<const PeerEntry*, uint32_t> index_of;
    index_of.reserve(current.size());
    for (const auto& [e, index] : current) index_of.emplace(e.get(), index);
    next.by_session.reserve(next.by_vid.size());
    for (const auto& [vid, e] : next.by_vid) {
      auto i = index_of.find(e.get());
      next.by_session[i != index_of.end() ? i->second : e->session_index] = e;
    }
  }
  own.insert(s.overlay_ipv4);
  for (const auto& want : wanted) {
    retain_known_ipv4(want.addresses, own, new_v4);
    extend_peer_ipv6_set(want.addresses, new_v6);
  }

  DpClock::time_point unlocked_at;
  size_t active = 0;
  std::vector<uint32_t> confirmed;
  {
    MutexLock lk(s.peers_mu);
    PeerTable& t = s.peers;
    // Entries no longer wanted, or wanted with another key, go.
    for (const auto& [vid, e] : t.by_vid) {
      auto n = next.by_vid.find(vid);
      if (n == next.by_vid.end() || n->second != e) e->removed = true;
    }
    const DpInstant now = DpClock::now();
    for (const auto& [ep, want] : kept) {
      PeerEntry& e = *ep;
      const bool differ = e.endpoints != want->endpoints;
      if (differ) {
        e.burst_attempts = 0;
        e.last_burst_at.reset();
        e.endpoints = want->endpoints;
      }
      e.addresses = want->addresses;
      e.live = want->live;
      if (differ && !e.current_endpoint && !e.endpoints.empty() && now - e.last_initiation_at >= 2s) {
        e.last_initiation_at = now;
        to_initiate.emplace_back(ep);
      }
    }
    // A session rebuilt since the look gave its entry a new index.
    if (t.session_changes != session_changes) {
      next.by_session.clear();
      for (const auto& [vid, e] : next.by_vid) next.by_session[e->session_index] = e;
    }
    next.session_changes = t.session_changes;
    std::swap(t, next);
    for (const auto& [vid, e] : t.by_vid)
      if (e->current_endpoint) confirmed.push_back(vid);
    active = t.by_vid.size();
    unlocked_at = DpClock::now();
  }
  s.log_line("data_plane: peer set updated, " + std::to_string(active) + " active (" +
             std::to_string(confirmed.size()) + " confirmed: [" + join_ids(confirmed) + "])");
  next = PeerTable{};  // the old table and the entries that left go here, outside the lock
  current.clear();
  held.clear();

  queue_initiations(s_, std::move(to_initiate));

  size_t changes = 0;
  for (const auto& a : old_v4) changes += !new_v4.count(a);
  for (const auto& a : new_v4) changes += !old_v4.count(a);
  for (const auto& a : old_v6) changes += !new_v6.count(a);
  for (const auto& a : new_v6) changes += !old_v6.count(a);
  if (s.net_config) {
    std::vector<Ipv4Addr> gone_v4;
    std::vector<Ipv6Addr> gone_v6;
    for (const auto& a : old_v4)
      if (!new_v4.count(a) && !own.count(a)) gone_v4.push_back(a);
    for (const auto& a : old_v6)
      if (!new_v6.count(a)) gone_v6.push_back(a);
    if (!gone_v4.empty() || !gone_v6.empty()) s.net_config->remove_peer_routes(gone_v4, gone_v6);
    std::vector<Ipv4Addr> come_v4;
    std::vector<Ipv6Addr> come_v6;
    for (const auto& a : new_v4)
      if (!old_v4.count(a)) come_v4.push_back(a);
    for (const auto& a : new_v6)
      if (!old_v6.count(a)) come_v6.push_back(a);
    if (!come_v4.empty() || !come_v6.empty())
      for (const auto& [a, error] : s.net_config->add_peer_routes(come_v4, s.overlay_ipv4, come_v6, s.overlay_ipv6))
        s.log_line(std::string(is_v4(a) ? "data_plane: add_peer_route " : "data_plane: add_peer_route_v6 ") +
                   to_string(a) + " failed: " + error);
  }
  if (changes) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(DpClock::now() - unlocked_at).count();
    s.log_line("data_plane: " + std::to_string(changes) + " peer route(s) synced in " + std::to_string(ms) + "ms");
  }
}

std::vector<PeerStatus> DataPlane::peer_status_rows() const {
  // Only the inputs are copied under the peers lock; the rows are made after it.
  MutexLock scratch(s_->status_scratch.mu);
  std::vector<PeerStatusInput>& inputs = s_->status_scratch.inputs;
  {
    MutexLock lk(s_->peers_mu);
    const size_t n = s_->peers.by_vid.size();
    if (inputs.capacity() > 2 * n + 64) std::vector<PeerStatusInput>().swap(inputs);  // the table shrank
    inputs.resize(n);
    PeerStatusInput* in = inputs.data();
    for (const auto& [vid, e] : s_->peers.by_vid) {
      in->virtual_id = e->virtual_id;
      in->last_handshake = e->last_rx_at;  // the freshness of a peer is its last accepted packet
      in->direct_at = e->last_direct_rx_at;
      in->relay_at = e->last_relay_rx_at;
      in->has_direct_endpoint = e->current_endpoint.has_value();
      in->relayed = e->relayed;
      in->traffic = e->counters;
      ++in;
    }
  }
  const DpInstant now = DpClock::now();
  std::vector<PeerStatus> rows;
  rows.reserve(inputs.size());
  for (const PeerStatusInput& in : inputs) rows.push_back(peer_status_row(in, now));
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
  // The paths are dropped under one hold; the initiations (their X25519 work) are made in
  // batches after it, so packets and status go on meanwhile.
  std::vector<PeerEntryPtr> owed;
  {
    MutexLock lk(s.peers_mu);
    owed.reserve(s.peers.by_vid.size());
    network_changed_peers(s.peers.by_vid, DpClock::now(), [&](const PeerEntryPtr& e) { owed.push_back(e); });
  }
  constexpr size_t kBatch = 256;
  std::vector<PeerEntryPtr> batch;
  for (size_t i = 0; i < owed.size() && !s.stop.load(); i += kBatch) {
    batch.assign(owed.begin() + static_cast<std::ptrdiff_t>(i),
                 owed.begin() + static_cast<std::ptrdiff_t>(std::min(owed.size(), i + kBatch)));
    initiate_batch(s, batch, true);
  }
  s.kick.store(true);
}

}  // namespace torvane::quenlet
