// set_peers of 20,000 peers against the real service: the list is taken while get_status goes on
// being answered (long: a minute or more on a small machine).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/set_peers_fixture.h"

using namespace torvane::testing;
using namespace torvane::testing::set_peers;
using namespace std::chrono_literals;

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
