#pragma once
// Relay frames as they travel between a device and its relay: a type byte, a 32-bit
// big-endian length of what follows, then that many bytes. Send and Deliver carry a 32-byte
// WireGuard public key and a datagram; Hello carries the sender's own key.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace torvane::quenlet {

constexpr uint8_t kFrameHello = 0x81, kFrameSend = 0x84, kFrameDeliver = 0x85, kFrameTouch = 0x86;

enum class RelayFrameType : uint8_t {
  Hello = kFrameHello,
  Send = kFrameSend,
  Deliver = kFrameDeliver,
  Touch = kFrameTouch
};

// The largest payload a frame may announce; a longer length field breaks the stream.
constexpr uint32_t kMaxRelayPayload = 65536;
constexpr size_t kRelayHeader = 5;
// A Send or Deliver frame is its header and the 32-byte key, then the datagram.
constexpr size_t kKeyedFrameOverhead = kRelayHeader + 32;

struct KeyedFrame {
  std::array<uint8_t, 32> key{};
  std::span<const uint8_t> datagram;  // inside the parsed frame
};

std::optional<KeyedFrame> parse_deliver_frame(std::span<const uint8_t> frame);
std::optional<KeyedFrame> parse_send_frame(std::span<const uint8_t> frame);
std::vector<uint8_t> build_deliver_frame(const std::array<uint8_t, 32>& key, std::span<const uint8_t> datagram);
std::vector<uint8_t> build_send_frame(const std::array<uint8_t, 32>& key, std::span<const uint8_t> datagram);
// The same frames appended to `out`, for runs of frames sent as one segmented datagram.
void append_deliver_frame(std::vector<uint8_t>& out, const std::array<uint8_t, 32>& key,
                          std::span<const uint8_t> datagram);
void append_send_frame(std::vector<uint8_t>& out, const std::array<uint8_t, 32>& key,
                       std::span<const uint8_t> datagram);
std::vector<uint8_t> build_hello_frame(const std::array<uint8_t, 32>& own_key);

// The key of a Hello frame: exactly 37 bytes with the length field 32.
std::optional<std::array<uint8_t, 32>> parse_hello_frame(std::span<const uint8_t> frame);

// The big-endian length field of a frame header (bytes 1 to 4); the caller checks the size.
uint32_t relay_length_field(const uint8_t* header);

// Cuts every complete frame off the front of a stream buffer and hands each (header included)
// to `on_frame`; a partial frame stays in the buffer. False when a length field above 65536
// shows the stream is broken.
bool cut_relay_frames(std::vector<uint8_t>& buffer, const std::function<void(std::vector<uint8_t>)>& on_frame);

}  // namespace torvane::quenlet
