// Our WireGuard engine on a TUN device in one namespace, wireguard-go in the other: handshakes
// from either side, ping both ways, and `wg show` reporting the handshake.
#include <gtest/gtest.h>

#include "quenlet/tests/support/wg_interop.h"

namespace torvane::quenlet::testing {
namespace {

class WgInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_namespaces() || !have_program("wireguard-go") || !have_program("wg"))
      GTEST_SKIP() << "needs root, ip, wireguard-go and wg";
    w_.emplace("i");
  }
  std::optional<OursVsWireguardGo> w_;
};

TEST_F(WgInterop, WeInitiateThenPingBothWays) {
  w_->tunnel->initiate();
  // The first ping may be spent on the handshake; later ones go through.
  EXPECT_EQ(w_->ping_from_a(4), 0);
  EXPECT_EQ(w_->ping_from_b(3), 0);
  EXPECT_GT(w_->go.latest_handshake(w_->ours.pub), 0);
  EXPECT_TRUE(w_->session->last_handshake());
  EXPECT_GE(w_->tunnel->delivered(), 6u);
  std::string transfer = w_->go.show("transfer");
  EXPECT_NE(transfer.find(base64(w_->ours.pub.data(), 32)), std::string::npos) << transfer;
}

TEST_F(WgInterop, TheyInitiateThenPingBothWays) {
  // wireguard-go knows our endpoint; its own traffic makes it initiate.
  EXPECT_EQ(w_->ping_from_b(4), 0);
  EXPECT_GT(w_->go.latest_handshake(w_->ours.pub), 0);
  EXPECT_EQ(w_->ping_from_a(3), 0);
  // Packets larger than the tunnel MTU pass as IP fragments.
  EXPECT_EQ(w_->ping_from_a(2, "-s 3000"), 0);
}

}  // namespace
}  // namespace torvane::quenlet::testing
