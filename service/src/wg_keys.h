#pragma once
// The device's WireGuard private key and UDP port, kept in the product data folder as
// "wg_private.key" (32 raw bytes, mode 0600) and "wg_port" (decimal text). Each is made the
// first time it is needed. Creation is serialised within the process and goes through a
// temporary file, so a crash never leaves a half-written key and two first callers agree.
#include <cstdint>
#include <optional>
#include <string>

#include "common/log_sink.h"
#include "quenlet/src/wireguard/overlay.h"

namespace torvane::service {

constexpr uint16_t kFallbackWgPort = 51820;

struct WgKeyResult {
  std::optional<quenlet::WgPrivateKey> key;
  std::string error;  // I/O error text when there is no key
};

struct WgPortResult {
  std::optional<uint16_t> port;
  std::string error;
};

// The private key; logs "wg_keys: generated a new WireGuard keypair" when it made one.
// Callers show an error as "wg key load failed: {}".
WgKeyResult wg_keys();
// The port; logs "wg_keys: assigned per-device UDP port {}" when it chose one. Callers use
// kFallbackWgPort on an error.
WgPortResult load_or_assign_wg_port();
// load_or_assign_wg_port's port, or kFallbackWgPort.
uint16_t wg_port_or_fallback();

// The same in a given folder, logging to `log` (tests).
WgKeyResult wg_keys_in(const std::string& folder, const LogSink& log);
WgPortResult load_or_assign_wg_port_in(const std::string& folder, const LogSink& log);

// The port text as read: optional "+", ASCII digits, 1-65535, after trimming Unicode white
// space; nullopt for anything else.
std::optional<uint16_t> parse_wg_port(std::string_view text);

}  // namespace torvane::service
