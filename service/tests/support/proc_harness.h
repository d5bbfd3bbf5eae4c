#pragma once
// Test support of the service: IPC clients, the service log, polling. Namespaces, children and
// temporary folders come from common/testing.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/child_process.h"
#include "common/testing/netns.h"
#include "common/testing/temp_dir.h"

namespace torvane::testing {

using testkit::Child;
using testkit::http_file_server;
using testkit::ChildResult;
using testkit::Netns;
using testkit::read_all;
using testkit::run_in_child;
using testkit::run_program;
using testkit::TempDir;

// Connects to 127.0.0.1:port (inside ns when given), retrying until `timeout`. -1 on failure.
int ipc_connect(const Netns* ns, uint16_t port, std::chrono::milliseconds timeout);
// One IPC exchange on the connected `fd` (closed after): writes `request`, half-closes, reads the
// reply to end of stream into `reply`, whose memory a caller may keep for the next exchange.
bool ipc_exchange(int fd, const std::string& request, std::chrono::milliseconds timeout, std::string& reply);
// One IPC exchange: writes `request`, half-closes, reads the reply to end of stream.
std::optional<std::string> ipc_call(const Netns* ns, const std::string& request, uint16_t port = 17900,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// This build's service program.
const std::string& service_binary();
std::string read_text(const std::string& path);
// The service log of this test program: opened once in a temporary folder, flushed, read whole.
std::string log_text();
// Polls until `pred` holds or `timeout` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

}  // namespace torvane::testing
