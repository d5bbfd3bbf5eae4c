// The burst's port order (properties over a table of centres and budgets), the paced burst,
// and the punch's outcomes on loopback: no socket, nothing received, datagrams that no session
// takes, and a winning socket held until the peer gives it up.
#include "quenlet/src/ice/hard_nat_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "quenlet/src/net64.h"

namespace torvane::quenlet {
namespace {

using namespace std::chrono_literals;

// The window is the centre plus and minus 512, cut to 1024..65535: 40000 gives 39488..40512, while
// 1100 gives 1024..1612. For centre 0 only port 1024 is left.
TEST(HardNatPortOrder, Properties) {
  struct Case {
    uint16_t centre;
    size_t budget;
    uint16_t low, high;  // the window
  } cases[] = {
      {40000, 256, 39488, 40512}, {1100, 256, 1024, 1612},  {65500, 256, 64988, 65535}, {0, 256, 1024, 1024},
      {65535, 256, 65023, 65535}, {40000, 3, 39488, 40512}, {40000, 0, 39488, 40512},   {30000, 4000, 29488, 30512},
  };
  for (const auto& c : cases) {
    // The order is random, so each case is repeated to make a pass by luck less likely.
    for (int run = 0; run < 20; ++run) {
      auto ports = hard_nat_port_order(c.centre, 1024, c.budget);
      ASSERT_EQ(ports.size(), c.budget) << c.centre;
      std::set<uint16_t> distinct(ports.begin(), ports.end());
      EXPECT_EQ(distinct.size(), ports.size()) << c.centre;
      size_t window_size = size_t(c.high - c.low + 1);
      size_t in_window = size_t(std::count_if(ports.begin(), ports.end(),
                                              [&](uint16_t p) { return p >= c.low && p <= c.high; }));
      // At least a quarter of the budget falls in the window, or the whole window if that is
      // smaller. Budget 256 needs 64 ports there, but centre 0 just one; budget 3 needs none, as 3
      // / 4 rounds down to 0.
      EXPECT_GE(in_window, std::min(window_size, c.budget / 4)) << c.centre << " budget " << c.budget;
      for (uint16_t p : ports) EXPECT_GE(p, 1024);
    }
  }
  // The window's ports are spread through the list, not kept at its front.
  auto ports = hard_nat_port_order(40000, 1024, 256);
  // 64 is the quarter of 256 that the window is sure to get. If those ports were put first, all 64
  // of these entries would be inside it.
  size_t front = size_t(std::count_if(ports.begin(), ports.begin() + 64,
                                      [](uint16_t p) { return p >= 39488 && p <= 40512; }));
  EXPECT_LT(front, 64u);
}

TEST(HardNatPortOrder, ShuffleKeepsTheElements) {
  std::vector<uint16_t> one{7};
  hard_nat_shuffle(one);
  EXPECT_EQ(one, std::vector<uint16_t>{7});
  std::vector<uint16_t> many;
  for (uint16_t i = 0; i < 500; ++i) many.push_back(i);
  auto shuffled = many;
  hard_nat_shuffle(shuffled);
  // Rests on chance, but with 500 distinct values the odds of drawing the original order are
  // negligible. Sorting afterwards shows that no value was lost or doubled.
  EXPECT_NE(shuffled, many);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, many);
}

// A loopback UDP socket for a peer.
struct ProbePeer {
  UdpSocketPtr sock;
  uint16_t port = 0;
  // The port in the zeroed address stays 0, so the kernel picks a free one, which is read back
  // from the socket below.
  ProbePeer() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // 100000 µs, or 100 ms: a receive with nothing to read returns instead of blocking the test
    // for good.
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sock = std::make_shared<UdpSocket>(fd);
    port = sock->local_addr()->port;
  }
  SocketAddr addr() const { return SocketAddr::v4(Ipv4Addr{{127, 0, 0, 1}}, port); }
  // Receives one datagram; its source.
  std::optional<SocketAddr> recv(std::vector<uint8_t>* data = nullptr) {
    uint8_t buf[2048];
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(sock->fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // A timeout ends up here too, so an empty result means that nothing came within 100 ms.
    // Callers that need a datagram have to ask again.
    if (n < 0) return std::nullopt;
    if (data) data->assign(buf, buf + n);
    return SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), fl);
  }
};

