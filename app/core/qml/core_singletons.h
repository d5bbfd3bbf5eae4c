#pragma once
// The module Torvane.Core: the app's central state and its chat as QML singletons. Both are
// the run's one C++ instance (QML never owns or deletes them); the chat's sections are reached
// through its properties (ChatService.store, .host, .client, .folders).
#include <QObject>
#include <QtQml/qqml.h>

#include "app/chat/chat_service.h"
#include "app/core/app_state.h"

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
