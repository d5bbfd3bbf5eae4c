/*
 * Stands in for the chat's environment in tests by turning each virtual call into a lookup of a
 * std::function. A test fills the hook structs of a FakeChatEnv, whose env() wraps them in adapter
 * classes that implement the chat's interfaces. The adapters and the FakeChatEnv co-own the hook
 * structs, so a hook replaced later is used from the next call on, and the FakeChatEnv itself may
 * be gone by then. fakesOf() goes the other way, from a running chat back to its hooks, and
 * coordinatorCalls() fills the room hooks from a real client.
 */
#pragma once
// Fakes of the chat's environment for tests: each part's answers are hooks a test sets (an empty
// hook answers nothing, as a part left out). A FakeChatEnv copies as a value (a copy has hooks of
// its own); the ChatEnv it makes shares them, so a test can change a running chat's answers
// through fakesOf(chat).
#include <QDateTime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/chat/chat_env.h"
#include "app/chat/chat_service.h"
#include "app/core/app_error.h"

namespace torvane::app::chat::testing {

// The first four hooks can answer nullopt themselves, which the chat can't tell from an empty
// hook. `profileDir` and `cacheDir` return a plain QString, so once set they always give a value,
// even if it is an empty string; only leaving them empty gives nullopt.
struct FakeFiles {
  std::function<std::optional<QString>()> supportDir, talkRoot, defaultProjectRoot, publicHostRoot;
  std::function<QString()> profileDir, cacheDir;
};

struct FakeAccount {
  std::function<std::optional<QString>()> email;
  std::function<std::optional<int64_t>()> virtualId, accountId;
  std::function<QString()> deviceName, overlayIpv4;
  std::function<std::vector<RemoteDevice>()> devices;
  std::function<std::optional<RemoteDevice>()> selfDevice;
  std::function<QStringList()> aiHostAddrs;
};

// An empty hook here does nothing and succeeds, or yields an empty list or a null pointer.
// `registerTalkProject` is the exception: without a hook the call throws.
struct FakeService {
  std::function<QStringList()> sharePaths;
  std::function<std::vector<ShareFolder>()> shareFolders;
  std::function<QCoro::Task<void>()> refreshShares, pushFolderAcl, syncPeersNow;
  std::function<QCoro::Task<void>(QString path)> registerShare, removeShare, talkRoomDeleted;
  std::function<QCoro::Task<void>(QString path, QString origin)> registerShareAs;
  std::function<QCoro::Task<void>(TalkRegistration)> registerTalkProject;
  std::function<FolderAclStore*()> folderAcl;
  std::function<RoomShareRegistry*()> roomShares;
};

// The room calls as hooks; a call without one is not offered.
struct FakeCoordinator {
  // An empty hook and a nullopt answer differ here: the first makes offers() return false for that
  // call, the second is an offered call whose task finished without a value.
  std::function<QCoro::Task<std::optional<QString>>(int64_t caps, int64_t vid, int64_t owner, QString room)>
      issueRoomInviteToken;
  std::function<QCoro::Task<std::optional<RoomInviteCode>>(int64_t vid, int64_t owner, QString room)>
      issueRoomInviteCode;
  std::function<QCoro::Task<std::optional<RoomRedeem>>(int64_t grantee, QString token)> redeemRoomInviteToken;
  std::function<QCoro::Task<std::optional<RoomRedeem>>(QString code, int64_t grantee)> redeemRoomInviteCode;
  std::function<QCoro::Task<bool>(QString code, int64_t owner)> revokeRoomInviteCode;
  std::function<QCoro::Task<bool>(int64_t grantee, int64_t vid, QString room)> releaseRoomInviteGrant;
  std::function<QCoro::Task<std::optional<std::vector<JoinedRoom>>>(int64_t grantee)> fetchJoinedRooms;
  std::function<QCoro::Task<std::optional<std::vector<RemoteDevice>>>(int64_t account)> fetchDevices;
  std::function<QCoro::Task<std::optional<int64_t>>(int64_t account)> fetchAccountAiHost;
  std::function<QCoro::Task<bool>(int64_t account, int64_t vid, std::function<void(QString)> log)> setAccountAiHost;
};

struct FakeSystem {
  std::function<void(QString)> log;
  std::function<int64_t()> clock;  // epoch seconds
  std::function<void(bool)> hostKeepAwake;
  std::function<AttachGate*()> attachGate;
  std::function<HostMemberMount*()> hostMemberMount;
  std::function<QString()> roomGuideText;
  std::function<bool(const ChatThread& t, const QString& text)> mentionsAnyBot;
};

namespace fake_detail {

// Checks the hook on each call instead of once at construction, which is what lets a test set,
// swap or clear a hook while the chat runs.
class Files final : public ChatFiles {
 public:
  explicit Files(std::shared_ptr<FakeFiles> f) : f_(std::move(f)) {}
  std::optional<QString> supportDir() const override { return f_->supportDir ? f_->supportDir() : std::nullopt; }
  std::optional<QString> talkRoot() const override { return f_->talkRoot ? f_->talkRoot() : std::nullopt; }
  std::optional<QString> defaultProjectRoot() const override {
    return f_->defaultProjectRoot ? f_->defaultProjectRoot() : std::nullopt;
  }
  std::optional<QString> publicHostRoot() const override {
    return f_->publicHostRoot ? f_->publicHostRoot() : std::nullopt;
  }
  // The hook's QString is wrapped by hand because the interface wants an optional: a hook
  // returning "" gives an engaged optional holding "", not nullopt.
  std::optional<QString> profileDir() const override {
    return f_->profileDir ? std::optional<QString>(f_->profileDir()) : std::nullopt;
  }
  std::optional<QString> cacheDir() const override {
    return f_->cacheDir ? std::optional<QString>(f_->cacheDir()) : std::nullopt;
  }
  std::shared_ptr<FakeFiles> f_;
};

// Where the interface has no optional to return, an empty hook becomes an empty string or list, so
// an unset `deviceName` looks the same as one that returns "".
class Account final : public ChatAccount {
 public:
  explicit Account(std::shared_ptr<FakeAccount> a) : a_(std::move(a)) {}
  std::optional<QString> email() const override { return a_->email ? a_->email() : std::nullopt; }
  std::optional<int64_t> virtualId() const override { return a_->virtualId ? a_->virtualId() : std::nullopt; }
  std::optional<int64_t> accountId() const override { return a_->accountId ? a_->accountId() : std::nullopt; }
  QString deviceName() const override { return a_->deviceName ? a_->deviceName() : QString(); }
  QString overlayIpv4() const override { return a_->overlayIpv4 ? a_->overlayIpv4() : QString(); }
  std::vector<RemoteDevice> devices() const override {
    return a_->devices ? a_->devices() : std::vector<RemoteDevice>{};
  }
  std::optional<RemoteDevice> selfDevice() const override { return a_->selfDevice ? a_->selfDevice() : std::nullopt; }
  QStringList aiHostAddrs() const override { return a_->aiHostAddrs ? a_->aiHostAddrs() : QStringList(); }
  std::shared_ptr<FakeAccount> a_;
};

// A task that finishes without doing anything, so the caller can co_await an unset hook just like
// a set one.
inline QCoro::Task<void> nothing() { co_return; }

class Service final : public ChatServiceLink {
 public:
  explicit Service(std::shared_ptr<FakeService> s) : s_(std::move(s)) {}
  QStringList sharePaths() const override { return s_->sharePaths ? s_->sharePaths() : QStringList(); }
  std::vector<ShareFolder> shareFolders() const override {
    return s_->shareFolders ? s_->shareFolders() : std::vector<ShareFolder>{};
  }
  QCoro::Task<void> refreshShares() const override { return s_->refreshShares ? s_->refreshShares() : nothing(); }
  // Not a coroutine itself: it passes on the hook's task. A hook that is a plain function and
  // throws therefore does so at the call, while one that is a coroutine throws when its task is
  // awaited.
  QCoro::Task<void> registerShare(QString path) const override {
    return s_->registerShare ? s_->registerShare(std::move(path)) : nothing();
  }
  QCoro::Task<void> registerShareAs(QString path, QString origin) const override {
    return s_->registerShareAs ? s_->registerShareAs(std::move(path), std::move(origin)) : nothing();
  }
  QCoro::Task<void> removeShare(QString path) const override {
    return s_->removeShare ? s_->removeShare(std::move(path)) : nothing();
  }
  QCoro::Task<void> pushFolderAcl() const override { return s_->pushFolderAcl ? s_->pushFolderAcl() : nothing(); }
  QCoro::Task<void> syncPeersNow() const override { return s_->syncPeersNow ? s_->syncPeersNow() : nothing(); }
  QCoro::Task<void> talkRoomDeleted(QString threadId) const override {
    return s_->talkRoomDeleted ? s_->talkRoomDeleted(std::move(threadId)) : nothing();
  }
  QCoro::Task<void> registerTalkProject(TalkRegistration r) const override {
    // Fails loudly where the other calls quietly do nothing, so a chat that registers a talk
    // project needs this hook set. The throw comes from the call itself, before there is a task to
    // await.
    if (!s_->registerTalkProject) throw std::runtime_error("talk_register failed: no service link");
    return s_->registerTalkProject(std::move(r));
  }
  // The pointer comes straight from the hook and is not owned here, so whatever the hook points at
  // has to outlive its use by the chat.
  FolderAclStore* folderAcl() const override { return s_->folderAcl ? s_->folderAcl() : nullptr; }
  RoomShareRegistry* roomShares() const override { return s_->roomShares ? s_->roomShares() : nullptr; }
  std::shared_ptr<FakeService> s_;
};

class Coordinator final : public RoomCoordinator {
 public:
  explicit Coordinator(std::shared_ptr<FakeCoordinator> c) : c_(std::move(c)) {}
  // Tells whether a call has a hook at this moment, so clearing a hook withdraws the call from a
  // running chat. A new RoomCall value needs its own case here, or it falls through to false and
  // is reported as not offered even with its hook set.
  bool offers(RoomCall call) const override {
    switch (call) {
      case RoomCall::issueRoomInviteToken: return bool(c_->issueRoomInviteToken);
      case RoomCall::issueRoomInviteCode: return bool(c_->issueRoomInviteCode);
      case RoomCall::redeemRoomInviteToken: return bool(c_->redeemRoomInviteToken);
      case RoomCall::redeemRoomInviteCode: return bool(c_->redeemRoomInviteCode);
      case RoomCall::revokeRoomInviteCode: return bool(c_->revokeRoomInviteCode);
      case RoomCall::releaseRoomInviteGrant: return bool(c_->releaseRoomInviteGrant);
      case RoomCall::fetchJoinedRooms: return bool(c_->fetchJoinedRooms);
      case RoomCall::fetchDevices: return bool(c_->fetchDevices);
      case RoomCall::fetchAccountAiHost: return bool(c_->fetchAccountAiHost);
      case RoomCall::setAccountAiHost: return bool(c_->setAccountAiHost);
    }
    return false;
  }
  // This and the calls below run their hook without checking it. Calling an empty std::function
  // throws std::bad_function_call, so offers() has to be asked first.
  QCoro::Task<std::optional<QString>> issueRoomInviteToken(int64_t caps, int64_t vid, int64_t owner,
                                                           QString room) const override {
    return c_->issueRoomInviteToken(caps, vid, owner, std::move(room));
  }
  QCoro::Task<std::optional<RoomInviteCode>> issueRoomInviteCode(int64_t vid, int64_t owner,
                                                                 QString room) const override {
    return c_->issueRoomInviteCode(vid, owner, std::move(room));
  }
  QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteToken(int64_t grantee, QString token) const override {
    return c_->redeemRoomInviteToken(grantee, std::move(token));
  }
  QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteCode(QString code, int64_t grantee) const override {
    return c_->redeemRoomInviteCode(std::move(code), grantee);
  }
  QCoro::Task<bool> revokeRoomInviteCode(QString code, int64_t owner) const override {
    return c_->revokeRoomInviteCode(std::move(code), owner);
  }
  QCoro::Task<bool> releaseRoomInviteGrant(int64_t grantee, int64_t vid, QString room) const override {
    return c_->releaseRoomInviteGrant(grantee, vid, std::move(room));
  }
  QCoro::Task<std::optional<std::vector<JoinedRoom>>> fetchJoinedRooms(int64_t grantee) const override {
    return c_->fetchJoinedRooms(grantee);
  }
  QCoro::Task<std::optional<std::vector<RemoteDevice>>> fetchDevices(int64_t account) const override {
    return c_->fetchDevices(account);
  }
  QCoro::Task<std::optional<int64_t>> fetchAccountAiHost(int64_t account) const override {
    return c_->fetchAccountAiHost(account);
  }
  QCoro::Task<bool> setAccountAiHost(int64_t account, int64_t vid, std::function<void(QString)> log) const override {
    return c_->setAccountAiHost(account, vid, std::move(log));
  }
  std::shared_ptr<FakeCoordinator> c_;
};

class System final : public ChatSystem {
 public:
  explicit System(std::shared_ptr<FakeSystem> s) : s_(std::move(s)) {}
  void log(const QString& line) const override {
    if (s_->log) s_->log(line);
  }
  // Lets the chat tell a missing log from one that is there, which log() hides by dropping the
  // line in silence.
  bool hasLog() const override { return bool(s_->log); }
  // Without a hook there is no time at all rather than zero; a hook returning 0 gives an engaged
  // optional holding 0.
  std::optional<int64_t> clock() const override {
    return s_->clock ? std::optional<int64_t>(s_->clock()) : std::nullopt;
  }
  void hostKeepAwake(bool hosting) const override {
    if (s_->hostKeepAwake) s_->hostKeepAwake(hosting);
  }
  AttachGate* attachGate() const override { return s_->attachGate ? s_->attachGate() : nullptr; }
  HostMemberMount* hostMemberMount() const override { return s_->hostMemberMount ? s_->hostMemberMount() : nullptr; }
  std::optional<QString> roomGuideText() const override {
    return s_->roomGuideText ? std::optional<QString>(s_->roomGuideText()) : std::nullopt;
  }
  // Has three outcomes: true or false from the hook, and nullopt when no hook is set, which is not
  // the same as false.
  std::optional<bool> mentionsAnyBot(const ChatThread& t, const QString& text) const override {
    return s_->mentionsAnyBot ? std::optional<bool>(s_->mentionsAnyBot(t, text)) : std::nullopt;
  }
  std::shared_ptr<FakeSystem> s_;
};

// Gives a new hook struct, never null: a null source, such as a part of a moved-from FakeChatEnv,
// yields one with all hooks empty. The std::functions are copied along with their captures, so a
// hook that captured a pointer still works on the same object in both copies. Two copies of the
// ChatFixture environment, for example, append to the same `logs`.
template <class T>
std::shared_ptr<T> copyOf(const std::shared_ptr<T>& p) {
  return std::make_shared<T>(p ? *p : T{});
}

}  // namespace fake_detail

// The parts are shared pointers so that adapters can hold them too, and copying is written out
// because the default would share the hooks between copies. Assigning to a FakeChatEnv gives it
// new parts; a chat made from it earlier keeps answering through the old ones.
struct FakeChatEnv {
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::shared_ptr<FakeCoordinator> coord = std::make_shared<FakeCoordinator>();
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  ChatEnvSettings settings;

