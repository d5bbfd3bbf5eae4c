#pragma once
// What the `torvane` app is made of, made in one place and in this order: the service and
// coordination clients, the central state, the window's shell, the sign-in and the deep-link
// handler, the chat and its AI side (the app's and each guest store's), the links between them and the
// deep-link handler, the upload gate, the member-folder mount and the sleep inhibitor of a chat
// host, the AI tools set-up with its card, the meeting recorder; each part is handed what it needs.
// main() makes one before the window loads and keeps it for the run, and hands corePartsForQml()
// to the window's engine: QML's singletons (Torvane.Core) and the controllers QML makes are these.
// Also the app-wide objects the screens share: preferences, navigation, the root view, the
// sign-in's return path, the public host's root, link previews and the rule log dialog's opener.
#include <memory>

namespace torvane::app {

class AiToolsSetup;
class AppShell;
class FolderAclStore;
class RoomShareRegistry;
class AppState;
class ChatLink;
class CoordinatorClient;
class DeepLinkHandler;
class HostKeepAwake;
class LocaleController;
class MeetingRecorder;
class ServiceClient;
class SocialLogin;

namespace qml {
struct CoreParts;
}  // namespace qml

namespace ui {
class AiToolsOverlay;
}  // namespace ui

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

namespace chat {
class AppChatSystem;
class AttachGate;
class ChatAi;
class ChatService;
class HostMemberMount;
}  // namespace chat

class AppComposition {
 public:
  AppComposition();
  ~AppComposition();
  AppComposition(const AppComposition&) = delete;
  AppComposition& operator=(const AppComposition&) = delete;

  ServiceClient& service() const { return *service_; }
  CoordinatorClient& coordinator() const { return *coord_; }
  AppState& state() const { return *state_; }
  chat::ChatService& chat() const { return *chat_; }
  chat::ChatAi& ai() const { return *ai_; }
  FolderAclStore& folderAcl() const { return *acl_; }
  AppShell& shell() const { return *shell_; }
  SocialLogin& login() const { return *login_; }
  LocaleController& locale() const { return *locale_; }
  DeepLinkHandler& deepLinks() const { return *deepLinks_; }
  AiToolsSetup& aiTools() const { return *aiTools_; }
  // The app-wide objects the screens share.
  ui::ThemePrefs& themePrefs() const { return *theme_; }
  ui::SidebarWidthPrefs& sidebarWidth() const { return *sidebarWidth_; }
  ui::ChatFontPrefs& chatFont() const { return *chatFont_; }
  ui::ShellNav& nav() const { return *nav_; }
  ui::AppRoot& appRoot() const { return *appRoot_; }
  OidcDeepLink& oidc() const { return *oidc_; }
  chat::PublicHostRootPrefs& publicHostRoot() const { return *publicHostRoot_; }
  ui::LinkPreviewCache& linkPreviews() const { return *linkPreviews_; }
  ui::RuleAuditDialogs& ruleAudit() const { return *ruleAudit_; }
  // What the window's engine is handed (qml::exposeCore).
  qml::CoreParts corePartsForQml() const;

 private:
  // Kept for the whole run, like everything QML may still hold while the window closes.
  ServiceClient* service_;
  CoordinatorClient* coord_;
  AppState* state_;
  AppShell* shell_;
  SocialLogin* login_;
  LocaleController* locale_;
  DeepLinkHandler* deepLinks_;
  FolderAclStore* acl_ = nullptr;
  RoomShareRegistry* roomShares_ = nullptr;
  chat::ChatService* chat_ = nullptr;
  std::unique_ptr<HostKeepAwake> keepAwake_;
  std::unique_ptr<chat::AttachGate> attachGate_;
  std::unique_ptr<chat::HostMemberMount> memberMount_;
  std::shared_ptr<chat::AppChatSystem> chatSystem_;
  std::unique_ptr<ChatLink> chatLink_;
  chat::ChatAi* ai_;  // kept for the whole run, like the chat it answers in
  // Kept for the whole run: a detached set-up may still run while the window closes.
  AiToolsSetup* aiTools_ = nullptr;
  ui::AiToolsOverlay* aiToolsCard_ = nullptr;
  MeetingRecorder* recorder_ = nullptr;  // kept for the whole run: a recording may end after the window

  // The screens' environments on the parts above, kept for the whole run like the chat they read.
  ui::ChatScreenEnvs* chatScreens_ = nullptr;
  ui::ChatListEnv* chatList_ = nullptr;
  // The app-wide objects the screens share, kept for the whole run like everything QML may
  // still hold while the window closes (the chat holds the public host's root).
  ui::ThemePrefs* theme_ = nullptr;
  ui::SidebarWidthPrefs* sidebarWidth_ = nullptr;
  ui::ChatFontPrefs* chatFont_ = nullptr;
  ui::ShellNav* nav_ = nullptr;
  ui::AppRoot* appRoot_ = nullptr;
  OidcDeepLink* oidc_ = nullptr;
  chat::PublicHostRootPrefs* publicHostRoot_ = nullptr;
  ui::LinkPreviewCache* linkPreviews_ = nullptr;
  ui::RuleAuditDialogs* ruleAudit_ = nullptr;
};

}  // namespace torvane::app
