// The data plane on a stand-in adapter and loopback UDP: the peer set with its host routes and
// lines, two data planes carrying packets both ways with status rows, the inbound source check,
// STUN answers on the main socket, the batching switch, thread names, and the port being free
// as soon as the handle is gone.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/src/net64.h"
#include "quenlet/tests/support/data_plane_fixture.h"
#include "quenlet/tests/support/packet_builder.h"

namespace torvane::quenlet::testing {
namespace {

using namespace std::chrono_literals;

uint16_t port_of(const DataPlane& dp) { return dp.shared()->socket->local_addr()->port; }

class DataPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override { set_stun_servers({}); }
};

wg::Key key_of(uint8_t fill) {
  wg::Key k;
  k.fill(fill);
  k[0] = 1;  // any 32 bytes make a key to the table
  return k;
}

std::string hex_key(uint8_t fill) { return key_hex(key_of(fill)); }

DataPlanePeer cfg(uint32_t vid, const std::string& key, std::vector<std::string> eps, std::string ipv4 = "",
                  std::optional<std::string> my_src = std::nullopt, bool live = false) {
  DataPlanePeer c;
  c.virtual_id = vid;
  c.wg_public_key = key;
  c.endpoints = std::move(eps);
  c.ipv4 = std::move(ipv4);
  c.my_source_ipv4 = std::move(my_src);
  c.live = live;
  return c;
}

TEST_F(DataPlaneTest, WantedSetSkipsBadItemsAndMergesOneKey) {
  std::string k = hex_key(7);
  std::string upper = k;
  for (auto& ch : upper) ch = char(std::toupper(ch));
  auto wanted = build_wanted_peers(
      {
          cfg(1, hex_key(9), {"198.18.0.9:1"}),                       // own virtual id
          cfg(30, k.substr(2), {"198.18.0.9:1"}),                     // short key
          cfg(31, "zz" + k.substr(2), {"198.18.0.9:1"}),              // not hexadecimal
          cfg(12, k, {"198.18.0.12:51820", "bogus", "[fd00::1]:5"}),  // first of two items of one key
          cfg(7, upper, {"198.18.0.12:51820", "198.18.7.7:1"}, "100.64.9.9", "100.70.0.1", true),
          cfg(40, hex_key(4), {}, "0.0.0.0", "0.0.0.0"),
      },
      1);
  ASSERT_EQ(wanted.size(), 2u);
  const auto& m = wanted[0];
  EXPECT_EQ(m.virtual_id, 7u);
  EXPECT_TRUE(m.live);
  ASSERT_EQ(m.endpoints.size(), 3u);
  EXPECT_EQ(m.endpoints[0].to_string(), "198.18.0.12:51820");
  EXPECT_EQ(m.endpoints[1].to_string(), "[fd00::1]:5");
  EXPECT_EQ(m.endpoints[2].to_string(), "198.18.7.7:1");
  ASSERT_EQ(m.addresses.size(), 2u);
  EXPECT_EQ(to_string(m.addresses[0].ipv4), "100.64.0.12");
  EXPECT_EQ(to_string(m.addresses[1].ipv4), "100.64.9.9");
  EXPECT_EQ(to_string(*m.addresses[1].my_source_ipv4), "100.70.0.1");
  EXPECT_EQ(to_string(m.addresses[1].ipv6), "fd2f:9c0a:71e4::7");
  EXPECT_EQ(to_string(wanted[1].addresses[0].ipv4), "100.64.0.40");
  EXPECT_FALSE(wanted[1].addresses[0].my_source_ipv4);
}

// Many configs of one key, each with its own endpoint and some repeating an earlier one, merge
// into one peer with every endpoint once, in order, through the whole peer set call.
TEST_F(DataPlaneTest, ManyConfigsOfOneKeyMergeTheirEndpointsOnce) {
  constexpr uint32_t kConfigs = 100000;
  const std::string k = hex_key(7);
  std::vector<DataPlanePeer> list;
  list.reserve(kConfigs);
  // Loopback addresses: the new peer's first initiation goes to every one of them.
  auto endpoint = [](uint32_t i) {
    return "127." + std::to_string(1 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255) + ":9";
  };
  for (uint32_t i = 0; i < kConfigs; ++i) {
    std::vector<std::string> eps{endpoint(i)};
    if (i % 10 == 9) eps.push_back(endpoint(i / 2));  // seen before
    list.push_back(cfg(2 + i, k, std::move(eps)));
  }
  auto wanted = build_wanted_peers(list, 1);
  ASSERT_EQ(wanted.size(), 1u);
  ASSERT_EQ(wanted[0].endpoints.size(), kConfigs);
  for (uint32_t i : {0u, 1u, 255u, 256u, 65536u, kConfigs - 1})
    EXPECT_EQ(wanted[0].endpoints[i].to_string(), endpoint(i)) << i;
  EXPECT_EQ(wanted[0].addresses.size(), kConfigs);
  EXPECT_EQ(wanted[0].virtual_id, 2u);

  DpUnderTest a(1, 0);
  a.dp->set_peers(list, 1);
  EXPECT_TRUE(a.log.has("data_plane: peer set updated, 1 active"));
  EXPECT_EQ(a.dp->shared()->peers.by_vid.size(), 1u);
}

TEST_F(DataPlaneTest, PeerSetRoutesAndLines) {
  DpUnderTest a(1, 0);
  auto& net = *a.net;
  std::string k5 = hex_key(5), k6 = hex_key(6);
  std::vector<DataPlanePeer> list = {cfg(5, k5, {"127.0.0.1:9"}), cfg(6, k6, {}, "100.64.0.1")};
  a.dp->set_peers(list, 1);
  EXPECT_TRUE(a.log.has("data_plane: peer set updated, 2 active (0 confirmed: [])"));
  auto calls = net.take();
  std::set<std::string> got(calls.begin(), calls.end());
  // 100.64.0.1 is the device's own address: never a host route.
  EXPECT_EQ(got, (std::set<std::string>{"add 100.64.0.5 via 100.64.0.1", "add6 fd2f:9c0a:71e4::5 via fd2f:9c0a:71e4::1",
                                        "add6 fd2f:9c0a:71e4::6 via fd2f:9c0a:71e4::1"}));
  EXPECT_TRUE(a.log.has("data_plane: 3 peer route(s) synced in "));
  uint32_t index5 = a.dp->shared()->peers.by_vid.at(5)->session_index;

  // The same list again: nothing to route; the own address still counts as one change.
  a.log.clear();
  a.dp->set_peers(list, 1);
  EXPECT_TRUE(net.take().empty());
  EXPECT_TRUE(a.log.has("data_plane: 1 peer route(s) synced in "));
  // Without an own address among the peers, a repeated list logs no synced line.
  a.dp->set_peers({list[0]}, 1);
  net.take();
  a.log.clear();
  a.dp->set_peers({list[0]}, 1);
  EXPECT_TRUE(net.take().empty());
  EXPECT_FALSE(a.log.has("synced"));

  // A key change replaces the entry with a new session.
  list[0].wg_public_key = hex_key(8);
  a.dp->set_peers(list, 1);
  EXPECT_NE(a.dp->shared()->peers.by_vid.at(5)->session_index, index5);

  // A cross-account address is deleted and counted on every call; a failing add is logged.
  net.fail_add = "CreateIpForwardEntry2(100.64.0.9/32 via 100.64.0.1) failed: os error 1";
  list.push_back(cfg(9, hex_key(9), {}, "", "100.70.0.1"));
  list.push_back(cfg(10, hex_key(10), {}));
  a.log.clear();
  a.dp->set_peers(list, 1);
  EXPECT_TRUE(a.log.has("data_plane: add_peer_route 100.64.0.10 failed: CreateIpForwardEntry2"));
  net.take();
  a.log.clear();
  a.dp->set_peers(list, 1);
  EXPECT_EQ(net.take(), std::vector<std::string>{"remove 100.64.0.9"});
  EXPECT_TRUE(a.log.has("data_plane: 2 peer route(s) synced in "));  // 100.64.0.9 and the own 100.64.0.1

  // An empty list removes everything but the own addresses.
  a.log.clear();
  a.dp->set_peers({}, 1);
  EXPECT_TRUE(a.log.has("data_plane: peer set updated, 0 active (0 confirmed: [])"));
  calls = net.take();
  got = std::set<std::string>(calls.begin(), calls.end());
  EXPECT_TRUE(got.count("remove 100.64.0.5"));
  EXPECT_TRUE(got.count("remove 100.64.0.9"));
  EXPECT_FALSE(got.count("remove 100.64.0.1"));
  EXPECT_TRUE(got.count("remove6 fd2f:9c0a:71e4::6"));
  EXPECT_TRUE(a.dp->peer_status_rows().empty());
}

// Two peers with one overlay address: its packets go to the one listed first. A second spec with
// a virtual id already taken (another key) is left out of every lookup.
TEST_F(DataPlaneTest, LookupsTakeTheFirstPeerOfAnAddressOrVirtualId) {
  DpUnderTest a(1, 0);
  const std::string k5 = hex_key(5), k6 = hex_key(6), k7 = hex_key(7);
  const Ipv4Addr shared_v4 = *parse_ipv4("100.64.0.50");
  struct Case {
    std::vector<DataPlanePeer> list;
    uint32_t route_to;
  } cases[] = {
      {{cfg(5, k5, {}, "100.64.0.50"), cfg(6, k6, {}, "100.64.0.50"), cfg(5, k7, {})}, 5},
      {{cfg(6, k6, {}, "100.64.0.50"), cfg(5, k5, {}, "100.64.0.50"), cfg(5, k7, {})}, 6},
  };
  for (const Case& c : cases) {
    a.dp->set_peers(c.list, 1);
    const auto s = a.dp->shared();
    MutexLock lk(s->peers_mu);
    const PeerTable& t = s->peers;
    ASSERT_EQ(t.by_vid.size(), 2u);
    auto route = t.route_v4.find(shared_v4);
    ASSERT_NE(route, t.route_v4.end());
    EXPECT_EQ(route->second->virtual_id, c.route_to);
    for (uint32_t vid : {5u, 6u}) {
      auto v6 = t.route_v6.find(overlay_ula_address(vid));
      ASSERT_NE(v6, t.route_v6.end());
      EXPECT_EQ(v6->second->virtual_id, vid);
      const auto& e = t.by_vid.at(vid);
      auto key = t.by_key.find(e->public_key);
      ASSERT_NE(key, t.by_key.end());
      EXPECT_EQ(key->second, e);
      EXPECT_EQ(t.by_session.at(e->session_index), e);
    }
    EXPECT_EQ(t.by_key.find(key_of(7)), t.by_key.end());
    EXPECT_EQ(t.route_v4.find(*parse_ipv4("100.64.0.51")), t.route_v4.end());
  }
}

// The status rows follow the table as it grows and shrinks; the copy a status read fills under
// the peers lock was sized by set_peers already, so the read takes no fresh memory there.
TEST_F(DataPlaneTest, StatusRowsFollowTheTableAsItGrowsAndShrinks) {
  DpUnderTest a(1, 0);
  auto key_for = [](uint32_t vid) {
    wg::Key k{};
    k[0] = 1;
    std::memcpy(k.data() + 1, &vid, sizeof vid);
    return key_hex(k);
  };
  for (uint32_t n : {3u, 2000u, 5u, 1500u, 0u}) {
    std::vector<DataPlanePeer> list;
    for (uint32_t vid = 10; vid < 10 + n; ++vid) list.push_back(cfg(vid, key_for(vid), {}));
    a.dp->set_peers(list, 1);
    const auto s = a.dp->shared();
    {
      MutexLock lk(s->status_scratch.mu);
      const size_t have = s->status_scratch.inputs.capacity();
      EXPECT_GE(have, n) << n << " peers";
      EXPECT_LE(have, 2 * n + 64) << n << " peers";
    }
    std::set<uint32_t> vids;
    for (const PeerStatus& r : a.dp->peer_status_rows()) vids.insert(r.virtual_id);
    EXPECT_EQ(vids.size(), n);
    if (n) {
      EXPECT_EQ(*vids.begin(), 10u);
      EXPECT_EQ(*vids.rbegin(), 10 + n - 1);
    }
  }
}

class TwoPlanes : public DataPlaneTest {
 protected:
  void SetUp() override {
    DataPlaneTest::SetUp();
    a_.emplace(1, 0);
    b_.emplace(2, 0);
    // b knows a first, so a's first initiation is answered and none of a's stays outstanding
    // (an outstanding one holds off the next for the rekey timeout).
    b_->dp->set_peers({a_->as_peer(port_of(*a_->dp))}, 2);
    a_->dp->set_peers({b_->as_peer(port_of(*b_->dp))}, 1);
  }
  // Sends one packet into `from`'s adapter until it leaves `to`'s adapter.
  bool carries(DpUnderTest& from, DpUnderTest& to, const std::vector<uint8_t>& pkt) {
    for (int i = 0; i < 20; ++i) {
      from.tun.inject(pkt);
      if (auto got = to.tun.take(250ms)) return *got == pkt;
    }
    return false;
  }
  std::optional<DpUnderTest> a_, b_;
};

TEST_F(TwoPlanes, PacketsBothWaysAndStatusRows) {
  auto v4 = ipv4_packet("100.64.0.1", "100.64.0.2", {.proto = 17, .sport = 1000, .dport = 9000});
  EXPECT_TRUE(carries(*a_, *b_, v4));
  auto back = ipv4_packet("100.64.0.2", "100.64.0.1", {.proto = 17});
  EXPECT_TRUE(carries(*b_, *a_, back));
  auto v6 = ipv6_packet("fd2f:9c0a:71e4::1", "fd2f:9c0a:71e4::2", {.proto = 17});
  EXPECT_TRUE(carries(*a_, *b_, v6));

  auto rows = a_->dp->peer_status_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].virtual_id, 2u);
  EXPECT_EQ(rows[0].state, "connected");
  EXPECT_EQ(rows[0].path, "direct");
  EXPECT_EQ(rows[0].silent_secs, 0u);
  EXPECT_EQ(rows[0].direct_silent_secs, 0u);
  EXPECT_FALSE(rows[0].relay_silent_secs);
  EXPECT_GE(rows[0].traffic.tx_data, 2u) << counters_text(rows[0].traffic);
  EXPECT_GE(rows[0].traffic.rx_data, 1u);
  EXPECT_GE(rows[0].traffic.rx_hs_init + rows[0].traffic.rx_hs_resp, 1u);
  // The receive thread may write its line after the packet reached the adapter.
  EXPECT_TRUE(eventually([&] { return a_->log.has("data_plane: recv #1 from vid 2 ("); }));
  EXPECT_TRUE(a_->log.has("data_plane: peer 2 path ") ||
              eventually([&] { return a_->log.has("data_plane: peer 2 path "); }));
}

