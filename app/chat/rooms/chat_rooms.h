#pragma once
// Rooms across accounts: the room share folders with their registry entries, share references
// with their file grants, members and bots with the room binds to the account's bot devices,
// invites (room_invites.json) and joining, and the guest-room bindings the joins and binds make
// (guest_rooms.json).
#include <QCoroTask>
#include <QHash>
#include <QSet>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/chat/store/chat_records.h"
#include "app/chat/rooms/room_invites.h"
#include "app/chat/share_ref.h"
#include "app/core/coordinator_client.h"
#include "app/share/room_shares.h"

namespace torvane::app::chat {

class ChatService;
class ChatStore;
class ChatEnv;

// The accounts of a room's members that this device can name, and the e-mails it cannot.
struct RoomAccounts {
  std::vector<std::pair<int64_t, QString>> accounts;  // account id, lower-case e-mail
  QStringList unresolved;
  std::optional<int64_t> accountOf(const QString& email) const;
};

enum class JoinStage { code, host, connect, thread, bot };
QString joinStageName(JoinStage s);
// Progress of a join: a stage starts (neither done nor retry), ends (done, detail) or retries.
struct JoinStep {
  JoinStage stage;
  bool done = false;
  QString detail;
  std::optional<QString> retry;
};
using JoinProgress = std::function<void(const JoinStep&)>;

// A join failed; the message is one of the fixed texts.
class JoinError : public std::runtime_error {
 public:
  explicit JoinError(const QString& text) : std::runtime_error(text.toStdString()), text_(text) {}
  const QString& text() const { return text_; }

 private:
  QString text_;
};

// What a heal does in one room: the own vid to add, the old vid to remove; both none: nothing.
struct BotVidHeal {
  std::optional<int64_t> add;
  std::optional<int64_t> remove;
  bool operator==(const BotVidHeal&) const = default;
};
BotVidHeal planBotVidHeal(const std::vector<RoomBot>& bots, int64_t lastVid, const std::vector<int64_t>& botVids,
                          const QString& deviceName, const QString& email, int64_t ownVid,
                          const std::set<int64_t>& onlineVids);

QString roomShareDirName(const QString& folder);
QString roomShareDirPath(const QString& folder);
bool isRoomSharePath(const QString& path);
QString shareWebUrl(const QString& ula, const QString& share, const QString& sub = {});
QString shareFileWebUrl(const QString& ula, const QString& share, const QString& path);

class ChatRooms : public QObject {
  Q_OBJECT
  Q_PROPERTY(int activeInviteCount READ activeInviteCount NOTIFY invitesChanged)
  Q_PROPERTY(int guestRoomCount READ guestRoomCount NOTIFY guestRoomsChanged)

 public:
  explicit ChatRooms(ChatService& owner);
  ~ChatRooms() override;

  // ---- the store's files ----
  void loadFiles();
  void clear();
  InviteBook& inviteBook() { return invites_; }
  void saveInvites();
  const std::vector<GuestRoomBinding>& guestBindings() const { return bindings_; }
  GuestRoomBinding* bindingFor(const QString& roomId);
  const GuestRoomBinding* bindingFor(const QString& roomId) const;
  // A room thread for every binding that has none yet (after the store's threads are in).
  void seedGuestShells();
  void saveGuestRooms();
  JoinAttemptLimiter& joinLimiter() { return joinLimiter_; }

