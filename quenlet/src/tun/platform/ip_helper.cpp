/*
 * Manages addresses, link settings and routes of Linux interfaces through rtnetlink, and the IPv6
 * settings of an interface through /proc. An operation builds a request in a Msg and sends it over
 * an NlSocket, whose talk loop feeds the answers to a callback that fills a dump structure, or to
 * none when only the kernel's ACK matters. Inner helpers return 0 or a positive errno, and the
 * public functions turn that into a status, an outcome or a failure text. A NetLuid here holds the
 * interface index.
 */
#include "quenlet/src/tun/platform/ip_helper.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "common/fs_util.h"
#include "common/unique_fd.h"

namespace torvane::quenlet::platform {

namespace {

// Routes are created in this table, and route_cb skips rows of others.
constexpr int kMain = RT_TABLE_MAIN;

std::string os_err(int e) { return "os error " + std::to_string(e); }

// The number ties answers to their request in talk. It starts from the clock, so that runs differ,
// and counts atomically, since threads may build requests at the same time.
uint32_t next_seq() {
  static std::atomic<uint32_t> seq{static_cast<uint32_t>(::time(nullptr))};
  return seq.fetch_add(1);
}

// One rtnetlink socket for the length of one operation.
class NlSocket {
 public:
  NlSocket() {
    nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!nl_) {
      err_ = errno;
      return;
    }
    timeval tv{5, 0};  // the kernel answers at once; never wait without end
    ::setsockopt(mnl_socket_get_fd(nl_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // On failure errno is saved before the close can change it, and the null pointer keeps the
    // destructor from closing a second time.
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
      err_ = errno;
      mnl_socket_close(nl_);
      nl_ = nullptr;
    }
  }
  ~NlSocket() {
    if (nl_) mnl_socket_close(nl_);
  }
  NlSocket(const NlSocket&) = delete;
  NlSocket& operator=(const NlSocket&) = delete;

  // Sends the request and reads answers until the ACK or the end of the dump. `cb` sees every
  // data message. Returns 0 or a positive errno.
  int talk(nlmsghdr* nlh, mnl_cb_t cb, void* data) {
    // A failed open or bind comes out here, so callers need no check of their own after
    // construction.
    if (!nl_) return err_ ? err_ : EIO;
    uint32_t portid = mnl_socket_get_portid(nl_);
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return errno;
    if (buf_.empty()) buf_.resize(65536);
    std::vector<char>& buf = buf_;
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // The receive timeout shows up as EAGAIN. It bounds each single receive, not the whole
        // exchange, so a long dump may take more than 5 seconds in total.
        return errno == EAGAIN ? ETIMEDOUT : errno;
      }
      // libmnl checks the sequence number and port, passes data messages to `cb` and reports STOP
      // at the ACK or the end of a dump. A kernel error arrives as a negative result with errno
      // set. Any other result means more is to come, so a request must carry NLM_F_ACK or
      // NLM_F_DUMP; otherwise the loop would read until the timeout.
      int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), nlh->nlmsg_seq, portid, cb, data);
      if (r == MNL_CB_STOP) return 0;
      if (r < 0) return errno ? errno : EIO;
    }
  }

 private:
  mnl_socket* nl_ = nullptr;
  int err_ = 0;
  std::vector<char> buf_;  // the answers' room, kept for the socket's next request
};

// One request with room for its attributes. `nlh` points into the object's own `buf`, so a copy
// would keep writing into the original; pass it by reference.
struct Msg {
  alignas(nlmsghdr) char buf[8192];
  nlmsghdr* nlh;
  Msg(uint16_t type, uint16_t flags) {
    std::memset(buf, 0, sizeof buf);
    nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    nlh->nlmsg_seq = next_seq();
  }
  template <class T>
  T* extra() {
    // The fixed header has to follow the netlink header directly, so this must be called before
    // the first attribute is put. libmnl zeroes the space, and fields left unset stay 0.
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh, sizeof(T)));
  }
};

// Sends one request on a socket of its own and waits for the outcome; the message must have been
// built with NLM_F_ACK.
int request(Msg& m) {
  NlSocket s;
  return s.talk(m.nlh, nullptr, nullptr);
}

uint8_t family_of(const IpAddr& a) { return is_v4(a) ? AF_INET : AF_INET6; }

void put_addr(nlmsghdr* nlh, uint16_t type, const IpAddr& a) {
  if (auto* v4 = std::get_if<Ipv4Addr>(&a))
    mnl_attr_put(nlh, type, 4, v4->octets.data());
  else
    mnl_attr_put(nlh, type, 16, std::get<Ipv6Addr>(a).bytes.data());
}

