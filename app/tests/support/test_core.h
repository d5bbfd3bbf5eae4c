#pragma once
// A Torvane.Core for tests that load screens: an AppState over clients that reach nothing (the
// service at an unused loopback port, no coordination server), a chat given no parts, a window
// shell, the sign-in and the deep-link handler, and the screens' environments, wired as the app's
// composition wires them. expose() hands them to an engine (its Torvane.Core singletons and the
// controllers it makes); a test's setup replaces pieces of the environments before its screen loads.
#include <QQmlEngine>
#include <QString>

#include "app/chat/chat_service.h"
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

namespace torvane::testing {

class TestCore {
 public:
  TestCore()
      : service_(app::IpcEndpoint{QStringLiteral("127.0.0.1"), unusedLoopbackPort(), 2000}),
        coord_(app::CoordinatorSettings{}),
        state_(service_, coord_),
        chat_(app::chat::ChatEnv{}),
        login_(state_, app::OidcDeepLink::instance()),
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
    return e;
  }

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
};

// The chat screens' environments of an engine a TestCore was exposed to (a screen test's setup).
inline app::ui::ChatScreenEnvs& chatScreensOf(QQmlEngine& engine) { return *app::qml::coreParts(&engine)->chatScreens; }
inline app::ui::ChatListEnv& chatListOf(QQmlEngine& engine) { return *app::qml::coreParts(&engine)->chatList; }

}  // namespace torvane::testing
