/*
 * Folds and composes text so that names can be compared and sorted: ICU does the composition and
 * the full case mapping, while the ASCII variants work byte by byte and leave everything outside A
 * to Z alone.
 */
#include "talk/src/unicode_text.h"

#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace torvane::talk {

std::string nfc(std::string_view text) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(err);
  // A failure to get the normalizer hands the input back unchanged, so callers receive text rather
  // than an error.
  if (U_FAILURE(err) || !n) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out = n->normalize(u, err);
  if (U_FAILURE(err)) return std::string(text);
  std::string s;
  out.toUTF8String(s);
  return s;
}

std::string ascii_lower(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string s;
  // The root locale keeps the result independent of the machine's language; Turkish rules would
  // map "I" to a dotless i.
  u.toLower(icu::Locale::getRoot()).toUTF8String(s);
  return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so unequal sizes settle it, and b[i] stays in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace torvane::talk