// Empty when the payload length does not fit the family (4 bytes for IPv4, 16 for IPv6), so
// nothing is copied from a payload of the wrong size.
std::optional<IpAddr> read_addr(const nlattr* attr, uint8_t family) {
  uint16_t len = mnl_attr_get_payload_len(attr);
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  if (family == AF_INET && len == 4) {
    Ipv4Addr a;
    std::memcpy(a.octets.data(), p, 4);
    return a;
  }
  if (family == AF_INET6 && len == 16) {
    Ipv6Addr a;
    std::memcpy(a.bytes.data(), p, 16);
    return a;
  }
  return std::nullopt;
}

IpAddr unspecified_of(uint8_t family) {
  if (family == AF_INET) return Ipv4Addr{};
  return Ipv6Addr{};
}

std::string addr_subject(const IpAddr& a, unsigned len) { return to_string(a) + "/" + std::to_string(len); }

// Calls f for every attribute after the message's fixed header of `offset` bytes.
template <class F>
void for_each_attr(const nlmsghdr* nlh, size_t offset, F&& f) {
  auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, offset));
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  // The check needs a whole attribute in the bytes that are left, so the walk stops at the end of
  // the message or at a truncated attribute.
  while (mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)))) {
    f(attr);
    attr = mnl_attr_next(attr);
  }
}

// ---- address table ----

struct AddrDump {
  std::optional<NetLuid> only;  // nullopt: every interface
  std::vector<UnicastAddress> out;
};

// Runs once per address in the dump. Entries that do not qualify still return MNL_CB_OK, because
// any other value would end the dump early.
int addr_cb(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<AddrDump*>(data);
  const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
  // The request asks for all interfaces, so the choice of one is made here.
  if (d->only && ifa->ifa_index != *d->only) return MNL_CB_OK;
  if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return MNL_CB_OK;
  const nlattr* local = nullptr;
  const nlattr* address = nullptr;
  for_each_attr(nlh, sizeof(*ifa), [&](const nlattr* attr) {
    if (mnl_attr_get_type(attr) == IFA_LOCAL) local = attr;
    if (mnl_attr_get_type(attr) == IFA_ADDRESS) address = attr;
  });
  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer on point-to-point links.
  const nlattr* pick = local ? local : address;
  if (!pick) return MNL_CB_OK;
  if (auto a = read_addr(pick, ifa->ifa_family)) d->out.push_back({*a, ifa->ifa_prefixlen});
  return MNL_CB_OK;
}

int dump_addresses(AddrDump& d) {
  Msg m(RTM_GETADDR, NLM_F_DUMP);
  auto* ifa = m.extra<ifaddrmsg>();
  // AF_UNSPEC brings IPv4 and IPv6 addresses in a single dump.
  ifa->ifa_family = AF_UNSPEC;
  NlSocket s;
  return s.talk(m.nlh, addr_cb, &d);
}

// Adds an address; 0 or errno.
int create_address_raw(NetLuid luid, const IpAddr& a, uint8_t prefix_len, bool skip_as_source) {
  Msg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  auto* ifa = m.extra<ifaddrmsg>();
  ifa->ifa_family = family_of(a);
  ifa->ifa_prefixlen = prefix_len;
  ifa->ifa_index = static_cast<uint32_t>(luid);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  uint32_t flags = IFA_F_PERMANENT;
  if (is_v4(a)) {
    // Host scope keeps the address out of source selection for routed traffic; sockets bound
    // to it still send from it and packets to it are still delivered.
    if (skip_as_source) ifa->ifa_scope = RT_SCOPE_HOST;
    // The same address under both attributes means that there is no separate peer.
    put_addr(m.nlh, IFA_LOCAL, a);
    put_addr(m.nlh, IFA_ADDRESS, a);
  } else {
    flags |= IFA_F_NODAD;  // usable at once
    put_addr(m.nlh, IFA_ADDRESS, a);
    if (skip_as_source) {
      ifa_cacheinfo ci{};
      ci.ifa_prefered = 0;  // deprecated: never picked as a source
      // All bits set means an unlimited lifetime, so the deprecated address does not expire.
      ci.ifa_valid = 0xffffffffu;
      mnl_attr_put(m.nlh, IFA_CACHEINFO, sizeof ci, &ci);
      flags &= ~static_cast<uint32_t>(IFA_F_PERMANENT);
    }
  }
  // The header field holds only 8 bits, while the IFA_FLAGS attribute carries all 32. An ordinary
  // IPv6 address gets 0x80 (permanent) with 0x02 (no duplicate detection), which is 0x82 in both
  // places.
  ifa->ifa_flags = static_cast<uint8_t>(flags & 0xff);
  mnl_attr_put_u32(m.nlh, IFA_FLAGS, flags);
  return request(m);
}

