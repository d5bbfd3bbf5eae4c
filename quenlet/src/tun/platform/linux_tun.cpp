/*
 * Creates, opens, uses and deletes TUN devices through /dev/net/tun. An adapter is a record of a
 * persistent device's name, index and GUID, and a session is a descriptor attached to that device,
 * which the packet calls read and write. The GUID lives as text in the interface's alias, where a
 * later open reads it back. The attach settles whether a header precedes each packet; reads and
 * writes follow that choice, and offloads can be enabled only with it.
 */
#include "quenlet/src/tun/platform/linux_tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/fs_util.h"

namespace torvane::quenlet::platform {

namespace {

std::string os_error_text(int e) {
  if (e == 0) return "No error";
  return errno_text(e) + " (os error " + std::to_string(e) + ")";
}

TunError tun_error(TunError::Kind k, std::string detail, int e = 0) { return TunError{k, std::move(detail), e}; }

// A descriptor of /dev/net/tun attached to `name`, or the errno; creates the device when it
// does not exist.
Result<UniqueFd, int> attach(const std::string& name, bool vnet_hdr = false) {
  // Non-blocking, so a read on an idle device gives EAGAIN, which tun_read_offloaded reports as
  // length 0. The open alone makes no device; TUNSETIFF does.
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(errno);
  ifreq ifr{};
  // IFF_NO_PI drops the kernel's own packet-info prefix, so data starts at the IP packet or at the
  // offload header.
  ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (vnet_hdr ? IFF_VNET_HDR : 0));
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return fail(errno);
  if (vnet_hdr) {
    // The kernel's header size must equal the header buffer of the read and write calls, or packet
    // bytes would be split at the wrong place.
    int sz = int(kOffloadHeaderLen);
    if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &sz) != 0) return fail(errno);
  }
  return fd;
}

#ifndef TUN_F_USO4
// For system headers that lack the constant. The running kernel may still refuse the bit, which
// tun_enable_offloads handles.
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

Failure<> io_error(int e) { return fail(tun_error(TunError::Kind::Io, os_error_text(e), e).text()); }

// The link of that name when it is a TUN device.
std::optional<std::pair<NetLuid, LinkInfo>> tun_link(const std::string& name) {
  auto idx = luid_of_name(name);
  if (!idx) return std::nullopt;
  auto info = get_link_info(*idx);
  if (!info || info.value().kind != "tun") return std::nullopt;
  return std::make_pair(*idx, info.value());
}

}  // namespace

std::string to_string(const Guid& g) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

std::optional<Guid> parse_guid(std::string_view t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  if (t.size() != 38 || t[0] != '{' || t[37] != '}') return std::nullopt;
  std::string hex;
  for (size_t i = 1; i < 37; ++i) {
    // Groups of 8-4-4-4-12 digits behind the brace put the dashes at 9, 14, 19 and 24. The
    // comparison below rejects a missing dash as well as a stray one.
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash != (t[i] == '-')) return std::nullopt;
    if (!dash) {
      if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
      hex += t[i];
    }
  }
  // The loop has left exactly 32 hex digits, so stoul cannot throw. The last byte of data4 is read
  // at offset 30.
  auto num = [&](size_t off, size_t n) { return std::stoul(hex.substr(off, n), nullptr, 16); };
  Guid g;
  g.data1 = static_cast<uint32_t>(num(0, 8));
  g.data2 = static_cast<uint16_t>(num(8, 4));
  g.data3 = static_cast<uint16_t>(num(12, 4));
  for (size_t i = 0; i < 8; ++i) g.data4[i] = static_cast<uint8_t>(num(16 + 2 * i, 2));
  return g;
}

Guid random_guid() {
  std::random_device rd;
  Guid g;
  g.data1 = rd();
  g.data2 = static_cast<uint16_t>(rd());
  g.data3 = static_cast<uint16_t>((rd() & 0x0fff) | 0x4000);  // version 4
  for (auto& b : g.data4) b = static_cast<uint8_t>(rd());
  // Sets the variant bits to binary 10: 0xFF becomes 0xBF.
  g.data4[0] = static_cast<uint8_t>((g.data4[0] & 0x3f) | 0x80);
  return g;
}

