// Two devices of one account end to end (support/overlay_pair): after registration the devices
// reach each other over the overlay (IPv4 and ULA); a restarted service gets the guest rights
// again from its app.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "app/core/overlay_address.h"
#include "support/overlay_pair.h"

using namespace torvane::testing;
using namespace std::chrono_literals;

TEST(AppOverlay, TwoDevicesOfOneAccountMeetOverTheOverlay) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  OverlayPair pair;
  ASSERT_TRUE(pair.ok()) << pair.why();
  OverlayDevice &a = pair.a, &b = pair.b;
  ASSERT_NE(a.vid(), b.vid());

  // Each app learns its overlay address and the other device as its one peer.
  const std::string ipA = torvane::app::overlayAddressFor(a.vid()).toStdString();
  const std::string ipB = torvane::app::overlayAddressFor(b.vid()).toStdString();
  EXPECT_TRUE(wait_until([&] { return a.appLog().find("sync: myOverlay=" + ipA + " peers=1") != std::string::npos; },
                         kSettle))
      << a.appLog();
  EXPECT_TRUE(wait_until([&] { return b.appLog().find("sync: myOverlay=" + ipB + " peers=1") != std::string::npos; },
                         kSettle))
      << b.appLog();

  // The overlay: each pings the other's IPv4 and ULA.
  EXPECT_TRUE(a.pings(ipB, false)) << a.serviceLog();
  EXPECT_TRUE(b.pings(ipA, false)) << b.serviceLog();
  EXPECT_TRUE(a.pings(torvane::app::ulaForVid(b.vid()).toStdString(), true)) << a.serviceLog();
  EXPECT_TRUE(b.pings(torvane::app::ulaForVid(a.vid()).toStdString(), true)) << b.serviceLog();

  // A grant to another account: A's app sends it as guest rights; a restarted service gets
  // them again without any change of the grants.
  pair.control("/test/device", {{"account_id", 2002}});
  pair.control("/test/share", {{"owner_vid", a.vid()}, {"grantee_account_id", 2002}, {"capabilities", 1}});
  const std::string caps = "set_guest_caps: 1 grants [";
  ASSERT_TRUE(wait_until([&] { return a.serviceLog().find(caps) != std::string::npos; }, kSettle)) << a.serviceLog();
  a.svc.signal(SIGKILL);
  a.svc.wait(kSettle);
  ASSERT_TRUE(a.startService());
  // The log of the new run: from its first line on (its firewall installer may log after the
  // app has already sent the grants).
  auto sinceRestart = [&] {
    const std::string log = a.serviceLog();
    const size_t at = log.rfind("vesk_service: SERVICE_VERSION=");
    return at == std::string::npos ? std::string() : log.substr(at);
  };
  EXPECT_TRUE(wait_until([&] { return sinceRestart().find(caps) != std::string::npos; }, kSettle)) << a.serviceLog();
  EXPECT_TRUE(b.pings(ipA, false)) << a.serviceLog();
}
