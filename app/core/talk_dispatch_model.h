#pragma once
// The AI model that dispatched talk jobs run with: jobs/dispatch_model.txt in the talk root.
// The file arrives by sync from other devices, so only a plain model name is taken from it.
#include <QString>
#include <functional>
#include <optional>

namespace torvane::app {

// The trimmed model name; empty for no root, no file, a read failure, or a text that is not
// a model name (letters, digits and . _ : -), which is logged.
QString readDispatchModel(const std::optional<QString>& talkRoot, const std::function<void(const QString&)>& log = {});

}  // namespace torvane::app
