// The TUN session's packet operations against the kernel, inside a private network namespace
// (needs root): an ICMP echo request written into "Torvane" and the kernel's reply read back,
// and plain sends. Run: build-*/bench/tun_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "quenlet/src/tun/platform/ip_helper.h"
#include "quenlet/src/tun/platform/linux_tun.h"

using namespace torvane;
using namespace torvane::quenlet::platform;

namespace {

uint16_t csum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// IPv4 ICMP echo request 100.64.0.2 -> 100.64.0.1 with `payload` bytes.
std::vector<uint8_t> echo_request(size_t payload) {
  std::vector<uint8_t> p(28 + payload, 0);
  p[0] = 0x45;
  // The total length is big-endian and counts the headers (20 bytes IPv4, 8 ICMP): a 1400-byte
  // payload gives 1428, stored as 0x05 0x94.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  uint8_t src[4] = {100, 64, 0, 2}, dst[4] = {100, 64, 0, 1};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  uint16_t c = csum(p.data(), 20);
  p[10] = c >> 8;
  p[11] = c & 0xff;
  p[20] = 8;
  p[24] = 0x12;
  // Each checksum is taken while its own field is still zero. This one covers the ICMP header and
  // payload, so type and identifier must be set before it.
  c = csum(p.data() + 20, p.size() - 20);
  p[22] = c >> 8;
  p[23] = c & 0xff;
  return p;
}

struct Env {
  std::string ns = "tvpbench" + std::to_string(::getpid());
  TunSessionPtr session;
  bool ok = false;
  Env() {
    if (::geteuid() != 0) return;
    if (std::system(("ip netns add " + ns).c_str()) != 0) return;
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves only the calling thread, and the adapter must be acquired after it to land in
    // the namespace.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    auto a = acquire_adapter("", nullptr);
    if (a.index() != 0) return;
    auto s = start_adapter_session(std::get<0>(a));
    if (s.index() != 0) return;
    session = std::get<0>(s);
    auto luid = session->adapter()->luid;
    if (!configure_interface(luid, 1500).ok() || !set_primary_ipv4(luid, *parse_ipv4("100.64.0.1"), {}).ok()) return;
    if (!replace_route(luid, *parse_ipv4("100.64.0.2"), 32, *parse_ipv4("100.64.0.1"), 1)) return;
    // Accept the injected source on this interface.
    std::system(("ip netns exec " + ns + " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.Torvane.rp_filter=0")
                    .c_str());
    // Set only here, so a failed step leaves it false and the benchmarks skip.
    ok = true;
  }
  ~Env() {
    session.reset();
    std::system(("ip netns del " + ns + " 2>/dev/null").c_str());
  }
};

Env& env() {
  static Env e;
  return e;
}

void drain(const TunSession& s) {
  while (tun_try_receive(s).packet) {
  }
}

void BM_TunEchoRoundTrip(benchmark::State& state) {
  if (!env().ok) {
    state.SkipWithError("needs root and a TUN device");
    return;
  }
  auto& s = *env().session;
  drain(s);
  auto req = echo_request(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!tun_send_packet(s, req)) {
      state.SkipWithError("send failed");
      break;
    }
    for (;;) {
      auto r = tun_try_receive(s);
      // Byte 20 is the ICMP type, 0 in an echo reply; other packets the kernel sends on the
      // interface are passed over.
      if (r.packet && r.packet->size() == req.size() && (*r.packet)[20] == 0) break;
      if (!r.packet) tun_wait_readable(s, std::chrono::milliseconds(100));
    }
  }
  // Doubled because the request goes in and a reply of the same size comes out: 56 bytes of
  // payload make 2 x 84 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(req.size()) * 2);
}
BENCHMARK(BM_TunEchoRoundTrip)->Arg(56)->Arg(1400);

void BM_TunSend(benchmark::State& state) {
  if (!env().ok) {
    state.SkipWithError("needs root and a TUN device");
    return;
  }
  auto& s = *env().session;
  auto req = echo_request(1400);
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tun_send_packet(s, req));
    if (++n % 256 == 0) drain(s);  // keep the replies from piling up
  }
  drain(s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TunSend);

}  // namespace

BENCHMARK_MAIN();