std::string TunError::text() const {
  switch (kind) {
    case Kind::Load: return "windows_wintun: failed to load wintun.dll: " + detail;
    case Kind::Adapter: return "windows_wintun: adapter error: " + detail;
    case Kind::Session: return "windows_wintun: session error: " + detail;
    case Kind::Io: break;
  }
  return "windows_wintun: io error: " + detail;
}

TunSession::TunSession(TunAdapterPtr adapter, int fd, bool vnet_hdr)
    : adapter_(std::move(adapter)), fd_(fd), vnet_hdr_(vnet_hdr) {}

TunSession::~TunSession() = default;

bool tun_driver_available() { return UniqueFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC)).valid(); }

TunResult<TunAdapterPtr> open_or_create_adapter(const std::string& library_path, const std::string& name,
                                                const std::string& tunnel_type, std::optional<Guid> guid) {
  (void)tunnel_type;  // no counterpart for a TUN device
  // Probed first so that a missing or forbidden device node is reported as Load, apart from
  // failures with the adapter itself.
  if (!UniqueFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC))) {
    int e = errno;
    return tun_error(TunError::Kind::Load, "open /dev/net/tun: " + os_error_text(e), e);
  }

  auto adapter = std::make_shared<TunAdapter>();
  adapter->name = name;
  adapter->library_path = library_path;

  // Open: an existing TUN device of that name, whatever its GUID.
  if (auto link = tun_link(name)) {
    adapter->luid = link->first;
    adapter->if_index = static_cast<uint32_t>(link->first);
    auto g = parse_guid(link->second.alias);
    // The guid argument is not applied to an existing device. An alias that does not parse gives a
    // default Guid.
    adapter->guid = g ? *g : Guid{};
    return TunAdapterPtr(adapter);
  }

  // Create: a persistent device, so it outlives its sessions and this process.
  int err = 0;
  if (luid_of_name(name)) {
    err = EEXIST;  // the name belongs to a device of another kind
  } else {
    // This descriptor closes at the end of the block. From then on only TUNSETPERSIST keeps the
    // device alive; if that call fails, closing removes the new device again.
    auto fd = attach(name);
    if (!fd)
      err = fd.error();
    else if (::ioctl(fd->get(), TUNSETPERSIST, 1) != 0)
      err = errno;
  }
  auto idx = err ? std::nullopt : luid_of_name(name);
  if (!idx) {
    if (!err) err = ENODEV;
    return tun_error(TunError::Kind::Adapter, "Failed to create adapter (os error " + std::to_string(err) + ")", err);
  }
  adapter->luid = *idx;
  adapter->if_index = static_cast<uint32_t>(*idx);
  // The alias written next is the only stored copy. Failure to write it is tolerated: the adapter
  // works, but a later open cannot recover this GUID.
  adapter->guid = guid ? *guid : random_guid();
  (void)set_interface_alias(*idx, to_string(adapter->guid));
  return TunAdapterPtr(adapter);
}

// The first failure goes only to the log; the caller gets the result of the second attempt.
TunResult<TunAdapterPtr> acquire_adapter(const std::string& library_path, const LogSink& log) {
  auto first = open_or_create_adapter(library_path, kAdapterName, kTunnelType, kAdapterGuid);
  if (first.index() == 0) return first;
  if (log)
    log("start_tunnel: adapter create with fixed GUID failed (" + std::get<TunError>(first).text() +
        ") \xE2\x80\x94 retrying with a fresh GUID");
  return open_or_create_adapter(library_path, kAdapterName, kTunnelType, std::nullopt);
}

TunResult<TunSessionPtr> start_adapter_session(TunAdapterPtr adapter) {
  // Compares the index, not just the name: a device deleted and made again under the same name has
  // a new index, so an old record is refused. It also comes before the attach because attaching to
  // a missing name would create a device.
  if (luid_of_name(adapter->name) != std::optional<NetLuid>(adapter->luid))
    return tun_error(TunError::Kind::Session,
                     "adapter " + adapter->name + " is gone (os error " + std::to_string(ENODEV) + ")", ENODEV);
  auto fd = attach_session(adapter->name);
  if (!fd) return tun_error(TunError::Kind::Session, os_error_text(fd.error()), fd.error());
  // The device could have been replaced between the check and the attach.
  if (luid_of_name(adapter->name) != std::optional<NetLuid>(adapter->luid)) {
    // If the attach itself made a device, it is not persistent and vanishes as fd closes on this
    // return.
    return tun_error(TunError::Kind::Session,
                     "adapter " + adapter->name + " is gone (os error " + std::to_string(ENODEV) + ")", ENODEV);
  }
  // The status carries only text, so EIO fills the errno field.
  if (auto st = set_interface_up(adapter->luid); !st.ok()) return tun_error(TunError::Kind::Session, st.error(), EIO);
  return std::make_shared<TunSession>(std::move(adapter), fd->first.release(), fd->second);
}

