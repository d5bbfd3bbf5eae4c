/*
 * Encrypts and authenticates packets with ChaCha20-Poly1305, making the keystream 16 or 32 blocks
 * at a time in AVX-512 registers and the tag with OpenSSL's Poly1305. seal and open lay out the
 * cipher state with load_state and hand it to crypt, which takes the one-time Poly1305 key from
 * block 0 and xors the data with the blocks after it. Callers must ask available() first, since
 * the other entry points do not check the CPU themselves. In a build without the vector code,
 * available and open return false, and seal and chacha20_blocks leave their output untouched.
 */
#include "quenlet/src/wireguard/chacha_fast.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TORVANE_CHACHA_AVX512 1
// GCC 12's AVX-512 intrinsics start some results from a self-initialised "undefined" value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

namespace torvane::quenlet::wg::fast {

namespace {

void load_state(uint32_t st[16], const uint8_t key[32], const uint8_t nonce[12]) {
  st[0] = 0x61707865;
  st[1] = 0x3320646e;
  st[2] = 0x79622d32;
  st[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i)
    st[4 + i] = uint32_t(key[4 * i]) | uint32_t(key[4 * i + 1]) << 8 | uint32_t(key[4 * i + 2]) << 16 |
                uint32_t(key[4 * i + 3]) << 24;
  // Only fills the slot: chacha_rounds puts its own counter into word 12 of each lane and later
  // adds that same value back, so this zero never reaches the keystream.
  st[12] = 0;
  for (int i = 0; i < 3; ++i)
    st[13 + i] = uint32_t(nonce[4 * i]) | uint32_t(nonce[4 * i + 1]) << 8 | uint32_t(nonce[4 * i + 2]) << 16 |
                 uint32_t(nonce[4 * i + 3]) << 24;
}

// Poly1305 through OpenSSL's MAC, one context per thread, keyed per packet.
EVP_MAC* poly_mac() {
  // Fetched once and kept for the life of the process. A null result makes available() false.
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return m;
}
struct PolyCtx {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(poly_mac());
  ~PolyCtx() { EVP_MAC_CTX_free(ctx); }
};

// The tag over `ad`, the cipher text and their lengths; false when the library refuses.
bool poly_tag(uint8_t tag[16], const uint8_t poly_key[32], std::span<const uint8_t> ad, const uint8_t* c, size_t n) {
  thread_local PolyCtx pc;
  static const uint8_t zeros[16] = {};
  EVP_MAC_CTX* m = pc.ctx;
  // Init with a key restarts the MAC, so nothing carries over from an earlier packet, even one
  // given up halfway on an error.
  if (!m || EVP_MAC_init(m, poly_key, 32, nullptr) != 1) return false;
  if (!ad.empty()) {
    if (EVP_MAC_update(m, ad.data(), ad.size()) != 1) return false;
    // Zeros fill the associated data up to a 16-byte boundary: 5 bytes get 11 more, 16 or 32 get
    // none.
    if (ad.size() % 16 && EVP_MAC_update(m, zeros, 16 - ad.size() % 16) != 1) return false;
  }
  if (n && EVP_MAC_update(m, c, n) != 1) return false;
  // The cipher text's padding and the two lengths in one update.
  uint8_t last[32] = {};
  // For n = 1,100 the remainder is 12, so pad is 4, the lengths land at last[4] and last[12], and
  // 20 bytes are fed. The largest case is 15 + 16 = 31, which fits in `last`.
  const size_t pad = n % 16 ? 16 - n % 16 : 0;
  for (int i = 0; i < 8; ++i) {
    last[pad + i] = uint8_t(uint64_t(ad.size()) >> (8 * i));
    last[pad + 8 + i] = uint8_t(uint64_t(n) >> (8 * i));
  }
  size_t len = 0;
  return EVP_MAC_update(m, last, pad + 16) == 1 && EVP_MAC_final(m, tag, &len, 16) == 1 && len == 16;
}

#ifdef TORVANE_CHACHA_AVX512

// Lets the marked functions use these instructions while the rest of the file keeps the build's
// baseline, so they may run only once cpu_ok() has passed.
#define TORVANE_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,bmi2")))

typedef uint32_t V16 __attribute__((vector_size(64)));

// S must be 1 to 31, as a shift by 32 is undefined for 32-bit lanes.
template <class V, int S>
TORVANE_AVX512 inline V rotl(V x) {
  return (x << S) | (x >> (32 - S));
}

// Expects a type named V in the enclosing scope, and evaluates its arguments several times, so
// they must be plain variables or elements.
#define TORVANE_QR(a, b, c, d) \
  a += b;                      \
  d ^= a;                      \
  d = rotl<V, 16>(d);          \
  c += d;                      \
  b ^= c;                      \
  b = rotl<V, 12>(b);          \
  a += b;                      \
  d ^= a;                      \
  d = rotl<V, 8>(d);           \
  c += d;                      \
  b ^= c;                      \
  b = rotl<V, 7>(b);

// Word i of 16 consecutive blocks in x[s][i], lane j for block `counter + 16 * s + j`: sets
// that go through the rounds side by side take little more time than one.
template <int Sets>
TORVANE_AVX512 __attribute__((always_inline)) inline void chacha_rounds(V16 (&x)[Sets][16], const uint32_t st[16],
                                                                        uint32_t counter) {
  using V = V16;
  V lanes;
  for (int j = 0; j < 16; ++j) lanes[j] = uint32_t(j);
  V start12[Sets];
  for (int k = 0; k < Sets; ++k) {
    for (int i = 0; i < 16; ++i) x[k][i] = V{} + st[i];
    // With counter 32, set 0 numbers its lanes 32 to 47 and set 1 numbers them 48 to 63. The sum
    // wraps modulo 2^32.
    x[k][12] = lanes + (counter + 16 * uint32_t(k));
    start12[k] = x[k][12];
  }
  // Each pass is a column round and a diagonal round, so ten passes make the cipher's twenty
  // rounds.
  for (int r = 0; r < 10; ++r) {
#pragma GCC unroll 4
    for (int k = 0; k < Sets; ++k) {
      TORVANE_QR(x[k][0], x[k][4], x[k][8], x[k][12])
      TORVANE_QR(x[k][1], x[k][5], x[k][9], x[k][13])
      TORVANE_QR(x[k][2], x[k][6], x[k][10], x[k][14])
      TORVANE_QR(x[k][3], x[k][7], x[k][11], x[k][15])
    }
#pragma GCC unroll 4
    for (int k = 0; k < Sets; ++k) {
      // The diagonal round needs no shuffling: each word has a vector to itself, so only the
      // indices change.
      TORVANE_QR(x[k][0], x[k][5], x[k][10], x[k][15])
      TORVANE_QR(x[k][1], x[k][6], x[k][11], x[k][12])
      TORVANE_QR(x[k][2], x[k][7], x[k][8], x[k][13])
      TORVANE_QR(x[k][3], x[k][4], x[k][9], x[k][14])
    }
  }
  for (int k = 0; k < Sets; ++k)
    for (int i = 0; i < 16; ++i) x[k][i] += i == 12 ? start12[k] : V{} + st[i];
}

// The 16 blocks of one set, 1,024 bytes.
TORVANE_AVX512 inline void store_set(uint8_t* out, const V16 (&x)[16]) {
  // A 16 by 16 transpose: x[i] holds word i of all the blocks, while the output wants the sixteen
  // words of a block together. The two unpack passes work inside 128-bit lanes, and the shuffles
  // then move whole lanes.
  __m512i a[16], b[16];
  for (int i = 0; i < 16; ++i) a[i] = __m512i(x[i]);
  for (int i = 0; i < 16; i += 2) {
    b[i] = _mm512_unpacklo_epi32(a[i], a[i + 1]);
    b[i + 1] = _mm512_unpackhi_epi32(a[i], a[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    a[i] = _mm512_unpacklo_epi64(b[i], b[i + 2]);
    a[i + 1] = _mm512_unpackhi_epi64(b[i], b[i + 2]);
    a[i + 2] = _mm512_unpacklo_epi64(b[i + 1], b[i + 3]);
    a[i + 3] = _mm512_unpackhi_epi64(b[i + 1], b[i + 3]);
  }
  // a[4g + k], 128-bit lane l: words 4g..4g+3 of block 4l + k.
  for (int k = 0; k < 4; ++k) {
    // 0x88 keeps lanes 0 and 2 of each operand, 0xdd lanes 1 and 3. For k = 0, t0 has words 0 to 3
    // and then 4 to 7 of blocks 0 and 8, and t2 has words 8 to 15 of the same two, so the second
    // shuffle can assemble each block whole.
    __m512i t0 = _mm512_shuffle_i32x4(a[k], a[4 + k], 0x88);
    __m512i t1 = _mm512_shuffle_i32x4(a[k], a[4 + k], 0xdd);
    __m512i t2 = _mm512_shuffle_i32x4(a[8 + k], a[12 + k], 0x88);
    __m512i t3 = _mm512_shuffle_i32x4(a[8 + k], a[12 + k], 0xdd);
    _mm512_storeu_si512(out + 64 * k, _mm512_shuffle_i32x4(t0, t2, 0x88));
    _mm512_storeu_si512(out + 64 * (4 + k), _mm512_shuffle_i32x4(t1, t3, 0x88));
    _mm512_storeu_si512(out + 64 * (8 + k), _mm512_shuffle_i32x4(t0, t2, 0xdd));
    _mm512_storeu_si512(out + 64 * (12 + k), _mm512_shuffle_i32x4(t1, t3, 0xdd));
  }
}

template <int Sets>
TORVANE_AVX512 void blocks(uint8_t* out, const uint32_t st[16], uint32_t counter) {
  V16 x[Sets][16];
  chacha_rounds<Sets>(x, st, counter);
  for (int k = 0; k < Sets; ++k) store_set(out + 1024 * k, x[k]);
}

// dst = src ^ ks over n bytes.
TORVANE_AVX512 void xor_bytes(uint8_t* dst, const uint8_t* src, const uint8_t* ks, size_t n) {
  // Each step loads its source bytes before it stores, so dst may be the same pointer as src.
  size_t i = 0;
  for (; i + 64 <= n; i += 64)
    _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(src + i), _mm512_loadu_si512(ks + i)));
  if (i < n) {
    // With 12 bytes left the mask has its low 12 bits set, and the masked loads and store touch
    // nothing beyond them.
    const __mmask64 m = _bzhi_u64(~uint64_t(0), unsigned(n - i));
    _mm512_mask_storeu_epi8(dst + i, m,
                            _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, src + i), _mm512_maskz_loadu_epi8(m, ks + i)));
  }
}