TEST_F(DataPlaneTest, DualStackSocketsReachIpv4PeersThroughMappedAddresses) {
  set_dual_stack_mode(true);
  {
    DpUnderTest a(1, 0), b(2, 0);
    EXPECT_TRUE(a.dp->shared()->socket->is_v6());
    EXPECT_TRUE(a.log.has("data_plane: UDP socket dual-stack [::]:0"));
    a.dp->set_peers({b.as_peer(port_of(*b.dp))}, 1);
    b.dp->set_peers({a.as_peer(port_of(*a.dp))}, 2);
    auto pkt = ipv4_packet("100.64.0.1", "100.64.0.2", {.proto = 17});
    bool through = false;
    for (int i = 0; i < 20 && !through; ++i) {
      a.tun.inject(pkt);
      through = b.tun.take(250ms) == pkt;
    }
    EXPECT_TRUE(through);
    std::lock_guard lk(b.dp->shared()->peers_mu);
    auto ep = b.dp->shared()->peers.by_vid.at(1)->current_endpoint;
    ASSERT_TRUE(ep);
    EXPECT_TRUE(ep->is_v4()) << ep->to_string();  // the mapped source is stored as plain IPv4
  }
  set_dual_stack_mode(false);
}

TEST_F(TwoPlanes, SpoofedSourceIsDroppedWithOneLine) {
  ASSERT_TRUE(carries(*b_, *a_, ipv4_packet("100.64.0.2", "100.64.0.1", {.proto = 17})));
  // b's transmit path drops foreign sources, so the spoof is sealed with b's session directly.
  auto& bs = *b_->dp->shared();
  wg::SessionPtr session;
  SocketAddr to;
  {
    std::lock_guard lk(bs.peers_mu);
    auto& e = *bs.peers.by_vid.at(1);
    session = e.session;
    to = *e.current_endpoint;
  }
  auto spoof = ipv4_packet("100.64.0.77", "100.64.0.1", {.proto = 17});
  for (int i = 0; i < 2; ++i) {
    auto d = wg::session_encapsulate(*session, spoof);
    ASSERT_TRUE(d);
    bs.socket->send_to(d->data(), d->size(), to);
  }
  // Late copies of carries' own packet may still arrive; the spoof never does.
  while (auto got = a_->tun.take(300ms)) EXPECT_NE(*got, spoof);
  ASSERT_TRUE(eventually([&] { return a_->log.has("data_plane: drop — vid 2 세션의 출발지 100.64.0.77"); }));
  int n = 0;
  for (const auto& l : a_->log.snapshot()) n += l.find("data_plane: drop — vid 2") != std::string::npos;
  EXPECT_EQ(n, 1);
}

