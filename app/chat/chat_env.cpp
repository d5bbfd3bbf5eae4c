#include "app/chat/chat_env.h"

#include <QDateTime>
#include <stdexcept>

namespace torvane::app::chat {

namespace {

// The parts a chat was not given: they answer nothing and do nothing.
class NoFiles final : public ChatFiles {
 public:
  // An empty optional, not an empty string, is how a caller learns that a folder is missing and
  // skips the step that needs it.
  std::optional<QString> supportDir() const override { return std::nullopt; }
  std::optional<QString> talkRoot() const override { return std::nullopt; }
  std::optional<QString> defaultProjectRoot() const override { return std::nullopt; }
  std::optional<QString> publicHostRoot() const override { return std::nullopt; }
  std::optional<QString> profileDir() const override { return std::nullopt; }
  std::optional<QString> cacheDir() const override { return std::nullopt; }
};

// The account of a chat that has none: ids and address come back empty, so code must test them
// before it builds anything from them.
class NoAccount final : public ChatAccount {
 public:
  std::optional<QString> email() const override { return std::nullopt; }
  std::optional<int64_t> virtualId() const override { return std::nullopt; }
  std::optional<int64_t> accountId() const override { return std::nullopt; }
  QString deviceName() const override { return {}; }
  QString overlayIpv4() const override { return {}; }
  std::vector<RemoteDevice> devices() const override { return {}; }
  std::optional<RemoteDevice> selfDevice() const override { return std::nullopt; }
  QStringList aiHostAddrs() const override { return {}; }
};

// The awaited calls finish at once with nothing done, so a caller runs on as if they had
// succeeded. registerTalkProject is the exception, because its contract is to throw when it fails.
class NoService final : public ChatServiceLink {
 public:
  QStringList sharePaths() const override { return {}; }
  std::vector<ShareFolder> shareFolders() const override { return {}; }
  QCoro::Task<void> refreshShares() const override { co_return; }
  QCoro::Task<void> registerShare(QString) const override { co_return; }
  QCoro::Task<void> registerShareAs(QString, QString) const override { co_return; }
  QCoro::Task<void> removeShare(QString) const override { co_return; }
  QCoro::Task<void> pushFolderAcl() const override { co_return; }
  QCoro::Task<void> syncPeersNow() const override { co_return; }
  QCoro::Task<void> talkRoomDeleted(QString) const override { co_return; }
  QCoro::Task<void> registerTalkProject(TalkRegistration) const override {
    throw std::runtime_error("talk_register failed: no service link");
    // Never reached, but it makes the function a coroutine. The exception is then stored in the
    // task and raised at co_await, not thrown out of the call itself.
    co_return;
  }
  // Callers must test both stores for null, which means that rooms share no folders across
  // accounts.
  FolderAclStore* folderAcl() const override { return nullptr; }
  RoomShareRegistry* roomShares() const override { return nullptr; }
};

class NoCoordinator final : public RoomCoordinator {
 public:
  // Refuses every call up front; the empty or false results below are what a caller gets if it
  // does not ask first.
  bool offers(RoomCall) const override { return false; }
  QCoro::Task<std::optional<QString>> issueRoomInviteToken(int64_t, int64_t, int64_t, QString) const override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<RoomInviteCode>> issueRoomInviteCode(int64_t, int64_t, QString) const override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteToken(int64_t, QString) const override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteCode(QString, int64_t) const override {
    co_return std::nullopt;
  }
  QCoro::Task<bool> revokeRoomInviteCode(QString, int64_t) const override { co_return false; }
  QCoro::Task<bool> releaseRoomInviteGrant(int64_t, int64_t, QString) const override { co_return false; }
  QCoro::Task<std::optional<std::vector<JoinedRoom>>> fetchJoinedRooms(int64_t) const override {
    co_return std::nullopt;
  }
  QCoro::Task<std::optional<std::vector<RemoteDevice>>> fetchDevices(int64_t) const override { co_return std::nullopt; }
  QCoro::Task<std::optional<int64_t>> fetchAccountAiHost(int64_t) const override { co_return std::nullopt; }
  QCoro::Task<bool> setAccountAiHost(int64_t, int64_t, std::function<void(QString)>) const override { co_return false; }
};

class NoSystem final : public ChatSystem {
 public:
  void log(const QString&) const override {}
  std::optional<int64_t> clock() const override { return std::nullopt; }
  void hostKeepAwake(bool) const override {}
  AttachGate* attachGate() const override { return nullptr; }
  HostMemberMount* hostMemberMount() const override { return nullptr; }
  std::optional<QString> roomGuideText() const override { return std::nullopt; }
  std::optional<bool> mentionsAnyBot(const ChatThread&, const QString&) const override { return std::nullopt; }
};

// The returned reference does not own a given part: it holds only while some ChatEnv or other
// owner keeps that part alive.
template <class Part, class None>
const Part& orNone(const std::shared_ptr<const Part>& p) {
  static const None none;
  return p ? *p : none;
}

}  // namespace

// Any of the pointers may be null; the accessors cover that, so nothing is checked here.
ChatEnv::ChatEnv(std::shared_ptr<const ChatFiles> files, std::shared_ptr<const ChatAccount> account,
                 std::shared_ptr<const ChatServiceLink> service, std::shared_ptr<const RoomCoordinator> coord,
                 std::shared_ptr<const ChatSystem> system, ChatEnvSettings s)
    : settings(std::move(s)),
      files_(std::move(files)),
      account_(std::move(account)),
      service_(std::move(service)),
      coord_(std::move(coord)),
      system_(std::move(system)) {}

const ChatFiles& ChatEnv::files() const { return orNone<ChatFiles, NoFiles>(files_); }
const ChatAccount& ChatEnv::account() const { return orNone<ChatAccount, NoAccount>(account_); }
const ChatServiceLink& ChatEnv::service() const { return orNone<ChatServiceLink, NoService>(service_); }
const RoomCoordinator& ChatEnv::coord() const { return orNone<RoomCoordinator, NoCoordinator>(coord_); }
const ChatSystem& ChatEnv::system() const { return orNone<ChatSystem, NoSystem>(system_); }

// Reads system_ and not system(): NoSystem inherits hasLog() as true and would yield a sink that
// drops lines. An empty function tells the caller to log elsewhere. The lambda owns its part, so
// it outlives this ChatEnv and a later setSystem().
std::function<void(QString)> ChatEnv::logger() const {
  std::shared_ptr<const ChatSystem> s = system_;
  if (!s || !s->hasLog()) return {};
  return [s](QString line) { s->log(line); };
}

// Any value the part gives is used, even 0; only an empty optional falls back to the computer's
// clock.
int64_t ChatEnv::nowSecs() const {
  if (const auto t = system().clock()) return *t;
  return QDateTime::currentSecsSinceEpoch();
}

}  // namespace torvane::app::chat