// Errors that mean the address to delete is absent. ENODEV is not among them, so a missing
// interface is still reported as a failure.
bool is_not_found(int e) { return e == EADDRNOTAVAIL || e == ENOENT || e == ESRCH; }

// Deletes an address; 0 or errno.
int delete_address_raw(NetLuid luid, const IpAddr& a, uint8_t prefix_len) {
  Msg m(RTM_DELADDR, NLM_F_ACK);
  auto* ifa = m.extra<ifaddrmsg>();
  ifa->ifa_family = family_of(a);
  ifa->ifa_prefixlen = prefix_len;
  ifa->ifa_index = static_cast<uint32_t>(luid);
  // The address goes under the attribute that names the interface's own address in each family,
  // matching what creation wrote.
  put_addr(m.nlh, is_v4(a) ? IFA_LOCAL : IFA_ADDRESS, a);
  return request(m);
}

// EEXIST counted as success.
int create_address(NetLuid luid, const IpAddr& a, uint8_t prefix_len, bool skip_as_source) {
  int e = create_address_raw(luid, a, prefix_len, skip_as_source);
  return e == EEXIST ? 0 : e;
}

// "Not there" counted as success.
int delete_address(NetLuid luid, const IpAddr& a, uint8_t prefix_len) {
  int e = delete_address_raw(luid, a, prefix_len);
  return is_not_found(e) ? 0 : e;
}

IpStatus create_failure(const IpAddr& a, unsigned len, int e) { return fail(create_address_failure(a, len, e)); }

// An address on any interface of the host counts. A failed dump reads as not local, and a next hop
// tested this way is then treated as a gateway.
bool is_local_address(const IpAddr& a) {
  AddrDump d;
  if (dump_addresses(d) != 0) return false;
  for (const auto& u : d.out)
    if (u.address == a) return true;
  return false;
}

// ---- routes ----

struct RouteDump {
  NetLuid luid;
  uint8_t family;
  // Borrowed, so the address must outlive the dump.
  const IpAddr* dest;  // null: every destination
  // Compared only when `dest` is set; list_routes passes 0 here and still receives every prefix
  // length.
  uint8_t prefix_len;
  std::vector<RouteRow> out;
};

// Runs once per route in the dump and keeps unicast rows of the main table that leave through the
// wanted interface. The tests on the fixed header come first, so that most unwanted rows cost no
// walk over their attributes.
int route_cb(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<RouteDump*>(data);
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != d->family || (d->dest && rtm->rtm_dst_len != d->prefix_len)) return MNL_CB_OK;
  if (rtm->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  // The header field has 8 bits; RTA_TABLE, when present, replaces it with the full number.
  uint32_t table = rtm->rtm_table;
  std::optional<uint32_t> oif;
  std::optional<IpAddr> dst, gw, prefsrc;
  uint32_t metric = 0;
  for_each_attr(nlh, sizeof(*rtm), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case RTA_TABLE: table = mnl_attr_get_u32(attr); break;
      case RTA_OIF: oif = mnl_attr_get_u32(attr); break;
      case RTA_DST: dst = read_addr(attr, rtm->rtm_family); break;
      case RTA_GATEWAY: gw = read_addr(attr, rtm->rtm_family); break;
      case RTA_PREFSRC: prefsrc = read_addr(attr, rtm->rtm_family); break;
      case RTA_PRIORITY: metric = mnl_attr_get_u32(attr); break;
      default: break;
    }
  });
  // A route without an output interface of its own, such as a multipath one that lists its hops
  // separately, is skipped as well.
  if (table != kMain || !oif || *oif != d->luid) return MNL_CB_OK;
  // A default route carries no RTA_DST, so it reads as the unspecified address with length 0.
  IpAddr dest = dst ? *dst : unspecified_of(rtm->rtm_family);
  if (d->dest && dest != *d->dest) return MNL_CB_OK;
  RouteRow row;
  row.luid = d->luid;
  row.destination = dest;
  row.prefix_len = rtm->rtm_dst_len;
  // Mirrors put_route_create, which writes a next hop that is a local address as the preferred
  // source. Reading it back as the next hop lets replace_route compare the row with what was asked
  // for; without this, each repeat would delete and remake the route.
  row.next_hop = gw ? *gw : prefsrc ? *prefsrc : unspecified_of(rtm->rtm_family);
  row.metric = metric;
  row.table = table;
  row.via_gateway = gw.has_value();
  row.protocol = rtm->rtm_protocol;
  d->out.push_back(row);
  return MNL_CB_OK;
}

