#pragma once
// Unicode and ASCII text helpers of the share server (UTF-8 checks live in common/text_util.h).
#include <string>
#include <string_view>

namespace torvane::talk {

// Canonical composition (NFC) of UTF-8 text.
std::string nfc(std::string_view text);
// ASCII lower case of every byte.
std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);
// Unicode lower-case mapping of UTF-8 text (invalid bytes become U+FFFD).
std::string unicode_lower(std::string_view text);

}  // namespace torvane::talk
