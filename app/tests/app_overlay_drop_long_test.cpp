// A device whose service dies (support/overlay_pair): the other device's service drops it
// after its silence limit, and that app's liveness tick logs the re-sync and syncs at once.
// Needs root; long because the drop comes only after the peer's 35 s of silence.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "app/core/overlay_address.h"
#include "support/overlay_pair.h"

using namespace torvane::testing;
using namespace std::chrono_literals;

TEST(AppOverlayDrop, ADeadPeerIsNoticedByTheLivenessTick) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  OverlayPair pair;
  ASSERT_TRUE(pair.ok()) << pair.why();
  OverlayDevice &a = pair.a, &b = pair.b;
  const std::string bVid = std::to_string(b.vid());
  auto peerState = [&] {
    for (const auto& p : a.call(R"({"cmd":"get_status"})").value("peers", nlohmann::json::array()))
      if (std::to_string(p.value("virtual_id", uint64_t{0})) == bVid) return p.value("state", std::string());
    return std::string();
  };
  ASSERT_TRUE(a.pings(torvane::app::overlayAddressFor(b.vid()).toStdString(), false)) << a.serviceLog();
  ASSERT_TRUE(wait_until([&] { return peerState() == "connected"; }, kSettle)) << a.call(R"({"cmd":"get_status"})");

  b.app.signal(SIGTERM);
  b.app.wait(kSettle);
  b.svc.signal(SIGKILL);
  b.svc.wait(kSettle);
  EXPECT_TRUE(wait_until([&] { return peerState() == "dropped"; }, 35s + kSettle)) << a.call(R"({"cmd":"get_status"})");
  EXPECT_TRUE(wait_until(
      [&] { return a.appLog().find("liveness: peer(s) dropped → immediate re-sync") != std::string::npos; }, kSettle))
      << a.appLog();
}
