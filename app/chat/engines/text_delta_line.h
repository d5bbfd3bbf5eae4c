#pragma once
// The most frequent line of a streamed Claude Code reply, a text delta, read in one pass without
// building its JSON tree.
#include <optional>
#include <string>
#include <string_view>

namespace torvane::app {

// The text of a line {"type":"stream_event","event":{"type":"content_block_delta","delta":
// {"type":"text_delta","text":"…"},…},…} (members in any order, each of these keys once, the
// line valid JSON). Any other line, or one this reader is not sure of, gives none: the full
// parser then reads it.
std::optional<std::string> claudeTextDelta(std::string_view line);

}  // namespace torvane::app
