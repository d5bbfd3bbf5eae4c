#pragma once
// Text helpers for bytes that come from outside: UTF-8 checks and repair, Unicode trimming.
#include <string>
#include <string_view>

namespace torvane {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool utf8_valid(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing every maximal invalid sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// An on/off switch of the environment: unset, or anything but "0", "no", "off" and "false"
// (trimmed, any case), is on.
bool switch_value_on(const char* value);
bool environment_switch_on(const char* name);

// utf8_lossy, then trim_unicode_space: how captured program output becomes text.
std::string decode_output_text(std::string_view bytes);

}  // namespace torvane
