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

// What the adapter hands over, one plain IP packet at a time: super-packets are cut into their
// segments and pending checksums completed.
class AdapterReader {
 public:
  explicit AdapterReader(TunDevice& tun) : tun_(tun), buf_(platform::kMaxSuperPacket) {}
  // The next packet, nothing when none waits; `error` holds why when this read failed.
  std::optional<wg::ByteView> next(std::optional<std::string>& error) {
    error.reset();
    while (next_ >= segments_.size()) {
      platform::OffloadHeader hdr;
      size_t len = 0;
      auto read = tun_.read(buf_.data(), buf_.size(), hdr, len);
      if (!read) error = read.error();
      if (!read || len == 0) return std::nullopt;
      next_ = 0;
      if (!platform::segment_packet(hdr, buf_.data(), len, arena_, segments_)) segments_.clear();
    }
    return segments_[next_++];
  }

 private:
  TunDevice& tun_;
  std::vector<uint8_t> buf_, arena_;
  std::vector<std::span<const uint8_t>> segments_;
  size_t next_ = 0;
};

struct TransmitItem {
  std::vector<SocketAddr> candidates;
  // The transport datagram, sealed by seal_item when `ticket` is set (the plain packet waits at
  // the payload's offset until then); otherwise ready (a handshake initiation).
  wg::Bytes datagram;
  std::optional<wg::Session::SealTicket> ticket;
  wg::SessionPtr session;
  std::optional<SocketAddr> endpoint;
  wg::Key peer_key{};
  UdpBindPtr punched_socket;
  uint32_t virtual_id = 0;
  bool alive = false;
};

// The packets of one adapter read (or part of one), in the order they are to leave.
using TransmitJob = std::vector<TransmitItem>;
constexpr size_t kJobPackets = 64;
constexpr size_t kPipelineJobs = 64;

// Routes one adapter packet and takes its counter; the encryption is left to seal_item.
std::optional<TransmitItem> route_tun_packet(DataPlaneShared& s, wg::ByteView pkt, BufferPool& buffers) {
  std::optional<uint32_t> vpn = s.exit.state.with([](const ExitState& x) { return x.vpn_consume_vid; });
  PeerEntryPtr e;
  TransmitItem item;
  {
    MutexLock lk(s.peers_mu);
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
    item.session = e->session;
    DpInstant now = DpClock::now();
    item.endpoint = e->current_endpoint;
    if (!item.endpoint) item.candidates = e->endpoints;
    item.peer_key = e->public_key;
    if (e->current_endpoint && e->punched_address && *e->punched_address == *e->current_endpoint)
      item.punched_socket = e->punched_socket;
    item.virtual_id = e->virtual_id;
    item.alive = peer_alive_now(*e, now);
  }
  std::optional<wg::Bytes> instead;
  item.ticket = wg::session_begin_seal(*item.session, pkt, instead);
  if (item.ticket) {
    item.datagram = buffers.take(wg::Session::sealed_size(pkt.size()));
    std::memcpy(item.datagram.data() + wg::kTransportHeaderLen, pkt.data(), pkt.size());
  } else if (instead) {
    item.datagram = std::move(*instead);
  } else {
    return std::nullopt;
  }
  uint8_t first = item.ticket ? wg::msg_byte(wg::MsgType::Transport) : item.datagram[0];
  if (wg::is_msg(first, wg::MsgType::Initiation))
    e->counters.tx_hs_init.fetch_add(1, std::memory_order_relaxed);
  else if (wg::is_msg(first, wg::MsgType::Transport))
    e->counters.tx_data.fetch_add(1, std::memory_order_relaxed);
  return item;
}

// Any thread: encrypts the packet in place.
void seal_item(TransmitItem& item) {
  if (!item.ticket) return;
  uint8_t* out = item.datagram.data();
  size_t plain = item.datagram.size() - wg::kTransportHeaderLen - wg::kAeadTagLen;
  item.session->seal(*item.ticket, wg::ByteView(out + wg::kTransportHeaderLen, plain), out);
}

