#pragma once
// Thread titles as the reader sees them.
#include <QString>

namespace torvane::app::chat {

// The stored default titles ("새 대화", the unnamed-room ones) in the UI language; any other
// title as it is.
QString shownTitle(const QString& title);

}  // namespace torvane::app::chat
