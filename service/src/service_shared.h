#pragma once
// Shared state of the service work and its stop flag.
#include <atomic>
#include <memory>

namespace torvane::service {

// Set by SIGTERM/SIGINT (service mode); read by the IPC accept loop. Never cleared.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct ServiceShared;  // tunnel_state.h
using ServiceSharedPtr = std::shared_ptr<ServiceShared>;
ServiceSharedPtr make_service_shared();

}  // namespace torvane::service
