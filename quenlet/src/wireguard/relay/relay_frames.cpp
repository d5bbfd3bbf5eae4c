/*
 * Builds and parses relay frames and cuts them out of a byte stream. The builders all go through
 * one append routine, so the type, length and payload layout has a single writer, and the parsers
 * read the length back through relay_length_field. The single-frame parsers want exactly one frame
 * per span, whereas cut_relay_frames takes stream data in which frames may arrive joined or split.
 * Nothing is remembered here between calls: a partial frame waits in the caller's buffer.
 */
#include "quenlet/src/wireguard/relay/relay_frames.h"

#include <cstring>

namespace torvane::quenlet {

namespace {

std::optional<KeyedFrame> parse_keyed(uint8_t type, std::span<const uint8_t> f) {
  if (f.size() < kRelayHeader || f[0] != type) return std::nullopt;
  uint64_t len = relay_length_field(f.data());
  // The length must match the span exactly: a 137-byte frame needs a length field of 132, which is
  // 32 key bytes and 100 datagram bytes. A length of 32 passes and gives an empty datagram.
  if (len != f.size() - 5 || len < 32) return std::nullopt;
  KeyedFrame k;
  std::memcpy(k.key.data(), f.data() + 5, 32);
  k.datagram = f.subspan(37);
  return k;
}

// Appends one frame of `type` whose payload is `payload_head` then `rest`.
void append(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> payload_head,
            std::span<const uint8_t> rest) {
  const size_t len = payload_head.size() + rest.size();
  const size_t at = out.size();
  out.resize(at + kRelayHeader + len);
  // The pointer is taken after resize, which may move the buffer; the offset was saved before it.
  uint8_t* f = out.data() + at;
  f[0] = type;
  f[1] = uint8_t(len >> 24);
  f[2] = uint8_t(len >> 16);
  f[3] = uint8_t(len >> 8);
  f[4] = uint8_t(len);
  if (!payload_head.empty()) std::memcpy(f + kRelayHeader, payload_head.data(), payload_head.size());
  if (!rest.empty()) std::memcpy(f + kRelayHeader + payload_head.size(), rest.data(), rest.size());
}

std::vector<uint8_t> build(uint8_t type, std::span<const uint8_t> payload_head, std::span<const uint8_t> rest) {
  std::vector<uint8_t> f;
  append(f, type, payload_head, rest);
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

void append_deliver_frame(std::vector<uint8_t>& out, const std::array<uint8_t, 32>& key, std::span<const uint8_t> d) {
  append(out, kFrameDeliver, key, d);
}

void append_send_frame(std::vector<uint8_t>& out, const std::array<uint8_t, 32>& key, std::span<const uint8_t> d) {
  append(out, kFrameSend, key, d);
}

std::vector<uint8_t> build_hello_frame(const std::array<uint8_t, 32>& own_key) {
  return build(kFrameHello, own_key, {});
}

uint32_t relay_length_field(const uint8_t* h) {
  return uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
}

std::optional<std::array<uint8_t, 32>> parse_hello_frame(std::span<const uint8_t> f) {
  if (f.size() != 37 || f[0] != kFrameHello || relay_length_field(f.data()) != 32) return std::nullopt;
  std::array<uint8_t, 32> k;
  std::memcpy(k.data(), f.data() + 5, 32);
  return k;
}

bool cut_relay_frames(std::vector<uint8_t>& buf, const std::function<void(std::vector<uint8_t>)>& on_frame) {
  size_t at = 0;
  bool sound = true;
  while (buf.size() - at > 4) {
    uint32_t len = relay_length_field(buf.data() + at);
    // Checked before waiting for the payload, so a broken length ends the loop instead of letting
    // the buffer grow towards it. Frames already handed over stand, and the bad header stays at
    // the front.
    if (len > kMaxRelayPayload) {
      sound = false;
      break;
    }
    size_t whole = kRelayHeader + size_t(len);
    if (buf.size() - at < whole) break;
    std::vector<uint8_t> frame(buf.begin() + ptrdiff_t(at), buf.begin() + ptrdiff_t(at + whole));
    at += whole;
    on_frame(std::move(frame));
  }
  // One move of the rest per call rather than one per frame.
  if (at) buf.erase(buf.begin(), buf.begin() + ptrdiff_t(at));
  return sound;
}

}  // namespace torvane::quenlet