TunOffloads tun_enable_offloads(TunSession& s) {
  if (!s.vnet_hdr()) return {};
  const unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  // The kernel refuses the whole request if it does not know one bit, so the set with UDP
  // segmentation is tried first, then TCP alone. The accepted set is stored in the session, where
  // tun_write_packets and tun_disable_offloads look it up.
  for (unsigned f : {tcp | TUN_F_USO4 | TUN_F_USO6, tcp}) {
    if (::ioctl(s.fd(), TUNSETOFFLOAD, f) == 0) {
      s.set_offloads(f);
      return TunOffloads{true, (f & TUN_F_USO4) != 0};
    }
  }
  return {};
}

void tun_disable_offloads(TunSession& s) {
  if (!s.vnet_hdr() || !s.offloads()) return;
  // The stored set is cleared only once the kernel agrees, so it keeps matching the device.
  if (::ioctl(s.fd(), TUNSETOFFLOAD, 0u) == 0) s.set_offloads(0);
}

Status tun_write_offloaded(const TunSession& s, const OffloadHeader& hdr,
                           std::span<const std::span<const uint8_t>> pieces) {
  const bool plain = hdr == OffloadHeader{};
  size_t len = 0;
  for (auto p : pieces) len += p.size();
  // At most 1023 pieces leave one of the 1024 iovec entries for the header. A non-default header
  // needs a session that can carry it.
  if (len > (plain ? kMaxPacket : kMaxSuperPacket) || (!plain && !s.vnet_hdr()) || pieces.size() >= 1024)
    return io_error(EMSGSIZE);
  uint8_t h[kOffloadHeaderLen];
  hdr.encode(h);
  iovec iov[1024];
  size_t n = 0;
  // Plain packets need the header too in this mode; without it the kernel would take their first
  // bytes for one.
  if (s.vnet_hdr()) iov[n++] = {h, sizeof h};
  for (auto p : pieces) iov[n++] = {const_cast<uint8_t*>(p.data()), p.size()};
  for (;;) {
    // One writev is one packet, so there is no remainder to resend. EAGAIN is returned as an
    // error, not retried.
    ssize_t w = ::writev(s.fd(), iov, int(n));
    if (w >= 0) return {};
    if (errno == EINTR) continue;
    return io_error(errno);
  }
}

Status tun_write_offloaded(const TunSession& s, const OffloadHeader& hdr, const uint8_t* data, size_t len) {
  std::span<const uint8_t> one(data, len);
  return tun_write_offloaded(s, hdr, std::span<const std::span<const uint8_t>>(&one, 1));
}

Status tun_send_packet(const TunSession& s, const uint8_t* data, size_t len) {
  return tun_write_offloaded(s, OffloadHeader{}, data, len);
}

// Counts successful writes, so on the coalescing path a write that carries several packets adds
// one. A failed write is skipped and the rest still go out.
size_t tun_write_packets(const TunSession& s, std::vector<std::vector<uint8_t>>& pkts) {
  size_t n = 0;
  if (!s.offloads() || pkts.size() < 2) {
    for (const auto& p : pkts) n += tun_send_packet(s, p).ok() ? 1 : 0;
    return n;
  }
  thread_local std::vector<AdapterWrite> writes;
  coalesce_segments(pkts, writes);
  for (const auto& w : writes) n += tun_write_offloaded(s, w.hdr, w.pieces).ok() ? 1 : 0;
  return n;  // the writes stay for their lists to be reused
}

