#pragma once
// The message text's store over the app's chat service and the signed-in user.
#include <functional>

#include "app/ui/chat/chat_text_env.h"

namespace torvane::app::chat {
class ChatService;
}

namespace torvane::app::ui {

class ChatServiceTextStore : public MessageTextStore {
 public:
  ChatServiceTextStore(std::function<chat::ChatService&()> service, std::function<QString()> email)
      : service_(std::move(service)), email_(std::move(email)) {}

  QString currentRoomId() const override;
  QString userEmail() const override { return email_(); }
  void toggleHighlight(const QString& threadId, int index, const QString& text) override;
  void addComposerQuote(const QString& roomId, const QString& author, const QString& text, bool fromAi) override;
  void askAiAbout(const QString& text) override;
  // The mentions of the room on screen's roster (MentionPaint).
  QList<MentionRange> mentionRanges(const QString& text) const override;

 private:
  std::function<chat::ChatService&()> service_;
  std::function<QString()> email_;
};

}  // namespace torvane::app::ui
