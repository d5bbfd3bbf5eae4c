#pragma once
// Relay certificates and TLS for the TCP 443 relay: the self-signed ECDSA P-256 certificate a
// relay device makes, its SHA-256 fingerprint (cert_fp), the verifier that accepts a server
// only by that fingerprint, blocking TLS streams over TCP sockets with time-outs, and the
// self-dial probe that checks the device's own mapped endpoint before it is reported.
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/log_sink.h"
#include "common/owned_thread.h"
#include "common/result.h"
#include "quenlet/src/socket_addr.h"

namespace torvane::quenlet {

using CertFp = std::array<uint8_t, 32>;

// --- I/O errors -----------------------------------------------------------------------

enum class IoKind {
  Other,
  NotFound,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  UnexpectedEof,
  WouldBlock,
  TimedOut,
  InvalidInput,
  InvalidData,
  Interrupted,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
};

template <class T>
using IoResult = std::variant<T, IoError>;

IoError io_error_from_errno(int err);
// Would block or timed out: a read time-out, not a broken connection.
bool is_timeout(const IoError& e);

// --- the certificate ------------------------------------------------------------------

struct RelayCert {
  std::vector<uint8_t> cert_der;
  std::vector<uint8_t> key_der;  // PKCS#8
  CertFp cert_fp{};
};

// A new key pair and certificate on every call; the error is "relay_tls: cert generation
// failed: {}".
Result<RelayCert> relay_cert_generate();
CertFp cert_fp_sha256(std::span<const uint8_t> bytes);
// 64 hexadecimal digits, blanks around them allowed, either case.
std::optional<CertFp> parse_cert_fp(std::string_view text);

inline constexpr const char* kPinMismatchText = "relay 443 cert fingerprint does not match the pinned value";

// Accepts exactly the server certificate whose SHA-256 equals the pin; the handshake
// signatures are still checked by the TLS library, so the server must hold the key.
class PinnedServerVerifier {
 public:
  explicit PinnedServerVerifier(const CertFp& pin) : pin_(pin) {}
  bool verify_end_certificate(std::span<const uint8_t> der) const;
  const CertFp& pin() const { return pin_; }
  std::string debug() const;

 private:
  CertFp pin_;
};

// A shared, read-only TLS configuration.
struct TlsConfig {
  std::shared_ptr<SSL_CTX> ctx;
  std::shared_ptr<const PinnedServerVerifier> verifier;  // client configurations only
};

IoResult<TlsConfig> relay_tls_client_config(const CertFp& pin);
IoResult<TlsConfig> relay_tls_server_config(std::span<const uint8_t> cert_der, std::span<const uint8_t> key_der);

// --- TCP and TLS streams --------------------------------------------------------------

// A connected TCP socket, `timeout` for the connect.
IoResult<int> tcp_connect(const SocketAddr& to, std::chrono::milliseconds timeout);
// Read (SO_RCVTIMEO) and write (SO_SNDTIMEO) time-outs of a blocking socket.
std::optional<IoError> set_socket_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write);
void set_no_delay(int fd);

// One TLS connection over a blocking TCP socket it owns. The handshake runs with the first read
// or write. Not shared between threads.
class TlsStream {
 public:
  enum class Role { Client, Server };
  // `server_name` (client only): the SNI text, a DNS name or an IP literal.
  static IoResult<std::unique_ptr<TlsStream>> create(const TlsConfig& cfg, int fd, Role role,
                                                     const std::string& server_name = {});
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  std::optional<IoError> write_all(std::span<const uint8_t> data);
  std::optional<IoError> write_all(std::string_view text) {
    return write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Up to `n` bytes; 0 at the end of the stream.
  IoResult<size_t> read(uint8_t* buf, size_t n);
  std::optional<IoError> set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
    return set_socket_timeouts(fd_, read, write);
  }
  int fd() const { return fd_; }
  // Bytes the TLS layer holds already (a read returns without touching the socket).
  bool has_pending() const { return SSL_has_pending(ssl_) == 1; }

 private:
  TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  IoError error_of(int ret);
  SSL* ssl_;
  int fd_;
  bool broken_ = false;
};

// Reads the answer head to an upgrade request: (status line contains "101", the bytes after
// the head). Errors: the read's own, "relay closed before Upgrade response", "Upgrade response
// header too large" (more than 16384 bytes without a blank line).
IoResult<std::pair<bool, std::vector<uint8_t>>> read_upgrade_response(TlsStream& stream);

// --- the self-dial probe --------------------------------------------------------------

enum class SelfDialVerdictKind { Verified = 0, Poisoned = 1, Dead = 2, Unproven = 3 };
struct SelfDialVerdict {
  SelfDialVerdictKind kind = SelfDialVerdictKind::Unproven;
  std::string reason;  // empty for Verified
};

// Dials the device's own mapped endpoint and checks that its own certificate answers there
// and accepts the relay upgrade. Never fails: every outcome is a verdict.
SelfDialVerdict relay_443_self_dial_probe(const SocketAddr& target, const CertFp& pin);
std::string relay_443_verdict_text(const SelfDialVerdict& v);
SelfDialVerdict grade_self_dial_error(const IoError& e);

// One probe: stores whether to report the endpoint into `report_443` and logs only when that
// decision changes; returns the decision.
bool relay_pool_report(const SocketAddr& target, const CertFp& own_fp, std::atomic<bool>& report_443,
                       const LogSink& log);
// Runs one probe on its own thread, which the caller owns, and stores whether to report the
// endpoint into `report_443`, logging only when that decision changes; clears `probe_running`
// at the end. No thread (and `probe_running` cleared) when it cannot be started.
std::optional<OwnedThread> relay_pool_report_start(const SocketAddr& target, const CertFp& own_fp,
                                                   std::shared_ptr<std::atomic<bool>> report_443, LogSink log,
                                                   std::shared_ptr<std::atomic<bool>> probe_running);

}  // namespace torvane::quenlet
