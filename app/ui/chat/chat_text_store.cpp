#include "app/ui/chat/chat_text_store.h"

#include "app/chat/chat_service.h"

namespace torvane::app::ui {

QString ChatServiceTextStore::currentRoomId() const {
  const chat::ChatThread* room = service_().store().currentRoom();
  return room ? room->id : QString();
}

void ChatServiceTextStore::toggleHighlight(const QString& threadId, int index, const QString& text) {
  service_().store().toggleHighlight(threadId, index, text);
}

void ChatServiceTextStore::addComposerQuote(const QString& roomId, const QString& author, const QString& text,
                                            bool fromAi) {
  if (roomId.isEmpty()) return;
  service_().store().addComposerQuote(roomId, chat::ChatQuote{author, text, fromAi});
}

}  // namespace torvane::app::ui
