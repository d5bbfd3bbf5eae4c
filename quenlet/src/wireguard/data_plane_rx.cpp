// The receive path: the "wg-rx" thread, STUN answers, relay frames and peer datagrams.
#include "quenlet/src/wireguard/data_plane.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/src/net64.h"
#include "quenlet/src/wireguard/data_plane_internal.h"
#include "quenlet/src/wireguard/data_plane_utils.h"
#include "quenlet/src/wireguard/data_plane_nat.h"
#include "quenlet/src/wireguard/messages.h"
#include "quenlet/src/wireguard/ordered_pipeline.h"
#include "quenlet/src/wireguard/relay/relay_frames.h"
#include "quenlet/src/wireguard/udp_batch.h"

namespace torvane::quenlet {

using namespace dp_detail;

namespace {

constexpr auto kStunOutstandingFor = std::chrono::seconds(30);
constexpr size_t kJobDatagrams = 64;
constexpr size_t kPipelineJobs = 64;

// What the finish step reads of the exit state, taken once for a batch of datagrams (a probe
// set after that waits for a query not yet sent, whose answer none of them can be).
struct ExitView {
  std::optional<uint32_t> vpn;
  bool nat_running = false;
  bool probe_waiting = false;  // an exit probe waits for its answer
};
ExitView exit_view(DataPlaneShared& s) {
  ExitView x;
  x.vpn = s.exit.state.with([](const ExitState& e) { return e.vpn_consume_vid; });
  x.nat_running = s.exit.nat.with([](const auto& nat) { return nat.has_value(); });
  x.probe_waiting = s.exit.probe_reply.with([](const std::shared_ptr<ProbeSignal>& p) { return p != nullptr; });
  return x;
}

// What finishing a datagram leaves for after the peers lock.
struct FinishAfter {
  std::optional<wg::Bytes> reply, to_tun;
  std::vector<std::string> lines;
  std::optional<SocketAddr> queued_to;
};

// The part of handle_peer_datagram after decryption (`first` is the datagram's first byte):
// path, counters, the inbound filter and delivery. The locked part runs for a peer still in the
// table with this session; the rest once the lock is let go.
void finish_locked(DataPlaneShared& s, PeerEntry& e, wg::Session& session, wg::Decapsulated& r, uint8_t first,
                   const SocketAddr& src, const UdpBindPtr& sock, bool punched, uint64_t& delivered, const ExitView& x,
                   DpInstant now, FinishAfter& out) REQUIRES(s.peers_mu);
void finish_after(DataPlaneShared& s, PeerEntry& e, wg::Session& session, const UdpBind& sock, const SocketAddr& src,
                  FinishAfter& out);
void finish_peer_datagram(DataPlaneShared& s, const PeerEntryPtr& e, const wg::SessionPtr& session, wg::Decapsulated& r,
                          uint8_t first, const SocketAddr& src, const UdpBindPtr& sock, bool punched,
                          uint64_t& delivered);

// Receive buffers, taken by "wg-rx" and given back when the last datagram of one is delivered.
class ReceiveBuffers {
 public:
  using Ptr = std::shared_ptr<const wg::Bytes>;
  Ptr take_filled(wg::Bytes& b) {
    // The caller's buffer goes out with the datagrams; it gets a spare one in exchange.
    auto out = std::shared_ptr<wg::Bytes>(new wg::Bytes(std::move(b)), [this](wg::Bytes* p) {
      pool_.give(std::move(*p));
      delete p;
    });
    b = pool_.take(65535);
    return out;
  }

