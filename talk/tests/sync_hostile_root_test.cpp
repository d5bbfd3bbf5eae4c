// The talk daemon under devices of its own project that misbehave, over real sockets in a
// network namespace whose loopback holds the overlay addresses: a manifest of 48 MiB, one
// device holding exchanges open, and a caller reconnecting in a loop. The honest device's
// exchange goes through every time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/testing/netns.h"
#include "talk/src/sync_daemon.h"
#include "talk/src/sync_protocol.h"
#include "talk/tests/support/share_fixture.h"
#include "talk/tests/support/talk_test_util.h"

namespace torvane::talk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::put_file;
using testing_util::slurp;

const std::string kDaemon = "100.64.0.1", kHonest = "100.64.0.2", kGreedy = "100.64.0.3", kStranger = "100.64.0.9";
constexpr uint16_t kPort = 9101;
const std::string kJob = "20260101-1200_abcd";

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds bound = 20s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// "VmRSS" or "VmHWM" of this process in bytes.
uint64_t memory(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

class TalkSyncHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<testkit::Netns>("tsh");
    for (const std::string& a : {kDaemon, kHonest, kGreedy, kStranger})
      ASSERT_EQ(ns_->exec({"ip", "addr", "add", a + "/32", "dev", "lo"}), 0);
  }
  void TearDown() override {
    if (!daemon_.joinable()) return;
    stop_->store(true);
    daemon_.join();
  }
  // Starts the daemon of a central device inside the namespace (its threads stay there).
  void start(const SyncLimits& limits) {
    TalkConfig c;
    c.root = root_.path;
    c.role = TalkRole::Central;
    c.device = "pc-a";
    c.peers = {kHonest, kGreedy};
    c.listen = kDaemon + ":" + std::to_string(kPort);
    fs::create_directories(root_.path + "/jobs");
    TalkDaemonArgs args{c, {}, std::chrono::milliseconds(3600000), stop_, std::make_shared<ConnectedPeers>(), limits};
    daemon_ = std::thread([this, args = std::move(args)]() mutable {
      int fd = open(("/var/run/netns/" + ns_->name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
      close(fd);
      talk_daemon_loop(std::move(args));
    });
    ASSERT_TRUE(wait_for([&] { return log_.contains("talk daemon: serving syncs on " + *c.listen); })) << dump();
  }
  // A connection from `from` to the daemon, or -1.
  int connect_from(const std::string& from) const {
    int fd = ns_->socket_in(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(fd), -1;
    inet_pton(AF_INET, kDaemon.c_str(), &a.sin_addr);
    a.sin_port = htons(kPort);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(fd), -1;
    return fd;
  }
  // The honest device's whole exchange: it brings one job the daemon does not have yet.
  void honest_exchange(const std::string& name) {
    testing_util::ScratchDir other("honest");
    put_file(other.path + "/" + name + "/order.md", "order of " + name);
    UniqueFd fd(connect_from(kHonest));
    ASSERT_TRUE(fd.valid());
    SocketStream s(fd.get());
    auto r = sync_exchange(s, other.path, true, {});
    ASSERT_TRUE(r) << r.error().message;
    fd.reset();
    EXPECT_TRUE(wait_for([&] { return fs::exists(root_.path + "/jobs/" + name + "/order.md"); })) << dump();
    EXPECT_EQ(slurp(root_.path + "/jobs/" + name + "/order.md"), "order of " + name);
  }
  // True when the daemon closed `fd` after whatever it still had to send.
  static bool drained_until_closed(int fd) {
    return wait_for([&] {
      char buf[1 << 16];
      for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      }
    });
  }
  // True when the daemon closed `fd` (without sending anything more).
  static bool closed_by_daemon(int fd) {
    return wait_for([&] {
      char c;
      ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    });
  }
  std::string dump() const {
    std::string out;
    for (const std::string& l : log_.lines()) out += l + "\n";
    return out;
  }

  tvd_test::LogCapture log_;
  testing_util::ScratchDir root_{"hostile"};
  std::unique_ptr<testkit::Netns> ns_;
  DaemonStopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread daemon_;
};

std::string frame_head(uint8_t tag, uint32_t length) {
  std::string h(1, static_cast<char>(tag));
  for (int i = 3; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xff);
  return h;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// A device of the project sends a manifest of 48 MiB of paths the daemon does not hold: it is
// read as it comes, so the daemon's memory hardly grows (it grew tenfold before), and the
// honest device's exchange runs beside it.
TEST_F(TalkSyncHostile, LargeManifestIsComparedAsItArrives) {
  start(SyncLimits{});
  put_file(root_.path + "/jobs/" + kJob + "/order.md", "the daemon's own");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const uint64_t rss_before = memory("VmRSS");
  const uint64_t hwm_before = memory("VmHWM");

  int fd = connect_from(kGreedy);
  ASSERT_GE(fd, 0);
  constexpr uint32_t kManifest = 48u << 20;
  ASSERT_TRUE(send_all(fd, frame_head(1, kManifest)));
  std::string piece;
  for (int i = 0; piece.size() < (1u << 20); ++i) piece += "1 1 " + std::to_string(1000000 + i) + "/x.md\n";
  piece.resize(1u << 20);
  piece.back() = '\n';
  uint32_t sent = 0;
  for (; sent < kManifest / 2; sent += static_cast<uint32_t>(piece.size())) ASSERT_TRUE(send_all(fd, piece));
  honest_exchange("20260101-1201_0001");  // while the large one is half through
  for (; sent < kManifest; sent += static_cast<uint32_t>(piece.size())) ASSERT_TRUE(send_all(fd, piece));
  ASSERT_TRUE(send_all(fd, frame_head(3, 0)));
  // The daemon answers with its manifest and sends its one job, then ends.
  SocketStream s(fd);
  auto manifest = read_frame(s);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->payload.find(kJob + "/order.md"),
            manifest->payload.find(' ', manifest->payload.find(' ') + 1) + 1);
  auto file = read_frame_header(s);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->tag, 2);
  // Read the rest until the daemon ends the exchange: closing with its bytes unread would
  // reset the connection under the daemon's last write.
  EXPECT_TRUE(drained_until_closed(fd)) << dump();
  close(fd);
  ASSERT_FALSE(log_.contains("sync: inbound reconcile failed")) << dump();

  EXPECT_LT(memory("VmHWM"), hwm_before + (24u << 20)) << "peak grew by " << (memory("VmHWM") - hwm_before);
  EXPECT_LT(memory("VmRSS"), rss_before + (16u << 20));
}

