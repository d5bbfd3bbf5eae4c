// Data planes over the in-memory devices: two of them reach each other inside this process
// without privileges, a closed bind ends the receive thread, and a start whose thread cannot
// be started fails with the reason and leaves nothing running.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/src/wireguard/memory_io.h"
#include "quenlet/tests/support/data_plane_fixture.h"
#include "quenlet/tests/support/packet_builder.h"

namespace torvane::quenlet::testing {
namespace {

using namespace std::chrono_literals;

// One data plane on a memory bind and a memory TUN.
struct MemoryPlane {
  std::shared_ptr<MemoryTun> tun = std::make_shared<MemoryTun>();
  std::shared_ptr<RecordingNetConfig> net = std::make_shared<RecordingNetConfig>();
  LogLines log;
  wg::Key priv{}, pub{};
  uint32_t vid;
  SocketAddr at;
  std::optional<DataPlane> dp;

  MemoryPlane(uint32_t virtual_id, SocketAddr addr) : vid(virtual_id), at(addr) {
    auto k = generate_wg_private_key();
    std::copy(k.begin(), k.end(), priv.begin());
    auto p = wg_public_key_of(k);
    std::copy(p.begin(), p.end(), pub.begin());
    net->mapping_allowed.store(false);
  }
  DataPlaneConfig config() {
    DataPlaneConfig c;
    c.private_key = priv;
    c.overlay_ipv4 = overlay_ipv4_or_default("", vid);
    c.overlay_ipv6 = overlay_ula_address(vid);
    c.net_config = net;
    c.log = log.sink();
    return c;
  }
  void start(UdpBindPtr bind) {
    auto r = data_plane_start_on(std::move(bind), tun, config());
    if (!r) throw std::runtime_error("data_plane_start_on: " + r.error());
    dp.emplace(std::move(*r));
  }
  DataPlanePeer as_peer() const {
    DataPlanePeer c;
    c.virtual_id = vid;
    c.wg_public_key = key_hex(pub);
    c.endpoints = {at.to_string()};
    c.ipv4 = to_string(overlay_ipv4_or_default("", vid));
    c.live = true;
    return c;
  }
};

// An ICMP echo request (type 8) or reply (type 0) with id 7, sequence `seq`.
std::vector<uint8_t> echo(std::string_view src, std::string_view dst, uint8_t type, uint8_t seq) {
  auto p = ipv4_packet(src, dst, {.proto = 1, .l4_len = 16});
  p[20] = type;
  p[21] = 0;  // code
  p[25] = 7;
  p[27] = seq;
  return p;
}

// Injects `pkt` at `from` until `to`'s system side gets a packet (the first ones wait for the
// handshake); whether that packet is `pkt`.
bool carries(MemoryPlane& from, MemoryPlane& to, const std::vector<uint8_t>& pkt) {
  for (int i = 0; i < 40; ++i) {
    from.tun->inject(pkt);
    if (auto got = to.tun->take(250ms)) return *got == pkt;
  }
  return false;
}

class MemoryPlanes : public ::testing::Test {
 protected:
  void SetUp() override { set_stun_servers({}); }
  MemoryPlane a_{1, *SocketAddr::parse("198.18.0.1:51820")};
  MemoryPlane b_{2, *SocketAddr::parse("198.18.0.2:51820")};
};

TEST_F(MemoryPlanes, PingEachOtherWithoutPrivileges) {
  auto [ba, bb] = memory_udp_pair(a_.at, b_.at);
  a_.start(ba);
  b_.start(bb);
  a_.dp->set_peers({a_.as_peer(), b_.as_peer()}, a_.vid);
  b_.dp->set_peers({a_.as_peer(), b_.as_peer()}, b_.vid);

  EXPECT_TRUE(carries(a_, b_, echo("100.64.0.1", "100.64.0.2", 8, 1)));
  EXPECT_TRUE(carries(b_, a_, echo("100.64.0.2", "100.64.0.1", 0, 1)));
  EXPECT_TRUE(carries(b_, a_, echo("100.64.0.2", "100.64.0.1", 8, 2)));
  EXPECT_TRUE(carries(a_, b_, echo("100.64.0.1", "100.64.0.2", 0, 2)));
  auto rows = a_.dp->peer_status_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].virtual_id, 2u);
  EXPECT_EQ(rows[0].state, "connected");
  EXPECT_GE(rows[0].traffic.rx_data, 2u);
}

// The memory bind's receive waits without a time-out: only the shutdown of release wakes it,
// and every thread ends within release's bound.
TEST_F(MemoryPlanes, ReleaseEndsTheReceiveThroughTheBindsShutdown) {
  auto [ba, bb] = memory_udp_pair(a_.at, b_.at);
  a_.start(ba);
  a_.dp.reset();
  for (const auto& l : a_.log.snapshot()) EXPECT_EQ(l.find("still running"), std::string::npos) << l;
  int err = 0;
  uint8_t buf[16];
  auto r = ba->receive(false, buf, sizeof buf, &err);  // shut down: returns at once
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length, 0u);
}

TEST_F(MemoryPlanes, StartFailsWithTheReasonWhenAThreadCannotStart) {
  for (const char* refused : {"wg-tx", "wg-rx", "wg-maint", "wg-tx-crypt", "wg-rx-out"}) {
    SCOPED_TRACE(refused);
    auto running = std::make_shared<std::atomic<int>>(0);
    DataPlaneConfig c = a_.config();
    c.start_thread = [refused, running](const std::string& name, std::function<void()> body) -> Result<OwnedThread> {
      if (name == refused) return fail("Resource temporarily unavailable");
      return start_owned_thread(name, [running, body = std::move(body)] {
        ++*running;
        body();
        --*running;
      });
    };
    auto [ba, bb] = memory_udp_pair(a_.at, b_.at);
    auto r = data_plane_start_on(ba, a_.tun, std::move(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              std::string("data_plane: cannot start thread ") + refused + ": Resource temporarily unavailable");
    EXPECT_EQ(running->load(), 0);  // what did start was stopped and waited for
  }
}

}  // namespace
}  // namespace torvane::quenlet::testing
