// Tunnel start, re-confirm and stop, set_peers and get_wg_info on a stand-in system (adapter,
// addresses, data plane) with an injected clock; the autostart file's form and reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/fs_util.h"
#include "quenlet/src/wireguard/overlay.h"
#include "service/src/autostart.h"
#include "service/src/tunnel_platform.h"
#include "service/src/wg_info.h"
#include "support/fake_data_plane.h"
#include "support/proc_harness.h"

using namespace torvane;
using namespace torvane::service;
using namespace torvane::testing;
using namespace std::chrono_literals;
namespace qp = torvane::quenlet::platform;

namespace {

// The parse result is dereferenced without a check, so pass only well-formed literals here; bad
// addresses such as "junk" go to the service as plain text instead.
Ipv4Addr lifecycle_v4(const char* t) { return *parse_ipv4(t); }
Ipv6Addr v6(const char* t) { return *parse_ipv6(t); }

// The data plane of the stand-in: records set_peers, reports a public side as set.
class LifecycleDataPlane : public FakeDataPlane {
 public:
  using FakeDataPlane::FakeDataPlane;
  // Each call appends a whole peer list, so the size of the outer vector is the number of
  // set_peers calls this data plane received.
  std::shared_ptr<std::vector<std::vector<PeerConfig>>> peer_sets =
      std::make_shared<std::vector<std::vector<PeerConfig>>>();
  std::optional<quenlet::SocketAddr> reflexive;
  std::optional<uint16_t> mapping;
  uint8_t grade = 0;
  void set_peers(const std::vector<PeerConfig>& p, uint32_t) override { peer_sets->push_back(p); }
  uint8_t reachability_grade() override { return grade; }
  std::optional<quenlet::SocketAddr> reflexive_address() override { return reflexive; }
  std::optional<uint16_t> udp_port_mapping() override { return mapping; }
};

// The system as the tunnel sees it: one adapter whose address list the calls change.
class FakeSystem : public TunnelPlatform {
 public:
  // Keeps a reference to the test's clock owner, which must outlive this object.
  explicit FakeSystem(TestShared& t) : t_(t) {}

  // Scripted failures, taken from the front.
  std::vector<qp::TunError> session_failures;
  // One entry is used up per data plane start, and the text matters: the retry test expects
  // another attempt for os errors 98 and 10048, but none for 13.
  std::vector<std::string> data_plane_failures;
  // Unlike the two lists above, this one is not used up: an address in it keeps failing until the
  // test clears the set.
  std::set<Ipv4Addr> failing_secondaries;
  std::optional<std::string> key_error;
  std::string dir;

  // IPv4 and IPv6 share this list in the order they were added. The first test erases the front
  // entry and relies on it being the primary IPv4 address.
  std::vector<qp::UnicastAddress> addrs;
  // Both count attempts, so a data plane start that fails by script is included.
  int acquisitions = 0, data_plane_starts = 0;
  std::vector<std::string> firewall_markers;
  std::shared_ptr<FakeDataPlaneLog> dp_log = std::make_shared<FakeDataPlaneLog>();
  // Not owned: the service holds the data plane, so this pointer is good only until the service
  // drops it on a stop or a new full start.
  LifecycleDataPlane* last_dp = nullptr;
  quenlet::GuestCapLookupPtr guest_caps;  // what the last data plane start was handed
  std::vector<Ipv4Addr> local;
  // Empty until the service makes the call, so comparing it with false also proves that the call
  // happened.
  std::optional<bool> relay_serving_disabled_set;

