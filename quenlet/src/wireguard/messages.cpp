/*
 * Classifies datagrams by their clear header fields and names the engine's errors. parse_message
 * checks the size before it loads any index or counter, so the fixed offsets stay inside the
 * buffer. receiver_index_of builds on it and folds every parse failure into 0.
 */
#include "quenlet/src/wireguard/messages.h"

namespace torvane::quenlet::wg {

const char* wg_error_name(WgError e) {
  switch (e) {
    case WgError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case WgError::IncorrectPacketLength: return "IncorrectPacketLength";
    case WgError::UnexpectedPacket: return "UnexpectedPacket";
    case WgError::WrongPacketType: return "WrongPacketType";
    case WgError::WrongIndex: return "WrongIndex";
    case WgError::WrongKey: return "WrongKey";
    case WgError::InvalidTai64nTimestamp: return "InvalidTai64nTimestamp";
    case WgError::WrongTai64nTimestamp: return "WrongTai64nTimestamp";
    case WgError::InvalidMac: return "InvalidMac";
    case WgError::InvalidAeadTag: return "InvalidAeadTag";
    case WgError::InvalidCounter: return "InvalidCounter";
    case WgError::DuplicateCounter: return "DuplicateCounter";
    case WgError::InvalidPacket: return "InvalidPacket";
    case WgError::NoCurrentSession: return "NoCurrentSession";
    case WgError::ConnectionExpired: return "ConnectionExpired";
    case WgError::UnderLoad: return "UnderLoad";
    case WgError::HandshakeFlood: return "HandshakeFlood";
  }
  // Reached only by a value outside the enumerators, since each one returns above.
  return "Unknown";
}

bool wg_error_is_silent(WgError e) {
  return e == WgError::NoCurrentSession || e == WgError::WrongIndex || e == WgError::WrongKey ||
         e == WgError::UnexpectedPacket;
}

std::variant<MessageHeader, WgError> parse_message(ByteView d) {
  // The type byte and the three reserved bytes must exist before they are read.
  if (d.size() < 4) return WgError::IncorrectPacketLength;
  if (d[1] != 0 || d[2] != 0 || d[3] != 0) return WgError::WrongPacketType;
  // MsgType has a fixed underlying type, so any byte converts; 0 or 5, for example, falls to the
  // default case.
  MessageHeader h{MsgType(d[0])};
  switch (h.type) {
    case MsgType::Initiation:
      if (d.size() != kInitiationLen) return WgError::IncorrectPacketLength;
      h.sender = load_le32(d.data() + kInitSender);
      return h;
    case MsgType::Response:
      if (d.size() != kResponseLen) return WgError::IncorrectPacketLength;
      h.sender = load_le32(d.data() + kRespSender);
      h.receiver = load_le32(d.data() + kRespReceiver);
      return h;
    case MsgType::CookieReply:
      if (d.size() != kCookieReplyLen) return WgError::IncorrectPacketLength;
      h.receiver = load_le32(d.data() + kCookieReceiver);
      return h;
    case MsgType::Transport:
      // Transport is the one type of variable length, so it has a minimum: the header plus the tag
      // of an empty payload.
      if (d.size() < kTransportMinLen) return WgError::IncorrectPacketLength;
      h.receiver = load_le32(d.data() + kDataReceiver);
      h.counter = load_le64(d.data() + kDataCounter);
      return h;
    default: return WgError::WrongPacketType;
  }
}

uint32_t receiver_index_of(ByteView d) {
  auto r = parse_message(d);
  // An initiation parses well but leaves receiver at its default, so it gives 0 too.
  if (auto* h = std::get_if<MessageHeader>(&r)) return h->receiver;
  return 0;
}

}  // namespace torvane::quenlet::wg
