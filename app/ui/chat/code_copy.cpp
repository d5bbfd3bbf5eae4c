/*
 * Sends the code to the chat environment's copy and shows the Copied label until a delayed
 * callback clears it.
 */
#include "app/ui/chat/code_copy.h"

#include "app/ui/chat/chat_screen_envs.h"
#include "app/ui/chat/chat_text_env.h"

namespace torvane::app::ui {

QString CodeCopy::label() const { return copied_ ? message_texts::copied() : message_texts::copy(); }

void CodeCopy::copy(const QString& code) {
  auto& env = chatTextOf(this);
  env.copy(code);
  const quint64 press = ++press_;
  if (!copied_) {
    copied_ = true;
    emit copiedChanged();
  }
  env.later(2000, this, [this, press] {
    // Presses at 0 s and 1.5 s: the callback at 2 s holds press 1 while press_ is 2 and does
    // nothing, and the one at 3.5 s clears the label.
    if (press != press_ || !copied_) return;
    copied_ = false;
    emit copiedChanged();
  });
}

}  // namespace torvane::app::ui
