#pragma once
// Who may drive the service over the loopback port: root, and the members of one group
// ("torvane" unless the environment variable TORVANE_IPC_GROUP names another). The client of a
// connection is the owner of its socket, found through the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) by the connection's addresses and ports; its groups are those
// of the processes holding that socket (/proc/<pid>/fd and /proc/<pid>/status), and only when
// no such process can be found, those the account database gives the socket's uid.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "service/src/ipc/ipc_server.h"

namespace torvane::service {

constexpr const char* kDefaultIpcGroup = "torvane";

// The group whose members are served.
std::string ipc_group_name();

// The client's end of a connection as the kernel reports it.
struct IpcClientSocket {
  uid_t uid = 0;
  uint64_t inode = 0;
};

// The client's socket, or why it cannot be told (the socket is gone, closed, or the
// diagnostics cannot be asked).
[[nodiscard]] Result<IpcClientSocket> ipc_client_socket(const IpcPeer& peer);

// The same for any TCP connection of this host (IPv4, IPv6 or IPv4-mapped), by its descriptor.
[[nodiscard]] Result<IpcClientSocket> tcp_client_socket(int fd);

// The credentials the kernel checks access with.
struct ProcessCreds {
  uid_t euid = 0;
  gid_t egid = 0;
  std::vector<gid_t> groups;  // supplementary
};

// The Uid, Gid and Groups lines of a /proc/<pid>/status text.
std::optional<ProcessCreds> parse_proc_status(std::string_view status);

// Root, or effective or supplementary group `gid`.
bool creds_allow(const ProcessCreds& creds, gid_t gid);

// The credentials of every process holding the socket `inode` under `proc` (processes owned
// by `uid` are searched first, the others only when none of those holds it).
std::vector<ProcessCreds> socket_holders(uint64_t inode, uid_t uid, const std::string& proc = "/proc");

// Account database: root, or a user whose primary or supplementary group is `group`.
bool uid_may_use_ipc(uid_t uid, const std::string& group);

// The reply text for a client that cannot be identified.
std::string ipc_unidentified_refusal();

// Whether the owner of the client's socket is root or a member of the group (every process
// holding the socket must be).
bool client_entitled(const IpcClientSocket& client);

// Success when the client may be served; else fails with the refusal text for its reply, the
// one log line written through `log`.
Status ipc_client_check(const IpcClientSocket& client, const std::function<void(std::string_view)>& log);

}  // namespace torvane::service
