#pragma once
// The chat screens' environments of one engine: the section, its pane, AI controls, voice side,
// attachments, the "Where the AI runs" dialog and the message text. Owned by whoever makes the
// engine's parts (the app's composition, a test's TestCore) and handed to QML with them
// (qml::CoreParts::chatScreens); the controllers QML makes read them in classBegin. The defaults
// reach the chat through `section`, so replacing section.service moves them too.
#include <memory>

#include "app/ui/chat/attachment_view.h"
#include "app/ui/chat/chat_config_controller.h"
#include "app/ui/chat/chat_pane_controller.h"
#include "app/ui/chat/chat_section_ai_controls.h"
#include "app/ui/chat/chat_section_controller.h"
#include "app/ui/chat/chat_section_voice.h"
#include "app/ui/chat/chat_text_env.h"

class QObject;
class QQmlEngine;

namespace torvane::app {
class AppState;
}  // namespace torvane::app

namespace torvane::app::ui {

class ChatServiceTextStore;

struct ChatScreenEnvs {
  // The app's defaults, on no chat yet (wire() hands it over).
  ChatScreenEnvs();
  ~ChatScreenEnvs();
  ChatScreenEnvs(const ChatScreenEnvs&) = delete;
  ChatScreenEnvs& operator=(const ChatScreenEnvs&) = delete;

  // The section, the pane and the message text on `chat` and `state`.
  void wire(AppState& state, chat::ChatService& chat);

  ChatSectionEnv section;
  ChatPaneEnv pane;
  ChatAiControlsEnv aiControls;
  AttachmentViewEnv attachmentView;
  ChatVoiceEnv voice;
  ChatConfigEnv config;
  // The engine's ChatTextEnv singleton (the engine does not own it).
  ChatTextEnv& text() const { return *text_; }

 private:
  std::unique_ptr<ChatTextEnv> text_;
  std::unique_ptr<ChatServiceTextStore> textStore_;
};

// The environments of the engine making `qmlObject` (from its classBegin on); stops the program
// when that engine was handed none.
ChatScreenEnvs& chatScreensOf(const QObject* qmlObject);
// The same for an engine: null when it was handed none.
ChatScreenEnvs* chatScreensOf(const QQmlEngine* engine);
// The message text's environment of the engine making `qmlObject`.
inline ChatTextEnv& chatTextOf(const QObject* qmlObject) { return chatScreensOf(qmlObject).text(); }

}  // namespace torvane::app::ui
