/*
 * Carries out both sides of the handshake that turns static and ephemeral keys into a pair of
 * transport keys. The initiator calls create_initiation, then consume_response; the responder
 * calls begin_initiation, finish_initiation and create_response in that order. Each side keeps a
 * chaining key ck, which absorbs the Diffie-Hellman results, and a transcript hash h, which
 * authenticates what came before. Both sides must mix the same inputs in the same order, or the
 * next tag fails to open.
 */
#include "quenlet/src/wireguard/noise.h"

#include <cstring>

#include "quenlet/src/wireguard/cookie.h"

namespace torvane::quenlet::wg {

namespace {

ByteView bv(const uint8_t* p, size_t n) { return {p, n}; }
ByteView str_view(const char* s) { return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)}; }

struct InitialChain {
  uint8_t ck[kHashLen];  // HASH(construction)
  uint8_t h[kHashLen];   // HASH(ck || identifier)
  InitialChain() {
    hash(ck, {str_view(kConstruction)});
    hash(h, {bv(ck, kHashLen), str_view(kIdentifier)});
  }
};

// A function-local static is built once, on first use, even when several threads arrive together.
const InitialChain& initial_chain() {
  static const InitialChain c;
  return c;
}

// h is both input and output, so each call extends the transcript hash in place.
void mix_hash(uint8_t h[kHashLen], ByteView data) { hash(h, {bv(h, kHashLen), data}); }

// ck = KDF1(ck, input)
void mix_key(uint8_t ck[kHashLen], ByteView input) { kdf(ck, input, ck, nullptr, nullptr); }

// (ck, k) = KDF2(ck, input)
void mix_key2(uint8_t ck[kHashLen], uint8_t k[kKeyLen], ByteView input) { kdf(ck, input, ck, k, nullptr); }

// Both ends derive the same t1 and t2 and swap their roles: the initiator sends with t1, which the
// responder uses to receive.
void derive_transport(const uint8_t ck[kHashLen], bool initiator, TransportKeys& keys) {
  Secret<kHashLen> t1, t2;
  kdf(ck, ByteView(), t1.data(), t2.data(), nullptr);
  keys.send = initiator ? t1 : t2;
  keys.recv = initiator ? t2 : t1;
}

}  // namespace

StaticIdentity::StaticIdentity(const Key& private_key) {
  priv.b = private_key;
  x25519_base(pub.data(), priv.data());
  std::memcpy(responder_hash, initial_chain().h, kHashLen);
  // As responder, the local public key is the one that starts the transcript, so this hash can be
  // computed once and copied for each incoming initiation.
  mix_hash(responder_hash, bv(pub.data(), kKeyLen));
  label_key(mac1_key, kLabelMac1, pub);
  label_key(cookie_key, kLabelCookie, pub);
}

PeerStatic::PeerStatic(const StaticIdentity& local, const Key& peer_public) : pub(peer_public), local_(local) {}

// Delays the per-peer hashing until one of the three getters needs it; call_once lets several
// threads ask at the same time.
void PeerStatic::hash_once() const {
  std::call_once(hashed_, [this] {
    std::memcpy(initiator_hash_, initial_chain().h, kHashLen);
    mix_hash(initiator_hash_, bv(pub.data(), kKeyLen));
    label_key(mac1_key_, kLabelMac1, pub);
    label_key(cookie_key_, kLabelCookie, pub);
  });
}

const uint8_t* PeerStatic::initiator_hash() const {
  hash_once();
  return initiator_hash_;
}

const uint8_t* PeerStatic::mac1_key() const {
  hash_once();
  return mac1_key_;
}

const uint8_t* PeerStatic::cookie_key() const {
  hash_once();
  return cookie_key_;
}

// Computes the static-static secret once and caches a failure as well, so a peer key that x25519
// rejects gives null on every call.
const SecretKey* PeerStatic::static_static() const {
  std::call_once(derived_,
                 [this] { static_static_ok_ = x25519(static_static_.data(), local_.priv.data(), pub.data()); });
  return static_static_ok_ ? &static_static_ : nullptr;
}

