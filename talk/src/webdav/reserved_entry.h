#pragma once
// The reserved entry ".torvane" of shared folders: never named by a request, never listed.
#include <string>
#include <string_view>

namespace torvane::talk {

inline constexpr std::string_view kReservedEntry = ".torvane";

// True when a piece of the text between "/" decodes (and trimmed of white space) to the
// reserved name, ignoring ASCII case. Works on request paths and whole Destination values.
bool path_has_reserved_segment(std::string_view text);

// True when a piece of the text between "/" decodes to a name an AI engine reads its settings,
// hooks, commands or servers from inside its working folder (".claude", ".codex", ...).
bool path_has_engine_settings_segment(std::string_view text);

// True when a piece of the folder path has the shape of an e-mail address: a member folder of a
// public host (or a folder inside one), where guests' AI turns work.
bool is_in_member_folder(std::string_view folder);

// The multistatus text without the response elements whose href names the reserved entry.
std::string filter_multistatus(std::string_view text);

}  // namespace torvane::talk
