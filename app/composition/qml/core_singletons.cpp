#include "app/composition/qml/core_singletons.h"

#include <QJSEngine>
#include <QQmlEngine>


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
ChatService* ChatService::create(QQmlEngine*, QJSEngine* js) { return asSingleton(ChatService::instance(), js); }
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
