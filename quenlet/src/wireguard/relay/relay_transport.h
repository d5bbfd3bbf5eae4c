#pragma once
// Which relay the data plane uses: a UDP relay from the pool while one answers, TLS on TCP 443
// when UDP looks blocked or no UDP relay answers while peers need one, and back to UDP with
// back-off. `relay_transport_decide` is the state machine; `RelayTransportStep` is the
// maintenance loop's step around it (inputs, log lines, installing the choice).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log_sink.h"
#include "common/result.h"
#include "quenlet/src/socket_addr.h"
#include "quenlet/src/wireguard/maintenance.h"

namespace torvane::quenlet {

using RtClock = std::chrono::steady_clock;
using RtInstant = RtClock::time_point;

enum class RelayTransport { Udp, Tcp443 };
const char* relay_transport_name(RelayTransport t);  // "Udp", "Tcp443"

// One entry of the relay pool: "ip:port" (UDP) or "host:port" with a pin (TCP 443).
struct RelayPoolEntry {
  std::string address;
  std::string cert_fp;
  uint8_t transport = 0;  // 0 UDP relay, 1 TCP 443 relay
};

struct RelayTransportControl {
  std::optional<uint64_t> tried_relay;
  std::vector<std::pair<uint64_t, RtInstant>> skipped_relays;
  std::chrono::milliseconds udp_try_window{std::chrono::seconds(5)};
  std::chrono::milliseconds relay_window{std::chrono::seconds(5)};
  std::chrono::milliseconds return_backoff{std::chrono::seconds(15)};
  std::chrono::milliseconds probe_backoff{std::chrono::seconds(60)};
  std::optional<RtInstant> tried_since, relay_since, disconnected_since, not_before, probe_back_at;
  RelayTransport mode = RelayTransport::Udp;
  bool relay_answered = false;
  bool fallback = false;
  bool has_443_candidate = false;
  bool relay_peers_present = false;
};

struct RelayDecision {
  enum class Kind { Nothing, UseUdp, UseTcp443, NoUsable } kind = Kind::Nothing;
  SocketAddr udp;
  std::string host;
  uint16_t port = 0;
  std::string cert_fp;
};

struct RelayDecideInput {
  RtInstant now;
  bool relay_up = false;
  bool udp_blocked = false;
  bool relay_peers_present = false;
  std::vector<uint8_t> events;            // 0 a relayed packet was accepted, 1 the relay path died
  std::optional<SocketAddr> current_udp;  // the relay session's address when it is a UDP relay
};

// The 64-bit FNV-1a hash of the address's canonical text.
uint64_t relay_address_hash(const SocketAddr& a);
// "host:port" split at the last colon; none for an empty host or a port that is not 0-65535.
std::optional<std::pair<std::string, uint16_t>> split_relay_host_port(std::string_view address);
// Drops skip entries 120 s old or older (whole seconds); the number left.
size_t expire_skipped_relays(RelayTransportControl& c, RtInstant now);

RelayDecision relay_transport_decide(RelayTransportControl& c, const std::vector<RelayPoolEntry>& pool,
                                     const RelayDecideInput& in);

// Step C of the maintenance loop.
class RelayTransportStep {
 public:
  struct Inputs {
    bool relay_up = false;
    bool udp_blocked = false;
    bool relay_peers_present = false;
    std::optional<SocketAddr> current_udp;
  };
  struct Ops {
    std::function<std::vector<uint8_t>()> drain_events;
    std::function<std::vector<RelayPoolEntry>()> candidates;
    std::function<Inputs(RtInstant now)> inputs;
    // True when the session changed.
    std::function<bool(const SocketAddr&)> install_udp;
    // Fails when the client could not be started.
    std::function<Status(const std::string& host, uint16_t port, const std::string& fp)> start_tcp;
    LogSink log;
  };
  explicit RelayTransportStep(Ops ops) : ops_(std::move(ops)) {}
  void run(RtInstant now);
  const RelayTransportControl& control() const { return ctl_; }

 private:
  void line(const std::string& s) const {
    if (ops_.log) ops_.log(s);
  }
  Ops ops_;
  RelayTransportControl ctl_;
  bool established_logged_ = false;
  LogThrottle connect_fail_{std::chrono::seconds(30)};
  LogThrottle no_candidate_{std::chrono::seconds(30)};
};

inline constexpr const char* kNoUsableRelayLine =
    "data_plane: relay pool has no usable candidate for the current transport (a UDP entry must be ip:port; a 443 "
    "entry must be host:port WITH a cert_fp pin — 릴레이 탈중앙화)";

}  // namespace torvane::quenlet
