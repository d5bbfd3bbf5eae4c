// set_peers of 20,000 peers against the real service: the list is taken while get_status goes on
// being answered (long: a minute or more on a small machine).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/set_peers_fixture.h"

using namespace torvane::testing;
using namespace torvane::testing::set_peers;
using namespace std::chrono_literals;

// 20,000 peers: the list is taken, and get_status is answered all along, while it is applied
// and through the maintenance passes of the minute after (their first probes of every pathless
// peer with its hard-NAT gate among them). The longest waits for an answer are printed; the
// gate's "no punch" lines stay within their budget, the rest counted in one line.
TEST_F(SetPeers, TwentyThousandPeersWithStatusAnsweredMeanwhile) {
  // The peers' endpoint is off the namespace's loopback, as a real peer's is: the 20,000
  // initiations and their resends leave by a link of their own, whose far end drops them, so
  // they do not crowd the IPC's loopback. The link gets a route and no address, so the service
  // sees no network change.
  ASSERT_EQ(ns_->exec({"ip", "link", "add", "far0", "type", "veth", "peer", "name", "far1"}), 0);
  ASSERT_EQ(ns_->exec({"ip", "link", "set", "far0", "up"}), 0);
  ASSERT_EQ(ns_->exec({"ip", "link", "set", "far1", "up"}), 0);
  ASSERT_EQ(ns_->exec({"ip", "route", "add", "198.18.200.0/24", "dev", "far0"}), 0);
  ASSERT_EQ(ns_->exec({"ip", "neigh", "add", "198.18.200.2", "lladdr", "02:00:00:00:00:02", "dev", "far0", "nud",
                       "permanent"}),
            0);
  std::string list = R"({"cmd":"set_peers","peers":[)";
  for (uint32_t i = 0; i < 20000; ++i)
    list += (i ? "," : "") + peer(100000 + i, "", "198.18.200.2:9");  // none is the own 4213
  list += "]}";
  std::atomic<bool> done{false}, applied{false};
  std::atomic<int> answered{0}, unanswered{0}, answered_after{0};
  std::atomic<int64_t> longest_ms{0}, longest_after_ms{0}, total_ms{0}, total_after_ms{0};
  std::thread status([&] {
    // The wait is the service's: the socket in the namespace is made before, the reply read into
    // memory kept from one call to the next.
    // The first reply of 20,000 rows would otherwise grow it by doubling, a few thousand fresh pages
    // faulted in the client while the clock runs: it is touched once, before.
    std::string r(8u << 20, '\0');
    r.clear();
    while (!done) {
      const bool after = applied;
      const int fd = ns_->socket_in(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(17900);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const auto t0 = std::chrono::steady_clock::now();
      const bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (fd >= 0 && !connected) close(fd);
      const bool got = connected && ipc_exchange(fd, R"({"cmd":"get_status"})", 10s, r);
      const int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      if (got && r.find("\"tunnel_active\":true") != std::string::npos) {
        ++(after ? answered_after : answered);
        auto& longest = after ? longest_after_ms : longest_ms;
        longest = std::max<int64_t>(longest, ms);
        (after ? total_after_ms : total_ms) += ms;
      } else {
        ++unanswered;
      }
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  const std::string reply = call(list, 300s);
  const int64_t took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  applied = true;
  // The minute after is measured, not waited for: the first resends, the 10 s probes of all
  // peers and the gate's lines come in it.
  std::this_thread::sleep_for(60s);
  done = true;
  status.join();
  EXPECT_EQ(reply, R"({"ok":true})");
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(answered_after.load(), 0);
  std::printf(
      "set_peers of 20000 peers: %lld ms; get_status answered %d times meanwhile, longest %lld ms, mean %lld ms; "
      "in the minute after: %d times, longest %lld ms, mean %lld ms\n",
      static_cast<long long>(took), answered.load(), static_cast<long long>(longest_ms.load()),
      static_cast<long long>(total_ms.load() / std::max(1, answered.load())), answered_after.load(),
      static_cast<long long>(longest_after_ms.load()),
      static_cast<long long>(total_after_ms.load() / std::max(1, answered_after.load())));
  EXPECT_TRUE(logged("data_plane: peer set updated, 20000 active")) << log().substr(0, 4000);
  const std::string st = call(R"({"cmd":"get_status"})");
  size_t rows = 0;
  for (size_t p = st.find("\"virtual_id\":"); p != std::string::npos; p = st.find("\"virtual_id\":", p + 1)) ++rows;
  EXPECT_EQ(rows, 20001u);  // the peers and the device's own

  // Every peer is pathless (its endpoint answers nothing), so each is due a "no punch" line
  // every 30 s: at most 20 are written per 30 s, and the next window tells how many were held.
  EXPECT_TRUE(wait_until([&] { return log().find("more no-punch line(s) held back") != std::string::npos; }, 120s))
      << "no held-back count within 2 minutes";
  const std::string text = log();
  size_t gate_lines = 0;
  for (size_t p = text.find("hard-nat gate vid "); p != std::string::npos; p = text.find("hard-nat gate vid ", p + 1))
    ++gate_lines;
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(gate_lines, size_t(20 * (secs / 30 + 1)));
  // Where the time of the call went, as the service tells it.
  for (size_t p = 0, e; (e = text.find('\n', p)) != std::string::npos; p = e + 1) {
    const std::string line = text.substr(p, e - p);
    if (line.find("peer route(s) synced") != std::string::npos || line.find("state lock:") != std::string::npos ||
        line.find("secondaries reconciled") != std::string::npos || line.find("peer set updated") != std::string::npos)
      std::printf("  %s\n", line.c_str());
  }
  std::printf("hard-nat gate no-punch lines: %zu in %llds\n", gate_lines, static_cast<long long>(secs));
}
