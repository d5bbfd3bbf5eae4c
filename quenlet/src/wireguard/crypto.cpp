/*
 * Supplies hashing, key derivation, key agreement, packet encryption and timestamps on top of
 * BLAKE2s, libsodium and OpenSSL. The packet functions turn a counter into a nonce, then choose by
 * length and CPU between libsodium, the vector code and a per-thread OpenSSL context, all giving
 * the same bytes. Functions that use libsodium's random source, curve or ciphers call
 * ensure_sodium first. On the OpenSSL path sealing aborts the process when the library fails,
 * while opening returns false, since a bad packet is ordinary input there.
 */
#include "quenlet/src/wireguard/crypto.h"

#include "quenlet/src/wireguard/aead_fast.h"

#include <blake2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace torvane::quenlet::wg {

namespace {

void ensure_sodium() {
  static const bool ok = [] {
    if (sodium_init() < 0) std::abort();  // no usable random source or CPU dispatch
    return true;
  }();
  (void)ok;
}

// One cipher context per thread and direction: ChaCha20-Poly1305 key setup is cheap, so the
// key and nonce are set on every call and contexts never carry state between packets.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  uint8_t key[kKeyLen] = {};  // the key set last; a repeat sets only the nonce
  bool keyed = false;
  // Chooses only the cipher and direction. Key and nonce come with the init call of each packet.
  explicit CipherCtx(bool encrypt) {
    ctx = EVP_CIPHER_CTX_new();
    if (!ctx) std::abort();
    int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr)
                     : EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    if (ok != 1) std::abort();
  }
  ~CipherCtx() {
    EVP_CIPHER_CTX_free(ctx);
    wipe(key, sizeof key);
  }
  // The key argument for the next init: null when it is the one already set (compared word by
  // word without an early exit, as cheaply as the packet asks for).
  const uint8_t* key_for(const uint8_t k[kKeyLen]) {
    uint64_t diff = 0;
    for (size_t i = 0; i < kKeyLen; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, key + i, 8);
      std::memcpy(&b, k + i, 8);
      diff |= a ^ b;
    }
    // Without `keyed`, a first key that happened to equal the buffer's initial contents would
    // match, and the context would never be given a key.
    if (keyed && diff == 0) return nullptr;
    std::memcpy(key, k, kKeyLen);
    keyed = true;
    return k;
  }
};

CipherCtx& seal_ctx() {
  thread_local CipherCtx c(true);
  return c;
}
CipherCtx& open_ctx() {
  thread_local CipherCtx c(false);
  return c;
}

// Four zero bytes, then the counter in little-endian order: 258 gives 0 0 0 0 2 1 and six more
// zeros. A counter must not be used twice for sealing under one key.
void make_nonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  store_le64(nonce + 4, counter);
}

}  // namespace

void wipe(void* p, size_t n) { sodium_memzero(p, n); }

bool ct_equal(const uint8_t* a, const uint8_t* b, size_t n) { return sodium_memcmp(a, b, n) == 0; }

bool ct_is_zero(const uint8_t* a, size_t n) { return sodium_is_zero(a, n) == 1; }

void random_bytes(void* out, size_t n) {
  ensure_sodium();
  randombytes_buf(out, n);
}

uint32_t random_u32() {
  // Taken from a block of system random bytes per thread: one system call per 64 values.
  thread_local std::array<uint32_t, 64> block;
  thread_local size_t left = 0;
  if (left == 0) {
    random_bytes(block.data(), sizeof block);
    left = block.size();
  }
  // Values are handed out from the end, block[63] first, and the block is refilled once block[0]
  // has gone.
  return block[--left];
}

void hash(uint8_t out[kHashLen], std::initializer_list<ByteView> parts) {
  blake2s_state s;
  blake2s_init(&s, kHashLen);
  // The parts run together with no lengths between them, so "ab", "c" and "a", "bc" give the same
  // digest.
  for (const auto& p : parts) blake2s_update(&s, p.data(), p.size());
  blake2s_final(&s, out, kHashLen);
  wipe(&s, sizeof s);
}

void mac(uint8_t out[kMacLen], ByteView key, ByteView data) {
  // This is BLAKE2s's own keyed mode with a shortened output, not HMAC, and takes keys of 1 to 32
  // bytes.
  blake2s_state s;
  blake2s_init_key(&s, kMacLen, key.data(), key.size());
  blake2s_update(&s, data.data(), data.size());
  blake2s_final(&s, out, kMacLen);
  wipe(&s, sizeof s);
}

