#include "quenlet/src/wireguard/aead_fast.h"

#include "quenlet/src/wireguard/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TORVANE_CHACHA_X86 1
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics start some results from a self-initialised "undefined" value.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The wide vectors only pass between inlined functions of one target.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
#endif

namespace torvane::quenlet::wg::fast {

namespace {

#ifdef TORVANE_CHACHA_X86

#define TORVANE_IFMA __attribute__((target("avx512f,avx512vl,avx512bw,avx512ifma,bmi2")))
#define TORVANE_AVX512F __attribute__((target("avx512f")))
#define TORVANE_AVX2 __attribute__((target("avx2")))
// Generic vector code, inlined into the functions of each target above.
#define TORVANE_INLINE __attribute__((always_inline)) inline

inline void load_state(uint32_t st[16], const uint8_t key[32], const uint8_t nonce[12]) {
  st[0] = 0x61707865;
  st[1] = 0x3320646e;
  st[2] = 0x79622d32;
  st[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) st[4 + i] = load_le32(key + 4 * i);
  st[12] = 0;
  for (int i = 0; i < 3; ++i) st[13 + i] = load_le32(nonce + 4 * i);
}

typedef uint32_t V16 __attribute__((vector_size(64)));
typedef uint32_t V8 __attribute__((vector_size(32)));
typedef uint8_t B32 __attribute__((vector_size(32)));

template <int S, class V>
TORVANE_INLINE V rotl(V x) {
  if constexpr (sizeof(V) == 32 && (S == 16 || S == 8)) {
    // A byte shuffle is one instruction where 32-bit rotations take three.
    constexpr B32 m = S == 16 ? B32{2,  3,  0,  1,  6,  7,  4,  5,  10, 11, 8,  9,  14, 15, 12, 13,
                                    18, 19, 16, 17, 22, 23, 20, 21, 26, 27, 24, 25, 30, 31, 28, 29}
                              : B32{3,  0,  1,  2,  7,  4,  5,  6,  11, 8,  9,  10, 15, 12, 13, 14,
                                    19, 16, 17, 18, 23, 20, 21, 22, 27, 24, 25, 26, 31, 28, 29, 30};
    return V(__builtin_shuffle(B32(x), m));
  } else {
    return (x << S) | (x >> (32 - S));
  }
}

#define TORVANE_QR(a, b, c, d) \
  a += b;                      \
  d ^= a;                      \
  d = rotl<16>(d);             \
  c += d;                      \
  b ^= c;                      \
  b = rotl<12>(b);             \
  a += b;                      \
  d ^= a;                      \
  d = rotl<8>(d);              \
  c += d;                      \
  b ^= c;                      \
  b = rotl<7>(b);

// Word i of L consecutive blocks (L the lanes of V: 16 or 8) in x[s][i], lane j for block
// `counter + L * s + j`: sets that go through the rounds side by side take little more time
// than one.
template <class V, int Sets>
TORVANE_INLINE void chacha_rounds(V (&out)[Sets][16], const uint32_t st[16], uint32_t counter) {
  constexpr int L = int(sizeof(V) / 4);
  // The state in a local array whose address is never taken (every loop unrolled), so that it
  // lives in registers through the rounds.
  V x[Sets][16];
  V lanes;
#pragma GCC unroll 16
  for (int j = 0; j < L; ++j) lanes[j] = uint32_t(j);
#pragma GCC unroll 4
  for (int k = 0; k < Sets; ++k) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) x[k][i] = V{} + st[i];
    x[k][12] = lanes + (counter + L * uint32_t(k));
  }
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
      TORVANE_QR(x[k][0], x[k][5], x[k][10], x[k][15])
      TORVANE_QR(x[k][1], x[k][6], x[k][11], x[k][12])
      TORVANE_QR(x[k][2], x[k][7], x[k][8], x[k][13])
      TORVANE_QR(x[k][3], x[k][4], x[k][9], x[k][14])
    }
  }
#pragma GCC unroll 4
  for (int k = 0; k < Sets; ++k) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) out[k][i] = x[k][i] + (i == 12 ? lanes + (counter + L * uint32_t(k)) : V{} + st[i]);
  }
}

// The 16 blocks of one set of 16 lanes, 1,024 bytes.
TORVANE_AVX512F inline void store_set(uint8_t* out, const V16 (&x)[16]) {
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

// The 8 blocks of one set of 8 lanes, 512 bytes: words 0..7 and 8..15 transposed apart.
TORVANE_AVX2 inline void store_set(uint8_t* out, const V8 (&x)[16]) {
  for (int half = 0; half < 2; ++half) {
    __m256i a[8], b[8];
    for (int i = 0; i < 8; ++i) a[i] = __m256i(x[8 * half + i]);
    for (int i = 0; i < 8; i += 2) {
      b[i] = _mm256_unpacklo_epi32(a[i], a[i + 1]);
      b[i + 1] = _mm256_unpackhi_epi32(a[i], a[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
      a[i] = _mm256_unpacklo_epi64(b[i], b[i + 2]);
      a[i + 1] = _mm256_unpackhi_epi64(b[i], b[i + 2]);
      a[i + 2] = _mm256_unpacklo_epi64(b[i + 1], b[i + 3]);
      a[i + 3] = _mm256_unpackhi_epi64(b[i + 1], b[i + 3]);
    }
    // a[4g + k], 128-bit half l: words 4g..4g+3 (of this half) of block 4l + k.
    uint8_t* o = out + 32 * half;
    for (int k = 0; k < 4; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 64 * k), _mm256_permute2x128_si256(a[k], a[4 + k], 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 64 * (4 + k)),
                          _mm256_permute2x128_si256(a[k], a[4 + k], 0x31));
    }
  }
}

template <class V, int Sets>
TORVANE_INLINE void keystream_sets(uint8_t* out, const uint32_t st[16], uint32_t counter) {
  V x[Sets][16];
  chacha_rounds<V, Sets>(x, st, counter);
  for (int k = 0; k < Sets; ++k) store_set(out + 64 * (sizeof(V) / 4) * k, x[k]);
}

// dst = src ^ ks over fewer than 64 bytes, a word at a time.
inline void xor_short(uint8_t* dst, const uint8_t* src, const uint8_t* ks, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) store_le64(dst + i, load_le64(src + i) ^ load_le64(ks + i));
  for (; i < n; ++i) dst[i] = uint8_t(src[i] ^ ks[i]);
}

