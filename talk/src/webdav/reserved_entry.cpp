/*
 * Recognises special names in paths and removes entries with the reserved name from a multistatus
 * answer. The path tests share one pattern: cut the text at separators, normalise a piece,
 * compare, and stop at the first hit. filter_multistatus scans the XML as text without building a
 * tree, and uses the same reserved-name test on href values that serves for paths, so both follow
 * one rule.
 */
#include "talk/src/webdav/reserved_entry.h"

#include <cctype>

#include "common/text_util.h"
#include "talk/src/unicode_text.h"
#include "talk/src/webdav/path_segments.h"

namespace torvane::talk {

namespace {

// Length of the UTF-8 white-space character at s[i], or 0.
size_t white_space_at(std::string_view s, size_t i) {
  // Three bytes suffice, since no Unicode white-space character is longer than that in UTF-8.
  std::string_view rest = s.substr(i, 3);
  // trim_unicode_ws tells whether the text starts with white space.
  for (size_t n = 1; n <= rest.size(); ++n) {
    std::string_view c = rest.substr(0, n);
    if (torvane::trim_unicode_space(c).empty()) return n;
  }
  return 0;
}

bool is_response_name(std::string_view name) {
  // The leading "/" marks a closing tag, which must not start an element.
  if (name.empty() || name[0] == '/') return false;
  if (name == "response") return true;
  // Accepts any namespace prefix, as in "D:response". The length test comes first because size() -
  // 9 would wrap around for a shorter name.
  return name.size() > 8 && name.substr(name.size() - 9) == ":response";
}

}  // namespace

bool path_has_reserved_segment(std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t p = text.find('/', start);
    // For the last piece the count is npos, which substr takes as "up to the end".
    std::string_view piece = text.substr(start, p == std::string_view::npos ? p : p - start);
    if (!piece.empty()) {
      std::string name = percent_decode_segment(piece);
      if (ascii_iequal(torvane::trim_unicode_space(name), kReservedEntry)) return true;
    }
    if (p == std::string_view::npos) return false;
    start = p + 1;
  }
}

bool path_has_engine_settings_segment(std::string_view text) {
  static constexpr std::string_view kNames[] = {".claude", ".codex", ".gemini", ".agent", ".agents", ".mcp.json"};
  // Decoded first: an encoded "/" or "\\" separates names as well.
  const std::string decoded = percent_decode_segment(text);
  size_t start = 0;
  for (;;) {
    size_t p = decoded.find_first_of("/\\", start);
    std::string_view piece = std::string_view(decoded).substr(start, p == std::string::npos ? p : p - start);
    std::string_view trimmed = torvane::trim_unicode_space(piece);
    for (std::string_view n : kNames)
      if (ascii_iequal(trimmed, n)) return true;
    if (p == std::string::npos) return false;
    start = p + 1;
  }
}

namespace {

bool email_shaped(std::string_view s) {
  const size_t at = s.find('@');
  // Exactly one "@" is required, with something before it.
  if (at == 0 || at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) return false;
  for (char c : s)
    if (c == '\\' || std::isspace(static_cast<unsigned char>(c))) return false;
  std::string_view domain = s.substr(at + 1);
  const size_t dot = domain.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < domain.size();
}

}  // namespace

bool is_in_member_folder(std::string_view folder) {
  size_t start = 0;
  for (;;) {
    size_t p = folder.find('/', start);
    std::string_view piece = folder.substr(start, p == std::string_view::npos ? p : p - start);
    if (!piece.empty() && email_shaped(piece)) return true;
    if (p == std::string_view::npos) return false;
    start = p + 1;
  }
}

std::string filter_multistatus(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    size_t end = lt + 1;
    while (end < text.size() && text[end] != '>' && white_space_at(text, end) == 0) ++end;
    std::string_view name = text.substr(lt + 1, end - lt - 1);
    if (!is_response_name(name)) {
      // Copies up to and including this "<" and goes on right behind it, so elements nested in the
      // current one, such as the responses inside the outer element, are still examined.
      out.append(text.substr(pos, lt + 1 - pos));
      pos = lt + 1;
      continue;
    }
    // The closing tag is searched with the same prefix as the opening one.
    std::string closing = "</" + std::string(name) + ">";
    size_t close = text.find(closing, lt + 1);
    if (close == std::string_view::npos) break;
    // Text before the element is kept whether or not the element is dropped.
    out.append(text.substr(pos, lt - pos));
    size_t elem_end = close + closing.size();
    std::string_view elem = text.substr(lt, elem_end - lt);
    bool drop = false;
    // One response may hold several hrefs, and a single reserved one drops it whole. "href>" also
    // matches the end of a closing tag; the text tested then is what lies between that tag and the
    // next one.
    for (size_t h = elem.find("href>"); h != std::string_view::npos && !drop; h = elem.find("href>", h + 5)) {
      size_t vstart = h + 5;
      size_t vend = elem.find('<', vstart);
      std::string_view value = elem.substr(vstart, vend == std::string_view::npos ? vend : vend - vstart);
      drop = path_has_reserved_segment(value);
    }
    if (!drop) out.append(elem);
    pos = elem_end;
  }
  // Copies what follows the last element handled, so text without any response element comes back
  // unchanged.
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

}  // namespace torvane::talk
