// libFuzzer entry point (clang -fsanitize=fuzzer); the tests run it briefly, bench/fuzz_talk longer.
#include "talk/fuzz/talk_fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!torvane::talk::fuzz::fuzz_front_matter(data, size)) __builtin_trap();
  return 0;
}
