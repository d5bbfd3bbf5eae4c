#pragma once
// The objects behind one engine's Torvane.Core singletons, handed to the engine by whoever made
// them (the app's composition, a screen test) before it loads anything. The controllers QML makes
// take their parts from here in classBegin, so they see the same objects as the QML around them.
class QObject;
class QQmlEngine;

namespace torvane::app {

class AppShell;
class AppState;
class DeepLinkHandler;
class SocialLogin;

namespace chat {
class ChatService;
}  // namespace chat

// The screens' environments.
namespace ui {
struct ChatListEnv;
struct ChatScreenEnvs;
}  // namespace ui

namespace qml {

struct CoreParts {
  AppState* state = nullptr;
  chat::ChatService* chat = nullptr;
  AppShell* shell = nullptr;
  SocialLogin* login = nullptr;
  DeepLinkHandler* deepLinks = nullptr;

  // The screens' environments, owned with the parts by whoever made them.
  ui::ChatScreenEnvs* chatScreens = nullptr;
  ui::ChatListEnv* chatList = nullptr;
};

// Hands `parts` to `engine` (again: replaces them); the engine never owns them.
void exposeCore(QQmlEngine& engine, const CoreParts& parts);
// The parts handed to `engine`, or null when none were.
const CoreParts* coreParts(const QQmlEngine* engine);
// The parts of the engine making `qmlObject` (from its classBegin on); stops the program when
// the object was not made by QML or its engine was handed none.
const CoreParts& coreParts(const QObject* qmlObject);

}  // namespace qml
}  // namespace torvane::app