void send_encapsulated(DataPlaneShared& s, const TransmitItem& item) {
  RelaySession relay = s.relay_snapshot();
  bool has_relay = !std::holds_alternative<std::monostate>(relay);
  if (!item.endpoint && has_relay && item.alive) s.relay.last_send_at.set(DpClock::now());
  const UdpBind& sock = item.punched_socket ? *item.punched_socket : *s.socket;
  send_on_peer_paths(sock, relay, s, item.peer_key, item.endpoint, item.candidates, item.datagram, item.alive);
}

// Sends sealed datagrams in the order given, joining consecutive ones of a peer's path into
// one segmented send where the socket can.
class RunSender {
 public:
  void add(DataPlaneShared& s, const TransmitItem& item) {
    if (!s.batch_send || item.punched_socket) {
      flush(s);
      send_encapsulated(s, item);
      return;
    }
    if (!run_.empty() && !(item.virtual_id == head_.virtual_id && item.endpoint == head_.endpoint &&
                           item.alive == head_.alive && run_.takes(item.datagram.size())))
      flush(s);
    if (run_.empty()) {
      // Datagrams of a peer without an endpoint (relayed) are batched the same way.
      head_.virtual_id = item.virtual_id;
      head_.endpoint = item.endpoint;
      head_.alive = item.alive;
      head_.peer_key = item.peer_key;
      head_.candidates = item.candidates;
    }
    run_.add(item.datagram);
  }

  void flush(DataPlaneShared& s) {
    if (run_.empty()) return;
    RelaySession relay;
    if (!head_.endpoint) {
      relay = s.relay_snapshot();
      if (!std::holds_alternative<std::monostate>(relay) && head_.alive) s.relay.last_send_at.set(DpClock::now());
    }
    run_.send(s, relay, head_.endpoint, head_.peer_key, head_.candidates, head_.alive);
  }

 private:
  struct Head {
    uint32_t virtual_id = 0;
    std::optional<SocketAddr> endpoint;
    bool alive = false;
    wg::Key peer_key{};
    std::vector<SocketAddr> candidates;
  } head_;
  SegmentRun run_;
};

}  // namespace

// "wg-tx" reads and routes adapter packets and takes their counters in order; a pool of
// workers encrypts them, and one thread sends them in that same order.
void dp_detail::tun_transmit_loop(DataPlaneSharedPtr s) {
  AdapterReader reader(*s->tun);
  RunSender sender;
  BufferPool buffers(1024);
  OrderedPipeline<TransmitJob> pipe(
      "wg-tx", crypto_worker_count(), kPipelineJobs,
      [](TransmitJob& job) {
        for (auto& item : job) seal_item(item);
      },
      [&s, &sender, &buffers](std::span<TransmitJob> jobs) {
        for (const auto& job : jobs)
          for (const auto& item : job) sender.add(*s, item);
        sender.flush(*s);
        for (auto& job : jobs)
          for (auto& item : job) buffers.give(std::move(item.datagram));
      },
      s->start_thread);
  if (!report_pool_start(*s, pipe.start_error())) return;
  TransmitJob job;
  size_t job_bytes = 0;
  auto submit = [&] {
    if (job.empty()) return;
    if (job_bytes > kInlineJobBytes || !pipe.run_inline_if_idle(job)) pipe.submit(std::move(job));
    job = TransmitJob();
    job_bytes = 0;
  };
  std::optional<std::string> error;
  while (!s->stop.load()) {
    auto pkt = reader.next(error);
    if (error) {
      submit();
      s->log_line("data_plane: tun read error: " + *error);
      std::this_thread::sleep_for(50ms);
      continue;
    }
    if (!pkt) {
      if (!job.empty()) {
        submit();
        continue;
      }
      s->tun->wait_readable(500ms);
      continue;
    }
    if (auto routed = route_tun_packet(*s, *pkt, buffers)) {
      job_bytes += routed->datagram.size();
      job.push_back(std::move(*routed));
    }
    if (job.size() >= kJobPackets) submit();
  }
  submit();
}

void send_on_peer_paths(const UdpBind& sock, const RelaySession& relay, DataPlaneShared& s, const wg::Key& peer_key,
                        const std::optional<SocketAddr>& endpoint, const std::vector<SocketAddr>& candidates,
                        const wg::Bytes& datagram, bool alive) {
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
