/*
 * Ties relay traffic to the data plane in both roles. As a relay's client it decrypts Deliver
 * frames and returns the answers as Send frames; as a relay it feeds Hello, Send and Touch
 * datagrams to the hub. relay_hooks_for installs these handlers, connect_relay_tcp443 opens a
 * session whose frames take the same deliver path, and two builders supply the maintenance steps
 * for transport and expiry. Peers, hub, session and events are shared under their own locks, and
 * answers leave only after the peer lock is released.
 */
#include "quenlet/src/wireguard/relay/relay_paths.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "quenlet/src/net64.h"
#include "quenlet/src/wireguard/data_plane_internal.h"
#include "quenlet/src/wireguard/data_plane_utils.h"
#include "quenlet/src/wireguard/relay/relay_frames.h"
#include "quenlet/src/wireguard/relay/relay_transport.h"

namespace torvane::quenlet {

using namespace std::chrono_literals;

// Returns true when the datagram decrypts for a known peer whose session is still current, even if
// the inbound filter then drops the inner packet; refused and cookie results give false. With
// from_relay_client set, the peer is also marked as relayed. The sink gets each answer as a
// complete Send frame and may take other locks, as it runs after the peer lock is released.
bool handle_relay_deliver_frame(DataPlaneShared& s, std::span<const uint8_t> frame, bool from_relay_client,
                                const RelaySendSink& sink) {
  auto k = parse_deliver_frame(frame);
  if (!k) return false;
  // Read before the peer lock is taken, so the two locks are not nested here.
  std::optional<uint32_t> vpn = s.exit.state.with([](const ExitState& x) { return x.vpn_consume_vid; });
  wg::Key key;
  std::copy(k->key.begin(), k->key.end(), key.begin());
  PeerEntryPtr e;
  wg::SessionPtr session;
  {
    MutexLock lk(s.peers_mu);
    auto it = s.peers.by_key.find(key);
    if (it == s.peers.by_key.end()) return false;
    e = it->second;
    session = e->session;
  }
  // Decrypted without the table lock, as on the direct path; the answers leave after it.
  auto r = wg::session_decapsulate(*session, wg::ByteView(k->datagram.data(), k->datagram.size()), std::nullopt);
  if (r.kind == wg::DecapKind::Refused) return false;
  std::vector<std::string> lines;
  std::vector<std::vector<uint8_t>> answers;
  std::optional<wg::Bytes> to_tun;
  bool accepted = false;
  {
    MutexLock lk(s.peers_mu);
    // Decryption ran unlocked, so the peer may have been removed or given another session
    // meanwhile. A result from the old session must not touch the entry's state.
    if (e->removed || e->session != session) return false;
    DpInstant now = DpClock::now();
    switch (r.kind) {
      case wg::DecapKind::Refused: return false;
      case wg::DecapKind::DoneAfterCookie: ++e->counters.rx_cookie; return false;
      case wg::DecapKind::Done:
        if (auto confirm = confirm_new_keys(*session, r.kind, k->datagram.empty() ? 0 : k->datagram[0]))
          answers.push_back(build_send_frame(e->public_key, *confirm));
        accepted = true;
        break;
      case wg::DecapKind::SendToNetwork:
        answers.push_back(build_send_frame(e->public_key, r.data));
        accepted = true;
        break;
      case wg::DecapKind::WriteToAdapter: {
        InboundPeer ip{e->virtual_id, e->addresses, &e->last_drop_log_at};
        auto v = inbound_filter_check(r.data, ip, vpn, false, s.guest_caps(), s.guest_denials, now);
        lines = std::move(v.lines);
        if (v.delivery == InboundDelivery::Tun) to_tun = std::move(r.data);
        accepted = true;
        break;
      }
    }
    // Packets that waited for the handshake leave the way the answer went.
    if (session->has_queued())
      for (auto& q : session->take_queued()) answers.push_back(build_send_frame(e->public_key, q));
    // Refused and cookie results returned earlier and do not count as activity.
    // relay_transport_step uses this stamp to treat the peer as recent for 60 seconds.
    e->last_rx_at = now;
    e->last_relay_rx_at = now;
    ++e->counters.rx_relay;
    if (from_relay_client) e->relayed = true;
  }
  if (to_tun) s.to_adapter.push(std::move(*to_tun));
  for (auto& a : answers) sink(std::move(a));
  for (const auto& l : lines) s.log_line(l);
  return accepted;
}

namespace {

// One datagram for the own hub (its lock held by the caller).
void serve_locked(DataPlaneShared& s, RelayHub& hub, const uint8_t* d, size_t len, const SocketAddr& src,
                  HubInstant now, RelayUdpBatch* batch) {
  std::span<const uint8_t> f(d, len);
  if (len == 0) return;
  switch (d[0]) {
    case kFrameHello:
      // A malformed Hello or a key the allowlist rejects is dropped without an answer.
      if (auto key = parse_hello_frame(f)) hub.register_udp(*key, src, now);
      return;
    case kFrameSend: {
      auto send = parse_send_frame(f);
      if (!send) return;
      hub.touch_address(src, now);
      // The source key comes from the sender's address, because the key inside a Send frame names
      // the destination. An address without a registration is ignored.
      if (auto from = hub.key_for_address(src)) hub.forward(*from, send->key, send->datagram, s.socket.get(), batch);
      return;
    }
    case kFrameTouch: hub.touch_address(src, now); return;
    default: return;
  }
}

}  // namespace

void handle_relay_serving_datagram(DataPlaneShared& s, const uint8_t* d, size_t len, const SocketAddr& src) {
  HubInstant now = HubClock::now();
  // The temporary lock lasts to the end of the statement, so the hub stays locked throughout the
  // call.
  serve_locked(s, *s.relay.hub.lock(), d, len, src, now, nullptr);
}

void handle_relay_serving_run(DataPlaneShared& s, const uint8_t* d, size_t len, size_t segment, const SocketAddr& src) {
  // A zero segment would divide by zero below and keep the loop from advancing.
  if (segment == 0) return;
  HubInstant now = HubClock::now();
  RelayUdpBatch batch;
  batch.udp = s.socket.get();
  batch.segmentation = s.batch_send;
  // Room for the whole run up front: 12000 bytes in segments of 1200 reserve 12000 + 320 + 64 =
  // 12384. The cap of 96 KiB limits only this reservation, not the buffer.
  batch.buf.reserve(std::min<size_t>(len + len / segment * 32 + 64, 96 * 1024));
  {
    auto hub = s.relay.hub.lock();
    for (size_t off = 0; off < len; off += segment)
      serve_locked(s, *hub, d + off, std::min(segment, len - off), src, now, &batch);
  }
  // The last run is sent after the hub lock is released; runs that add flushes earlier go out
  // under it.
  batch.flush();
}

void handle_relay_local_frame(DataPlaneShared& s, std::span<const uint8_t> frame) {
  // Answers re-enter the hub through send_own, taking its lock once per answer. The caller must
  // therefore not hold the hub lock.
  handle_relay_deliver_frame(s, frame, false, [&s](std::vector<uint8_t> send) {
    auto k = parse_send_frame(send);
    if (!k) return;
    s.relay.hub.lock()->send_own(k->key, k->datagram, s.socket.get());
  });
}

void push_maintenance_event(DataPlaneShared& s, uint8_t event) { s.relay.push_event(event); }

// Hooks already set in base are kept. The run handler is filled in only together with the default
// single-datagram handler, so a caller's own relay_serving is never paired with the default run
// handler.
DataPlaneHooks relay_hooks_for(DataPlaneShared& s, DataPlaneHooks base) {
  DataPlaneShared* sp = &s;  // the hooks run on the data plane's own threads, which hold `s`
  if (!base.relay_deliver)
    base.relay_deliver = [sp](const uint8_t* f, size_t n, const SocketAddr& relay) {
      // The relay address is captured by value, so the answers go back to the relay that delivered
      // the frame.
      return handle_relay_deliver_frame(*sp, std::span(f, n), true, [sp, relay](std::vector<uint8_t> send) {
        sp->socket->send_to(send.data(), send.size(), nat64_map_target(relay));
      });
    };
  if (!base.relay_serving) {
    base.relay_serving = [sp](const uint8_t* d, size_t n, const SocketAddr& src) {
      handle_relay_serving_datagram(*sp, d, n, src);
    };
    if (!base.relay_serving_run)
      base.relay_serving_run = [sp](const uint8_t* d, size_t n, size_t segment, const SocketAddr& src) {
        handle_relay_serving_run(*sp, d, n, segment, src);
      };
  }
  if (!base.relay_local) base.relay_local = [sp](std::vector<uint8_t> f) { handle_relay_local_frame(*sp, f); };
  return base;
}

Status connect_relay_tcp443(const DataPlaneSharedPtr& s, const std::string& host, uint16_t port,
                            const std::string& cert_fp) {
  auto pin = parse_cert_fp(cert_fp);
  std::string where = host + ":" + std::to_string(port);
  if (!pin) return fail("relay 443 " + where + " has no/invalid cert pin — refusing to connect blind");
  {
    // The same address and pin count as success without a new connection, while a changed pin
    // alone leads to a new session.
    auto session = s->relay.session.lock();
    if (auto* c = std::get_if<RelayTcpClientPtr>(&*session))
      if (auto* t = dynamic_cast<Tcp443RelaySession*>(c->get());
          t && t->handle().address() == where && t->handle().pin() == *pin)
        return {};
  }
  // Each start gets its own number, so a late frame from an older session is still handled but no
  // longer pushes the event or sets the kick.
  uint64_t generation = s->relay_generation.fetch_add(1) + 1;
  // The callbacks hold the data plane weakly, so a client that still runs does not keep it alive.
  std::weak_ptr<DataPlaneShared> weak = s;
  RelayFrameHandler handler = [weak, generation](std::span<const uint8_t> frame, RelayFrameQueue& reply) {
    auto sp = weak.lock();
    if (!sp) return;
    bool ok = handle_relay_deliver_frame(*sp, frame, true,
                                         [&reply](std::vector<uint8_t> send) { reply.try_push(std::move(send)); });
    if (ok && sp->relay_generation.load() == generation) {
      push_maintenance_event(*sp, 0);
      sp->kick.store(true);
    }
  };
  LogSink log = [weak](std::string_view l) {
    if (auto sp = weak.lock()) sp->log_line(std::string(l));
  };
  auto started = relay_tcp443_start(host, port, "/qo-relay", *pin, build_hello_frame(s->public_key), std::move(handler),
                                    log);
  if (auto* e = std::get_if<IoError>(&started)) return fail(e->text);
  RelayTcp443HandlePtr handle = std::get<RelayTcp443HandlePtr>(started);
  // The data plane releases the client thread, so the handle's last reference (which any
  // relay snapshot may hold, under any lock) only raises its stop flag.
  dp_detail::own_side_thread(*s, handle->take_thread());
  // Declared outside the locked block so that the previous session is let go after the session
  // lock is released.
  RelaySession old;
  {
    auto session = s->relay.session.lock();
    old = std::exchange(*session, RelayTcpClientPtr(std::make_shared<Tcp443RelaySession>(handle)));
  }
  uint32_t v = s->hello_countdown.load();
  // Values below 4 become 3 and higher ones stay: 1 turns into 3, 6 remains 6. A failed exchange
  // reloads v, so the test is repeated on the current value.
  while (v < 4 && !s->hello_countdown.compare_exchange_weak(v, 3)) {
  }
  s->log_line("data_plane: relay via TCP:443 disguise " + where);
  return {};
}

MaintenanceStep relay_transport_step(const DataPlaneSharedPtr& sp, MaintInstant loop_start) {
  DataPlaneShared* s = sp.get();
  std::weak_ptr<DataPlaneShared> weak = sp;
  RelayTransportStep::Ops ops;
  // Apart from start_tcp, these callbacks use the raw pointer, so the step must not outlive the
  // data plane.
  ops.drain_events = [s] {
    // Copying and clearing under one lock keeps an event pushed in between from being lost.
    return s->relay.events.with([](std::deque<uint8_t>& q) {
      std::vector<uint8_t> out(q.begin(), q.end());
      q.clear();
      return out;
    });
  };
  ops.candidates = [s] {
    std::vector<RelayPoolEntry> out;
    s->relay.candidates.with([&](const std::vector<DataPlaneRelay>& list) {
      for (const auto& c : list) out.push_back({c.address, c.cert_fp, c.transport});
    });
    return out;
  };
  ops.inputs = [s, loop_start](RtInstant now) {
    RelayTransportStep::Inputs in;
    RelaySession relay = s->relay_snapshot();
    in.relay_up = relay_session_up(relay);
    if (auto* a = std::get_if<SocketAddr>(&relay)) in.current_udp = *a;
    in.udp_blocked = is_udp_blocked(s->stun.last_answer_at.get(), loop_start, now);
    auto young = [now](const std::optional<DpInstant>& t) {
      return t && std::chrono::duration_cast<std::chrono::seconds>(now - *t) < 60s;
    };
    bool any = false;
    {
      MutexLock lk(s->peers_mu);
      // Only peers without a direct endpoint count, and they must be live or heard from within 60
      // seconds. If there are none, a relay send within the last 60 seconds counts instead.
      for (const auto& [vid, e] : s->peers.by_vid)
        if (!e->current_endpoint && (e->live || young(e->last_rx_at))) any = true;
    }
    if (!any) any = young(s->relay.last_send_at.get());
    in.relay_peers_present = any;
    return in;
  };
  ops.install_udp = [s](const SocketAddr& a) { return install_udp_relay(*s, a); };
  ops.start_tcp = [weak](const std::string& host, uint16_t port, const std::string& fp) -> Status {
    auto strong = weak.lock();
    if (!strong) return {};
    return connect_relay_tcp443(strong, host, port, fp);
  };
  ops.log = [s](std::string_view l) { s->log_line(std::string(l)); };
  // Shared ownership carries the step's state from one tick to the next, also across copies of the
  // callback.
  auto step_state = std::make_shared<RelayTransportStep>(std::move(ops));
  MaintenanceStep step;
  step.name = "relay-transport";
  step.run = [step_state](const MaintenanceTick& t) { step_state->run(t.now); };
  return step;
}

MaintenanceStep relay_hub_expiry_step(DataPlaneShared& s) {
  MaintenanceStep step;
  step.name = "relay-hub-expiry";
  step.period = std::chrono::seconds(20);
  // With a run every 20 seconds, a client silent for over 120 seconds is dropped at the next run,
  // so after roughly 140 seconds at the latest. The captured reference requires the data plane to
  // outlive the step.
  step.run = [&s](const MaintenanceTick&) { s.relay.hub.lock()->expire(120s, HubClock::now()); };
  return step;
}

}  // namespace torvane::quenlet