  // Each call makes a new adapter object and counts it; an unchanged count after a second start
  // shows that the parked adapter was used again.
  TunResult<TunAdapterPtr> acquire_adapter(const std::string& path, const LogSink&) override {
    ++acquisitions;
    auto a = std::make_shared<qp::TunAdapter>();
    a->name = "Torvane";
    a->library_path = path;
    a->luid = 7;
    return TunAdapterPtr(a);
  }
  // A scripted error is returned before any session exists. On success the shared pointer is the
  // only handle made here, so a test can hold or watch it to see when the service lets go.
  TunResult<TunSessionPtr> start_session(TunAdapterPtr adapter) override {
    if (!session_failures.empty()) {
      qp::TunError e = session_failures.front();
      session_failures.erase(session_failures.begin());
      return e;
    }
    return std::make_shared<qp::TunSession>(adapter, -1);
  }
  IpStatus configure_interface(NetLuid, uint32_t) override { return {}; }
  // Only the address is compared, not the prefix length: adding a present address with another
  // prefix gives Exists and leaves the old entry as it is.
  qp::AddrOp create_address(NetLuid, const IpAddr& a, uint8_t len) override {
    for (auto& u : addrs)
      if (u.address == a) return {qp::AddrOutcome::Exists, 0};
    addrs.push_back({a, len});
    return {qp::AddrOutcome::Done, 0};
  }
  qp::AddrOp delete_address(NetLuid, const IpAddr& a, uint8_t) override {
    auto it = std::find_if(addrs.begin(), addrs.end(), [&](auto& u) { return u.address == a; });
    if (it == addrs.end()) return {qp::AddrOutcome::NotFound, 0};
    addrs.erase(it);
    return {qp::AddrOutcome::Done, 0};
  }
  qp::IpResult<std::vector<qp::UnicastAddress>> list_addresses(NetLuid) override { return addrs; }
  // Every IPv4 address outside the keep set goes, even the wanted one, which is then appended
  // again as /32. IPv6 entries stay. If the wanted address is kept and present, the add finds it
  // and changes nothing.
  IpStatus set_primary_ipv4(NetLuid, const Ipv4Addr& a, const std::set<Ipv4Addr>& keep) override {
    std::erase_if(addrs, [&](auto& u) { return is_v4(u.address) && !keep.count(std::get<Ipv4Addr>(u.address)); });
    create_address(0, a, 32);
    return {};
  }
  // A scripted failure leaves the list untouched. An address that is already there counts as
  // success, because the result of create_address is dropped.
  IpStatus add_secondary_ipv4(NetLuid, const Ipv4Addr& a) override {
    if (failing_secondaries.count(a)) return fail(std::string("CreateUnicastIpAddressEntry(x/32) failed: os error 1"));
    create_address(0, a, 32);
    return {};
  }
  void remove_secondary_ipv4(NetLuid, const Ipv4Addr& a) override { delete_address(0, a, 32); }
  qp::IpResult<bool> ensure_ipv4_live(NetLuid, const Ipv4Addr&, const LogSink&) override { return false; }
  // Replaces every IPv6 address except link-local ones, so a repeated call leaves no duplicate and
  // an fe80:: entry added by a test survives.
  IpStatus set_ipv6_address(NetLuid, const Ipv6Addr& a, uint8_t len) override {
    std::erase_if(addrs, [&](auto& u) { return is_v6(u.address) && !std::get<Ipv6Addr>(u.address).is_link_local(); });
    addrs.push_back({a, len});
    return {};
  }
  // The attempt is counted and the guest table recorded before a scripted failure is returned,
  // while last_dp changes only on success and may still point at an earlier data plane after a
  // failure.
  Result<std::unique_ptr<TunnelDataPlane>> start_data_plane(DataPlaneArgs a) override {
    ++data_plane_starts;
    guest_caps = a.guest_caps;
    if (!data_plane_failures.empty()) {
      std::string e = data_plane_failures.front();
      data_plane_failures.erase(data_plane_failures.begin());
      return fail(e);
    }
    auto dp = std::make_unique<LifecycleDataPlane>(dp_log);
    // Taken before the move below, which leaves dp empty.
    last_dp = dp.get();
    return std::unique_ptr<TunnelDataPlane>(std::move(dp));
  }
  // A fixed key keeps runs repeatable. key_error is not used up by a call: every key load fails
  // until the test resets it.
  WgKeyResult wg_keys() override {
    if (key_error) return {std::nullopt, *key_error};
    quenlet::WgPrivateKey k{};
    k[0] = 1;
    return {k, {}};
  }
  WgPortResult wg_port() override { return {51234, {}}; }
  std::string data_dir() override { return dir; }
  // Nothing is run; the empty thread object is returned and the marker kept, so tests can count
  // how often the installer was asked for.
  OwnedThread spawn_firewall_installer(const std::string& m) override {
    firewall_markers.push_back(m);
    return {};
  }
  void set_relay_serving_disabled(bool d) override { relay_serving_disabled_set = d; }
  std::vector<Ipv4Addr> local_addresses() override { return local; }
  std::optional<Ipv4Addr> local_ipv4_via_route() override { return std::nullopt; }
  std::function<void()> on_sleep;
  // Moves the injected clock instead of waiting, so even the 60 s session wait ends at once. The
  // hook runs after the clock has moved and therefore sees the new time.
  void sleep(std::chrono::milliseconds d) override {
    t_.advance(d);
    if (on_sleep) on_sleep();
  }

