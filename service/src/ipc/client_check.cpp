#include "service/src/ipc/client_check.h"

#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/fs_util.h"

namespace torvane::service {

std::string ipc_group_name() {
  static const std::string name = [] {
    const char* v = std::getenv("TORVANE_IPC_GROUP");
    return std::string(v && *v ? v : kDefaultIpcGroup);
  }();
  return name;
}

std::optional<uid_t> ipc_client_uid(const IpcPeer& peer, std::string& why) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    why = "sock_diag socket: " + errno_text(errno);
    return std::nullopt;
  }
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The client's socket: its local end is the connection's remote end.
  msg.req.id.idiag_sport = peer.remote.sin_port;
  msg.req.id.idiag_dport = peer.local.sin_port;
  msg.req.id.idiag_src[0] = peer.remote.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = peer.local.sin_addr.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    why = "sock_diag request: " + errno_text(errno);
    ::close(fd);
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) {
    why = "sock_diag reply: " + errno_text(err);
    return std::nullopt;
  }
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      why = e->error ? "no such connection (" + errno_text(-e->error) + ")" : "no answer";
      return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // A socket without an inode has left its process (closed, or in time-wait): its uid
    // field no longer names an owner.
    if (d->idiag_inode == 0) {
      why = "the client closed its socket";
      return std::nullopt;
    }
    return static_cast<uid_t>(d->idiag_uid);
  }
  why = "no answer";
  return std::nullopt;
}

bool uid_may_use_ipc(uid_t uid, const std::string& group_name) {
  if (uid == 0) return true;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* pwp = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwp) != 0 || !pwp) return false;
  std::vector<char> gbuf(16384);
  struct group gr{};
  struct group* grp = nullptr;
  if (getgrnam_r(group_name.c_str(), &gr, gbuf.data(), gbuf.size(), &grp) != 0 || !grp) return false;
  if (pw.pw_gid == gr.gr_gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i)
    if (groups[static_cast<size_t>(i)] == gr.gr_gid) return true;
  return false;
}

std::optional<std::string> ipc_client_refusal(const IpcPeer& peer, const std::function<void(std::string_view)>& log) {
  std::string why;
  auto uid = ipc_client_uid(peer, why);
  const std::string group = ipc_group_name();
  if (!uid) {
    log("ipc: refused a client that could not be identified: " + why);
    return "permission denied: the client of this connection could not be identified";
  }
  if (uid_may_use_ipc(*uid, group)) return std::nullopt;
  log("ipc: refused client uid " + std::to_string(*uid) + " (not root, not in group " + group + ")");
  return "permission denied: this service serves only root and members of group " + group;
}

}  // namespace torvane::service
