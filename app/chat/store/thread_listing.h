#pragma once
// A client's mirror of the host's thread list: a thread the list names anew, and what a list
// entry changes on a thread the store holds.
#include <QString>

#include <memory>
#include <optional>

#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

// A thread the list names that the store does not hold yet.
std::unique_ptr<ChatThread> listedThread(const QString& id, const json& e, bool poll);
// A list entry on a held thread; true when something a listener shows changed.
bool applyListed(ChatThread& t, const json& e, const std::optional<QString>& currentId, bool poll);
// The host's facts of a guest room on its copy; true when something a listener shows changed.
bool applyGuestMeta(ChatThread& t, const json& meta);

}  // namespace torvane::app::chat
