#pragma once
// A Torvane.Core for tests that load screens: an AppState over clients that reach nothing (the
// service at an unused loopback port, no coordination server), a chat given no parts, a window
// shell, the sign-in and the deep-link handler, and the screens' environments, wired as the app's
// composition wires them, and fresh app-wide objects (preferences, navigation, root view, link
// previews, rule log opener). expose() hands them to an engine (its Torvane.Core singletons and
// the controllers it makes); a test's setup replaces pieces of the environments before its screen
// loads.
#include <QQmlEngine>
#include <QString>

#include "app/chat/chat_service.h"
#include "app/chat/host/public_host.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/coordinator_client.h"
#include "app/core/deep_link.h"
#include "app/core/oidc_deeplink.h"
#include "app/core/service_client.h"
#include "app/core/social_login.h"
#include "app/tests/support/app_test_support.h"
#include "app/ui/chat/chat_screen_envs.h"
#include "app/ui/chats/chat_list_env.h"
#include "app/ui/chat/chat_font_prefs.h"
#include "app/ui/chat/link_preview_cache.h"
#include "app/ui/chat/rule_audit_dialog.h"
#include "app/ui/kit/theme_prefs.h"
#include "app/ui/shell/app_root.h"
#include "app/ui/shell/shell_nav.h"
#include "app/ui/shell/sidebar_controller.h"

namespace torvane::testing {

class TestCore {
 public:
  TestCore()
      : service_(app::IpcEndpoint{QStringLiteral("127.0.0.1"), unusedLoopbackPort(), 2000}),
        coord_(app::CoordinatorSettings{}),
        state_(service_, coord_),
        chat_(app::chat::ChatEnv{}),
        login_(state_, oidc_),
        deepLinks_(linkEnv()) {
    chatScreens_.wire(state_, chat_);
  }
  TestCore(const TestCore&) = delete;
  TestCore& operator=(const TestCore&) = delete;

  app::ServiceClient& service() { return service_; }
  app::CoordinatorClient& coordinator() { return coord_; }
  app::AppState& state() { return state_; }
  app::chat::ChatService& chat() { return chat_; }
  app::AppShell& shell() { return shell_; }
  app::SocialLogin& login() { return login_; }
  app::DeepLinkHandler& deepLinks() { return deepLinks_; }
  // The app-wide objects the screens share.
  app::ui::ThemePrefs& themePrefs() { return theme_; }
  app::ui::SidebarWidthPrefs& sidebarWidth() { return sidebarWidth_; }
  app::ui::ChatFontPrefs& chatFont() { return chatFont_; }
  app::ui::ShellNav& nav() { return nav_; }
  app::ui::AppRoot& appRoot() { return appRoot_; }
  app::OidcDeepLink& oidc() { return oidc_; }
  app::chat::PublicHostRootPrefs& publicHostRoot() { return publicHostRoot_; }
  app::ui::LinkPreviewCache& linkPreviews() { return linkPreviews_; }
  app::ui::RuleAuditDialogs& ruleAudit() { return ruleAudit_; }

  // The screens' environments handed to the engine with the parts.
  app::ui::ChatScreenEnvs& chatScreens() { return chatScreens_; }
  app::ui::ChatListEnv& chatList() { return chatList_; }

  app::qml::CoreParts parts() {
    app::qml::CoreParts p;
    p.state = &state_;
    p.chat = &chat_;
    p.shell = &shell_;
    p.login = &login_;
    p.deepLinks = &deepLinks_;
    p.chatScreens = &chatScreens_;
    p.chatList = &chatList_;
    p.theme = &theme_;
    p.sidebarWidth = &sidebarWidth_;
    p.chatFont = &chatFont_;
    p.nav = &nav_;
    p.appRoot = &appRoot_;
    p.oidc = &oidc_;
    p.publicHostRoot = &publicHostRoot_;
    p.linkPreviews = &linkPreviews_;
    p.ruleAudit = &ruleAudit_;
    return p;
  }
  void expose(QQmlEngine& engine) { app::qml::exposeCore(engine, parts()); }

 private:
  app::DeepLinkEnv linkEnv() {
    app::DeepLinkEnv e;
    e.accountId = [this] { return state_.accountId(); };
    e.resumeLogin = [this](app::OidcDoneResult r) { return login_.socialLogin(QString(), r); };
    e.registerScheme = [] { return std::optional<QString>(); };
    e.shell = &shell_;
    e.oidc = &oidc_;
    return e;
  }
  app::ui::AppRootEnv rootEnv() {
    app::ui::AppRootEnv e;
    e.theme = &theme_;
    e.nav = &nav_;
    return e;
  }

  // Made first: the sign-in and the deep-link handler below take it.
  app::OidcDeepLink oidc_;

  app::ServiceClient service_;
  app::CoordinatorClient coord_;
  app::AppState state_;
  app::chat::ChatService chat_;
  app::AppShell shell_;
  app::SocialLogin login_;
  app::DeepLinkHandler deepLinks_;

  // The screens' environments.
  app::ui::ChatScreenEnvs chatScreens_;
  app::ui::ChatListEnv chatList_ = app::ui::ChatListEnv::appDefaults();
  // The app-wide objects the screens share.
  app::ui::ThemePrefs theme_;
  app::ui::SidebarWidthPrefs sidebarWidth_{nullptr};
  app::ui::ChatFontPrefs chatFont_{nullptr};
  app::ui::ShellNav nav_{nullptr};
  app::ui::AppRoot appRoot_{rootEnv()};
  app::chat::PublicHostRootPrefs publicHostRoot_ = app::chat::PublicHostRootPrefs::onSupportFolder();
  app::ui::LinkPreviewCache linkPreviews_{nullptr};
  app::ui::RuleAuditDialogs ruleAudit_{nullptr};
};

// The chat screens' environments of an engine a TestCore was exposed to (a screen test's setup).
inline app::ui::ChatScreenEnvs& chatScreensOf(QQmlEngine& engine) { return *app::qml::coreParts(&engine)->chatScreens; }
inline app::ui::ChatListEnv& chatListOf(QQmlEngine& engine) { return *app::qml::coreParts(&engine)->chatList; }

}  // namespace torvane::testing
