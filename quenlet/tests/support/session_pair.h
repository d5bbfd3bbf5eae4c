#pragma once
// Key pairs and two WireGuard sessions that have completed a handshake with each other.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "quenlet/src/wireguard/crypto.h"
#include "quenlet/src/wireguard/session_manager.h"

namespace torvane::quenlet::testing {

inline wg::Key fresh_key() {
  wg::Key k;
  wg::x25519_generate(k.data());
  return k;
}

inline wg::Key public_of(const wg::Key& priv) {
  wg::Key p;
  wg::x25519_base(p.data(), priv.data());
  return p;
}

// Each pair takes its own session numbers: a message of one pair never finds a session of another.
struct SessionPair {
  explicit SessionPair(uint32_t index_a = 10, uint32_t index_b = 20)
      : a(wg::session_new(pa, public_of(pb), index_a)), b(wg::session_new(pb, public_of(pa), index_b)) {}
  wg::Key pa = fresh_key(), pb = fresh_key();
  wg::SessionPtr a, b;
  // `a` initiates, `b` answers.
  void connect() {
    const std::optional<wg::SourceIp> src = wg::SourceIp::v4((const uint8_t[]){198, 18, 7, 1});
    auto init = wg::session_handshake_initiation(*a);
    auto resp = wg::session_decapsulate(*b, *init, src);
    ASSERT_EQ(resp.kind, wg::DecapKind::SendToNetwork);
    ASSERT_EQ(wg::session_decapsulate(*a, resp.data, src).kind, wg::DecapKind::Done);
  }
};

}  // namespace torvane::quenlet::testing