TEST_F(TwoPlanes, InternetPacketsGoToTheExitPeerOnlyInVpnMode) {
  ASSERT_TRUE(carries(*a_, *b_, ipv4_packet("100.64.0.1", "100.64.0.2", {.proto = 17})));
  auto& s = *a_->dp->shared();
  auto tx = [&] {
    std::lock_guard lk(s.peers_mu);
    return s.peers.by_vid.at(2)->counters.tx_data.load();
  };
  auto internet = ipv4_packet("100.64.0.1", "1.1.1.1", {.proto = 17});
  uint64_t before = tx();
  a_->tun.inject(internet);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tx(), before);  // no exit: dropped
  { s.exit.state.lock()->vpn_consume_vid = 2; }
  a_->tun.inject(internet);
  EXPECT_TRUE(eventually([&] { return tx() == before + 1; }));
  a_->tun.inject(ipv4_packet("100.64.0.99", "1.1.1.1", {.proto = 17}));  // not our source: dropped
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tx(), before + 1);
}

TEST_F(TwoPlanes, NetworkChangeClearsPathsAndSendsInitiations) {
  ASSERT_TRUE(carries(*a_, *b_, ipv4_packet("100.64.0.1", "100.64.0.2", {.proto = 17})));
  // The peer list's own initiation can cross the one the first packet started; b refuses the
  // second as a flood and a retries it only after the rekey time-out. A session with an
  // initiation in flight builds no new one, so the change is made once none is.
  auto in_flight = [&] {
    std::lock_guard lk(a_->dp->shared()->peers_mu);
    return a_->dp->shared()->peers.by_vid.at(2)->session->initiation_in_flight().has_value();
  };
  ASSERT_TRUE(eventually([&] { return !in_flight(); }, 30s)) << "a's handshake still in flight after 30 s";
  uint64_t before;
  {
    std::lock_guard lk(a_->dp->shared()->peers_mu);
    before = a_->dp->shared()->peers.by_vid.at(2)->counters.tx_hs_init;
  }
  a_->dp->network_changed();
  EXPECT_TRUE(a_->log.has("data_plane: network changed — re-racing peers + forcing STUN/NAT refresh"));
  std::lock_guard lk(a_->dp->shared()->peers_mu);
  auto& e = *a_->dp->shared()->peers.by_vid.at(2);
  EXPECT_EQ(e.counters.tx_hs_init, before + 1);
  EXPECT_TRUE(e.pending_initiation);
  EXPECT_TRUE(a_->dp->shared()->kick.load());
}

