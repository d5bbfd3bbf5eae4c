#pragma once
// The relay's TLS server on the port the router maps to 443 ("qo-relay-443"): a request with
// an Upgrade header switches to relay frames, admitted and forwarded by the relay hub; every
// other request gets a small nginx-like 404 page. At most 512 connections are served at a
// time, one thread "qo-relay-443-conn" each; one source address holds a few of them, and a
// connection must name an allowlisted key in a Hello soon after its upgrade to keep its slot.
// Log lines start with "relay_tls_server:".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/guarded.h"
#include "common/log_sink.h"
#include "quenlet/src/socket_addr.h"
#include "quenlet/src/wireguard/relay/relay_hub.h"
#include "quenlet/src/wireguard/relay/relay_queue.h"
#include "quenlet/src/wireguard/relay/relay_tls.h"

namespace torvane::quenlet {

inline constexpr size_t kRelayServerMaxConnections = 512;

// Limits of one server (tests scale them down).
struct RelayTlsServerLimits {
  size_t max_connections = kRelayServerMaxConnections;
  // Connections of one source address at a time; one more is closed right after accept.
  size_t per_source = 32;
  // Slots kept for connections whose Hello named an allowlisted key: once the other
  // connections hold all the rest (or every slot is taken), a newcomer takes the place of the
  // oldest of them; with none of them left, it is closed right after accept.
  size_t reserved = 64;
  // From the TLS connection to the end of the request head.
  std::chrono::milliseconds head_deadline{15000};
  // From the 101 answer to an accepted Hello.
  std::chrono::milliseconds hello_deadline{10000};
  // A relay session without a complete frame for longer ends.
  std::chrono::milliseconds idle{120000};
};

// The whole answer to a non-upgrade request.
std::string relay_benign_page();

// The hub as the server reaches it: the data plane's, under its lock.
using RelayHubRef = std::shared_ptr<Guarded<RelayHub>>;

class RelayTlsServerHandle {
 public:
  RelayTlsServerHandle(SocketAddr local, std::shared_ptr<std::atomic<bool>> stop, std::thread listener,
                       std::shared_ptr<std::atomic<size_t>> active)
      : local_(local), stop_(std::move(stop)), listener_(std::move(listener)), active_(std::move(active)) {}
  // Stops the listener (within 200 ms) and waits for it and its connections, which see the
  // stop flag within 1 s (one stuck in a write past 3 s is let go with a line). The listener
  // waits on its socket for connections.
  ~RelayTlsServerHandle();
  const SocketAddr& local_addr() const { return local_; }
  void stop() { stop_->store(true); }
  size_t active_connections() const { return active_->load(); }

 private:
  SocketAddr local_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread listener_;
  std::shared_ptr<std::atomic<size_t>> active_;
};

// Binds `bind` (the data plane passes 0.0.0.0:0) and starts the listener. `udp` forwards to
// clients registered over UDP (may be null).
IoResult<std::unique_ptr<RelayTlsServerHandle>> relay_tls_server_start(const SocketAddr& bind,
                                                                       std::span<const uint8_t> cert_der,
                                                                       std::span<const uint8_t> key_der,
                                                                       RelayHubRef hub, UdpBindPtr udp, LogSink log,
                                                                       RelayTlsServerLimits limits = {});

// The token of the first "upgrade" header line of a request head (name compared without case,
// value trimmed); none when there is no such line.
std::optional<std::string> find_upgrade_token(std::string_view head);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace torvane::quenlet