 private:
  BufferPool pool_{2 * kPipelineJobs};  // one a job in flight, at times two, and the one filling
};

// Transport datagrams of one receive on the main socket, decrypted by the crypto pool and
// finished in their order.
struct ReceivePeer {
  PeerEntryPtr peer;
  wg::SessionPtr session;
};
struct ReceiveItem {
  uint32_t peer = 0;  // index in the job's peers
  wg::Session::OpenTicket ticket;
  size_t offset = 0, length = 0;
  wg::Bytes plain;
  bool opened = false;
};
struct ReceiveJob {
  ReceiveBuffers::Ptr buf;
  SocketAddr src;
  std::vector<ReceiveItem> items;
  std::vector<ReceivePeer> peers;  // of the items, mostly one
};

// The peer of the previous transport datagram of one receive: the datagrams of a coalesced
// receive come from one sender, so the table is looked up once for all of them.
struct LastPeer {
  uint32_t session_index = 0;
  PeerEntryPtr peer;
  wg::SessionPtr session;
  std::optional<size_t> item;  // the peer's previous datagram in the job
};

// A buffer for the plain packet of a datagram from the adapter pipe's spares, taken a job's
// worth at a time into `cache`.
wg::Bytes plain_buffer(DataPlaneShared& s, std::vector<wg::Bytes>& cache, size_t len) {
  if (cache.empty()) s.to_adapter.buffers().take_up_to(kJobDatagrams, cache);
  wg::Bytes b;
  if (!cache.empty()) {
    b = std::move(cache.back());
    cache.pop_back();
  }
  BufferPool::fit(b, len);
  return b;
}

// Serial step of a transport datagram: its peer and session, and the replay window's first check.
bool stage_transport(DataPlaneShared& s, ReceiveJob& job, size_t off, size_t len, LastPeer& last,
                     std::vector<wg::Bytes>& plain_cache) {
  wg::ByteView dgram(job.buf->data() + off, len);
  uint32_t idx = wg::receiver_index_of(dgram);
  if (idx == 0) return false;
  const uint32_t session_index = wg::session_of_local_index(idx);
  if (!last.peer || last.session_index != session_index) {
    MutexLock lk(s.peers_mu);
    auto it = s.peers.by_session.find(session_index);
    if (it == s.peers.by_session.end()) return false;
    last = {session_index, it->second, it->second->session, std::nullopt};
  }
  if (job.peers.empty() || job.peers.back().session != last.session) {
    job.peers.push_back({last.peer, last.session});
    last.item.reset();
  }
  ReceiveItem item;
  item.peer = uint32_t(job.peers.size() - 1);
  auto ticket = wg::session_begin_open(*last.session, dgram, last.item ? &job.items[*last.item].ticket : nullptr);
  if (!ticket) return false;
  item.ticket = std::move(*ticket);
  item.offset = off;
  item.length = len;
  item.plain = plain_buffer(s, plain_cache, len - wg::kTransportMinLen);
  job.items.push_back(std::move(item));
  last.item = job.items.size() - 1;
  return true;
}

void open_job(ReceiveJob& job) {
  for (auto& it : job.items) {
    wg::ByteView dgram(job.buf->data() + it.offset, it.length);
    it.opened = wg::Session::open(it.ticket, dgram, it.plain.data());
  }
}

// While "wg-rx" works through one coalesced receive, what it decrypted for the adapter is
// gathered here and handed over at once, so the writer can join the segments of a flow.
thread_local std::vector<wg::Bytes>* t_adapter_batch = nullptr;

// The same for packets bound for the exit NAT, with the peer each came from.
struct NatBound {
  uint32_t vid;
  wg::Bytes packet;
};
thread_local std::vector<NatBound>* t_nat_batch = nullptr;

// Hands a batch to the NAT: one lock of the NAT and of the source routes, one wake-up.
void forward_to_nat(DataPlaneShared& s, std::vector<NatBound>& batch) {
  if (batch.empty()) return;
  thread_local std::vector<usernat::Packet> packets;
  packets.clear();
  {
    auto nat = s.exit.nat.lock();
    if (*nat) {
      {
        auto routes = s.exit.source_routes.lock();
        for (const auto& b : batch)
          if (auto addrs = packet_addresses(b.packet)) (*routes)[addrs->first] = b.vid;
      }
      for (auto& b : batch) packets.push_back(std::move(b.packet));
      (*nat)->sender.send_all(packets);
    }
  }
  batch.clear();
  s.to_adapter.buffers().give_all(packets);  // what the NAT gave back
}

std::optional<wg::SourceIp> source_ip(const SocketAddr& a) {
  if (a.is_v4()) return wg::SourceIp::v4(a.v4_addr().octets.data());
  return wg::SourceIp::v6(a.v6_addr().bytes.data());
}

void handle_stun_answer(DataPlaneShared& s, const uint8_t* d, size_t len, const SocketAddr& src) {
  DpInstant now = DpClock::now();
  {
    // Only answers to requests still outstanding are taken; the rest are dropped.
    auto outstanding = s.stun.outstanding.lock();
    auto id = stun_transaction_id(d);
    auto& v = *outstanding;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& e) { return now - e.second > kStunOutstandingFor; }),
            v.end());
    auto it = std::find_if(v.begin(), v.end(), [&](const auto& e) { return e.first == id; });
    if (it == v.end()) return;
    v.erase(it);
  }
  auto parsed = parse_stun_binding_response(d, len);
  auto* mapped = std::get_if<SocketAddr>(&parsed);
  if (!mapped) return;
  s.stun.last_answer_at.set(now);
  {
    auto obs = s.stun.observations.lock();
    auto it = std::find_if(obs->begin(), obs->end(), [&](const StunObservation& o) { return o.server == src; });
    if (it == obs->end())
      obs->push_back({src, *mapped, now});
    else {
      it->mapped = *mapped;
      it->at = now;
    }
  }
  auto reflexive = s.mapping.reflexive.lock();
  if (mapped->is_v6() && *reflexive && (*reflexive)->is_v4()) return;  // IPv4 is never replaced by IPv6
  if (!*reflexive || !(**reflexive == *mapped))
    s.log_line("data_plane: reflexive address learned: " + mapped->to_string());
  *reflexive = *mapped;
}

