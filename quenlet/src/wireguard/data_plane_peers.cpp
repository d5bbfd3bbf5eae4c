// The peer set: the wanted peers of a config list, the table and its host routes, status rows
// and network changes.
#include "quenlet/src/wireguard/data_plane.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "common/huge_pages.h"
#include "quenlet/src/net64.h"
#include "quenlet/src/wireguard/control_ops.h"
#include "quenlet/src/wireguard/data_plane_internal.h"
#include "quenlet/src/wireguard/data_plane_utils.h"
#include "quenlet/src/wireguard/maintenance.h"
#include "quenlet/src/wireguard/object_block.h"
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

bool KeyLess::operator()(const wg::Key& a, const wg::Key& b) const {
  for (size_t i = 0; i < a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  return false;
}

void PeerTable::reindex() {
  by_session.clear();
  by_key.clear();
  route_v4.clear();
  route_v6.clear();
  for (auto& [vid, e] : by_vid) {
    by_session[e->session_index] = e;
    by_key.add(e->public_key, e);
    for (const auto& a : e->addresses) {
      if (!a.my_source_ipv4) route_v4.add(a.ipv4, e);
      route_v6.add(a.ipv6, e);
    }
  }
  by_key.seal();
  route_v4.seal();
  route_v6.seal();
}

std::vector<WantedPeer> build_wanted_peers(const std::vector<DataPlanePeer>& configs, uint32_t own_virtual_id) {
  // The usable configs with their keys, and for each the first usable config of its key, found
  // by sorting (configs of one key are merged into the first one's wanted peer).
  struct Usable {
    wg::Key key;
    uint32_t config;
  };
  std::vector<Usable> usable;
  usable.reserve(configs.size());
  for (size_t i = 0; i < configs.size(); ++i) {
    const auto& c = configs[i];
    if (c.virtual_id == own_virtual_id) continue;
    if (auto key = parse_key_hex(c.wg_public_key)) usable.push_back({*key, static_cast<uint32_t>(i)});
  }
  std::vector<uint32_t> order(usable.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const KeyLess less;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (less(usable[a].key, usable[b].key)) return true;
    return !less(usable[b].key, usable[a].key) && a < b;
  });
  std::vector<uint32_t> first(usable.size());
  for (size_t j = 0, g = 0; j < order.size(); ++j) {
    if (less(usable[order[g]].key, usable[order[j]].key)) g = j;
    first[order[j]] = order[g];
  }

  std::vector<WantedPeer> wanted;
  wanted.reserve(usable.size());
  std::vector<uint32_t> slot(usable.size());  // index into `wanted` of a first config
  // The endpoints a merged peer has so far, made when its key's second config comes.
  std::unordered_map<uint32_t, std::unordered_set<SocketAddr, SocketAddrHash>> merged_endpoints;
  for (size_t u = 0; u < usable.size(); ++u) {
    const DataPlanePeer& c = configs[usable[u].config];
    std::vector<SocketAddr> eps;
    eps.reserve(c.endpoints.size());
    for (const auto& t : c.endpoints)
      if (auto a = SocketAddr::parse(t)) eps.push_back(*a);
    PeerAddress addr;
    if (c.my_source_ipv4)
      if (auto a = parse_ipv4(*c.my_source_ipv4); a && !a->is_unspecified()) addr.my_source_ipv4 = *a;
    addr.ipv4 = overlay_ipv4_or_default(c.ipv4, c.virtual_id);
    addr.ipv6 = overlay_ula_address(c.virtual_id);
    if (first[u] != u) {
      WantedPeer* it = &wanted[slot[first[u]]];
      it->virtual_id = std::min(it->virtual_id, c.virtual_id);
      auto [seen, made] = merged_endpoints.try_emplace(slot[first[u]]);
      if (made) seen->second.insert(it->endpoints.begin(), it->endpoints.end());
      for (const auto& ep : eps)
        if (seen->second.insert(ep).second) it->endpoints.push_back(ep);
      it->addresses.push_back(addr);
      it->live = it->live || c.live;
    } else {
      slot[u] = static_cast<uint32_t>(wanted.size());
      WantedPeer& w = wanted.emplace_back();
      w.endpoints = std::move(eps);
      w.addresses.push_back(addr);
      w.public_key = usable[u].key;
      w.virtual_id = c.virtual_id;
      w.live = c.live;
    }
  }
  return wanted;
}

namespace {

// Where the entries and sessions of one peer list are made: blocks of their own once there are
// many of them, the heap else.
struct EntryMemory {
  static constexpr size_t kBlockFrom = 4096;  // two huge pages and more
  BlockAllocator<PeerEntry> entries{nullptr};
  BlockAllocator<wg::Session> sessions{nullptr};

