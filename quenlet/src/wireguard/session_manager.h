#pragma once
// The data plane's view of WireGuard sessions: sessions made with the device's fixed
// parameters (no preshared key, 15 s persistent keepalive, one handshake rate limiter per local
// key for the whole process), and the engine's results turned into small owned values. Engine
// errors never reach the caller: they become "refused" or "nothing", and the few that mean a
// real fault are printed to standard error as "session_manager: ..." lines.
#include <memory>
#include <optional>
#include <variant>

#include "quenlet/src/wireguard/session.h"

namespace torvane::quenlet::wg {

constexpr uint64_t kHandshakeRateLimit = 100;
constexpr auto kPersistentKeepalive = std::chrono::seconds(15);

using SessionPtr = std::shared_ptr<Session>;

enum class DecapKind { Refused, Done, DoneAfterCookie, SendToNetwork, WriteToAdapter };

struct Decapsulated {
  DecapKind kind = DecapKind::Refused;
  Bytes data;  // the datagram to send back, or the decrypted IP packet
};

// The process-wide limiter of a local public key, created on first use and kept for good.
std::shared_ptr<RateLimiter> rate_limiter_for(const Key& local_public);
size_t rate_limiter_count();

// The local identity (public key and precomputations) of a private key, shared by the sessions
// and the device's responder.
std::shared_ptr<const StaticIdentity> identity_for(const Key& private_key);

SessionPtr session_new(const Key& private_key, const Key& peer_public, uint32_t index);
// Same, with a clock of the caller's choosing (tests).
SessionPtr session_new(const Key& private_key, const Key& peer_public, uint32_t index, const Clock& clock);
// Same, the session's memory from `alloc` (for sessions made together).
template <class Alloc>
SessionPtr session_new_with(const Alloc& alloc, const Key& private_key, const Key& peer_public, uint32_t index) {
  auto id = identity_for(private_key);
  auto limiter = rate_limiter_for(id->pub);
  Session::Options o;
  o.persistent_keepalive = kPersistentKeepalive;
  return std::allocate_shared<Session>(alloc, std::move(id), peer_public, index, std::move(limiter), o);
}

std::optional<Bytes> session_encapsulate(Session& s, ByteView packet);
Decapsulated session_decapsulate(Session& s, ByteView datagram, const std::optional<SourceIp>& src);
// session_encapsulate in steps (see Session::begin_seal): nothing when the packet gets no
// transport datagram, with the initiation to send in its place, if any, in `instead`.
std::optional<Session::SealTicket> session_begin_seal(Session& s, ByteView packet, std::optional<Bytes>& instead);
// session_decapsulate of a transport datagram in steps (see Session::begin_open): nothing when
// it is refused before decryption; finish with `opened` false when the tag did not match.
std::optional<Session::OpenTicket> session_begin_open(Session& s, ByteView datagram,
                                                      const Session::OpenTicket* before = nullptr);
Decapsulated session_finish_open(Session& s, const Session::OpenTicket& t, size_t datagram_len, bool opened,
                                 Bytes plain);
// session_finish_open for datagrams of one receive in their order, appended to `out` (see
// Session::finish_open_run); the plain buffers of refused ones stay in `run`.
void session_finish_open_run(Session& s, std::span<Session::Opened> run, std::vector<Decapsulated>& out);
std::optional<Bytes> session_handshake_initiation(Session& s);
std::optional<Bytes> session_update_timers(Session& s);

// Device-wide half of an incoming initiation: mac1/mac2 and load checks, then one decryption of
// the initiator's static key, so the caller can find the peer by key instead of trying every
// session. `refused` carries the result when the datagram goes no further (refused, or a cookie
// reply to send back).
class InitiationResponder {
 public:
  explicit InitiationResponder(const Key& private_key);
  InitiationResponder(const Key& private_key, std::shared_ptr<RateLimiter> limiter);

  struct Outcome {
    std::optional<InitiationStart> start;
    Decapsulated refused;
  };
  Outcome begin(ByteView datagram, const std::optional<SourceIp>& src);
  const Key& public_key() const { return identity_->pub; }

 private:
  std::shared_ptr<const StaticIdentity> identity_;
  std::shared_ptr<RateLimiter> limiter_;
};

// The rest of an initiation for the peer whose key `start` revealed.
Decapsulated session_accept_initiation(Session& s, InitiationStart& start);

}  // namespace torvane::quenlet::wg