bool is_unspecified(const IpAddr& a) {
  return is_v4(a) ? std::get<Ipv4Addr>(a).is_unspecified() : std::get<Ipv6Addr>(a).is_unspecified();
}

int delete_route_row(const RouteRow& r) {
  Msg m(RTM_DELROUTE, NLM_F_ACK);
  auto* rtm = m.extra<rtmsg>();
  rtm->rtm_family = family_of(r.destination);
  rtm->rtm_dst_len = r.prefix_len;
  // Main is 254 and fits the 8-bit field. For a table from 256 up the field says unspecified and
  // RTA_TABLE alone names it.
  rtm->rtm_table = r.table < 256 ? static_cast<uint8_t>(r.table) : uint8_t{RT_TABLE_UNSPEC};
  // In a deletion this scope acts as a wildcard, so on-link routes and gateway routes both match.
  rtm->rtm_scope = RT_SCOPE_NOWHERE;
  mnl_attr_put_u32(m.nlh, RTA_TABLE, r.table);
  put_addr(m.nlh, RTA_DST, r.destination);
  mnl_attr_put_u32(m.nlh, RTA_OIF, static_cast<uint32_t>(r.luid));
  // The interface above and the metric narrow the deletion down to this row where a destination
  // has several routes.
  mnl_attr_put_u32(m.nlh, RTA_PRIORITY, r.metric);
  // An on-link route stores its preferred source as the next hop; that source may be gone from
  // the interface already, and naming it as a gateway would then match nothing.
  if (r.via_gateway && !is_unspecified(r.next_hop)) put_addr(m.nlh, RTA_GATEWAY, r.next_hop);
  return request(m);
}

std::optional<std::string> if_name(NetLuid luid) {
  char name[IF_NAMESIZE + 1] = {};
  // Fails when the index names no interface any more, for instance after the adapter was removed.
  if (!::if_indextoname(static_cast<unsigned>(luid), name)) return std::nullopt;
  return std::string(name);
}

// Writes one IPv6 setting of the interface; 0 or errno.
int write_ipv6_conf(const std::string& ifname, const char* key, const std::string& value) {
  std::string path = "/proc/sys/net/ipv6/conf/" + ifname + "/" + key;
  FILE* f = std::fopen(path.c_str(), "we");
  if (!f) return errno;
  bool ok = std::fputs(value.c_str(), f) >= 0;
  int e = errno;
  // The text is buffered, so the kernel may refuse the value only when fclose writes it out. An
  // earlier fputs error is kept, since its errno was saved before this call.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  return ok ? 0 : (e ? e : EIO);
}

struct LinkDump {
  bool found = false;
  LinkInfo info;
};

int link_cb(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<LinkDump*>(data);
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  d->found = true;
  d->info.up = (ifi->ifi_flags & IFF_UP) != 0;
  for_each_attr(nlh, sizeof(*ifi), [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case IFLA_IFNAME: d->info.name = mnl_attr_get_str(attr); break;
      case IFLA_IFALIAS: d->info.alias = mnl_attr_get_str(attr); break;
      case IFLA_MTU: d->info.mtu = mnl_attr_get_u32(attr); break;
      case IFLA_LINKINFO: {
        const auto* nest = static_cast<const nlattr*>(mnl_attr_get_payload(attr));
        // The kind lies nested inside this attribute, so the inner walk is bounded by the
        // attribute's own length and not by the end of the message.
        const char* end = reinterpret_cast<const char*>(attr) + attr->nla_len;
        while (mnl_attr_ok(nest, static_cast<int>(end - reinterpret_cast<const char*>(nest)))) {
          if (mnl_attr_get_type(nest) == IFLA_INFO_KIND) d->info.kind = mnl_attr_get_str(nest);
          nest = mnl_attr_next(nest);
        }
        break;
      }
      default: break;
    }
  });
  return MNL_CB_OK;
}

// Asks for one interface by index. Without `out` it serves as a test that the interface exists;
// `out` is written only on success.
int get_link(NetLuid luid, LinkInfo* out = nullptr) {
  Msg m(RTM_GETLINK, NLM_F_ACK);  // the answer, then the ACK that ends the exchange
  auto* ifi = m.extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(luid);
  LinkDump d;
  NlSocket s;
  int e = s.talk(m.nlh, link_cb, &d);
  if (e) return e;
  if (!d.found) return ENODEV;
  if (out) *out = d.info;
  return 0;
}

}  // namespace