  FakeChatEnv() = default;
  FakeChatEnv(const FakeChatEnv& o) { *this = o; }
  FakeChatEnv& operator=(const FakeChatEnv& o) {
    // More than a shortcut: going on would replace the parts with copies and cut this object off
    // from the chats already made from it.
    if (this == &o) return *this;
    files = fake_detail::copyOf(o.files);
    account = fake_detail::copyOf(o.account);
    service = fake_detail::copyOf(o.service);
    coord = fake_detail::copyOf(o.coord);
    system = fake_detail::copyOf(o.system);
    settings = o.settings;
    return *this;
  }
  // A move hands over the parts themselves, so the link to chats already made goes with them. The
  // source is left with null parts and must be assigned to before env() is used on it again.
  FakeChatEnv(FakeChatEnv&&) = default;
  FakeChatEnv& operator=(FakeChatEnv&&) = default;

  // The environment a chat is made with; it answers through these hooks.
  ChatEnv env() const {
    // Each adapter takes a share of its part, not a copy. Two chats made from the same FakeChatEnv
    // thus answer through the same hooks, and changing one changes both.
    return ChatEnv(std::make_shared<fake_detail::Files>(files), std::make_shared<fake_detail::Account>(account),
                   std::make_shared<fake_detail::Service>(service), std::make_shared<fake_detail::Coordinator>(coord),
                   std::make_shared<fake_detail::System>(system), settings);
  }
  // Implicit, so that a FakeChatEnv can be passed where a ChatEnv is expected, even as a
  // temporary.
  operator ChatEnv() const { return env(); }
};

// The hooks a chat made from a FakeChatEnv answers through (shared, not copied).
struct FakeParts {
  // Plain pointers that own nothing: they hold only while the chat's environment, or a FakeChatEnv
  // sharing the parts, is alive. `settings` refers to the chat's environment, not to the
  // FakeChatEnv it was made from.
  FakeFiles* files;
  FakeAccount* account;
  FakeService* service;
  FakeCoordinator* coord;
  FakeSystem* system;
  ChatEnvSettings& settings;
};

inline FakeParts fakesOf(ChatService& chat) {
  ChatEnv& e = chat.env();
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so all five
  // parts can be checked together below. One part of another class is enough for the whole call to
  // be refused.
  const auto* f = dynamic_cast<const fake_detail::Files*>(&e.files());
  const auto* a = dynamic_cast<const fake_detail::Account*>(&e.account());
  const auto* s = dynamic_cast<const fake_detail::Service*>(&e.service());
  const auto* c = dynamic_cast<const fake_detail::Coordinator*>(&e.coord());
  const auto* y = dynamic_cast<const fake_detail::System*>(&e.system());
  if (!f || !a || !s || !c || !y) throw std::logic_error("the chat was not made with a FakeChatEnv");
  // The adapters are const here, but a const shared_ptr still gives access to a mutable object,
  // which is how a test can change hooks through the result.
  return FakeParts{f->f_.get(), a->a_.get(), s->s_.get(), c->c_.get(), y->s_.get(), e.settings};
}

// Every room call through `client`, as hooks (a test may keep only some).
inline FakeCoordinator coordinatorCalls(CoordinatorClient& c) {
  FakeCoordinator r;
  // The hooks keep this bare pointer, so the client must outlive the returned struct, its copies
  // and the chats that use them.
  CoordinatorClient* p = &c;
  r.issueRoomInviteToken = [p](int64_t caps, int64_t vid, int64_t owner, QString room) {
    return p->issueRoomInviteToken(caps, vid, owner, std::move(room));
  };
  r.issueRoomInviteCode = [p](int64_t vid, int64_t owner, QString room) {
    return p->issueRoomInviteCode(vid, owner, std::move(room));
  };
  r.redeemRoomInviteToken = [p](int64_t grantee, QString token) {
    return p->redeemRoomInviteToken(grantee, std::move(token));
  };
  r.redeemRoomInviteCode = [p](QString code, int64_t grantee) {
    return p->redeemRoomInviteCode(std::move(code), grantee);
  };
  // The only hook here that isn't a plain pass-on, because the client's answer has a third state
  // the bool can't carry. True and false are returned as they are, while no answer becomes an
  // AppError, thrown to whoever awaits the task.
  r.revokeRoomInviteCode = [p](QString code, int64_t owner) -> QCoro::Task<bool> {
    // `p` belongs to the lambda object, not to the coroutine's frame, so it is read only before
    // the suspension. Using it after the co_await would need the hook to be still in place by
    // then.
    const auto answer = co_await p->revokeRoomInviteCodeAnswer(std::move(code), owner);
    if (!answer) throw AppError(QStringLiteral("room_invite_revoke: no answer from the coordination server"));
    co_return *answer;
  };
  r.releaseRoomInviteGrant = [p](int64_t grantee, int64_t vid, QString room) {
    return p->releaseRoomInviteGrant(grantee, vid, std::move(room));
  };
  r.fetchJoinedRooms = [p](int64_t grantee) { return p->fetchJoinedRooms(grantee); };
  r.fetchDevices = [p](int64_t account) { return p->fetchDevices(account); };
  r.fetchAccountAiHost = [p](int64_t account) { return p->fetchAccountAiHost(account); };
  r.setAccountAiHost = [p](int64_t account, int64_t vid, std::function<void(QString)> log) {
    return p->setAccountAiHost(account, vid, std::move(log));
  };
  return r;
}

}  // namespace torvane::app::chat::testing