bool create_initiation(const StaticIdentity& local, const PeerStatic& peer, uint32_t local_index,
                       const std::array<uint8_t, kTai64nLen>& timestamp, uint8_t* msg, InitiatorState& st) {
  // Checked first, so a peer without a usable secret leaves msg and st untouched.
  const SecretKey* ss = peer.static_static();
  if (!ss) return false;
  // Clears the reserved bytes and both MAC fields; the MACs are not filled in here.
  std::memset(msg, 0, kInitiationLen);
  msg[0] = msg_byte(MsgType::Initiation);
  store_le32(msg + kInitSender, local_index);
  st.local_index = local_index;
  std::memcpy(st.ck.data(), initial_chain().ck, kHashLen);
  std::memcpy(st.h.data(), peer.initiator_hash(), kHashLen);

  x25519_generate(st.e_priv.data());
  uint8_t* e_pub = msg + kInitEphemeral;
  x25519_base(e_pub, st.e_priv.data());
  mix_key(st.ck.data(), bv(e_pub, kKeyLen));
  mix_hash(st.h.data(), bv(e_pub, kKeyLen));

  SecretKey dh, k;
  // On failure msg and st are already partly written and must not be used.
  if (!x25519(dh.data(), st.e_priv.data(), peer.pub.data())) return false;
  mix_key2(st.ck.data(), k.data(), dh.view());
  // The nonce can be 0 each time because mix_key2 gives a new k before every seal. h goes in as
  // associated data, which ties the ciphertext to the transcript so far.
  aead_seal(msg + kInitStatic, k.data(), 0, bv(local.pub.data(), kKeyLen), st.h.view());
  // The transcript takes the ciphertext with its tag, so the responder can hash the received bytes
  // as they are.
  mix_hash(st.h.data(), bv(msg + kInitStatic, kKeyLen + kAeadTagLen));

  mix_key2(st.ck.data(), k.data(), ss->view());
  aead_seal(msg + kInitTimestamp, k.data(), 0, bv(timestamp.data(), kTai64nLen), st.h.view());
  mix_hash(st.h.data(), bv(msg + kInitTimestamp, kTai64nLen + kAeadTagLen));
  return true;
}

std::variant<InitiationStart, WgError> begin_initiation(const StaticIdentity& local, ByteView msg) {
  if (msg.size() != kInitiationLen || !is_msg(msg[0], MsgType::Initiation)) return WgError::IncorrectPacketLength;
  InitiationStart st;
  st.sender = load_le32(msg.data() + kInitSender);
  std::memcpy(st.ephemeral.data(), msg.data() + kInitEphemeral, kKeyLen);
  std::memcpy(st.ck.data(), initial_chain().ck, kHashLen);
  std::memcpy(st.h.data(), local.responder_hash, kHashLen);
  mix_key(st.ck.data(), bv(st.ephemeral.data(), kKeyLen));
  mix_hash(st.h.data(), bv(st.ephemeral.data(), kKeyLen));

  SecretKey dh, k;
  if (!x25519(dh.data(), local.priv.data(), st.ephemeral.data())) return WgError::InvalidPacket;
  mix_key2(st.ck.data(), k.data(), dh.view());
  // Reveals who is calling: the decrypted static key is what identifies the PeerStatic that
  // finish_initiation needs.
  if (!aead_open(st.initiator_static.data(), k.data(), 0, msg.subspan(kInitStatic, kKeyLen + kAeadTagLen), st.h.view()))
    return WgError::InvalidAeadTag;
  mix_hash(st.h.data(), msg.subspan(kInitStatic, kKeyLen + kAeadTagLen));
  // Kept in the state so that finish_initiation can run without the original datagram.
  std::memcpy(st.enc_timestamp, msg.data() + kInitTimestamp, sizeof st.enc_timestamp);
  return st;
}