// Poly1305 in radix 2^44 (limbs of 44, 44 and 42 bits, kept partly reduced): a few blocks one
// at a time in scalar code, longer runs in the lanes of 52-bit multiply-adds.
using u128 = unsigned __int128;
constexpr uint64_t kMask44 = (uint64_t(1) << 44) - 1, kMask42 = (uint64_t(1) << 42) - 1;
struct Limbs {
  uint64_t v[3] = {0, 0, 0};
};

// Carries of a product's sums into limbs below 2^44, 2^44 + 2^14 and 2^42.
inline Limbs carry(u128 d0, u128 d1, u128 d2) {
  Limbs o;
  uint64_t c = uint64_t(d0 >> 44);
  o.v[0] = uint64_t(d0) & kMask44;
  d1 += c;
  c = uint64_t(d1 >> 44);
  o.v[1] = uint64_t(d1) & kMask44;
  d2 += c;
  c = uint64_t(d2 >> 42);
  o.v[2] = uint64_t(d2) & kMask42;
  o.v[0] += c * 5;
  c = o.v[0] >> 44;
  o.v[0] &= kMask44;
  o.v[1] += c;
  return o;
}

// h * r mod 2^130 - 5: 2^132 is 20 there.
inline Limbs mul(const Limbs& h, const Limbs& r) {
  const uint64_t s1 = r.v[1] * 20, s2 = r.v[2] * 20;
  const u128 d0 = u128(h.v[0]) * r.v[0] + u128(h.v[1]) * s2 + u128(h.v[2]) * s1;
  const u128 d1 = u128(h.v[0]) * r.v[1] + u128(h.v[1]) * r.v[0] + u128(h.v[2]) * s2;
  const u128 d2 = u128(h.v[0]) * r.v[2] + u128(h.v[1]) * r.v[1] + u128(h.v[2]) * r.v[0];
  return carry(d0, d1, d2);
}

// A full 16-byte block with its 2^128 bit.
inline void add_block(Limbs& h, const uint8_t* m) {
  const uint64_t t0 = load_le64(m), t1 = load_le64(m + 8);
  h.v[0] += t0 & kMask44;
  h.v[1] += ((t0 >> 44) | (t1 << 20)) & kMask44;
  h.v[2] += (t1 >> 24) | (uint64_t(1) << 40);
}

// Three limbs in 8 lanes.
struct Lanes {
  __m512i l0, l1, l2;
};

// h * r + a lane by lane, carried as `carry` does (a high half counts 2^52: 2^8 of a 2^44 limb,
// 2^10 of the 2^42 top one).
TORVANE_IFMA inline Lanes mul_add(const Lanes& h, const Lanes& r, const Lanes& a) {
  const __m512i m44 = _mm512_set1_epi64(int64_t(kMask44)), m42 = _mm512_set1_epi64(int64_t(kMask42));
  const __m512i zero = _mm512_setzero_si512();
  const __m512i s1 = _mm512_add_epi64(_mm512_slli_epi64(r.l1, 4), _mm512_slli_epi64(r.l1, 2));
  const __m512i s2 = _mm512_add_epi64(_mm512_slli_epi64(r.l2, 4), _mm512_slli_epi64(r.l2, 2));
  __m512i d0l = _mm512_madd52lo_epu64(a.l0, h.l0, r.l0), d0h = _mm512_madd52hi_epu64(zero, h.l0, r.l0);
  __m512i d1l = _mm512_madd52lo_epu64(a.l1, h.l0, r.l1), d1h = _mm512_madd52hi_epu64(zero, h.l0, r.l1);
  __m512i d2l = _mm512_madd52lo_epu64(a.l2, h.l0, r.l2), d2h = _mm512_madd52hi_epu64(zero, h.l0, r.l2);
  d0l = _mm512_madd52lo_epu64(d0l, h.l1, s2), d0h = _mm512_madd52hi_epu64(d0h, h.l1, s2);
  d1l = _mm512_madd52lo_epu64(d1l, h.l1, r.l0), d1h = _mm512_madd52hi_epu64(d1h, h.l1, r.l0);
  d2l = _mm512_madd52lo_epu64(d2l, h.l1, r.l1), d2h = _mm512_madd52hi_epu64(d2h, h.l1, r.l1);
  d0l = _mm512_madd52lo_epu64(d0l, h.l2, s1), d0h = _mm512_madd52hi_epu64(d0h, h.l2, s1);
  d1l = _mm512_madd52lo_epu64(d1l, h.l2, s2), d1h = _mm512_madd52hi_epu64(d1h, h.l2, s2);
  d2l = _mm512_madd52lo_epu64(d2l, h.l2, r.l0), d2h = _mm512_madd52hi_epu64(d2h, h.l2, r.l0);
  Lanes o;
  __m512i c = _mm512_add_epi64(_mm512_srli_epi64(d0l, 44), _mm512_slli_epi64(d0h, 8));
  o.l0 = _mm512_and_si512(d0l, m44);
  d1l = _mm512_add_epi64(d1l, c);
  c = _mm512_add_epi64(_mm512_srli_epi64(d1l, 44), _mm512_slli_epi64(d1h, 8));
  o.l1 = _mm512_and_si512(d1l, m44);
  d2l = _mm512_add_epi64(d2l, c);
  c = _mm512_add_epi64(_mm512_srli_epi64(d2l, 42), _mm512_slli_epi64(d2h, 10));
  o.l2 = _mm512_and_si512(d2l, m42);
  o.l0 = _mm512_add_epi64(o.l0, _mm512_add_epi64(c, _mm512_slli_epi64(c, 2)));
  c = _mm512_srli_epi64(o.l0, 44);
  o.l0 = _mm512_and_si512(o.l0, m44);
  o.l1 = _mm512_add_epi64(o.l1, c);
  return o;
}

