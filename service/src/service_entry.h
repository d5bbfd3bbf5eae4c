#pragma once
// Program entry of torvane_service: the start-up steps, the run-mode choice, the console
// run, the service run under systemd, and the service work both share.
#include <string>
#include <vector>

#include "service/src/service_shared.h"

namespace torvane::service {

constexpr unsigned SERVICE_VERSION = 28;
extern const char* const kServiceName;  // "TorvaneService"

// Runs the program; returns the process exit code.
int service_entry(const std::vector<std::string>& args);

// The service work; `marker` is "console-start" or "service-start". Returns false when the
// IPC listener could not be set up.
bool service_work(StopFlag stop, const std::string& marker);

// True when systemd started this process as a service.
bool started_by_service_manager();

}  // namespace torvane::service
