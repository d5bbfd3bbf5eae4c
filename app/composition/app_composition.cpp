#include "app/composition/app_composition.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QGuiApplication>
#include <QPixmapCache>
#include <QQmlEngine>
#include <QQuickWindow>

#include "app/chat/ai/chat_ai.h"
#include "app/chat/chat_app_wiring.h"
#include "app/chat/chat_service.h"
#include "app/chat/onboarding/ai_tools_setup.h"
#include "app/composition/qml/core_parts.h"
#include "app/core/app_log.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/chat_link.h"
#include "app/core/deep_link.h"
#include "app/core/host_keep_awake.h"
#include "app/core/locale_controller.h"
#include "app/core/memory_watchdog.h"
#include "app/core/oidc_deeplink.h"
#include "app/core/social_login.h"
#include "app/core/service_client.h"
#include "app/core/support_dir.h"
#include "app/share/folder_acl.h"
#include "app/share/room_shares.h"
#include "app/chat/host/public_host.h"
#include "app/chat/voice/meeting_recorder.h"
#include "app/ui/chat/chat_screen_envs.h"
#include "app/ui/chat/chat_section_voice.h"
#include "app/ui/chats/chat_list_env.h"
#include "app/ui/onboarding/ai_tools_overlay.h"
#include "app/ui/chat/chat_font_prefs.h"
#include "app/ui/chat/link_preview_cache.h"
#include "app/ui/chat/rule_audit_dialog.h"
#include "app/ui/kit/theme_prefs.h"
#include "app/ui/shell/app_root.h"
#include "app/ui/shell/shell_nav.h"
#include "app/ui/shell/sidebar_controller.h"

namespace torvane::app {

namespace {

// What the windows hold of decoded images and compiled screens: at a hard reclaim the pixmap
// cache, each Qt Quick window's scene resources and unused images, its engine's unused
// components and the link previews' pictures, handed back to the system; the budget is the
// pixmap cache's.
ImageCache windowImageCaches(ui::LinkPreviewCache* previews) {
  ImageCache c = ImageCache::pixmaps();
  c.clear = [previews] {
    QPixmapCache::clear();
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      auto* quick = qobject_cast<QQuickWindow*>(w);
      if (!quick) continue;
      quick->releaseResources();
      if (QQmlEngine* engine = qmlEngine(quick)) engine->trimComponentCache();
    }
    if (previews) previews->dropPictures();
#ifdef __GLIBC__
    ::malloc_trim(0);  // the freed image memory goes back to the system
#endif
  };
  return c;
}

}  // namespace

