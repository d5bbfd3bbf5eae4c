// WireGuard engine on one core: transport encapsulation and decapsulation of 1420-byte
// packets (Gbit/s of IP payload; both ends also for 64-byte ones, an acknowledgement's size),
// complete handshakes per second, and the transport AEAD alone beside OpenSSL's, set up per
// packet as a transport packet needs it.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>

#include "quenlet/src/wireguard/aead_fast.h"
#include "quenlet/src/wireguard/crypto.h"
#include "quenlet/src/wireguard/session.h"
#include "quenlet/src/wireguard/session_manager.h"

namespace wg = torvane::quenlet::wg;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPacket = 1420;

struct Pair {
  wg::ManualClock clock;
  std::unique_ptr<wg::Session> a, b;
  std::optional<wg::SourceIp> src = wg::SourceIp::v4((const uint8_t[]){198, 18, 0, 1});
  wg::Bytes packet;

  explicit Pair(size_t size = kPacket) {
    wg::Key pa, pb;
    wg::x25519_generate(pa.data());
    wg::x25519_generate(pb.data());
    auto ia = std::make_shared<wg::StaticIdentity>(pa);
    auto ib = std::make_shared<wg::StaticIdentity>(pb);
    wg::Session::Options o;
    o.clock = &clock;
    a = std::make_unique<wg::Session>(ia, ib->pub, 1, std::make_shared<wg::RateLimiter>(ia->pub, 1u << 30, clock), o);
    b = std::make_unique<wg::Session>(ib, ia->pub, 2, std::make_shared<wg::RateLimiter>(ib->pub, 1u << 30, clock), o);
    auto init = a->format_handshake_initiation(true);
    auto resp = b->decapsulate(init.data, src);
    a->decapsulate(resp.data, src);
    packet.assign(size, 0x5a);
    packet[0] = 0x45;
    packet[2] = uint8_t(size >> 8);
    packet[3] = uint8_t(size & 0xff);
  }
};

void set_rate(benchmark::State& state, size_t packets, size_t size = kPacket) {
  state.SetBytesProcessed(int64_t(packets * size));
  state.counters["Gbit/s"] = benchmark::Counter(double(packets) * size * 8 / 1e9, benchmark::Counter::kIsRate);
}

void BM_Encapsulate(benchmark::State& state) {
  Pair p;
  size_t n = 0;
  for (auto _ : state) {
    auto r = p.a->encapsulate(p.packet);
    benchmark::DoNotOptimize(r.data.data());
    ++n;
  }
  set_rate(state, n);
}
BENCHMARK(BM_Encapsulate);

void BM_Decapsulate(benchmark::State& state) {
  Pair p;
  std::vector<wg::Bytes> batch(4096);
  size_t i = batch.size(), n = 0;
  for (auto _ : state) {
    if (i == batch.size()) {
      state.PauseTiming();
      for (auto& d : batch) d = p.a->encapsulate(p.packet).data;
      i = 0;
      state.ResumeTiming();
    }
    auto r = p.b->decapsulate(batch[i++], p.src);
    if (r.op != wg::SessionOp::WriteToTunnel) state.SkipWithError("decapsulation failed");
    ++n;
  }
  set_rate(state, n);
}
BENCHMARK(BM_Decapsulate);

// One packet through both ends: the whole transport path of a datagram on one core.
void BM_EncapsulateDecapsulate(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  Pair p(size);
  size_t n = 0;
  for (auto _ : state) {
    auto e = p.a->encapsulate(p.packet);
    auto r = p.b->decapsulate(e.data, p.src);
    if (r.op != wg::SessionOp::WriteToTunnel) state.SkipWithError("decapsulation failed");
    ++n;
  }
  set_rate(state, n, size);
}
BENCHMARK(BM_EncapsulateDecapsulate)->Arg(64)->Arg(1420);

// Initiation, the responder's work with its response, and the initiator consuming it.
void BM_Handshake(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    p.clock.advance(25ms);  // past the responder's initiation flood guard
    auto init = p.a->format_handshake_initiation(true);
    auto resp = p.b->decapsulate(init.data, p.src);
    auto done = p.a->decapsulate(resp.data, p.src);
    if (done.op == wg::SessionOp::Err) state.SkipWithError("handshake failed");
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshake);

// Sealing a 1420-byte packet in place: ours (state.range(0) == 0) and OpenSSL's AEAD with its
// key and nonce set per packet (1), to compare in one run.
void BM_Seal(benchmark::State& state) {
  const bool reference = state.range(0) == 1;
  wg::Bytes buf(kPacket + wg::kAeadTagLen, 0x5a);
  uint8_t key[32] = {7};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    if (!reference) {
      wg::aead_seal(buf.data(), key, counter, wg::ByteView(buf.data(), kPacket), {});
    } else {
      uint8_t nonce[12] = {};
      wg::store_le64(nonce + 4, counter);
      int len = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce);
      EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), int(kPacket));
      EVP_EncryptFinal_ex(ctx, buf.data() + kPacket, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(wg::kAeadTagLen), buf.data() + kPacket);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  set_rate(state, size_t(state.iterations()));
  state.SetLabel(reference ? "openssl" : "ours");
}
BENCHMARK(BM_Seal)->Arg(0)->Arg(1);

// Sealing and opening a 1420-byte packet in place on each vector path this CPU has (0: AVX-512
// with its multiply-adds, 1: AVX-512, 2: AVX2), beside BM_Seal's OpenSSL figure.
void BM_SealPath(benchmark::State& state) {
  const auto path = wg::fast::Path(state.range(0));
  const auto here = wg::fast::paths();
  if (std::find(here.begin(), here.end(), path) == here.end()) {
    state.SkipWithError("not on this CPU");
    return;
  }
  wg::Bytes buf(kPacket + wg::kAeadTagLen, 0x5a);
  const uint8_t key[32] = {7};
  uint8_t nonce[12] = {};
  bool ok = true;
  for (auto _ : state) {
    wg::fast::seal(buf.data(), key, nonce, wg::ByteView(buf.data(), kPacket), {}, {}, path);
    ok = ok && wg::fast::open(buf.data(), key, nonce, buf, {}, path);
    benchmark::DoNotOptimize(buf.data());
  }
  if (!ok) state.SkipWithError("a packet did not open");
  set_rate(state, size_t(state.iterations()));
  state.SetLabel(std::string(wg::fast::path_name(path)) + " seal+open");
}
BENCHMARK(BM_SealPath)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
