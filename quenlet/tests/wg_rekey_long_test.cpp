// A WireGuard session with wireguard-go kept busy past the rekey time: a new handshake takes
// over and the traffic does not stop. Runs about 140 s (label "long").
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "quenlet/tests/support/wg_interop.h"

namespace torvane::quenlet::testing {
namespace {

TEST(WgRekeyLong, NewHandshakeAfterTheRekeyTimeWithoutLoss) {
  if (!can_make_namespaces() || !have_program("wireguard-go") || !have_program("wg"))
    GTEST_SKIP() << "needs root, ip, wireguard-go and wg";
  OursVsWireguardGo w("r");
  w.tunnel->initiate();
  ASSERT_EQ(w.ping_from_a(3), 0);
  auto first = w.session->last_handshake();
  long first_theirs = w.go.latest_handshake(w.ours.pub);
  ASSERT_TRUE(first);
  // 140 pings a second apart; at most two may be lost around the key change.
  std::string out;
  w.ns.run_a("ping -c 140 -i 1 -W 2 100.64.0.2", &out);
  auto pos = out.find(" received");
  ASSERT_NE(pos, std::string::npos) << out;
  int received = std::stoi(out.substr(out.rfind(',', pos) + 1));
  EXPECT_GE(received, 138) << out;
  auto later = w.session->last_handshake();
  ASSERT_TRUE(later);
  EXPECT_GE(*later - *first, std::chrono::seconds(110));
  EXPECT_GT(w.go.latest_handshake(w.ours.pub), first_theirs + 100);
}

}  // namespace
}  // namespace torvane::quenlet::testing