// Blocks v .. v + 7 of those at `p` as limbs with their 2^128 bit; the ones before p (v < 0)
// are left out as zeros without it, which a run can begin with: they add nothing, and the sum
// so far goes into the lane of the first real block.
TORVANE_IFMA inline Lanes load_blocks(const uint8_t* p, ptrdiff_t v) {
  const __m512i m44 = _mm512_set1_epi64(int64_t(kMask44));
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  const uint8_t* q = p + 16 * v;
  __m512i x, y;
  __mmask8 present = 0xff;
  if (v < 0) {
    const unsigned skip = unsigned(-v);  // blocks, at most 8
    present = __mmask8(0xff << skip);
    const __mmask16 qwords = __mmask16(0xffff << (2 * skip));
    x = _mm512_maskz_loadu_epi64(__mmask8(qwords), q);
    y = _mm512_maskz_loadu_epi64(__mmask8(qwords >> 8), q + 64);
  } else {
    x = _mm512_loadu_si512(q);
    y = _mm512_loadu_si512(q + 64);
  }
  const __m512i lo = _mm512_permutex2var_epi64(x, even, y), hi = _mm512_permutex2var_epi64(x, odd, y);
  Lanes m;
  m.l0 = _mm512_and_si512(lo, m44);
  m.l1 = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), m44);
  m.l2 = _mm512_mask_or_epi64(_mm512_srli_epi64(hi, 24), present, _mm512_srli_epi64(hi, 24),
                              _mm512_set1_epi64(int64_t(1) << 40));
  return m;
}

struct Poly44 {
  Limbs r, h;
  alignas(64) uint64_t pw[3][16] = {};  // limb, lane k: r^(k + 1)
  uint64_t pad0 = 0, pad1 = 0;
  bool powers = false;

  explicit Poly44(const uint8_t key[32]) {
    const uint64_t t0 = load_le64(key), t1 = load_le64(key + 8);
    r.v[0] = t0 & 0xffc0fffffffull;
    r.v[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffffull;
    r.v[2] = (t1 >> 24) & 0x00ffffffc0full;
    pad0 = load_le64(key + 16);
    pad1 = load_le64(key + 24);
  }
  ~Poly44() {
    sodium_memzero(pw, sizeof pw);
    sodium_memzero(&r, sizeof r);
    sodium_memzero(&h, sizeof h);
    pad0 = pad1 = 0;
  }

  void scalar(const uint8_t* p, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) {
      add_block(h, p + 16 * i);
      h = mul(h, r);
    }
  }

  // r^1 .. r^8 in `low`, r^9 .. r^16 in `high`, lane k: r^(k + 1); each step multiplies the
  // known ones by the highest of them and moves the products up beside them.
  TORVANE_IFMA void make_powers(Lanes& low, Lanes& high) {
    const __m512i zero = _mm512_setzero_si512();
    const Lanes none{zero, zero, zero};
    low = {_mm512_maskz_set1_epi64(1, int64_t(r.v[0])), _mm512_maskz_set1_epi64(1, int64_t(r.v[1])),
           _mm512_maskz_set1_epi64(1, int64_t(r.v[2]))};
    auto top = [](const Lanes& x, int k) TORVANE_IFMA {
      const __m512i at = _mm512_set1_epi64(k - 1);
      return Lanes{_mm512_permutexvar_epi64(at, x.l0), _mm512_permutexvar_epi64(at, x.l1),
                   _mm512_permutexvar_epi64(at, x.l2)};
    };
    auto step = [&](auto k) TORVANE_IFMA {
      const Lanes up = mul_add(low, top(low, k), none);  // lanes k.. of `low` are zero, so are up's
      low.l0 = _mm512_or_si512(low.l0, _mm512_alignr_epi64(up.l0, zero, 8 - k));
      low.l1 = _mm512_or_si512(low.l1, _mm512_alignr_epi64(up.l1, zero, 8 - k));
      low.l2 = _mm512_or_si512(low.l2, _mm512_alignr_epi64(up.l2, zero, 8 - k));
    };
    step(std::integral_constant<int, 1>());
    step(std::integral_constant<int, 2>());
    step(std::integral_constant<int, 4>());
    high = mul_add(low, top(low, 8), none);
  }