TEST(HardNatBurst, SendsToEveryPortAndStopsAtItsLimit) {
  ProbePeer target, sender;
  const std::vector<uint8_t> d{1, 2, 3};
  // The same port is listed three times, so one receiving socket can count every datagram of the
  // burst.
  auto r = hard_nat_burst(*sender.sock, target.addr().ip, {target.port, target.port, target.port}, d, 5s, 0);
  EXPECT_EQ(r.sent, 3u);
  EXPECT_FALSE(r.stopped_early);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(target.recv());

  // 10 ms apart with a 25 ms limit: the limit ends it.
  std::vector<uint16_t> ports(50, target.port);
  // All 50 sends would take about half a second at this pace, so 25 ms leaves room for only a few.
  // The checks below allow a range, since the exact number depends on scheduling.
  r = hard_nat_burst(*sender.sock, target.addr().ip, ports, d, 25ms, 100);
  EXPECT_TRUE(r.stopped_early);
  EXPECT_GE(r.sent, 1u);
  EXPECT_LT(r.sent, ports.size());
}

// Runs a punch against a loopback peer and records what its hooks are given. `mu` guards
// `delivered`, `uses` and `lines`, because the punch may run on a thread of its own while the test
// reads them.
struct PunchRig {
  ProbePeer peer;
  std::mutex mu;
  std::vector<std::pair<SocketAddr, UdpSocketPtr>> delivered;
  UdpSocketPtr uses;  // the socket the peer record names
  std::vector<std::string> lines;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Starts out true, as if the technique had been claimed for this punch; the punch itself has to
  // clear it.
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(true);

  // The hooks keep a pointer to the rig, so the rig must outlive the punch. Tests that run it on a
  // thread join that thread before the rig goes.
  PunchJob job(size_t sockets, std::chrono::milliseconds hold) {
    PunchJob j;
    j.datagram = {1, 0, 0, 0};
    j.target = peer.addr();
    j.hold = hold;
    j.attempt = 2;
    j.virtual_id = 7;
    j.max_sockets = sockets;
    j.stop = stop;
    j.busy = busy;
    j.log = [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
    j.ops.bind = [] { return udp_bind_for_path(0); };
    j.ops.map_target = [](const SocketAddr& a) { return a; };
    j.ops.plain = [](const SocketAddr& a) { return a; };
    // Records the datagram but leaves `uses` empty, so by default no socket becomes the winner.
    j.ops.deliver = [this](const uint8_t*, size_t, const SocketAddr& src, const UdpSocketPtr& s) {
      std::lock_guard lk(mu);
      delivered.emplace_back(src, s);
    };
    j.ops.peer_uses = [this](const UdpSocketPtr& s) {
      std::lock_guard lk(mu);
      // An empty `uses` matches no socket, which is how a datagram that no session accepts looks
      // to the punch.
      return uses && uses == s;
    };
    return j;
  }
  std::vector<std::string> log() {
    std::lock_guard lk(mu);
    return lines;
  }
};

TEST(HardNatPunch, NoSocketClearsBusy) {
  PunchRig rig;
  auto j = rig.job(4, 1s);
  // Every bind fails, so the punch ends with one line. Busy must be cleared on this path as well.
  j.ops.bind = []() -> Result<UdpSocketPtr> { return fail("no"); };
  hard_nat_punch(j);
  EXPECT_EQ(rig.log(), std::vector<std::string>{"data_plane: hard-nat punch vid 7: could not open any socket"});
  EXPECT_FALSE(rig.busy->load());
}

TEST(HardNatPunch, EndsWithoutAHit) {
  {
    PunchRig rig;  // the peer stays silent
    // Runs on the test's own thread and returns once the hold is over. The lines show the 300 ms
    // as 0s.
    hard_nat_punch(rig.job(3, 300ms));
    auto log = rig.log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "data_plane: hard-nat punch vid 7 → " + rig.peer.addr().to_string() +
                          " (3 sockets, attempt 2/9, holding 0s)");
    EXPECT_EQ(log[1], "data_plane: hard-nat punch vid 7: no hit in 0s, 3 sockets closed");
    EXPECT_EQ(log[2],
              "data_plane: hard-nat punch vid 7: idle rung=2 refreshes=0 sockets=3 — nothing reached any mapping");
    EXPECT_FALSE(rig.busy->load());
  }
  {
    PunchRig rig;  // the peer answers every socket, but nothing authenticates
    // One receive for each of the three sockets, each answered at its source. The replies are
    // delivered, but `uses` stays empty, so the last line reports three datagrams and no
    // authenticated one.
    std::thread echo([&] {
      for (int i = 0; i < 3; ++i)
        if (auto src = rig.peer.recv()) rig.peer.sock->send_to(reinterpret_cast<const uint8_t*>("x"), 1, *src);
    });
    hard_nat_punch(rig.job(3, 500ms));
    echo.join();
    auto log = rig.log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2],
              "data_plane: hard-nat punch vid 7: rung=2 took 3 inbound datagram(s) but none authenticated for us");
    EXPECT_EQ(rig.delivered.size(), 3u);
  }
}

