#include "app/chat/chat_app_wiring.h"

#include "app/chat/host/chat_account_host.h"
#include "app/chat/host/public_host.h"
#include "app/core/app_log.h"
#include "app/core/support_dir.h"
#include "app/share/folder_acl.h"
#include "app/share/folder_acl_push.h"
#include "app/share/room_shares.h"

namespace torvane::app::chat {

ChatEnv chatEnvFrom(AppState& s, CoordinatorClient& coord) {
  ChatEnv e;
  AppState* st = &s;
  e.supportDir = [] { return torvane::app::supportDir(); };
  e.log = [](QString line) { AppLog::write(std::move(line)); };
  e.email = [st] { return st->email(); };
  e.virtualId = [st]() -> std::optional<int64_t> {
    if (!st->virtualId()) return std::nullopt;
    return static_cast<int64_t>(*st->virtualId());
  };
  e.accountId = [st] { return st->accountId(); };
  e.deviceName = [st] { return st->hostName(); };
  e.talkRoot = [st] { return st->talkRoot(); };
  e.overlayIpv4 = [st] { return st->myOverlayIp(); };
  e.devices = [st] { return st->devices(); };
  e.selfDevice = [st] { return st->selfDevice(); };
  e.aiHostAddrs = [st] { return st->aiHostAddrs(); };
  e.sharePaths = [st] {
    QStringList out;
    for (const ShareFolder& f : st->shares()) out << f.path;
    return out;
  };
  e.shareFolders = [st] { return st->shares(); };
  e.refreshShares = [st]() -> QCoro::Task<void> { co_await st->refreshShares(); };
  e.registerShare = [st](QString path) -> QCoro::Task<void> {
    co_await st->registerShare(path, {}, {}, QStringLiteral("app"));
  };
  e.removeShare = [st](QString path) -> QCoro::Task<void> { co_await st->removeShare(path); };
  e.registerShareAs = [st](QString path, QString origin) -> QCoro::Task<void> {
    co_await st->registerShare(path, {}, {}, origin);
  };
  e.publicHostRoot = [] { return std::optional<QString>(PublicHostRootPrefs::instance().current()); };
  // Room folders go in the user's own member folder unless a project root is chosen.
  e.defaultProjectRoot = [st]() -> std::optional<QString> {
    const QString mail = st->email().value_or(QString()).trimmed();
    if (mail.isEmpty()) return std::nullopt;
    return MemberFolder::pathFor(PublicHostRootPrefs::instance().current(), mail);
  };
  e.talkRoomDeleted = [st](QString id) -> QCoro::Task<void> { co_await st->talkRoomDeleted(id); };
  e.pushFolderAcl = [st]() -> QCoro::Task<void> { co_await st->pushFolderAcl(); };
  e.syncPeersNow = [st]() -> QCoro::Task<void> { co_await st->syncPeersNow(); };
  e.folderAcl = [] { return &FolderAclStore::instance(); };
  e.roomShares = [] { return &RoomShareRegistry::instance(); };
  e.coord = RoomCoordinator::of(coord);
  e.registerTalkProject = [st](TalkRegistration r) { return st->registerTalkProject(std::move(r)); };
  return e;
}

namespace {

class ServiceChatLink final : public ChatLink {
 public:
  explicit ServiceChatLink(ChatService& chat) : c_(chat), aiHost_(AccountAiHost::of(chat)) {}
  bool servesAsAiHost() const override { return aiHost_.servesAsAiHost(); }
  int refreshRoomShareAccounts() override { return c_.rooms().refreshRoomShareAccounts(); }
  void reconcileRoomBotReach() override { c_.detach(c_.rooms().reconcileRoomBotReach(), QStringLiteral("sync tick")); }
  QCoro::Task<void> bindAccount(std::optional<int64_t> accountId) override { return c_.bindAccount(accountId); }
  void ensureServerForOverlay(QString overlayIpv4) override {
    c_.detach(c_.host().ensureServerForOverlay(std::move(overlayIpv4)), QStringLiteral("sync tick"));
  }
  void syncAccountHost() override { c_.detach(c_.hostChoice().syncAccountHost(), QStringLiteral("sync tick")); }
  QCoro::Task<void> prepareTalkJob(QString jobDir) override {
    if (ChatAiHooks* ai = c_.ai()) co_await ai->prepareTalkJob(std::move(jobDir));
  }

 private:
  ChatService& c_;
  AccountAiHost& aiHost_;
};

}  // namespace

std::unique_ptr<ChatLink> wireChatIntoAppState(AppStateEnv& env, ChatService& chat) {
  // Room shares reach the service with the folder access lists.
  if (!env.pushFolderAcl) wireFolderAclPush(env, env.service ? *env.service : ServiceClient::instance());
  auto link = std::make_unique<ServiceChatLink>(chat);
  env.chat = link.get();
  return link;
}

void wireChatIntoDeepLinks(DeepLinkEnv& env, ChatService& chat) {
  ChatService* c = &chat;
  env.redeemInvite = [c](QString token) -> QCoro::Task<std::optional<QString>> {
    co_return co_await c->rooms().redeemInvite(std::move(token));
  };
  env.takeJoinMemberWarning = [c] { return c->rooms().takeJoinMemberWarning(); };
}

}  // namespace torvane::app::chat