void dispatch_segment(DataPlaneShared& s, const uint8_t* d, size_t len, const SocketAddr& src, uint64_t& delivered) {
  if (len == 0) return;
  if (is_stun_binding_success(d, len)) {
    bool known = s.stun.sent_to.with([&](const std::vector<SocketAddr>& v) {
      return std::find(v.begin(), v.end(), src) != v.end();
    });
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
    bool from_relay = s.relay.session.with([&](const RelaySession& r) {
      auto* a = std::get_if<SocketAddr>(&r);
      return a && *a == src;
    });
    if (from_relay && s.hooks.relay_deliver && s.hooks.relay_deliver(d, len, src)) s.relay.push_event(0);
    return;
  }
  if (s.relay_serving_on.load() && s.hooks.relay_serving) s.hooks.relay_serving(d, len, src);
}

}  // namespace

// "wg-rx" receives and sorts datagrams; transport datagrams of the main socket get their peer
// and counter check here, are decrypted by a pool of workers and finished (replay window,
// filter, delivery) on one thread in the order they came.
void dp_detail::udp_receive_loop(DataPlaneSharedPtr s) {
  std::vector<uint8_t> buf(65535);
  std::vector<wg::Bytes> to_adapter, finished;
  std::vector<NatBound> to_nat, finished_nat;
  ReceiveBuffers buffers;
  uint64_t delivered = 0, delivered_in_order = 0;
  std::vector<wg::Decapsulated> opened;
  std::vector<wg::Session::Opened> run;
  std::vector<std::optional<FinishAfter>> afters;
  JobLists<ReceiveItem> lists(kPipelineJobs + 1, kJobDatagrams);
  std::vector<wg::Bytes> plain_cache;
  OrderedPipeline<ReceiveJob> pipe(
      "wg-rx", crypto_worker_count(), kPipelineJobs, open_job,
      [&s, &finished, &finished_nat, &delivered_in_order, &opened, &run, &afters, &lists](std::span<ReceiveJob> jobs) {
        auto* outer = t_adapter_batch;  // set when run inline by "wg-rx" itself
        auto* outer_nat = t_nat_batch;
        t_adapter_batch = &finished;
        t_nat_batch = &finished_nat;
        const ExitView x = exit_view(*s);
        for (auto& job : jobs) {
          // The plain packets' headers were written on a crypto worker's core: all of them are
          // fetched at once rather than each on its first read.
          for (const auto& it : job.items) __builtin_prefetch(it.plain.data());
          // The replay windows first, a run of one peer's datagrams at a time, then the whole job
          // under one hold of the peers lock.
          opened.clear();
          for (size_t i = 0; i < job.items.size();) {
            const uint32_t peer = job.items[i].peer;
            run.clear();
            for (; i < job.items.size() && job.items[i].peer == peer; ++i) {
              auto& it = job.items[i];
              run.push_back({&it.ticket, it.length, it.opened, std::move(it.plain)});
            }
            wg::session_finish_open_run(*job.peers[peer].session, run, opened);
            for (auto& r : run)
              if (r.plain.capacity()) s->to_adapter.buffers().give(std::move(r.plain));  // refused or empty
          }
          afters.assign(job.items.size(), std::nullopt);
          {
            DataPlaneShared& plane = *s;
            const DpInstant now = DpClock::now();  // one reading for the job's datagrams
            MutexLock lk(plane.peers_mu);
            for (size_t i = 0; i < job.items.size(); ++i) {
              const ReceivePeer& p = job.peers[job.items[i].peer];
              if (opened[i].kind == wg::DecapKind::Refused || p.peer->removed || p.peer->session != p.session) continue;
              afters[i].emplace();
              finish_locked(plane, *p.peer, *p.session, opened[i], wg::msg_byte(wg::MsgType::Transport), job.src,
                            plane.socket, false, delivered_in_order, x, now, *afters[i]);
            }
          }
          for (size_t i = 0; i < job.items.size(); ++i) {
            const ReceivePeer& p = job.peers[job.items[i].peer];
            if (afters[i]) finish_after(*s, *p.peer, *p.session, *s->socket, job.src, *afters[i]);
            if (opened[i].data.capacity()) s->to_adapter.buffers().give(std::move(opened[i].data));  // not handed on
          }
          lists.give(job.items);
        }
        t_adapter_batch = outer;
        t_nat_batch = outer_nat;
        s->to_adapter.push_all(finished);
        forward_to_nat(*s, finished_nat);
      },
      s->start_thread);
  if (!report_pool_start(*s, pipe.start_error())) return;
  while (!s->stop.load()) {
    int err = 0;
    auto r = s->socket->receive(s->batch_receive, buf.data(), buf.size(), &err);
    if (!r) {
      if (err != EAGAIN && err != EWOULDBLOCK && err != ETIMEDOUT && err != ECONNRESET && err != ECONNREFUSED &&
          err != EINTR && !s->stop.load())
        s->log_line("data_plane: udp recv error: " + os_error_text(err));
      continue;
    }
    if (r->length == 0) continue;
    SocketAddr src = nat64_sockaddr(r->source);
    auto shared = buffers.take_filled(buf);
    const uint8_t* data = shared->data();
    ReceiveJob job{shared, src, lists.take(), {}};
    LastPeer last;
    // With more datagrams waiting, the pool opens the job while receiving goes on; otherwise
    // (and for a small job) it is opened and finished right here when nothing is in flight.
    // `full`: the job was cut off with more of the receive behind it.
    auto submit = [&](bool full) {
      if (job.items.empty()) return;
      size_t bytes = 0;
      for (const auto& it : job.items) bytes += it.length;
      bool hand_over = bytes > kInlineJobBytes && (full || s->socket->has_waiting());
      if (hand_over || !pipe.run_inline_if_idle(job)) pipe.submit(std::move(job));
      job = ReceiveJob{shared, src, lists.take(), {}};
    };
    t_adapter_batch = &to_adapter;
    t_nat_batch = &to_nat;
    auto for_hub = [&](size_t off) { return data[off] >= 0x80 && data[off] != kFrameDeliver; };
    for (size_t off = 0; off < r->length;) {
      size_t len = std::min(r->segment, r->length - off);
      if (r->segment < r->length && for_hub(off) && s->relay_serving_on.load() && s->hooks.relay_serving_run) {
        // Frames for the own hub go to it as one run.
        size_t end = off;
        while (end < r->length && for_hub(end)) end += r->segment;
        end = std::min(end, r->length);
        s->hooks.relay_serving_run(data + off, end - off, r->segment, src);
        off = end;
        continue;
      }
      if (len >= wg::kTransportMinLen && wg::is_msg(data[off], wg::MsgType::Transport)) {
        if (stage_transport(*s, job, off, len, last, plain_cache) && job.items.size() >= kJobDatagrams) submit(true);
      } else {
        dispatch_segment(*s, data + off, len, src, delivered);
      }
      off += r->segment;
    }
    submit(false);
    lists.give(job.items);  // the list taken for a next job of this receive
    t_adapter_batch = nullptr;
    t_nat_batch = nullptr;
    s->to_adapter.push_all(to_adapter);
    forward_to_nat(*s, to_nat);
  }
}