// Keystream for stream bytes [64 * first, 64 * (first + count)), count at most kChunk.
constexpr size_t kChunk = 32;
// Writes whole sets, 1,024 or 2,048 bytes, so ks needs the rounded-up room and not just 64 *
// count.
TORVANE_AVX512 void keystream_chunk(uint8_t* ks, const uint32_t st[16], uint32_t first, size_t count) {
  if (count > 16)
    blocks<2>(ks, st, first);
  else
    blocks<1>(ks, st, first);
}

// `head` then `tail` xored with the keystream from block 1 on into out[0, n), the one-time
// key from block 0. Sealing (`expected` null) puts the tag after the cipher text; opening checks
// the tag over the cipher text in `head` first and writes nothing when it is wrong.
TORVANE_AVX512 bool crypt(uint8_t* out, const uint32_t st[16], std::span<const uint8_t> head,
                          std::span<const uint8_t> tail, std::span<const uint8_t> ad, const uint8_t* expected) {
  alignas(64) uint8_t ks[64 * kChunk];
  uint8_t poly_key[32];
  const size_t h = head.size(), n = h + tail.size();
  // One block for the Poly1305 key plus the data rounded up: 1,100 bytes take 1 + 18 = 19 blocks,
  // and an empty packet still takes one.
  const size_t nblocks = 1 + (n + 63) / 64;
  bool ok = true;
  for (size_t b = 0; b < nblocks; b += kChunk) {
    const size_t count = std::min(kChunk, nblocks - b);
    keystream_chunk(ks, st, uint32_t(b), count);
    if (b == 0) {
      std::memcpy(poly_key, ks, 32);
      sodium_memzero(ks, 64);
      if (expected) {
        uint8_t tag[16];
        // This has to run before any xor, because opening in place overwrites the cipher text that
        // the tag covers. open passes an empty tail, so `head` is all n bytes.
        ok = poly_tag(tag, poly_key, ad, head.data(), n) && sodium_memcmp(tag, expected, 16) == 0;
        if (!ok) break;
      }
    }
    // Data byte i takes stream byte 64 + i.
    const size_t from = b == 0 ? 0 : 64 * b - 64, to = std::min(n, 64 * (b + count) - 64);
    // Steps over the key block in the first chunk only: b = 0 gives ks + 64 and covers data bytes
    // 0 to 1,983, while b = 32 starts at data byte 1,984 and gives ks itself.
    const uint8_t* k = ks + (from + 64 - 64 * b);
    // A chunk may straddle the seam. With a 600-byte head and a 500-byte tail, this call covers
    // bytes 0 to 599, and the next starts at s = 600 with tail offset 0 and keystream k + 600.
    if (from < h) xor_bytes(out + from, head.data() + from, k, std::min(to, h) - from);
    if (to > h) {
      const size_t s = std::max(from, h);
      xor_bytes(out + s, tail.data() + (s - h), k + (s - from), to - s);
    }
  }
  if (ok && !expected && !poly_tag(out + n, poly_key, ad, out, n)) std::abort();  // a library fault
  sodium_memzero(poly_key, sizeof poly_key);
  return ok;
}

