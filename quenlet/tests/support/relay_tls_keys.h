#pragma once
// What the relay TLS tests share: allowlist keys made of one repeated byte, one server
// certificate per test program, and a wait for a condition that is due.
#include <chrono>
#include <cstdint>
#include <thread>

#include "quenlet/src/wireguard/relay/relay_allowlist.h"
#include "quenlet/src/wireguard/relay/relay_tls.h"

namespace torvane::quenlet::relay_testing {

inline RelayKey key(uint8_t b) {
  RelayKey k;
  k.fill(b);
  return k;
}

inline const RelayCert& cert() {
  static RelayCert c = relay_cert_generate().value();
  return c;
}

// The bound is generous for loaded machines and sanitizer builds (512 TLS connections took
// over 5 s under ThreadSanitizer).
template <class F>
bool eventually(F f, std::chrono::milliseconds within = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace torvane::quenlet::relay_testing