// One device opens every exchange it can and sends nothing: it gets its share of the slots,
// the rest of its connections are refused, the honest device still gets through, and the
// exchanges it holds end at their deadline although no single read waits past its time-out.
TEST_F(TalkSyncHostile, OneDeviceHoldsOnlyItsShareAndOnlyUntilTheDeadline) {
  SyncLimits limits;
  limits.max_inbound = 4;
  limits.max_inbound_per_source = 2;
  limits.exchange_deadline = 1s;
  start(limits);
  std::vector<int> greedy;
  for (int i = 0; i < 4; ++i) {
    greedy.push_back(connect_from(kGreedy));
    ASSERT_GE(greedy.back(), 0);
  }
  // Two of them are refused (and closed) at once; the throttle lets one line through.
  ASSERT_TRUE(wait_for([&] {
    return log_.contains("sync: refused " + kGreedy + " (2 exchanges of it already running)");
  })) << dump();
  honest_exchange("20260101-1201_0002");
  ASSERT_TRUE(wait_for([&] { return log_.count("sync: inbound reconcile failed: exchange deadline passed") == 2; }))
      << dump();
  for (int fd : greedy) {
    EXPECT_TRUE(closed_by_daemon(fd));
    close(fd);
  }
  EXPECT_EQ(log_.count("sync: refused " + kGreedy), 1u) << dump();
  honest_exchange("20260101-1201_0003");
}

// A caller that is no device of the project reconnects in a loop: one line, the rest counted
// (the count is written before its next line, once the interval has passed).
TEST_F(TalkSyncHostile, RefusedCallersWriteOneLinePerInterval) {
  SyncLimits limits;
  limits.refusal_lines_every = std::chrono::hours(1);
  start(limits);
  for (int i = 0; i < 100; ++i) {
    int fd = connect_from(kStranger);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_by_daemon(fd));
    close(fd);
  }
  honest_exchange("20260101-1201_0004");
  EXPECT_EQ(log_.count("sync: refused " + kStranger), 1u) << dump();
  EXPECT_TRUE(log_.contains("sync: refused " + kStranger +
                            " (not an overlay address of a sync peer or device of this project)"));
}

}  // namespace torvane::talk
