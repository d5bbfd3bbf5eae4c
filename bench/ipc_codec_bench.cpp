// Decoding a set_peers request of 1,000 and 10,000 peers, and encoding a get_status reply of
// 1,000 peer rows, in bytes per second.
#include <benchmark/benchmark.h>

#include <string>

#include "service/src/ipc/request.h"
#include "service/src/ipc/response.h"

using namespace torvane::service;

namespace {

// Builds the JSON by hand, so the decoder's input does not depend on the encoder. The fixed part
// of the key has 61 hex digits, and the first three digits of the id bring it to 64.
std::string set_peers_request(int n) {
  std::string s = R"({"cmd":"set_peers","peers":[)";
  for (int i = 0; i < n; ++i) {
    // The comma goes before each peer except the first, so n = 0 still gives a valid empty array.
    if (i) s += ',';
    std::string id = std::to_string(1000 + i);
    s += R"({"virtual_id":)" + id +
         R"(,"wg_public_key":"3f6a1c0e9b2d4f5a6c7b8e9d0a1b2c3d4e5f60718293a4b5c6d7e8f901234)" + id.substr(0, 3) +
         R"(","endpoints":["203.0.113.)" + std::to_string(i % 250) + R"(:51820","198.51.100.)" +
         std::to_string(i % 200) + R"(:4)" + id + R"("],"ipv4":"100.64.)" + std::to_string(i / 250) + "." +
         std::to_string(i % 250) + R"(","my_source_ipv4":"","live":true})";
  }
  return s + "]}";
}

// The body is built once outside the loop, so only parse_request is timed. Its size times the
// iterations gives the byte rate.
void BM_DecodeSetPeers(benchmark::State& state) {
  std::string body = set_peers_request(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = parse_request(body);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["request_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeSetPeers)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_EncodeStatus(benchmark::State& state) {
  Response::Status s;
  s.virtual_id = 7;
  s.tunnel_active = true;
  s.address = "100.64.0.7";
  s.service_version = 28;
  for (int i = 0; i < state.range(0); ++i) {
    PeerStatus p;
    p.virtual_id = static_cast<uint32_t>(1000 + i);
    // Rows 0, 3, 6 and so on are stale and even rows are relayed, so the mix of state and path
    // repeats every six rows.
    p.state = i % 3 ? "connected" : "stale";
    p.silent_secs = static_cast<uint64_t>(i % 40);
    p.path = i % 2 ? "direct" : "relay";
    p.direct_silent_secs = static_cast<uint64_t>(i % 7);
    // Two of the counters grow with i, so later rows have longer numbers: row 999 carries 999000
    // and 899100.
    p.traffic = {uint64_t(i) * 1000, 12, 3, 3, 0, 0, 1, 44, uint64_t(i) * 900, 4};
    s.peers.push_back(p);
  }
  Response r(s);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = response_bytes(r);
    // Each pass encodes the same response, so the last size holds for all of them.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeStatus)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