  // A set of texts makes comparisons independent of the order in which addresses were added.
  std::set<std::string> texts() const {
    std::set<std::string> s;
    for (auto& u : addrs) s.insert(to_string(u.address) + "/" + std::to_string(u.prefix_len));
    return s;
  }

 private:
  TestShared& t_;
};

// Runs the real tunnel functions against FakeSystem. Member order matters: os needs t, and use
// needs os, so they are built in that order and destroyed in reverse.
class Lifecycle : public ::testing::Test {
 protected:
  // Only the path is set; the folder does not exist yet. A test that puts files there before the
  // first start has to call make_dirs itself.
  void SetUp() override { os.dir = tmp.path() + "/Torvane"; }
  ServiceShared& sh() { return *t.shared; }
  // Matches the start of a line only, so expectations can leave out a tail that varies, such as a
  // system error text.
  bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; });
  }
  std::string autostart_text() { return read_file(os.dir + "/tunnel_autostart.json").value_or("<none>"); }

  TempDir tmp;
  TestShared t;
  FakeSystem os{t};
  ScopedTunnelPlatform use{os};
};

TEST_F(Lifecycle, FullStartThenReconfirmThenAnotherVirtualId) {
  StartResult r = start_tunnel(sh(), 4213, "C:\\Apps\\wintun.dll", "");
  ASSERT_TRUE(r.address) << r.error;
  EXPECT_EQ(to_string(*r.address), "100.64.16.117");
  EXPECT_EQ(os.texts(), (std::set<std::string>{"100.64.16.117/32", "fd2f:9c0a:71e4::1075/128"}));
  EXPECT_EQ(autostart_text(),
            R"({"virtual_id":4213,"my_ipv4":"100.64.16.117","wintun_dll_path":"C:\\Apps\\wintun.dll"})");
  EXPECT_EQ(os.firewall_markers, std::vector<std::string>{"adapter-up"});
  EXPECT_EQ(os.relay_serving_disabled_set, false);
  EXPECT_EQ(os.guest_caps, sh().access->guest_caps());  // the guest filter reads this run's table
  auto lines = t.take_lines();
  EXPECT_TRUE(has_line(lines,
                       "start_tunnel: 100.64.16.117 up in 0ms (session_wait 0 lock 0 adapter 0 created iface 0 "
                       "address 0 live 0 v6 0 data_plane 0 talk 0)"));
  EXPECT_EQ(tunnel_status(sh()).virtual_id, 4213u);

  // The primary went missing: a repeated start puts it back and changes nothing else.
  os.addrs.erase(os.addrs.begin());
  // The id is unchanged, so this is a re-confirm: no second data plane starts, and the different
  // library path does not reach the autostart file.
  r = start_tunnel(sh(), 4213, "other", "");
  ASSERT_TRUE(r.address);
  EXPECT_EQ(os.data_plane_starts, 1);
  lines = t.take_lines();
  EXPECT_TRUE(has_line(lines, "start_tunnel: primary 100.64.16.117 was missing — re-added"));
  EXPECT_TRUE(has_line(lines, "start_tunnel: re-confirmed 100.64.16.117 in 0ms (session_wait 0 lock 0 talk 0)"));
  EXPECT_EQ(autostart_text().find("other"), std::string::npos);

  // Another virtual id: the old data plane goes, the parked adapter serves, the new address
  // replaces the old one; the start waits until the old session is let go.
  std::weak_ptr<qp::TunSession> old_session = sh().tunnel_state.session;
  r = start_tunnel(sh(), 4194309, "C:\\Apps\\wintun.dll", "0.0.0.0");
  ASSERT_TRUE(r.address);
  EXPECT_EQ(to_string(*r.address), "100.64.0.5");
  EXPECT_TRUE(os.dp_log->released);
  // Watched through a weak_ptr because a shared one in the test would itself keep the old session
  // alive and make the start wait for it.
  EXPECT_TRUE(old_session.expired());
  EXPECT_EQ(os.acquisitions, 1);
  EXPECT_EQ(os.firewall_markers.size(), 1u);
  EXPECT_TRUE(has_line(t.take_lines(), "start_tunnel: 100.64.0.5 up in 0ms (session_wait 0 lock 0 adapter 0 reused"));
  // Three start calls but generation 2: the re-confirm left the running tunnel, and so its
  // generation, alone.
  EXPECT_EQ(sh().tunnel_state.generation, 2u);
}

