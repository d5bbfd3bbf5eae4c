/*
 * A one-slot mailbox, filled before the signal goes out so that a directly connected slot can
 * already take the action.
 */
#include "app/chat/guide_actions.h"

namespace torvane::app::chat {

void GuideActions::requestGuideAction(const QString& action) {
  pending_ = action;
  ++tick_;
  emit guideActionTickChanged();
}

std::optional<QString> GuideActions::takePendingGuideAction() {
  auto taken = std::move(pending_);
  // A moved-from optional still holds a value; this empties it.
  pending_.reset();
  return taken;
}

bool GuideActions::consumeFirstGuideLaunch() {
  const bool was = firstGuideLaunch_;
  firstGuideLaunch_ = false;
  return was;
}

}  // namespace torvane::app::chat
