#pragma once
// The command table: one decoded request run against the tunnel, the access tables, the log
// or a neighbouring subsystem, giving one reply.
#include <string>
#include <string_view>

#include "service/src/ipc/request.h"
#include "service/src/ipc/response.h"
#include "service/src/tunnel_state.h"

namespace torvane::service {

// Runs one command. Never fails: every failure becomes an Error reply.
Response run_command(Request request, ServiceShared& shared);

// Decodes a whole request body, runs it and returns the reply bytes ("malformed request: {}"
// for a body that does not decode). The transport has
// checked the client before.
std::string ipc_handle(std::string_view body, ServiceShared& shared);

}  // namespace torvane::service