TEST_F(Lifecycle, PreviousSessionWaitPollsAndReports) {
  ASSERT_TRUE(start_tunnel(sh(), 5, "p", "").address);
  TunSessionPtr held = sh().tunnel_state.session;  // a data-plane thread still running
  stop_tunnel(sh());
  t.take_lines();
  // Released after 600 ms (12 polls): the start reports it.
  os.on_sleep = [&] {
    // An absolute time works here because nothing has moved the clock before this wait, so it
    // begins at zero.
    if (t.now >= TunnelClock::time_point{600ms}) held.reset();
  };
  ASSERT_TRUE(start_tunnel(sh(), 5, "p", "").address);
  EXPECT_TRUE(has_line(t.take_lines(), "start_tunnel: previous session released after 600ms"));
  // The clock is already past 600 ms, so a hook left in place would drop the next held session at
  // the first poll and the 60 s limit would never be reached.
  os.on_sleep = nullptr;

  // Held for good: after 60 s the start goes on.
  held = sh().tunnel_state.session;
  stop_tunnel(sh());
  ASSERT_TRUE(start_tunnel(sh(), 5, "p", "").address);
  EXPECT_TRUE(has_line(t.take_lines(), "start_tunnel: previous session still held after 60s — trying anyway"));
}

TEST_F(Lifecycle, RetriesOfSessionAndDataPlane) {
  qp::TunError busy{qp::TunError::Kind::Session, "Device or resource busy (os error 16)", EBUSY};
  os.session_failures = {busy, busy};
  // Both texts mean that the address is in use, the first with the Linux number and the second
  // with the Windows one; both must lead to a retry.
  os.data_plane_failures = {"Address already in use (os error 98)", "bind failed (os error 10048)"};
  ASSERT_TRUE(start_tunnel(sh(), 4213, "p", "").address);
  auto lines = t.take_lines();
  EXPECT_TRUE(has_line(lines, "start_tunnel: adapter recovered after 50ms"));
  EXPECT_TRUE(has_line(lines, "start_tunnel: UDP port recovered after 100ms"));
  // Two scripted failures plus the attempt that succeeded.
  EXPECT_EQ(os.data_plane_starts, 3);

  // Any other data-plane error fails after one attempt; the old tunnel is down, its ids stay.
  os.data_plane_failures = {"Permission denied (os error 13)"};
  StartResult r = start_tunnel(sh(), 99, "p", "");
  EXPECT_EQ(r.error, "data plane start failed: Permission denied (os error 13)");
  EXPECT_EQ(os.data_plane_starts, 4);
  TunnelStatusSnapshot s = tunnel_status(sh());
  EXPECT_EQ(s.error, r.error);
  // A failed start for 99 does not replace the last good id, neither here nor in the autostart
  // file, so a service restart would bring back 4213.
  EXPECT_EQ(s.virtual_id, 4213u);
  EXPECT_FALSE(s.tunnel_active);
  EXPECT_NE(autostart_text().find("4213"), std::string::npos);

  // A session failure that is not busy on a fresh adapter ends the start at once.
  os.key_error = "failed to fill whole buffer";
  EXPECT_EQ(start_tunnel(sh(), 99, "p", "").error, "wg key load failed: failed to fill whole buffer");
  os.key_error.reset();
  // Drops the parked adapter so that the next start has to acquire a fresh one, which is the case
  // under test.
  sh().tunnel_state.adapter.reset();
  os.session_failures = {qp::TunError{qp::TunError::Kind::Session, "No such device (os error 19)", ENODEV}};
  // Only one failure is scripted, so a retry would succeed and this error would not appear; the
  // expectation thus proves that there was none.
  EXPECT_EQ(start_tunnel(sh(), 99, "p", "").error, "windows_wintun: session error: No such device (os error 19)");
  EXPECT_FALSE(sh().tunnel_state.adapter);
}

