#pragma once
// A thread file read without building its messages: the thread's own fields as a JSON object,
// the bytes of its message list and their summary. Syntax errors and values of the wrong type in
// the fields (and in the messages' role and text) make the file unreadable (RecordError); the
// rest of a message is checked when the messages are read.
#include <string_view>

#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

struct ThreadFileScan {
  json fields = json::object();            // every key but "messages"
  std::optional<std::string_view> stored;  // the "messages" value, within the scanned bytes
  StoredMessages summary;                  // without its path
};

ThreadFileScan scanThreadFile(std::string_view bytes);
// The "messages" value of a thread file; none in a file that holds none or is malformed.
std::optional<std::string_view> storedMessagesIn(std::string_view bytes);
// The messages of a stored list (null: none), each read as ChatMessage::fromJson does.
std::vector<ChatMessage> readStoredMessages(std::string_view list);

}  // namespace torvane::app::chat