void hmac(uint8_t out[kHashLen], const uint8_t key[kHashLen], std::initializer_list<ByteView> parts) {
  constexpr size_t kBlock = BLAKE2S_BLOCKBYTES;
  uint8_t pad[kBlock];
  uint8_t inner[kHashLen];
  blake2s_state s;

  std::memset(pad, 0x36, kBlock);
  // The key is shorter than the block, so the pad bytes after it stay 0x36, just as if the key had
  // been filled up with zeros.
  for (size_t i = 0; i < kHashLen; ++i) pad[i] ^= key[i];
  blake2s_init(&s, kHashLen);
  blake2s_update(&s, pad, kBlock);
  for (const auto& p : parts) blake2s_update(&s, p.data(), p.size());
  blake2s_final(&s, inner, kHashLen);

  std::memset(pad, 0x5c, kBlock);
  for (size_t i = 0; i < kHashLen; ++i) pad[i] ^= key[i];
  blake2s_init(&s, kHashLen);
  blake2s_update(&s, pad, kBlock);
  blake2s_update(&s, inner, kHashLen);
  blake2s_final(&s, out, kHashLen);

  wipe(pad, sizeof pad);
  wipe(inner, sizeof inner);
  wipe(&s, sizeof s);
}

void kdf(const uint8_t ck[kHashLen], ByteView input, uint8_t* out1, uint8_t* out2, uint8_t* out3) {
  uint8_t t0[kHashLen];
  uint8_t t[kHashLen];
  const uint8_t one = 1, two = 2, three = 3;
  // `ck` is read only here, before any output is written, so an output may be the same buffer as
  // `ck`.
  hmac(t0, ck, {input});
  hmac(t, t0, {ByteView(&one, 1)});
  if (out1) std::memcpy(out1, t, kHashLen);
  if (out2 || out3) {
    // `t` is both input and output, which works because hmac writes `out` only after it has read
    // all the parts. The second output is computed even when only the third is wanted, since the
    // third is chained to it.
    hmac(t, t0, {ByteView(t, kHashLen), ByteView(&two, 1)});
    if (out2) std::memcpy(out2, t, kHashLen);
    if (out3) {
      hmac(t, t0, {ByteView(t, kHashLen), ByteView(&three, 1)});
      std::memcpy(out3, t, kHashLen);
    }
  }
  wipe(t0, sizeof t0);
  wipe(t, sizeof t);
}

bool x25519(uint8_t out[kKeyLen], const uint8_t priv[kKeyLen], const uint8_t pub[kKeyLen]) {
  ensure_sodium();
  // libsodium reports failure when the shared result is all zeros, as a low-order public key makes
  // it, so callers must not use `out` after false.
  return crypto_scalarmult_curve25519(out, priv, pub) == 0;
}

void x25519_base(uint8_t out[kKeyLen], const uint8_t priv[kKeyLen]) {
  ensure_sodium();
  crypto_scalarmult_curve25519_base(out, priv);
}

void x25519_generate(uint8_t priv[kKeyLen]) {
  random_bytes(priv, kKeyLen);
  // Clamps the scalar: the low three bits are cleared, the top bit is cleared and the one below it
  // is set, so a last byte of 0xff becomes 0x7f and 0x00 becomes 0x40.
  priv[0] &= 248;
  priv[31] = (priv[31] & 127) | 64;
}

// Short packets (acknowledgements, keepalives) go through libsodium, whose fixed cost per call is
// a fraction of the cipher context's; full-sized ones through our vector code (aead_fast: AVX-512
// or AVX2) where the CPU has it, else OpenSSL's AEAD, whose bulk rate is higher. All compute the
// same RFC 8439 construction.
constexpr size_t kShortAead = 512;

void aead_seal(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, ByteView plain, ByteView ad) {
  uint8_t nonce[12];
  make_nonce(nonce, counter);
  if (plain.size() < kShortAead) {
    ensure_sodium();
    // The detached form is given a tag pointer right behind the cipher text, so the layout matches
    // the other paths: `out` needs plain.size() plus the tag.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(), plain.size(),
                                                       ad.data(), ad.size(), nullptr, nonce, key);
    return;
  }
  if (fast::available()) {
    fast::seal(out, key, nonce, plain, {}, ad);
    return;
  }
  CipherCtx& cc = seal_ctx();
  EVP_CIPHER_CTX* c = cc.ctx;
  int len = 0;
  // A null cipher keeps the one chosen in the constructor, and a null key from key_for keeps the
  // key already set, so a run of packets under one key changes only the nonce.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, cc.key_for(key), nonce) != 1) std::abort();
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1) std::abort();
  if (!plain.empty() && EVP_EncryptUpdate(c, out, &len, plain.data(), int(plain.size())) != 1) std::abort();
  // A stream cipher has no bytes left to write at this point, but the tag can be read only after
  // the final call.
  if (EVP_EncryptFinal_ex(c, out + plain.size(), &len) != 1) std::abort();
  // The tag through the parameter call: the control call's translation costs as much again.
  OSSL_PARAM tag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + plain.size(), kAeadTagLen),
                       OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_get_params(c, tag) != 1) std::abort();
}

