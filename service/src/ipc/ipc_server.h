#pragma once
// Loopback IPC transport: one JSON request per TCP connection, read to end of stream,
// one reply, then close. A thread per connection.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "service/src/service_shared.h"

namespace torvane::service {

constexpr uint16_t kIpcPort = 17900;

struct IpcOptions {
  uint16_t port = kIpcPort;
  size_t max_request_bytes = 16u << 20;
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
  // Connections in service at once per client uid; a further one is closed unanswered.
  // Each uid has its own slots, so no user can take those of root or of another member.
  unsigned max_connections_per_uid = 16;
  unsigned max_root_connections = 64;
};

// The two ends of an accepted connection, for identifying the client.
struct IpcPeer {
  sockaddr_in local{};
  sockaddr_in remote{};
};

// The reply for a request that cannot be taken: {"ok":false,"error":"malformed request: <why>"}.
std::string malformed_reply(std::string_view why);

// Serves 127.0.0.1:<port> until `stop` is set (seen within about 100 ms). Returns the
// error text when the listener cannot be set up. The client is identified as each connection
// is accepted; one that may not use the service gets its refusal and is closed before any of
// its bytes are read.
[[nodiscard]] Status ipc_serve(ServiceSharedPtr shared, StopFlag stop, IpcOptions opts = {});

}  // namespace torvane::service
