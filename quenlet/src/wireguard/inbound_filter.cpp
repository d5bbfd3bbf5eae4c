/*
 * Decides, for one raw IP packet from a peer, whether it is dropped, written to the adapter or
 * handed to the exit NAT. inbound_filter_check first matches the source to the peer's addresses,
 * then sends packets of cross-account peers through guest_filter_check, and only then picks the
 * delivery. The guest step reads capability bits through a GuestCapLookup and words its refusals
 * through a GuestDenialLog. The capability table and the denial log each lock their own mutex,
 * while the per-peer drop stamp has no lock here and relies on the caller's.
 */
#include "quenlet/src/wireguard/inbound_filter.h"

#include <algorithm>
#include <cstring>

namespace torvane::quenlet {

namespace {

// Spaces both the guest denial lines and the per-peer drop lines.
constexpr auto kThrottle = std::chrono::seconds(30);
// Passing this size triggers a sweep of expired entries; it is no hard cap, since entries younger
// than the throttle stay.
constexpr size_t kDenialTableSoftLimit = 256;

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoIcmp6 = 58;

constexpr std::string_view kReasonSpoof = "출발지 위장 또는 미지의 주소";
constexpr std::string_view kReasonCrossAccount = "다른 계정 피어: IPv6 ULA만 허용, 계정경계";
constexpr std::string_view kReasonNoExit = "VPN 출구 미허용";
constexpr std::string_view kReasonTcp = "권한 없는 TCP 접속";
constexpr std::string_view kReasonUdp = "권한 없는 UDP";
constexpr std::string_view kReasonProto = "권한 없는 프로토콜";
constexpr std::string_view kReasonNoEntry = "권한 목록에 없는 게스트";
constexpr std::string_view kReasonPrivate = "출구의 사설 네트워크";

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

Ipv4Addr v4_at(const uint8_t* p) { return Ipv4Addr{{p[0], p[1], p[2], p[3]}}; }

Ipv6Addr v6_at(const uint8_t* p) {
  Ipv6Addr a;
  std::memcpy(a.bytes.data(), p, 16);
  return a;
}

// The length tests here are what let callers read the fixed header (20 or 40 bytes) without
// checking again. Options, extension headers and the transport part are not covered.
int ip_version(std::span<const uint8_t> pkt) {
  if (pkt.size() >= 20 && (pkt[0] >> 4) == 4) return 4;
  if (pkt.size() >= 40 && (pkt[0] >> 4) == 6) return 6;
  return 0;
}

bool is_overlay(const IpAddr& a) {
  if (const auto* v4 = std::get_if<Ipv4Addr>(&a)) return in_overlay_v4(*v4);
  return in_overlay_v6(std::get<Ipv6Addr>(a));
}

// The bits that open a destination port, 0 for a port no bit opens.
uint32_t bits_for_port(uint16_t port) {
  switch (port) {
    case 9101: return kCapTalkPorts;
    case 9800: return kCapSharePort | kCapTalkPorts;
    case 9820: return kCapChatPort | kCapTalkPorts;
    default: return 0;
  }
}

// An IPv4 source of a cross-account peer (my_source_ipv4 present) matches only when the packet is
// internet-bound; toward the overlay such a peer has to use its IPv6 address. Same-account
// addresses match either way.
bool source_matches(const IpAddr& src, bool internet_bound, std::span<const FilterAddress> addrs) {
  if (const auto* v4 = std::get_if<Ipv4Addr>(&src)) {
    for (const auto& a : addrs) {
      if (a.ipv4 != *v4) continue;
      if (internet_bound || !a.my_source_ipv4) return true;
    }
    return false;
  }
  const auto& v6 = std::get<Ipv6Addr>(src);
  return std::any_of(addrs.begin(), addrs.end(), [&](const FilterAddress& a) { return a.ipv6 == v6; });
}

// Returning true also stamps the time, so call it only when the line will really be written. A
// null `last` means no throttling, and an empty optional means nothing was logged yet.
bool throttle_due(std::optional<FilterInstant>* last, FilterInstant now) {
  if (!last) return true;
  if (*last && now - **last < kThrottle) return false;
  *last = now;
  return true;
}

}  // namespace

bool in_overlay_v4(const Ipv4Addr& a) { return (a.to_u32() & 0xFFC00000u) == 0x64400000u; }

bool in_overlay_v6(const Ipv6Addr& a) {
  static constexpr uint8_t kPrefix[6] = {0xfd, 0x2f, 0x9c, 0x0a, 0x71, 0xe4};
  return std::memcmp(a.bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

std::optional<std::pair<IpAddr, IpAddr>> packet_addresses(std::span<const uint8_t> pkt) {
  switch (ip_version(pkt)) {
    case 4: return std::pair<IpAddr, IpAddr>{v4_at(&pkt[12]), v4_at(&pkt[16])};
    case 6: return std::pair<IpAddr, IpAddr>{v6_at(&pkt[8]), v6_at(&pkt[24])};
    default: return std::nullopt;
  }
}

bool is_internet_bound(std::span<const uint8_t> pkt) {
  auto a = packet_addresses(pkt);
  return a && !is_overlay(a->second);
}

bool is_exit_probe_answer(std::span<const uint8_t> pkt, const Ipv4Addr& target, uint16_t dns_id) {
  if (ip_version(pkt) != 4 || pkt.size() < 20 || pkt[9] != 17) return false;
  if (!std::equal(target.octets.begin(), target.octets.end(), pkt.begin() + 12)) return false;
  // The header length field counts 4-byte words, so 5 means 20 bytes. The UDP header then takes 8
  // bytes and the DNS id the next 2, which makes 30 bytes the shortest packet accepted.
  const size_t ihl = size_t(pkt[0] & 0x0F) * 4;
  if (ihl < 20 || pkt.size() < ihl + 8 + 2) return false;
  const uint8_t* u = pkt.data() + ihl;
  const uint16_t sport = uint16_t(u[0] << 8 | u[1]), dport = uint16_t(u[2] << 8 | u[3]);
  const uint16_t id = uint16_t(u[8] << 8 | u[9]);
  return sport == 53 && dport == 45001 && id == dns_id;
}

void GuestCapTable::replace(Masks masks) {
  {
    MutexLock lk(mu_);
    masks_.swap(masks);
  }
  // The old table is freed here, outside the lock.
}

GuestCapTable::Masks GuestCapTable::snapshot() const {
  MutexLock lk(mu_);
  return masks_;
}

std::optional<GuestCapMatch> GuestCapTable::find(std::span<const Ipv4Addr> addrs) const {
  MutexLock lk(mu_);
  // An address listed with mask 0 still counts as found, which matters to the filter: no match and
  // a match without bits are treated differently. Masks 1 and 8 on two addresses give 9, reported
  // under the first one found.
  std::optional<GuestCapMatch> found;
  for (const Ipv4Addr& a : addrs) {
    auto it = masks_.find(a.to_u32());
    if (it == masks_.end()) continue;
    if (!found) found = GuestCapMatch{0, a};
    found->caps |= it->second;
  }
  return found;
}

const GuestCapLookup& no_guest_caps() {
  // Built once on first use and kept until the program ends, so the returned reference may be
  // held.
  static const GuestCapTable empty;
  return empty;
}

std::optional<std::string> GuestDenialLog::deny(const Ipv4Addr& guest, uint16_t port, std::string_view reason,
                                                FilterInstant now) {
  MutexLock lk(mu_);
  auto key = std::make_pair(guest.to_u32(), port);
  auto it = last_.find(key);
  // A suppressed denial leaves the stamp alone, so a guest that keeps trying still yields a line
  // about every 30 s instead of silencing itself for good.
  if (it != last_.end() && now - it->second < kThrottle) return std::nullopt;
  last_[key] = now;
  if (last_.size() > kDenialTableSoftLimit) {
    // The entry just stamped has age 0 and survives the sweep. Removing expired ones changes no
    // answer, because they would no longer suppress a line.
    std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= kThrottle; });
  }
  return "guest_filter: 차단 — 게스트 " + to_string(guest) + " → 포트 " + std::to_string(port) + " (" +
         std::string(reason) + "; 콘솔에서 해당 권한을 체크해야 열립니다)";
}

size_t GuestDenialLog::size() const {
  MutexLock lk(mu_);
  return last_.size();
}

bool is_private_destination(const IpAddr& a) {
  if (const auto* v4 = std::get_if<Ipv4Addr>(&a)) {
    const auto& o = v4->octets;
    // The 0xF0 mask accepts a second octet of 16 to 31, and 0xC0 with 64 accepts 64 to 127.
    return o[0] == 10 || (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168) ||
           (o[0] == 100 && (o[1] & 0xC0) == 64);
  }
  return (std::get<Ipv6Addr>(a).bytes[0] & 0xFE) == 0xFC;
}

GuestVerdict guest_filter_deny(const Ipv4Addr& guest, uint16_t port, std::string_view reason, GuestDenialLog& denials,
                               FilterInstant now) {
  auto line = denials.deny(guest, port, reason, now);
  // Both results refuse the packet; the throttle decides only whether there is text to log.
  if (!line) return {GuestVerdict::DenySilent, {}};
  return {GuestVerdict::DenyLine, std::move(*line)};
}

GuestVerdict guest_filter_check(std::span<const uint8_t> pkt, std::span<const Ipv4Addr> cross_sources,
                                bool internet_bound, const GuestCapLookup& caps, GuestDenialLog& denials,
                                FilterInstant now) {
  // A peer without an entry was granted nothing (or the table is not pushed yet): it may open
  // nothing here, but answers to this device's own connections to it (a device that shares with
  // this one) pass.
  const auto match = caps.find(cross_sources);
  const uint32_t bits = match ? match->caps : 0;
  const Ipv4Addr guest = match ? match->guest : cross_sources.empty() ? Ipv4Addr{} : cross_sources.front();
  // Without a table entry, each refusal is logged under port 0 with the same reason, so a peer
  // probing many ports uses one throttle slot rather than one per port.
  auto deny = [&](uint16_t port, std::string_view reason) {
    return match ? guest_filter_deny(guest, port, reason, denials, now)
                 : guest_filter_deny(guest, 0, kReasonNoEntry, denials, now);
  };
  if (internet_bound) {
    if (!(bits & kCapVpnExit)) return deny(0, kReasonNoExit);
    // The exit lends its internet, not the networks around it.
    auto addrs = packet_addresses(pkt);
    if (addrs && is_private_destination(addrs->second)) return deny(0, kReasonPrivate);
    return {};
  }
  // Tested after the internet branch, so this bit alone gives no exit. It also skips the header
  // checks below, letting fragments and other protocols through.
  if (bits & kCapAllOverlay) return {};

  // Port checks need a whole, unfragmented transport header; anything else is dropped.
  uint8_t proto = 0;
  size_t l4 = 0;
  switch (ip_version(pkt)) {
    case 4: {
      size_t ihl = size_t{pkt[0] & 0x0Fu} * 4;
      uint16_t frag = be16(&pkt[6]);
      bool more_fragments = frag & 0x2000;
      bool offset = frag & 0x1FFF;
      // A first fragment has offset 0 but the more-fragments flag set, so both are tested. The
      // upper bound on the header length keeps the subtraction for `tlen` from wrapping around.
      if (ihl < 20 || ihl > pkt.size() || more_fragments || offset) return {GuestVerdict::DenySilent, {}};
      proto = pkt[9];
      l4 = ihl;
      break;
    }
    case 6:
      // Only the first next-header value is read. A packet with an extension header therefore
      // matches none of the protocols below and ends at the final denial.
      proto = pkt[6];
      l4 = 40;
      break;
    default: return {GuestVerdict::DenySilent, {}};
  }
  const uint8_t* th = pkt.data() + l4;
  const size_t tlen = pkt.size() - l4;

  if (proto == kProtoIcmp || proto == kProtoIcmp6) return match ? GuestVerdict{} : deny(0, kReasonProto);
  if (proto == kProtoTcp) {
    // The port is read before the length check so that the denial of a truncated segment can still
    // name it; 0 means it was not there.
    uint16_t port = tlen >= 4 ? be16(th + 2) : 0;
    if (tlen < 20) return deny(port, kReasonTcp);
    bool syn = th[13] & 0x02, ack = th[13] & 0x10;
    // Only a SYN without ACK opens a connection. Other segments pass whatever the bits, which lets
    // answers to this device's own connections in.
    if (!syn || ack) return {};
    if (bits & bits_for_port(port)) return {};
    return deny(port, kReasonTcp);
  }
  if (proto == kProtoUdp) {
    uint16_t port = tlen >= 4 ? be16(th + 2) : 0;
    if (tlen < 8) return deny(port, kReasonUdp);
    // UDP has no flag that marks an answer, so destination ports in the dynamic range pass without
    // a bit.
    if (port >= 49152) return {};
    if (bits & bits_for_port(port)) return {};
    return deny(port, kReasonUdp);
  }
  return deny(0, kReasonProto);
}

InboundVerdict inbound_filter_check(std::span<const uint8_t> pkt, const InboundPeer& peer,
                                    std::optional<uint32_t> vpn_consume_vid, bool exit_nat_running,
                                    const GuestCapLookup& caps, GuestDenialLog& denials, FilterInstant now) {
  // Starts as Drop, so each early return below drops the packet.
  InboundVerdict v;
  auto addrs = packet_addresses(pkt);
  v.internet_bound = addrs && !is_overlay(addrs->second);

  std::vector<Ipv4Addr> cross;
  // One address with a my_source_ipv4 is enough to put the whole peer under the guest filter. The
  // collected addresses are the keys for the capability lookup.
  for (const auto& a : peer.addresses)
    if (a.my_source_ipv4) cross.push_back(*a.my_source_ipv4);
  const bool cross_account = !cross.empty();

  // The exit peer forwards answers from the internet, whose sources are arbitrary; a source
  // inside the overlay must still be its own.
  bool exit_exception = vpn_consume_vid && *vpn_consume_vid == peer.virtual_id && addrs && !is_overlay(addrs->first);
  if (!exit_exception) {
    bool ok = addrs && !peer.addresses.empty() && source_matches(addrs->first, v.internet_bound, peer.addresses);
    if (!ok) {
      // This line and the missing exit NAT line below share one stamp per peer, so either can hold
      // back the other for 30 s.
      if (throttle_due(peer.last_drop_log_at, now)) {
        v.lines.push_back("data_plane: drop — vid " + std::to_string(peer.virtual_id) + " 세션의 출발지 " +
                          (addrs ? to_string(addrs->first) : std::string("?")) + "은 그 피어의 주소가 아님 (" +
                          std::string(cross_account ? kReasonCrossAccount : kReasonSpoof) + ")");
      }
      return v;
    }
  }

  // The exit exception waives only the source check; an exit peer of another account is still
  // filtered here.
  if (cross_account) {
    GuestVerdict g = guest_filter_check(pkt, cross, v.internet_bound, caps, denials, now);
    if (g.kind == GuestVerdict::DenyLine) v.lines.push_back(std::move(g.line));
    if (g.kind != GuestVerdict::Allow) return v;
  }

  if (!v.internet_bound) {
    v.delivery = InboundDelivery::Tun;
  } else if (exit_nat_running) {
    v.delivery = InboundDelivery::ExitNat;
  } else if (throttle_due(peer.last_drop_log_at, now)) {
    // Without the exit NAT the host would route such a packet on its own networks.
    v.lines.push_back("data_plane: drop — vid " + std::to_string(peer.virtual_id) + " internet-bound packet to " +
                      to_string(addrs->second) + " has no exit NAT to go to");
  }
  return v;
}

std::optional<std::string> recv_sample_line(uint64_t& delivered, uint32_t virtual_id, size_t len, bool internet_bound,
                                            const SocketAddr& udp_source) {
  ++delivered;
  // The count rises even when no line results: packets 1 to 5 are reported, 6 to 1999 are not,
  // 2000 is.
  if (delivered >= 6 && delivered % 2000 != 0) return std::nullopt;
  return "data_plane: recv #" + std::to_string(delivered) + " from vid " + std::to_string(virtual_id) + " (" +
         std::to_string(len) + " B, " + (internet_bound ? "internet-bound→NAT" : "overlay/local→TUN") + ") src " +
         udp_source.to_string();
}

}  // namespace torvane::quenlet
