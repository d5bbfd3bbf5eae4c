#pragma once
// Log output of the talk host and the share server: each text is stamped with the UTC time
// and handed to one process-wide sink (the service installs one that forwards to its log);
// without a sink, or after the sink failed, lines go to standard error.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace torvane::talk {

// Receives one complete stamped line, without a line feed. Called under the slot's mutex,
// one line at a time; it must return quickly and must not call talk_log.
using TalkLogSink = std::function<void(std::string_view)>;

// Installs the sink, destroying any earlier one. After a sink has thrown, the slot is broken
// for good: the given sink is destroyed without being installed.
void talk_log_set_sink(TalkLogSink sink);

// Stamps the text with the current UTC time and delivers it. Throws ClockError (timeutil.h)
// when the clock reads before 1970; otherwise never fails.
void talk_log(std::string_view text);

// "[YYYY-MM-DD hh:mm:ssZ] " + text.
std::string format_talk_log_line(uint64_t secs, std::string_view text);

}  // namespace torvane::talk
