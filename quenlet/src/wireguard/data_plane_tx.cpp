// The transmit path: the "wg-tx" thread routes adapter packets to peers, a pool encrypts them
// and they are sent in their order (batched per endpoint where the socket can).
#include "quenlet/src/wireguard/data_plane.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "quenlet/src/wireguard/data_plane_internal.h"
#include "quenlet/src/wireguard/data_plane_utils.h"
#include "quenlet/src/wireguard/messages.h"
#include "quenlet/src/wireguard/ordered_pipeline.h"
#include "quenlet/src/wireguard/relay/relay_frames.h"
#include "quenlet/src/wireguard/udp_batch.h"

namespace torvane::quenlet {

using namespace dp_detail;
using namespace std::chrono_literals;

namespace {

// Room around each cut segment for the transport header before it and the tag after it, so
// that it is sealed where it lies.
constexpr size_t kSealHeadroom = wg::kTransportHeaderLen;
constexpr size_t kSealTailroom = wg::kAeadTagLen;

// Read buffers and arenas come from one pool of spares: each is made large enough for either
// role (a full read, or the segments of one cut with their room and headers), and keeps its
// size, so that none grows, and is copied and zero-filled, when it comes back in the other.
constexpr size_t kMaxHeaders = 60 + 60;  // IPv4 and TCP, options included
constexpr size_t kTransmitBufferCapacity = platform::kMaxSuperPacket +
                                           64 * (kSealHeadroom + kSealTailroom + kMaxHeaders);
wg::Bytes take_transmit_buffer(BufferPool& spares, size_t size) {
  wg::Bytes b = spares.take_as_is();
  if (b.capacity() < kTransmitBufferCapacity) {
    b.clear();
    b.reserve(kTransmitBufferCapacity);
  }
  // Grown only: a resize fills what it adds, and the contents are not needed.
  if (b.size() < size) b.resize(size);
  return b;
}

// What one adapter read holds as plain IP packets: a super-packet cut into its segments (their
// headers in an arena, with room to seal each where it lies, their payloads left in the read
// buffer until they are sealed) with pending checksums completed, or the one packet read.
class AdapterReader {
 public:
  explicit AdapterReader(TunDevice& tun, BufferPool& spares)
      : tun_(tun),
        buf_(take_transmit_buffer(spares, platform::kMaxSuperPacket)),
        arena_(take_transmit_buffer(spares, 0)) {}
  // One read: false when nothing waits or the read failed (`error` then says why).
  bool read(std::optional<std::string>& error) {
    error.reset();
    segments_.clear();
    platform::OffloadHeader hdr;
    size_t len = 0;
    auto read = tun_.read(buf_.data(), platform::kMaxSuperPacket, hdr, len);
    if (!read) error = read.error();
    if (!read || len == 0) return false;
    if (!platform::segment_packet(hdr, buf_.data(), len, arena_, segments_, kSealHeadroom, kSealTailroom, &tails_))
      segments_.clear();
    return true;
  }
  const std::vector<std::span<const uint8_t>>& segments() const { return segments_; }
  // Per segment, its payload where it still lies in the read buffer (empty: in the segment).
  const std::vector<std::span<const uint8_t>>& tails() const { return tails_; }
  // Whether the segments lie in the arena (with their room) rather than in the read buffer.
  bool cut() const { return !segments_.empty() && segments_.front().data() != buf_.data(); }
  // The arena with the cut segments and the read buffer with their payloads, for the job that
  // seals them; spare ones take their places.
  void hand_over(BufferPool& spares, std::vector<wg::Bytes>& to) {
    to.push_back(std::move(arena_));
    arena_ = take_transmit_buffer(spares, 0);
    to.push_back(std::move(buf_));
    buf_ = take_transmit_buffer(spares, platform::kMaxSuperPacket);
  }

