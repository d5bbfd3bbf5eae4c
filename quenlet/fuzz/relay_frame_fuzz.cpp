// libFuzzer entry point (build with clang -fsanitize=fuzzer); the unit tests run it briefly.
#include "quenlet/fuzz/relay_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!torvane::quenlet::fuzz::fuzz_relay_stream(data, size)) __builtin_trap();
  if (!torvane::quenlet::fuzz::fuzz_request_head(data, size)) __builtin_trap();
  return 0;
}