// ---- addresses ----

AddrOp create_unicast_address(NetLuid luid, const IpAddr& addr, uint8_t prefix_len, bool skip_as_source) {
  int e = create_address_raw(luid, addr, prefix_len, skip_as_source);
  if (e == 0) return {AddrOutcome::Done, 0};
  // Kept apart from Done, unlike in create_address, so that a caller can tell an address made now
  // from one that was there before. The errno is not passed on for this outcome.
  if (e == EEXIST) return {AddrOutcome::Exists, 0};
  return {AddrOutcome::Failed, e};
}

AddrOp delete_unicast_address(NetLuid luid, const IpAddr& addr, uint8_t prefix_len) {
  int e = delete_address_raw(luid, addr, prefix_len);
  if (e == 0) return {AddrOutcome::Done, 0};
  if (is_not_found(e)) return {AddrOutcome::NotFound, 0};
  return {AddrOutcome::Failed, e};
}

// These texts carry the names of Windows IP Helper calls although the work goes through netlink;
// the number at the end is a Linux errno.
std::string create_address_failure(const IpAddr& a, unsigned len, int e) {
  return "CreateUnicastIpAddressEntry(" + addr_subject(a, len) + ") failed: " + os_err(e);
}

std::string delete_address_failure(const IpAddr& a, unsigned len, int e) {
  return "DeleteUnicastIpAddressEntry(" + addr_subject(a, len) + ") failed: " + os_err(e);
}

IpResult<std::vector<UnicastAddress>> list_unicast_addresses(NetLuid luid) {
  AddrDump d;
  d.only = luid;
  int e = dump_addresses(d);
  if (e) return IpResult<std::vector<UnicastAddress>>::failure("GetUnicastIpAddressTable failed: " + os_err(e));
  return std::move(d.out);
}

IpResult<std::vector<UnicastAddress>> list_all_unicast_addresses() {
  AddrDump d;
  int e = dump_addresses(d);
  if (e) return IpResult<std::vector<UnicastAddress>>::failure("GetUnicastIpAddressTable failed: " + os_err(e));
  return std::move(d.out);
}

IpStatus add_secondary_ipv4(NetLuid luid, const Ipv4Addr& addr) {
  // A /32 with skip_as_source: host scope keeps it from being picked as the source of routed
  // traffic. If the address is there already, this succeeds and leaves its scope as it is.
  int e = create_address(luid, addr, 32, true);
  if (e) return create_failure(addr, 32, e);
  return {};
}

void remove_secondary_ipv4(NetLuid luid, const Ipv4Addr& addr) { (void)delete_address(luid, addr, 32); }

// Leaves `addr` and the addresses in `keep` as the interface's IPv4 addresses. With A, B and C
// present, `addr` A and `keep` {B}, only C is deleted, and the creation of A ends in EEXIST, which
// counts as success. A deletion that fails does not stop the rest.
IpStatus set_primary_ipv4(NetLuid luid, const Ipv4Addr& addr, const std::set<Ipv4Addr>& keep) {
  auto list = list_unicast_addresses(luid);
  if (!list) return fail(list.error());
  for (const auto& u : list.value()) {
    const auto* v4 = std::get_if<Ipv4Addr>(&u.address);
    if (!v4 || *v4 == addr) continue;
    // An empty `keep` spares nothing besides `addr`.
    if (!keep.empty() && keep.count(*v4)) continue;
    (void)delete_address(luid, u.address, u.prefix_len);
  }
  int e = create_address(luid, addr, 32, false);
  if (e) return create_failure(addr, 32, e);
  return {};
}

IpStatus set_ipv6_address(NetLuid luid, const Ipv6Addr& addr, uint8_t prefix_len) {
  auto list = list_unicast_addresses(luid);
  if (!list) return fail(list.error());
  for (const auto& u : list.value()) {
    const auto* v6 = std::get_if<Ipv6Addr>(&u.address);
    // Link-local addresses stay, because IPv6 neighbour discovery on the link depends on them.
    if (!v6 || *v6 == addr || v6->is_link_local()) continue;
    (void)delete_address(luid, u.address, u.prefix_len);
  }
  int e = create_address(luid, addr, prefix_len, false);
  if (e) return create_failure(addr, prefix_len, e);
  return {};
}

