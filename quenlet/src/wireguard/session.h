#pragma once
// One WireGuard peer: its handshakes, its keypairs (previous, current, next), the protocol's
// timers and the transport encryption. Thread-safe: the state sits behind a short internal
// lock, and packets are encrypted and decrypted outside it, so several threads can send and
// receive on one session at once.
#include <atomic>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "quenlet/src/wireguard/clock.h"
#include "quenlet/src/wireguard/cookie.h"
#include "quenlet/src/wireguard/noise.h"
#include "quenlet/src/wireguard/replay.h"

namespace torvane::quenlet::wg {

// Protocol timers and limits.
constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
constexpr auto kRejectAfterTime = std::chrono::seconds(180);
constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
constexpr auto kRekeyTimeout = std::chrono::seconds(5);
constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
constexpr auto kInitiationMinInterval = std::chrono::milliseconds(20);  // at most 50 per second consumed
constexpr size_t kMaxQueuedPackets = 16;

enum class SessionOp { Err, Done, WriteToNetwork, WriteToTunnel };

struct SessionResult {
  SessionOp op = SessionOp::Done;
  WgError error = WgError::InvalidPacket;  // when op is Err
  Bytes data;                              // datagram or decrypted IP packet
  static SessionResult err(WgError e) { return {SessionOp::Err, e, {}}; }
  static SessionResult done() { return {}; }
  static SessionResult network(Bytes d) { return {SessionOp::WriteToNetwork, WgError::InvalidPacket, std::move(d)}; }
  static SessionResult tunnel(Bytes d) { return {SessionOp::WriteToTunnel, WgError::InvalidPacket, std::move(d)}; }
};

// The session-local indices are (index << 8) | n: the upper 24 bits name the session, the low
// byte turns over with every handshake.
inline uint32_t session_of_local_index(uint32_t local_index) { return local_index >> 8; }

class Session {
  struct Keypair;

 public:
  struct Options {
    std::optional<std::chrono::seconds> persistent_keepalive;
    const Clock* clock = nullptr;  // the system clock when null
  };