  explicit EntryMemory(size_t expected) {
    if (expected < kBlockFrom) return;
    constexpr size_t kHeader = 64;  // a shared object's count block, rounded up
    entries.block = ObjectBlock::make(expected * (sizeof(PeerEntry) + kHeader));
    sessions.block = ObjectBlock::make(expected * (sizeof(wg::Session) + kHeader));
  }
};

// A new entry with its session (no X25519 yet: its first handshake initiation is made by the
// initiation threads).
PeerEntryPtr new_peer_entry(DataPlaneShared& s, EntryMemory& memory, WantedPeer&& want, DpInstant now) {
  auto e = std::allocate_shared<PeerEntry>(memory.entries);
  e->session_index = s.take_session_index();
  e->session = wg::session_new_with(memory.sessions, s.private_key, want.public_key, e->session_index);
  e->public_key = want.public_key;
  e->virtual_id = want.virtual_id;
  e->addresses = std::move(want.addresses);
  e->endpoints = std::move(want.endpoints);
  e->live = want.live;
  e->last_initiation_at = now;
  e->session_since = now;
  return e;
}

// The status read's copy of the table is sized as the table changes size, by set_peers, so that
// the next read neither waits for fresh memory nor takes its page faults under the peers lock.
// Whether the status copy's memory suits a table of `peers` rows: large enough, not far larger.
bool scratch_fits(size_t capacity, size_t peers) { return capacity >= peers && capacity <= 2 * peers + 64; }

void size_status_scratch(DataPlaneShared& s, size_t peers) {
  std::vector<PeerStatusInput> fresh;
  {
    MutexLock lk(s.status_scratch.mu);
    if (scratch_fits(s.status_scratch.inputs.capacity(), peers)) return;
  }
  reserve_touched(fresh, peers);
  MutexLock lk(s.status_scratch.mu);
  s.status_scratch.inputs.swap(fresh);  // the old buffer goes with `fresh`, after the lock
}

constexpr size_t kInitiationBatch = 32;
constexpr size_t kInitiationThreads = 4;
// Queues this long are worked by threads of lower priority.
constexpr size_t kBulkInitiations = 1024;
constexpr int kBulkInitiationNice = 10;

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
    let_readers_in(s);
    MutexLock lk(s.peers_mu);
    for (auto& e : batch)
      if (!e->removed) jobs.push_back({e, e->session, std::nullopt});
  }
  for (Job& j : jobs) j.datagram = wg::session_handshake_initiation(*j.session);
  std::vector<Send> sends;
  sends.reserve(jobs.size());
  {
    let_readers_in(s);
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
  bool bulk = false;
  {
    MutexLock lk(q.mu);
    for (auto& e : entries) q.todo.push_back(std::move(e));
    bulk = q.todo.size() >= kBulkInitiations;
    const size_t want = std::min(kInitiationThreads, (q.todo.size() + kInitiationBatch - 1) / kInitiationBatch);
    if (want > q.workers) {
      start = want - q.workers;
      q.workers = want;
    }
  }
  bool work_here = false;
  for (size_t i = 0; i < start; ++i) {
    if (spawn_side(*sp, "wg-initiate", [sp, bulk] {
          // A large list's handshakes are background work: they yield the CPU to the packet
          // paths and to IPC answers (this thread only).
          if (bulk) (void)setpriority(PRIO_PROCESS, 0, kBulkInitiationNice);
          run_initiations(*sp);
        }))
      continue;
    MutexLock lk(q.mu);
    if (--q.workers == 0 && !work_here) {
      q.workers = 1;
      work_here = true;
    }
  }
  if (work_here) run_initiations(*sp);
}

}  // namespace

namespace {

// Addresses gathered in any order, then sorted once (repeats dropped) and looked up by binary
// search: the route sets of a peer list.
template <class T>
struct AddrSet {
  std::vector<T> v;
  void insert(const T& a) { v.push_back(a); }
  void seal() {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }
  size_t count(const T& a) const { return std::binary_search(v.begin(), v.end(), a) ? 1 : 0; }
};

// What of `a` is not in `b` (both sealed), in order.
template <class T>
std::vector<T> only_in(const AddrSet<T>& a, const AddrSet<T>& b) {
  std::vector<T> out;
  std::set_difference(a.v.begin(), a.v.end(), b.v.begin(), b.v.end(), std::back_inserter(out));
  return out;
}

}  // namespace

