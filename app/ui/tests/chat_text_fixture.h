#pragma once
// The message text's surroundings for a chat screen test: the service's text store and no link
// previews (the engine's cache starts empty), installed in the engine's text environment for the
// fixture's life.
#include <QString>
#include <functional>
#include <memory>

#include "app/chat/chat_service.h"
#include "app/ui/chat/chat_text_env.h"
#include "app/ui/chat/chat_text_store.h"
#include "app/ui/chat/core/preview_fetch.h"

namespace torvane::app::ui::testing {

class NoPreviews : public PreviewFetcher {
 public:
  QCoro::Task<std::optional<QByteArray>> get(QUrl, QDeadlineTimer) override { co_return std::nullopt; }
};

class ChatTextFixture {
 public:
  ChatTextFixture(ChatTextEnv& env, std::function<chat::ChatService&()> service, const QString& email)
      : env_(env), store_(std::make_unique<ChatServiceTextStore>(std::move(service), [email] { return email; })) {
    env.setStore(store_.get());
    env.setFetcher(std::make_shared<NoPreviews>());
    env.setHosts({}, {});
  }
  ~ChatTextFixture() {
    if (env_.store() == store_.get()) env_.setStore(nullptr);
  }

 private:
  ChatTextEnv& env_;
  std::unique_ptr<ChatServiceTextStore> store_;
};

}  // namespace torvane::app::ui::testing
