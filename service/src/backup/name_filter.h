#pragma once
// Names that become part of a remote backup path.
#include <string>
#include <string_view>

namespace torvane::service {

// Appends `text` with each of " * / : < > ? \ | and every character below 32 replaced by '_';
// everything else, non-ASCII text included, unchanged.
void escape_quoted_chars(std::string_view text, std::string& out);

}  // namespace torvane::service
