#pragma once
// The chat inside the app: its environment read from the app's central state and the
// coordination client, and the chat steps of the periodic sync tick.
#include <memory>

#include "app/chat/chat_service.h"
#include "app/core/app_state.h"
#include "app/core/coordinator_client.h"
#include "app/core/deep_link.h"

namespace torvane::app::chat {

ChatEnv chatEnvFrom(AppState& state, CoordinatorClient& coord);
// The chat as AppState's sync tick sees it: it refreshes the room shares' accounts, binds the
// chat to the account and keeps its host server on the current addresses. The link is handed
// to `env` (and the folder access push wired when none is); the caller keeps it while `env`'s
// state runs.
[[nodiscard]] std::unique_ptr<ChatLink> wireChatIntoAppState(AppStateEnv& env, ChatService& chat);
// Invite links join through the chat's rooms and show their warning about members.
void wireChatIntoDeepLinks(DeepLinkEnv& env, ChatService& chat);

}  // namespace torvane::app::chat