  // h = h * r^n + the sum of the n blocks, the vector way for 16 or more: two accumulators of 8
  // lanes step by r^16 over runs of 16 blocks, the first run led by zero blocks to make up 16.
  TORVANE_IFMA void blocks(const uint8_t* p, size_t n) {
    if (n < 16) {
      scalar(p, n);
      return;
    }
    Lanes low, high;
    if (powers) {
      low = {_mm512_loadu_si512(pw[0]), _mm512_loadu_si512(pw[1]), _mm512_loadu_si512(pw[2])};
      high = {_mm512_loadu_si512(pw[0] + 8), _mm512_loadu_si512(pw[1] + 8), _mm512_loadu_si512(pw[2] + 8)};
    } else {
      make_powers(low, high);
      const __m512i* both[2][3] = {{&low.l0, &low.l1, &low.l2}, {&high.l0, &high.l1, &high.l2}};
      for (int half = 0; half < 2; ++half)
        for (int i = 0; i < 3; ++i) _mm512_storeu_si512(pw[i] + 8 * half, *both[half][i]);
      powers = true;
    }
    const ptrdiff_t lead = ptrdiff_t((16 - n % 16) % 16);
    Lanes a = load_blocks(p, -lead), b = load_blocks(p, 8 - lead);
    // The sum so far goes with the first block.
    const __mmask8 at = __mmask8(1u << (lead % 8));
    Lanes& first = lead < 8 ? a : b;
    first.l0 = _mm512_mask_add_epi64(first.l0, at, first.l0, _mm512_set1_epi64(int64_t(h.v[0])));
    first.l1 = _mm512_mask_add_epi64(first.l1, at, first.l1, _mm512_set1_epi64(int64_t(h.v[1])));
    first.l2 = _mm512_mask_add_epi64(first.l2, at, first.l2, _mm512_set1_epi64(int64_t(h.v[2])));
    const __m512i last = _mm512_set1_epi64(7);
    const Lanes r16{_mm512_permutexvar_epi64(last, high.l0), _mm512_permutexvar_epi64(last, high.l1),
                    _mm512_permutexvar_epi64(last, high.l2)};
    for (ptrdiff_t v = 16 - lead; v < ptrdiff_t(n); v += 16) {
      a = mul_add(a, r16, load_blocks(p, v));
      b = mul_add(b, r16, load_blocks(p, v + 8));
    }
    // Lane j of a times r^(16 - j), of b times r^(8 - j).
    const __m512i rev = _mm512_setr_epi64(7, 6, 5, 4, 3, 2, 1, 0);
    auto reversed = [&](const Lanes& x) TORVANE_IFMA {
      return Lanes{_mm512_permutexvar_epi64(rev, x.l0), _mm512_permutexvar_epi64(rev, x.l1),
                   _mm512_permutexvar_epi64(rev, x.l2)};
    };
    const Lanes none{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    a = mul_add(a, reversed(high), none);
    b = mul_add(b, reversed(low), none);
    const u128 d0 = uint64_t(_mm512_reduce_add_epi64(_mm512_add_epi64(a.l0, b.l0)));
    const u128 d1 = uint64_t(_mm512_reduce_add_epi64(_mm512_add_epi64(a.l1, b.l1)));
    const u128 d2 = uint64_t(_mm512_reduce_add_epi64(_mm512_add_epi64(a.l2, b.l2)));
    h = carry(d0, d1, d2);
  }

  void finish(uint8_t tag[16]) {
    uint64_t h0 = h.v[0], h1 = h.v[1], h2 = h.v[2], c;
    // Fully carried, then h - p taken when it does not borrow.
    c = h1 >> 44, h1 &= kMask44, h2 += c;
    c = h2 >> 42, h2 &= kMask42, h0 += c * 5;
    c = h0 >> 44, h0 &= kMask44, h1 += c;
    c = h1 >> 44, h1 &= kMask44, h2 += c;
    c = h2 >> 42, h2 &= kMask42, h0 += c * 5;
    c = h0 >> 44, h0 &= kMask44, h1 += c;
    uint64_t g0 = h0 + 5;
    c = g0 >> 44, g0 &= kMask44;
    uint64_t g1 = h1 + c;
    c = g1 >> 44, g1 &= kMask44;
    uint64_t g2 = h2 + c - (uint64_t(1) << 42);
    const uint64_t take_g = (g2 >> 63) - 1;  // all ones when h >= p
    h0 = (h0 & ~take_g) | (g0 & take_g);
    h1 = (h1 & ~take_g) | (g1 & take_g);
    h2 = (h2 & ~take_g) | (g2 & take_g);
    // + the pad, mod 2^128.
    h0 += pad0 & kMask44;
    c = h0 >> 44, h0 &= kMask44;
    h1 += (((pad0 >> 44) | (pad1 << 20)) & kMask44) + c;
    c = h1 >> 44, h1 &= kMask44;
    h2 += (pad1 >> 24) + c;
    h2 &= kMask42;
    const uint64_t lo = h0 | (h1 << 44), hi = (h1 >> 20) | (h2 << 24);
    store_le64(tag, lo);
    store_le64(tag + 8, hi);
  }
};

// Poly1305 in radix 2^26 (five limbs), for CPUs without the 52-bit multiply-adds: a few blocks
// one at a time in scalar code, longer runs in lanes of 64 bits (8 with AVX-512, 4 with AVX2)
// of 32 x 32-bit products.
constexpr uint64_t kMask26 = (uint64_t(1) << 26) - 1;
struct Limbs26 {
  uint64_t v[5] = {0, 0, 0, 0, 0};
};

// Carries of a product's sums into limbs below 2^26 (the second one 2^26 + 2^11).
template <class T>
TORVANE_INLINE void carry26(T (&d)[5], T (&o)[5]) {
  T c = d[0] >> 26;
  o[0] = d[0] & kMask26;
#pragma GCC unroll 4
  for (int i = 1; i < 5; ++i) {
    d[i] += c;
    c = d[i] >> 26;
    o[i] = d[i] & kMask26;
  }
  o[0] += c * 5;
  c = o[0] >> 26;
  o[0] &= kMask26;
  o[1] += c;
}

// The same for the lanes, in three steps of two carries side by side rather than six in a row:
// limbs below 2^26 but the second and fifth (2^26 + 2^11).
template <class T>
TORVANE_INLINE void carry26_wide(T (&d)[5], T (&o)[5]) {
  T c0 = d[0] >> 26, c3 = d[3] >> 26;
  d[0] &= kMask26, d[3] &= kMask26;
  d[1] += c0, d[4] += c3;
  T c1 = d[1] >> 26, c4 = d[4] >> 26;
  d[1] &= kMask26, d[4] &= kMask26;
  d[2] += c1, d[0] += c4 * 5;
  T c2 = d[2] >> 26;
  c0 = d[0] >> 26;
  o[2] = d[2] & kMask26, o[0] = d[0] & kMask26;
  o[3] = d[3] + c2, o[1] = d[1] + c0;
  c3 = o[3] >> 26;
  o[3] &= kMask26;
  o[4] = d[4] + c3;
}

// d = h * r (uncarried) mod 2^130 - 5, with s = 5 r: 2^130 is 5 there. `mul` takes two
// values below 2^32 to their 64-bit product.
template <class T, class Mul>
TORVANE_INLINE void product26(T (&d)[5], const T (&h)[5], const T (&r)[5], const T (&s)[5], Mul mul) {
  d[0] = mul(h[0], r[0]) + mul(h[1], s[4]) + mul(h[2], s[3]) + mul(h[3], s[2]) + mul(h[4], s[1]);
  d[1] = mul(h[0], r[1]) + mul(h[1], r[0]) + mul(h[2], s[4]) + mul(h[3], s[3]) + mul(h[4], s[2]);
  d[2] = mul(h[0], r[2]) + mul(h[1], r[1]) + mul(h[2], r[0]) + mul(h[3], s[4]) + mul(h[4], s[3]);
  d[3] = mul(h[0], r[3]) + mul(h[1], r[2]) + mul(h[2], r[1]) + mul(h[3], r[0]) + mul(h[4], s[4]);
  d[4] = mul(h[0], r[4]) + mul(h[1], r[3]) + mul(h[2], r[2]) + mul(h[3], r[1]) + mul(h[4], r[0]);
}

inline Limbs26 mul26(const Limbs26& h, const Limbs26& r) {
  uint64_t s[5], d[5];
  for (int i = 0; i < 5; ++i) s[i] = r.v[i] * 5;
  product26(d, h.v, r.v, s, [](uint64_t a, uint64_t b) { return a * b; });
  Limbs26 o;
  carry26(d, o.v);
  return o;
}

// 16 bytes as limbs, with `top` as bit 128.
template <class T>
TORVANE_INLINE void split26(T (&l)[5], T t0, T t1, T top) {
  l[0] = t0 & kMask26;
  l[1] = (t0 >> 26) & kMask26;
  l[2] = ((t0 >> 52) | (t1 << 12)) & kMask26;
  l[3] = (t1 >> 14) & kMask26;
  l[4] = (t1 >> 40) | top;
}

typedef uint64_t Q8 __attribute__((vector_size(64)));
typedef uint64_t Q4 __attribute__((vector_size(32)));

// The low 32 bits of each lane of a times those of b, in 64 bits (vpmuludq, whose width
// follows the operands').
struct MulEven {
  template <class Q>
  TORVANE_INLINE Q operator()(Q a, Q b) const {
    Q r;
    asm("vpmuludq %2, %1, %0" : "=v"(r) : "v"(a), "v"(b));
    return r;
  }
};

// Q's lanes, blocks one to a lane: l[i] lane j is limb i of block j of those at p.
template <class Q>
TORVANE_INLINE void load_lanes26(Q (&l)[5], const uint8_t* p) {
  constexpr int L = int(sizeof(Q) / 8);
  Q x, y;
  std::memcpy(&x, p, sizeof x);
  std::memcpy(&y, p + sizeof x, sizeof y);
  Q lo, hi;
  if constexpr (L == 8) {
    lo = __builtin_shuffle(x, y, Q{0, 2, 4, 6, 8, 10, 12, 14});
    hi = __builtin_shuffle(x, y, Q{1, 3, 5, 7, 9, 11, 13, 15});
  } else {
    lo = __builtin_shuffle(x, y, Q{0, 2, 4, 6});
    hi = __builtin_shuffle(x, y, Q{1, 3, 5, 7});
  }
  split26(l, lo, hi, Q{} + (uint64_t(1) << 24));
}

template <class Q>
struct Poly26 {
  static constexpr int L = int(sizeof(Q) / 8);
  Limbs26 r, h;
  Limbs26 pw[L];  // r^1 .. r^L
  uint64_t pad0 = 0, pad1 = 0;
  bool powers = false;

