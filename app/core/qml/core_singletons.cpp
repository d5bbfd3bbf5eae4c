#include "app/core/qml/core_singletons.h"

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

}  // namespace torvane::app
