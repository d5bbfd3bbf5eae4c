/*
 * Parses, prints and converts IPv4 and IPv6 addresses held as byte arrays in network order. A
 * parser must consume its whole input or it returns nullopt. The two families lean on each other:
 * parse_ipv6 hands a dotted tail to parse_ipv4, and the IPv6 printer hands a mapped address to the
 * IPv4 one. mapped_ipv4 is the one test for the mapped form, shared by printing and unmapped().
 */
#include "common/ip_addr.h"

#include <netinet/in.h>

#include <cstring>

namespace torvane {

Ipv4Addr Ipv4Addr::from_u32(uint32_t v) {
  return Ipv4Addr{{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                   static_cast<uint8_t>(v)}};
}

uint32_t Ipv4Addr::to_u32() const {
  return (uint32_t{octets[0]} << 24) | (uint32_t{octets[1]} << 16) | (uint32_t{octets[2]} << 8) | uint32_t{octets[3]};
}

bool Ipv6Addr::is_unspecified() const {
  for (uint8_t b : bytes)
    if (b) return false;
  return true;
}

// Only the top two bits of the second byte belong to the prefix, so fe80 through febf match.
bool Ipv6Addr::is_link_local() const { return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80; }

std::optional<Ipv4Addr> parse_ipv4(std::string_view s) {
  Ipv4Addr a;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    unsigned v = 0;
    // Stops after three digits, so `v` stays at 999 or less; a fourth digit then fails the check
    // for a dot or the end.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    size_t n = i - start;
    // Refuses an empty part, "256" and "01", while a lone "0" passes.
    if (n == 0 || v > 255 || (n > 1 && s[start] == '0')) return std::nullopt;
    a.octets[part] = static_cast<uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return a;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Ipv6Addr> parse_ipv6(std::string_view s) {
  // Groups before and after "::"; an IPv4 tail counts as two groups.
  uint16_t head[8], tail[8];
  int nhead = 0, ntail = 0;
  bool gap = false;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = true;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  while (i < s.size()) {
    // Groups go to `head` until "::" is seen and to `tail` afterwards.
    uint16_t* groups = gap ? tail : head;
    int& n = gap ? ntail : nhead;
    // Checked before each group is stored, which keeps the writes inside the eight-entry arrays.
    if (nhead + ntail >= 8) return std::nullopt;
    // An IPv4 tail?
    size_t end = s.find(':', i);
    std::string_view piece = s.substr(i, end == std::string_view::npos ? s.size() - i : end - i);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(piece);
      if (!v4 || nhead + ntail > 6) return std::nullopt;
      groups[n++] = static_cast<uint16_t>(v4->octets[0] << 8 | v4->octets[1]);
      groups[n++] = static_cast<uint16_t>(v4->octets[2] << 8 | v4->octets[3]);
      i = s.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : piece) {
      int h = hex_value(c);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(h);
    }
    groups[n++] = static_cast<uint16_t>(v);
    i += piece.size();
    if (i == s.size()) break;
    // At a colon.
    ++i;
    if (i < s.size() && s[i] == ':') {
      // With a second "::" the lengths of the two gaps could not be told apart.
      if (gap) return std::nullopt;
      gap = true;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  int total = nhead + ntail;
  // The gap stands for at least one zero group, so at most seven may be written beside it; without
  // a gap all eight are required.
  if (gap ? total > 7 : total != 8) return std::nullopt;
  uint16_t g[8] = {};
  for (int k = 0; k < nhead; ++k) g[k] = head[k];
  // Aligns the tail to the right: for "fe80::1" g[0] is 0xfe80, g[7] is 1 and the groups between
  // stay zero.
  for (int k = 0; k < ntail; ++k) g[8 - ntail + k] = tail[k];
  Ipv6Addr a;
  for (int k = 0; k < 8; ++k) {
    a.bytes[2 * k] = static_cast<uint8_t>(g[k] >> 8);
    a.bytes[2 * k + 1] = static_cast<uint8_t>(g[k]);
  }
  return a;
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return IpAddr{*v4};
  if (auto v6 = parse_ipv6(text)) return IpAddr{*v6};
  return std::nullopt;
}

std::string to_string(const Ipv4Addr& a) {
  return std::to_string(a.octets[0]) + "." + std::to_string(a.octets[1]) + "." + std::to_string(a.octets[2]) + "." +
         std::to_string(a.octets[3]);
}

std::string to_string(const Ipv6Addr& a) {
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(a.bytes[2 * k] << 8 | a.bytes[2 * k + 1]);
  if (auto v4 = mapped_ipv4(a)) return "::ffff:" + to_string(*v4);
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly greater keeps the earlier of two equal runs: 1:0:0:2:0:0:3:4 prints as
    // 1::2:0:0:3:4.
    if (j - k > best_len) {
      best = k;
      best_len = j - k;
    }
    k = j;
  }
  if (best_len < 2) best = -1;
  static const char* hex = "0123456789abcdef";
  std::string out;
  auto put_group = [&](uint16_t v) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xf;
      // Drops leading zeros but writes the last digit regardless, so 0x00a0 gives "a0" and 0 gives
      // "0".
      if (d || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
  };
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      k += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no separator is added.
    if (!out.empty() && out.back() != ':') out += ':';
    put_group(g[k]);
  }
  return out;
}

std::string to_string(const IpAddr& a) {
  return std::visit([](const auto& x) { return to_string(x); }, a);
}

std::optional<Ipv4Addr> mapped_ipv4(const Ipv6Addr& a) {
  for (int k = 0; k < 10; ++k)
    if (a.bytes[k]) return std::nullopt;
  if (a.bytes[10] != 0xff || a.bytes[11] != 0xff) return std::nullopt;
  return Ipv4Addr{{a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]}};
}

IpAddr unmapped(const IpAddr& a) {
  if (const auto* v6 = std::get_if<Ipv6Addr>(&a))
    if (auto v4 = mapped_ipv4(*v6)) return *v4;
  return a;
}

Ipv4Addr from_in_addr(const in_addr& a) {
  Ipv4Addr r;
  // s_addr is in network byte order like `octets`, so the bytes are copied without swapping.
  std::memcpy(r.octets.data(), &a.s_addr, 4);
  return r;
}

in_addr to_in_addr(const Ipv4Addr& a) {
  in_addr r{};
  std::memcpy(&r.s_addr, a.octets.data(), 4);
  return r;
}

Ipv6Addr from_in6_addr(const in6_addr& a) {
  Ipv6Addr r;
  std::memcpy(r.bytes.data(), a.s6_addr, 16);
  return r;
}

in6_addr to_in6_addr(const Ipv6Addr& a) {
  in6_addr r{};
  std::memcpy(r.s6_addr, a.bytes.data(), 16);
  return r;
}

}  // namespace torvane