TEST_F(Lifecycle, RelayServingMarkerAndUnwritableAutostartFile) {
  ASSERT_TRUE(make_dirs(os.dir));
  ASSERT_TRUE(write_file_atomic(os.dir + "/relay_serving_off", ""));
  std::filesystem::create_directory(os.dir + "/tunnel_autostart.json");  // cannot be replaced by a file
  // The start must succeed although the autostart file cannot be written; that failure is only
  // logged.
  StartResult r = start_tunnel(sh(), 4213, "p", "");
  ASSERT_TRUE(r.address) << r.error;
  auto lines = t.take_lines();
  EXPECT_TRUE(has_line(lines, "start_tunnel: relay serving disabled by flag (relay_serving_off)"));
  EXPECT_TRUE(has_line(lines, "persist_autostart failed: "));
  EXPECT_EQ(os.relay_serving_disabled_set, true);
  std::filesystem::remove(os.dir + "/relay_serving_off");
  // A different id forces a full start, which looks for the marker file again and now finds it
  // gone.
  ASSERT_TRUE(start_tunnel(sh(), 4214, "p", "").address);
  EXPECT_EQ(os.relay_serving_disabled_set, false);
}

TEST_F(Lifecycle, StopStripsAllButLinkLocalAndRemovesTheFile) {
  stop_tunnel(sh());  // nothing ever started
  EXPECT_TRUE(t.take_lines().empty());
  EXPECT_EQ(sh().tunnel_state.generation, 1u);

  ASSERT_TRUE(start_tunnel(sh(), 4213, "p", "").address);
  os.addrs.push_back({v6("fe80::1"), 64});
  ASSERT_EQ(set_peers(sh(), {{1, "k", {}, "", "100.64.7.9", true}, {2, "k2", {}, "", "100.64.7.10", true}}).error(),
            "");
  t.take_lines();
  stop_tunnel(sh());
  EXPECT_EQ(os.texts(), std::set<std::string>{"fe80::1/64"});
  // The four are the primary IPv4 address, the overlay IPv6 address and the two secondaries;
  // fe80::1 is not counted.
  EXPECT_TRUE(has_line(t.take_lines(),
                       "stop_tunnel: done in 0ms (lock wait 0ms, adapter parked, 4 address(es) stripped in 0ms)"));
  EXPECT_EQ(autostart_text(), "<none>");
  EXPECT_TRUE(sh().access->published_secondary_ipv4().empty());
  EXPECT_TRUE(sh().access->cross_mesh_map_snapshot().empty());
  TunnelStatusSnapshot s = tunnel_status(sh());
  EXPECT_FALSE(s.virtual_id);
  EXPECT_FALSE(s.tunnel_active);
  EXPECT_EQ(set_peers(sh(), {}).error(), "tunnel not started");
}

