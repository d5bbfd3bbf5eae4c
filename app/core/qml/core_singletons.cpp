#include "app/core/qml/core_singletons.h"

#include <QJSEngine>
#include <QQmlEngine>

#include "app/chat/ai/chat_ai.h"

namespace torvane::app {

namespace {

// The instance stays C++'s; QML must be on its thread.
template <class T>
T* asSingleton(T& instance, QJSEngine* engine) {
  Q_ASSERT(!engine || engine->thread() == instance.thread());
  QJSEngine::setObjectOwnership(&instance, QJSEngine::CppOwnership);
  return &instance;
}

}  // namespace

AppState* AppState::create(QQmlEngine*, QJSEngine* js) { return asSingleton(AppState::instance(), js); }

namespace chat {
ChatService* ChatService::create(QQmlEngine*, QJSEngine* js) {
  // The app's AI turns, kept for the whole run like the service.
  static ChatAi* ai = new ChatAi(ChatService::instance());
  Q_UNUSED(ai);
  // A public host's guest stores get AI sides of their own, kept to their guard roots.
  ChatService::guestStoreMade() = [](ChatService& guest) {
    ChatAiEnv env = ChatAiEnv::appDefaults();
    ChatService* g = &guest;
    env.guardRoots = [g] { return g->publicHostSide().refreshGuardRoots(); };
    env.myAiFolder = [g] { return g->publicHostSide().guestMyAiDir(); };
    new ChatAi(guest, std::move(env));  // lives with its store for the rest of the run
  };
  return asSingleton(ChatService::instance(), js);
}
}  // namespace chat

namespace qml {
AppShell* AppShellSingleton::create(QQmlEngine*, QJSEngine* js) { return asSingleton(AppShell::instance(), js); }
SocialLogin* SocialLoginSingleton::create(QQmlEngine*, QJSEngine* js) {
  return asSingleton(SocialLogin::instance(), js);
}
DeepLinkHandler* DeepLinksSingleton::create(QQmlEngine*, QJSEngine* js) {
  return asSingleton(DeepLinkHandler::instance(), js);
}
}  // namespace qml

}  // namespace torvane::app
