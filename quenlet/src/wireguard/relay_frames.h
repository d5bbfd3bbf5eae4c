#pragma once
// Relay frames as they travel between a device and its relay: a type byte, a 32-bit
// big-endian length of what follows, then that many bytes. Send and Deliver carry a 32-byte
// WireGuard public key and a datagram; Hello carries the sender's own key.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace torvane::quenlet {

constexpr uint8_t kFrameHello = 0x81, kFrameSend = 0x84, kFrameDeliver = 0x85, kFrameTouch = 0x86;

struct KeyedFrame {
  std::array<uint8_t, 32> key{};
  std::span<const uint8_t> datagram;  // inside the parsed frame
};

std::optional<KeyedFrame> parse_deliver_frame(std::span<const uint8_t> frame);
std::optional<KeyedFrame> parse_send_frame(std::span<const uint8_t> frame);
std::vector<uint8_t> build_deliver_frame(const std::array<uint8_t, 32>& key, std::span<const uint8_t> datagram);
std::vector<uint8_t> build_send_frame(const std::array<uint8_t, 32>& key, std::span<const uint8_t> datagram);
std::vector<uint8_t> build_hello_frame(const std::array<uint8_t, 32>& own_key);

}  // namespace torvane::quenlet
