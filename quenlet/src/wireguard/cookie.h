#pragma once
// Handshake DoS protection on the receiving side: mac1 and mac2 checks, cookie replies with a
// secret that changes every two minutes, and the handshake rate limiter that turns them on
// when more than `limit` handshakes arrive within one second.
#include <cstdint>
#include <mutex>
#include <optional>
#include <variant>

#include "quenlet/src/wireguard/clock.h"
#include "quenlet/src/wireguard/crypto.h"
#include "quenlet/src/wireguard/messages.h"

namespace torvane::quenlet::wg {

inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";
constexpr auto kCookieSecretLifetime = std::chrono::seconds(120);
constexpr auto kCookieLifetime = std::chrono::seconds(120);

// HASH(label || public key): the mac1 key and the cookie encryption key of a static key.
void label_key(uint8_t out[kHashLen], const char* label, const Key& pub);

// The source IP address of a datagram (4 or 16 bytes), which a cookie is bound to.
struct SourceIp {
  uint8_t len = 0;
  uint8_t bytes[16] = {};
  ByteView view() const { return {bytes, len}; }
  static SourceIp v4(const uint8_t b[4]);
  static SourceIp v6(const uint8_t b[16]);
};

class RateLimiter {
 public:
  RateLimiter(const Key& local_public, uint64_t limit, const Clock& clock = system_clock_source());

  const Key& local_public() const { return local_public_; }

  // Resets the per-second handshake count when a second or more has passed since the last reset.
  void reset_count_if_due();

  // Verdict for a handshake message (initiation or response) arriving from `src`.
  struct Pass {};
  struct SendCookie {
    Bytes reply;
  };
  std::variant<Pass, SendCookie, WgError> verify(ByteView msg, const std::optional<SourceIp>& src);

  bool under_load() const;
  // Makes the cookie reply for `msg` (initiation or response) from `src` (tests).
  Bytes make_cookie_reply(ByteView msg, const SourceIp& src);

 private:
  void cookie_for(uint8_t out[kMacLen], const SourceIp& src);

  Key local_public_;
  uint64_t limit_;
  const Clock& clock_;
  uint8_t mac1_key_[kHashLen];
  uint8_t cookie_key_[kHashLen];

  mutable std::mutex mu_;
  uint64_t count_ = 0;
  Instant last_reset_;
  SecretKey secret_;
  Instant secret_at_;
};

// mac1 and mac2 offsets of a handshake message, or nothing for other types.
struct MacOffsets {
  size_t mac1, mac2;
};
std::optional<MacOffsets> mac_offsets(ByteView msg);

}  // namespace torvane::quenlet::wg