PathAcceptance accept_datagram_path(PeerEntry& p, const SocketAddr& src, const UdpBindPtr& sock, bool punched,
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
                          const UdpBindPtr& sock, bool punched, uint64_t& delivered) {
  wg::ByteView dgram(d, len);
  auto sip = source_ip(src);
  PeerEntryPtr e;
  wg::SessionPtr session;
  wg::Decapsulated r;

  // Find the one session the datagram can belong to, then decrypt without the table lock.
  if (wg::is_msg(d[0], wg::MsgType::Initiation)) {
    auto out = s.responder->begin(dgram, sip);
    if (!out.start) {
      if (out.refused.kind == wg::DecapKind::SendToNetwork) send_mapped(*sock, out.refused.data, src);
      return;
    }
    {
      MutexLock lk(s.peers_mu);
      if (auto it = s.peers.by_key.find(out.start->initiator_static); it != s.peers.by_key.end()) e = it->second;
      if (e) session = e->session;
    }
    if (!e) return;
    r = wg::session_accept_initiation(*session, *out.start);
  } else if (wg::is_msg(d[0], wg::MsgType::Response) || wg::is_msg(d[0], wg::MsgType::CookieReply) ||
             wg::is_msg(d[0], wg::MsgType::Transport)) {
    uint32_t idx = wg::receiver_index_of(dgram);
    if (idx == 0) return;
    {
      MutexLock lk(s.peers_mu);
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
  finish_peer_datagram(s, e, session, r, d[0], src, sock, punched, delivered);
}

namespace {

void finish_peer_datagram(DataPlaneShared& s, const PeerEntryPtr& e, const wg::SessionPtr& session, wg::Decapsulated& r,
                          uint8_t first, const SocketAddr& src, const UdpBindPtr& sock, bool punched,
                          uint64_t& delivered) {
  const ExitView x = exit_view(s);
  FinishAfter out;
  {
    MutexLock lk(s.peers_mu);
    if (e->removed || e->session != session) return;
    finish_locked(s, *e, *session, r, first, src, sock, punched, delivered, x, DpClock::now(), out);
  }
  finish_after(s, *e, *session, *sock, src, out);
}

void finish_locked(DataPlaneShared& s, PeerEntry& e, wg::Session& session, wg::Decapsulated& r, uint8_t first,
                   const SocketAddr& src, const UdpBindPtr& sock, bool punched, uint64_t& delivered, const ExitView& x,
                   DpInstant now, FinishAfter& out) {
  auto count = [&](bool data) {
    auto acc = accept_datagram_path(e, src, sock, punched, now);
    if (auto l = punched_socket_event_line(e, acc.event, src, *sock)) out.lines.push_back(std::move(*l));
    if (!acc.accepted) {
      ++e.counters.rx_off_path;
      return;
    }
    auto& c = e.counters;
    if (wg::is_msg(first, wg::MsgType::Initiation))
      ++c.rx_hs_init;
    else if (wg::is_msg(first, wg::MsgType::Response))
      ++c.rx_hs_resp;
    else if (wg::is_msg(first, wg::MsgType::Transport))
      ++(data ? c.rx_data : c.rx_keepalive);
    else
      ++c.rx_other;
    e.last_rx_at = now;
    e.last_direct_rx_at = now;
  };
  switch (r.kind) {
    case wg::DecapKind::DoneAfterCookie: ++e.counters.rx_cookie; break;
    case wg::DecapKind::Done:
      count(false);
      out.reply = confirm_new_keys(session, r.kind, first);
      break;
    case wg::DecapKind::SendToNetwork:
      if (r.data.empty() || !wg::is_msg(r.data[0], wg::MsgType::CookieReply)) count(false);
      // A packet that waited for the handshake leaves with the response's consumption.
      if (r.data.size() > wg::kTransportMinLen && wg::is_msg(r.data[0], wg::MsgType::Transport)) ++e.counters.tx_data;
      out.reply = std::move(r.data);
      break;
    case wg::DecapKind::WriteToAdapter: {
      count(true);
      const auto& pkt = r.data;
      const size_t pkt_len = pkt.size();  // the packet may move on to the NAT below
      if (x.probe_waiting) {
        // Only the probed exit's answer to the query in flight counts.
        auto sig = s.exit.probe_reply.with([&](std::shared_ptr<ProbeSignal>& p) {
          if (p && p->exit_vid == e.virtual_id && is_exit_probe_answer(pkt, p->target, p->dns_id)) return std::move(p);
          return std::shared_ptr<ProbeSignal>();
        });
        if (sig) sig->fire();
      }
      InboundPeer ip{e.virtual_id, e.addresses, &e.last_drop_log_at};
      auto v = inbound_filter_check(pkt, ip, x.vpn, x.nat_running, s.guest_caps(), s.guest_denials, now);
      for (auto& l : v.lines) out.lines.push_back(std::move(l));
      if (v.delivery == InboundDelivery::ExitNat && t_nat_batch) {
        t_nat_batch->push_back({e.virtual_id, std::move(r.data)});
      } else if (v.delivery == InboundDelivery::ExitNat) {
        std::vector<NatBound> one;  // outside a receive batch (relayed deliveries)
        one.push_back({e.virtual_id, std::move(r.data)});
        forward_to_nat(s, one);
      } else if (v.delivery == InboundDelivery::Tun) {
        out.to_tun = std::move(r.data);
      }
      if (v.delivery != InboundDelivery::Drop) {
        if (auto line = recv_sample_line(delivered, e.virtual_id, pkt_len, v.internet_bound, src))
          out.lines.push_back(std::move(*line));
      }
      break;
    }
    case wg::DecapKind::Refused: break;
  }
  if (session.has_queued()) out.queued_to = e.current_endpoint ? *e.current_endpoint : src;
}

void finish_after(DataPlaneShared& s, PeerEntry& e, wg::Session& session, const UdpBind& sock, const SocketAddr& src,
                  FinishAfter& out) {
  if (out.reply) send_mapped(sock, *out.reply, src);
  if (out.to_tun) {
    if (t_adapter_batch)
      t_adapter_batch->push_back(std::move(*out.to_tun));
    else
      s.to_adapter.push(std::move(*out.to_tun));
  }
  for (const auto& l : out.lines) s.log_line(l);
  if (out.queued_to) {
    auto queued = session.take_queued();
    for (auto& q : queued) send_mapped(sock, q, *out.queued_to);
    e.counters.tx_data.fetch_add(queued.size(), std::memory_order_relaxed);
  }
}

}  // namespace

}  // namespace torvane::quenlet
