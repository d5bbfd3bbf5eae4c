// libFuzzer entry of the IPC request decoding target (built by bench/fuzz_ipc).
#include "service/fuzz/ipc_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvane::service::ipc_fuzz_one(data, size);
  return 0;
}
