/*
 * Gives one engine its chat environments and ties them to a real chat. The constructor fills in
 * defaults that reach the chat through `section`; wire() then replaces the section's service and
 * state functions, the pane's app state and the text store with ones on the given AppState and
 * ChatService. These functions keep plain pointers, so both objects must outlive their use.
 * chatScreensOf finds the set again, from an engine or from an object QML is making.
 */
#include "app/ui/chat/chat_screen_envs.h"

#include <QQmlEngine>

#include "app/chat/chat_service.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/app_state.h"
#include "app/ui/chat/chat_text_store.h"

namespace torvane::app::ui {

// The defaults for aiControls keep only the address of `voice`, which is built after them.
ChatScreenEnvs::ChatScreenEnvs()
    : section(ChatSectionEnv::appDefaults()),
      pane(ChatPaneEnv::appDefaults(section)),
      aiControls(ChatAiControlsEnv::appDefaults(section, voice)),
      attachmentView(AttachmentViewEnv::appDefaults(section)),
      voice(ChatVoiceEnv::appDefaults()),
      config(ChatConfigEnv::appDefaults(section)),
      text_(std::make_unique<ChatTextEnv>(nullptr)) {}

// Defined here, where ChatServiceTextStore is a complete type for its unique_ptr.
ChatScreenEnvs::~ChatScreenEnvs() = default;

void ChatScreenEnvs::wire(AppState& state, chat::ChatService& chat) {
  AppState* st = &state;
  chat::ChatService* svc = &chat;
  ChatSectionEnv& e = section;
  e.service = [svc]() -> chat::ChatService& { return *svc; };
  e.email = [st] { return st->email().value_or(QString()); };
  e.virtualId = [st] { return static_cast<int64_t>(st->virtualId().value_or(0)); };
  e.accountId = [st] { return st->accountId(); };
  e.overlayIp = [st] { return st->myOverlayIp(); };
  e.roster = [st](const chat::ChatThread& t) {
    return composer::roomMentionTargets(t, st->email().value_or(QString()),
                                        static_cast<int64_t>(st->virtualId().value_or(0)));
  };
  e.transfers = [svc](const QString& threadId) { return svc->transfersFor(threadId); };
  e.lowMemoryNotice = [svc] {
    chat::ChatAiHooks* ai = svc->ai();
    return ai ? ai->lowMemoryNotice() : std::optional<QString>();
  };
  pane.appState = [st]() -> QObject* { return st; };
  auto store = std::make_unique<ChatServiceTextStore>([svc]() -> chat::ChatService& { return *svc; },
                                                      [st] { return st->email().value_or(QString()); });
  // The new store is set before the old one is freed, so a repeated wire() leaves text_ no
  // dangling pointer.
  text_->setStore(store.get());
  textStore_ = std::move(store);
}

ChatScreenEnvs* chatScreensOf(const QQmlEngine* engine) {
  const qml::CoreParts* parts = qml::coreParts(engine);
  return parts ? parts->chatScreens : nullptr;
}

ChatScreenEnvs& chatScreensOf(const QObject* qmlObject) {
  ChatScreenEnvs* envs = qml::coreParts(qmlObject).chatScreens;
  if (!envs) qFatal("%s: the engine was handed no chat screen environments", qmlObject->metaObject()->className());
  return *envs;
}

}  // namespace torvane::app::ui