void aead_seal_gather(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, ByteView head, ByteView tail) {
  const size_t n = head.size() + tail.size();
  if (n < kShortAead || tail.empty()) {
    // The head moves first, so unless it already sits at `out`, the tail must not overlap the
    // first head.size() bytes of `out`.
    if (head.data() != out) std::memmove(out, head.data(), head.size());
    if (!tail.empty()) std::memmove(out + head.size(), tail.data(), tail.size());
    aead_seal(out, key, counter, ByteView(out, n), ByteView());
    return;
  }
  uint8_t nonce[12];
  make_nonce(nonce, counter);
  if (fast::available()) {
    fast::seal(out, key, nonce, head, tail, {});
    return;
  }
  CipherCtx& cc = seal_ctx();
  EVP_CIPHER_CTX* c = cc.ctx;
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, cc.key_for(key), nonce) != 1) std::abort();
  if (!head.empty() && EVP_EncryptUpdate(c, out, &len, head.data(), int(head.size())) != 1) std::abort();
  // The keystream carries on from where the head stopped, even in the middle of a block, so the
  // result equals sealing the two parts joined.
  if (EVP_EncryptUpdate(c, out + head.size(), &len, tail.data(), int(tail.size())) != 1) std::abort();
  if (EVP_EncryptFinal_ex(c, out + n, &len) != 1) std::abort();
  OSSL_PARAM tag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + n, kAeadTagLen),
                       OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_get_params(c, tag) != 1) std::abort();
}

bool aead_open(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, ByteView sealed, ByteView ad) {
  if (sealed.size() < kAeadTagLen) return false;
  size_t n = sealed.size() - kAeadTagLen;
  uint8_t tag[kAeadTagLen];
  std::memcpy(tag, sealed.data() + n, kAeadTagLen);  // in-place opening may overwrite it
  uint8_t nonce[12];
  make_nonce(nonce, counter);
  if (n < kShortAead) {
    ensure_sodium();
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), n, tag, ad.data(), ad.size(),
                                                              nonce, key) == 0;
  }
  // Takes `sealed` with its tag still attached and splits it again itself.
  if (fast::available()) return fast::open(out, key, nonce, sealed, ad);
  CipherCtx& cc = open_ctx();
  EVP_CIPHER_CTX* c = cc.ctx;
  int len = 0;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, cc.key_for(key), nonce) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) != 1) return false;
  // Unlike the other two paths, this one writes plain text before the tag has been checked, which
  // is why a failed final call below wipes `out`. After such a failure in place, the cipher text
  // is gone too.
  if (n && EVP_DecryptUpdate(c, out, &len, sealed.data(), int(n)) != 1) return false;
  OSSL_PARAM expected[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagLen),
                            OSSL_PARAM_construct_end()};
  // The expected tag has to be set before the final call, which does the comparing.
  if (EVP_CIPHER_CTX_set_params(c, expected) != 1) return false;
  uint8_t scratch[16];
  if (EVP_DecryptFinal_ex(c, scratch, &len) != 1) {
    if (n) wipe(out, n);
    return false;
  }
  return true;
}

void xaead_seal(uint8_t* out, const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], ByteView plain,
                ByteView ad) {
  ensure_sodium();
  unsigned long long clen = 0;
  // The combined form appends the tag, so `out` needs plain.size() + 16 bytes.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                             nonce, key);
}

bool xaead_open(uint8_t* out, const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], ByteView sealed,
                ByteView ad) {
  ensure_sodium();
  unsigned long long mlen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce, key) == 0;
}

std::array<uint8_t, kTai64nLen> tai64n(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A time before 1970 becomes zero, since a negative count would wrap when converted to unsigned
  // below.
  if (ns < 0) ns = 0;
  // For 1.5 seconds after the epoch, secs is 2^62 + 1 and nanos is 500,000,000. Both are written
  // high byte first, so comparing two stamps byte by byte orders them by time.
  uint64_t secs = (uint64_t(1) << 62) + uint64_t(ns / 1000000000);
  uint32_t nanos = uint32_t(ns % 1000000000);
  std::array<uint8_t, kTai64nLen> out{};
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace torvane::quenlet::wg