Result<std::pair<UniqueFd, bool>, int> attach_session(const std::string& name) {
  auto fd = attach(name, true);
  if (fd) return std::make_pair(std::move(*fd), true);
  // EINVAL is taken as the header mode being refused; other errors are returned without a second
  // attach.
  if (fd.error() != EINVAL) return fail(fd.error());
  auto plain = attach(name);
  if (!plain) return fail(plain.error());
  return std::make_pair(std::move(*plain), false);
}

Status tun_read_offloaded(const TunSession& s, uint8_t* buf, size_t cap, OffloadHeader& hdr, size_t& len) {
  uint8_t h[kOffloadHeaderLen] = {};
  iovec iov[2] = {{h, sizeof h}, {buf, cap}};
  // Without a header the read starts at the second iovec, straight into buf.
  const int first = s.vnet_hdr() ? 0 : 1;
  len = 0;
  hdr = OffloadHeader{};
  for (;;) {
    ssize_t r = ::readv(s.fd(), iov + first, 2 - first);
    if (r >= 0) {
      if (first == 0) {
        if (size_t(r) < sizeof h) return {};  // nothing behind the header
        hdr = OffloadHeader::decode(h);
        r -= ssize_t(sizeof h);
      }
      len = size_t(r);
      return {};
    }
    if (errno == EINTR) continue;
    // Success with len 0 means that nothing was waiting.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return io_error(errno);
  }
}

TunReceive tun_try_receive(const TunSession& s) {
  thread_local std::vector<uint8_t> buf(kMaxSuperPacket + 1);
  OffloadHeader hdr;
  size_t len = 0;
  if (auto st = tun_read_offloaded(s, buf.data(), buf.size(), hdr, len); !st)
    return TunReceive{std::nullopt, st.error()};
  if (len == 0) return TunReceive{};
  // A pending checksum is completed; a super-packet (only while offloads are on) comes whole.
  if ((hdr.flags & OffloadHeader::kNeedsCsum) && hdr.gso_type == OffloadHeader::kGsoNone) {
    thread_local std::vector<uint8_t> arena;
    thread_local std::vector<std::span<const uint8_t>> segs;
    // The packet is taken from buf afterwards, not from arena or segs. A false result drops it and
    // looks to the caller like an idle device.
    if (!segment_packet(hdr, buf.data(), len, arena, segs)) return TunReceive{};
  }
  // Copied out because the next receive on this thread overwrites buf.
  return TunReceive{std::vector<uint8_t>(buf.begin(), buf.begin() + long(len)), std::nullopt};
}

uint32_t tun_wait_millis(uint64_t seconds, uint32_t nanos) {
  constexpr uint64_t kMax = 0xFFFFFFFEull;
  // Guards the multiplication; the cap below is still needed: 4294967 s and 999 ms make
  // 4294967999, above kMax. Fractions of a millisecond are cut off, so 0.9 ms becomes 0.
  if (seconds > kMax / 1000) return static_cast<uint32_t>(kMax);
  uint64_t ms = seconds * 1000 + nanos / 1'000'000;
  return static_cast<uint32_t>(ms > kMax ? kMax : ms);
}

void tun_wait_readable(const TunSession& s, std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  int64_t ns = timeout.count() < 0 ? 0 : timeout.count();
  uint32_t ms = tun_wait_millis(static_cast<uint64_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000));
  // A fixed deadline keeps repeated polls from lengthening the wait.
  auto deadline = steady_clock::now() + milliseconds(ms);
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{s.fd(), POLLIN, 0};
    // poll takes an int, which the longest wait exceeds. 4294967294 ms is split into four chunks
    // of 1000000000 and a remainder.
    int chunk = left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
    int r = ::poll(&p, 1, chunk);
    // An interrupted poll also returns early, so a return does not prove that a packet is there.
    if (r != 0 || left == 0) return;  // readable, an error or the time is up
    if (chunk == left) return;
  }
}

Status delete_adapter(const std::string& name) {
  // A missing device counts as deleted, and attaching to its name would create it.
  if (!luid_of_name(name)) return {};
  auto fd = attach(name);
  if (!fd) return fail("attach " + name + ": " + os_error_text(fd.error()));
  // The device goes away when its last descriptor closes, here fd on return.
  if (::ioctl(fd->get(), TUNSETPERSIST, 0) != 0) return fail("TUNSETPERSIST " + name + ": " + os_error_text(errno));
  return {};
}

}  // namespace torvane::quenlet::platform