std::optional<WgError> finish_initiation(const PeerStatic& peer, InitiationStart& st,
                                         std::array<uint8_t, kTai64nLen>& timestamp) {
  const SecretKey* ss = peer.static_static();
  if (!ss) return WgError::InvalidPacket;
  SecretKey k;
  // Advances ck in place before the tag is checked, so after a failure st can't be used for
  // another try.
  mix_key2(st.ck.data(), k.data(), ss->view());
  if (!aead_open(timestamp.data(), k.data(), 0, bv(st.enc_timestamp, sizeof st.enc_timestamp), st.h.view()))
    return WgError::InvalidAeadTag;
  mix_hash(st.h.data(), bv(st.enc_timestamp, sizeof st.enc_timestamp));
  return std::nullopt;
}

bool create_response(const PeerStatic& peer, InitiationStart& st, uint32_t local_index, uint8_t* msg,
                     TransportKeys& keys) {
  std::memset(msg, 0, kResponseLen);
  msg[0] = msg_byte(MsgType::Response);
  store_le32(msg + kRespSender, local_index);
  store_le32(msg + kRespReceiver, st.sender);

  SecretKey e_priv, dh;
  x25519_generate(e_priv.data());
  uint8_t* e_pub = msg + kRespEphemeral;
  x25519_base(e_pub, e_priv.data());
  mix_key(st.ck.data(), bv(e_pub, kKeyLen));
  mix_hash(st.h.data(), bv(e_pub, kKeyLen));
  // The order is ephemeral-ephemeral, then ephemeral-static; consume_response mixes the same two
  // secrets in the same order from its own private keys.
  if (!x25519(dh.data(), e_priv.data(), st.ephemeral.data())) return false;
  mix_key(st.ck.data(), dh.view());
  if (!x25519(dh.data(), e_priv.data(), peer.pub.data())) return false;
  mix_key(st.ck.data(), dh.view());

  // Must match the psk in consume_response, since it feeds ck, tau and k on both sides.
  const uint8_t psk[kKeyLen] = {};
  Secret<kHashLen> tau;
  SecretKey k;
  kdf(st.ck.data(), bv(psk, kKeyLen), st.ck.data(), tau.data(), k.data());
  mix_hash(st.h.data(), tau.view());
  // Sealing an empty plaintext writes only the tag, which proves that both sides reached the same
  // ck and h.
  aead_seal(msg + kRespEmpty, k.data(), 0, ByteView(), st.h.view());
  mix_hash(st.h.data(), bv(msg + kRespEmpty, kAeadTagLen));
  derive_transport(st.ck.data(), false, keys);
  return true;
}

std::optional<WgError> consume_response(const StaticIdentity& local, InitiatorState& st, ByteView msg,
                                        TransportKeys& keys) {
  if (msg.size() != kResponseLen || !is_msg(msg[0], MsgType::Response)) return WgError::IncorrectPacketLength;
  Secret<kHashLen> ck = st.ck, h = st.h;  // the state stays intact when the response is bad
  const uint8_t* e_pub = msg.data() + kRespEphemeral;
  mix_key(ck.data(), bv(e_pub, kKeyLen));
  mix_hash(h.data(), bv(e_pub, kKeyLen));
  SecretKey dh;
  if (!x25519(dh.data(), st.e_priv.data(), e_pub)) return WgError::InvalidPacket;
  mix_key(ck.data(), dh.view());
  // Only the holder of the initiator's static private key can compute this secret, the counterpart
  // of the responder's second exchange.
  if (!x25519(dh.data(), local.priv.data(), e_pub)) return WgError::InvalidPacket;
  mix_key(ck.data(), dh.view());

  const uint8_t psk[kKeyLen] = {};
  Secret<kHashLen> tau;
  SecretKey k;
  kdf(ck.data(), bv(psk, kKeyLen), ck.data(), tau.data(), k.data());
  mix_hash(h.data(), tau.view());
  uint8_t empty[1];
  // keys is written only after this tag opens, so a rejected response leaves the caller's keys as
  // they were.
  if (!aead_open(empty, k.data(), 0, msg.subspan(kRespEmpty, kAeadTagLen), h.view())) return WgError::InvalidAeadTag;
  derive_transport(ck.data(), true, keys);
  return std::nullopt;
}

}  // namespace torvane::quenlet::wg
