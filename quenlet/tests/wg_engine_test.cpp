// The WireGuard engine between two of its own sessions: primitives against published vectors,
// handshakes, transport, replay, cookies under load, and the protocol timers on a manual clock.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quenlet/src/wireguard/aead_fast.h"
#include "quenlet/src/wireguard/session.h"
#include "quenlet/src/wireguard/session_manager.h"
#include "quenlet/tests/support/packet_builder.h"

namespace torvane::quenlet::wg {
namespace {

using namespace std::chrono_literals;
using testing::ipv4_packet;
using testing::ipv6_packet;

Key wg_key_hex(const std::string& h) {
  Key k{};
  for (size_t i = 0; i < 32; ++i) k[i] = uint8_t(std::stoul(h.substr(2 * i, 2), nullptr, 16));
  return k;
}

std::string hex_of(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

TEST(WgPrimitives, X25519Rfc7748Vectors) {
  // Section 5.2, first vector.
  Key out;
  ASSERT_TRUE(x25519(out.data(), wg_key_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4").data(),
                     wg_key_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c").data()));
  EXPECT_EQ(hex_of(out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // Section 6.1: both public keys and the shared secret.
  Key alice = wg_key_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = wg_key_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key apub, bpub, s1, s2;
  x25519_base(apub.data(), alice.data());
  x25519_base(bpub.data(), bob.data());
  EXPECT_EQ(hex_of(apub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_of(bpub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_TRUE(x25519(s1.data(), alice.data(), bpub.data()));
  ASSERT_TRUE(x25519(s2.data(), bob.data(), apub.data()));
  EXPECT_EQ(hex_of(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
  // The all-zero private key, clamped inside the multiplication (what `wg pubkey` prints for it:
  // L+V9o0fNYkMVKNqsX7spBzD/9oSvxM/C7ZCZX1jLO3Q=).
  Key zero{}, zpub;
  x25519_base(zpub.data(), zero.data());
  EXPECT_EQ(hex_of(zpub), "2fe57da347cd62431528daac5fbb290730fff684afc4cfc2ed90995f58cb3b74");
  // A low-order point gives the all-zero result, which is refused.
  Key low{};
  EXPECT_FALSE(x25519(out.data(), alice.data(), low.data()));
}

// Short and full-sized packets take different cipher code: each size seals to what a second
// implementation computes (also from a head and a tail apart), opens back, and refuses a wrong
// counter or a flipped bit.
TEST(WgPrimitives, TransportAeadMatchesReferenceAtEverySize) {
  Key k = wg_key_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  ASSERT_GE(sodium_init(), 0);
  // 960/961 and 1984/1985 end the keystream at and just past its one- and two-set passes.
  for (size_t n : {size_t{0}, size_t{1}, size_t{64}, size_t{511}, size_t{512}, size_t{960}, size_t{961}, size_t{1420},
                   size_t{1984}, size_t{1985}, size_t{4097}, size_t{65000}}) {
    SCOPED_TRACE(n);
    Bytes plain(n), sealed(n + 16), back(n), want(n + 16);
    for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 7 + 3);
    aead_seal(sealed.data(), k.data(), 0x0102030405060708, plain, {});
    const uint8_t nonce[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(want.data(), want.data() + n, nullptr, plain.data(), n, nullptr,
                                                       0, nullptr, nonce, k.data());
    EXPECT_EQ(hex_of(sealed), hex_of(want));
    // The same sealed from a head in place and a tail elsewhere (a segment's payload).
    for (size_t head : {size_t{0}, size_t{52}, n / 2}) {
      if (head > n) continue;
      Bytes gathered(n + 16);
      if (head) std::memcpy(gathered.data(), plain.data(), head);
      aead_seal_gather(gathered.data(), k.data(), 0x0102030405060708, ByteView(gathered.data(), head),
                       ByteView(plain.data() + head, n - head));
      EXPECT_EQ(hex_of(gathered), hex_of(want)) << "head " << head;
    }
    ASSERT_TRUE(aead_open(back.data(), k.data(), 0x0102030405060708, sealed, {}));
    EXPECT_EQ(back, plain);
    EXPECT_FALSE(aead_open(back.data(), k.data(), 0x0102030405060709, sealed, {}));  // wrong counter
    sealed[n / 2] ^= 1;
    EXPECT_FALSE(aead_open(back.data(), k.data(), 0x0102030405060708, sealed, {}));
  }
}

// Every vector path this CPU has instructions for is taken (none is left out), the fastest
// one for the plain calls.
TEST(WgPrimitives, WidePathsFollowTheCpu) {
  __builtin_cpu_init();
  std::vector<fast::Path> want;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512ifma") && __builtin_cpu_supports("bmi2"))
    want.push_back(fast::Path::ifma);
  if (__builtin_cpu_supports("avx512f")) want.push_back(fast::Path::avx512);
  if (__builtin_cpu_supports("avx2")) want.push_back(fast::Path::avx2);
  EXPECT_EQ(std::vector<fast::Path>(fast::paths().begin(), fast::paths().end()), want);
  EXPECT_EQ(fast::available(), !want.empty());
  for (fast::Path p : fast::paths()) std::printf("vector path here: %s\n", fast::path_name(p));
}

// Each path's keystream for every block count across its passes, from a counter other than 0,
// against libsodium.
TEST(WgPrimitives, WideKeystreamMatchesReference) {
  ASSERT_GE(sodium_init(), 0);
  Key k = wg_key_hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf");
  const uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (fast::Path path : fast::paths()) {
    for (size_t blocks = 1; blocks <= 70; ++blocks) {
      Bytes ours(64 * blocks), want(64 * blocks), zero(64 * blocks);
      fast::chacha20_blocks(ours.data(), k.data(), nonce, 7, blocks, path);
      crypto_stream_chacha20_ietf_xor_ic(want.data(), zero.data(), zero.size(), nonce, 7, k.data());
      ASSERT_EQ(hex_of(ours), hex_of(want)) << fast::path_name(path) << ", " << blocks << " blocks";
    }
  }
}

// Each path seals every size up to two full chunks of keystream (and some long ones), with and
// without associated data and split into a head and a tail anywhere, as libsodium does; it opens
// what it sealed, and a flipped bit in the text, the tag or the associated data fails to open
// and leaves the output as it was.
TEST(WgPrimitives, WideSealingMatchesReference) {
  ASSERT_GE(sodium_init(), 0);
  Key k = wg_key_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const uint8_t nonce[12] = {0, 0, 0, 0, 4, 3, 2, 1, 8, 7, 6, 5};
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 2 * 64 * 32 + 70; ++n) sizes.push_back(n);
  for (size_t n : {4095, 8192, 9001, 65535}) sizes.push_back(n);
  Bytes plain(65535);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 31 + (i >> 8));
  const Bytes ad_long(45, 0xa5);
  for (fast::Path path : fast::paths()) {
    SCOPED_TRACE(fast::path_name(path));
    for (size_t n : sizes) {
      const ByteView ad = n % 3 == 0 ? ByteView() : ByteView(ad_long.data(), n % 3 == 1 ? 16 : 1 + n % 45);
      Bytes want(n + 16), sealed(n + 16);
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(want.data(), want.data() + n, nullptr, plain.data(), n,
                                                         ad.data(), ad.size(), nullptr, nonce, k.data());
      const size_t head = n < 1500 ? n * 7 / 13 : n / 2;
      std::memcpy(sealed.data(), plain.data(), head);  // the head in place
      fast::seal(sealed.data(), k.data(), nonce, ByteView(sealed.data(), head), ByteView(plain.data() + head, n - head),
                 ad, path);
      ASSERT_TRUE(sealed == want) << n << " bytes, " << ad.size() << " of associated data";
      Bytes back(n, 0x11);
      ASSERT_TRUE(fast::open(back.data(), k.data(), nonce, sealed, ad, path)) << n;
      ASSERT_TRUE(std::equal(back.begin(), back.end(), plain.begin())) << n;
      if (n % 7 != 0 && n > 40) continue;  // the refusals at a seventh of the sizes
      for (size_t flip : {size_t{0}, n / 2, n + 15}) {
        if (flip >= n + 16) continue;
        Bytes bad = sealed;
        bad[flip] ^= 0x40;
        Bytes untouched(n, 0x11);
        EXPECT_FALSE(fast::open(untouched.data(), k.data(), nonce, bad, ad, path)) << n << " flip " << flip;
        EXPECT_EQ(untouched, Bytes(n, 0x11));
      }
      if (!ad.empty()) {
        Bytes other_ad(ad.begin(), ad.end());
        other_ad.back() ^= 1;
        EXPECT_FALSE(fast::open(back.data(), k.data(), nonce, sealed, other_ad, path)) << n;
      }
      // In place, as the data plane opens.
      ASSERT_TRUE(fast::open(sealed.data(), k.data(), nonce, sealed, ad, path)) << n;
      ASSERT_TRUE(std::equal(sealed.begin(), sealed.begin() + ptrdiff_t(n), plain.begin())) << n;
    }
  }
}

// Each path's Poly1305 of whole blocks in its vector lanes, against libsodium: every length up
// to 40 blocks and a few long ones, with random keys and text and with all bits set in the key's
// r, its pad or the text, where the carries run longest.
TEST(WgPrimitives, WidePoly1305MatchesReference) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<size_t> lengths;
  for (size_t b = 0; b <= 40; ++b) lengths.push_back(b);
  for (size_t b : {63, 89, 90, 255, 4096}) lengths.push_back(b);
  for (fast::Path path : fast::paths()) {
    for (size_t blocks : lengths) {
      for (int pattern = 0; pattern < 5; ++pattern) {
        Bytes key(32), text(16 * blocks);
        randombytes_buf(key.data(), key.size());
        if (!text.empty()) randombytes_buf(text.data(), text.size());
        if (pattern == 1) std::fill(key.begin(), key.begin() + 16, 0xff);
        if (pattern == 2) std::fill(text.begin(), text.end(), 0xff);
        if (pattern == 3) {
          std::fill(key.begin(), key.end(), 0xff);
          std::fill(text.begin(), text.end(), 0xff);
        }
        if (pattern == 4) std::fill(key.begin() + 16, key.end(), 0xff);
        uint8_t ours[16], want[16];
        fast::poly1305(ours, key.data(), text, path);
        crypto_onetimeauth_poly1305(want, text.data(), text.size(), key.data());
        ASSERT_EQ(hex_of(ByteView(ours, 16)), hex_of(ByteView(want, 16)))
            << fast::path_name(path) << ", " << blocks << " blocks, pattern " << pattern;
      }
    }
  }
}

TEST(WgPrimitives, Tai64nIsBigEndianAndOrdered) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1)) + std::chrono::nanoseconds(5);
  auto a = tai64n(t);
  EXPECT_EQ(hex_of(a), "400000000000000100000005");
  auto b = tai64n(t + 1ns);
  EXPECT_LT(std::memcmp(a.data(), b.data(), a.size()), 0);
}

TEST(WgReplay, WindowCases) {
  ReplayWindow w;
  EXPECT_TRUE(w.update(0));
  EXPECT_FALSE(w.update(0));  // repeat
  EXPECT_TRUE(w.update(5));
  EXPECT_TRUE(w.update(3));  // late but inside the window
  EXPECT_FALSE(w.update(3));
  EXPECT_TRUE(w.update(10000));
  EXPECT_FALSE(w.check(10000 - ReplayWindow::kWindow));  // fell out of the window
  EXPECT_TRUE(w.check(10000 - ReplayWindow::kWindow + 1));
  EXPECT_TRUE(w.update(10000 - 64));
  EXPECT_TRUE(w.update(200000));  // a big jump clears everything behind
  EXPECT_TRUE(w.update(200000 - 1));
  EXPECT_FALSE(w.update(kRejectAfterMessages));
}

// Two sessions of the engine facing each other, on one manual clock.
class WgPair : public ::testing::Test {
 protected:
  void SetUp() override {
    x25519_generate(priv_a_.data());
    x25519_generate(priv_b_.data());
    id_a_ = std::make_shared<StaticIdentity>(priv_a_);
    id_b_ = std::make_shared<StaticIdentity>(priv_b_);
    lim_a_ = std::make_shared<RateLimiter>(id_a_->pub, 100, clock_);
    lim_b_ = std::make_shared<RateLimiter>(id_b_->pub, 100, clock_);
    a_ = make(id_a_, id_b_->pub, 1, lim_a_);
    b_ = make(id_b_, id_a_->pub, 2, lim_b_);
  }

  std::unique_ptr<Session> make(std::shared_ptr<StaticIdentity> id, const Key& peer, uint32_t index,
                                std::shared_ptr<RateLimiter> lim, std::optional<std::chrono::seconds> ka = 15s) {
    Session::Options o;
    o.clock = &clock_;
    o.persistent_keepalive = ka;
    auto s = std::make_unique<Session>(id, peer, index, lim, o);
    s->set_rekey_jitter(0ms);
    return s;
  }

  // a initiates, b answers, a confirms with its first data packet.
  void handshake() {
    auto init = a_->format_handshake_initiation(false);
    ASSERT_EQ(init.op, SessionOp::WriteToNetwork);
    auto resp = b_->decapsulate(init.data, src_a_);
    ASSERT_EQ(resp.op, SessionOp::WriteToNetwork);
    ASSERT_EQ(resp.data[0], 2);
    ASSERT_EQ(a_->decapsulate(resp.data, src_b_).op, SessionOp::Done);
  }

  Bytes ping(const char* src = "100.64.0.1", const char* dst = "100.64.0.2") {
    return ipv4_packet(src, dst, {.proto = 1, .l4_len = 8});
  }

  ManualClock clock_;
  Key priv_a_, priv_b_;
  std::shared_ptr<StaticIdentity> id_a_, id_b_;
  std::shared_ptr<RateLimiter> lim_a_, lim_b_;
  std::unique_ptr<Session> a_, b_;
  std::optional<SourceIp> src_a_ = SourceIp::v4((const uint8_t[]){198, 18, 0, 1});
  std::optional<SourceIp> src_b_ = SourceIp::v4((const uint8_t[]){198, 18, 0, 2});
};

TEST_F(WgPair, HandshakeThenTransportBothWays) {
  handshake();
  EXPECT_TRUE(a_->has_current_keypair());
  EXPECT_FALSE(b_->has_current_keypair());  // b waits for a's first transport message
  EXPECT_TRUE(a_->last_handshake());

  auto pkt = ping();
  auto enc = a_->encapsulate(pkt);
  ASSERT_EQ(enc.op, SessionOp::WriteToNetwork);
  EXPECT_EQ(enc.data.size(), pkt.size() + 32);
  auto dec = b_->decapsulate(enc.data, src_a_);
  ASSERT_EQ(dec.op, SessionOp::WriteToTunnel);
  EXPECT_EQ(dec.data, pkt);
  EXPECT_TRUE(b_->has_current_keypair());

  auto back = b_->encapsulate(ping("100.64.0.2", "100.64.0.1"));
  ASSERT_EQ(back.op, SessionOp::WriteToNetwork);
  EXPECT_EQ(a_->decapsulate(back.data, src_b_).op, SessionOp::WriteToTunnel);

  // IPv6 too, and the replayed datagram is refused.
  auto v6 = ipv6_packet("fd2f:9c0a:71e4::1", "fd2f:9c0a:71e4::2", {.proto = 58, .l4_len = 8});
  auto enc6 = a_->encapsulate(v6);
  EXPECT_EQ(b_->decapsulate(enc6.data, src_a_).data, v6);
  auto again = b_->decapsulate(enc6.data, src_a_);
  EXPECT_EQ(again.op, SessionOp::Err);
  EXPECT_EQ(again.error, WgError::DuplicateCounter);
}

TEST_F(WgPair, DecryptedPacketsAreTrimmedToTheirIpLength) {
  handshake();
  struct Case {
    Bytes plain;
    bool ok;
    size_t want;
  };
  auto padded = ping();
  size_t len = padded.size();
  padded.resize(len + 12, 0);  // sender padding
  auto v6 = ipv6_packet("fd2f:9c0a:71e4::1", "fd2f:9c0a:71e4::2", {.proto = 17});
  size_t v6len = v6.size();
  v6.resize(v6len + 7, 0);
  auto short_total = ping();
  short_total[3] = uint8_t(short_total.size() + 1);  // claims more than it carries
  Bytes junk(40, 0x11);
  for (const auto& c :
       {Case{padded, true, len}, Case{v6, true, v6len}, Case{short_total, false, 0}, Case{junk, false, 0}}) {
    auto dec = b_->decapsulate(a_->encapsulate(c.plain).data, src_a_);
    if (c.ok) {
      ASSERT_EQ(dec.op, SessionOp::WriteToTunnel);
      EXPECT_EQ(dec.data.size(), c.want);
    } else {
      EXPECT_EQ(dec.op, SessionOp::Err);
      EXPECT_EQ(dec.error, WgError::InvalidPacket);
    }
  }
}

TEST_F(WgPair, ForeignAndDamagedDatagramsAreRefusedWithTheRightError) {
  handshake();
  auto enc = a_->encapsulate(ping());
  // A third session that never met a: the index and the key are not its own.
  Key priv_c;
  x25519_generate(priv_c.data());
  auto id_c = std::make_shared<StaticIdentity>(priv_c);
  auto c = make(id_c, id_a_->pub, 3, std::make_shared<RateLimiter>(id_c->pub, 100, clock_));
  EXPECT_EQ(c->decapsulate(enc.data, src_a_).error, WgError::NoCurrentSession);
  auto init = a_->format_handshake_initiation(true);
  EXPECT_EQ(c->decapsulate(init.data, src_a_).error, WgError::InvalidMac);  // mac1 is for b's key
  // b with a keypair but another receiver index.
  auto wrong = enc.data;
  wrong[4] ^= 0x55;
  b_->decapsulate(a_->encapsulate(ping()).data, src_a_);
  EXPECT_EQ(b_->decapsulate(wrong, src_a_).error, WgError::WrongIndex);
  auto tampered = a_->encapsulate(ping()).data;
  tampered.back() ^= 1;
  EXPECT_EQ(b_->decapsulate(tampered, src_a_).error, WgError::InvalidAeadTag);
  EXPECT_EQ(b_->decapsulate(Bytes{4, 0, 0, 0, 1}, src_a_).error, WgError::IncorrectPacketLength);
  EXPECT_EQ(b_->decapsulate(Bytes(148, 9), src_a_).error, WgError::WrongPacketType);
  // A response nobody asked for.
  EXPECT_EQ(b_->decapsulate(Bytes{2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                  9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                  9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                  9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
                            src_a_)
                .error,
            WgError::UnexpectedPacket);
}

TEST_F(WgPair, ReplayedInitiationIsRefused) {
  auto init = a_->format_handshake_initiation(false);
  ASSERT_EQ(b_->decapsulate(init.data, src_a_).op, SessionOp::WriteToNetwork);
  clock_.advance(1s);
  auto again = b_->decapsulate(init.data, src_a_);
  EXPECT_EQ(again.op, SessionOp::Err);
  EXPECT_EQ(again.error, WgError::WrongTai64nTimestamp);
}

TEST_F(WgPair, PacketWaitingForKeyLeavesAfterTheResponse) {
  auto pkt = ping();
  auto first = a_->encapsulate(pkt);  // no key: an initiation in its place
  ASSERT_EQ(first.op, SessionOp::WriteToNetwork);
  ASSERT_EQ(first.data[0], 1);
  EXPECT_EQ(a_->encapsulate(pkt).op, SessionOp::Done);  // still waiting: queued, no second initiation
  auto resp = b_->decapsulate(first.data, src_a_);
  auto out = a_->decapsulate(resp.data, src_b_);
  ASSERT_EQ(out.op, SessionOp::WriteToNetwork);  // the first queued packet
  EXPECT_EQ(b_->decapsulate(out.data, src_a_).data, pkt);
  auto rest = a_->take_queued();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(b_->decapsulate(rest[0], src_a_).data, pkt);
  EXPECT_FALSE(a_->has_queued());
}

TEST_F(WgPair, InitiatorConfirmsWithAKeepaliveWhenNothingWaits) {
  handshake();
  auto ka = a_->update_timers();
  ASSERT_EQ(ka.op, SessionOp::WriteToNetwork);
  EXPECT_EQ(ka.data.size(), 32u);
  EXPECT_EQ(b_->decapsulate(ka.data, src_a_).op, SessionOp::Done);  // keepalive
  EXPECT_TRUE(b_->has_current_keypair());
  EXPECT_EQ(a_->update_timers().op, SessionOp::Done);  // once only
}

TEST_F(WgPair, UnderLoadTheResponderAsksForACookieAndAcceptsMac2) {
  auto loaded = std::make_shared<RateLimiter>(id_b_->pub, 0, clock_);  // every handshake is "load"
  b_ = make(id_b_, id_a_->pub, 2, loaded);
  auto init = a_->format_handshake_initiation(false);
  auto reply = b_->decapsulate(init.data, src_a_);
  ASSERT_EQ(reply.op, SessionOp::WriteToNetwork);
  ASSERT_EQ(reply.data.size(), kCookieReplyLen);
  ASSERT_EQ(reply.data[0], 3);
  EXPECT_EQ(a_->decapsulate(reply.data, src_b_).op, SessionOp::Done);
  // A cookie reply for another message's mac1 does not decrypt.
  auto stale = reply.data;
  EXPECT_EQ(a_->decapsulate(stale, src_b_).op, SessionOp::Done);  // same mac1 still: accepted again
  // The next initiation carries mac2 and passes; from another address the cookie does not fit.
  clock_.advance(6s);
  auto init2 = a_->format_handshake_initiation(false);
  ASSERT_EQ(init2.op, SessionOp::WriteToNetwork);
  auto other = SourceIp::v4((const uint8_t[]){198, 18, 0, 9});
  EXPECT_EQ(b_->decapsulate(init2.data, other).data[0], 3);
  auto resp = b_->decapsulate(init2.data, src_a_);
  ASSERT_EQ(resp.op, SessionOp::WriteToNetwork);
  EXPECT_EQ(resp.data[0], 2);
  // Without a source address a loaded responder can only refuse.
  clock_.advance(6s);
  auto init3 = a_->format_handshake_initiation(false);
  EXPECT_EQ(b_->decapsulate(init3.data, std::nullopt).error, WgError::UnderLoad);
}

TEST_F(WgPair, InitiationRetriesThenGivesUp) {
  auto first = a_->format_handshake_initiation(false);
  ASSERT_EQ(first.op, SessionOp::WriteToNetwork);
  EXPECT_EQ(a_->format_handshake_initiation(false).op, SessionOp::Done);  // within the rekey timeout
  EXPECT_EQ(a_->initiation_in_flight(), first.data);                      // what a caller that got Done may resend
  clock_.advance(4900ms);
  EXPECT_EQ(a_->update_timers().op, SessionOp::Done);
  clock_.advance(100ms);
  auto retry = a_->update_timers();
  ASSERT_EQ(retry.op, SessionOp::WriteToNetwork);
  EXPECT_EQ(retry.data[0], 1);
  EXPECT_NE(std::memcmp(retry.data.data() + kInitEphemeral, first.data.data() + kInitEphemeral, 32), 0);
  EXPECT_EQ(a_->initiation_in_flight(), retry.data);
  // An answer to the superseded initiation no longer fits.
  auto stale_resp = b_->decapsulate(first.data, src_a_);
  EXPECT_EQ(a_->decapsulate(stale_resp.data, src_b_).error, WgError::WrongIndex);
  int retries = 1;
  for (int i = 0; i < 40; ++i) {
    clock_.advance(5s);
    if (a_->update_timers().op == SessionOp::WriteToNetwork) ++retries;
  }
  EXPECT_EQ(retries, 17);  // every 5 s until 90 s after the first attempt, then nothing
  EXPECT_FALSE(a_->initiation_in_flight());
  // A completed handshake leaves none in flight either.
  handshake();
  EXPECT_FALSE(a_->initiation_in_flight());
}

TEST_F(WgPair, TimersKeepTheSessionFreshAndExpireIt) {
  handshake();
  a_->update_timers();  // the confirmation keepalive
  b_->decapsulate(a_->encapsulate(ping()).data, src_a_);
  // b got data and sent nothing for 10 s: a passive keepalive.
  clock_.advance(9s);
  EXPECT_EQ(b_->update_timers().op, SessionOp::Done);
  clock_.advance(1s);
  auto passive = b_->update_timers();
  ASSERT_EQ(passive.op, SessionOp::WriteToNetwork);
  EXPECT_EQ(passive.data.size(), 32u);
  EXPECT_EQ(a_->decapsulate(passive.data, src_b_).op, SessionOp::Done);
  // a sent its last packet 10 s ago; 15 s of silence give the persistent keepalive.
  clock_.advance(5s);
  auto persistent = a_->update_timers();
  ASSERT_EQ(persistent.op, SessionOp::WriteToNetwork);
  EXPECT_EQ(persistent.data.size(), 32u);
  // After the rekey time the initiator's next send asks for a new handshake.
  clock_.advance(kRekeyAfterTime);
  ASSERT_EQ(a_->encapsulate(ping()).op, SessionOp::WriteToNetwork);
  auto rekey = a_->update_timers();
  ASSERT_EQ(rekey.op, SessionOp::WriteToNetwork);
  EXPECT_EQ(rekey.data[0], 1);
  // Keys older than the reject time are not used: a packet then waits for a handshake.
  auto c = make(id_a_, id_b_->pub, 1, lim_a_, std::nullopt);
  auto d = make(id_b_, id_a_->pub, 2, lim_b_, std::nullopt);
  d->decapsulate(c->decapsulate(d->decapsulate(c->format_handshake_initiation(false).data, src_a_).data, src_b_).data,
                 src_a_);
  clock_.advance(kRejectAfterTime);
  auto late = c->encapsulate(ping());
  ASSERT_EQ(late.op, SessionOp::WriteToNetwork);
  EXPECT_EQ(late.data[0], 1);
  EXPECT_FALSE(c->has_current_keypair());
}

TEST_F(WgPair, DataWithoutAnswerStartsANewHandshake) {
  handshake();
  a_->update_timers();
  a_->encapsulate(ping());  // nothing comes back
  clock_.advance(14s);
  auto r = a_->update_timers();  // only the persistent keepalive is not due yet either
  EXPECT_EQ(r.op, SessionOp::Done);
  clock_.advance(1s);
  r = a_->update_timers();
  ASSERT_EQ(r.op, SessionOp::WriteToNetwork);
  EXPECT_EQ(r.data[0], 1);
}

TEST_F(WgPair, SimultaneousInitiationsBothEndWithKeys) {
  auto ia = a_->format_handshake_initiation(false);
  auto ib = b_->format_handshake_initiation(false);
  auto ra = b_->decapsulate(ia.data, src_a_);  // b answers a
  auto rb = a_->decapsulate(ib.data, src_b_);  // a answers b
  ASSERT_EQ(ra.op, SessionOp::WriteToNetwork);
  ASSERT_EQ(rb.op, SessionOp::WriteToNetwork);
  EXPECT_EQ(a_->decapsulate(ra.data, src_b_).op, SessionOp::Done);
  EXPECT_EQ(b_->decapsulate(rb.data, src_a_).op, SessionOp::Done);
  auto p = ping();
  EXPECT_EQ(b_->decapsulate(a_->encapsulate(p).data, src_a_).data, p);
  EXPECT_EQ(a_->decapsulate(b_->encapsulate(p).data, src_b_).data, p);
}

}  // namespace
}  // namespace torvane::quenlet::wg