  // ---- room share folders ----
  std::optional<QString> roomShareNameOf(const QString& roomId);
  QString parentRoomShareName(const ChatThread& room);
  RoomAccounts roomAccounts(const ChatThread& t) const;
  // This device's grants, looked up by grantee e-mail and account.
  struct GrantIndex {
    QString self;                     // the signed-in e-mail, normalised
    QHash<QString, int64_t> byEmail;  // first grant of each grantee e-mail with an account
    QSet<int64_t> accounts;           // every grantee account
    struct Resolved {
      QString email;             // trimmed, lower-cased
      int64_t grantAccount = 0;  // the account of its grant, 0 when none
    };
    mutable QHash<QString, Resolved> resolved;  // member spellings seen so far
  };
  GrantIndex grantIndex() const;
  RoomAccounts roomAccounts(const ChatThread& t, const GrantIndex& grants) const;
  // Each member e-mail with the account it resolves to, or as unresolved.
  template <class OnAccount, class OnUnresolved>
  static void visitMembers(const ChatThread& t, const GrantIndex& grants, OnAccount onAccount,
                           OnUnresolved onUnresolved);
  QCoro::Task<std::optional<QString>> ensureRoomShareFolder(QString roomId);
  QCoro::Task<void> ensureRoomShareOnJoin(QString roomId);
  int refreshRoomShareAccounts();
  // Records every room share registered with the service again (after a store load).
  QCoro::Task<int> reseedRoomShareRegistry();
  // Drops the registry entry of a room's share (deleted, or its folder moved away).
  void dropRoomShare(const std::optional<QString>& folder);
  void ignoreRoomShareInGit(const QString& folder);
  void adoptStaleRoomShareFolder(const QString& folder, const QString& target);
  QCoro::Task<void> renameRoomShareFolder(QString oldFolder, QString newFolder);
  std::optional<QString> writeSharesIndex(const QString& body);
  std::optional<QString> roomShareWebUrl(const QString& roomId);

  // ---- share references ----
  std::optional<ShareRef> shareRefForLocalPath(const QString& path) const;
  std::optional<QString> localPathForShareRef(const ShareRef& ref) const;
  std::vector<ShareRef> myShareRefsIn(const ChatThread& t) const;
  QCoro::Task<QStringList> grantShareRefs(QString roomId, std::vector<ShareRef> refs);
  QCoro::Task<void> regrantShareRefs(QString roomId);
  QCoro::Task<void> revokeShareRefs(QString roomId, std::vector<int64_t> accounts);
  QCoro::Task<void> revokeRoomShareRefs(QString roomId);
  // Fetches the file from the serving device's share server into `target` (".part" first).
  QCoro::Task<QString> downloadShareRef(ShareRef ref, QString target);

  // ---- members and bots ----
  QCoro::Task<void> addRoomMember(QString roomId, QString email, int64_t accountId = 0);
  QCoro::Task<bool> removeRoomMember(QString roomId, QString email);
  QCoro::Task<void> addRoomBot(QString roomId, RoomBot bot);
  QCoro::Task<void> removeRoomBot(QString roomId, int64_t vid);
  QCoro::Task<void> pushRoomBind(QString roomId, int64_t vid, bool add, bool retry = false);
  QCoro::Task<void> retryRoomBinds();
  QCoro::Task<void> acceptRoomBind(QString roomId, bool add, int64_t hostAccount, QString hostName, int64_t hostVid,
                                   QString title);
  void refreshRoomBotCache();
  void ensureBotHeal();
  // Room bots: the members' accounts get reach to the room's bot devices (the grants made);
  // this device's bot in rooms held elsewhere; the repair of rooms naming an old vid.
  QCoro::Task<int> openRoomBotsToMembers(QString roomId);
  QCoro::Task<int> reconcileRoomBotReach();
  QCoro::Task<void> healStaleBotVids();
  QCoro::Task<void> detachGuestBot(QString roomId);
  const std::set<QString>& failedRoomBinds() const { return failedRoomBinds_; }

