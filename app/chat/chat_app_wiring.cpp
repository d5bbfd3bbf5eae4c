/*
 * Joins the chat and the app in both directions. The adapters answer the chat's questions about
 * folders, account, shares and rooms by forwarding to the central state and the coordination
 * client, reading the current value on each call instead of keeping a copy. The two wiring
 * functions at the end go the other way and give the sync tick and invite links a way into the
 * chat service. Adapters and link hold references and plain pointers, so what they point to must
 * outlive their use.
 */
#include "app/chat/chat_app_wiring.h"

#include "app/chat/host/chat_account_host.h"
#include "app/chat/host/public_host.h"
#include "app/core/app_error.h"
#include "app/core/app_log.h"
#include "app/core/host_keep_awake.h"
#include "app/core/support_dir.h"
#include "app/share/folder_acl.h"
#include "app/share/folder_acl_push.h"
#include "app/share/room_shares.h"

namespace torvane::app::chat {

// ---- the app's parts ----

std::optional<QString> AppChatFiles::supportDir() const { return torvane::app::supportDir(); }

std::optional<QString> AppChatFiles::defaultProjectRoot() const {
  const QString mail = st_.email().value_or(QString()).trimmed();
  // A missing mail and one of only spaces both end here, so no member folder path is built from an
  // empty name.
  if (mail.isEmpty()) return std::nullopt;
  return MemberFolder::pathFor(hostRoot_.current(), mail);
}

std::optional<QString> AppChatFiles::publicHostRoot() const { return hostRoot_.current(); }

// An unknown id stays none and is never turned into 0.
std::optional<int64_t> AppChatAccount::virtualId() const {
  if (!st_.virtualId()) return std::nullopt;
  return static_cast<int64_t>(*st_.virtualId());
}

// Lists the shares the state holds at this moment, in its order; no refresh is started here.
QStringList AppChatServiceLink::sharePaths() const {
  QStringList out;
  for (const ShareFolder& f : st_.shares()) out << f.path;
  return out;
}

QCoro::Task<void> AppChatServiceLink::refreshShares() const { co_await st_.refreshShares(); }
QCoro::Task<void> AppChatServiceLink::registerShare(QString path) const {
  // Same call as registerShareAs() with the origin fixed to "app"; the two empty arguments are
  // passed alike in both.
  co_await st_.registerShare(path, {}, {}, QStringLiteral("app"));
}
QCoro::Task<void> AppChatServiceLink::registerShareAs(QString path, QString origin) const {
  co_await st_.registerShare(path, {}, {}, origin);
}
QCoro::Task<void> AppChatServiceLink::removeShare(QString path) const { co_await st_.removeShare(path); }
QCoro::Task<void> AppChatServiceLink::pushFolderAcl() const { co_await st_.pushFolderAcl(); }
QCoro::Task<void> AppChatServiceLink::syncPeersNow() const { co_await st_.syncPeersNow(); }
QCoro::Task<void> AppChatServiceLink::talkRoomDeleted(QString threadId) const {
  co_await st_.talkRoomDeleted(threadId);
}
// Not a coroutine: the state's own task goes straight to the caller, who awaits it and gets its
// failure.
QCoro::Task<void> AppChatServiceLink::registerTalkProject(TalkRegistration r) const {
  return st_.registerTalkProject(std::move(r));
}

// `caps`, `vid` and `owner` are all int64_t, so a swapped pair would still compile; keep the order
// when changing this or the calls below.
QCoro::Task<std::optional<QString>> CoordinatorRooms::issueRoomInviteToken(int64_t caps, int64_t vid, int64_t owner,
                                                                           QString room) const {
  return c_.issueRoomInviteToken(caps, vid, owner, std::move(room));
}
QCoro::Task<std::optional<RoomInviteCode>> CoordinatorRooms::issueRoomInviteCode(int64_t vid, int64_t owner,
                                                                                 QString room) const {
  return c_.issueRoomInviteCode(vid, owner, std::move(room));
}
QCoro::Task<std::optional<RoomRedeem>> CoordinatorRooms::redeemRoomInviteToken(int64_t grantee, QString token) const {
  return c_.redeemRoomInviteToken(grantee, std::move(token));
}
QCoro::Task<std::optional<RoomRedeem>> CoordinatorRooms::redeemRoomInviteCode(QString code, int64_t grantee) const {
  return c_.redeemRoomInviteCode(std::move(code), grantee);
}
// Three outcomes: true or false is the server's answer, while no answer throws, so a caller cannot
// mistake an unreachable server for a refusal.
QCoro::Task<bool> CoordinatorRooms::revokeRoomInviteCode(QString code, int64_t owner) const {
  CoordinatorClient* c = &c_;
  const auto answer = co_await c->revokeRoomInviteCodeAnswer(std::move(code), owner);
  if (!answer) throw AppError(QStringLiteral("room_invite_revoke: no answer from the coordination server"));
  co_return *answer;
}
QCoro::Task<bool> CoordinatorRooms::releaseRoomInviteGrant(int64_t grantee, int64_t vid, QString room) const {
  return c_.releaseRoomInviteGrant(grantee, vid, std::move(room));
}
QCoro::Task<std::optional<std::vector<JoinedRoom>>> CoordinatorRooms::fetchJoinedRooms(int64_t grantee) const {
  return c_.fetchJoinedRooms(grantee);
}
QCoro::Task<std::optional<std::vector<RemoteDevice>>> CoordinatorRooms::fetchDevices(int64_t account) const {
  return c_.fetchDevices(account);
}
QCoro::Task<std::optional<int64_t>> CoordinatorRooms::fetchAccountAiHost(int64_t account) const {
  return c_.fetchAccountAiHost(account);
}
QCoro::Task<bool> CoordinatorRooms::setAccountAiHost(int64_t account, int64_t vid,
                                                     std::function<void(QString)> log) const {
  return c_.setAccountAiHost(account, vid, std::move(log));
}

void AppChatSystem::log(const QString& line) const { AppLog::write(line); }

void AppChatSystem::hostKeepAwake(bool hosting) const {
  if (keepAwake_) keepAwake_->update(hosting);
}

// Clears the pointers without destroying anything. Afterwards hostKeepAwake() does nothing and the
// gate and mount getters return null, while log() still works. It has to run before the three
// objects go away, or the pointers would dangle.
void AppChatSystem::forget() {
  keepAwake_ = nullptr;
  gate_ = nullptr;
  mount_ = nullptr;
}

namespace {

// The chat as the sync tick calls it. Steps passed to detach() run on without the tick waiting for
// them; bindAccount() and prepareTalkJob() return tasks the caller can await.
class ServiceChatLink final : public ChatLink {
 public:
  // Building the link also makes the service's AccountAiHost if nothing has used it yet.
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
    // The hooks are looked up on each call, so an AI side installed after the wiring is still
    // found; without one the task simply completes.
    if (ChatAiHooks* ai = c_.ai()) co_await ai->prepareTalkJob(std::move(jobDir));
  }

