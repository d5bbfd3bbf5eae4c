// set_peers against the real service in a private network namespace: my_source_ipv4 values
// outside the overlay range are refused and nothing reaches the adapter, and a list of 20,000
// peers is taken while get_status goes on being answered.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "support/proc_harness.h"

using namespace torvane;
using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

const std::string kBinary = std::string(TORVANE_BINARY_DIR) + "/service/torvane_service";
const std::string kStart = R"({"cmd":"start_tunnel","virtual_id":4213,"wintun_dll_path":"w"})";

std::string sh_out(const std::string& cmd) {
  std::string out;
  run_program({"sh", "-c", cmd}, &out);
  return out;
}

std::string key_of(uint32_t i) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", i);
  return std::string(buf) + std::string(54, 'c') + "40";
}

std::string peer(uint32_t vid, const std::string& my_source) {
  return R"({"virtual_id":)" + std::to_string(vid) + R"(,"wg_public_key":")" + key_of(vid) +
         R"(","endpoints":["127.0.0.1:9"],"ipv4":"","my_source_ipv4":")" + my_source + R"(","live":false})";
}

class SetPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
    ns_ = std::make_unique<Netns>("tvp");
    std::filesystem::copy_file(kBinary, dir_.path() + "/torvane_service");
    child_ = Child::start({dir_.path() + "/torvane_service", "--console"},
                          {{"ProgramData", dir_.path() + "/pd"},
                           {"TORVANE_STUN_SERVERS", ""},
                           {"TORVANE_EXIT_PROBE_TARGET", ""}},
                          dir_.path() + "/out.txt", ns_.get());
    ASSERT_TRUE(wait_until([&] { return ipc_call(ns_.get(), "{}", 17900, 200ms).has_value(); }, 20s))
        << "the service did not answer on 17900 within 20 s";
    ASSERT_EQ(call(kStart), R"({"ok":true,"address":"100.64.16.117"})");
  }
  void TearDown() override {
    if (child_.pid() > 0) {
      child_.signal(SIGKILL);
      child_.wait(10s);
    }
  }
  std::string call(const std::string& body, std::chrono::milliseconds timeout = 60s) {
    return ipc_call(ns_.get(), body, 17900, timeout).value_or("<no reply>");
  }
  std::string log() const { return read_text(dir_.path() + "/vesk_service.log"); }
  bool logged(const std::string& piece) const {
    return wait_until([&] { return log().find(piece) != std::string::npos; }, 10s);
  }
  std::string addresses() const { return sh_out("ip -n " + ns_->name() + " -4 -o addr show"); }

  TempDir dir_;
  std::unique_ptr<Netns> ns_;
  Child child_;
};

}  // namespace

TEST_F(SetPeers, SourceAddressesOutsideTheOverlayAreRefused) {
  const std::string before = addresses();
  for (const char* bad : {"198.18.95.1", "127.0.0.2", "10.0.0.1", "100.128.0.1", "100.63.255.255", "255.255.255.255"}) {
    SCOPED_TRACE(bad);
    const std::string list = R"({"cmd":"set_peers","peers":[)" + peer(9, "100.70.0.9") + "," + peer(10, bad) + "]}";
    EXPECT_EQ(call(list), std::string(R"({"ok":false,"error":"my_source_ipv4 )") + bad +
                              R"x( is not an overlay address (100.64.0.0/10)"})x");
    EXPECT_TRUE(logged(std::string("set_peers(#2): refused my_source_ipv4 ") + bad + " of peer 10")) << log();
    EXPECT_EQ(addresses(), before);
  }
  // The range's edges are taken.
  const std::string list = R"({"cmd":"set_peers","peers":[)" + peer(9, "100.64.0.1") + "," +
                           peer(10, "100.127.255.254") + "]}";
  EXPECT_EQ(call(list), R"({"ok":true})");
  EXPECT_NE(addresses().find("100.127.255.254/32"), std::string::npos) << addresses();
  EXPECT_NE(addresses().find("100.64.0.1/32"), std::string::npos) << addresses();
}

// 20,000 peers: the list is taken, and get_status is answered all along (the longest wait for
// an answer is printed).
TEST_F(SetPeers, TwentyThousandPeersWithStatusAnsweredMeanwhile) {
  std::string list = R"({"cmd":"set_peers","peers":[)";
  for (uint32_t i = 0; i < 20000; ++i) list += (i ? "," : "") + peer(100000 + i, "");  // none is the own 4213
  list += "]}";
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, unanswered{0};
  std::atomic<int64_t> longest_ms{0};
  std::thread status([&] {
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = ipc_call(ns_.get(), R"({"cmd":"get_status"})", 17900, 10s);
      const int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      if (r && r->find("\"tunnel_active\":true") != std::string::npos) {
        ++answered;
        longest_ms = std::max<int64_t>(longest_ms, ms);
      } else {
        ++unanswered;
      }
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  const std::string reply = call(list, 300s);
  const int64_t took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  status.join();
  EXPECT_EQ(reply, R"({"ok":true})");
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(answered.load(), 0);
  std::printf("set_peers of 20000 peers: %lld ms; get_status answered %d times meanwhile, longest %lld ms\n",
              static_cast<long long>(took), answered.load(), static_cast<long long>(longest_ms.load()));
  EXPECT_TRUE(logged("data_plane: peer set updated, 20000 active")) << log().substr(0, 4000);
  const std::string st = call(R"({"cmd":"get_status"})");
  size_t rows = 0;
  for (size_t p = st.find("\"virtual_id\":"); p != std::string::npos; p = st.find("\"virtual_id\":", p + 1)) ++rows;
  EXPECT_EQ(rows, 20001u);  // the peers and the device's own
}