 private:
  TunDevice& tun_;
  std::vector<uint8_t> buf_, arena_;
  std::vector<std::span<const uint8_t>> segments_, tails_;
};

// Where the packets of one adapter read go: all segments of a super-packet share their
// addresses, so they are routed once.
struct TransmitRoute {
  // The counters of all packets of the read at once, when the session had them.
  std::optional<wg::Session::SealTicket> run;
  std::vector<SocketAddr> candidates;
  wg::SessionPtr session;
  std::optional<SocketAddr> endpoint;
  wg::Key peer_key{};
  UdpBindPtr punched_socket;
  uint32_t virtual_id = 0;
  bool alive = false;
};

struct TransmitItem {
  // The transport datagram of `size` bytes, in `owned` or in its job's arena; sealed by
  // seal_item when `ticket` is set (the plain packet waits at the payload's offset until then),
  // otherwise ready (a handshake initiation).
  uint8_t* data = nullptr;
  size_t size = 0;
  wg::Bytes owned;
  std::optional<wg::Session::SealTicket> ticket;
  uint32_t route = 0;  // index in the job's routes
  // Sealed as packet `nth` of its route's run instead (`ticket` unset).
  bool in_run = false;
  uint32_t nth = 0;
  // The part of the plain packet still in the read buffer, sealed into its place after the rest.
  std::span<const uint8_t> tail;
  std::span<const uint8_t> datagram() const { return {data, size}; }
};

// The packets of one or more adapter reads, in the order they are to leave, with the arenas
// the cut ones are sealed in.
struct TransmitJob {
  std::vector<TransmitItem> items;
  std::vector<TransmitRoute> routes;
  std::vector<wg::Bytes> arenas;
  size_t bytes = 0;
};
constexpr size_t kJobPackets = 64;
constexpr size_t kPipelineJobs = 64;
// Arenas and read buffers kept for reuse (about 75 KiB each): two for each adapter read in
// flight, up to two reads a job; fewer spares than that free and refault them under load.
constexpr size_t kSpareArenas = 128;

// The peer an adapter packet goes to, and its entry for the counters.
std::optional<TransmitRoute> route_tun_packet(DataPlaneShared& s, wg::ByteView pkt, PeerEntryPtr& entry) {
  std::optional<uint32_t> vpn = s.exit.state.with([](const ExitState& x) { return x.vpn_consume_vid; });
  MutexLock lk(s.peers_mu);
  PeerEntryPtr e;
  bool routed = false;
  if (pkt.size() >= 20 && (pkt[0] >> 4) == 4) {
    Ipv4Addr src, dst;
    std::memcpy(src.octets.data(), pkt.data() + 12, 4);
    std::memcpy(dst.octets.data(), pkt.data() + 16, 4);
    if (!(src == s.overlay_ipv4)) return std::nullopt;
    if (auto it = s.peers.route_v4.find(dst); it != s.peers.route_v4.end()) e = it->second;
    routed = true;
  } else if (pkt.size() >= 40 && (pkt[0] >> 4) == 6) {
    Ipv6Addr dst;
    std::memcpy(dst.bytes.data(), pkt.data() + 24, 16);
    if (auto it = s.peers.route_v6.find(dst); it != s.peers.route_v6.end()) e = it->second;
    routed = true;
  }
  if (!routed) return std::nullopt;
  if (!e && vpn) {
    if (auto it = s.peers.by_vid.find(*vpn); it != s.peers.by_vid.end()) e = it->second;
  }
  if (!e) return std::nullopt;
  TransmitRoute r;
  r.session = e->session;
  r.endpoint = e->current_endpoint;
  if (!r.endpoint) r.candidates = e->endpoints;
  r.peer_key = e->public_key;
  if (e->current_endpoint && e->punched_address && *e->punched_address == *e->current_endpoint)
    r.punched_socket = e->punched_socket;
  r.virtual_id = e->virtual_id;
  r.alive = peer_alive_now(*e, DpClock::now());
  entry = std::move(e);
  return r;
}

// Routes the packets of one adapter read into `job` and takes their counters; the encryption
// is left to seal_item. Cut segments are sealed in the arena, which then goes with the job, as
// does the read buffer that holds their payloads.
void route_read(DataPlaneShared& s, AdapterReader& reader, TransmitJob& job, BufferPool& buffers, BufferPool& arenas) {
  const auto& segments = reader.segments();
  const auto& tails = reader.tails();
  if (segments.empty()) return;
  PeerEntryPtr e;
  auto route = route_tun_packet(s, segments.front(), e);
  if (!route) return;
  const bool cut = reader.cut();
  const auto route_index = uint32_t(job.routes.size());
  wg::Session& session = *route->session;
  size_t before = job.items.size(), sealed = 0, initiations = 0;
  if (segments.size() > 1) route->run = session.begin_seal_run(segments.size());
  for (size_t n = 0; n < segments.size(); ++n) {
    auto pkt = segments[n];
    TransmitItem item;
    item.route = route_index;
    std::optional<wg::Bytes> instead;
    if (route->run) {
      item.in_run = true;
      item.nth = uint32_t(n);
      item.tail = tails[n];
    } else {
      if (!tails[n].empty()) {
        // Outside a run the session may keep the packet: it is made whole first.
        auto* end = const_cast<uint8_t*>(pkt.data() + pkt.size());
        std::memcpy(end - tails[n].size(), tails[n].data(), tails[n].size());
      }
      item.ticket = wg::session_begin_seal(session, pkt, instead);
    }
    if (item.in_run || item.ticket) {
      item.size = wg::Session::sealed_size(pkt.size());
      if (cut) {
        item.data = const_cast<uint8_t*>(pkt.data()) - kSealHeadroom;
      } else {
        item.owned = buffers.take(item.size);
        std::memcpy(item.owned.data() + wg::kTransportHeaderLen, pkt.data(), pkt.size());
        item.data = item.owned.data();
      }
      ++sealed;
    } else if (instead) {
      item.owned = std::move(*instead);
      item.data = item.owned.data();
      item.size = item.owned.size();
      if (wg::is_msg(item.data[0], wg::MsgType::Initiation))
        ++initiations;
      else if (wg::is_msg(item.data[0], wg::MsgType::Transport))
        ++sealed;
    } else {
      continue;
    }
    job.bytes += item.size;
    job.items.push_back(std::move(item));
  }
  e->counters.tx_data.fetch_add(sealed, std::memory_order_relaxed);
  e->counters.tx_hs_init.fetch_add(initiations, std::memory_order_relaxed);
  if (job.items.size() == before) return;
  job.routes.push_back(std::move(*route));
  if (cut) reader.hand_over(arenas, job.arenas);
}

// Any thread: encrypts the packet where it lies, its payload taken from the read buffer when it
// is still there.
void seal_item(TransmitItem& item, const TransmitRoute& route) {
  if (!item.ticket && !item.in_run) return;
  size_t plain = item.size - wg::kTransportHeaderLen - wg::kAeadTagLen - item.tail.size();
  wg::ByteView packet(item.data + wg::kTransportHeaderLen, plain);
  if (item.in_run)
    route.session->seal_nth(*route.run, item.nth, packet, item.data, item.tail);
  else
    route.session->seal(*item.ticket, packet, item.data);
}

// Sends sealed datagrams in the order given, joining consecutive ones of a peer's path into
// one segmented send (gathered where they lie) where the socket can.
class RunSender {
 public:
  void add(DataPlaneShared& s, const TransmitItem& item, const TransmitRoute& route) {
    if (!s.batch_send || route.punched_socket) {
      flush(s);
      send_one(s, item, route);
      return;
    }
    if (head_ && !(route.virtual_id == head_->virtual_id && route.endpoint == head_->endpoint &&
                   route.alive == head_->alive && takes(item.size)))
      flush(s);
    if (!head_) head_ = &route;  // datagrams of a peer without an endpoint (relayed) are batched too
    if (run_.empty()) seg_ = item.size;
    run_.push_back(item.datagram());
    bytes_ += item.size;
  }

