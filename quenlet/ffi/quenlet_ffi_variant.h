#pragma once
// What the builds of the native core library differ in; quenlet_ffi_variant.cpp is compiled once
// per build, the rest of the library once for all.
#include <cstdint>

namespace torvane::quenlet_ffi {

void test_delay(uint64_t ms);             // sleeps that long in the slow test build only
char* identity_import(const char* json);  // qo_identity_import, where the build exports it

}  // namespace torvane::quenlet_ffi