bool cpu_ok() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2");
}

#endif

// Compares a sealing with libsodium's once, so that a CPU or library that misbehaves falls back.
bool agrees_with_reference() {
  uint8_t key[32], nonce[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, plain[1100], ours[1100 + 16], ref[1100 + 16];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = uint8_t(i * 13 + 1);
  for (size_t i = 0; i < sizeof plain; ++i) plain[i] = uint8_t(i * 7 + 3);
  const uint8_t ad[5] = {9, 8, 7, 6, 5};
  if (sodium_init() < 0) return false;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(ref, ref + sizeof plain, nullptr, plain, sizeof plain, ad,
                                                     sizeof ad, nullptr, nonce, key);
  // Split so that both xor_bytes calls end in a masked step, with 24 bytes left over from 600 and
  // 52 from 500.
  seal(ours, key, nonce, std::span<const uint8_t>(plain, 600), std::span<const uint8_t>(plain + 600, 500), ad);
  return std::memcmp(ours, ref, sizeof ours) == 0 && open(ours, key, nonce, ours, ad) &&
         std::memcmp(ours, plain, sizeof plain) == 0;
}

}  // namespace

bool available() {
#ifdef TORVANE_CHACHA_AVX512
  // The order matters: no AVX-512 code runs until cpu_ok() has passed. The comparison calls seal
  // and open directly, as going through available() would re-enter this initialisation.
  static const bool ok = cpu_ok() && poly_mac() && agrees_with_reference();
  return ok;
#else
  return false;
#endif
}