TEST_F(Lifecycle, SetPeersReconcilesSecondariesAndRetriesFailedAdds) {
  ASSERT_TRUE(start_tunnel(sh(), 4213, "p", "").address);
  t.take_lines();
  // Empty or unusable sources: the data plane gets the peers, nothing else happens.
  ASSERT_EQ(set_peers(sh(), {{1, "k", {}, "", "", true}}).error(), "");
  EXPECT_TRUE(t.take_lines().empty());
  EXPECT_EQ(os.last_dp->peer_sets->size(), 1u);

  os.failing_secondaries = {lifecycle_v4("100.64.7.10")};
  // Peers 1 and 2 share a source, which must be assigned once; the source of peer 3 is scripted to
  // fail; those of peers 4 and 5 are not usable addresses.
  std::vector<PeerConfig> peers = {{1, "k", {}, "", "100.64.7.9", true},
                                   {2, "k2", {}, "", "100.64.7.9", true},
                                   {3, "k3", {}, "", "100.64.7.10", true},
                                   {4, "k4", {}, "", "0.0.0.0", true},
                                   {5, "k5", {}, "", "junk", true}};
  ASSERT_EQ(set_peers(sh(), peers).error(), "");
  auto lines = t.take_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "set_peers(#2): 5 peers, 5 with my_source, desired={100.64.7.9, 100.64.7.10}, assigned={}");
  EXPECT_TRUE(has_line(lines, "set_peers(#2): added secondary 100.64.7.9"));
  EXPECT_TRUE(has_line(lines, "set_peers(#2): add secondary 100.64.7.10 failed: "));
  // +2 counts the adds that were tried, including the one that failed.
  EXPECT_EQ(lines.back(), "set_peers(#2): secondaries reconciled in 0ms (+2 -0, IP Helper, state lock not held)");
  // Only the address that made it stays assigned and published.
  EXPECT_EQ(sh().tunnel_state.secondary_ipv4, std::set<Ipv4Addr>{lifecycle_v4("100.64.7.9")});
  EXPECT_EQ(sh().access->published_secondary_ipv4(), std::set<Ipv4Addr>{lifecycle_v4("100.64.7.9")});
  EXPECT_EQ(sh().access->cross_mesh_source(quenlet::overlay_ula_address(3)), lifecycle_v4("100.64.7.10"));
  EXPECT_FALSE(sh().access->cross_mesh_source(quenlet::overlay_ula_address(4)));

  // The next call tries the failed one again; a peer that left takes its address with it.
  os.failing_secondaries.clear();
  ASSERT_EQ(set_peers(sh(), {peers[2]}).error(), "");
  lines = t.take_lines();
  EXPECT_TRUE(has_line(lines, "set_peers(#2): added secondary 100.64.7.10"));
  EXPECT_EQ(lines.back(), "set_peers(#2): secondaries reconciled in 0ms (+1 -1, IP Helper, state lock not held)");
  EXPECT_EQ(os.texts(), (std::set<std::string>{"100.64.16.117/32", "100.64.7.10/32", "fd2f:9c0a:71e4::1075/128"}));

  // A re-confirming start puts the secondaries back.
  os.addrs.clear();
  ASSERT_TRUE(start_tunnel(sh(), 4213, "p", "").address);
  EXPECT_TRUE(os.texts().count("100.64.7.10/32"));

  // One it cannot put back is logged and left unassigned, so the next set_peers adds it.
  os.addrs.clear();
  os.failing_secondaries = {lifecycle_v4("100.64.7.10")};
  t.take_lines();
  ASSERT_TRUE(start_tunnel(sh(), 4213, "p", "").address);
  EXPECT_TRUE(has_line(t.take_lines(), "start_tunnel: re-adding secondary 100.64.7.10 failed: "));
  EXPECT_TRUE(sh().tunnel_state.secondary_ipv4.empty());
  EXPECT_TRUE(sh().access->published_secondary_ipv4().empty());
  os.failing_secondaries.clear();
  ASSERT_EQ(set_peers(sh(), {peers[2]}).error(), "");
  EXPECT_TRUE(has_line(t.take_lines(), "set_peers(#2): added secondary 100.64.7.10"));
  EXPECT_TRUE(os.texts().count("100.64.7.10/32"));
}

