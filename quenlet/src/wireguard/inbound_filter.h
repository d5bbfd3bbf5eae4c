#pragma once
// What a decrypted packet from a peer may do: the source check against the peer's overlay
// addresses, the guest filter for peers of other accounts, and where the packet goes
// (adapter, exit NAT, or nowhere). Pure decisions over raw IP packets; the caller holds the
// peer table's lock and performs the delivery.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ip_addr.h"
#include "common/keyed_hash.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "quenlet/src/socket_addr.h"

namespace torvane::quenlet {

// Guest capability bits.
inline constexpr uint32_t kCapSharePort = 1;   // TCP/UDP 9800
inline constexpr uint32_t kCapVpnExit = 2;     // internet-bound traffic through this device
inline constexpr uint32_t kCapAllOverlay = 4;  // every overlay protocol and port
inline constexpr uint32_t kCapChatPort = 8;    // TCP/UDP 9820
inline constexpr uint32_t kCapTalkPorts = 16;  // TCP/UDP 9101, 9800, 9820

using FilterClock = std::chrono::steady_clock;
using FilterInstant = FilterClock::time_point;

// One overlay address set of a peer. `my_source_ipv4` is present for peers of another
// account: the source address this device uses toward that peer.
struct FilterAddress {
  std::optional<Ipv4Addr> my_source_ipv4;
  Ipv4Addr ipv4;
  Ipv6Addr ipv6;
};

// --- raw IP header helpers ------------------------------------------------------------

// 100.64.0.0/10 and fd2f:9c0a:71e4::/48.
bool in_overlay_v4(const Ipv4Addr& a);
bool in_overlay_v6(const Ipv6Addr& a);

// Source and destination of an IPv4 packet of at least 20 bytes with version 4, or of an
// IPv6 packet of at least 40 bytes with version 6; nullopt for anything else.
std::optional<std::pair<IpAddr, IpAddr>> packet_addresses(std::span<const uint8_t> pkt);

// Destination outside the overlay ranges; a packet that is neither IPv4 nor IPv6 counts as
// overlay-bound.
bool is_internet_bound(std::span<const uint8_t> pkt);

// The answer to an exit probe: an IPv4 UDP packet from `target` port 53 to the probe's port
// 45001 whose DNS message carries the query's id `dns_id`.
bool is_exit_probe_answer(std::span<const uint8_t> pkt, const Ipv4Addr& target, uint16_t dns_id);

// --- guest filter ---------------------------------------------------------------------

// How the guest filter reads the capability table. `find` is given the peer's cross-account
// source addresses; it returns the OR of the masks of every address present and the first
// address present, or nullopt when none is present. Implementations lock their table once
// per call.
struct GuestCapMatch {
  uint32_t caps = 0;
  Ipv4Addr guest;
};
class GuestCapLookup {
 public:
  virtual ~GuestCapLookup() = default;
  virtual std::optional<GuestCapMatch> find(std::span<const Ipv4Addr> addrs) const = 0;
};

// The capability masks of guest addresses, replaced whole (set_guest_caps) and looked up once
// per packet. Starts empty: no guest has a grant.
class GuestCapTable final : public GuestCapLookup {
 public:
  using Masks = std::unordered_map<uint32_t, uint32_t, KeyedHash>;  // IPv4 (host order) -> mask

  // The new table is built before; the lock is held only for the exchange.
  void replace(Masks masks);
  Masks snapshot() const;
  std::optional<GuestCapMatch> find(std::span<const Ipv4Addr> addrs) const override;

 private:
  mutable Mutex mu_;
  Masks masks_ GUARDED_BY(mu_);
};
using GuestCapLookupPtr = std::shared_ptr<const GuestCapLookup>;

// A lookup in which no guest has a grant.
const GuestCapLookup& no_guest_caps();

// When each (guest address, port) denial was last logged; each data plane has its own.
class GuestDenialLog {
 public:
  // The denial line, or nullopt when this pair was logged less than 30 s ago.
  std::optional<std::string> deny(const Ipv4Addr& guest, uint16_t port, std::string_view reason, FilterInstant now);
  size_t size() const;

 private:
  mutable Mutex mu_;
  std::map<std::pair<uint32_t, uint16_t>, FilterInstant> last_ GUARDED_BY(mu_);
};

struct GuestVerdict {
  enum Kind { Allow, DenySilent, DenyLine } kind = Allow;
  std::string line;  // DenyLine only
};

// 10/8, 172.16/12, 192.168/16, 100.64/10 and fc00::/7: the networks an exit may stand on.
bool is_private_destination(const IpAddr& a);

// The guest filter for a packet of a cross-account peer. A peer none of whose cross-account
// addresses has a capability entry was granted nothing: it opens no connection here and sends
// nothing else, while answers to this device's own connections to it (a device that shares
// with this one) pass. One with the exit capability reaches the internet through this device
// but none of its private networks.
GuestVerdict guest_filter_check(std::span<const uint8_t> pkt, std::span<const Ipv4Addr> cross_sources,
                                bool internet_bound, const GuestCapLookup& caps, GuestDenialLog& denials,
                                FilterInstant now);

// A denial of `port` for `guest`, throttled per (guest, port).
GuestVerdict guest_filter_deny(const Ipv4Addr& guest, uint16_t port, std::string_view reason, GuestDenialLog& denials,
                               FilterInstant now);

// --- the whole inbound decision -------------------------------------------------------

struct InboundPeer {
  uint32_t virtual_id = 0;
  std::span<const FilterAddress> addresses;
  // The per-peer throttle of drop lines; read and written under the caller's peer lock.
  std::optional<FilterInstant>* last_drop_log_at = nullptr;
};

enum class InboundDelivery { Tun, ExitNat, Drop };

struct InboundVerdict {
  InboundDelivery delivery = InboundDelivery::Drop;
  bool internet_bound = false;
  std::vector<std::string> lines;  // log lines to write, in order
};

// Destination class, exit-peer exception, source check, guest filter and the choice of the
// delivery. `exit_nat_running` tells whether internet-bound packets have somewhere to go;
// relayed packets pass false, since they are only ever written to the adapter.
InboundVerdict inbound_filter_check(std::span<const uint8_t> pkt, const InboundPeer& peer,
                                    std::optional<uint32_t> vpn_consume_vid, bool exit_nat_running,
                                    const GuestCapLookup& caps, GuestDenialLog& denials, FilterInstant now);

// The sampled reception line: the count is incremented; a line for the first five packets
// and every 2000th.
std::optional<std::string> recv_sample_line(uint64_t& delivered, uint32_t virtual_id, size_t len, bool internet_bound,
                                            const SocketAddr& udp_source);

}  // namespace torvane::quenlet
