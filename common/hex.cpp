/*
 * Looks up each half of a byte in a digit string, so 0x1f appends "1f" to whatever `out` already
 * holds.
 */
#include "common/hex.h"

namespace torvane {

void hex_encode_into(std::span<const uint8_t> bytes, std::string& out) {
  static const char* digits = "0123456789abcdef";
  out.reserve(out.size() + 2 * bytes.size());
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string s;
  hex_encode_into(bytes, s);
  return s;
}

}  // namespace torvane
