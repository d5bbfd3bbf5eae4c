#pragma once
// Primitives of the WireGuard protocol: BLAKE2s hashing, HMAC and the HKDF chain, keyed MACs,
// X25519, the two AEADs and TAI64N timestamps. Secrets live in Secret<N>, wiped on destruction.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace torvane::quenlet::wg {

using Key = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

constexpr size_t kKeyLen = 32;
constexpr size_t kHashLen = 32;
constexpr size_t kMacLen = 16;
constexpr size_t kAeadTagLen = 16;
constexpr size_t kTai64nLen = 12;
constexpr size_t kXNonceLen = 24;

// Overwrites memory so the compiler cannot drop it.
void wipe(void* p, size_t n);

// Fixed-size secret bytes, wiped when they go.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> b{};
  Secret() = default;
  Secret(const Secret& o) : b(o.b) {}
  Secret& operator=(const Secret& o) {
    b = o.b;
    return *this;
  }
  ~Secret() { wipe(b.data(), N); }
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
  static constexpr size_t size() { return N; }
  std::span<const uint8_t> view() const { return {b.data(), N}; }
};
using SecretKey = Secret<32>;

// Constant-time comparison of two equally long byte strings.
bool ct_equal(const uint8_t* a, const uint8_t* b, size_t n);
bool ct_is_zero(const uint8_t* a, size_t n);

// Cryptographic random bytes from the operating system.
void random_bytes(void* out, size_t n);
uint32_t random_u32();

// HASH(a || b || ...): unkeyed BLAKE2s-256.
void hash(uint8_t out[kHashLen], std::initializer_list<ByteView> parts);
// MAC(key, data): keyed BLAKE2s with a 16-byte output; the key is 16 or 32 bytes.
void mac(uint8_t out[kMacLen], ByteView key, ByteView data);
// HMAC-BLAKE2s-256.
void hmac(uint8_t out[kHashLen], const uint8_t key[kHashLen], std::initializer_list<ByteView> parts);
// HKDF over HMAC-BLAKE2s with one, two or three outputs. `out2`/`out3` may be null.
void kdf(const uint8_t ck[kHashLen], ByteView input, uint8_t* out1, uint8_t* out2, uint8_t* out3);

// X25519 of a private scalar and a public point. False when the result is the all-zero point.
bool x25519(uint8_t out[kKeyLen], const uint8_t priv[kKeyLen], const uint8_t pub[kKeyLen]);
// X25519 of the scalar and the base point (the public key of a private key).
void x25519_base(uint8_t out[kKeyLen], const uint8_t priv[kKeyLen]);
// A fresh random private key.
void x25519_generate(uint8_t priv[kKeyLen]);

// ChaCha20-Poly1305 with the nonce 0^32 || little-endian counter. `out` holds
// plain.size() + 16 bytes on sealing; on opening, sealed.size() - 16 bytes. In-place is fine.
void aead_seal(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, ByteView plain, ByteView ad);
// aead_seal of the plain text `head` followed by `tail`, which may lie elsewhere (`head` may lie
// at `out`; `tail` must not overlap what precedes its place in `out`).
void aead_seal_gather(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, ByteView head, ByteView tail);
bool aead_open(uint8_t* out, const uint8_t key[kKeyLen], uint64_t counter, ByteView sealed, ByteView ad);

// XChaCha20-Poly1305 with a 24-byte nonce.
void xaead_seal(uint8_t* out, const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], ByteView plain, ByteView ad);
bool xaead_open(uint8_t* out, const uint8_t key[kKeyLen], const uint8_t nonce[kXNonceLen], ByteView sealed,
                ByteView ad);

// TAI64N label of a wall-clock time: 8 bytes of 2^62 + seconds, 4 bytes of nanoseconds, big-endian.
std::array<uint8_t, kTai64nLen> tai64n(std::chrono::system_clock::time_point t);

// Little-endian helpers for the message fields.
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load_le64(const uint8_t* p) { return uint64_t(load_le32(p)) | uint64_t(load_le32(p + 4)) << 32; }
inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void store_le64(uint8_t* p, uint64_t v) {
  store_le32(p, uint32_t(v));
  store_le32(p + 4, uint32_t(v >> 32));
}

}  // namespace torvane::quenlet::wg
