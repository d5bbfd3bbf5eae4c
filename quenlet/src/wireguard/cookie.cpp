/*
 * Decides whether a handshake message deserves an answer. verify finds the mac fields from type
 * and length, checks mac1, counts the message and, past the limit, wants a mac2 made with a cookie
 * bound to the sender's address, or else returns a cookie reply. The count and the secret share
 * mu_, while the two label keys are fixed at construction. Only reset_count_if_due lowers the
 * count, so it must be called regularly or the limiter stays loaded.
 */
#include "quenlet/src/wireguard/cookie.h"

#include <cstring>

namespace torvane::quenlet::wg {

void label_key(uint8_t out[kHashLen], const char* label, const Key& pub) {
  // Reads exactly 8 bytes of the label and leaves out its terminating zero.
  hash(out, {ByteView(reinterpret_cast<const uint8_t*>(label), 8), ByteView(pub.data(), pub.size())});
}

SourceIp SourceIp::v4(const uint8_t b[4]) {
  SourceIp s;
  s.len = 4;
  std::memcpy(s.bytes, b, 4);
  return s;
}

SourceIp SourceIp::v6(const uint8_t b[16]) {
  SourceIp s;
  s.len = 16;
  std::memcpy(s.bytes, b, 16);
  return s;
}

std::optional<MacOffsets> mac_offsets(ByteView msg) {
  if (msg.size() == kInitiationLen && is_msg(msg[0], MsgType::Initiation)) return MacOffsets{kInitMac1, kInitMac2};
  if (msg.size() == kResponseLen && is_msg(msg[0], MsgType::Response)) return MacOffsets{kRespMac1, kRespMac2};
  return std::nullopt;
}

RateLimiter::RateLimiter(const Key& local_public, uint64_t limit, const Clock& clock)
    : local_public_(local_public), limit_(limit), clock_(clock) {
  label_key(mac1_key_, kLabelMac1, local_public);
  label_key(cookie_key_, kLabelCookie, local_public);
  last_reset_ = clock_.now();
  secret_at_ = clock_.now();
  random_bytes(secret_.data(), secret_.size());
}

void RateLimiter::reset_count_if_due() {
  std::lock_guard lk(mu_);
  Instant now = clock_.now();
  if (now - last_reset_ >= std::chrono::seconds(1)) {
    count_ = 0;
    last_reset_ = now;
  }
}

bool RateLimiter::under_load() const {
  std::lock_guard lk(mu_);
  return count_ > limit_;
}

void RateLimiter::cookie_for(uint8_t out[kMacLen], const SourceIp& src) {
  // Caller holds mu_.
  Instant now = clock_.now();
  // A new secret voids the cookies made from the old one, so a cookie issued shortly before the
  // change lives only briefly.
  if (now - secret_at_ >= kCookieSecretLifetime) {
    random_bytes(secret_.data(), secret_.size());
    secret_at_ = now;
  }
  mac(out, secret_.view(), src.view());
}

Bytes RateLimiter::make_cookie_reply(ByteView msg, const SourceIp& src) {
  auto offs = mac_offsets(msg);
  Bytes reply(kCookieReplyLen, 0);
  if (!offs) return {};
  reply[0] = msg_byte(MsgType::CookieReply);
  std::memcpy(reply.data() + kCookieReceiver, msg.data() + 4, 4);  // the message's sender index
  random_bytes(reply.data() + kCookieNonce, kXNonceLen);
  uint8_t cookie[kMacLen];
  {
    // The mutex is not recursive, so callers must have released mu_, as verify does.
    std::lock_guard lk(mu_);
    cookie_for(cookie, src);
  }
  // The message's own mac1 is the associated data, which ties the reply to that one message.
  xaead_seal(reply.data() + kCookieBody, cookie_key_, reply.data() + kCookieNonce, ByteView(cookie, kMacLen),
             msg.subspan(offs->mac1, kMacLen));
  wipe(cookie, sizeof cookie);
  return reply;
}

std::variant<RateLimiter::Pass, RateLimiter::SendCookie, WgError> RateLimiter::verify(
    ByteView msg, const std::optional<SourceIp>& src) {
  auto offs = mac_offsets(msg);
  if (!offs) return WgError::WrongPacketType;
  uint8_t want[kMacLen];
  mac(want, ByteView(mac1_key_, kHashLen), msg.first(offs->mac1));
  if (!ct_equal(want, msg.data() + offs->mac1, kMacLen)) return WgError::InvalidMac;

  bool loaded;
  {
    std::lock_guard lk(mu_);
    // Counted only after mac1 matched, so messages with a wrong mac1 cannot push the limiter into
    // load. With a limit of 100, the 101st is the first to need a cookie.
    ++count_;
    loaded = count_ > limit_;
  }
  if (!loaded) return Pass{};
  if (!src) return WgError::UnderLoad;  // no address to bind a cookie to

  uint8_t cookie[kMacLen];
  {
    std::lock_guard lk(mu_);
    cookie_for(cookie, *src);
  }
  mac(want, ByteView(cookie, kMacLen), msg.first(offs->mac2));
  wipe(cookie, sizeof cookie);
  if (ct_equal(want, msg.data() + offs->mac2, kMacLen)) return Pass{};
  return SendCookie{make_cookie_reply(msg, *src)};
}

}  // namespace torvane::quenlet::wg
