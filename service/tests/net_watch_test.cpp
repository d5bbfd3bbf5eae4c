// The local address table's filter and order, and the watch's comparison against the last
// table seen, with a scripted table source.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "service/src/net_watch.h"
#include "support/proc_harness.h"

using namespace torvane;
using namespace torvane::service;
using namespace std::chrono_literals;

namespace {

Ipv4Addr a(const char* s) { return *parse_ipv4(s); }

std::vector<std::string> texts(const LocalAddressTable& t) {
  std::vector<std::string> out;
  for (auto& x : t) out.push_back(to_string(x));
  return out;
}

TEST(LocalAddressTable, FilterAndOrder) {
  auto t = filter_local_addresses({a("192.168.1.20"), a("10.0.0.30"), a("172.16.5.1"), a("10.0.0.5"),
                                   a("100.63.255.255"), a("100.128.0.1"), a("100.64.0.1"), a("100.127.255.255"),
                                   a("169.1.1.1"), a("169.254.1.1"), a("127.0.0.1"), a("127.9.9.9"), a("0.0.0.0"),
                                   a("10.0.0.5")});
  EXPECT_EQ(texts(t), (std::vector<std::string>{"100.128.0.1", "169.1.1.1", "172.16.5.1", "10.0.0.5", "192.168.1.20",
                                                "10.0.0.30", "100.63.255.255"}));
}

// A table source the test scripts, and a record of what the watch did.
struct Script {
  std::mutex mu;
  LocalAddressTable table;
  std::vector<std::string> log;
  std::atomic<int> changes{0};
  void set(std::vector<Ipv4Addr> v) {
    std::lock_guard<std::mutex> l(mu);
    table = filter_local_addresses(v);
  }
  size_t count_lines(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    return std::count(log.begin(), log.end(), s);
  }
};

TEST(NetWatch, PollSeesEachDifferenceOnce) {
  auto s = std::make_shared<Script>();
  s->set({a("192.168.1.20")});
  NetWatchOptions o;
  o.poll_interval = 20ms;
  o.read_table = [s] {
    std::lock_guard<std::mutex> l(s->mu);
    return s->table;
  };
  o.log = [s](std::string_view line) {
    std::lock_guard<std::mutex> l(s->mu);
    s->log.emplace_back(line);
  };
  auto shared = make_service_shared();
  std::unique_ptr<NetWatch> watch = start_net_watch(
      shared,
      [s, shared](const ServiceSharedPtr& p) {
        EXPECT_EQ(p, shared);
        ++s->changes;
      },
      o);

  const std::string poll_line =
      "net_watch: underlay address change seen by POLL (event missed) \xE2\x80\x94 kicking roaming recovery";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s->changes, 0);                                        // same table: nothing
  s->set({a("192.168.1.20"), a("100.64.3.3"), a("169.254.9.9")});  // filtered away: nothing
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s->changes, 0);

  s->set({a("10.0.0.7")});  // a move
  ASSERT_TRUE(torvane::testing::wait_until([&] { return s->changes == 1; }, 10s));
  s->set({});  // no address at all is a difference too
  ASSERT_TRUE(torvane::testing::wait_until([&] { return s->changes == 2; }, 10s));
  s->set({a("10.0.0.7")});
  ASSERT_TRUE(torvane::testing::wait_until([&] { return s->changes == 3; }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s->changes, 3);
  EXPECT_EQ(s->count_lines(poll_line), 3u);
  EXPECT_EQ(s->count_lines("net_watch: watching for OS network changes (roaming)"), 1u);
  // Going, the watch stops both threads at once: no let-go line, nothing seen after.
  watch.reset();
  s->set({a("10.0.0.8")});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s->changes, 3);
  std::lock_guard<std::mutex> l(s->mu);
  EXPECT_EQ(s->log.size(), 4u);
}

}  // namespace
