#pragma once
// A socket of `type` (SOCK_DGRAM or SOCK_STREAM, not yet listening) bound to a free port on
// 127.0.0.1. Throws when it cannot be made.
#include <cstdint>

#include "common/unique_fd.h"

namespace torvane::testkit {

UniqueFd bind_loopback(int type, uint16_t& port);

}  // namespace torvane::testkit
