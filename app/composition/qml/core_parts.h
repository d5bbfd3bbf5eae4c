#pragma once
// The objects behind one engine's Torvane.Core singletons, handed to the engine by whoever made
// them (the app's composition, a screen test) before it loads anything. The controllers QML makes
// take their parts from here in classBegin, so they see the same objects as the QML around them.
class QObject;
class QQmlEngine;
class QJSEngine;

namespace torvane::app {

class AppShell;
class AppState;
class DeepLinkHandler;
class SocialLogin;

namespace chat {
class ChatService;
}  // namespace chat

// The screens' environments, and the app-wide objects the screens share.
class OidcDeepLink;
namespace chat {
class PublicHostRootPrefs;
}  // namespace chat
namespace ui {
struct ChatListEnv;
struct ChatScreenEnvs;
class AppRoot;
class ChatFontPrefs;
class LinkPreviewCache;
class RuleAuditDialogs;
class ShellNav;
class SidebarWidthPrefs;
class ThemePrefs;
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
  // The preferences, the navigation and root view, the sign-in's return path, the public host's
  // root, the link previews and the rule log dialog's opener.
  ui::ThemePrefs* theme = nullptr;
  ui::SidebarWidthPrefs* sidebarWidth = nullptr;
  ui::ChatFontPrefs* chatFont = nullptr;
  ui::ShellNav* nav = nullptr;
  ui::AppRoot* appRoot = nullptr;
  OidcDeepLink* oidc = nullptr;
  chat::PublicHostRootPrefs* publicHostRoot = nullptr;
  ui::LinkPreviewCache* linkPreviews = nullptr;
  ui::RuleAuditDialogs* ruleAudit = nullptr;
};

// Hands `parts` to `engine` (again: replaces them); the engine never owns them.
void exposeCore(QQmlEngine& engine, const CoreParts& parts);
// The parts handed to `engine`, or null when none were.
const CoreParts* coreParts(const QQmlEngine* engine);
// The parts of the engine making `qmlObject` (from its classBegin on); stops the program when
// the object was not made by QML or its engine was handed none.
const CoreParts& coreParts(const QObject* qmlObject);

// For the create() of a QML singleton that is one of the parts: `part` of the engine's parts,
// which stays C++'s; stops the program when the engine was handed none.
QObject* keptForQml(QObject* part, QJSEngine* js, const char* name);
template <class T>
T* singletonPart(QQmlEngine* qml, QJSEngine* js, T* CoreParts::*part, const char* name) {
  const CoreParts* parts = coreParts(qml);
  T* p = parts ? parts->*part : nullptr;
  keptForQml(p, js, name);
  return p;
}

}  // namespace qml
}  // namespace torvane::app