TEST_F(Lifecycle, SetPeersSkipsWhenTheTunnelChangedInBetween) {
  ASSERT_TRUE(start_tunnel(sh(), 4213, "p", "").address);
  // A start that runs while set_peers waits for the reconcile lock.
  std::unique_lock<std::mutex> hold(sh().reconcile_lock);
  // The call gets as far as its first log line and then blocks on the held lock. It still has to
  // return without an error, since a skipped reconcile is not a failure.
  std::thread other([&] { EXPECT_EQ(set_peers(sh(), {{1, "k", {}, "", "100.64.7.9", true}}).error(), ""); });
  while (!has_line(t.lines_so_far(), "set_peers(#2): 1 peers")) std::this_thread::sleep_for(1ms);
  // Under the tunnel lock: set_peers takes the generation it compares against before letting go of it.
  TunnelGuard g = tunnel_lock(sh());
  // Raising the generation by hand looks to set_peers like another start, without running one.
  ++g->generation;
  tunnel_unlock(std::move(g));
  hold.unlock();
  // The state below is read without a lock, so the other thread must have finished first.
  other.join();
  EXPECT_TRUE(has_line(t.take_lines(),
                       "set_peers(#2): tunnel changed during secondary reconcile — skipped, will redo"));
  EXPECT_TRUE(sh().tunnel_state.secondary_ipv4.empty());
  EXPECT_FALSE(os.texts().count("100.64.7.9/32"));
}

TEST_F(Lifecycle, WgInfoWithAndWithoutATunnel) {
  os.local = {lifecycle_v4("10.0.0.5"), lifecycle_v4("192.168.1.20")};
  auto info = wg_info(sh());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->candidates, (std::vector<std::string>{"10.0.0.5:51234", "192.168.1.20:51234"}));
  EXPECT_EQ(info->reachability_grade, 0);
  // 32 key bytes written as hex.
  EXPECT_EQ(info->wg_public_key.size(), 64u);

  ASSERT_TRUE(start_tunnel(sh(), 4213, "p", "").address);
  os.last_dp->reflexive = quenlet::SocketAddr::v4(lifecycle_v4("203.0.113.7"), 40000);
  os.last_dp->mapping = 51234;
  os.last_dp->grade = 1;
  info = wg_info(sh());
  ASSERT_TRUE(info) << info.error();
  // Local addresses come first, then the public address with the mapped port, then the reflexive
  // address with the port it was seen on.
  EXPECT_EQ(info->candidates, (std::vector<std::string>{"10.0.0.5:51234", "192.168.1.20:51234", "203.0.113.7:51234",
                                                        "203.0.113.7:40000"}));
  EXPECT_EQ(info->reachability_grade, 1);
  // The key is loaded on each call, so an error shows up even while a tunnel is running.
  os.key_error = "boom";
  info = wg_info(sh());
  EXPECT_FALSE(info);
  EXPECT_EQ(info.error(), "wg key load failed: boom");
}

