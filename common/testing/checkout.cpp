/*
 * Hands out two folder paths taken from build-time macros, each string built on first call.
 */
#include "common/testing/checkout.h"

namespace torvane::testkit {

const std::string& source_dir() {
  static const std::string dir = TORVANE_SOURCE_DIR;
  return dir;
}

const std::string& binary_dir() {
  static const std::string dir = TORVANE_BINARY_DIR;
  return dir;
}

}  // namespace torvane::testkit
