#pragma once
// A callback that takes one log text; handed by the service to code that must not log itself.
#include <functional>
#include <string_view>

namespace torvane {

using LogSink = std::function<void(std::string_view)>;

}  // namespace torvane
