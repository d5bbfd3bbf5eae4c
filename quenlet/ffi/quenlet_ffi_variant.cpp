#include "quenlet/ffi/quenlet_ffi_variant.h"

#include <chrono>
#include <thread>

#include "quenlet/ffi/quenlet_ffi.h"

void torvane::quenlet_ffi::test_delay(uint64_t ms) {
#ifdef QUENLET_TEST_SLOW
  // Test build: the call takes as long as the request asks.
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#else
  (void)ms;
#endif
}

#ifndef QUENLET_TEST_MISSING_EXPORT
char* qo_identity_import(const char* json) { return torvane::quenlet_ffi::identity_import(json); }
#endif