  explicit Poly26(const uint8_t key[32]) {
    const uint64_t t0 = load_le64(key) & 0x0ffffffc0fffffffull, t1 = load_le64(key + 8) & 0x0ffffffc0ffffffcull;
    split26(r.v, t0, t1, uint64_t(0));
    pad0 = load_le64(key + 16);
    pad1 = load_le64(key + 24);
  }
  ~Poly26() {
    sodium_memzero(pw, sizeof pw);
    sodium_memzero(&r, sizeof r);
    sodium_memzero(&h, sizeof h);
    pad0 = pad1 = 0;
  }

  void scalar(const uint8_t* p, size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) {
      uint64_t m[5];
      split26(m, load_le64(p + 16 * i), load_le64(p + 16 * i + 8), uint64_t(1) << 24);
#pragma GCC unroll 8
      for (int k = 0; k < 5; ++k) h.v[k] += m[k];
      h = mul26(h, r);
    }
  }

  // h = h * r^n + the sum of the n blocks: a lead of n mod L blocks one at a time, then L lanes
  // that each step by r^L, lane j ending times r^(L - j).
  TORVANE_INLINE void blocks(const uint8_t* p, size_t n) {
    const size_t lead = n < 2 * L ? n : n % L;
    scalar(p, lead);
    p += 16 * lead;
    n -= lead;
    if (n == 0) return;
    if (!powers) {
      // In radix 2^44, whose products take 9 multiplications rather than 25.
      Limbs r44, x;
      const uint64_t t0 = r.v[0] | (r.v[1] << 26) | (r.v[2] << 52),
                     t1 = (r.v[2] >> 12) | (r.v[3] << 14) | (r.v[4] << 40);
      r44.v[0] = t0 & kMask44;
      r44.v[1] = ((t0 >> 44) | (t1 << 20)) & kMask44;
      r44.v[2] = t1 >> 24;
      pw[0] = r;
      x = r44;
#pragma GCC unroll 8
      for (int k = 1; k < L; ++k) {
        x = mul(x, r44);
        // Back in radix 2^26, not reduced: the top limb may pass 2^26 a little.
        const u128 low = u128(x.v[0]) + (u128(x.v[1]) << 44);
        const uint64_t lo = uint64_t(low);
        const u128 high = (low >> 64) + (u128(x.v[2]) << 24);
        pw[k].v[0] = lo & kMask26;
        pw[k].v[1] = (lo >> 26) & kMask26;
        pw[k].v[2] = ((lo >> 52) | (uint64_t(high) << 12)) & kMask26;
        pw[k].v[3] = (uint64_t(high) >> 14) & kMask26;
        pw[k].v[4] = uint64_t(high >> 40);
      }
      sodium_memzero(&x, sizeof x);
      sodium_memzero(&r44, sizeof r44);
      powers = true;
    }
    const MulEven mul;
    Q rl[5], sl[5], a[5], m[5], d[5];
#pragma GCC unroll 8
    for (int i = 0; i < 5; ++i) {
      rl[i] = Q{} + pw[L - 1].v[i];
      sl[i] = rl[i] * 5;
    }
    load_lanes26(a, p);
#pragma GCC unroll 8
    for (int i = 0; i < 5; ++i) a[i] += Q{h.v[i]};  // into lane 0
    for (size_t v = L; v < n; v += L) {
      product26(d, a, rl, sl, mul);
      carry26_wide(d, a);
      load_lanes26(m, p + 16 * v);
#pragma GCC unroll 8
      for (int i = 0; i < 5; ++i) a[i] += m[i];
    }
#pragma GCC unroll 8
    for (int i = 0; i < 5; ++i) {
      // Whole vectors through memory: lanes set one at a time keep the rest out of registers.
      uint64_t lanes[L];
#pragma GCC unroll 8
      for (int j = 0; j < L; ++j) lanes[j] = pw[L - 1 - j].v[i];
      std::memcpy(&rl[i], lanes, sizeof lanes);
      sl[i] = rl[i] * 5;
    }
    product26(d, a, rl, sl, mul);
    uint64_t sum[5];
#pragma GCC unroll 8
    for (int i = 0; i < 5; ++i) {
      uint64_t lanes[L];
      std::memcpy(lanes, &d[i], sizeof lanes);
      sum[i] = 0;
#pragma GCC unroll 8
      for (int j = 0; j < L; ++j) sum[i] += lanes[j];
    }
    carry26(sum, h.v);
  }