AppComposition::AppComposition()
    : service_(new ServiceClient), coord_(new CoordinatorClient(CoordinatorSettings::fromEnvironment())) {
  // The app log's copies go to the service; the service calls that do not pass their failures
  // on log them in the app log.
  AppLog::instance().setClient(service_);
  AppLog::write(QStringLiteral("app: start"));
  service_->setFailureLog([](QString line) { AppLog::write(std::move(line)); });

  // The app-wide objects the screens share: the preferences, the navigation and the root view
  // that puts the chosen palette and language in force, the sign-in's return path, the public
  // host's root, the link previews and the rule log dialog's opener.
  theme_ = new ui::ThemePrefs;
  sidebarWidth_ = new ui::SidebarWidthPrefs(nullptr);
  chatFont_ = new ui::ChatFontPrefs(nullptr);
  nav_ = new ui::ShellNav(nullptr);
  ui::AppRootEnv root;
  root.theme = theme_;
  root.nav = nav_;
  appRoot_ = new ui::AppRoot(std::move(root));
  oidc_ = new OidcDeepLink;
  publicHostRoot_ = new chat::PublicHostRootPrefs(chat::PublicHostRootPrefs::onSupportFolder());
  linkPreviews_ = new ui::LinkPreviewCache(nullptr);
  ruleAudit_ = new ui::RuleAuditDialogs(nullptr);

  // The central state on the two clients, the window's shell, the sign-in on the state, and the
  // deep links that resume a sign-in and show the window.
  state_ = new AppState(*service_, *coord_);
  shell_ = new AppShell;
  locale_ = &LocaleController::instance();
  login_ = new SocialLogin(*state_, *oidc_);
  DeepLinkEnv links;
  links.accountId = [st = state_] { return st->accountId(); };
  links.resumeLogin = [login = login_](OidcDoneResult r) { return login->socialLogin(QString(), r); };
  links.shell = shell_;
  links.oidc = oidc_;
  deepLinks_ = new DeepLinkHandler(std::move(links));

  // The chat's hosting keeps the computer awake on mains power.
  KeepAwakeEnv awake;
  awake.log = [](const QString& line) { AppLog::write(line); };
  keepAwake_ = std::make_unique<HostKeepAwake>(std::move(awake));

  // One upload gate and one member-folder mount for the app's chat and its guest stores.
  attachGate_ = std::make_unique<chat::AttachGate>();
  memberMount_ = std::make_unique<chat::HostMemberMount>();

  // The share stores, kept for the whole run like the chat that writes them.
  acl_ = new FolderAclStore([] { return supportDir(); }, [](QString line) { return AppLog::write(line); });
  roomShares_ = new RoomShareRegistry;
  FolderAclStore& acl = *acl_;
  RoomShareRegistry& roomShares = *roomShares_;
  // The chat on the central state, the coordination client and the share stores.
  chatSystem_ = std::make_shared<chat::AppChatSystem>(keepAwake_.get(), attachGate_.get(), memberMount_.get());
  chat::ChatEnv chatEnv(std::make_shared<chat::AppChatFiles>(*state_, *publicHostRoot_),
                        std::make_shared<chat::AppChatAccount>(*state_),
                        std::make_shared<chat::AppChatServiceLink>(*state_, acl, roomShares),
                        std::make_shared<chat::CoordinatorRooms>(*coord_), chatSystem_);
  chat_ = new chat::ChatService(std::move(chatEnv));  // kept for the whole run: QML may hold it to the end

  // The sync tick drives the chat; invite links join through its rooms.
  chatLink_ = chat::wireChatIntoAppState(state_->env(), *chat_, acl, roomShares);
  chat::wireChatIntoDeepLinks(deepLinks_->env(), *chat_);

  // The app's AI turns, and for a public host each guest store's own AI side kept to its
  // guard roots.
  // Personal turns work in "My AI" of the user's own member folder.
  chat::ChatAiEnv aiEnv = chat::ChatAiEnv::appDefaults();
  aiEnv.myAiFolder = [c = chat_] { return c->publicHostSide().ownerMyAiDir(); };
  aiEnv.imageCache = windowImageCaches(linkPreviews_);
  ai_ = new chat::ChatAi(*chat_, std::move(aiEnv));  // kept for the whole run, like the chat
  chat_->onGuestStoreMade([](chat::ChatService& guest) {
    chat::ChatAiEnv env = chat::ChatAiEnv::appDefaults();
    chat::ChatService* g = &guest;
    env.guardRoots = [g] { return g->publicHostSide().refreshGuardRoots(); };
    env.myAiFolder = [g] { return g->publicHostSide().guestMyAiDir(); };
    // The store keeps its AI side: a store replaced for a new member folder takes it along.
    guest.keepAi(std::make_unique<chat::ChatAi>(guest, std::move(env)));
  });

  // The AI tools set-up, and its card shown by QML; the card's guide button acts through the
  // chat's guide actions.
  aiTools_ = new AiToolsSetup(AiToolsSetupEnv::appDefaults());
  aiToolsCard_ = new ui::AiToolsOverlay(*aiTools_, ui::AiToolsOverlay::appEnv(*state_, chat_->guideActions()));
  ui::AiToolsOverlay::expose(aiToolsCard_);

  // The meeting recorder, handed to the chat screen's voice parts.
  recorder_ = new MeetingRecorder(MeetingRecorderEnv::appDefaults());

  // The chat screens on the state, the chat and the recorder; the chat list on the app's hooks.
  chatScreens_ = new ui::ChatScreenEnvs;
  chatScreens_->wire(*state_, *chat_);
  chatScreens_->voice.recorder = [r = recorder_]() -> MeetingRecorder& { return *r; };
  chatList_ = new ui::ChatListEnv(ui::ChatListEnv::appDefaults());
}

qml::CoreParts AppComposition::corePartsForQml() const {
  qml::CoreParts parts;
  parts.state = state_;
  parts.chat = chat_;
  parts.shell = shell_;
  parts.login = login_;
  parts.deepLinks = deepLinks_;
  parts.chatScreens = chatScreens_;
  parts.chatList = chatList_;
  parts.theme = theme_;
  parts.sidebarWidth = sidebarWidth_;
  parts.chatFont = chatFont_;
  parts.nav = nav_;
  parts.appRoot = appRoot_;
  parts.oidc = oidc_;
  parts.publicHostRoot = publicHostRoot_;
  parts.linkPreviews = linkPreviews_;
  parts.ruleAudit = ruleAudit_;
  return parts;
}

AppComposition::~AppComposition() {
  // The chat outlives the composition (QML may still hold it while the window closes): it
  // forgets the parts made here.
  chat_->onGuestStoreMade({});
  chatSystem_->forget();
  state_->env().chat = nullptr;
  ui::AiToolsOverlay::expose(nullptr);
}

}  // namespace torvane::app
