// Two devices of one account end to end: two network namespaces joined by a veth pair, each
// running the real torvane_service and a headless app core, against one coordination stand-in
// (in the first namespace). After registration the devices reach each other over the overlay
// (IPv4 and ULA); a restarted service gets the guest rights again from its app.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/core/overlay_address.h"
#include "support/app_test_support.h"

using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kBuild = TORVANE_BINARY_DIR;
const std::string kService = kBuild + "/service/torvane_service";
const std::string kHeadless = kBuild + "/app/app_core_headless";
const std::string kQuenlet = kBuild + "/quenlet/ffi/libquenlet.so";
const std::string kCoord = std::string(TORVANE_SOURCE_DIR) + "/standins/coord/coord_standin.py";
constexpr int64_t kAccount = 1001;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Device {
  std::unique_ptr<Netns> ns;
  TempDir dir;
  Child svc, app;
  std::string support() const { return dir.path() + "/support"; }
  std::string serviceLog() const { return read_text(dir.path() + "/vesk_service.log"); }
  std::string appLog() const { return read_text(support() + "/qo_client.log"); }
  void startService() {
    if (!fs::exists(dir.path() + "/torvane_service")) fs::copy_file(kService, dir.path() + "/torvane_service");
    svc = Child::start({dir.path() + "/torvane_service", "--console"},
                       {{"ProgramData", dir.path() + "/pd"}, {"TORVANE_STUN_SERVERS", ""}},
                       dir.path() + "/svc.txt", ns.get());
    ASSERT_TRUE(wait_until([&] { return ipc_call(ns.get(), "{}", 17900, 200ms).has_value(); }, 10s));
  }
  void startApp(const std::string& coordUrl, const std::string& ca) {
    fs::create_directories(support());
    app = Child::start({kHeadless, "--account", std::to_string(kAccount), "--sync-ms", "1000", "--liveness-ms",
                        "500"},
                       {{"TORVANE_SUPPORT_DIR", support()},
                        {"TORVANE_COORD_URL", coordUrl},
                        {"TORVANE_COORD_CA", ca},
                        {"TORVANE_QUENLET_LIB", kQuenlet},
                        {"QT_QPA_PLATFORM", "offscreen"}},
                       dir.path() + "/app.txt", ns.get());
  }
  uint64_t vid() const {
    const json j = json::parse(read_text(support() + "/qo_registration.json"), nullptr, false);
    return j.is_object() ? j.value("virtual_id", uint64_t{0}) : 0;
  }
};

}  // namespace

