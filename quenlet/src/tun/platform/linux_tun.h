#pragma once
// The tunnel adapter: the layer-3 device "Torvane" on /dev/net/tun (IFF_TUN, IFF_NO_PI, and
// IFF_VNET_HDR where the system has it, so the data plane can take offloads).
//
// The adapter is the persistent device; it exists with or without a session and is what the
// tunnel keeps parked between a stop and the next start. A session is a descriptor attached
// to the device for packet I/O; while one is attached another attach fails as busy (EBUSY).
// The driver is "available" when /dev/net/tun can be opened. The client-named driver path is
// carried in the adapter record only: nothing is ever loaded from it.
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/log_sink.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "quenlet/src/tun/platform/ip_helper.h"
#include "quenlet/src/tun/platform/tun_offload.h"

namespace torvane::quenlet::platform {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};
// "{7F1B3C52-9A4E-4D6B-8E2A-5C0F1D9B7E31}"
std::string to_string(const Guid& g);
std::optional<Guid> parse_guid(std::string_view text);
Guid random_guid();

inline constexpr const char* kAdapterName = "Torvane";
inline constexpr const char* kTunnelType = "Torvane";
inline constexpr Guid kAdapterGuid{0x7F1B3C52, 0x9A4E, 0x4D6B, {0x8E, 0x2A, 0x5C, 0x0F, 0x1D, 0x9B, 0x7E, 0x31}};
inline constexpr size_t kMaxPacket = 65535;
// The largest super-packet the device hands over or takes (an IPv6 one of 64 KiB payload).
inline constexpr size_t kMaxSuperPacket = 65535 + 40;

struct TunError {
  enum class Kind { Load, Adapter, Session, Io };
  Kind kind = Kind::Io;
  std::string detail;
  int os_error = 0;  // errno behind it, 0 when none

  // "windows_wintun: failed to load wintun.dll: {}", "windows_wintun: adapter error: {}",
  // "windows_wintun: session error: {}", "windows_wintun: io error: {}"
  std::string text() const;
  // A session start refused because another descriptor still holds the device.
  bool busy() const { return kind == Kind::Session && os_error == EBUSY; }
};

template <class T>
using TunResult = std::variant<T, TunError>;

// The adapter record: the device's identity. Shared; dropping the last reference leaves the
// persistent device in place (it is reused by name on the next acquisition).
struct TunAdapter {
  std::string name;
  std::string library_path;  // as the client sent it; never opened
  Guid guid;                 // kept as the device's alias
  NetLuid luid = 0;          // the interface index
  uint32_t if_index = 0;
};
using TunAdapterPtr = std::shared_ptr<const TunAdapter>;

// A packet session on the adapter. Shared by the tunnel state and the data plane's threads;
// the descriptor is closed (the device detached) when the last reference goes.
class TunSession {
 public:
  TunSession(TunAdapterPtr adapter, int fd, bool vnet_hdr = false);
  ~TunSession();
  TunSession(const TunSession&) = delete;
  TunSession& operator=(const TunSession&) = delete;
  const TunAdapterPtr& adapter() const { return adapter_; }
  int fd() const { return fd_.get(); }
  // Whether every packet on the descriptor carries an offload header.
  bool vnet_hdr() const { return vnet_hdr_; }
  // The offloads asked of the device (TUN_F_* bits), 0 when none.
  unsigned offloads() const { return offloads_.load(std::memory_order_relaxed); }
  void set_offloads(unsigned f) { offloads_.store(f, std::memory_order_relaxed); }

 private:
  TunAdapterPtr adapter_;
  UniqueFd fd_;
  bool vnet_hdr_ = false;
  std::atomic<unsigned> offloads_{0};
};
using TunSessionPtr = std::shared_ptr<TunSession>;

// Whether /dev/net/tun can be opened.
bool tun_driver_available();

// Opens the device `name` when it exists, else creates it (persistent, with `guid` or a fresh
// one when none is given). `library_path` is only recorded.
TunResult<TunAdapterPtr> open_or_create_adapter(const std::string& library_path, const std::string& name,
                                                const std::string& tunnel_type, std::optional<Guid> guid);

// The tunnel start's acquisition: with the fixed GUID, then (after the log line
// "start_tunnel: adapter create with fixed GUID failed ({}) — retrying with a fresh GUID")
// once more without one. The error is the second attempt's.
TunResult<TunAdapterPtr> acquire_adapter(const std::string& library_path, const LogSink& log);

// Attaches a descriptor to the device and sets the link up. Consumes the adapter reference.
TunResult<TunSessionPtr> start_adapter_session(TunAdapterPtr adapter);

// Queues one packet (at most 65535 bytes) to the system without waiting; a full queue or an
// ending session gives an error text ("windows_wintun: io error: {}") and the packet is lost.
Status tun_send_packet(const TunSession& s, const uint8_t* data, size_t len);
inline Status tun_send_packet(const TunSession& s, const std::vector<uint8_t>& p) {
  return tun_send_packet(s, p.data(), p.size());
}

// One packet from the system, nothing when none waits, or an error text.
struct TunReceive {
  std::optional<std::vector<uint8_t>> packet;  // nullopt: nothing waiting
  std::optional<std::string> error;
};
TunReceive tun_try_receive(const TunSession& s);

// Waits until a packet may be read or the timeout passes; whole milliseconds, rounded down,
// at most 0xFFFFFFFE ms. Returns nothing either way.
void tun_wait_readable(const TunSession& s, std::chrono::nanoseconds timeout);
// The wait in milliseconds that a timeout amounts to (seconds, nanoseconds as given).
uint32_t tun_wait_millis(uint64_t seconds, uint32_t nanos);

// Offloads: the device hands over super-packets (TCP, and UDP where the kernel has it) with
// checksums left to us, and takes them back. Probed from the most to the least; returns what
// is on (false when the session has no offload header or the device refuses all).
struct TunOffloads {
  bool tcp = false;  // TSO for IPv4 and IPv6, with checksum offload
  bool udp = false;  // USO for IPv4 and IPv6
};
TunOffloads tun_enable_offloads(TunSession& s);
// Back to plain packets (for readers that take one packet at a time).
void tun_disable_offloads(TunSession& s);

// One read with its offload header: `len` 0 when nothing waits, an error text on failure. The
// header is all zero on a session without offload headers. `cap` should be kMaxSuperPacket.
Status tun_read_offloaded(const TunSession& s, uint8_t* buf, size_t cap, OffloadHeader& hdr, size_t& len);
// One write with the given header (a zero header: a plain packet); at most kMaxSuperPacket
// bytes, and only plain packets of at most kMaxPacket on a session without offload headers.
Status tun_write_offloaded(const TunSession& s, const OffloadHeader& hdr, const uint8_t* data, size_t len);
// The same with the packet in pieces (at most 1023).
Status tun_write_offloaded(const TunSession& s, const OffloadHeader& hdr,
                           std::span<const std::span<const uint8_t>> pieces);

// Packets in their order; with offloads on, runs of one TCP flow go in as super-packets (their
// first segments are changed in place). How many writes the device took.
size_t tun_write_packets(const TunSession& s, std::vector<std::vector<uint8_t>>& pkts);

// A descriptor of /dev/net/tun attached to `name` (created when it does not exist), with
// offload headers where the device takes them (true), else plain; the errno on failure.
Result<std::pair<UniqueFd, bool>, int> attach_session(const std::string& name);

// Removes the persistent device (tests and clean-up).
Status delete_adapter(const std::string& name);

}  // namespace torvane::quenlet::platform