  void finish(uint8_t tag[16]) {
    uint64_t t[5], g[5], c;
    for (int i = 0; i < 5; ++i) t[i] = h.v[i];
    // Fully carried (t[1] may still reach 2^26), then t - p taken when it does not borrow.
    for (int pass = 0; pass < 2; ++pass) {
      c = t[1] >> 26, t[1] &= kMask26, t[2] += c;
      c = t[2] >> 26, t[2] &= kMask26, t[3] += c;
      c = t[3] >> 26, t[3] &= kMask26, t[4] += c;
      c = t[4] >> 26, t[4] &= kMask26, t[0] += c * 5;
      c = t[0] >> 26, t[0] &= kMask26, t[1] += c;
    }
    c = 5;
    for (int i = 0; i < 4; ++i) {
      g[i] = t[i] + c;
      c = g[i] >> 26;
      g[i] &= kMask26;
    }
    g[4] = t[4] + c - (uint64_t(1) << 26);
    const uint64_t take_g = (g[4] >> 63) - 1;  // all ones when t >= p
    for (int i = 0; i < 5; ++i) t[i] = (t[i] & ~take_g) | (g[i] & take_g);
    // The sum of the limbs (t[1] may hold a carry) plus the pad, mod 2^128.
    u128 v = u128(t[0]) + (u128(t[1]) << 26) + (u128(t[2]) << 52) + (u128(t[3]) << 78) + (u128(t[4]) << 104);
    v += (u128(pad1) << 64) | pad0;
    store_le64(tag, uint64_t(v));
    store_le64(tag + 8, uint64_t(v >> 64));
  }
};

// The AEAD's tag: Poly1305 over `ad` and the cipher text, each padded to 16 bytes, and their
// lengths.
template <class Poly>
TORVANE_INLINE void poly_tag(uint8_t tag[16], const uint8_t poly_key[32], std::span<const uint8_t> ad, const uint8_t* c,
                             size_t n) {
  Poly poly(poly_key);
  uint8_t last[32] = {};
  if (!ad.empty()) {
    poly.blocks(ad.data(), ad.size() / 16);
    if (ad.size() % 16) {
      std::memcpy(last, ad.data() + ad.size() / 16 * 16, ad.size() % 16);
      poly.scalar(last, 1);
    }
  }
  poly.blocks(c, n / 16);
  const size_t rest = n % 16;
  std::memset(last, 0, sizeof last);
  std::memcpy(last, c + n / 16 * 16, rest);
  const size_t at = rest ? 16 : 0;
  store_le64(last + at, ad.size());
  store_le64(last + at + 8, n);
  poly.scalar(last, at / 16 + 1);
  poly.finish(tag);
  sodium_memzero(last, sizeof last);
}

template <class Poly>
TORVANE_INLINE void poly_blocks(uint8_t tag[16], const uint8_t key[32], std::span<const uint8_t> blocks) {
  Poly poly(key);
  poly.blocks(blocks.data(), blocks.size() / 16);
  poly.finish(tag);
}

// One target's pieces of the construction: keystream blocks, at most kChunk at a time (whole
// sets of its lanes are computed, so its buffer holds kChunk blocks), the xor of data with
// keystream, the AEAD's tag and a plain Poly1305.
struct Ifma {
  static constexpr size_t kChunk = 32;
  TORVANE_IFMA static void keystream(uint8_t* ks, const uint32_t st[16], uint32_t first, size_t count) {
    if (count > 16)
      keystream_sets<V16, 2>(ks, st, first);
    else
      keystream_sets<V16, 1>(ks, st, first);
  }
  TORVANE_IFMA static void xor_bytes(uint8_t* dst, const uint8_t* src, const uint8_t* ks, size_t n) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64)
      _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(src + i), _mm512_loadu_si512(ks + i)));
    if (i < n) {
      const __mmask64 m = _bzhi_u64(~uint64_t(0), unsigned(n - i));
      _mm512_mask_storeu_epi8(dst + i, m,
                              _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, src + i),
                                               _mm512_maskz_loadu_epi8(m, ks + i)));
    }
  }
  TORVANE_IFMA static void tag(uint8_t tag[16], const uint8_t key[32], std::span<const uint8_t> ad, const uint8_t* c,
                               size_t n) {
    poly_tag<Poly44>(tag, key, ad, c, n);
  }
  TORVANE_IFMA static void poly1305(uint8_t tag[16], const uint8_t key[32], std::span<const uint8_t> blocks) {
    poly_blocks<Poly44>(tag, key, blocks);
  }
};

