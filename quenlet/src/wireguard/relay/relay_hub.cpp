/*
 * Keeps the registrations of relayed devices and turns a datagram between two keys into a Deliver
 * frame on the right way out: the local queue, a TCP session's queue or a UDP send. The allowlist
 * admits a registration, forwarding checks the pair again, and later traffic renews the timestamp
 * that expire tests. The map from UDP address to key must be kept in step whenever a registration
 * is replaced or removed. RelayUdpBatch gathers frames outside the hub, so its user has to flush
 * it after the last add.
 */
#include "quenlet/src/wireguard/relay/relay_hub.h"

#include <cstring>
#include <vector>

#include "quenlet/src/net64.h"
#include "quenlet/src/wireguard/relay/relay_frames.h"
#include "quenlet/src/wireguard/udp_batch.h"

namespace torvane::quenlet {

namespace {

// Own devices, shared devices and peers named in some grant may register. The last case scans the
// grants, because that map is keyed by the shared device.
bool key_allowed(const RelayAllowlist& l, const RelayKey& k) {
  if (l.own.count(k) || l.grants.count(k)) return true;
  for (const auto& [device, peers] : l.grants)
    if (peers.count(k)) return true;
  return false;
}

constexpr size_t kMaxUdpBatch = 32;

}  // namespace

void RelayUdpBatch::add(const SocketAddr& to, const RelayKey& src, std::span<const uint8_t> datagram) {
  const size_t n = kKeyedFrameOverhead + datagram.size();
  // A segmented send needs equal lengths up to its last frame, so a longer frame, another address
  // or anything after a shorter frame starts a new run. Datagrams of 100, 100 and 60 bytes give a
  // segment of 137; the third frame, 97 bytes, closes the run.
  if (count && (closed || count >= kMaxUdpBatch || n > segment || !(*dest == to))) flush();
  if (!count) {
    dest = to;
    segment = n;
  }
  append_deliver_frame(buf, src, datagram);
  ++count;
  if (n < segment) closed = true;
}

void RelayUdpBatch::flush() {
  if (count && udp) udp->send_run(segmentation, *dest, buf.data(), buf.size(), segment);  // errors ignored
  buf.clear();
  count = 0;
  closed = false;
}

void RelayHub::attach_local(const RelayKey& own_key, RelayFrameQueuePtr sink) {
  own_key_ = own_key;
  local_sink_ = std::move(sink);
}

bool RelayHub::allowed(const RelayKey& key) const { return allowlist_ && key_allowed(*allowlist_, key); }

// A grant counts in both directions, so a peer's replies reach the shared device. Two peers listed
// under the same grant do not become a pair through it.
bool RelayHub::pair_allowed(const RelayKey& src, const RelayKey& dst) const {
  if (!allowlist_) return false;
  const auto& l = *allowlist_;
  if (l.own.count(src) && l.own.count(dst)) return true;
  if (auto g = l.grants.find(src); g != l.grants.end() && g->second.count(dst)) return true;
  if (auto g = l.grants.find(dst); g != l.grants.end() && g->second.count(src)) return true;
  return false;
}

void RelayHub::remove(const RelayKey& key) {
  auto it = registrations_.find(key);
  if (it == registrations_.end()) return;
  if (const auto* a = std::get_if<SocketAddr>(&it->second.endpoint)) {
    auto ai = addresses_.find(*a);
    // Another key may have registered from this address since; its reverse entry must survive.
    if (ai != addresses_.end() && ai->second == key) addresses_.erase(ai);
  }
  registrations_.erase(it);
}

void RelayHub::set_registration(const RelayKey& key, RelayRegistration reg) {
  auto it = registrations_.find(key);
  if (it != registrations_.end()) {
    if (const auto* a = std::get_if<SocketAddr>(&it->second.endpoint)) {
      auto ai = addresses_.find(*a);
      if (ai != addresses_.end() && ai->second == key) addresses_.erase(ai);
    }
    it->second = std::move(reg);
  } else {
    registrations_.emplace(key, std::move(reg));
  }
}

bool RelayHub::replace_allowlist(RelayAllowlist next) {
  std::vector<RelayKey> gone;
  for (const auto& [k, r] : registrations_)
    if (!key_allowed(next, k)) gone.push_back(k);
  // Removal waits until the scan is over, since remove erases from the map being walked.
  for (const auto& k : gone) remove(k);
  bool changed = !allowlist_ || !(*allowlist_ == next);
  allowlist_ = std::move(next);
  return changed;
}

bool RelayHub::register_udp(const RelayKey& key, const SocketAddr& addr, HubInstant now) {
  if (!allowed(key)) return false;
  // This must precede the write to addresses_: when a key registers again from the same address,
  // set_registration erases the old reverse entry, which would otherwise be the one just written.
  set_registration(key, {addr, now});
  // The address belongs to this key now; a key it named before loses its reverse entry but
  // keeps its registration until it expires or registers again.
  addresses_[addr] = key;
  return true;
}

bool RelayHub::register_tcp(const RelayKey& key, uint64_t connection_id, RelayFrameQueuePtr sender, HubInstant now) {
  if (!allowed(key)) return false;
  set_registration(key, {RelayTcpEndpoint{connection_id, std::move(sender)}, now});
  return true;
}

void RelayHub::unregister_tcp(const RelayKey& key, uint64_t connection_id) {
  auto it = registrations_.find(key);
  if (it == registrations_.end()) return;
  const auto* t = std::get_if<RelayTcpEndpoint>(&it->second.endpoint);
  // The id keeps a session that ends late from dropping a newer registration of the same key. TCP
  // registrations have no reverse entry to clean up.
  if (t && t->connection_id == connection_id) registrations_.erase(it);
}

std::optional<RelayKey> RelayHub::key_for_address(const SocketAddr& addr) const {
  auto it = addresses_.find(addr);
  if (it == addresses_.end()) return std::nullopt;
  return it->second;
}

void RelayHub::touch_address(const SocketAddr& addr, HubInstant now) {
  auto k = key_for_address(addr);
  if (k) touch_key(*k, now);
}

void RelayHub::touch_key(const RelayKey& key, HubInstant now) {
  auto it = registrations_.find(key);
  if (it != registrations_.end()) it->second.at = now;
}

bool RelayHub::forward(const RelayKey& src, const RelayKey& dst, std::span<const uint8_t> datagram, const UdpBind* udp,
                       RelayUdpBatch* batch) {
  if (!pair_allowed(src, dst)) {
    ++refused_;
    return false;
  }
  // UDP destinations leave here before a frame is built, because the batch writes it straight into
  // its own buffer. Local and TCP destinations fall through.
  if (batch && !(local_sink_ && dst == own_key_)) {
    auto it = registrations_.find(dst);
    if (it == registrations_.end()) return false;
    if (const auto* a = std::get_if<SocketAddr>(&it->second.endpoint)) {
      batch->add(*a, src, datagram);
      return true;
    }
  }
  auto frame = build_deliver_frame(src, datagram);
  if (local_sink_ && dst == own_key_) {
    // True means a destination was found; a failed push is not reported.
    local_sink_->try_push(std::move(frame));
    return true;
  }
  auto it = registrations_.find(dst);
  if (it == registrations_.end()) return false;
  if (const auto* t = std::get_if<RelayTcpEndpoint>(&it->second.endpoint)) {
    if (t->sender) t->sender->try_push(std::move(frame));
    return true;
  }
  const auto& addr = std::get<SocketAddr>(it->second.endpoint);
  if (udp) udp->send_to(frame.data(), frame.size(), nat64_map_target(addr));
  return true;
}

bool RelayHub::send_own(const RelayKey& dst, std::span<const uint8_t> datagram, const UdpBind* udp) {
  // Checked before forward, so an unregistered destination does not raise the refused count.
  if (!local_sink_ || !registrations_.count(dst)) return false;
  return forward(own_key_, dst, datagram, udp);
}

void RelayHub::expire(std::chrono::seconds age, HubInstant now) {
  std::vector<RelayKey> gone;
  for (const auto& [k, r] : registrations_)
    if (now - r.at > age) gone.push_back(k);
  for (const auto& k : gone) remove(k);
}

}  // namespace torvane::quenlet
