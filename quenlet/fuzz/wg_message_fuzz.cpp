// libFuzzer entry point (build with clang -fsanitize=fuzzer); the unit tests run it briefly.
#include "quenlet/fuzz/wg_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!torvane::quenlet::wg::fuzz::fuzz_message_parser(data, size)) __builtin_trap();
  return 0;
}