  // Sends the run begun; the routes and datagrams it refers to must live until then.
  void flush(DataPlaneShared& s) {
    if (!head_) return;
    const TransmitRoute& r = *head_;
    if (r.endpoint) {
      s.socket->send_datagrams(true, *r.endpoint, run_);
    } else {
      RelaySession relay = s.relay_snapshot();
      if (!std::holds_alternative<std::monostate>(relay) && r.alive) s.relay.last_send_at.set(DpClock::now());
      joined_.clear();
      for (auto d : run_) joined_.insert(joined_.end(), d.begin(), d.end());
      send_run_on_peer_paths(*s.socket, relay, s, r.peer_key, r.candidates, joined_.data(), joined_.size(), seg_,
                             r.alive);
    }
    run_.clear();
    bytes_ = 0;
    head_ = nullptr;
  }

 private:
  // Whether a datagram of `len` bytes may join the run begun: at most 64 datagrams and one UDP
  // payload's worth of bytes, all of one size but for a shorter last one.
  bool takes(size_t len) const {
    return run_.size() < SegmentRun::kMaxDatagrams && run_.back().size() == seg_ && len <= seg_ &&
           bytes_ + len <= SegmentRun::kMaxBytes;
  }

  static void send_one(DataPlaneShared& s, const TransmitItem& item, const TransmitRoute& route) {
    RelaySession relay = s.relay_snapshot();
    bool has_relay = !std::holds_alternative<std::monostate>(relay);
    if (!route.endpoint && has_relay && route.alive) s.relay.last_send_at.set(DpClock::now());
    const UdpBind& sock = route.punched_socket ? *route.punched_socket : *s.socket;
    send_on_peer_paths(sock, relay, s, route.peer_key, route.endpoint, route.candidates, item.datagram(), route.alive);
  }