// Port 0 lets the kernel pick a free port, so the result depends on the address and not on a port
// being taken. The socket closes again on return.
static bool bind_udp(const Ipv4Addr& a) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = to_in_addr(a);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// Waits until a socket can bind to the address. The result is false when that happened without
// help, true when it took a deletion and a new creation, and an error when neither worked. The
// address is tried every 50 ms, for up to 6 seconds before the re-creation and up to 8 seconds
// after it.
IpResult<bool> ensure_ipv4_live(NetLuid luid, const Ipv4Addr& addr, const LogSink& log, const LiveProbeHooks& hooks) {
  using namespace std::chrono;
  // Each hook that is not set falls back to the real clock, sleep or bind, so a test can replace
  // them one by one.
  auto now = hooks.now ? hooks.now : [] { return steady_clock::now(); };
  auto sleep = hooks.sleep ? hooks.sleep : [](milliseconds d) { std::this_thread::sleep_for(d); };
  auto try_bind = hooks.try_bind ? hooks.try_bind : bind_udp;

  auto start = now();
  auto deadline = start + seconds(6);
  for (;;) {
    if (try_bind(addr)) {
      auto ms = duration_cast<milliseconds>(now() - start).count();
      // Short waits go unreported: success after 50 ms is silent, after 150 ms it is logged.
      if (ms >= 100 && log)
        log("ensure_ipv4_live: " + to_string(addr) + " became bindable after " + std::to_string(ms) + "ms");
      return false;
    }
    // The deadline is checked after the attempt, so the address is tried at least once and once
    // more after the last sleep.
    if (now() >= deadline) break;
    sleep(milliseconds(50));
  }
  (void)delete_address(luid, addr, 32);
  // Put back as an ordinary /32 that may be picked as a source, whatever scope the deleted entry
  // had.
  int e = create_address(luid, addr, 32, false);
  if (e) return fail(create_address_failure(addr, 32, e));
  auto deadline2 = now() + seconds(8);
  for (;;) {
    if (try_bind(addr)) return true;
    if (now() >= deadline2) break;
    sleep(milliseconds(50));
  }
  return IpResult<bool>::failure(to_string(addr) + " still not bindable after delete+re-add");
}

// ---- interface ----

IpStatus configure_interface(NetLuid luid, uint32_t mtu) {
  // IPv4: the link itself carries the MTU; IPv4 has no duplicate-address probes here.
  if (int e = get_link(luid)) return fail("GetIpInterfaceEntry(ipv4) failed: " + os_err(e));
  {
    Msg m(RTM_NEWLINK, NLM_F_ACK);
    auto* ifi = m.extra<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(luid);
    // Flags and change mask stay 0, so the request alters the MTU and leaves the interface's up or
    // down state alone.
    mnl_attr_put_u32(m.nlh, IFLA_MTU, mtu);
    if (int e = request(m)) return fail("SetIpInterfaceEntry(ipv4) failed: " + os_err(e));
  }
  // IPv6: its per-interface settings; an interface without IPv6 has none.
  auto name = if_name(luid);
  if (!name) return fail("GetIpInterfaceEntry(ipv6) failed: " + os_err(ENODEV));
  // The link's MTU is already changed at this point and stays so if one of the IPv6 steps below
  // fails.
  auto disabled = read_file("/proc/sys/net/ipv6/conf/" + *name + "/disable_ipv6");
  if (!disabled) return fail("GetIpInterfaceEntry(ipv6) failed: " + os_err(ENOENT));
  if (!disabled->empty() && (*disabled)[0] == '1')
    return fail("GetIpInterfaceEntry(ipv6) failed: " + os_err(EAFNOSUPPORT));
  // The two zeros turn off duplicate address detection. The IPv6 MTU must not exceed the link's,
  // so it can be written only after the link's own MTU was set above; the kernel also refuses
  // values under 1280.
  for (auto [key, value] :
       {std::pair<const char*, std::string>{"accept_dad", "0"}, {"dad_transmits", "0"}, {"mtu", std::to_string(mtu)}}) {
    if (int e = write_ipv6_conf(*name, key, value)) return fail("SetIpInterfaceEntry(ipv6) failed: " + os_err(e));
  }
  return {};
}

