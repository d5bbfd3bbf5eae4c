#pragma once
// The reserved entry ".torvane" of shared folders: never named by a request, never listed.
#include <string>
#include <string_view>

namespace torvane::talk {

inline constexpr std::string_view kReservedEntry = ".torvane";

// True when a piece of the text between "/" decodes (and trimmed of white space) to the
// reserved name, ignoring ASCII case. Works on request paths and whole Destination values.
bool path_has_reserved_segment(std::string_view text);

// The multistatus text without the response elements whose href names the reserved entry.
std::string filter_multistatus(std::string_view text);

}  // namespace torvane::talk
