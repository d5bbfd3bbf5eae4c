// start_tunnel: re-confirms the running tunnel or brings a new one up (adapter, session,
// overlay addresses, data plane), commits it and records it for the autostart.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "common/cross_mesh_map.h"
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

StartResult fail(TunnelGuard& g, std::string text) {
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

}  // namespace

StartResult start_tunnel(ServiceShared& shared, uint32_t virtual_id, const std::string& wintun_dll_path,
                         const std::string& my_ipv4) {
  TunnelPlatform& os = tunnel_platform();
  const TunnelClock::time_point t0 = shared.clock();
  const TunnelClock::time_point wait_start = shared.clock();

  // Wait until the threads of the last data plane let go of its session.
  for (;;) {
    TunnelGuard w = tunnel_lock(shared);
    if (!w->previous_session.expired()) {
      tunnel_unlock(std::move(w));
      if (shared.clock() - wait_start >= kPreviousGiveUp) {
        shared.log("start_tunnel: previous session still held after " + n(kPreviousGiveUp.count()) +
                   "s — trying anyway");
        break;
      }
      os.sleep(kPreviousPoll);
      continue;
    }
    w->previous_session.reset();
    TunnelClock::duration waited = shared.clock() - wait_start;
    if (waited >= kPreviousReport) shared.log("start_tunnel: previous session released after " + n(ms(waited)) + "ms");
    tunnel_unlock(std::move(w));
    break;
  }

  const uint64_t session_wait = ms(shared.clock() - t0);
  TunnelGuard g = tunnel_lock(shared);
  const uint64_t until_locked = ms(shared.clock() - t0);
  const uint64_t lock_ms = until_locked > session_wait ? until_locked - session_wait : 0;

  const Ipv4Addr ip = quenlet::overlay_ipv4_or_default(my_ipv4, virtual_id);
  const Ipv6Addr ip6 = quenlet::overlay_ula_address(virtual_id);

  // The same tunnel asked for again: repair its addresses and confirm it.
  if (g->session && g->virtual_id && g->address && *g->virtual_id == virtual_id &&
      (*g->address == ip || my_ipv4.empty())) {
    const Ipv4Addr confirmed = *g->address;
    const qp::NetLuid luid = g->session->adapter()->luid;
    qp::AddrOp put = os.create_address(luid, confirmed, 32);
    if (put.outcome == qp::AddrOutcome::Done || put.outcome == qp::AddrOutcome::Exists) {
      if (put.outcome == qp::AddrOutcome::Done)
        shared.log("start_tunnel: primary " + to_string(confirmed) + " was missing — re-added");
      std::set<Ipv4Addr> secondaries = g->secondary_ipv4;
      for (const Ipv4Addr& a : secondaries) os.add_secondary_ipv4(luid, a);
      report_live(shared, "start_tunnel", confirmed, os.ensure_ipv4_live(luid, confirmed, shared.log));
      tunnel_unlock(std::move(g));
      const auto talk_t0 = shared.clock();
      ensure_listen_ula(virtual_id);
      const uint64_t talk_ms = ms(shared.clock() - talk_t0);
      shared.log("start_tunnel: re-confirmed " + to_string(confirmed) + " in " + n(ms(shared.clock() - t0)) +
                 "ms (session_wait " + n(session_wait) + " lock " + n(lock_ms) + " talk " + n(talk_ms) + ")");
      return {confirmed, {}};
    }
    shared.log("start_tunnel: re-applying adapter address failed (" +
               qp::create_address_failure(confirmed, 32, put.os_error) + "), recreating the tunnel");
  }

  // Full start: take the old tunnel down.
  g->tunnel.data_plane.reset();
  if (g->session) {
    g->previous_session = g->session;
    g->session.reset();
  }

  // Adapter and packet session.
  TunnelClock::time_point step = shared.clock();
  bool created = false;
  TunAdapterPtr adapter = g->adapter;
  if (!adapter) {
    auto a = os.acquire_adapter(wintun_dll_path, shared.log);
    if (auto* e = std::get_if<qp::TunError>(&a)) return fail(g, e->text());
    adapter = std::get<TunAdapterPtr>(a);
    created = true;
  }
  WintunSessionPtr session;
  std::string last_failure;
  int failures = 0;
  for (int attempt = 0; attempt < kSessionAttempts && !session; ++attempt) {
    auto s = os.start_session(adapter);
    if (auto* ok = std::get_if<WintunSessionPtr>(&s)) {
      session = *ok;
      break;
    }
    const qp::TunError& e = std::get<qp::TunError>(s);
    last_failure = e.text();
    ++failures;
    if (e.busy()) {
      if (attempt + 1 < kSessionAttempts) os.sleep(kSessionRetry);
      continue;
    }
    if (created) return fail(g, last_failure);
    shared.log("start_tunnel: parked adapter unusable (" + last_failure + ") — creating a new one");
    g->adapter.reset();
    g->configured.reset();
    auto a = os.acquire_adapter(wintun_dll_path, shared.log);
    if (auto* ae = std::get_if<qp::TunError>(&a)) return fail(g, ae->text());
    adapter = std::get<TunAdapterPtr>(a);
    created = true;
  }
  if (!session) return fail(g, last_failure);
  if (failures > 0) shared.log("start_tunnel: adapter recovered after " + n(uint64_t(failures) * 25) + "ms");
  g->adapter = adapter;
  const uint64_t adapter_ms = ms(shared.clock() - step);
  const qp::NetLuid luid = adapter->luid;

  step = shared.clock();
  if (auto err = os.configure_interface(luid, kTunnelMtu))
    shared.log("start_tunnel: configure_interface failed (" + *err + "), continuing");
  const uint64_t iface_ms = ms(shared.clock() - step);

  step = shared.clock();
  std::set<Ipv4Addr> keep;
  if (!created && g->configured && g->configured->first == ip) {
    keep = g->secondary_ipv4;
  } else {
    g->secondary_ipv4.clear();
    publish_secondary_ipv4({});
    access::replace_cross_mesh_map({});
  }
  if (auto err = os.set_primary_ipv4(luid, ip, keep)) return fail(g, *err);
  const uint64_t address_ms = ms(shared.clock() - step);

  step = shared.clock();
  report_live(shared, "start_tunnel", ip, os.ensure_ipv4_live(luid, ip, shared.log));
  const uint64_t live_ms = ms(shared.clock() - step);

  step = shared.clock();
  if (auto err = os.set_ipv6_address(luid, ip6, 128))
    shared.log("start_tunnel: set_ipv6_address failed (" + *err + "), continuing v4-only");
  const uint64_t v6_ms = ms(shared.clock() - step);
  g->configured = std::make_pair(ip, ip6);

  if (created) os.spawn_firewall_installer("adapter-up");

  WgKeyResult key = os.wg_keys();
  if (!key.key) return fail(g, "wg key load failed: " + key.error);
  WgPortResult port = os.wg_port();
  const uint16_t udp_port = port.port.value_or(kFallbackWgPort);

  const std::string data_dir = os.data_dir();
  const bool serving_off = entry_exists(join_path(data_dir, "relay_serving_off"));
  os.set_relay_serving_disabled(serving_off);
  if (serving_off) shared.log("start_tunnel: relay serving disabled by flag (relay_serving_off)");

  step = shared.clock();
  std::unique_ptr<TunnelDataPlane> dp;
  std::string dp_error;
  int dp_failures = 0;
  for (int attempt = 0; attempt < kDataPlaneAttempts; ++attempt) {
    auto r = os.start_data_plane({session, udp_port, *key.key, ip, ip6, luid, shared.log});
    if (auto* ok = std::get_if<std::unique_ptr<TunnelDataPlane>>(&r)) {
      dp = std::move(*ok);
      break;
    }
    dp_error = std::get<std::string>(r);
    ++dp_failures;
    if (!port_in_use(dp_error)) break;
    if (attempt + 1 < kDataPlaneAttempts) os.sleep(kDataPlaneRetry);
  }
  key.key->fill(0);
  if (!dp) return fail(g, "data plane start failed: " + dp_error);
  if (dp_failures > 0) shared.log("start_tunnel: UDP port recovered after " + n(uint64_t(dp_failures) * 50) + "ms");
  const uint64_t dp_ms = ms(shared.clock() - step);

  g->tunnel.data_plane = std::move(dp);
  g->session = session;
  g->virtual_id = virtual_id;
  g->address = ip;
  g->last_error.reset();
  ++g->generation;

  if (auto err = persist_autostart(data_dir, {virtual_id, to_string(ip), wintun_dll_path}))
    shared.log("persist_autostart failed: " + *err);

  tunnel_unlock(std::move(g));
  const auto talk_t0 = shared.clock();
  ensure_listen_ula(virtual_id);
  const uint64_t talk_ms = ms(shared.clock() - talk_t0);
  shared.log("start_tunnel: " + to_string(ip) + " up in " + n(ms(shared.clock() - t0)) + "ms (session_wait " +
             n(session_wait) + " lock " + n(lock_ms) + " adapter " + n(adapter_ms) + (created ? " created" : " reused") +
             " iface " + n(iface_ms) + " address " + n(address_ms) + " live " + n(live_ms) + " v6 " + n(v6_ms) +
             " data_plane " + n(dp_ms) + " talk " + n(talk_ms) + ")");
  return {ip, {}};
}

}  // namespace torvane::service
