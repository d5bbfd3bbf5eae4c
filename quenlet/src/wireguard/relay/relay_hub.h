#pragma once
// The registry of devices relayed through this one. Clients register their WireGuard key with
// a Hello (over UDP on the data plane's port, or over a TCP 443 relay session); Send frames
// between registered clients leave as Deliver frames, those for this device go to the local
// queue. Who may register and which pairs may talk is the relay allowlist's decision.
//
// A Hello proves nothing about the key it names: a newer registration of a key, from any
// address or session, takes the key over. WireGuard itself keeps a taker from reading or
// forging the relayed datagrams; it can only divert them.
//
// Not thread-safe: the data plane keeps the hub behind its own mutex and calls every operation
// with it held. No operation waits.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quenlet/src/socket_addr.h"
#include "quenlet/src/wireguard/relay/relay_allowlist.h"
#include "quenlet/src/wireguard/relay/relay_queue.h"

namespace torvane::quenlet {

using HubClock = std::chrono::steady_clock;
using HubInstant = HubClock::time_point;

struct RelayTcpEndpoint {
  uint64_t connection_id = 0;
  RelayFrameQueuePtr sender;
};

struct RelayRegistration {
  std::variant<SocketAddr, RelayTcpEndpoint> endpoint;
  HubInstant at{};
};

// Deliver frames for UDP clients gathered while one received batch is handled: consecutive
// frames for the same address leave in one segmented send (the last may be shorter).
struct RelayUdpBatch {
  const UdpBind* udp = nullptr;
  bool segmentation = false;
  std::optional<SocketAddr> dest;
  std::vector<uint8_t> buf;
  size_t segment = 0;
  size_t count = 0;
  bool closed = false;  // the last frame was shorter than the segment

  void add(const SocketAddr& to, const RelayKey& src, std::span<const uint8_t> datagram);
  void flush();
};

class RelayHub {
 public:
  void attach_local(const RelayKey& own_key, RelayFrameQueuePtr sink);
  // True when there was no allowlist before or the new one differs.
  bool replace_allowlist(RelayAllowlist next);
  bool register_udp(const RelayKey& key, const SocketAddr& addr, HubInstant now);
  bool register_tcp(const RelayKey& key, uint64_t connection_id, RelayFrameQueuePtr sender, HubInstant now);
  void unregister_tcp(const RelayKey& key, uint64_t connection_id);
  std::optional<RelayKey> key_for_address(const SocketAddr& addr) const;
  void touch_address(const SocketAddr& addr, HubInstant now);
  void touch_key(const RelayKey& key, HubInstant now);
  // Hands the datagram to `dst` as a Deliver frame from `src`; false when refused (counted) or
  // when the destination is not registered. `udp` sends to UDP registrations (may be null).
  // With `batch`, frames for UDP registrations are added to it instead of sent at once.
  bool forward(const RelayKey& src, const RelayKey& dst, std::span<const uint8_t> datagram, const UdpBind* udp,
               RelayUdpBatch* batch = nullptr);
  // The relay device's own datagram for a registered client; false when it is not one.
  bool send_own(const RelayKey& dst, std::span<const uint8_t> datagram, const UdpBind* udp);
  // Drops registrations refreshed more than `age` ago.
  void expire(std::chrono::seconds age, HubInstant now);

  bool allowed(const RelayKey& key) const;
  bool pair_allowed(const RelayKey& src, const RelayKey& dst) const;

  uint64_t take_refused() { return std::exchange(refused_, 0); }
  uint64_t refused() const { return refused_; }
  const std::optional<RelayAllowlist>& allowlist() const { return allowlist_; }
  const std::map<RelayKey, RelayRegistration>& registrations() const { return registrations_; }
  bool has_local_sink() const { return local_sink_ != nullptr; }

 private:
  void remove(const RelayKey& key);
  void set_registration(const RelayKey& key, RelayRegistration reg);

  std::optional<RelayAllowlist> allowlist_;
  std::map<RelayKey, RelayRegistration> registrations_;
  std::unordered_map<SocketAddr, RelayKey, SocketAddrHash> addresses_;
  uint64_t refused_ = 0;
  RelayKey own_key_{};
  RelayFrameQueuePtr local_sink_;
};

}  // namespace torvane::quenlet
