#pragma once
// STUN (RFC 5389, Binding only): the request, the parser of a Binding success response, one
// synchronous query over the data plane's socket, and the start-up gathering of the
// reflexive address from the configured servers in order.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/log_sink.h"
#include "common/result.h"
#include "quenlet/src/socket_addr.h"

namespace torvane::quenlet {

constexpr uint32_t kStunMagicCookie = 0x2112A442;
using StunTransactionId = std::array<uint8_t, 12>;

StunTransactionId new_transaction_id();
std::vector<uint8_t> stun_binding_request(const StunTransactionId& id);

enum class StunParseErrorKind { TooShort, NotAStunMessage, UnexpectedMessageType, NoMappedAddress };
struct StunParseError {
  StunParseErrorKind kind;
  uint16_t type = 0;  // UnexpectedMessageType only
  // "TooShort", "UnexpectedMessageType(273)", ...
  std::string text() const;
};

std::variant<SocketAddr, StunParseError> parse_stun_binding_response(const uint8_t* data, size_t len);

// At least 20 bytes, type 0x0101 and the magic cookie.
bool is_stun_binding_success(const uint8_t* data, size_t len);
// The transaction id of a STUN message of at least 20 bytes.
StunTransactionId stun_transaction_id(const uint8_t* data);

struct GatherError {
  enum class Kind { Io, Stun, Timeout } kind;
  std::string io;         // Io
  StunParseError stun{};  // Stun
  // "candidate_gatherer: io error: {}", "candidate_gatherer: {}",
  // "candidate_gatherer: no response from STUN server (timeout)"
  std::string text() const;
};

// One Binding query to `server` ("host:port") over `sock`; waits up to `timeout` after the send.
// Only an answer from the server's address carrying this query's transaction id counts. Changes
// the socket's read timeout.
std::variant<SocketAddr, GatherError> stun_binding_query(const UdpSocket& sock, const std::string& server,
                                                         std::chrono::nanoseconds timeout);

// The two STUN servers (a setting): by default public servers on ports 19302 and 3478;
// TORVANE_STUN_SERVERS (comma-separated host:port texts, may be empty) replaces them.
std::vector<std::string> stun_servers();
void set_stun_servers(std::vector<std::string> servers);

// Asks the servers in order, 1.5 s each, until one answers; logs each failure as
// "data_plane: stun {} failed: {}".
std::optional<SocketAddr> gather_reflexive_address(const UdpSocket& sock, const LogSink& log);

// Resolves "host:port" with the system resolver (possibly to no address), or the error text.
Result<std::vector<SocketAddr>> resolve_host_port(const std::string& text);

}  // namespace torvane::quenlet
