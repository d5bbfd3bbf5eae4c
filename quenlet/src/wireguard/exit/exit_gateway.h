#pragma once
// The exit gateway's NAT thread: the data plane starts one when the gateway is turned on and
// stops it through the returned handle when it is turned off.
#include <cstddef>

#include "common/log_sink.h"
#include "quenlet/src/usernat/usernat.h"

namespace torvane::quenlet {

// Creates the packet channel and the stop flag and starts one unnamed thread that builds the
// user-space NAT from `reply` and `log` and runs its loop until the flag is set. Returns the
// handle that owns the thread: the channel's sending end and the flag. Throws std::runtime_error
// "failed to spawn thread" when the thread cannot be created.
usernat::UsernatHandle spawn_exit_nat_thread(usernat::ReplyBatchCallback reply, LogSink log,
                                             usernat::UsernatSettings settings = {});
// The same with a callback per reply packet.
usernat::UsernatHandle spawn_exit_nat_thread(usernat::ReplyCallback reply, LogSink log,
                                             usernat::UsernatSettings settings = {});

// NAT threads started by spawn_exit_nat_thread that have not ended yet.
size_t exit_nat_threads_running();

}  // namespace torvane::quenlet
