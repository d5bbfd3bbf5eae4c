// Start-up and release of the data plane: the socket, the shared state and the threads.
#include "quenlet/src/wireguard/data_plane.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <thread>

#include "common/thread_util.h"
#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/src/net64.h"
#include "quenlet/src/wireguard/data_plane_internal.h"
#include "quenlet/src/wireguard/data_plane_utils.h"
#include "quenlet/src/wireguard/data_plane_nat.h"
#include "quenlet/src/wireguard/exit/exit_control.h"
#include "quenlet/src/wireguard/overlay.h"
#include "quenlet/src/wireguard/relay/relay_paths.h"
#include "quenlet/src/wireguard/udp_batch.h"

namespace torvane::quenlet {

using namespace dp_detail;
using namespace std::chrono_literals;

namespace {

constexpr int kSocketBuffer = 4 * 1024 * 1024;

}  // namespace

Result<OwnedThread> start_owned_thread(const std::string& name, std::function<void()> body) {
  try {
    return OwnedThread(name, [body = std::move(body)](std::stop_token) { body(); });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

Status dp_detail::spawn_side(DataPlaneShared& s, const std::string& name, std::function<void()> body) {
  auto t = s.start_thread(name, std::move(body));
  if (!t) return fail(t.error());
  own_side_thread(s, std::move(*t));
  return {};
}

void dp_detail::own_side_thread(DataPlaneShared& s, OwnedThread t) {
  std::vector<OwnedThread> ended;  // joined after the lock is released
  auto& owned = s.owned_threads;
  MutexLock lk(owned.mu);
  auto keep = std::stable_partition(owned.side.begin(), owned.side.end(),
                                    [](const OwnedThread& o) { return o.running(); });
  std::move(keep, owned.side.end(), std::back_inserter(ended));
  owned.side.erase(keep, owned.side.end());
  if (t.running()) owned.side.push_back(std::move(t));
}

bool dp_detail::report_pool_start(DataPlaneShared& s, const std::optional<std::string>& error) {
  auto& starts = s.pool_starts;
  {
    MutexLock lk(starts.mu);
    ++starts.reported;
    if (error && !starts.error) starts.error = error;
  }
  starts.cv.notify_all();
  return !error;
}

Result<size_t> dp_detail::spawn_owned(DataPlaneShared& s, const std::string& name, std::function<void()> body) {
  auto t = s.start_thread(name, std::move(body));
  if (!t) return fail(t.error());
  auto& owned = s.owned_threads;
  MutexLock lk(owned.mu);
  owned.threads.push_back(std::move(*t));
  return owned.threads.size() - 1;
}

namespace {

using Millis = std::chrono::milliseconds;

// Every loop looks at the stop flag at least every 200 ms; one held up in a hook past the
// limit is let go rather than waited for, with a line. Each thread holds the shared state it
// uses, so one let go outlives the release safely.
void join_owned_threads(DataPlaneShared& s) {
  auto& owned = s.owned_threads;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<OwnedThread> threads, side;
  {
    MutexLock lk(owned.mu);
    threads.swap(owned.threads);
    side.swap(owned.side);
  }
  const bool inside = std::any_of(threads.begin(), threads.end(),
                                  [](const OwnedThread& t) { return t.get_id() == std::this_thread::get_id(); });
  // Released from inside the data plane itself, its threads are not waited for.
  size_t let_go = 0;
  for (auto& t : threads)
    if (!t.release(inside ? Millis(0) : time_left(deadline))) ++let_go;
  if (!inside && let_go > 0)
    s.log_line("data_plane: " + std::to_string(let_go) + " thread(s) still running after 3 s: let go");
  for (auto& t : side) t.release(time_left(deadline), s.log);
}

// The receive thread; nothing when it could not be started.
OwnedThread* receive_thread(DataPlaneShared& s) {
  MutexLock lk(s.owned_threads.mu);
  return s.owned_threads.rx < s.owned_threads.threads.size() ? &s.owned_threads.threads[s.owned_threads.rx] : nullptr;
}

}  // namespace

// "wg-relay-local": hands the frames the own hub addressed to this device to the relay code.
void dp_detail::relay_local_loop(DataPlaneSharedPtr s) {
  while (!s->stop.load()) {
    auto f = s->local_relay_queue->pop_for(200ms);
    if (f && s->hooks.relay_local) s->hooks.relay_local(std::move(*f));
  }
}

DataPlane& DataPlane::operator=(DataPlane&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

DataPlane::~DataPlane() { release(); }

Status DataPlane::set_vpn_consume(std::optional<uint32_t> exit_vid) { return data_plane_set_vpn_consume(s_, exit_vid); }

void DataPlane::set_exit_gateway(bool enabled) { data_plane_set_exit_gateway(s_, enabled); }

void DataPlane::release() {
  if (!s_) return;
  DataPlaneSharedPtr s = std::move(s_);
  s->stop.store(true);
  {
    auto exit = s->exit.state.lock();
    if (s->net_config) {
      if (exit->vpn_routes_applied) {
        s->net_config->disable_vpn_consume(exit->vpn_exit_endpoint);
        s->net_config->disable_vpn_consume_v6();
      }
      if (exit->exit_gateway_on) s->net_config->disable_exit_nat();
    }
  }
  // The exit NAT and the TLS relay server end with their data plane, not when the last thread
  // lets the state go; the NAT is waited for outside its lock, which the receive path takes.
  std::optional<usernat::UsernatHandle> nat = s->exit.nat.with([](auto& n) { return std::exchange(n, std::nullopt); });
  nat.reset();
  if (s->hooks.relay_server_stop) s->hooks.relay_server_stop();
  s->relay.server_cert_fp.set(std::nullopt);
  // Blocked receives return and the port is released now, not when the last thread lets go.
  s->socket->shut_down();
  if (OwnedThread* rx = receive_thread(*s)) rx->wait_ended(std::chrono::seconds(1));
  release_data_plane_mappings(*s);
  join_owned_threads(*s);
  if (s->tun) s->tun->disable_offloads();
}

namespace {

// The shared state over the devices, with its threads started; why one could not start.
Result<DataPlane> start_plane(UdpBindPtr bind, TunDevicePtr tun, DataPlaneConfig c, bool batch_send, bool batch_receive,
                              std::optional<SocketAddr> reflexive) {
  auto s = std::make_shared<DataPlaneShared>();
  s->private_key = c.private_key;
  WgPrivateKey pk;
  std::copy(c.private_key.begin(), c.private_key.end(), pk.begin());
  auto pub = wg_public_key_of(pk);
  wg::wipe(pk.data(), pk.size());
  std::copy(pub.begin(), pub.end(), s->public_key.begin());
  s->overlay_ipv6 = c.overlay_ipv6;
  s->overlay_ipv4 = c.overlay_ipv4;
  auto local = bind->local_addr();
  s->udp_port = local ? local->port : 0;
  s->batch_send = batch_send;
  s->batch_receive = batch_receive;
  s->net_config = std::move(c.net_config);
  s->log = c.log;
  s->tun = std::move(tun);
  s->tun->enable_offloads();
  s->socket = std::move(bind);
  s->responder = std::make_unique<wg::InitiationResponder>(c.private_key);
  if (c.start_thread) s->start_thread = std::move(c.start_thread);
  auto attach = std::move(c.hooks.attach_relay_serving);
  s->hooks = relay_hooks_for(*s, std::move(c.hooks));
  s->relay.hub.with([&](RelayHub& hub) { hub.attach_local(s->public_key, s->local_relay_queue); });
  s->mapping.reflexive.set(reflexive);
  if (attach) attach(s);

  DataPlane dp(s);  // a failed start releases what did start
  for (auto [name, body] : {std::pair<const char*, void (*)(DataPlaneSharedPtr)>{"wg-tx", tun_transmit_loop},
                            {"wg-relay-local", relay_local_loop},
                            {"wg-rx", udp_receive_loop},
                            {"wg-maint", maintenance_thread}}) {
    auto at = spawn_owned(*s, name, [s, body = body] { body(s); });
    if (!at) return fail(std::string("data_plane: cannot start thread ") + name + ": " + at.error());
    if (std::string_view(name) == "wg-rx") {
      MutexLock lk(s->owned_threads.mu);
      s->owned_threads.rx = *at;
    }
  }
  for (size_t w = 0; w < s->to_adapter.writers(); ++w)
    if (auto at = spawn_owned(*s, "wg-tun-write", [s, w] { tun_write_loop(s, w); }); !at)
      return fail("data_plane: cannot start thread wg-tun-write: " + at.error());
  // The crypto pools of "wg-tx" and "wg-rx".
  auto& starts = s->pool_starts;
  MutexLock lk(starts.mu);
  if (!starts.cv.wait_for(lk, 10s, [&]() REQUIRES(starts.mu) { return starts.reported == 2 || starts.error; }))
    return fail("data_plane: crypto threads did not start within 10 s");
  if (starts.error) return fail("data_plane: cannot start thread " + *starts.error);
  return dp;
}

}  // namespace

Result<DataPlane> data_plane_start_on(UdpBindPtr bind, TunDevicePtr tun, DataPlaneConfig config) {
  return start_plane(std::move(bind), std::move(tun), std::move(config), false, false, std::nullopt);
}

Result<DataPlane> data_plane_start(platform::TunSessionPtr tun, uint16_t udp_port, const wg::Key& private_key,
                                   const Ipv4Addr& overlay_ipv4, const Ipv6Addr& overlay_ipv6, NetConfigPtr net_config,
                                   LogSink log, DataPlaneHooks hooks) {
  auto bound = udp_bind_for_path(udp_port);
  if (!bound) return fail(bound.error());
  UdpSocketPtr sock = *bound;
  auto say = [&](const std::string& l) {
    if (log) log(l);
  };
  if (sock->is_v6()) say("data_plane: UDP socket dual-stack [::]:" + std::to_string(udp_port));
  if (auto t = nat64_detect()) say("data_plane: " + *t);
  set_socket_buffers(*sock, kSocketBuffer);
  auto [batch_send, batch_receive] = configure_udp_batching(*sock);
  disable_udp_connreset(*sock, log);
  std::optional<SocketAddr> reflexive = gather_reflexive_address(*sock, log);
  say(std::string("data_plane: udp batch — gso ") + (batch_send ? "on" : "off") + " / gro " +
      (batch_receive ? "on" : "off") + "");
  DataPlaneConfig c{private_key, overlay_ipv4, overlay_ipv6, std::move(net_config), log, std::move(hooks)};
  auto dp = start_plane(sock, session_tun_device(std::move(tun)), std::move(c), batch_send, batch_receive, reflexive);
  if (!dp) return dp;
  std::optional<SocketAddr> now_known = dp->reflexive();
  say("data_plane: started, UDP :" + std::to_string(udp_port) + ", reflexive " +
      (now_known ? now_known->to_string() : std::string("unknown (will retry)")));
  return dp;
}

}  // namespace torvane::quenlet
