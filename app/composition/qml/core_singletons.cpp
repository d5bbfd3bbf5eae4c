/*
 * Gives the QML engine its singletons by looking them up instead of constructing them. Each
 * create() names one member pointer of CoreParts, and asSingleton fetches that part for the
 * engine, checks it and marks it as C++-owned. The parts must therefore be attached to the engine
 * before QML first uses one of the singletons.
 */
#include "app/composition/qml/core_singletons.h"

#include <QJSEngine>
#include <QQmlEngine>

#include "app/composition/qml/core_parts.h"


namespace torvane::app {

namespace {

// The object the engine was handed; it stays C++'s, and QML must be on its thread.
template <class T>
T* asSingleton(QQmlEngine* qml, QJSEngine* js, T* qml::CoreParts::*part, const char* name) {
  const qml::CoreParts* parts = qml::coreParts(qml);
  T* instance = parts ? parts->*part : nullptr;
  // qFatal ends the process, so neither a missing parts record nor a null member reaches the
  // dereference below.
  if (!instance) qFatal("Torvane.Core: the engine was handed no %s", name);
  Q_ASSERT(!js || js->thread() == instance->thread());
  // Without this the engine would take ownership of what create() returns and delete it with
  // itself.
  QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
  return instance;
}

}  // namespace

AppState* AppState::create(QQmlEngine* qml, QJSEngine* js) {
  return asSingleton(qml, js, &qml::CoreParts::state, "AppState");
}

namespace chat {
ChatService* ChatService::create(QQmlEngine* qml, QJSEngine* js) {
  return asSingleton(qml, js, &qml::CoreParts::chat, "ChatService");
}
}  // namespace chat

namespace qml {
AppShell* AppShellSingleton::create(QQmlEngine* qml, QJSEngine* js) {
  return asSingleton(qml, js, &CoreParts::shell, "AppShell");
}
SocialLogin* SocialLoginSingleton::create(QQmlEngine* qml, QJSEngine* js) {
  return asSingleton(qml, js, &CoreParts::login, "SocialLogin");
}
DeepLinkHandler* DeepLinksSingleton::create(QQmlEngine* qml, QJSEngine* js) {
  return asSingleton(qml, js, &CoreParts::deepLinks, "DeepLinks");
}
}  // namespace qml

}  // namespace torvane::app
