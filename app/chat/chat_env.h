#pragma once
// What the chat needs from outside it, in small parts: its folders, the account and its devices,
// the service (shares, folder access, talk registration, peers sync), the coordination server,
// and the system (log, clock, sleep inhibitor, the upload gate and member-folder mount it
// shares). The app's composition makes the app's parts (chat_app_wiring.h); tests hand in fakes
// (app/chat/tests/support/fake_chat_env.h). A part left out answers nothing, as an empty one.
#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/core/coordinator_client.h"
#include "app/core/service_client.h"

namespace torvane::app {
class FolderAclStore;
class RoomShareRegistry;
}  // namespace torvane::app

namespace torvane::app::chat {

class AttachGate;
class HostMemberMount;
struct ChatThread;

// The chat's folders; none: the step that needs one is skipped.
class ChatFiles {
 public:
  virtual ~ChatFiles() = default;
  virtual std::optional<QString> supportDir() const = 0;
  virtual std::optional<QString> talkRoot() const = 0;
  // The project root when none is stored.
  virtual std::optional<QString> defaultProjectRoot() const = 0;
  // The public host's root of member folders.
  virtual std::optional<QString> publicHostRoot() const = 0;
  // The profile folder holding the host's Claude Code sign-in (none: USERPROFILE, else HOME).
  virtual std::optional<QString> profileDir() const = 0;
  // The user's cache folder (none: the platform's).
  virtual std::optional<QString> cacheDir() const = 0;
};

// Who this device is: the account, its device list, this device's own entry and the addresses
// AI grantees reach it at.
class ChatAccount {
 public:
  virtual ~ChatAccount() = default;
  virtual std::optional<QString> email() const = 0;
  virtual std::optional<int64_t> virtualId() const = 0;
  virtual std::optional<int64_t> accountId() const = 0;
  virtual QString deviceName() const = 0;
  virtual QString overlayIpv4() const = 0;
  virtual std::vector<RemoteDevice> devices() const = 0;
  virtual std::optional<RemoteDevice> selfDevice() const = 0;
  virtual QStringList aiHostAddrs() const = 0;
};

// The service's side of the chat: its share list and registrations, the folder access store and
// the room-share registry with their push, the talk channel and the peers sync.
class ChatServiceLink {
 public:
  virtual ~ChatServiceLink() = default;
  virtual QStringList sharePaths() const = 0;
  virtual std::vector<ShareFolder> shareFolders() const = 0;
  virtual QCoro::Task<void> refreshShares() const = 0;
  // Peers "account", origin "app".
  virtual QCoro::Task<void> registerShare(QString path) const = 0;
  // With an origin ("app" or "user").
  virtual QCoro::Task<void> registerShareAs(QString path, QString origin) const = 0;
  virtual QCoro::Task<void> removeShare(QString path) const = 0;
  virtual QCoro::Task<void> pushFolderAcl() const = 0;
  virtual QCoro::Task<void> syncPeersNow() const = 0;
  virtual QCoro::Task<void> talkRoomDeleted(QString threadId) const = 0;
  // The room talk channel's registration; throws its failure.
  virtual QCoro::Task<void> registerTalkProject(TalkRegistration r) const = 0;
  // None: rooms share no folders across accounts.
  virtual FolderAclStore* folderAcl() const = 0;
  virtual RoomShareRegistry* roomShares() const = 0;
};

// The coordination server's room membership calls.
enum class RoomCall {
  issueRoomInviteToken,
  issueRoomInviteCode,
  redeemRoomInviteToken,
  redeemRoomInviteCode,
  revokeRoomInviteCode,
  releaseRoomInviteGrant,
  fetchJoinedRooms,
  fetchDevices,
  fetchAccountAiHost,
  setAccountAiHost,
};

class RoomCoordinator {
 public:
  virtual ~RoomCoordinator() = default;
  // Whether the call reaches a server; one that does not is skipped.
  virtual bool offers(RoomCall call) const = 0;
  virtual QCoro::Task<std::optional<QString>> issueRoomInviteToken(int64_t caps, int64_t vid, int64_t owner,
                                                                   QString room) const = 0;
  virtual QCoro::Task<std::optional<RoomInviteCode>> issueRoomInviteCode(int64_t vid, int64_t owner,
                                                                         QString room) const = 0;
  virtual QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteToken(int64_t grantee, QString token) const = 0;
  virtual QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteCode(QString code, int64_t grantee) const = 0;
  // False when the server holds no such live code; throws when it gave no answer.
  virtual QCoro::Task<bool> revokeRoomInviteCode(QString code, int64_t owner) const = 0;
  virtual QCoro::Task<bool> releaseRoomInviteGrant(int64_t grantee, int64_t vid, QString room) const = 0;
  virtual QCoro::Task<std::optional<std::vector<JoinedRoom>>> fetchJoinedRooms(int64_t grantee) const = 0;
  virtual QCoro::Task<std::optional<std::vector<RemoteDevice>>> fetchDevices(int64_t account) const = 0;
  // The account's AI host at the coordination server (none: no answer).
  virtual QCoro::Task<std::optional<int64_t>> fetchAccountAiHost(int64_t account) const = 0;
  virtual QCoro::Task<bool> setAccountAiHost(int64_t account, int64_t vid, std::function<void(QString)> log) const = 0;
};

// The system around the chat: the app log, the clock, the sleep inhibitor of a chat host, the
// upload gate and member-folder mount shared with other chats, and the room texts' rules.
class ChatSystem {
 public:
  virtual ~ChatSystem() = default;
  virtual void log(const QString& line) const = 0;
  // Whether lines go anywhere (none: detached work's failures go to the app log).
  virtual bool hasLog() const { return true; }
  // Epoch seconds (none: the system clock).
  virtual std::optional<int64_t> clock() const = 0;
  virtual void hostKeepAwake(bool hosting) const = 0;
  // None: one of the chat's own.
  virtual AttachGate* attachGate() const = 0;
  virtual HostMemberMount* hostMemberMount() const = 0;
  // The first message of a new room (none: the built-in guide in the UI language).
  virtual std::optional<QString> roomGuideText() const = 0;
  // Whether `text` mentions a bot of room `t`'s roster (none: the roster's own test).
  virtual std::optional<bool> mentionsAnyBot(const ChatThread& t, const QString& text) const = 0;
};

// Ports, timings and fixed addresses; tests move and shorten them.
struct ChatEnvSettings {
  QString inviteSite = QStringLiteral("torvane.app");
  quint16 shareServerPort = 9800;
  // The address this device's calls to other devices leave from (null: the system's choice).
  QHostAddress callSource;
  int roomBindRetryMs = 60000;
  std::vector<int> joinRetryWaitsMs = {400, 800, 1500, 2000};
  // The borrowed-inference proxy: the Anthropic API's base address (empty: the build's) and
  // extra CA certificates to trust for it.
  QString anthropicApiBase;
  QList<QSslCertificate> anthropicCaCerts;
  quint16 serverPort = 9820;
  int watchHoldMs = 25000;  // a /watch held on the host
  int watchRetryMs = 1500;  // the client's pause after a failed watch
  int mirrorPollMs = 2000;  // the client's thread-list poll
  // Guest rooms: the poll's period and each meta request's limit.
  int guestPollMs = 5000;
  int guestMetaTimeoutSecs = 3;
  // The most bytes an attachment download may bring (a reply's announced length bounds it further).
  qint64 maxDownloadBytes = 2ll * 1024 * 1024 * 1024;
};

// The parts a chat is made with; copies share them (a public host's guest stores use the
// host's).
class ChatEnv {
 public:
  ChatEnv() = default;
  ChatEnv(std::shared_ptr<const ChatFiles> files, std::shared_ptr<const ChatAccount> account,
          std::shared_ptr<const ChatServiceLink> service, std::shared_ptr<const RoomCoordinator> coord,
          std::shared_ptr<const ChatSystem> system, ChatEnvSettings settings = {});

