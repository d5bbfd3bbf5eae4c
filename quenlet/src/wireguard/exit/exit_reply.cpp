/*
 * Sends packets from the exit NAT back to the peers they belong to, a batch at a time.
 * Destinations and recorded vids are read under the source_routes lock, then peers, sessions and
 * paths under the peers lock, and the packets are encrypted and sent with neither held. Slot i of
 * `routed` and `paths` belongs to packet i throughout, and a set session marks a packet that has a
 * peer. When batch sending is on, neighbouring datagrams for the same path are gathered in a
 * ReplyRun.
 */
#include "quenlet/src/wireguard/exit/exit_reply.h"

#include <cstring>

#include "quenlet/src/wireguard/data_plane_internal.h"
#include "quenlet/src/wireguard/data_plane_utils.h"
#include "quenlet/src/wireguard/udp_batch.h"

namespace torvane::quenlet {

// The length is tested before the version nibble is read, so an empty packet is never touched. A
// first byte of 0x45 gives 4 and needs 20 bytes, 0x60 gives 6 and needs 40; a 30-byte IPv6 packet
// yields nothing.
std::optional<IpAddr> reply_destination(std::span<const uint8_t> pkt) {
  if (pkt.size() >= 20 && (pkt[0] >> 4) == 4) {
    Ipv4Addr a;
    std::memcpy(a.octets.data(), pkt.data() + 16, 4);
    return a;
  }
  if (pkt.size() >= 40 && (pkt[0] >> 4) == 6) {
    Ipv6Addr a;
    std::memcpy(a.bytes.data(), pkt.data() + 24, 16);
    return a;
  }
  return std::nullopt;
}

bool reply_sampled(uint64_t n) { return n <= 5 || n % 50 == 0; }

// Call with the peers lock held. A recorded vid wins without a look at the peer's addresses; one
// that has left the table falls through to the address scan. Null when that finds nobody.
PeerEntryPtr choose_reply_peer(const PeerTable& t, const std::optional<uint32_t>& via_vid, const IpAddr& dst) {
  if (via_vid) {
    if (auto it = t.by_vid.find(*via_vid); it != t.by_vid.end()) return it->second;
  }
  for (const auto& [vid, e] : t.by_vid) {
    for (const auto& a : e->addresses) {
      if (const auto* v4 = std::get_if<Ipv4Addr>(&dst); v4 && a.ipv4 == *v4) return e;
      if (const auto* v6 = std::get_if<Ipv6Addr>(&dst); v6 && a.ipv6 == *v6) return e;
    }
  }
  return nullptr;
}

namespace {

struct RoutedReply {
  uint64_t n = 0;
  bool logged = false;
  std::optional<IpAddr> dst;
  std::optional<uint32_t> via_vid;
  PeerEntryPtr peer;
  wg::SessionPtr session;
  size_t size = 0;  // of the datagram, once encapsulated
};

// What a reply needs of its peer, taken under the peers lock.
struct ReplyPath {
  uint32_t vid = 0;
  std::optional<SocketAddr> endpoint;
  std::vector<SocketAddr> candidates;  // only without an endpoint
  wg::Key key{};
  bool alive = false;
  // Key and candidates need no comparison: a batch's paths are filled under one hold of the peers
  // lock, so equal vids have equal ones. `alive` is compared because the clock is read anew for
  // each packet.
  bool same_as(const ReplyPath& o) const { return vid == o.vid && endpoint == o.endpoint && alive == o.alive; }
};

std::string sent_line(const RoutedReply& r, const ReplyPath& p, bool has_relay) {
  return "usernat: reply #" + std::to_string(r.n) + " -> vid " + std::to_string(p.vid) + " (" + std::to_string(r.size) +
         " B) dst " + to_string(*r.dst) +
         " (confirmed=" + (p.endpoint ? p.endpoint->to_string() : std::string("none")) +
         ", relay=" + (has_relay ? "true" : "false") + ")";
}

// Datagrams for one path, of one size but for a shorter last one, that leave together.
class ReplyRun {
 public:
  ReplyRun(DataPlaneShared& s, const RelaySession& relay, bool has_relay)
      : s_(s), relay_(relay), has_relay_(has_relay) {}
  // Whether a datagram of `size` bytes for `p` may join the run.
  bool fits(const ReplyPath& p, size_t size) const { return run_.takes(size) && path_->same_as(p); }
  // Keeps pointers to `p` and `r`, not copies, so both must stay in place until the flush.
  void add(const ReplyPath& p, const RoutedReply& r, const wg::Bytes& d) {
    if (run_.empty()) path_ = &p;
    run_.add(d);
    if (r.logged) logged_.push_back(&r);
  }
  void flush() {
    if (run_.empty()) return;
    const ReplyPath& p = *path_;
    run_.send(s_, relay_, p.endpoint, p.key, p.candidates, p.alive);
    for (const RoutedReply* r : logged_) s_.log_line(sent_line(*r, p, has_relay_));
    logged_.clear();
  }

