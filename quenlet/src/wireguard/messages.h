#pragma once
// The four WireGuard messages on the wire: sizes, field offsets, the engine's error kinds and
// a parser that classifies a datagram without any cryptography.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "quenlet/src/wireguard/crypto.h"

namespace torvane::quenlet::wg {

enum class MsgType : uint8_t { Initiation = 1, Response = 2, CookieReply = 3, Transport = 4 };

// The type byte of `t`, and whether a message's first byte is of type `t`.
constexpr uint8_t msg_byte(MsgType t) { return static_cast<uint8_t>(t); }
constexpr bool is_msg(uint8_t first, MsgType t) { return first == msg_byte(t); }

constexpr size_t kInitiationLen = 148;
constexpr size_t kResponseLen = 92;
constexpr size_t kCookieReplyLen = 64;
constexpr size_t kTransportHeaderLen = 16;
constexpr size_t kTransportMinLen = kTransportHeaderLen + kAeadTagLen;

// Field offsets.
constexpr size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88, kInitMac1 = 116,
                 kInitMac2 = 132;
constexpr size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44, kRespMac1 = 60,
                 kRespMac2 = 76;
constexpr size_t kCookieReceiver = 4, kCookieNonce = 8, kCookieBody = 32;
constexpr size_t kDataReceiver = 4, kDataCounter = 8;

// Engine errors. The names are what the session layer prints.
enum class WgError {
  DestinationBufferTooSmall,
  IncorrectPacketLength,
  UnexpectedPacket,
  WrongPacketType,
  WrongIndex,
  WrongKey,
  InvalidTai64nTimestamp,
  WrongTai64nTimestamp,
  InvalidMac,
  InvalidAeadTag,
  InvalidCounter,
  DuplicateCounter,
  InvalidPacket,
  NoCurrentSession,
  ConnectionExpired,
  UnderLoad,
  HandshakeFlood,
};

const char* wg_error_name(WgError e);
// Errors that only mean "this datagram belongs to another session".
bool wg_error_is_silent(WgError e);

// A datagram classified by its header; `receiver` is 0 for initiations.
struct MessageHeader {
  MsgType type;
  uint32_t sender = 0;    // initiation and response
  uint32_t receiver = 0;  // response, cookie reply and transport
  uint64_t counter = 0;   // transport
};

// Checks type, reserved bytes and length. No cryptography, no allocation.
std::variant<MessageHeader, WgError> parse_message(ByteView datagram);

// The receiver index a datagram names, for routing it to its session: 0 for anything that is not a
// well-formed response, cookie reply or transport message.
uint32_t receiver_index_of(ByteView datagram);

}  // namespace torvane::quenlet::wg