  const ChatFiles& files() const;
  const ChatAccount& account() const;
  const ChatServiceLink& service() const;
  const RoomCoordinator& coord() const;
  const ChatSystem& system() const;

  void setFiles(std::shared_ptr<const ChatFiles> p) { files_ = std::move(p); }
  void setAccount(std::shared_ptr<const ChatAccount> p) { account_ = std::move(p); }
  void setService(std::shared_ptr<const ChatServiceLink> p) { service_ = std::move(p); }
  void setCoord(std::shared_ptr<const RoomCoordinator> p) { coord_ = std::move(p); }
  void setSystem(std::shared_ptr<const ChatSystem> p) { system_ = std::move(p); }
  const std::shared_ptr<const ChatSystem>& systemPart() const { return system_; }
  const std::shared_ptr<const RoomCoordinator>& coordPart() const { return coord_; }

  // The system's log, as a line sink for detached work.
  void log(const QString& line) const { system().log(line); }
  std::function<void(QString)> logger() const;
  // Epoch seconds: the system's clock, else the computer's.
  int64_t nowSecs() const;

  ChatEnvSettings settings;

 private:
  std::shared_ptr<const ChatFiles> files_;
  std::shared_ptr<const ChatAccount> account_;
  std::shared_ptr<const ChatServiceLink> service_;
  std::shared_ptr<const RoomCoordinator> coord_;
  std::shared_ptr<const ChatSystem> system_;
};

}  // namespace torvane::app::chat
