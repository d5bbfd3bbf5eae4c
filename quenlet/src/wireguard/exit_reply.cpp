/*
 * Sends one packet from the exit NAT back to the peer it belongs to. The destination address leads
 * to a recorded vid under the source_routes lock, and then to a peer under the peers lock, where
 * the path is copied and the packet encrypted. The two locks are taken one after the other, never
 * nested, and the send happens with both released. The reply counter lives in the context that the
 * callback owns, so numbering runs on from packet to packet.
 */
#include "quenlet/src/wireguard/exit_reply.h"

#include <cstring>

#include "quenlet/src/wireguard/data_plane_utils.h"

namespace torvane::quenlet {

std::optional<IpAddr> reply_destination(std::span<const uint8_t> pkt) {
  if (pkt.size() >= 20 && (pkt[0] >> 4) == 4) {
    Ipv4Addr a;
    std::memcpy(a.octets.data(), pkt.data() + 16, 4);
    return a;
  }
  // The fixed IPv6 header is 40 bytes and ends with the destination, so this size check covers
  // bytes 24 to 39.
  if (pkt.size() >= 40 && (pkt[0] >> 4) == 6) {
    Ipv6Addr a;
    std::memcpy(a.bytes.data(), pkt.data() + 24, 16);
    return a;
  }
  return std::nullopt;
}

bool reply_sampled(uint64_t n) { return n <= 5 || n % 50 == 0; }

// The caller holds the peers lock. Only the address family that `dst` holds is compared, and the
// first match in table order wins.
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

void usernat_route_reply(ExitReplyContext& ctx, usernat::Packet pkt) {
  auto dst = reply_destination(pkt);
  if (!dst) return;
  auto plane = ctx.plane.lock();
  if (!plane) return;
  DataPlaneShared& s = *plane;
  std::optional<uint32_t> via_vid;
  {
    std::lock_guard lk(s.exit.source_routes.mu);
    const auto& routes = s.exit.source_routes.value;
    if (auto it = routes.find(*dst); it != routes.end()) via_vid = it->second;
  }
  uint64_t n = 0;
  bool logged = false;
  uint32_t vid = 0;
  std::optional<SocketAddr> endpoint;
  std::vector<SocketAddr> candidates;
  wg::Key key{};
  bool alive = false;
  std::optional<wg::Bytes> datagram;
  {
    std::lock_guard lk(s.peers_mu);
    PeerEntryPtr e = choose_reply_peer(s.peers, via_vid, *dst);
    n = ctx.replies->fetch_add(1) + 1;
    logged = reply_sampled(n);
    if (!e) {
      if (logged)
        s.log_line("usernat: reply #" + std::to_string(n) + " DROPPED — no peer route for dst " + to_string(*dst) +
                   " (via_vid=" + (via_vid ? std::to_string(*via_vid) : std::string("none")) + ")");
      return;
    }
    vid = e->virtual_id;
    endpoint = e->current_endpoint;
    candidates = e->endpoints;
    key = e->public_key;
    // Without the live flag, a packet received 59 s ago still counts as alive, one from 60 s ago
    // does not, and a peer never heard from does not either.
    alive = e->live || (e->last_rx_at && DpClock::now() - *e->last_rx_at < std::chrono::seconds(60));
    // Encrypted while the lock is held, as the liveness pass replaces a peer's session under the
    // same lock.
    datagram = wg::session_encapsulate(*e->session, pkt);
  }
  if (!datagram) {
    if (logged)
      s.log_line("usernat: reply #" + std::to_string(n) + " for vid " + std::to_string(vid) + " dst " +
                 to_string(*dst) + " not encapsulable");
    return;
  }
  // A monostate in the snapshot means no relay; the log line reports that.
  RelaySession relay = s.relay_snapshot();
  const bool has_relay = !std::holds_alternative<std::monostate>(relay);
  send_on_peer_paths(*s.socket, relay, s, key, endpoint, candidates, *datagram, alive);
  if (logged)
    s.log_line("usernat: reply #" + std::to_string(n) + " -> vid " + std::to_string(vid) + " (" +
               std::to_string(datagram->size()) + " B) dst " + to_string(*dst) + " (confirmed=" +
               (endpoint ? endpoint->to_string() : std::string("none")) + ", relay=" + (has_relay ? "true" : "false") +
               ")");
}

// Copies of the callback share one context and so one counter, while each new callback counts from
// 1 again.
usernat::ReplyCallback make_exit_reply_callback(const std::shared_ptr<DataPlaneShared>& plane) {
  auto ctx = std::make_shared<ExitReplyContext>();
  ctx->plane = plane;
  return [ctx](usernat::Packet p) { usernat_route_reply(*ctx, std::move(p)); };
}

}  // namespace torvane::quenlet
