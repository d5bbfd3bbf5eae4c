#pragma once
// The Noise_IKpsk2 handshake of WireGuard (zero preshared key): building and consuming
// initiations and responses, and deriving the transport keys. Pure computation; the session
// keeps the state between messages.
#include <cstdint>
#include <mutex>
#include <optional>
#include <variant>

#include "quenlet/src/wireguard/crypto.h"
#include "quenlet/src/wireguard/messages.h"

namespace torvane::quenlet::wg {

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// The local static key with what every handshake derives from it.
struct StaticIdentity {
  SecretKey priv;
  Key pub{};
  uint8_t responder_hash[kHashLen];  // HASH(HASH(CK0 || identifier) || pub)
  uint8_t mac1_key[kHashLen];        // HASH("mac1----" || pub)
  uint8_t cookie_key[kHashLen];      // HASH("cookie--" || pub)
  explicit StaticIdentity(const Key& private_key);
  // Whether this identity was made from `private_key` (compared in constant time).
  bool same_private_key(const Key& private_key) const {
    uint8_t diff = 0;
    for (size_t i = 0; i < private_key.size(); ++i) diff |= static_cast<uint8_t>(priv.data()[i] ^ private_key[i]);
    return diff == 0;
  }
};

// A remote static key with its precomputations against one local identity (which must outlive
// it). They are worked out on first use, so that making the sessions of a large peer set costs
// no X25519 and no hashing; any thread may ask for them.
class PeerStatic {
 public:
  Key pub{};
  PeerStatic(const StaticIdentity& local, const Key& peer_public);
  PeerStatic(const PeerStatic&) = delete;
  PeerStatic& operator=(const PeerStatic&) = delete;
  // DH(local priv, peer pub), or null when it is unusable (the all-zero point).
  const SecretKey* static_static() const;
  const uint8_t* initiator_hash() const;  // HASH(HASH(CK0 || identifier) || peer pub)
  const uint8_t* mac1_key() const;        // HASH("mac1----" || peer pub)
  const uint8_t* cookie_key() const;      // HASH("cookie--" || peer pub)

 private:
  void hash_once() const;

  const StaticIdentity& local_;
  mutable std::once_flag derived_, hashed_;
  mutable SecretKey static_static_;
  mutable bool static_static_ok_ = false;
  mutable uint8_t initiator_hash_[kHashLen];
  mutable uint8_t mac1_key_[kHashLen];
  mutable uint8_t cookie_key_[kHashLen];
};

struct TransportKeys {
  SecretKey send, recv;
};

// Initiator state between sending the initiation and consuming the response.
struct InitiatorState {
  uint32_t local_index = 0;
  Secret<kHashLen> ck, h;
  SecretKey e_priv;
};

// Writes type, sender, ephemeral, encrypted static and encrypted timestamp of an initiation into
// `msg` (148 bytes; the caller adds mac1 and mac2). False when the static-static DH is unusable.
bool create_initiation(const StaticIdentity& local, const PeerStatic& peer, uint32_t local_index,
                       const std::array<uint8_t, kTai64nLen>& timestamp, uint8_t* msg, InitiatorState& st);

// Responder, first half: what one decryption of the static key reveals.
struct InitiationStart {
  uint32_t sender = 0;
  Key initiator_static{};
  Key ephemeral{};
  Secret<kHashLen> ck, h;
  uint8_t enc_timestamp[kTai64nLen + kAeadTagLen];
};
std::variant<InitiationStart, WgError> begin_initiation(const StaticIdentity& local, ByteView msg);

// Responder, second half: decrypts the timestamp (into `timestamp`) for the initiator `peer`.
std::optional<WgError> finish_initiation(const PeerStatic& peer, InitiationStart& st,
                                         std::array<uint8_t, kTai64nLen>& timestamp);

// Responder: writes the response (92 bytes, without mac1/mac2) and derives the keys.
bool create_response(const PeerStatic& peer, InitiationStart& st, uint32_t local_index, uint8_t* msg,
                     TransportKeys& keys);

// Initiator: consumes a response (its receiver index already matched) and derives the keys.
std::optional<WgError> consume_response(const StaticIdentity& local, InitiatorState& st, ByteView msg,
                                        TransportKeys& keys);

}  // namespace torvane::quenlet::wg
