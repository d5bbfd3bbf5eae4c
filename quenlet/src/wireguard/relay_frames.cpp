/*
 * Builds and parses relay frames: a type byte, a 4-byte big-endian payload length, then a 32-byte
 * key and, except in a Hello, a datagram. The public functions only fix the type and share one
 * parser and one builder, so both directions keep the same layout.
 */
#include "quenlet/src/wireguard/relay_frames.h"

#include <cstring>

namespace torvane::quenlet {

namespace {

// The span must hold exactly one frame; trailing bytes are refused. Length 32 is valid and means
// an empty datagram. The datagram is a view into `f`, which must outlive it.
std::optional<KeyedFrame> parse_keyed(uint8_t type, std::span<const uint8_t> f) {
  if (f.size() <= 4 || f[0] != type || f.size() < 5) return std::nullopt;
  uint64_t len = uint64_t(f[1]) << 24 | uint64_t(f[2]) << 16 | uint64_t(f[3]) << 8 | f[4];
  if (len != f.size() - 5 || len < 32) return std::nullopt;
  KeyedFrame k;
  std::memcpy(k.key.data(), f.data() + 5, 32);
  k.datagram = f.subspan(37);
  return k;
}

std::vector<uint8_t> build(uint8_t type, std::span<const uint8_t> payload_head, std::span<const uint8_t> rest) {
  size_t len = payload_head.size() + rest.size();
  std::vector<uint8_t> f(5 + len);
  f[0] = type;
  // A payload of 300 bytes is written as 0, 0, 1, 44.
  f[1] = uint8_t(len >> 24);
  f[2] = uint8_t(len >> 16);
  f[3] = uint8_t(len >> 8);
  f[4] = uint8_t(len);
  // An empty span may have a null pointer, which memcpy does not allow even for zero bytes.
  if (!payload_head.empty()) std::memcpy(f.data() + 5, payload_head.data(), payload_head.size());
  if (!rest.empty()) std::memcpy(f.data() + 5 + payload_head.size(), rest.data(), rest.size());
  return f;
}

}  // namespace

std::optional<KeyedFrame> parse_deliver_frame(std::span<const uint8_t> f) { return parse_keyed(kFrameDeliver, f); }
std::optional<KeyedFrame> parse_send_frame(std::span<const uint8_t> f) { return parse_keyed(kFrameSend, f); }

std::vector<uint8_t> build_deliver_frame(const std::array<uint8_t, 32>& key, std::span<const uint8_t> d) {
  return build(kFrameDeliver, key, d);
}

std::vector<uint8_t> build_send_frame(const std::array<uint8_t, 32>& key, std::span<const uint8_t> d) {
  return build(kFrameSend, key, d);
}

std::vector<uint8_t> build_hello_frame(const std::array<uint8_t, 32>& own_key) { return build(kFrameHello, own_key, {}); }

}  // namespace torvane::quenlet