IpStatus set_interface_up(NetLuid luid) {
  Msg m(RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = m.extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(luid);
  ifi->ifi_flags = IFF_UP;
  // The change mask names the bits to alter, so the interface's other flags keep their state.
  ifi->ifi_change = IFF_UP;
  if (int e = request(m)) return fail("SetInterfaceUp failed: " + os_err(e));
  return {};
}

IpResult<LinkInfo> get_link_info(NetLuid luid) {
  LinkInfo info;
  if (int e = get_link(luid, &info)) return IpResult<LinkInfo>::failure("GetLinkInfo failed: " + os_err(e));
  return info;
}

IpStatus set_interface_alias(NetLuid luid, const std::string& alias) {
  Msg m(RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = m.extra<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(luid);
  mnl_attr_put_str(m.nlh, IFLA_IFALIAS, alias.c_str());
  if (int e = request(m)) return fail("SetInterfaceAlias failed: " + os_err(e));
  return {};
}

std::optional<NetLuid> luid_of_name(const std::string& name) {
  unsigned idx = ::if_nametoindex(name.c_str());
  // Index 0 never names an interface; it is how the lookup reports failure.
  if (idx == 0) return std::nullopt;
  return idx;
}

// ---- routes ----

IpResult<std::vector<RouteRow>> find_routes(NetLuid luid, const IpAddr& dest, uint8_t prefix_len) {
  // The kernel sends the family's whole table and route_cb picks the matching rows, so each call
  // costs a full read however few rows come back. The pointer to `dest` stays valid because talk
  // finishes before the return.
  RouteDump d{luid, family_of(dest), &dest, prefix_len, {}};
  Msg m(RTM_GETROUTE, NLM_F_DUMP);
  auto* rtm = m.extra<rtmsg>();
  rtm->rtm_family = d.family;
  NlSocket s;
  int e = s.talk(m.nlh, route_cb, &d);
  if (e) return IpResult<std::vector<RouteRow>>::failure("GetIpForwardTable2 failed: " + os_err(e));
  return std::move(d.out);
}

IpResult<std::vector<RouteRow>> list_routes(NetLuid luid, uint8_t family) {
  RouteDump d{luid, family, nullptr, 0, {}};
  Msg m(RTM_GETROUTE, NLM_F_DUMP);
  auto* rtm = m.extra<rtmsg>();
  rtm->rtm_family = family;
  NlSocket s;
  int e = s.talk(m.nlh, route_cb, &d);
  if (e) return IpResult<std::vector<RouteRow>>::failure("GetIpForwardTable2 failed: " + os_err(e));
  return std::move(d.out);
}

IpStatus delete_route(const RouteRow& row) {
  int e = delete_route_row(row);
  // A row that vanished between listing and deletion counts as deleted.
  if (e == 0 || e == ESRCH || e == ENOENT) return {};
  return fail("DeleteIpForwardEntry2(" + addr_subject(row.destination, row.prefix_len) + ") failed: " + os_err(e));
}

// Counts the rows this call removed; rows already gone are passed over. The first other error ends
// the loop, and the rows deleted before it stay deleted.
IpResult<uint32_t> delete_routes(NetLuid luid, const IpAddr& dest, uint8_t prefix_len) {
  auto rows = find_routes(luid, dest, prefix_len);
  if (!rows) return IpResult<uint32_t>::failure(rows.error());
  uint32_t n = 0;
  for (const auto& r : rows.value()) {
    int e = delete_route_row(r);
    if (e == 0) {
      ++n;
    } else if (e != ESRCH && e != ENOENT) {
      return IpResult<uint32_t>::failure("DeleteIpForwardEntry2(" + addr_subject(dest, prefix_len) +
                                         ") failed: " + os_err(e));
    }
  }
  return n;
}

namespace {

// The creation of a route through the interface; `local`: the next hop is one of this host's
// own addresses (the route then goes on-link from it).
void put_route_create(Msg& m, NetLuid luid, const IpAddr& dest, uint8_t prefix_len, const IpAddr& next_hop,
                      uint32_t metric, bool local) {
  auto* rtm = m.extra<rtmsg>();
  rtm->rtm_family = family_of(dest);
  rtm->rtm_dst_len = prefix_len;
  rtm->rtm_table = kMain;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_type = RTN_UNICAST;
  // On-link is the starting point and holds when no usable next hop follows; only the gateway case
  // below widens the scope.
  rtm->rtm_scope = RT_SCOPE_LINK;
  put_addr(m.nlh, RTA_DST, dest);
  mnl_attr_put_u32(m.nlh, RTA_OIF, static_cast<uint32_t>(luid));
  mnl_attr_put_u32(m.nlh, RTA_PRIORITY, metric);
  // A next hop that is unspecified or of the other family is left out, which makes a plain route
  // through the interface.
  if (family_of(next_hop) == family_of(dest) && !is_unspecified(next_hop)) {
    if (local) {
      // Through this interface, sent from that address.
      put_addr(m.nlh, RTA_PREFSRC, next_hop);
    } else {
      rtm->rtm_scope = RT_SCOPE_UNIVERSE;
      put_addr(m.nlh, RTA_GATEWAY, next_hop);
    }
  }
}

std::string create_route_failure(const IpAddr& dest, uint8_t prefix_len, const IpAddr& next_hop, int e) {
  return "CreateIpForwardEntry2(" + addr_subject(dest, prefix_len) + " via " + to_string(next_hop) +
         ") failed: " + os_err(e);
}

}  // namespace

// Handles the destinations one after another and returns the failures with their texts, so one bad
// route does not keep the others from being made. An empty result means that each destination is
// in place.
std::vector<std::pair<IpAddr, std::string>> replace_routes(NetLuid luid, const std::vector<IpAddr>& dests,
                                                           uint8_t prefix_len, const IpAddr& next_hop,
                                                           uint32_t metric) {
  std::vector<std::pair<IpAddr, std::string>> failures;
  if (dests.empty()) return failures;
  // Worked out once for the batch, since the test reads the host's whole address table. The family
  // comes from the first destination, so the list must hold a single family.
  const bool local = family_of(next_hop) == family_of(dests.front()) && !is_unspecified(next_hop) &&
                     is_local_address(next_hop);
  // One socket and its buffer serve the whole batch; talk finishes each exchange before the next
  // one begins.
  NlSocket s;
  for (const IpAddr& d : dests) {
    Msg m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
    put_route_create(m, luid, d, prefix_len, next_hop, metric, local);
    int e = s.talk(m.nlh, nullptr, nullptr);
    if (e == EEXIST) {
      // There already: replaced when its next hop differs, the single way.
      if (auto r = replace_route(luid, d, prefix_len, next_hop, metric); !r) failures.emplace_back(d, r.error());
    } else if (e) {
      failures.emplace_back(d, create_route_failure(d, prefix_len, next_hop, e));
    }
  }
  return failures;
}

IpResult<uint32_t> delete_routes_to(NetLuid luid, const std::set<IpAddr>& dests, uint8_t prefix_len) {
  if (dests.empty()) return uint32_t{0};
  // One read of the table serves all destinations, where delete_routes would read it once for
  // each. The family is that of the first entry, so addresses of the other family in the set are
  // not looked for.
  auto rows = list_routes(luid, family_of(*dests.begin()));
  if (!rows) return IpResult<uint32_t>::failure(rows.error());
  uint32_t n = 0;
  for (const auto& r : rows.value()) {
    if (r.prefix_len != prefix_len || !dests.count(r.destination)) continue;
    int e = delete_route_row(r);
    if (e == 0) {
      ++n;
    } else if (e != ESRCH && e != ENOENT) {
      return IpResult<uint32_t>::failure("DeleteIpForwardEntry2(" + addr_subject(r.destination, prefix_len) +
                                         ") failed: " + os_err(e));
    }
  }
  return n;
}

// Makes sure a route to the destination exists with the given next hop. The result is true when a
// route was created, either new or in place of another, and false when the existing one was left.
// The comparison covers the next hop only, so a row that differs just in its metric is not
// replaced.
IpResult<bool> replace_route(NetLuid luid, const IpAddr& dest, uint8_t prefix_len, const IpAddr& next_hop,
                             uint32_t metric) {
  const bool local = family_of(next_hop) == family_of(dest) && !is_unspecified(next_hop) && is_local_address(next_hop);
  auto create = [&] {
    Msg m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
    put_route_create(m, luid, dest, prefix_len, next_hop, metric, local);
    return request(m);
  };
  // A new destination is made at once; only one that is there already costs a look at the
  // table (a look per route would make a large peer set's routes quadratic).
  int e = create();
  if (e == EEXIST) {
    auto rows = find_routes(luid, dest, prefix_len);
    if (!rows) return IpResult<bool>::failure(rows.error());
    // With a row via A present and B wanted, A is deleted and the creation is tried again. With a
    // row via B present nothing is deleted, EEXIST stands and the result is false.
    bool replaced = false;
    // The deletion is on the left of the ||, so it runs for each differing row even after one has
    // succeeded.
    for (const auto& r : rows.value())
      if (r.next_hop != next_hop) replaced = delete_route_row(r) == 0 || replaced;
    e = replaced ? create() : EEXIST;
  }
  if (e == 0) return true;
  if (e == EEXIST) return false;
  return IpResult<bool>::failure(create_route_failure(dest, prefix_len, next_hop, e));
}

}  // namespace torvane::quenlet::platform
