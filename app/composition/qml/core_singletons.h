#pragma once
// The module Torvane.Core: the app's central state, its chat, the window's shell, the sign-in and
// the deep-link handler as QML singletons: the objects handed to the engine (core_parts.h), which
// QML never owns or deletes; the chat's sections are reached through its properties
// (ChatService.store, .host, .client, .folders).
#include <QObject>
#include <QtQml/qqml.h>

#include "app/chat/chat_service.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/deep_link.h"
#include "app/core/social_login.h"

namespace torvane::app::qml {

struct AppStateSingleton {
  Q_GADGET
  QML_FOREIGN(torvane::app::AppState)
  QML_NAMED_ELEMENT(AppState)
  QML_SINGLETON
 public:
  static AppState* create(QQmlEngine* qml, QJSEngine* js) { return AppState::create(qml, js); }
};

struct ChatServiceSingleton {
  Q_GADGET
  QML_FOREIGN(torvane::app::chat::ChatService)
  QML_NAMED_ELEMENT(ChatService)
  QML_SINGLETON
 public:
  static chat::ChatService* create(QQmlEngine* qml, QJSEngine* js) { return chat::ChatService::create(qml, js); }
};

struct AppShellSingleton {
  Q_GADGET
  QML_FOREIGN(torvane::app::AppShell)
  QML_NAMED_ELEMENT(AppShell)
  QML_SINGLETON
 public:
  static AppShell* create(QQmlEngine* qml, QJSEngine* js);
};

struct SocialLoginSingleton {
  Q_GADGET
  QML_FOREIGN(torvane::app::SocialLogin)
  QML_NAMED_ELEMENT(SocialLogin)
  QML_SINGLETON
 public:
  static SocialLogin* create(QQmlEngine* qml, QJSEngine* js);
};

struct DeepLinksSingleton {
  Q_GADGET
  QML_FOREIGN(torvane::app::DeepLinkHandler)
  QML_NAMED_ELEMENT(DeepLinks)
  QML_SINGLETON
 public:
  static DeepLinkHandler* create(QQmlEngine* qml, QJSEngine* js);
};

// The state enumerations (TunnelState, RegistrationState), for the types of AppState's properties.
namespace StatesForeign {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(torvane::app::states)
QML_NAMED_ELEMENT(States)
}  // namespace StatesForeign

// The section types, known to QML as the types of ChatService's properties.
struct ChatStoreType {
  Q_GADGET
  QML_FOREIGN(torvane::app::chat::ChatStore)
  QML_ANONYMOUS
};
struct ChatHostType {
  Q_GADGET
  QML_FOREIGN(torvane::app::chat::ChatHost)
  QML_ANONYMOUS
};
struct ChatHostClientType {
  Q_GADGET
  QML_FOREIGN(torvane::app::chat::ChatHostClient)
  QML_ANONYMOUS
};
struct RoomFoldersType {
  Q_GADGET
  QML_FOREIGN(torvane::app::chat::RoomFolders)
  QML_ANONYMOUS
};

}  // namespace torvane::app::qml