void chacha20_blocks(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, size_t blocks) {
#ifdef TORVANE_CHACHA_AVX512
  uint32_t st[16];
  load_state(st, key, nonce);
  // A buffer is needed because whole sets are produced: for 3 blocks, 1,024 bytes are made and 192
  // copied, so `out` needs only 64 * blocks bytes.
  alignas(64) uint8_t ks[64 * kChunk];
  for (size_t b = 0; b < blocks; b += kChunk) {
    const size_t count = std::min(kChunk, blocks - b);
    keystream_chunk(ks, st, counter + uint32_t(b), count);
    std::memcpy(out + 64 * b, ks, 64 * count);
  }
  sodium_memzero(st, sizeof st);
#else
  (void)out, (void)key, (void)nonce, (void)counter, (void)blocks;
#endif
}

void seal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> head,
          std::span<const uint8_t> tail, std::span<const uint8_t> ad) {
#ifdef TORVANE_CHACHA_AVX512
  uint32_t st[16];
  load_state(st, key, nonce);
  // The result can be ignored: without an expected tag crypt either returns true or aborts. `out`
  // must hold both parts plus 16 bytes.
  crypt(out, st, head, tail, ad, nullptr);
  sodium_memzero(st, sizeof st);
#else
  (void)out, (void)key, (void)nonce, (void)head, (void)tail, (void)ad;
#endif
}

bool open(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> sealed,
          std::span<const uint8_t> ad) {
#ifdef TORVANE_CHACHA_AVX512
  // Without this check the subtraction below would wrap for input shorter than a tag.
  if (sealed.size() < 16) return false;
  const size_t n = sealed.size() - 16;
  uint32_t st[16];
  load_state(st, key, nonce);
  const bool ok = crypt(out, st, sealed.first(n), {}, ad, sealed.data() + n);
  sodium_memzero(st, sizeof st);
  return ok;
#else
  (void)out, (void)key, (void)nonce, (void)sealed, (void)ad;
  return false;
#endif
}

}  // namespace torvane::quenlet::wg::fast