struct Avx512 {
  static constexpr size_t kChunk = 32;
  TORVANE_AVX512F static void keystream(uint8_t* ks, const uint32_t st[16], uint32_t first, size_t count) {
    if (count > 16)
      keystream_sets<V16, 2>(ks, st, first);
    else
      keystream_sets<V16, 1>(ks, st, first);
  }
  TORVANE_AVX512F static void xor_bytes(uint8_t* dst, const uint8_t* src, const uint8_t* ks, size_t n) {
    size_t i = 0;
    for (; i + 64 <= n; i += 64)
      _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(src + i), _mm512_loadu_si512(ks + i)));
    xor_short(dst + i, src + i, ks + i, n - i);
  }
  TORVANE_AVX512F static void tag(uint8_t tag[16], const uint8_t key[32], std::span<const uint8_t> ad, const uint8_t* c,
                                  size_t n) {
    poly_tag<Poly26<Q8>>(tag, key, ad, c, n);
  }
  TORVANE_AVX512F static void poly1305(uint8_t tag[16], const uint8_t key[32], std::span<const uint8_t> blocks) {
    poly_blocks<Poly26<Q8>>(tag, key, blocks);
  }
};

struct Avx2 {
  static constexpr size_t kChunk = 16;
  TORVANE_AVX2 static void keystream(uint8_t* ks, const uint32_t st[16], uint32_t first, size_t count) {
    // One set at a time: two would not fit the 16 registers.
    keystream_sets<V8, 1>(ks, st, first);
    if (count > 8) keystream_sets<V8, 1>(ks + 512, st, first + 8);
  }
  TORVANE_AVX2 static void xor_bytes(uint8_t* dst, const uint8_t* src, const uint8_t* ks, size_t n) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ks + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, b));
    }
    xor_short(dst + i, src + i, ks + i, n - i);
  }
  TORVANE_AVX2 static void tag(uint8_t tag[16], const uint8_t key[32], std::span<const uint8_t> ad, const uint8_t* c,
                               size_t n) {
    poly_tag<Poly26<Q4>>(tag, key, ad, c, n);
  }
  TORVANE_AVX2 static void poly1305(uint8_t tag[16], const uint8_t key[32], std::span<const uint8_t> blocks) {
    poly_blocks<Poly26<Q4>>(tag, key, blocks);
  }
};

// `head` then `tail` xored with the keystream from block 1 on into out[0, n), the one-time
// key from block 0. Sealing (`expected` null) puts the tag after the cipher text; opening checks
// the tag over the cipher text in `head` first and writes nothing when it is wrong.
template <class B>
bool crypt(uint8_t* out, const uint32_t st[16], std::span<const uint8_t> head, std::span<const uint8_t> tail,
           std::span<const uint8_t> ad, const uint8_t* expected) {
  constexpr size_t kChunk = B::kChunk;
  alignas(64) uint8_t ks[64 * kChunk];
  uint8_t poly_key[32];
  const size_t h = head.size(), n = h + tail.size();
  const size_t nblocks = 1 + (n + 63) / 64;
  bool ok = true;
  for (size_t b = 0; b < nblocks; b += kChunk) {
    const size_t count = std::min(kChunk, nblocks - b);
    B::keystream(ks, st, uint32_t(b), count);
    if (b == 0) {
      std::memcpy(poly_key, ks, 32);
      sodium_memzero(ks, 64);
      if (expected) {
        uint8_t tag[16];
        B::tag(tag, poly_key, ad, head.data(), n);
        ok = crypto_verify_16(tag, expected) == 0;
        if (!ok) break;
      }
    }
    // Data byte i takes stream byte 64 + i.
    const size_t from = b == 0 ? 0 : 64 * b - 64, to = std::min(n, 64 * (b + count) - 64);
    const uint8_t* k = ks + (from + 64 - 64 * b);
    if (from < h) B::xor_bytes(out + from, head.data() + from, k, std::min(to, h) - from);
    if (to > h) {
      const size_t s = std::max(from, h);
      B::xor_bytes(out + s, tail.data() + (s - h), k + (s - from), to - s);
    }
  }
  if (ok && !expected) B::tag(out + n, poly_key, ad, out, n);
  sodium_memzero(ks, sizeof ks);
  sodium_memzero(poly_key, sizeof poly_key);
  return ok;
}

template <class B>
void chacha20_with(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, size_t blocks) {
  uint32_t st[16];
  load_state(st, key, nonce);
  alignas(64) uint8_t ks[64 * B::kChunk];
  for (size_t b = 0; b < blocks; b += B::kChunk) {
    const size_t count = std::min(B::kChunk, blocks - b);
    B::keystream(ks, st, counter + uint32_t(b), count);
    std::memcpy(out + 64 * b, ks, 64 * count);
  }
  sodium_memzero(st, sizeof st);
}

template <class B>
void seal_with(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> head,
               std::span<const uint8_t> tail, std::span<const uint8_t> ad) {
  uint32_t st[16];
  load_state(st, key, nonce);
  crypt<B>(out, st, head, tail, ad, nullptr);
  sodium_memzero(st, sizeof st);
}