  Session(std::shared_ptr<const StaticIdentity> local, const Key& peer_public, uint32_t index,
          std::shared_ptr<RateLimiter> limiter, Options opts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint32_t index() const { return index_; }
  const Key& peer_public() const { return peer_.pub; }
  RateLimiter& limiter() { return *limiter_; }

  // An IP packet from the adapter: its transport datagram; or a handshake initiation in its place
  // while no usable key exists (the packet is queued); or Done when a handshake is under way.
  SessionResult encapsulate(ByteView packet);

  // A datagram from the network; `src` is the sender's IP address (none for relayed datagrams).
  SessionResult decapsulate(ByteView datagram, const std::optional<SourceIp>& src);

  // Transport encryption in steps, for callers that spread it over threads. begin_seal takes
  // the keypair and the next counter (call it in the order the packets are to leave); with no
  // usable key it gives nothing and `instead` holds what encapsulate would give. seal may run
  // on any thread: it writes the datagram, sealed_size(packet.size()) bytes, to `out`.
  struct SealTicket {
    std::shared_ptr<Keypair> kp;
    uint64_t counter = 0;
  };
  std::optional<SealTicket> begin_seal(ByteView packet, SessionResult& instead);
  void seal(const SealTicket& t, ByteView packet, uint8_t* out);
  // begin_seal for `count` packets (none of them empty) that leave in a row, under one hold of
  // the lock: packet n of the run gets the ticket's counter + n. Nothing when there is no usable
  // key for all of them; the caller then goes packet by packet.
  std::optional<SealTicket> begin_seal_run(size_t count);
  // `tail`: the rest of the packet when it lies elsewhere (the first part is `packet`).
  void seal_nth(const SealTicket& run, size_t nth, ByteView packet, uint8_t* out, ByteView tail = {});
  static size_t sealed_size(size_t packet_len);

  // Transport decryption in steps. begin_open finds the keypair of a transport datagram and
  // checks its counter against the replay window (nothing, with the error in `instead`, when
  // the datagram goes no further). open may run on any thread: it decrypts into `plain`
  // (datagram size - kTransportMinLen bytes; in place at the payload's offset is fine), false
  // on a bad tag. finish_open, called in the order the datagrams arrived, enters the counter in
  // the replay window (a counter seen meanwhile is refused) and runs the timers; `plain` is
  // the decrypted packet.
  struct OpenTicket {
    std::shared_ptr<Keypair> kp;
    uint64_t counter = 0;
    Instant at{};
  };
  // `before`: the ticket of the previous datagram of the same receive, whose keypair and time a
  // datagram with the same receiver index reuses without taking the session's lock.
  std::optional<OpenTicket> begin_open(ByteView datagram, SessionResult& instead, const OpenTicket* before = nullptr);
  static bool open(const OpenTicket& t, ByteView datagram, uint8_t* plain);
  SessionResult finish_open(const OpenTicket& t, size_t datagram_len, Bytes plain);
  // finish_open for datagrams of one receive in their order, with one hold of each lock for the
  // run: `results` gets what finish_open gives each, in turn (an unopened one is refused with
  // InvalidAeadTag and leaves the window as it was).
  struct Opened {
    const OpenTicket* ticket = nullptr;
    size_t datagram_len = 0;
    bool opened = false;  // the tag matched
    Bytes plain;
  };
  void finish_open_run(std::span<Opened> run, std::vector<SessionResult>& results);

  // Second half of an initiation whose static key was already decrypted by the device-wide
  // responder and matched to this peer.
  SessionResult accept_initiation(InitiationStart& start);

  // A new handshake initiation. Without `force`, nothing while one was sent less than the rekey
  // timeout ago.
  SessionResult format_handshake_initiation(bool force);

  // A copy of the initiation of the handshake in flight (the one a response must answer), if any.
  std::optional<Bytes> initiation_in_flight() const;

  // Runs the timers: handshake retries, rekeying, keepalives, key expiry. Returns at most one
  // datagram to send.
  SessionResult update_timers();

  // Encrypts packets that waited for a key once a key exists.
  std::vector<Bytes> take_queued();
  bool has_queued() const { return queued_count_.load(std::memory_order_relaxed) != 0; }

  // When the last handshake completed (steady clock and wall clock), if ever.
  std::optional<Instant> last_handshake() const;
  std::optional<WallTime> last_handshake_wall() const;
  uint64_t tx_bytes() const { return tx_bytes_.load(std::memory_order_relaxed); }
  uint64_t rx_bytes() const { return rx_bytes_.load(std::memory_order_relaxed); }
  bool has_current_keypair() const;

  // Test hooks.
  void set_rekey_jitter(std::chrono::milliseconds j);

 private:
  struct Keypair {
    SecretKey send, recv;
    uint32_t local_index = 0, remote_index = 0;
    Instant created;
    bool initiator = false;
    std::atomic<uint64_t> send_counter{0};
    std::mutex replay_mu;
    ReplayWindow replay;
  };
  using KeypairPtr = std::shared_ptr<Keypair>;

  Instant now() const { return clock_->now(); }
  uint32_t next_local_index();
  bool usable_for_sending(const Keypair& kp, Instant t) const;
  Bytes build_initiation_locked(Instant t);  // empty when it cannot be built
  void finish_mac(uint8_t* msg, size_t mac1_off, size_t mac2_off, Instant t);
  SessionResult handle_initiation(ByteView d, const std::optional<SourceIp>& src);
  SessionResult handle_response(ByteView d, uint32_t receiver, const std::optional<SourceIp>& src);
  SessionResult handle_cookie_reply(ByteView d, uint32_t receiver);
  SessionResult handle_transport(ByteView d);
  Bytes seal_transport(Keypair& kp, uint64_t counter, ByteView packet);
  void seal_transport_into(Keypair& kp, uint64_t counter, ByteView packet, uint8_t* out, ByteView tail = {});
  void note_sent_locked(Instant t, bool data);
  void note_received_locked(Instant t, bool data);
  // What a transport datagram let in through the replay window does to the keys and timers.
  void note_opened_locked(const OpenTicket& t, bool data);
  void install_keypair_locked(KeypairPtr kp, Instant t);

  std::shared_ptr<const StaticIdentity> local_;
  PeerStatic peer_;
  uint32_t index_;
  std::shared_ptr<RateLimiter> limiter_;
  std::optional<std::chrono::seconds> persistent_keepalive_;
  const Clock* clock_;

  mutable std::mutex mu_;
  // Handshake in flight as initiator.
  std::optional<InitiatorState> initiation_;
  Bytes initiation_message_;       // the datagram of initiation_
  Instant initiation_first_at_{};  // first attempt of the current series
  Instant initiation_sent_at_{};
  std::chrono::milliseconds jitter_{0};
  std::optional<std::chrono::milliseconds> fixed_jitter_;
  uint8_t index_turn_ = 0;
  // Responder replay protection.
  std::array<uint8_t, kTai64nLen> greatest_timestamp_{};
  std::optional<Instant> last_initiation_consumed_;
  // Cookie from the peer and the mac1 it answers.
  uint8_t cookie_[kMacLen] = {};
  std::optional<Instant> cookie_at_;
  uint8_t last_mac1_[kMacLen] = {};
  bool have_last_mac1_ = false;
  // Keypairs.
  KeypairPtr previous_, current_, next_;
  std::optional<Instant> last_handshake_;
  std::optional<WallTime> last_handshake_wall_;
  // Timer state.
  std::optional<Instant> last_sent_;
  std::optional<Instant> last_received_;
  std::optional<Instant> data_sent_unanswered_;      // first data sent since the last reception
  std::optional<Instant> data_received_unanswered_;  // first data received since the last send
  bool want_handshake_ = false;
  bool want_keepalive_ = false;
  std::vector<Bytes> queue_;  // at most kMaxQueuedPackets; no room taken until used
  std::atomic<size_t> queued_count_{0};
  std::atomic<uint64_t> tx_bytes_{0}, rx_bytes_{0};
};

}  // namespace torvane::quenlet::wg
