#pragma once
// Hard-NAT techniques for a pathless peer when exactly one side's NAT gives every destination
// its own port: the burst (this side easy: the handshake initiation from the main socket to
// 256 ports of the peer's address, part of them near the port the peer was seen on) and the
// punch (this side hard: the initiation from up to 256 fresh sockets; the first one on which a
// datagram authenticates for the peer becomes its punched socket and is read here while the
// peer uses it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log_sink.h"
#include "common/result.h"
#include "quenlet/src/socket_addr.h"

namespace torvane::quenlet {

inline constexpr uint32_t kHardNatMaxAttempts = 9;
inline constexpr uint16_t kBurstWindow = 1024;
inline constexpr size_t kBurstBudget = 256;
inline constexpr uint32_t kBurstRate = 100;
inline constexpr auto kBurstLimit = std::chrono::seconds(5);
inline constexpr size_t kPunchMaxSockets = 256;
inline constexpr auto kPunchSpraySpacing = std::chrono::milliseconds(10);
inline constexpr auto kPunchRespray = std::chrono::seconds(10);
inline constexpr auto kPunchSweepPause = std::chrono::milliseconds(20);
inline constexpr auto kPunchedReadTimeout = std::chrono::milliseconds(200);
inline constexpr auto kPunchedCheckEvery = std::chrono::seconds(1);

// Fisher-Yates from the end with a xorshift64 state seeded from the wall clock's nanoseconds.
void hard_nat_shuffle(std::vector<uint16_t>& ports);

// Up to budget/4 ports of the window of `width` around `centre` (never below 1024), the rest
// from all ports 1024..65535, all shuffled together.
std::vector<uint16_t> hard_nat_port_order(uint16_t centre, uint16_t width, size_t budget);

struct BurstResult {
  std::chrono::steady_clock::duration elapsed{};
  size_t sent = 0;
  bool stopped_early = false;
};

// Sends `datagram` to every port of `ip` in order, `rate` per second (0: no pauses), until
// `limit` has passed.
BurstResult hard_nat_burst(const UdpBind& sock, const IpAddr& ip, const std::vector<uint16_t>& ports,
                           const std::vector<uint8_t>& datagram, std::chrono::steady_clock::duration limit,
                           uint32_t rate);

struct BurstJob {
  std::vector<uint8_t> datagram;
  SocketAddr target;
  uint32_t attempt = 0;
  uint32_t virtual_id = 0;
  UdpBindPtr socket;
  std::shared_ptr<std::atomic<bool>> busy;
  LogSink log;
};
// Body of the thread "burst-{vid}"; clears `busy` at its end.
void hard_nat_burst_thread(BurstJob job);

// What the punch needs of the packet path.
struct PunchOps {
  // handle_peer_datagram with the receiving socket and the punched-socket flag set.
  std::function<void(const uint8_t* d, size_t len, const SocketAddr& src, const UdpSocketPtr& sock)> deliver;
  // Under the peer table's lock: the peer's punched address is set and its punched socket is `sock`.
  std::function<bool(const UdpSocketPtr& sock)> peer_uses;
  std::function<Result<UdpSocketPtr>()> bind;               // an extra socket on port 0
  std::function<SocketAddr(const SocketAddr&)> map_target;  // where to send for a target
  std::function<SocketAddr(const SocketAddr&)> plain;       // a received source as stored
};

struct PunchJob {
  std::vector<uint8_t> datagram;
  SocketAddr target;
  std::chrono::milliseconds hold{};
  uint32_t attempt = 0;
  uint32_t virtual_id = 0;
  size_t max_sockets = kPunchMaxSockets;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> busy;
  LogSink log;
  PunchOps ops;
};
// Body of the thread "punch-{vid}": opens the sockets, sprays, sweeps until a socket wins or
// the hold time is over (clearing `busy` then), and keeps reading the winner while the peer
// uses it.
void hard_nat_punch(PunchJob job);

// The receive path's lines for a punched socket taken into use or given up.
std::string punched_adopted_line(uint32_t vid, uint16_t local_port, const SocketAddr& src);
std::string punched_released_line(uint32_t vid, const SocketAddr& src);

}  // namespace torvane::quenlet
