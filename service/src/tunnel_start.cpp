// start_tunnel: re-confirms the running tunnel or brings a new one up (adapter, session,
// overlay addresses, data plane), commits it and records it for the autostart.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "quenlet/src/wireguard/overlay.h"
#include "service/src/autostart.h"
#include "service/src/data_dirs.h"
#include "service/src/talk_host.h"
#include "service/src/tunnel_platform.h"
#include "service/src/tunnel_state.h"

namespace torvane::service {

namespace {

namespace qp = quenlet::platform;

constexpr uint32_t kTunnelMtu = 1280;
constexpr int kSessionAttempts = 40;
constexpr int kDataPlaneAttempts = 40;
constexpr std::chrono::milliseconds kSessionRetry{25};
constexpr std::chrono::milliseconds kDataPlaneRetry{50};
constexpr std::chrono::milliseconds kPreviousPoll{50};
constexpr std::chrono::seconds kPreviousGiveUp{60};
constexpr std::chrono::milliseconds kPreviousReport{500};

uint64_t ms(TunnelClock::duration d) { return whole_ms(d); }
std::string n(uint64_t v) { return std::to_string(v); }

// A data-plane start that failed because the UDP port is still taken.
bool port_in_use(const std::string& text) {
  if (text.find("10048") != std::string::npos) return true;
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("in use") != std::string::npos;
}

bool entry_exists(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

StartResult fail_start(TunnelGuard& g, std::string text) {
  g->last_error = text;
  tunnel_unlock(std::move(g));
  return {std::nullopt, std::move(text)};
}

void report_live(ServiceShared& shared, const char* who, const Ipv4Addr& ip, const qp::IpResult<bool>& r) {
  if (!r.ok())
    shared.log(std::string(who) + ": primary " + to_string(ip) + " zombie repair FAILED: " + r.error());
  else if (r.value())
    shared.log(std::string(who) + ": primary " + to_string(ip) + " was a ZOMBIE (config-only) — repaired by re-add");
}

// How long each step of a start took, for the closing log line.
struct StartTimings {
  uint64_t session_wait = 0, lock = 0, adapter = 0, iface = 0, address = 0, live = 0, v6 = 0, data_plane = 0, talk = 0;
};

// Waits until the threads of the last data plane let go of its session (at most a minute).
void wait_for_previous_session(ServiceShared& shared, TunnelPlatform& os) {
  const TunnelClock::time_point wait_start = shared.clock();
  for (;;) {
    TunnelGuard w = tunnel_lock(shared);
    if (!w->previous_session.expired()) {
      tunnel_unlock(std::move(w));
      if (shared.clock() - wait_start >= kPreviousGiveUp) {
        shared.log("start_tunnel: previous session still held after " + n(kPreviousGiveUp.count()) +
                   "s — trying anyway");
        return;
      }
      os.sleep(kPreviousPoll);
      continue;
    }
    w->previous_session.reset();
    TunnelClock::duration waited = shared.clock() - wait_start;
    if (waited >= kPreviousReport) shared.log("start_tunnel: previous session released after " + n(ms(waited)) + "ms");
    tunnel_unlock(std::move(w));
    return;
  }
}

// Makes sure the talk listener is on the overlay address; returns its time.
uint64_t listen_talk(ServiceShared& shared, uint32_t virtual_id) {
  const auto talk_t0 = shared.clock();
  ensure_listen_ula(virtual_id);
  return ms(shared.clock() - talk_t0);
}

// The same tunnel asked for again: repairs its addresses and confirms it (the lock is let go).
// Nothing when it is not the same tunnel or its address cannot be put back (the lock is kept).
std::optional<StartResult> reconfirm_running(ServiceShared& shared, TunnelPlatform& os, TunnelGuard& g,
                                             uint32_t virtual_id, const Ipv4Addr& ip, const std::string& my_ipv4,
                                             TunnelClock::time_point t0, StartTimings& times) {
  if (!(g->session && g->virtual_id && g->address && *g->virtual_id == virtual_id &&
        (*g->address == ip || my_ipv4.empty())))
    return std::nullopt;
  const Ipv4Addr confirmed = *g->address;
  const qp::NetLuid luid = g->session->adapter()->luid;
  qp::AddrOp put = os.create_address(luid, confirmed, 32);
  if (put.outcome != qp::AddrOutcome::Done && put.outcome != qp::AddrOutcome::Exists) {
    shared.log("start_tunnel: re-applying adapter address failed (" +
               qp::create_address_failure(confirmed, 32, put.os_error) + "), recreating the tunnel");
    return std::nullopt;
  }
  if (put.outcome == qp::AddrOutcome::Done)
    shared.log("start_tunnel: primary " + to_string(confirmed) + " was missing — re-added");
  std::set<Ipv4Addr> secondaries = g->secondary_ipv4;
  bool dropped = false;
  for (const Ipv4Addr& a : secondaries) {
    if (auto st = os.add_secondary_ipv4(luid, a); !st.ok()) {
      // Left unassigned, so the next set_peers puts it back.
      shared.log("start_tunnel: re-adding secondary " + to_string(a) + " failed: " + st.error());
      g->secondary_ipv4.erase(a);
      dropped = true;
    }
  }
  if (dropped) shared.access->publish_secondary_ipv4(g->secondary_ipv4);
  report_live(shared, "start_tunnel", confirmed, os.ensure_ipv4_live(luid, confirmed, shared.log));
  tunnel_unlock(std::move(g));
  times.talk = listen_talk(shared, virtual_id);
  shared.log("start_tunnel: re-confirmed " + to_string(confirmed) + " in " + n(ms(shared.clock() - t0)) +
             "ms (session_wait " + n(times.session_wait) + " lock " + n(times.lock) + " talk " + n(times.talk) + ")");
  return StartResult{confirmed, {}};
}

// Takes the old tunnel down; its session is kept as the previous one until its threads let go.
void take_down_old(TunnelGuard& g) {
  g->tunnel.data_plane.reset();
  if (g->session) {
    g->previous_session = g->session;
    g->session.reset();
  }
}

struct AdapterSession {
  TunAdapterPtr adapter;
  TunSessionPtr session;
  bool created = false;
};

// The parked adapter (or a new one) and a packet session on it: a busy adapter is retried, a
// parked one that cannot start a session is replaced once by a new one. The error is the text.
Result<AdapterSession> open_adapter_session(ServiceShared& shared, TunnelPlatform& os, TunnelGuard& g,
                                            const std::string& wintun_dll_path) {
  AdapterSession out;
  out.adapter = g->adapter;
  if (!out.adapter) {
    auto a = os.acquire_adapter(wintun_dll_path, shared.log);
    if (auto* e = std::get_if<qp::TunError>(&a)) return fail(e->text());
    out.adapter = std::get<TunAdapterPtr>(a);
    out.created = true;
  }
  std::string last_failure;
  int failures = 0;
  for (int attempt = 0; attempt < kSessionAttempts && !out.session; ++attempt) {
    auto s = os.start_session(out.adapter);
    if (auto* ok = std::get_if<TunSessionPtr>(&s)) {
      out.session = *ok;
      break;
    }
    const qp::TunError& e = std::get<qp::TunError>(s);
    last_failure = e.text();
    ++failures;
    if (e.busy()) {
      if (attempt + 1 < kSessionAttempts) os.sleep(kSessionRetry);
      continue;
    }
    if (out.created) return fail(last_failure);
    shared.log("start_tunnel: parked adapter unusable (" + last_failure + ") — creating a new one");
    g->adapter.reset();
    g->configured.reset();
    auto a = os.acquire_adapter(wintun_dll_path, shared.log);
    if (auto* ae = std::get_if<qp::TunError>(&a)) return fail(ae->text());
    out.adapter = std::get<TunAdapterPtr>(a);
    out.created = true;
  }
  if (!out.session) return fail(last_failure);
  if (failures > 0) shared.log("start_tunnel: adapter recovered after " + n(uint64_t(failures) * 25) + "ms");
  g->adapter = out.adapter;
  return out;
}

// Interface settings and the overlay addresses (the secondaries are kept only on the same
// adapter with the same primary). The error is the primary address's.
Status configure_addresses(ServiceShared& shared, TunnelPlatform& os, TunnelGuard& g, qp::NetLuid luid,
                           const Ipv4Addr& ip, const Ipv6Addr& ip6, bool created, StartTimings& times) {
  TunnelClock::time_point step = shared.clock();
  if (auto st = os.configure_interface(luid, kTunnelMtu); !st.ok())
    shared.log("start_tunnel: configure_interface failed (" + st.error() + "), continuing");
  times.iface = ms(shared.clock() - step);

  step = shared.clock();
  std::set<Ipv4Addr> keep;
  if (!created && g->configured && g->configured->first == ip) {
    keep = g->secondary_ipv4;
  } else {
    g->secondary_ipv4.clear();
    shared.access->publish_secondary_ipv4({});
    shared.access->replace_cross_mesh_map({});
  }
  if (auto st = os.set_primary_ipv4(luid, ip, keep); !st.ok()) return st;
  times.address = ms(shared.clock() - step);

  step = shared.clock();
  report_live(shared, "start_tunnel", ip, os.ensure_ipv4_live(luid, ip, shared.log));
  times.live = ms(shared.clock() - step);

  step = shared.clock();
  if (auto st = os.set_ipv6_address(luid, ip6, 128); !st.ok())
    shared.log("start_tunnel: set_ipv6_address failed (" + st.error() + "), continuing v4-only");
  times.v6 = ms(shared.clock() - step);
  g->configured = std::make_pair(ip, ip6);
  return {};
}

// Applies the relay-serving flag file of the data folder.
void apply_relay_serving_flag(ServiceShared& shared, TunnelPlatform& os, const std::string& data_dir) {
  const bool serving_off = entry_exists(join_path(data_dir, "relay_serving_off"));
  os.set_relay_serving_disabled(serving_off);
  if (serving_off) shared.log("start_tunnel: relay serving disabled by flag (relay_serving_off)");
}

// Starts the data plane, retrying while the UDP port is still taken. The error is the last
// start's text.
Result<std::unique_ptr<TunnelDataPlane>> start_data_plane_retrying(ServiceShared& shared, TunnelPlatform& os,
                                                                   const TunnelPlatform::DataPlaneArgs& start) {
  std::string dp_error;
  int dp_failures = 0;
  for (int attempt = 0; attempt < kDataPlaneAttempts; ++attempt) {
    auto r = os.start_data_plane(start);
    if (r) {
      if (dp_failures > 0) shared.log("start_tunnel: UDP port recovered after " + n(uint64_t(dp_failures) * 50) + "ms");
      return r;
    }
    dp_error = r.error();
    ++dp_failures;
    if (!port_in_use(dp_error)) break;
    if (attempt + 1 < kDataPlaneAttempts) os.sleep(kDataPlaneRetry);
  }
  return fail(dp_error);
}

// Puts the new tunnel in force and records it for the autostart.
void commit_tunnel(ServiceShared& shared, TunnelGuard& g, std::unique_ptr<TunnelDataPlane> dp, TunSessionPtr session,
                   uint32_t virtual_id, const Ipv4Addr& ip, const std::string& data_dir,
                   const std::string& wintun_dll_path) {
  g->tunnel.data_plane = std::move(dp);
  g->session = std::move(session);
  g->virtual_id = virtual_id;
  g->address = ip;
  g->last_error.reset();
  ++g->generation;
  if (auto st = persist_autostart(data_dir, {virtual_id, to_string(ip), wintun_dll_path}); !st)
    shared.log("persist_autostart failed: " + st.error());
}

}  // namespace

StartResult start_tunnel(ServiceShared& shared, uint32_t virtual_id, const std::string& wintun_dll_path,
                         const std::string& my_ipv4) {
  TunnelPlatform& os = tunnel_platform();
  const TunnelClock::time_point t0 = shared.clock();
  StartTimings times;

  wait_for_previous_session(shared, os);
  times.session_wait = ms(shared.clock() - t0);
  std::lock_guard<std::mutex> no_peers_apply(shared.peers_apply_lock);
  std::unique_lock<std::shared_mutex> no_readers(shared.plane_readers);
  TunnelGuard g = tunnel_lock(shared);
  const uint64_t until_locked = ms(shared.clock() - t0);
  times.lock = until_locked > times.session_wait ? until_locked - times.session_wait : 0;

  const Ipv4Addr ip = quenlet::overlay_ipv4_or_default(my_ipv4, virtual_id);
  const Ipv6Addr ip6 = quenlet::overlay_ula_address(virtual_id);
  if (auto done = reconfirm_running(shared, os, g, virtual_id, ip, my_ipv4, t0, times)) return *done;

  take_down_old(g);

  TunnelClock::time_point step = shared.clock();
  auto opened = open_adapter_session(shared, os, g, wintun_dll_path);
  if (!opened) return fail_start(g, opened.error());
  AdapterSession& as = *opened;
  times.adapter = ms(shared.clock() - step);
  const qp::NetLuid luid = as.adapter->luid;

  if (auto st = configure_addresses(shared, os, g, luid, ip, ip6, as.created, times); !st)
    return fail_start(g, st.error());
  if (as.created) keep_background(shared, os.spawn_firewall_installer("adapter-up"));

  WgKeyResult key = os.wg_keys();
  if (!key.key) return fail_start(g, "wg key load failed: " + key.error);
  const uint16_t udp_port = os.wg_port().port.value_or(kFallbackWgPort);
  const std::string data_dir = os.data_dir();
  apply_relay_serving_flag(shared, os, data_dir);

  step = shared.clock();
  auto started = start_data_plane_retrying(shared, os,
                                           {as.session, udp_port, *key.key, ip, ip6, luid, shared.log,
                                            shared.access->guest_caps()});
  key.key->fill(0);
  if (!started) return fail_start(g, "data plane start failed: " + started.error());
  times.data_plane = ms(shared.clock() - step);

  commit_tunnel(shared, g, std::move(*started), as.session, virtual_id, ip, data_dir, wintun_dll_path);
  tunnel_unlock(std::move(g));
  times.talk = listen_talk(shared, virtual_id);
  shared.log("start_tunnel: " + to_string(ip) + " up in " + n(ms(shared.clock() - t0)) + "ms (session_wait " +
             n(times.session_wait) + " lock " + n(times.lock) + " adapter " + n(times.adapter) +
             (as.created ? " created" : " reused") + " iface " + n(times.iface) + " address " + n(times.address) +
             " live " + n(times.live) + " v6 " + n(times.v6) + " data_plane " + n(times.data_plane) + " talk " +
             n(times.talk) + ")");
  return {ip, {}};
}

}  // namespace torvane::service
