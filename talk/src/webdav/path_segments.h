#pragma once
// URL path segments of the share server: decoding, encoding, and matching names that differ
// from the stored ones only in Unicode normalisation form.
#include <optional>
#include <string>
#include <string_view>

namespace torvane::talk {

// Percent-decodes one segment ("%XX" with two hex digits; "+" stays) and returns the bytes as
// UTF-8 text, invalid sequences replaced by U+FFFD. Never fails.
std::string percent_decode_segment(std::string_view segment);

// Encodes a name as one segment: ASCII letters, digits and "-._~" stay, every other byte
// becomes "%XX" (upper-case hex).
std::string percent_encode_segment(std::string_view name);

// True for a decoded segment that can never name an entry of a folder: it holds "/" or NUL,
// or it is "..".
bool segment_is_unsafe(std::string_view decoded);

// Rewrites the sub-path (percent-encoded, as received) so that each segment that does not exist
// as written names the entry of its folder that is equal in NFC. Returns nothing when no segment
// changed. The walk stays beneath `share_folder`: ".." never goes above it, symbolic links are
// followed only while they stay inside it, and a segment that decodes to a name holding "/" or
// NUL ends the matching.
std::optional<std::string> match_path_segments(const std::string& share_folder, std::string_view sub_path);

}  // namespace torvane::talk
