/*
 * Decides whether the program at the far end of a local TCP connection may use the service. First
 * ipc_client_socket or tcp_client_socket asks the kernel for the uid and inode of the client's
 * socket; client_entitled then looks for the processes holding that inode and compares their
 * credentials with the group, falling back on the account database when it finds none.
 * ipc_client_check turns the verdict into a Status and a log line. The steps share no state but
 * the group name.
 */
#include "service/src/ipc/client_check.h"

#include <dirent.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/fs_util.h"
#include "common/unique_fd.h"

namespace torvane::service {

// An empty variable counts as unset. The value is fixed on the first call, so a later change of
// the environment has no effect, and the check, the log line and the refusal text name the same
// group.
std::string ipc_group_name() {
  static const std::string name = [] {
    const char* v = std::getenv("TORVANE_IPC_GROUP");
    return std::string(v && *v ? v : kDefaultIpcGroup);
  }();
  return name;
}

namespace {

// The socket of the far end of a TCP connection of the family `family`, looked up by its
// own (source) and its peer's (destination) address and port, all in network order.
Result<IpcClientSocket> diag_lookup(uint8_t family, const uint32_t src[4], uint16_t sport, const uint32_t dst[4],
                                    uint16_t dport) {
  UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!sock) return fail("sock_diag socket: " + errno_text(errno));
  const int fd = sock.get();
  // Bounds each wait for the reply to one second; recv then fails and the lookup ends as an error
  // instead of hanging the caller.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP the kernel looks up this one connection rather than listing sockets, so a
  // single answer or an error is expected.
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = sport;
  msg.req.id.idiag_dport = dport;
  std::memcpy(msg.req.id.idiag_src, src, sizeof msg.req.id.idiag_src);
  std::memcpy(msg.req.id.idiag_dst, dst, sizeof msg.req.id.idiag_dst);
  // The cookie would pin one particular socket; it is not known here, so both halves carry the "no
  // cookie" value and addresses and ports alone decide the match.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return fail("sock_diag request: " + errno_text(errno));
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail("sock_diag reply: " + errno_text(errno));
  // NLMSG_NEXT lowers n as it advances, so n is the number of bytes left and NLMSG_OK ends the
  // loop at a message that does not fit in them.
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      // The kernel reports a negative errno here, hence the sign change. Zero is a bare
      // acknowledgement; it describes no socket, so it fails too.
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      return fail(e->error ? "no such connection (" + errno_text(-e->error) + ")" : "no answer");
    }
    // The length is checked before the payload is read as inet_diag_msg, since a shorter message
    // would be read past its end.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // A socket without an inode has left its process (closed, or in time-wait): its uid
    // field no longer names an owner.
    if (d->idiag_inode == 0) return fail("the client closed its socket");
    return IpcClientSocket{static_cast<uid_t>(d->idiag_uid), d->idiag_inode};
  }
  return fail("no answer");
}

bool is_v4_mapped(const in6_addr& a) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

}  // namespace

// An IPv4 address takes the first of the four words and the rest stay zero. Addresses and ports
// are already in network order, as the lookup needs them, so nothing is converted.
Result<IpcClientSocket> ipc_client_socket(const IpcPeer& peer) {
  // The client's socket: its local end is the connection's remote end.
  const uint32_t src[4] = {peer.remote.sin_addr.s_addr, 0, 0, 0};
  const uint32_t dst[4] = {peer.local.sin_addr.s_addr, 0, 0, 0};
  return diag_lookup(AF_INET, src, peer.remote.sin_port, dst, peer.local.sin_port);
}

Result<IpcClientSocket> tcp_client_socket(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t llen = sizeof local, rlen = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen) != 0)
    return fail("the connection's addresses: " + errno_text(errno));
  if (local.ss_family == AF_INET && remote.ss_family == AF_INET) {
    IpcPeer peer;
    std::memcpy(&peer.local, &local, sizeof peer.local);
    std::memcpy(&peer.remote, &remote, sizeof peer.remote);
    return ipc_client_socket(peer);
  }
  if (local.ss_family != AF_INET6 || remote.ss_family != AF_INET6) return fail("not a TCP/IP connection");
  const auto& l6 = reinterpret_cast<const sockaddr_in6&>(local);
  const auto& r6 = reinterpret_cast<const sockaddr_in6&>(remote);
  uint32_t src[4], dst[4];
  std::memcpy(src, r6.sin6_addr.s6_addr, sizeof src);
  std::memcpy(dst, l6.sin6_addr.s6_addr, sizeof dst);
  if (is_v4_mapped(r6.sin6_addr) && is_v4_mapped(l6.sin6_addr)) {
    // An IPv4 client on a dual-stack listener; a client's own IPv6 socket dialling a mapped
    // address is looked up as IPv6 after that.
    const uint32_t s4[4] = {src[3], 0, 0, 0}, d4[4] = {dst[3], 0, 0, 0};
    auto v4 = diag_lookup(AF_INET, s4, r6.sin6_port, d4, l6.sin6_port);
    if (v4) return v4;
  }
  return diag_lookup(AF_INET6, src, r6.sin6_port, dst, l6.sin6_port);
}

