#pragma once
// IPv4 and IPv6 address values: parsing, text forms, comparisons.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

struct in_addr;
struct in6_addr;

namespace torvane {

struct Ipv4Addr {
  std::array<uint8_t, 4> octets{};  // network order: octets[0] is the first in "a.b.c.d"

  static Ipv4Addr from_u32(uint32_t host_order);  // 0x0A000001 -> 10.0.0.1
  uint32_t to_u32() const;                        // inverse of from_u32
  bool is_unspecified() const { return to_u32() == 0; }
  auto operator<=>(const Ipv4Addr&) const = default;
};

struct Ipv6Addr {
  std::array<uint8_t, 16> bytes{};

  bool is_unspecified() const;
  bool is_link_local() const;  // fe80::/10
  auto operator<=>(const Ipv6Addr&) const = default;
};

using IpAddr = std::variant<Ipv4Addr, Ipv6Addr>;

// Dotted decimal: exactly four decimal octets 0-255, no sign, no leading zeros, nothing else.
std::optional<Ipv4Addr> parse_ipv4(std::string_view text);
// RFC 4291 text forms, also with a trailing dotted IPv4 part; no zone, no brackets.
std::optional<Ipv6Addr> parse_ipv6(std::string_view text);
// Either family.
std::optional<IpAddr> parse_ip(std::string_view text);

std::string to_string(const Ipv4Addr& a);
// Canonical compressed form: lower-case groups without leading zeros, the first longest run
// of two or more zero groups written "::"; ::ffff:a.b.c.d for IPv4-mapped addresses.
std::string to_string(const Ipv6Addr& a);
std::string to_string(const IpAddr& a);

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d), else nullopt.
std::optional<Ipv4Addr> mapped_ipv4(const Ipv6Addr& a);
// An IPv4-mapped IPv6 address as its IPv4 address; any other address unchanged.
IpAddr unmapped(const IpAddr& a);
// Dotted-decimal text of an IPv4 address in host byte order.
inline std::string ipv4_text(uint32_t host_order) { return to_string(Ipv4Addr::from_u32(host_order)); }

inline bool is_v4(const IpAddr& a) { return std::holds_alternative<Ipv4Addr>(a); }
inline bool is_v6(const IpAddr& a) { return std::holds_alternative<Ipv6Addr>(a); }

// Conversions to and from the socket structures.
Ipv4Addr from_in_addr(const in_addr& a);
in_addr to_in_addr(const Ipv4Addr& a);
Ipv6Addr from_in6_addr(const in6_addr& a);
in6_addr to_in6_addr(const Ipv6Addr& a);

}  // namespace torvane
