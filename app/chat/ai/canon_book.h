#pragma once
// The room canon in turns: finding and creating a room's main.md, recording a reply's marker
// lines in it, and the canon block of the room prompt with the parent rooms' indexes.
#include <QString>

#include <functional>
#include <optional>

#include "app/chat/ai/room_canon.h"
#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

class ChatStore;

class CanonBook {
 public:
  // `now`: epoch seconds.
  CanonBook(ChatStore& store, std::function<int64_t()> now, std::function<void(const QString&)> log);

  // The room's canon file, when it has one.
  std::optional<QString> find(const ChatThread& t) const;
  // The canon of a room turn, created from the template (with its note) when missing.
  std::optional<QString> ensure(const QString& threadId);
  // Records the reply's markers in the canon; the marks of the reply message.
  json applyMarkers(const QString& threadId, const canon::CanonMarkers& markers, const std::optional<QString>& sender);
  // The canon block of a room's prompt (with the parent rooms' indexes), or none.
  std::optional<QString> promptBlock(const ChatThread& t) const;

 private:
  std::optional<QString> parentBlock(const ChatThread& t) const;

  ChatStore& store_;
  std::function<int64_t()> now_;
  std::function<void(const QString&)> log_;
};

}  // namespace torvane::app::chat