void DataPlane::set_peers(const std::vector<DataPlanePeer>& configs, uint32_t own_virtual_id) {
  DataPlaneShared& s = *s_;
  std::vector<WantedPeer> wanted = build_wanted_peers(configs, own_virtual_id);
  // One list at a time: between the look at the table and its update only this call changes
  // which entries it holds and their addresses.
  MutexLock applying(s.set_peers_mu);

  // The table as it is, looked at under one short hold of the lock.
  struct Held {
    PeerEntryPtr entry;
    uint32_t index;  // its session index at the look
  };
  std::vector<Held> current;
  uint64_t session_changes;
  {
    MutexLock lk(s.peers_mu);
    current.reserve(s.peers.by_vid.size());
    for (const auto& [vid, e] : s.peers.by_vid) current.push_back({e, e->session_index});
    session_changes = s.peers.session_changes;
  }

  // Everything else is worked out without the lock: the old route sets (addresses change only
  // here), the entries to make, and the new table with its lookups.
  AddrSet<Ipv4Addr> old_v4, new_v4, own;
  AddrSet<Ipv6Addr> old_v6, new_v6;
  for (const Held& h : current) {
    extend_peer_ipv4_set(h.entry->addresses, old_v4);
    extend_peer_ipv6_set(h.entry->addresses, old_v6);
  }
  old_v4.seal();
  old_v6.seal();
  std::sort(current.begin(), current.end(),
            [](const Held& a, const Held& b) { return a.entry->virtual_id < b.entry->virtual_id; });
  auto held = [&](uint32_t vid) -> const Held* {
    auto it = std::lower_bound(current.begin(), current.end(), vid,
                               [](const Held& h, uint32_t v) { return h.entry->virtual_id < v; });
    return it != current.end() && it->entry->virtual_id == vid ? &*it : nullptr;
  };
  // The new route sets take every wanted address, read before new entries take theirs.
  std::vector<Ipv4Addr> routed_v4;  // addresses without my_source_ipv4
  for (const auto& want : wanted) {
    extend_peer_ipv6_set(want.addresses, new_v6);
    for (const auto& a : want.addresses)
      if (!a.my_source_ipv4) routed_v4.push_back(a.ipv4);
  }
  new_v6.seal();

  PeerTable next;
  next.by_vid.reserve(wanted.size());
  next.by_session.reserve(wanted.size());
  next.by_key.reserve(wanted.size());
  next.route_v4.reserve(routed_v4.size());
  next.route_v6.reserve(wanted.size());
  std::vector<std::pair<PeerEntryPtr, const WantedPeer*>> kept;
  std::vector<std::weak_ptr<PeerEntry>> to_initiate;  // owed an initiation once the table is in
  const DpInstant made_at = DpClock::now();
  EntryMemory memory(static_cast<size_t>(std::count_if(wanted.begin(), wanted.end(), [&](const WantedPeer& w) {
    const Held* h = held(w.virtual_id);
    return !h || h->entry->public_key != w.public_key;
  })));
  for (auto& want : wanted) {
    if (next.by_vid.count(want.virtual_id)) continue;  // the first spec with a virtual id counts
    extend_peer_addr_set(want.addresses, own);
    const Held* h = held(want.virtual_id);
    PeerEntryPtr e;
    uint32_t index;  // kept entries by the index they had at the look, new ones by their own
    const bool keep = h && h->entry->public_key == want.public_key;
    if (keep) {
      e = h->entry;
      index = h->index;
      kept.emplace_back(e, &want);
    } else {
      e = new_peer_entry(s, memory, std::move(want), made_at);
      index = e->session_index;
      to_initiate.emplace_back(e);
    }
    next.by_key.add(e->public_key, e);
    for (const auto& a : keep ? want.addresses : e->addresses) {
      if (!a.my_source_ipv4) next.route_v4.add(a.ipv4, e);
      next.route_v6.add(a.ipv6, e);
    }
    next.by_session[index] = e;
    next.by_vid.emplace(e->virtual_id, std::move(e));
  }
  next.by_key.seal();
  next.route_v4.seal();
  next.route_v6.seal();
  own.insert(s.overlay_ipv4);
  own.seal();
  for (const auto& a : routed_v4)
    if (!own.count(a)) new_v4.insert(a);
  new_v4.seal();

  size_status_scratch(s, next.by_vid.size());  // before the table is in, for the first read after it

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

  queue_initiations(s_, std::move(to_initiate));

  std::vector<Ipv4Addr> gone_v4 = only_in(old_v4, new_v4), come_v4 = only_in(new_v4, old_v4);
  std::vector<Ipv6Addr> gone_v6 = only_in(old_v6, new_v6), come_v6 = only_in(new_v6, old_v6);
  const size_t changes = gone_v4.size() + come_v4.size() + gone_v6.size() + come_v6.size();
  if (s.net_config) {
    std::erase_if(gone_v4, [&](const Ipv4Addr& a) { return own.count(a) != 0; });
    if (!gone_v4.empty() || !gone_v6.empty()) s.net_config->remove_peer_routes(gone_v4, gone_v6);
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
  std::vector<PeerStatus> rows;
  peer_status_rows(rows);
  return rows;
}

void DataPlane::peer_status_rows(std::vector<PeerStatus>& rows) const {
  // Only the inputs are copied under the peers lock, into memory made ready before it; the rows
  // are made after it.
  MutexLock scratch(s_->status_scratch.mu);
  std::vector<PeerStatusInput>& inputs = s_->status_scratch.inputs;
  for (;;) {
    ++s_->peers_readers_waiting;
    MutexLock lk(s_->peers_mu);
    --s_->peers_readers_waiting;
    const size_t n = s_->peers.by_vid.size();
    if (!scratch_fits(inputs.capacity(), n)) {  // the table grew or shrank
      lk.unlock();
      reserve_touched(inputs, n);
      continue;
    }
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
    break;
  }
  const DpInstant now = DpClock::now();
  rows.clear();
  if (rows.capacity() < inputs.size()) reserve_touched(rows, inputs.size());
  for (const PeerStatusInput& in : inputs) rows.push_back(peer_status_row(in, now));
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