 private:
  DataPlaneShared& s_;
  const RelaySession& relay_;
  bool has_relay_;
  const ReplyPath* path_ = nullptr;
  SegmentRun run_;
  std::vector<const RoutedReply*> logged_;
};

}  // namespace

void usernat_route_replies(ExitReplyContext& ctx, std::span<const std::span<const uint8_t>> pkts) {
  auto plane = ctx.plane.lock();
  if (!plane) return;
  DataPlaneShared& s = *plane;
  // Only the NAT's pump calls this: its buffers stay from one batch to the next.
  thread_local std::vector<RoutedReply> routed;
  thread_local std::vector<ReplyPath> paths;
  // Every `routed` slot is reset, but `paths` slots keep values from earlier batches, so paths[i]
  // may be read only when routed[i].session is set.
  routed.assign(pkts.size(), RoutedReply{});
  paths.resize(pkts.size());
  {
    auto held = s.exit.source_routes.lock();
    const auto& routes = *held;
    for (size_t i = 0; i < pkts.size(); ++i) {
      routed[i].dst = reply_destination(pkts[i]);
      if (!routed[i].dst) continue;
      if (auto it = routes.find(*routed[i].dst); it != routes.end()) routed[i].via_vid = it->second;
    }
  }
  std::vector<std::string> lines;
  {
    MutexLock lk(s.peers_mu);
    for (size_t i = 0; i < pkts.size(); ++i) {
      RoutedReply& r = routed[i];
      if (!r.dst) continue;
      // Replies of one flow come together: the peer of the previous one is reused.
      if (i > 0 && routed[i - 1].dst == r.dst && routed[i - 1].via_vid == r.via_vid)
        r.peer = routed[i - 1].peer;
      else
        r.peer = choose_reply_peer(s.peers, r.via_vid, *r.dst);
      // fetch_add returns the old value, so the first reply is number 1. Replies without a peer
      // are counted too, those without a readable destination are not.
      r.n = ctx.replies->fetch_add(1) + 1;
      r.logged = reply_sampled(r.n);
      if (!r.peer) {
        if (r.logged)
          lines.push_back("usernat: reply #" + std::to_string(r.n) + " DROPPED — no peer route for dst " +
                          to_string(*r.dst) +
                          " (via_vid=" + (r.via_vid ? std::to_string(*r.via_vid) : std::string("none")) + ")");
        continue;
      }
      const PeerEntry& e = *r.peer;
      // Holding the session itself keeps it usable after the unlock, even if the liveness pass
      // gives the peer a new one meanwhile.
      r.session = e.session;
      ReplyPath& p = paths[i];
      p.vid = e.virtual_id;
      p.endpoint = e.current_endpoint;
      p.candidates.clear();
      if (!p.endpoint) p.candidates = e.endpoints;
      p.key = e.public_key;
      p.alive = dp_detail::peer_alive_now(e, DpClock::now());
    }
  }
  // The drop lines were gathered so that the log sink is not called under the peers lock.
  for (const auto& l : lines) s.log_line(l);

  RelaySession relay = s.relay_snapshot();
  const bool has_relay = !std::holds_alternative<std::monostate>(relay);
  ReplyRun run(s, relay, has_relay);
  for (size_t i = 0; i < pkts.size(); ++i) {
    RoutedReply& r = routed[i];
    if (!r.session) continue;
    auto d = wg::session_encapsulate(*r.session, pkts[i]);
    if (!d) {
      if (r.logged)
        s.log_line("usernat: reply #" + std::to_string(r.n) + " for vid " + std::to_string(paths[i].vid) + " dst " +
                   to_string(*r.dst) + " not encapsulable");
      continue;
    }
    r.size = d->size();
    if (!s.batch_send) {
      send_on_peer_paths(*s.socket, relay, s, paths[i].key, paths[i].endpoint, paths[i].candidates, *d, paths[i].alive);
      if (r.logged) s.log_line(sent_line(r, paths[i], has_relay));
      continue;
    }
    // With datagrams of 1400, 1400, 600 and 1400 bytes for one path, the first three form a run,
    // as only the last may be shorter; the fourth makes it leave and opens the next.
    if (!run.fits(paths[i], d->size())) run.flush();
    run.add(paths[i], r, *d);
  }
  // Nothing after the loop would send the last run otherwise.
  run.flush();
  // The buffers outlive the call, so without this a removed peer and its session would be kept
  // alive until the next batch.
  for (auto& r : routed) {
    r.peer.reset();
    r.session.reset();
  }
}

void usernat_route_reply(ExitReplyContext& ctx, usernat::Packet pkt) {
  std::span<const uint8_t> one(pkt);
  usernat_route_replies(ctx, std::span<const std::span<const uint8_t>>(&one, 1));
}

usernat::ReplyCallback make_exit_reply_callback(const std::shared_ptr<DataPlaneShared>& plane) {
  auto ctx = std::make_shared<ExitReplyContext>();
  ctx->plane = plane;
  return [ctx](usernat::Packet p) { usernat_route_reply(*ctx, std::move(p)); };
}

usernat::ReplyBatchCallback make_exit_reply_batch_callback(const std::shared_ptr<DataPlaneShared>& plane) {
  auto ctx = std::make_shared<ExitReplyContext>();
  // Held weakly because the data plane owns the NAT handle and the NAT owns this callback: a
  // strong pointer would close a cycle and neither would be freed.
  ctx->plane = plane;
  return [ctx](std::span<const std::span<const uint8_t>> pkts) { usernat_route_replies(*ctx, pkts); };
}

}  // namespace torvane::quenlet