  const TransmitRoute* head_ = nullptr;
  std::vector<std::span<const uint8_t>> run_;
  size_t seg_ = 0, bytes_ = 0;
  wg::Bytes joined_;
};

}  // namespace

// "wg-tx" reads and routes adapter packets and takes their counters in order; a pool of
// workers encrypts them, and one thread sends them in that same order.
void dp_detail::tun_transmit_loop(DataPlaneSharedPtr s) {
  BufferPool buffers(1024), arenas(kSpareArenas);
  JobLists<TransmitItem> lists(kPipelineJobs + 1, 2 * kJobPackets);
  AdapterReader reader(*s->tun, arenas);
  RunSender sender;
  OrderedPipeline<TransmitJob> pipe(
      "wg-tx", crypto_worker_count(), kPipelineJobs,
      [](TransmitJob& job) {
        for (auto& item : job.items) seal_item(item, job.routes[item.route]);
      },
      [&s, &sender, &buffers, &arenas, &lists](std::span<TransmitJob> jobs) {
        for (const auto& job : jobs)
          for (const auto& item : job.items) sender.add(*s, item, job.routes[item.route]);
        sender.flush(*s);  // before the jobs' routes and datagrams go
        for (auto& job : jobs) {
          for (auto& item : job.items) buffers.give(std::move(item.owned));
          arenas.give_all(job.arenas);
          lists.give(job.items);
        }
      },
      s->start_thread);
  if (!report_pool_start(*s, pipe.start_error())) return;
  TransmitJob job;
  job.items = lists.take();
  // With more packets waiting, the pool seals the job while reading goes on; otherwise (and
  // for a small job) it is sealed and sent right here when nothing is in flight.
  auto submit = [&](bool more_waiting) {
    if (job.items.empty()) return;
    if ((more_waiting && job.bytes > kInlineJobBytes) || !pipe.run_inline_if_idle(job)) pipe.submit(std::move(job));
    job = TransmitJob();
    job.items = lists.take();
  };
  std::optional<std::string> error;
  while (!s->stop.load()) {
    if (!reader.read(error)) {
      if (error) {
        submit(false);
        s->log_line("data_plane: tun read error: " + *error);
        std::this_thread::sleep_for(50ms);
        continue;
      }
      if (!job.items.empty()) {
        submit(false);
        continue;
      }
      s->tun->wait_readable(500ms);
      continue;
    }
    route_read(*s, reader, job, buffers, arenas);
    if (job.items.size() >= kJobPackets) submit(true);
  }
  submit(false);
}

void send_on_peer_paths(const UdpBind& sock, const RelaySession& relay, DataPlaneShared& s, const wg::Key& peer_key,
                        const std::optional<SocketAddr>& endpoint, const std::vector<SocketAddr>& candidates,
                        std::span<const uint8_t> datagram, bool alive) {
  Nat64Snapshot nat = nat64_snapshot();
  if (endpoint) {
    auto to = nat.map(*endpoint);
    sock.send_to(datagram.data(), datagram.size(), to);
    return;
  }
  for (const auto& c : candidates) sock.send_to(datagram.data(), datagram.size(), nat.map(c));
  if (s.relay.hub.lock()->send_own(peer_key, datagram, s.socket.get())) return;
  if (!alive || std::holds_alternative<std::monostate>(relay)) return;
  auto frame = build_send_frame(peer_key, datagram);
  if (const auto* udp = std::get_if<SocketAddr>(&relay))
    sock.send_to(frame.data(), frame.size(), nat.map(*udp));
  else if (const auto* tcp = std::get_if<RelayTcpClientPtr>(&relay); tcp && *tcp)
    (*tcp)->enqueue(std::move(frame));
}

void SegmentRun::send(DataPlaneShared& s, const RelaySession& relay, const std::optional<SocketAddr>& endpoint,
                      const wg::Key& peer_key, const std::vector<SocketAddr>& candidates, bool alive) {
  if (count_ == 0) return;
  if (endpoint)
    s.socket->send_run(true, *endpoint, buf_.data(), buf_.size(), seg_);
  else
    send_run_on_peer_paths(*s.socket, relay, s, peer_key, candidates, buf_.data(), buf_.size(), seg_, alive);
  buf_.clear();
  count_ = 0;
  short_ = false;
}

void send_run_on_peer_paths(const UdpBind& sock, const RelaySession& relay, DataPlaneShared& s, const wg::Key& peer_key,
                            const std::vector<SocketAddr>& candidates, const uint8_t* buf, size_t total, size_t segment,
                            bool alive) {
  if (segment == 0) return;
  // send_segmented maps each destination for NAT64 itself.
  for (const auto& c : candidates) sock.send_run(true, c, buf, total, segment);
  {
    // The hub's table cannot change while its lock is held: a registered peer takes the whole run.
    auto hub = s.relay.hub.lock();
    bool own = false;
    for (size_t off = 0; off < total; off += segment) {
      std::span<const uint8_t> d(buf + off, std::min(segment, total - off));
      if (!hub->send_own(peer_key, d, s.socket.get())) break;
      own = true;
    }
    if (own) return;
  }
  if (!alive || std::holds_alternative<std::monostate>(relay)) return;
  if (const auto* udp = std::get_if<SocketAddr>(&relay)) {
    std::vector<uint8_t> frames;
    frames.reserve(total + (total / segment + 1) * kKeyedFrameOverhead);
    for (size_t off = 0; off < total; off += segment)
      append_send_frame(frames, peer_key, std::span<const uint8_t>(buf + off, std::min(segment, total - off)));
    sock.send_run(true, *udp, frames.data(), frames.size(), segment + kKeyedFrameOverhead);
  } else if (const auto* tcp = std::get_if<RelayTcpClientPtr>(&relay); tcp && *tcp) {
    for (size_t off = 0; off < total; off += segment)
      (*tcp)->enqueue(build_send_frame(peer_key, std::span<const uint8_t>(buf + off, std::min(segment, total - off))));
  }
}

}  // namespace torvane::quenlet
