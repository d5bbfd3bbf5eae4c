#pragma once
// Lower-case hexadecimal text of bytes, two digits a byte, most significant digit first.
#include <cstdint>
#include <span>
#include <string>

namespace torvane {

void hex_encode_into(std::span<const uint8_t> bytes, std::string& out);
std::string hex_encode(std::span<const uint8_t> bytes);

}  // namespace torvane
