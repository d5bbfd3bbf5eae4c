#pragma once
// Who may drive the service over the loopback port: root, and the members of one group
// ("torvane" unless the environment variable TORVANE_IPC_GROUP names another). The client of a
// connection is the owner of its socket, found through the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) by the connection's addresses and ports.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/src/ipc/ipc_server.h"

namespace torvane::service {

constexpr const char* kDefaultIpcGroup = "torvane";

// The group whose members are served.
std::string ipc_group_name();

// The uid owning the client's end of the connection, or nullopt with `why` set (the socket is
// gone, closed, or the diagnostics cannot be asked).
std::optional<uid_t> ipc_client_uid(const IpcPeer& peer, std::string& why);

// Root, or a user whose primary or supplementary group is `group`.
bool uid_may_use_ipc(uid_t uid, const std::string& group);

// nullopt when the client may be served; else the refusal text for its reply, with the one
// log line written through `log`.
std::optional<std::string> ipc_client_refusal(const IpcPeer& peer, const std::function<void(std::string_view)>& log);

}  // namespace torvane::service
