#pragma once
// The chat inside the app: the app's parts of its environment (over the central state, the
// coordination client and the stores the composition made), and the chat steps of the periodic
// sync tick.
#include <memory>

#include "app/chat/chat_service.h"
#include "app/core/app_state.h"
#include "app/core/coordinator_client.h"
#include "app/core/deep_link.h"

namespace torvane::app {
class HostKeepAwake;
}  // namespace torvane::app

namespace torvane::app::chat {

class PublicHostRootPrefs;

// The folders: the support folder, the talk root, and the member folders under the public
// host's root.
class AppChatFiles final : public ChatFiles {
 public:
  AppChatFiles(AppState& state, PublicHostRootPrefs& hostRoot) : st_(state), hostRoot_(hostRoot) {}
  std::optional<QString> supportDir() const override;
  std::optional<QString> talkRoot() const override { return st_.talkRoot(); }
  // Room folders go in the user's own member folder unless a project root is chosen.
  std::optional<QString> defaultProjectRoot() const override;
  std::optional<QString> publicHostRoot() const override;
  std::optional<QString> profileDir() const override { return std::nullopt; }
  std::optional<QString> cacheDir() const override { return std::nullopt; }

 private:
  AppState& st_;
  PublicHostRootPrefs& hostRoot_;
};

class AppChatAccount final : public ChatAccount {
 public:
  explicit AppChatAccount(AppState& state) : st_(state) {}
  std::optional<QString> email() const override { return st_.email(); }
  std::optional<int64_t> virtualId() const override;
  std::optional<int64_t> accountId() const override { return st_.accountId(); }
  QString deviceName() const override { return st_.hostName(); }
  QString overlayIpv4() const override { return st_.myOverlayIp(); }
  std::vector<RemoteDevice> devices() const override { return st_.devices(); }
  std::optional<RemoteDevice> selfDevice() const override { return st_.selfDevice(); }
  QStringList aiHostAddrs() const override { return st_.aiHostAddrs(); }

 private:
  AppState& st_;
};

// The service through the central state, and the folder access store and room-share registry
// the composition made.
class AppChatServiceLink final : public ChatServiceLink {
 public:
  AppChatServiceLink(AppState& state, FolderAclStore& acl, RoomShareRegistry& roomShares)
      : st_(state), acl_(acl), roomShares_(roomShares) {}
  QStringList sharePaths() const override;
  std::vector<ShareFolder> shareFolders() const override { return st_.shares(); }
  QCoro::Task<void> refreshShares() const override;
  QCoro::Task<void> registerShare(QString path) const override;
  QCoro::Task<void> registerShareAs(QString path, QString origin) const override;
  QCoro::Task<void> removeShare(QString path) const override;
  QCoro::Task<void> pushFolderAcl() const override;
  QCoro::Task<void> syncPeersNow() const override;
  QCoro::Task<void> talkRoomDeleted(QString threadId) const override;
  QCoro::Task<void> registerTalkProject(TalkRegistration r) const override;
  FolderAclStore* folderAcl() const override { return &acl_; }
  RoomShareRegistry* roomShares() const override { return &roomShares_; }

 private:
  AppState& st_;
  FolderAclStore& acl_;
  RoomShareRegistry& roomShares_;
};

// Every room call through the coordination client.
class CoordinatorRooms final : public RoomCoordinator {
 public:
  explicit CoordinatorRooms(CoordinatorClient& client) : c_(client) {}
  bool offers(RoomCall) const override { return true; }
  QCoro::Task<std::optional<QString>> issueRoomInviteToken(int64_t caps, int64_t vid, int64_t owner,
                                                           QString room) const override;
  QCoro::Task<std::optional<RoomInviteCode>> issueRoomInviteCode(int64_t vid, int64_t owner,
                                                                 QString room) const override;
  QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteToken(int64_t grantee, QString token) const override;
  QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteCode(QString code, int64_t grantee) const override;
  QCoro::Task<bool> revokeRoomInviteCode(QString code, int64_t owner) const override;
  QCoro::Task<bool> releaseRoomInviteGrant(int64_t grantee, int64_t vid, QString room) const override;
  QCoro::Task<std::optional<std::vector<JoinedRoom>>> fetchJoinedRooms(int64_t grantee) const override;
  QCoro::Task<std::optional<std::vector<RemoteDevice>>> fetchDevices(int64_t account) const override;
  QCoro::Task<std::optional<int64_t>> fetchAccountAiHost(int64_t account) const override;
  QCoro::Task<bool> setAccountAiHost(int64_t account, int64_t vid, std::function<void(QString)> log) const override;

 private:
  CoordinatorClient& c_;
};

// The app log and clock, and the sleep inhibitor, upload gate and member-folder mount the
// composition made; `forget()` lets go of those three when the composition ends.
class AppChatSystem final : public ChatSystem {
 public:
  AppChatSystem(HostKeepAwake* keepAwake, AttachGate* gate, HostMemberMount* mount)
      : keepAwake_(keepAwake), gate_(gate), mount_(mount) {}
  void log(const QString& line) const override;
  std::optional<int64_t> clock() const override { return std::nullopt; }
  void hostKeepAwake(bool hosting) const override;
  AttachGate* attachGate() const override { return gate_; }
  HostMemberMount* hostMemberMount() const override { return mount_; }
  std::optional<QString> roomGuideText() const override { return std::nullopt; }
  std::optional<bool> mentionsAnyBot(const ChatThread&, const QString&) const override { return std::nullopt; }
  void forget();

 private:
  HostKeepAwake* keepAwake_;
  AttachGate* gate_;
  HostMemberMount* mount_;
};

// The chat as AppState's sync tick sees it: it refreshes the room shares' accounts, binds the
// chat to the account and keeps its host server on the current addresses. The link is handed
// to `env` (and the folder access push wired when none is); the caller keeps it while `env`'s
// state runs.
[[nodiscard]] std::unique_ptr<ChatLink> wireChatIntoAppState(AppStateEnv& env, ChatService& chat, FolderAclStore& acl,
                                                             RoomShareRegistry& roomShares);
// Invite links join through the chat's rooms and show their warning about members.
void wireChatIntoDeepLinks(DeepLinkEnv& env, ChatService& chat);

}  // namespace torvane::app::chat