TEST(WgCandidates, FormsAndOrder) {
  using quenlet::SocketAddr;
  struct Case {
    std::vector<Ipv4Addr> local;
    std::optional<Ipv4Addr> route;
    std::optional<PublicSide> side;
    std::vector<std::string> want;
  };
  const Ipv6Addr pub6 = v6("2001:db8::7");
  // A mapped port alone gives no candidate, as its address comes from the reflexive one. With
  // both, the mapped form is listed first, unless the flag is true, which drops it. IPv6 goes in
  // brackets, and a link-local address carries its scope, as in fe80::9%3.
  const Case cases[] = {
      {{}, lifecycle_v4("192.0.2.4"), std::nullopt, {"192.0.2.4:51820"}},
      {{}, std::nullopt, std::nullopt, {}},
      {{}, std::nullopt, PublicSide{std::nullopt, 4000, false}, {}},
      // The reflexive address equals a local one: listed once; the mapped one always.
      {{lifecycle_v4("203.0.113.7")},
       std::nullopt,
       PublicSide{SocketAddr::v4(lifecycle_v4("203.0.113.7"), 51820), 51820, false},
       {"203.0.113.7:51820", "203.0.113.7:51820"}},
      {{},
       std::nullopt,
       PublicSide{SocketAddr::v4(lifecycle_v4("203.0.113.7"), 40000), 4000, true},
       {"203.0.113.7:40000"}},
      {{},
       std::nullopt,
       PublicSide{SocketAddr::v6(pub6, 40000), 4000, false},
       {"[2001:db8::7]:4000", "[2001:db8::7]:40000"}},
      {{},
       std::nullopt,
       PublicSide{SocketAddr::v6(v6("fe80::9"), 40000, 0, 3), std::nullopt, false},
       {"[fe80::9%3]:40000"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wg_candidates(c.local, c.route, 51820, c.side), c.want);
}

TEST(AutostartFile, Reader) {
  const AutostartParams p{4213, "100.64.16.117", "C:\\Apps\\wintun.dll"};
  const std::string exact = R"({"virtual_id":4213,"my_ipv4":"100.64.16.117","wintun_dll_path":"C:\\Apps\\wintun.dll"})";
  EXPECT_EQ(format_autostart(p), exact);
  struct Case {
    std::string text;
    bool valid;
  };
  // Key order, unknown keys and trailing whitespace do not matter, and a plain array of exactly
  // three values is accepted. Refused are missing or repeated keys, text after the value, and ids
  // outside 32 unsigned bits, such as 4294967296, which is 2^32.
  const Case cases[] = {
      {exact, true},
      {exact + " \r\n\t", true},
      {R"({"wintun_dll_path":"C:\\Apps\\wintun.dll","x":[1,{"y":null}],"my_ipv4":"100.64.16.117","virtual_id":4213})",
       true},
      {R"([4213,"100.64.16.117","C:\\Apps\\wintun.dll"])", true},
      {R"({"virtual_id":4213,"wintun_dll_path":"C:\\Apps\\wintun.dll"})", false},
      {R"({"virtual_id":4294967296,"my_ipv4":"100.64.16.117","wintun_dll_path":"w"})", false},
      {R"({"virtual_id":-1,"my_ipv4":"100.64.16.117","wintun_dll_path":"w"})", false},
      {R"({"virtual_id":1,"virtual_id":1,"my_ipv4":"a","wintun_dll_path":"w"})", false},
      {exact + "x", false},
      {R"([4213,"100.64.16.117"])", false},
      {R"([4213,"100.64.16.117","w",1])", false},
      {"\xff", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto got = parse_autostart(c.text);
    EXPECT_EQ(got.ok(), c.valid) << c.text << " -> " << got.error();
    // EXPECT_EQ does not end the test, so got is checked again before it is dereferenced.
    if (c.valid && got) {
      EXPECT_EQ(*got, p) << c.text;
    }
  }
  // Quote, backslash and newline must survive being written and read back.
  AutostartParams quoted{1, "1.2.3.4", "a\"b\\c\n"};
  auto back = parse_autostart(*format_autostart(quoted));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, quoted);
}

TEST_F(Lifecycle, AutostartThreadBody) {
  autostart(sh(), os.dir);  // no file: nothing
  EXPECT_TRUE(t.take_lines().empty());
  ASSERT_TRUE(make_dirs(os.dir));
  ASSERT_TRUE(write_file_atomic(os.dir + "/tunnel_autostart.json", "{\"virtual_id\":5"));
  autostart(sh(), os.dir);
  auto lines = t.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("autostart: tunnel_autostart.json unreadable (", 0), 0u) << lines[0];
  // An unreadable file is reported but left in place.
  EXPECT_TRUE(std::filesystem::exists(os.dir + "/tunnel_autostart.json"));

  if (!quenlet::platform::tun_driver_available()) GTEST_SKIP() << "no /dev/net/tun";
  ASSERT_TRUE(persist_autostart(os.dir, {4213, "100.64.16.117", "w"}));
  autostart(sh(), os.dir);
  EXPECT_TRUE(has_line(t.take_lines(), "autostart: tunnel up at 100.64.16.117 (vid 4213)"));
  os.key_error = "gone";
  stop_tunnel(sh());
  // The stop removed the file, so it is written again. The empty address is accepted, and the
  // start gets as far as loading the key.
  ASSERT_TRUE(persist_autostart(os.dir, {4213, "", "w"}));
  autostart(sh(), os.dir);
  EXPECT_TRUE(has_line(t.take_lines(), "autostart: start_tunnel failed: wg key load failed: gone"));
}

}  // namespace
