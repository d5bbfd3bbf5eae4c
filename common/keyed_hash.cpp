/*
 * Computes a keyed 64-bit SipHash-2-4 of a byte string or an IP address. The two key words are
 * mixed into a four-word state, each 8-byte block and then a closing block pass through two
 * rounds, and four more rounds end it. Results compare only between hashers with the same key, so
 * a table must keep the one it was filled with.
 */
#include "common/keyed_hash.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace torvane {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

KeyedHash KeyedHash::fresh() {
  uint64_t k[2] = {0, 0};
  if (getrandom(k, sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
    // No random source: still differ between tables and runs.
    static std::atomic<uint64_t> counter{0};
    k[0] = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    k[1] = ++counter * 0x9E3779B97F4A7C15ULL;
  }
  return KeyedHash(k[0], k[1]);
}

uint64_t KeyedHash::bytes(const void* data, size_t n) const {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0_, v1 = 0x646f72616e646f6dULL ^ k1_;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0_, v3 = 0x7465646279746573ULL ^ k1_;
  // Rounds n down to a multiple of 8: 13 bytes give full = 8, leaving 5 for the closing block.
  size_t full = n & ~size_t{7};
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m;
    std::memcpy(&m, p + i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The low byte of the length takes the top byte, and at most 7 leftover bytes go below it, so
  // they never overlap.
  uint64_t last = static_cast<uint64_t>(n) << 56;
  for (size_t i = full; i < n; ++i) last |= static_cast<uint64_t>(p[i]) << (8 * (i - full));
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

size_t KeyedHash::operator()(const IpAddr& a) const {
  // The family tag and the fixed 17 bytes keep an IPv4 address from giving the same input as an
  // IPv6 one.
  unsigned char buf[17] = {};
  if (const auto* v4 = std::get_if<Ipv4Addr>(&a)) {
    buf[0] = 4;
    std::memcpy(buf + 1, v4->octets.data(), 4);
  } else {
    buf[0] = 6;
    std::memcpy(buf + 1, std::get<Ipv6Addr>(a).bytes.data(), 16);
  }
  return bytes(buf, sizeof buf);
}

}  // namespace torvane