// Goes through the text line by line. Uid and Gid must both be present with at least two numbers,
// otherwise there is no result; a missing or empty Groups line just leaves the list empty. The
// second number is the effective id, so "Uid: 1000 0 0 0" gives euid 0.
std::optional<ProcessCreds> parse_proc_status(std::string_view status) {
  ProcessCreds c;
  bool have_uid = false, have_gid = false;
  // Reads decimal numbers separated by blanks or tabs and stops at the first thing that is not a
  // digit: " 4 24 27 " gives 4, 24 and 27, and an empty rest gives nothing.
  auto fields = [](std::string_view rest) {
    std::vector<unsigned long> out;
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      size_t j = i;
      unsigned long v = 0;
      while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9')
        v = v * 10 + static_cast<unsigned long>(rest[j++] - '0');
      if (j == i) break;
      out.push_back(v);
      i = j;
    }
    return out;
  };
  size_t pos = 0;
  while (pos < status.size()) {
    size_t nl = status.find('\n', pos);
    if (nl == std::string_view::npos) nl = status.size();
    std::string_view line = status.substr(pos, nl - pos);
    pos = nl + 1;
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      if (line.substr(0, key.size()) != key) return std::nullopt;
      return line.substr(key.size());
    };
    auto uids = value("Uid:");
    auto gids = value("Gid:");
    auto groups = value("Groups:");
    if (uids) {
      auto f = fields(*uids);  // real, effective, saved, filesystem
      if (f.size() < 2) return std::nullopt;
      c.euid = static_cast<uid_t>(f[1]);
      have_uid = true;
    } else if (gids) {
      auto f = fields(*gids);
      if (f.size() < 2) return std::nullopt;
      c.egid = static_cast<gid_t>(f[1]);
      have_gid = true;
    } else if (groups) {
      for (unsigned long g : fields(*groups)) c.groups.push_back(static_cast<gid_t>(g));
    }
  }
  if (!have_uid || !have_gid) return std::nullopt;
  return c;
}

bool creds_allow(const ProcessCreds& c, gid_t gid) {
  if (c.euid == 0 || c.egid == gid) return true;
  for (gid_t g : c.groups)
    if (g == gid) return true;
  return false;
}

namespace {

// True when the process's descriptor table holds `link` ("socket:[<inode>]").
bool process_holds(const std::string& pid_dir, const std::string& link) {
  std::string fd_dir = pid_dir + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  // A process that has ended, or whose descriptors this one may not list, counts as not holding
  // the socket.
  if (!d) return false;
  bool found = false;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // readlinkat adds no terminating zero, so length and bytes are compared. The longest possible
    // link has 29 characters (8, up to 20 digits, 1); a target cut at 64 therefore cannot match by
    // accident.
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
    if (n == static_cast<ssize_t>(link.size()) && std::memcmp(target, link.data(), link.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::vector<ProcessCreds> socket_holders(uint64_t inode, uid_t uid, const std::string& proc) {
  const std::string link = "socket:[" + std::to_string(inode) + "]";
  std::vector<std::string> own, others;
  if (DIR* d = ::opendir(proc.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Process directories have numeric names; other entries of /proc are passed over.
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      struct stat st {};
      // The process may have ended since readdir returned its name.
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;
      (st.st_uid == uid ? own : others).push_back(proc + "/" + e->d_name);
    }
    ::closedir(d);
  }
  std::vector<ProcessCreds> out;
  for (const auto* set : {&own, &others}) {
    for (const auto& dir : *set) {
      if (!process_holds(dir, link)) continue;
      auto status = read_file(dir + "/status");
      if (!status) continue;  // ended meanwhile
      if (auto c = parse_proc_status(*status)) out.push_back(std::move(*c));
    }
    // Checked after a whole set, not after the first hit, so that all holders found among the
    // uid's own processes are returned together.
    if (!out.empty()) break;
  }
  return out;
}

bool uid_may_use_ipc(uid_t uid, const std::string& group_name) {
  if (uid == 0) return true;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* pwp = nullptr;
  // An unknown user, an unknown group and a failed lookup all mean no. The strings in pw point
  // into buf, so buf must outlive the use of pw.pw_name below.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwp) != 0 || !pwp) return false;
  std::vector<char> gbuf(16384);
  struct group gr {};
  struct group* grp = nullptr;
  if (getgrnam_r(group_name.c_str(), &gr, gbuf.data(), gbuf.size(), &grp) != 0 || !grp) return false;
  if (pw.pw_gid == gr.gr_gid) return true;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // When the array is too small the call returns -1 and sets count to the size needed: with 70
  // groups the first call fails on 64 slots, the array grows to 70 and the second call fills it.
  // After success count is the number of valid entries, which may be below the array size.
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  for (int i = 0; i < count; ++i)
    if (groups[static_cast<size_t>(i)] == gr.gr_gid) return true;
  return false;
}

std::string ipc_unidentified_refusal() {
  return "permission denied: the client of this connection could not be identified";
}

bool client_entitled(const IpcClientSocket& client) {
  if (client.uid == 0) return true;
  const std::string group = ipc_group_name();
  std::vector<ProcessCreds> holders = socket_holders(client.inode, client.uid);
  // No process to ask (another pid namespace, or it has just ended): the account database.
  if (holders.empty()) return uid_may_use_ipc(client.uid, group);
  std::vector<char> gbuf(16384);
  struct group gr {};
  struct group* grp = nullptr;
  // If the group does not exist there is no id to compare, and holders pass on effective uid 0
  // alone.
  bool have_group = getgrnam_r(group.c_str(), &gr, gbuf.data(), gbuf.size(), &grp) == 0 && grp;
  // A descriptor can be shared through fork or passed on, and the connection does not tell which
  // holder is writing. One member and one outsider on the same socket are therefore refused.
  bool allowed = true;  // every process holding the socket must be entitled
  for (const auto& c : holders) allowed = allowed && (have_group ? creds_allow(c, gr.gr_gid) : c.euid == 0);
  return allowed;
}

Status ipc_client_check(const IpcClientSocket& client, const std::function<void(std::string_view)>& log) {
  if (client_entitled(client)) return {};
  const std::string group = ipc_group_name();
  log("ipc: refused client uid " + std::to_string(client.uid) + " (not root, not in group " + group + ")");
  return fail("permission denied: this service serves only root and members of group " + group);
}

}  // namespace torvane::service