TEST(AppOverlay, TwoDevicesOfOneAccountMeetOverTheOverlay) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  Device a, b;
  a.ns = std::make_unique<Netns>("tvoa");
  b.ns = std::make_unique<Netns>("tvob");
  const std::string net = "198.18." + std::to_string(100 + getpid() % 100) + ".";
  const std::string va = "tvoa" + std::to_string(getpid() % 100000), vb = "tvob" + std::to_string(getpid() % 100000);
  ASSERT_EQ(run_program({"ip", "link", "add", va, "netns", a.ns->name(), "type", "veth", "peer", "name", vb, "netns",
                         b.ns->name()}),
            0);
  ASSERT_EQ(a.ns->exec({"ip", "addr", "add", net + "1/24", "dev", va}), 0);
  ASSERT_EQ(b.ns->exec({"ip", "addr", "add", net + "2/24", "dev", vb}), 0);
  ASSERT_EQ(a.ns->exec({"ip", "link", "set", va, "up"}), 0);
  ASSERT_EQ(b.ns->exec({"ip", "link", "set", vb, "up"}), 0);
  ASSERT_EQ(a.ns->exec({"ip", "link", "set", "lo", "up"}), 0);

  // The coordination stand-in, on A's underlay address.
  TempDir coordDir;
  Child coord = Child::start({"python3", kCoord, "--tls-dir", coordDir.path() + "/tls", "--host", net + "1"}, {},
                             coordDir.path() + "/out.txt", a.ns.get());
  ASSERT_TRUE(wait_until([&] { return read_text(coordDir.path() + "/out.txt").find('\n') != std::string::npos; }, 20s));
  const std::string out = read_text(coordDir.path() + "/out.txt");
  ASSERT_NE(out.find("listening "), std::string::npos) << out;
  const std::string url = "https://" + net + "1:" + std::to_string(std::stoi(out.substr(out.find("listening ") + 10)));
  const std::string ca = coordDir.path() + "/tls/ca.pem";
  auto control = [&](const std::string& path, const json& body) {
    std::string reply;
    run_program({"ip", "netns", "exec", a.ns->name(), "curl", "-sS", "--cacert", ca, "-X", "POST", "--data-binary",
                 body.dump(), url + path},
                &reply);
    return json::parse(reply, nullptr, false);
  };

  a.startService();
  b.startService();
  a.startApp(url, ca);
  ASSERT_TRUE(wait_until([&] { return a.vid() != 0; }, 20s)) << a.appLog() << read_text(a.dir.path() + "/app.txt");
  b.startApp(url, ca);
  ASSERT_TRUE(wait_until([&] { return b.vid() != 0; }, 20s)) << b.appLog() << read_text(b.dir.path() + "/app.txt");
  ASSERT_NE(a.vid(), b.vid());

  // Each app learns its overlay address and the other device as its one peer.
  const std::string ipA = torvane::app::overlayAddressFor(a.vid()).toStdString();
  const std::string ipB = torvane::app::overlayAddressFor(b.vid()).toStdString();
  for (Device* d : {&a, &b})
    EXPECT_TRUE(wait_until([&] { return d->appLog().find(" peers=1 ") != std::string::npos; }, 20s)) << d->appLog();
  EXPECT_TRUE(wait_until([&] { return a.appLog().find("sync: myOverlay=" + ipA + " peers=1") != std::string::npos; },
                         20s))
      << a.appLog();

  // The overlay: each pings the other's IPv4 and ULA.
  const std::string ulaA = torvane::app::ulaForVid(a.vid()).toStdString();
  const std::string ulaB = torvane::app::ulaForVid(b.vid()).toStdString();
  auto pings = [](Device& from, const std::string& to, bool v6) {
    std::vector<std::string> argv = {"ping", "-c", "1", "-W", "1", to};
    if (v6) argv.insert(argv.begin() + 1, "-6");
    return wait_until([&] { return from.ns->exec(argv) == 0; }, 20s);
  };
  EXPECT_TRUE(pings(a, ipB, false)) << a.serviceLog();
  EXPECT_TRUE(pings(b, ipA, false)) << b.serviceLog();
  EXPECT_TRUE(pings(a, ulaB, true)) << a.serviceLog();
  EXPECT_TRUE(pings(b, ulaA, true)) << b.serviceLog();

  // A grant to another account: A's app sends it as guest rights; a restarted service gets
  // them again without any change of the grants.
  control("/test/device", {{"account_id", 2002}});
  control("/test/share", {{"owner_vid", a.vid()}, {"grantee_account_id", 2002}, {"capabilities", 1}});
  const std::string caps = "set_guest_caps: 1 grants [";
  ASSERT_TRUE(wait_until([&] { return occurrences(a.serviceLog(), caps) == 1; }, 20s)) << a.serviceLog();
  a.svc.signal(SIGKILL);
  a.svc.wait(5s);
  a.startService();
  // The log of the new run: from its firewall start on.
  auto sinceRestart = [&] {
    const std::string log = a.serviceLog();
    const size_t at = log.rfind("firewall(console-start): rule applied: Torvane WireGuard (UDP)");
    return at == std::string::npos ? std::string() : log.substr(at);
  };
  EXPECT_TRUE(wait_until([&] { return sinceRestart().find(caps) != std::string::npos; }, 20s)) << a.serviceLog();
  EXPECT_TRUE(pings(b, ipA, false)) << a.serviceLog();

  for (Device* d : {&a, &b}) {
    d->app.signal(SIGTERM);
    d->app.wait(5s);
    d->svc.signal(SIGTERM);
    d->svc.wait(15s);
  }
  coord.signal(SIGTERM);
  coord.wait(5s);
}
