#pragma once
// Messages the app writes itself (greetings, a room's intro, bot changes, set-up notes) kept as a
// kind with its values: their text in the reader's language.
#include <optional>

#include <QString>

#include "app/chat/store/chat_records.h"

namespace torvane::app::ui {

// The text of `m` in the current language; none for a message of no such kind (its stored text stands).
std::optional<QString> eventText(const chat::ChatMessage& m);

}  // namespace torvane::app::ui
