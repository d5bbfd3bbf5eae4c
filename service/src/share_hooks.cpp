// Service start and stop steps of the share server.
#include "service/src/share_hooks.h"

#include "service/src/data_dirs.h"
#include "service/src/ipc/client_check.h"
#include "service/src/service_hooks.h"
#include "service/src/tunnel_state.h"

namespace torvane::service {

namespace {

// Loopback is shared by every account of this machine: only root and the members of the IPC
// group act as the owner of the shares there, the same callers the IPC port serves.
std::optional<std::string> loopback_caller_refusal(int fd) {
  auto client = tcp_client_socket(fd);
  if (!client) return "(the caller could not be identified: " + client.error() + ")";
  if (client_entitled(*client)) return std::nullopt;
  return "uid " + std::to_string(client->uid) + " (not root, not in group " + ipc_group_name() + ")";
}

}  // namespace

talk::ShareRegistry& service_share_registry(ServiceShared& shared) {
  return talk::share_registry(service_data_dir(), shared.access, loopback_caller_refusal);
}

void service_share_restore(ServiceShared& shared) { talk::share_restore_all(service_share_registry(shared)); }

void service_share_stop(ServiceShared& shared) { talk::share_server_stop(service_share_registry(shared)); }

}  // namespace torvane::service