template <class B>
bool open_with(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> sealed,
               std::span<const uint8_t> ad) {
  if (sealed.size() < 16) return false;
  const size_t n = sealed.size() - 16;
  uint32_t st[16];
  load_state(st, key, nonce);
  const bool ok = crypt<B>(out, st, sealed.first(n), {}, ad, sealed.data() + n);
  sodium_memzero(st, sizeof st);
  return ok;
}

struct Impl {
  Path path;
  bool (*cpu_has)();
  void (*chacha20)(uint8_t*, const uint8_t*, const uint8_t*, uint32_t, size_t);
  void (*poly1305)(uint8_t*, const uint8_t*, std::span<const uint8_t>);
  void (*seal)(uint8_t*, const uint8_t*, const uint8_t*, std::span<const uint8_t>, std::span<const uint8_t>,
               std::span<const uint8_t>);
  bool (*open)(uint8_t*, const uint8_t*, const uint8_t*, std::span<const uint8_t>, std::span<const uint8_t>);
};

template <class B>
constexpr Impl impl_of(Path path, bool (*cpu_has)()) {
  return {path, cpu_has, chacha20_with<B>, B::poly1305, seal_with<B>, open_with<B>};
}

// Fastest first.
const Impl kImpls[] = {
    impl_of<Ifma>(Path::ifma,
                  [] {
                    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512ifma") &&
                           __builtin_cpu_supports("bmi2");
                  }),
    impl_of<Avx512>(Path::avx512, [] { return bool(__builtin_cpu_supports("avx512f")); }),
    impl_of<Avx2>(Path::avx2, [] { return bool(__builtin_cpu_supports("avx2")); }),
};

// Compares a sealing with libsodium's once, so that a CPU or library that misbehaves falls back.
bool agrees_with_reference(const Impl& impl) {
  uint8_t key[32], nonce[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, plain[1100], ours[1100 + 16], ref[1100 + 16];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = uint8_t(i * 13 + 1);
  for (size_t i = 0; i < sizeof plain; ++i) plain[i] = uint8_t(i * 7 + 3);
  const uint8_t ad[5] = {9, 8, 7, 6, 5};
  if (sodium_init() < 0) return false;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(ref, ref + sizeof plain, nullptr, plain, sizeof plain, ad,
                                                     sizeof ad, nullptr, nonce, key);
  impl.seal(ours, key, nonce, std::span<const uint8_t>(plain, 600), std::span<const uint8_t>(plain + 600, 500),
            std::span<const uint8_t>(ad));
  return std::memcmp(ours, ref, sizeof ours) == 0 &&
         impl.open(ours, key, nonce, std::span<const uint8_t>(ours), std::span<const uint8_t>(ad)) &&
         std::memcmp(ours, plain, sizeof plain) == 0;
}

struct Usable {
  std::array<const Impl*, std::size(kImpls)> impls{};
  std::array<Path, std::size(kImpls)> paths{};
  size_t count = 0;
};

const Usable& usable() {
  static const Usable found = [] {
    Usable u;
    __builtin_cpu_init();
    for (const Impl& impl : kImpls)
      if (impl.cpu_has() && agrees_with_reference(impl)) {
        u.impls[u.count] = &impl;
        u.paths[u.count++] = impl.path;
      }
    return u;
  }();
  return found;
}

const Impl& best() { return *usable().impls[0]; }

const Impl& impl_for(Path p) {
  for (size_t i = 0; i < usable().count; ++i)
    if (usable().impls[i]->path == p) return *usable().impls[i];
  std::abort();  // a path this CPU cannot take
}

#endif

}  // namespace

const char* path_name(Path p) {
  switch (p) {
    case Path::ifma: return "avx512ifma";
    case Path::avx512: return "avx512f";
    case Path::avx2: return "avx2";
  }
  return "?";
}

std::span<const Path> paths() {
#ifdef TORVANE_CHACHA_X86
  return std::span<const Path>(usable().paths.data(), usable().count);
#else
  return {};
#endif
}

bool available() { return !paths().empty(); }

#ifdef TORVANE_CHACHA_X86
void chacha20_blocks(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, size_t blocks,
                     Path path) {
  impl_for(path).chacha20(out, key, nonce, counter, blocks);
}
void poly1305(uint8_t tag[16], const uint8_t key[32], std::span<const uint8_t> blocks, Path path) {
  impl_for(path).poly1305(tag, key, blocks);
}
void seal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> head,
          std::span<const uint8_t> tail, std::span<const uint8_t> ad, Path path) {
  impl_for(path).seal(out, key, nonce, head, tail, ad);
}
bool open(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> sealed,
          std::span<const uint8_t> ad, Path path) {
  return impl_for(path).open(out, key, nonce, sealed, ad);
}
void seal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> head,
          std::span<const uint8_t> tail, std::span<const uint8_t> ad) {
  best().seal(out, key, nonce, head, tail, ad);
}
bool open(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> sealed,
          std::span<const uint8_t> ad) {
  return best().open(out, key, nonce, sealed, ad);
}
#else
void chacha20_blocks(uint8_t*, const uint8_t*, const uint8_t*, uint32_t, size_t, Path) { std::abort(); }
void poly1305(uint8_t*, const uint8_t*, std::span<const uint8_t>, Path) { std::abort(); }
void seal(uint8_t*, const uint8_t*, const uint8_t*, std::span<const uint8_t>, std::span<const uint8_t>,
          std::span<const uint8_t>, Path) {
  std::abort();
}
bool open(uint8_t*, const uint8_t*, const uint8_t*, std::span<const uint8_t>, std::span<const uint8_t>, Path) {
  std::abort();
}
void seal(uint8_t*, const uint8_t*, const uint8_t*, std::span<const uint8_t>, std::span<const uint8_t>,
          std::span<const uint8_t>) {
  std::abort();
}
bool open(uint8_t*, const uint8_t*, const uint8_t*, std::span<const uint8_t>, std::span<const uint8_t>) {
  std::abort();
}
#endif

}  // namespace torvane::quenlet::wg::fast
