// The watch against real address events inside a private namespace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "service/src/net_watch.h"
#include "support/proc_harness.h"

using namespace torvane;
using namespace torvane::service;
using namespace std::chrono_literals;
using torvane::testing::Netns;

namespace {

// Moves the calling thread into `ns` for the scope (threads started meanwhile stay there).
struct EnterNetns {
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  explicit EnterNetns(const Netns& ns) {
    int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
  }
  ~EnterNetns() {
    ::setns(home, CLONE_NEWNET);
    ::close(home);
  }
};

struct Seen {
  std::mutex mu;
  std::vector<std::string> log;
  std::atomic<int> changes{0};
};

TEST(NetWatchRoot, AddressEventsReachTheCallback) {
  Netns ns("tvpnw");
  ASSERT_EQ(ns.exec({"ip", "link", "add", "w0", "type", "veth", "peer", "name", "w0p"}), 0);
  ASSERT_EQ(ns.exec({"ip", "link", "set", "w0", "up"}), 0);
  ASSERT_EQ(ns.exec({"ip", "addr", "add", "198.18.9.2/24", "dev", "w0"}), 0);

  auto seen = std::make_shared<Seen>();
  NetWatchOptions o;
  o.poll_interval = 1h;  // only the event thread acts here
  o.log = [seen](std::string_view s) {
    std::lock_guard<std::mutex> l(seen->mu);
    seen->log.emplace_back(s);
  };
  std::unique_ptr<NetWatch> watch;
  {
    EnterNetns in(ns);
    EXPECT_EQ(local_address_table().size(), 1u);
    watch = start_net_watch(
        make_service_shared(), [seen](const ServiceSharedPtr&) { ++seen->changes; }, o);
  }
  // The watch is subscribed once it has started.
  // An overlay-range address changes nothing.
  ASSERT_EQ(ns.exec({"ip", "addr", "add", "100.64.0.9/32", "dev", "w0"}), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen->changes, 0);

  // An underlay address is one change, seen on its event (the poll is an hour away).
  ASSERT_EQ(ns.exec({"ip", "addr", "add", "198.18.9.3/24", "dev", "w0"}), 0);
  ASSERT_TRUE(torvane::testing::wait_until([&] { return seen->changes >= 1; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen->changes, 1);

  ASSERT_EQ(ns.exec({"ip", "addr", "del", "198.18.9.3/24", "dev", "w0"}), 0);
  ASSERT_TRUE(torvane::testing::wait_until([&] { return seen->changes >= 2; }, 10s));
  watch.reset();
  std::lock_guard<std::mutex> l(seen->mu);
  EXPECT_EQ(std::count(seen->log.begin(), seen->log.end(),
                       "net_watch: underlay address change \xE2\x80\x94 kicking roaming recovery"),
            2);
}

}  // namespace