TEST_F(DataPlaneTest, StunAnswersOnTheMainSocketNeedAnOutstandingTransaction) {
  DpUnderTest a(1, 0);
  auto& s = *a.dp->shared();
  int server = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t sl = sizeof sa;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&sa), &sl);
  SocketAddr server_addr = SocketAddr::v4(*parse_ipv4("127.0.0.1"), ntohs(sa.sin_port));
  s.stun.sent_to.lock()->push_back(server_addr);
  auto answer = [&](const StunTransactionId& id, std::array<uint8_t, 4> ip, uint16_t port) {
    std::vector<uint8_t> m = stun_binding_request(id);
    m[0] = 0x01;
    m[1] = 0x01;
    m[3] = 12;
    std::vector<uint8_t> attr = {
        0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t((port ^ 0x2112) >> 8), uint8_t((port ^ 0x2112) & 0xff)};
    const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) attr.push_back(ip[i] ^ cookie[i]);
    m.insert(m.end(), attr.begin(), attr.end());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_of(*a.dp));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(server, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // Not asked for: dropped.
  answer(new_transaction_id(), {203, 0, 113, 5}, 40000);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(a.dp->reflexive());
  // Asked for: learned once, and an equal answer writes no second line.
  for (int i = 0; i < 2; ++i) {
    auto id = new_transaction_id();
    s.stun.outstanding.lock()->emplace_back(id, DpClock::now());
    answer(id, {203, 0, 113, 5}, 40000);
    ASSERT_TRUE(eventually([&] { return a.dp->reflexive().has_value(); }));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.dp->reflexive()->to_string(), "203.0.113.5:40000");
  int n = 0;
  for (const auto& l : a.log.snapshot()) n += l == "data_plane: reflexive address learned: 203.0.113.5:40000";
  EXPECT_EQ(n, 1);
  {
    auto obs = s.stun.observations.get();
    ASSERT_EQ(obs.size(), 1u);
    EXPECT_EQ(obs[0].server, server_addr);
  }
  ::close(server);
}

