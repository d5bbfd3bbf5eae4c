#pragma once
// Test support: the checkout and build folders this build was configured from. Only their one
// object holds them, so the rest of the test code compiles the same in every checkout (and is
// taken from the compiler cache by another one).
#include <string>

namespace torvane::testkit {

const std::string& source_dir();
const std::string& binary_dir();

}  // namespace torvane::testkit
