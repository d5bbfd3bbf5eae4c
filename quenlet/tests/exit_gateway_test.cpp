// The exit NAT thread: one thread per switch-on, the stop flag ends it, the channel is
// drained, and packets for a NAT that is gone are dropped.
#include "quenlet/src/wireguard/exit/exit_gateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace torvane::quenlet {
namespace {

using namespace std::chrono_literals;

struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  LogSink sink() {
    return [this](std::string_view t) {
      std::lock_guard<std::mutex> l(mu);
      v.emplace_back(t);
    };
  }
  bool has(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& s : v)
      if (s.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

template <class F>
bool wait_for(F pred, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// What the data plane's set_exit_gateway does with the handle.
struct Gateway {
  std::optional<usernat::UsernatHandle> nat;
  LogSink log;
  void set(bool on) {
    if (on == nat.has_value()) return;
    if (on) {
      nat.emplace(spawn_exit_nat_thread([](usernat::Packet) {}, log));
    } else {
      usernat::usernat_request_stop(*nat);
      nat.reset();
    }
  }
};

TEST(ExitGateway, OnOffOnLeavesOneThread) {
  ASSERT_TRUE(wait_for([] { return exit_nat_threads_running() == 0; }));
  Lines lines;
  Gateway gw{std::nullopt, lines.sink()};
  gw.set(true);
  gw.set(true);  // unchanged: no second thread
  EXPECT_EQ(exit_nat_threads_running(), 1u);
  // The handle waits for its thread as it goes. Its teardown runs nft and ip, which a loaded
  // machine can hold past the wait's bound: then the thread is let go with a line, and ends.
  const auto switched_off = [&] {
    gw.set(false);
    if (exit_nat_threads_running() != 0) {
      EXPECT_TRUE(lines.has("thread <unnamed> still running after 3000 ms: let go")) << "neither waited for nor let go";
    }
    return wait_for([] { return exit_nat_threads_running() == 0; }, 120s);
  };
  ASSERT_TRUE(switched_off()) << "the NAT thread did not end within 120 s";
  gw.set(true);
  EXPECT_EQ(exit_nat_threads_running(), 1u);
  ASSERT_TRUE(switched_off()) << "the second NAT thread did not end within 120 s";
  EXPECT_TRUE(lines.has("usernat: started"));
  EXPECT_TRUE(lines.has("usernat: stopped"));
}

TEST(ExitGateway, DrainsChannelAndDropsAfterStop) {
  Lines lines;
  usernat::PacketSender keep;
  {
    auto h = spawn_exit_nat_thread([](usernat::Packet) {}, lines.sink());
    keep = h.sender;
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(keep.send(usernat::Packet(60, 0x45)));
    // The loop takes everything without a stop.
    ASSERT_TRUE(wait_for([&] { return keep.queued() == 0; }));
    // Destroying the handle stops the NAT.
  }
  ASSERT_TRUE(wait_for([] { return exit_nat_threads_running() == 0; }));
  // The receiving end is gone with the thread: further packets are dropped, not queued.
  EXPECT_FALSE(keep.send(usernat::Packet(40, 0x60)));
  usernat::forward_packet_to_channel(keep, usernat::Packet(40, 0x60));  // no effect, no crash
  std::lock_guard<std::mutex> l(lines.mu);
  ASSERT_FALSE(lines.v.empty());
  EXPECT_NE(lines.v.back().find("100 packet(s) taken"), std::string::npos) << lines.v.back();
}

TEST(PacketChannel, BatchesKeepTheirOrderAndSpentBuffersComeBack) {
  auto ch = usernat::make_packet_channel();
  std::vector<usernat::Packet> batch;
  for (uint8_t i = 0; i < 3; ++i) batch.push_back(usernat::Packet(40 + i, i));
  ch.sender.send(usernat::Packet(1, 9));
  ASSERT_TRUE(ch.sender.send_all(batch));
  EXPECT_TRUE(batch.empty());  // nothing given back yet
  std::vector<usernat::Packet> got;
  ASSERT_EQ(ch.receiver.take_all(got), 4u);
  EXPECT_EQ(got[0], usernat::Packet(1, 9));
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(got[i + 1], usernat::Packet(40 + i, i));
  // What the receiver is done with reaches the next sender's batch; empty buffers are not kept.
  const uint8_t* first = got[1].data();
  got.push_back(usernat::Packet());
  ch.receiver.give_back(got);
  EXPECT_TRUE(got.empty());
  batch.push_back(usernat::Packet(20, 7));
  ASSERT_TRUE(ch.sender.send_all(batch));
  ASSERT_EQ(batch.size(), 4u);
  EXPECT_EQ(batch[1].data(), first);
  EXPECT_EQ(ch.receiver.take_all(got), 1u);
  // With the receiver gone a batch is dropped whole.
  ch.receiver.reset();
  batch.assign(2, usernat::Packet(20, 1));
  EXPECT_FALSE(ch.sender.send_all(batch));
  EXPECT_TRUE(batch.empty());
}

TEST(UsernatLoop, ReturnsAtOnceWhenStopIsSetAndDropsReceiver) {
  auto ch = usernat::make_packet_channel();
  auto stop = std::make_shared<std::atomic<bool>>(true);
  auto st = usernat::usernat_start(nullptr, nullptr);
  ch.sender.send(usernat::Packet(20, 0x45));
  usernat::usernat_loop(*st, ch.receiver, stop);
  EXPECT_EQ(usernat::usernat_packets_taken(*st), 0u);
  EXPECT_FALSE(ch.sender.send(usernat::Packet(20, 0x45)));
}

}  // namespace
}  // namespace torvane::quenlet
