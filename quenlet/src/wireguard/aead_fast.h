#pragma once
// ChaCha20-Poly1305 (RFC 8439) for full-sized transport packets in the CPU's vector units: the
// keystream of a whole packet, its Poly1305 key block included, in passes of many blocks side
// by side, and Poly1305 over many blocks at a time. The library's AEAD computes the one-time
// key and a packet's last partial block in separate single-block passes, which cost a
// 1,400-byte packet as much time again as its bulk. Three paths, taken by what the CPU has:
// AVX-512 with its 52-bit multiply-adds, plain AVX-512 (16 ChaCha lanes, Poly1305 in 64-bit
// lanes of 26-bit limbs) and AVX2 (8 ChaCha lanes, 4 Poly1305 lanes).
#include <cstddef>
#include <cstdint>
#include <span>

namespace torvane::quenlet::wg::fast {

enum class Path { ifma, avx512, avx2 };
const char* path_name(Path p);

// The paths this CPU can take, fastest first (each checked once, with a sealing that must agree
// with libsodium's); seal and open without a path take the first.
std::span<const Path> paths();
bool available();

// `blocks` keystream blocks (64 bytes each) for the given key, nonce and first block counter.
void chacha20_blocks(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], uint32_t counter, size_t blocks,
                     Path path);

// Poly1305 of whole 16-byte blocks (a length not a multiple of 16 drops the rest).
void poly1305(uint8_t tag[16], const uint8_t key[32], std::span<const uint8_t> blocks, Path path);

// Sealing of `head` followed by `tail` (the plain text, `head` may lie at `out`) with `ad`:
// the cipher text to `out` and the tag after it.
void seal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> head,
          std::span<const uint8_t> tail, std::span<const uint8_t> ad);
void seal(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> head,
          std::span<const uint8_t> tail, std::span<const uint8_t> ad, Path path);
// Opening of `sealed` (tag last) with `ad` into `out` (may be the same place): false and
// nothing written when the tag is wrong.
bool open(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> sealed,
          std::span<const uint8_t> ad);
bool open(uint8_t* out, const uint8_t key[32], const uint8_t nonce[12], std::span<const uint8_t> sealed,
          std::span<const uint8_t> ad, Path path);

}  // namespace torvane::quenlet::wg::fast
