#pragma once
// Small Unicode text helpers of the share server.
#include <string>
#include <string_view>

namespace torvane::talk {

// The bytes as UTF-8 text; every maximal invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// True when the bytes are valid UTF-8.
bool utf8_valid(std::string_view bytes);
// Removes Unicode White_Space characters from both ends (text must be UTF-8).
std::string_view trim_unicode_ws(std::string_view text);
// Canonical composition (NFC) of UTF-8 text.
std::string nfc(std::string_view text);
// ASCII lower case of every byte.
std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace torvane::talk