 private:
  ChatService& c_;
  AccountAiHost& aiHost_;
};

}  // namespace

std::unique_ptr<ChatLink> wireChatIntoAppState(AppStateEnv& env, ChatService& chat, FolderAclStore& acl,
                                               RoomShareRegistry& roomShares) {
  // Room shares reach the service with the folder access lists.
  if (!env.pushFolderAcl) {
    ChatService* c = &chat;
    // A push that is already set stays as it is. Otherwise `env.service` must be set by now, since
    // it is dereferenced here. The lambda reads the share list when it is called, not at wiring
    // time.
    wireFolderAclPush(env, *env.service, acl, roomShares, [c] { return c->env().service().shareFolders(); });
  }
  auto link = std::make_unique<ServiceChatLink>(chat);
  // `env` gets only a plain pointer; the returned unique_ptr is the sole owner, and dropping it
  // early leaves `env.chat` dangling.
  env.chat = link.get();
  return link;
}

void wireChatIntoDeepLinks(DeepLinkEnv& env, ChatService& chat) {
  // Both lambdas copy this pointer, as they outlive the function; the chat must therefore live as
  // long as `env` can call them.
  ChatService* c = &chat;
  env.redeemInvite = [c](QString token) -> QCoro::Task<std::optional<QString>> {
    co_return co_await c->rooms().redeemInvite(std::move(token));
  };
  env.takeJoinMemberWarning = [c] { return c->rooms().takeJoinMemberWarning(); };
}

}  // namespace torvane::app::chat