TEST_F(DataPlaneTest, PortInUseThenFreeAssoonAsTheHandleIsGone) {
  std::optional<DpUnderTest> a(std::in_place, 1, 0);
  uint16_t port = port_of(*a->dp);
  FakeTun tun;
  // The second start must not read `a`: it is gone by the time of the last one.
  auto again = [&, priv = a->priv, ipv4 = a->ipv4, net = a->net] {
    return data_plane_start(tun.session, port, priv, ipv4, overlay_ula_address(1), net, nullptr);
  };
  auto busy = again();
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().find("in use"), std::string::npos) << busy.error();
  EXPECT_NE(busy.error().find("(os error 98)"), std::string::npos);
  auto t0 = std::chrono::steady_clock::now();
  a.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);  // a thread left to its 3 s bound would show
  auto next = again();                                       // no waiting for the old threads
  EXPECT_TRUE(next) << next.error();
}

TEST_F(DataPlaneTest, StartLinesBatchSwitchAndThreadNames) {
  ::setenv("TORVANE_UDP_BATCH", " Off ", 1);
  {
    DpUnderTest a(1, 0);
    EXPECT_FALSE(a.dp->shared()->batch_send);
    EXPECT_FALSE(a.dp->shared()->batch_receive);
    EXPECT_TRUE(a.log.has("data_plane: udp batch — gso off / gro off"));
    EXPECT_TRUE(a.log.has(", reflexive unknown (will retry)"));
  }
  ::unsetenv("TORVANE_UDP_BATCH");
  DpUnderTest b(1, 0);
  EXPECT_TRUE(b.log.has("data_plane: udp batch — gso on / gro on"));
  std::set<std::string> names;
  ASSERT_TRUE(eventually([&] {
    names.clear();
    DIR* d = ::opendir("/proc/self/task");
    while (dirent* e = ::readdir(d)) {
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string n;
      if (std::getline(f, n)) names.insert(n);
    }
    ::closedir(d);
    return names.count("wg-tx") && names.count("wg-rx") && names.count("wg-relay-local") && names.count("wg-maint") &&
           names.count("wg-tun-write") && names.count("wg-tx-crypt") && names.count("wg-tx-out") &&
           names.count("wg-rx-crypt") && names.count("wg-rx-out");
  }));
}

TEST_F(DataPlaneTest, DestructionUndoesVpnConsumeAndExitNat) {
  DpUnderTest a(1, 0);
  {
    auto& s = *a.dp->shared();
    auto exit = s.exit.state.lock();
    exit->vpn_routes_applied = true;
    exit->vpn_exit_endpoint = *parse_ipv4("198.18.5.5");
    exit->exit_gateway_on = true;
  }
  auto net = a.net;
  a.dp.reset();
  EXPECT_EQ(net->take(),
            (std::vector<std::string>{"disable_vpn_consume 198.18.5.5", "disable_vpn_consume_v6", "disable_exit_nat"}));
}

}  // namespace
}  // namespace torvane::quenlet::testing
