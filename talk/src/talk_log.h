#pragma once
// Output of the talk host's and the share server's log texts: a process-wide callback.
#include <functional>
#include <string>
#include <string_view>

namespace torvane::talk {

using TalkLogSink = std::function<void(std::string_view)>;

// Installs the sink (replacing any earlier one).
void talk_log_set_sink(TalkLogSink sink);
// Hands one text to the sink; dropped when none is installed.
void talk_log(std::string_view text);

}  // namespace torvane::talk