  // ---- invites ----
  RoomInvite createInviteLocal(const QString& roomId);
  RoomInvite registerInviteLocal(const RoomInvite& invite);
  void revokeInviteLocal(const QString& roomId, const QString& code);
  std::vector<RoomInvite> activeInvitesLocal(const QString& roomId) const;
  // The member's device becomes a bot of the room (borrowing its owner's AI).
  QCoro::Task<void> ensureMemberDeviceBot(QString roomId, QString email, int64_t vid, QString deviceName);
  // (room id, title) of the redeemed room, or none.
  QCoro::Task<std::optional<std::pair<QString, QString>>> redeemInviteLocal(QString key, QString email,
                                                                            int64_t accountId = 0);
  QCoro::Task<RoomInvite> createRoomInvite(QString roomId);
  QCoro::Task<std::vector<RoomInvite>> fetchRoomInvites(QString roomId);
  // Throws AppError with a text for the user when the coordination server or the room host did
  // not revoke it; the invite then stays active here.
  QCoro::Task<void> revokeInvite(QString roomId, QString code);
  // The joined room's title; throws JoinError with one of the fixed texts.
  QCoro::Task<std::optional<QString>> redeemInvite(QString input, JoinProgress onStep = {});
  std::optional<QString> takeJoinMemberWarning();
  QCoro::Task<void> restoreJoinedRoomsFromServer();

  // ---- guest rooms: the poll of their hosts ----
  // Starts the 5 s poll while bindings exist, stops it when none is left.
  void ensureGuestPoll();
  // One pass over the rooms that are due; a pass already running makes it return at once.
  QCoro::Task<void> refreshGuestRooms();
  bool guestPassRunning() const { return guestPolling_; }
  // Forgets the room's failures and back-off, then polls.
  QCoro::Task<void> retryGuestRoomNow(QString roomId);
  bool isSelfBoundGuestRoom(const QString& roomId) const;
  // A self-bound room that no guest store under the public-host root holds any more.
  QCoro::Task<bool> selfBoundRoomGone(QString roomId);
  // More than one poll in a row found the host unreachable.
  bool guestHostDown(const QString& roomId) const;
  // The room's shell carries the host-down mark.
  bool guestHostDownFor(const QString& roomId) const;
  int guestFailureCount(const QString& roomId) const;
  int64_t guestNextTry(const QString& roomId) const;
  bool guestPollRunning() const { return guestPollTimer_ != nullptr; }
  // This device becomes the room's bot on the room's host; throws with the fixed text.
  QCoro::Task<void> attachGuestBot(QString roomId);
  QString deviceNameForVid(int64_t vid) const;
  static QString msgNotGuestRoom();

  // ---- deletion ----
  // What goes with a deleted room: its members' grants, its share references, its registry
  // entry, or (a guest room) its binding and this account's grant.
  QCoro::Task<void> roomDeleted(ChatThread gone);

  // The texts of joining in the current language.
  static QString msgLoginRequired();
  static QString msgInvalidInvite();
  static QString msgCodeOk();
  static QString msgEmptyInput();
  static QString msgNoRoomAccess();
  static QString msgHostUnreachable();
  static QString msgJoinMemberWarning();
  static QString msgRevokeCentralFailed();
  static QString msgRevokeHostFailed();  // %1: the host's failure

 signals:
  void invitesChanged();
  void guestRoomsChanged();

