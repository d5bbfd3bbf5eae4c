/*
 * Decodes UTF-8 one sequence at a time and builds checking, repair and trimming on that single
 * decoder. Repair and trimming step over a good sequence by its length and over a bad one by the
 * length of its invalid prefix, which is at least 1, so their loops always advance. Captured
 * output is repaired first and trimmed after. Switch values are checked, trimmed and lower-cased
 * before the comparison.
 */
#include "common/text_util.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace torvane {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not; `bad_len` gets the
// length of the maximal invalid prefix (at least 1) to replace by one U+FFFD.
size_t utf8_seq(std::string_view s, size_t i, size_t* bad_len, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  *bad_len = 1;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t need;
  // Range for the next byte, narrowed for the second byte only: after E0 and F0 it shuts out
  // overlong forms, after ED surrogates, after F4 values past U+10FFFF.
  uint8_t lo = 0x80, hi = 0xbf;
  char32_t v;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
    v = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    v = c & 0x0f;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    v = c & 0x07;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // Cut short: E2 82 at the end leaves bad_len at 2, so the pair gets one replacement.
    if (i + k >= s.size()) return 0;
    uint8_t t = b(i + k);
    if (t < lo || t > hi) return 0;
    lo = 0x80;
    hi = 0xbf;
    v = (v << 6) | (t & 0x3f);
    *bad_len = k + 1;
  }
  *cp = v;
  return need + 1;
}

}  // namespace

bool utf8_valid(std::string_view s) {
  size_t bad;
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i, &bad, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t bad;
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i, &bad, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t bad;
  char32_t cp;
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = utf8_seq(s, begin, &bad, &cp);
    // The code point is set only for a good sequence, so n must be tested first.
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  // Walk forward remembering where the last non-space sequence ends.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t n = utf8_seq(s, i, &bad, &cp);
    // Invalid bytes count as text and are kept at the end.
    if (n == 0) {
      i += bad;
      end = i;
      continue;
    }
    i += n;
    if (!is_unicode_space(cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string decode_output_text(std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  return std::string(trim_unicode_space(text));
}

bool switch_value_on(const char* value) {
  // Text that is not UTF-8 cannot match an off word, so it counts as on.
  if (!value || !utf8_valid(value)) return true;
  std::string v(trim_unicode_space(value));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

bool environment_switch_on(const char* name) { return switch_value_on(std::getenv(name)); }

}  // namespace torvane
