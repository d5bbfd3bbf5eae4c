/*
 * Carries out the message text's requests on the chat service: rooms, highlights and quotes go to
 * its thread store, questions to its AI hooks. The service is asked for anew at each call, so no
 * reference to it is kept between calls.
 */
#include "app/ui/chat/chat_text_store.h"

#include "app/chat/chat_ai_hooks.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/mentions.h"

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
  // A quote needs a room; the empty id that currentRoomId() gives outside one is dropped here.
  if (roomId.isEmpty()) return;
  service_().store().addComposerQuote(roomId, chat::ChatQuote{author, text, fromAi});
}

void ChatServiceTextStore::askAiAbout(const QString& text) {
  chat::ChatService& svc = service_();
  // Without AI hooks the request is dropped without notice.
  if (chat::ChatAiHooks* ai = svc.ai()) svc.detach(ai->askAiAbout(text), QStringLiteral("askAiAbout"));
}

QList<MentionRange> ChatServiceTextStore::mentionRanges(const QString& text) const {
  QList<MentionRange> out;
  // The third value is a number here and a flag in MentionRange: (3, 8, 1) becomes {3, 8, true}.
  for (const auto& [start, end, me] : chat::MentionPaint::ranges(text)) out.push_back({start, end, me != 0});
  return out;
}

}  // namespace torvane::app::ui