 private:
  // Whether an id another device or the coordination server gave is a room id; a refusal is logged.
  bool roomIdAccepted(const QString& roomId, const QString& from);
  int activeInviteCount() const;
  int guestRoomCount() const { return static_cast<int>(bindings_.size()); }
  QCoro::Task<std::optional<QString>> joinRedeemed(RoomRedeem r, QString email, JoinProgress onStep);
  QCoro::Task<void> joinTail(QString roomId, QString dial, JoinProgress onStep);
  // The steps of joinRedeemed: a room held here, one on the AI host this device uses, or a guest
  // room on another device (found, then joined there).
  json joinBody(const RoomRedeem& r, const QString& email, int64_t account) const;
  int joinRetryWaitMs(int attempt) const;
  QCoro::Task<QString> joinRoomHere(QString roomId, QString email, int64_t account, JoinProgress onStep);
  QCoro::Task<std::optional<QString>> joinOnAiHost(QString roomId, json body, JoinProgress onStep);
  QCoro::Task<RemoteDevice> findGuestHost(RoomRedeem r, int64_t account, JoinProgress onStep);
  QCoro::Task<void> joinAtGuestHost(QString roomId, json body, QString dial, JoinProgress onStep);
  // Releases an account's room grant at the coordination server; `line` gets "성공" or "실패".
  QCoro::Task<void> releaseRoomGrant(int64_t account, int64_t vid, QString room, QString line);
  // Releases the accounts' reach to the room's bot devices, but where another room with that bot
  // still has the account.
  QCoro::Task<void> releaseBotReach(ChatThread room, std::vector<int64_t> accounts);
  QCoro::Task<void> openRoomShareToMembers(QString roomId, QString sharePath);
  // Removes the file grants of `refs` from the accounts, but those other rooms still hold.
  QCoro::Task<void> dropFileGrants(std::vector<ShareRef> refs, std::vector<int64_t> accounts, QString exceptRoom);
  // Gives the account this device's folder reach through a single-use room invite token.
  QCoro::Task<std::optional<QString>> grantFolderReach(QString roomId, int64_t account);
  void noteRoomShareUnresolved(const QString& roomId, const QStringList& emails);
  void seedGuestShell(const GuestRoomBinding& b);
  // Adds a system line to the room as a new revision.
  void postSystem(const QString& roomId, const QString& text);
  std::optional<RemoteDevice> deviceFor(int64_t vid) const;
  std::vector<DeviceShareGrant> selfGrants() const;
  std::vector<ShareFolder> shares() const;
  std::optional<int64_t> accountId() const;
  QString roomHostLabel(const ChatThread& t) const;
  // The registry entry of a room held here, as it stands now.
  RoomShareInfo shareEntryOf(const ChatThread& t);
  QCoro::Task<void> sleepMs(int ms);
  // A host's answer to /roommeta: the meta, or its refusal (status, body); neither when unreachable.
  struct GuestMeta {
    std::optional<json> meta;
    std::optional<std::pair<int, QString>> refusal;
  };
  QCoro::Task<GuestMeta> fetchGuestMeta(GuestRoomBinding b);
  QCoro::Task<void> guestPollPass();
  // healStaleBotVids' two cases: a room held here, a guest room.
  void healOwnRoomBot(const ChatThread& t, const BotVidHeal& plan, int64_t me, const QString& email,
                      const QString& device);
  QCoro::Task<bool> healGuestRoomBot(QString id, BotVidHeal plan, int64_t me, QString email, QString device);
  // One room's answer in a poll pass; each true when something a listener shows changed.
  bool takeGuestAnswer(const QString& id, const GuestMeta& a, int64_t me);
  bool noteGuestHostAway(const QString& id);
  bool noteGuestRefusal(const QString& id, int status, const QString& body, GuestRoomBinding* binding);
  bool takeGuestMeta(const QString& id, const json& meta, GuestRoomBinding* binding, int64_t me);
  bool takeGuestTitle(const QString& id, const ChatThread& t, const json& meta, GuestRoomBinding* binding);
  QCoro::Task<void> reattachGuestBot(QString roomId);
  int64_t botReattach(const QString& roomId) const;
  int64_t guestNow() const;
  int64_t guestNowMs() const;
  void log(const QString& line) const;
  bool isClient() const;
  const ChatThread* find(const QString& id) const;
  ChatStore& store();

  ChatService& svc_;
  const ChatEnv& env_;
  InviteBook invites_;
  std::vector<GuestRoomBinding> bindings_;
  std::set<QString> failedRoomBinds_;
  std::unique_ptr<QTimer> botHeal_;
  JoinAttemptLimiter joinLimiter_;
  std::optional<QString> joinMemberWarning_;
  std::optional<QString> sharesIndexText_;
  bool botReachBusy_ = false;
  std::map<QString, int64_t> guestBotRetryAt_;

  std::unique_ptr<QTimer> guestPollTimer_;
  bool guestPolling_ = false;
  std::map<QString, int> guestFailures_;
  std::map<QString, int64_t> guestNextTry_;
  std::map<QString, int64_t> botReattachAt_;
  QSet<QString> centralRevoked_;  // codes the coordination server revoked in this run
};

}  // namespace torvane::app::chat
