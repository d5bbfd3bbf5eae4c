/*
 * Replaces unwanted characters byte by byte, the slash included, so the text cannot add a folder
 * level to a path.
 */
#include "service/src/backup/name_filter.h"

namespace torvane::service {

void escape_quoted_chars(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (char ch : text) {
    // As signed values, the bytes of non-ASCII text would be below 32 and be replaced.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|': out += '_'; break;
      default: out += c < 32 ? '_' : ch;
    }
  }
}

}  // namespace torvane::service