TEST(HardNatPunch, WinnerIsHeldUntilThePeerGivesItUp) {
  PunchRig rig;
  auto j = rig.job(4, 5s);
  // The session accepts the first datagram: the peer record takes that socket.
  j.ops.deliver = [&](const uint8_t*, size_t, const SocketAddr& src, const UdpSocketPtr& s) {
    std::lock_guard lk(rig.mu);
    rig.delivered.emplace_back(src, s);
    // Only the first datagram chooses the socket; later ones are recorded without changing the
    // winner.
    if (!rig.uses) rig.uses = s;
  };
  std::thread punch([&] { hard_nat_punch(j); });
  std::vector<SocketAddr> sources;
  // A receive gives up after 100 ms, so the loop keeps asking until it has four sources. Answering
  // the third of them shows that the winner need not be the first socket.
  while (sources.size() < 4)
    if (auto src = rig.peer.recv()) sources.push_back(*src);
  rig.peer.sock->send_to(reinterpret_cast<const uint8_t*>("x"), 1, sources[2]);
  // Busy is cleared once the sweep ends, while the winner is still held.
  for (int i = 0; i < 100 && rig.busy->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(rig.busy->load());
  // The held socket keeps delivering.
  rig.peer.sock->send_to(reinterpret_cast<const uint8_t*>("y"), 1, sources[2]);
  // Waits up to 100 × 10 ms for the second delivery, taking the lock for each look only, since the
  // deliver hook needs it too.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(rig.mu);
      if (rig.delivered.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(rig.mu);
    ASSERT_EQ(rig.delivered.size(), 2u);
    EXPECT_EQ(rig.delivered[1].second, rig.uses);
    // There is no NAT on loopback, so the source port the peer saw is the local port of the held
    // socket.
    EXPECT_EQ(rig.uses->local_addr()->port, sources[2].port);
    // From here on `peer_uses` returns false, which ends the holding. The block drops the lock
    // before the join: the punch takes `mu` in its hooks and could not finish while the test held
    // it.
    rig.uses.reset();  // the receive path released it
  }
  punch.join();
  auto log = rig.log();
  EXPECT_EQ(log.back(), "data_plane: hard-nat punch vid 7: punched socket released");
}

TEST(HardNatPunch, StopEndsTheHolding) {
  PunchRig rig;
  auto j = rig.job(1, 5s);
  // The socket counts as in use without any datagram and is never given up, so the stop flag is
  // what has to end the holding.
  j.ops.peer_uses = [](const UdpSocketPtr&) { return true; };
  std::thread punch([&] { hard_nat_punch(j); });
  // Busy going false marks the end of the sweep, so the stop arrives while the socket is being
  // held. The wait is bounded at 2 s.
  for (int i = 0; i < 200 && rig.busy->load(); ++i) std::this_thread::sleep_for(10ms);
  rig.stop->store(true);
  punch.join();
  EXPECT_EQ(rig.log().back(), "data_plane: hard-nat punch vid 7: punched socket released");
}

TEST(HardNatLines, AdoptAndRelease) {
  auto src = SocketAddr::v4(Ipv4Addr{{11, 0, 0, 2}}, 40111);
  // 50123 is the port of the adopted local socket, and the address after it is the peer's. The
  // release line names only the peer's address.
  EXPECT_EQ(punched_adopted_line(7, 50123, src),
            "data_plane: hard-nat punch vid 7 adopted socket :50123 for 11.0.0.2:40111");
  EXPECT_EQ(
      punched_released_line(7, src),
      "data_plane: hard-nat punch vid 7 released its punched socket — 11.0.0.2:40111 confirmed on the main socket");
}

}  // namespace
}  // namespace torvane::quenlet
