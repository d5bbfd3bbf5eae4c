#pragma once
// The chat's one object, owner of its sections: the store (threads, rooms, read positions,
// settings), the host side with the chat host server, the host client with its outbox, and the
// room folders. Each section is a QObject of its own with its own change signals; a section
// reaches another only through this owner. Binding an account, loading and signing out run
// across the sections and live here.
#include <QCoroTask>
#include <QHostAddress>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/chat/attachments/attach_gate.h"
#include "app/chat/chat_ai_hooks.h"
#include "app/chat/chat_env.h"
#include "app/chat/guide_actions.h"
#include "app/chat/attachments/chat_attachments.h"
#include "app/chat/host/chat_host.h"
#include "app/chat/host/chat_host_choice.h"
#include "app/chat/host/chat_host_client.h"
#include "app/chat/store/chat_records.h"
#include "app/chat/store/chat_replicas.h"
#include "app/chat/rooms/chat_room_folders.h"
#include "app/chat/rooms/chat_rooms.h"
#include "app/chat/store/chat_store.h"
#include "app/chat/host/host_member_mount.h"
#include "app/chat/host/public_host.h"
#include "app/core/coordinator_client.h"
#include "app/core/detached.h"
#include "app/core/service_client.h"

class QQmlEngine;
class QJSEngine;

namespace torvane::app {
class FolderAclStore;
class RoomShareRegistry;
}  // namespace torvane::app

namespace torvane::app::chat {

QString normalizeRoomName(const QString& name);
std::optional<QString> duplicateRoomName(const QString& name, const QStringList& titles);
std::optional<QDateTime> roomCreatedAtFromId(const QString& roomId);
QString greetingText(int lang);
// The first message of a new room in UI language `lang` (nine lines).
QString roomGuideText(int lang);
// A new room's first message: the guide, its last paragraph saying the name is set for a named room.
QString roomIntroText(int lang, bool named);

class ChatService : public QObject {
  Q_OBJECT
  Q_PROPERTY(torvane::app::chat::ChatStore* store READ storePtr CONSTANT)
  Q_PROPERTY(torvane::app::chat::ChatHost* host READ hostPtr CONSTANT)
  Q_PROPERTY(torvane::app::chat::ChatHostClient* client READ clientPtr CONSTANT)
  Q_PROPERTY(torvane::app::chat::RoomFolders* folders READ foldersPtr CONSTANT)
  Q_PROPERTY(torvane::app::chat::ChatRooms* rooms READ roomsPtr CONSTANT)
  Q_PROPERTY(torvane::app::chat::ChatAttachments* attachments READ attachmentsPtr CONSTANT)
  Q_PROPERTY(torvane::app::chat::AttachGate* attachGate READ attachGatePtr CONSTANT)
  Q_PROPERTY(torvane::app::chat::ChatReplicas* replicas READ replicasPtr CONSTANT)
  Q_PROPERTY(torvane::app::chat::ChatHostChoice* hostChoice READ hostChoicePtr CONSTANT)
  Q_PROPERTY(QVariantList pendingApprovals READ pendingApprovals NOTIFY pendingApprovalsChanged)

 public:
  // The QML singleton: the chat handed to the engine by whoever made it.
  static ChatService* create(QQmlEngine*, QJSEngine*);
  explicit ChatService(ChatEnv env, QObject* parent = nullptr);
  ~ChatService() override;

  ChatEnv& env() { return env_; }
  const ChatEnv& env() const { return env_; }
  ChatStore& store() { return store_; }
  const ChatStore& store() const { return store_; }
  ChatHost& host() { return host_; }
  const ChatHost& host() const { return host_; }
  ChatHostClient& client() { return client_; }
  const ChatHostClient& client() const { return client_; }
  RoomFolders& folders() { return folders_; }
  const RoomFolders& folders() const { return folders_; }
  ChatRooms& rooms() { return rooms_; }
  const ChatRooms& rooms() const { return rooms_; }
  ChatReplicas& replicas() { return replicas_; }
  ChatHostChoice& hostChoice() { return hostChoice_; }
  ChatAttachments& attachments() { return attachments_; }
  const ChatAttachments& attachments() const { return attachments_; }

  // ---- attachments, for the chat screen ----
  // One card per transfer of the thread (ChatAttachments::transferCards).
  Q_INVOKABLE QVariantList transfersFor(const QString& threadId) const { return attachments_.transferCards(threadId); }
  Q_INVOKABLE void cancelTransfer(const QString& transferId) { attachments_.cancelTransfer(transferId); }
  Q_INVOKABLE void retryTransfer(const QString& transferId) {
    detach(attachments_.retryTransfer(transferId), QStringLiteral("retryTransfer"));
  }
  QCoro::Task<std::optional<QString>> fetchAttachment(QString attachment, std::optional<QString> threadId) {
    return attachments_.fetchAttachment(std::move(attachment), std::move(threadId));
  }
  std::optional<QString> cachedAttachment(const QString& attachment) const {
    return attachments_.cachedAttachment(attachment);
  }
  std::optional<QString> findCachedAttachment(const QString& attachment) {
    return attachments_.findCachedAttachment(attachment);
  }

  // A guest store of a public host (its folders live in the guest's member folder).
  bool guestMode() const { return guestMode_; }
  void setGuestMode(bool value) { guestMode_ = value; }

  // ---- across the sections ----
  QCoro::Task<void> bindAccount(std::optional<int64_t> accountId);
  QCoro::Task<void> ensureLoaded();
  QCoro::Task<void> clearForLogout();
  // Re-creates the missing guide chats and records it in seeded_guides.json; the number made
  // (0 at once on a client of a remote AI host). A failure to make them reaches the caller.
  QCoro::Task<int> reseedGuides();

  // ---- what the sections share ----
  void log(const QString& line) const;
  std::optional<QString> selfEmail() const;
  int64_t selfVid() const;
  QString selfDeviceName() const;
  // The share steps of room folders: failures are logged, never passed on.
  QCoro::Task<void> registerShare(QString path);
  QCoro::Task<void> removeShare(QString path);
  // The AI side, when one is installed (it outlives the service or uninstalls itself).
  ChatAiHooks* ai() const { return ai_; }
  void setAi(ChatAiHooks* ai) { ai_ = ai; }
  // The guide chats' requests to the home shell.
  GuideActions& guideActions() { return guideActions_; }
  // A turn runs in the thread (either busy ledger holds it).
  bool isThreadBusy(const QString& threadId) const;
  // A thread is current and busy.
  bool busy() const;
  // The chat screen's stop of a thread's running answer: its runs end and the thread takes a
  // new message at once.
  Q_INVOKABLE void stop(const QString& threadId);
  // The held tool calls of the current thread (the approval banner's list; empty without one).
  QVariantList pendingApprovals() const;
  // The user's yes or no to a held call: answered here on the host of the chats, else sent to it.
  Q_INVOKABLE void resolveApproval(const QString& id, bool ok);
  // Starts `task` without waiting; a failure is logged with `caller`.
  template <class T>
  void detach(QCoro::Task<T> task, const QString& caller) const;

  // ---- the room AI switch ----
  // Stores the room's setting in chat_config.json; listeners hear of it once the file is saved.
  QCoro::Task<void> setAiAssist(QString roomId, bool on);

  // ---- guest rooms ----
  bool isGuestRoom(const QString& roomId) const { return rooms_.bindingFor(roomId) != nullptr; }
  bool isSelfBoundGuestRoom(const QString& roomId) const { return rooms_.isSelfBoundGuestRoom(roomId); }
  QCoro::Task<bool> selfBoundRoomGone(QString roomId) { return rooms_.selfBoundRoomGone(std::move(roomId)); }
  bool guestHostDown(const QString& roomId) const { return rooms_.guestHostDown(roomId); }
  Q_INVOKABLE bool guestHostDownFor(const QString& roomId) const { return rooms_.guestHostDownFor(roomId); }
  // The chat screen's Retry: the room's back-off is forgotten and the poll runs at once.
  QCoro::Task<void> retryGuestRoomNow(QString roomId) { return rooms_.retryGuestRoomNow(std::move(roomId)); }
  QCoro::Task<void> attachGuestBot(QString roomId) { return rooms_.attachGuestBot(std::move(roomId)); }
  QString deviceNameForVid(int64_t vid) const { return rooms_.deviceNameForVid(vid); }
  // Moves what this device's bot left in the room's stage folder to the host's room share.
  QCoro::Task<void> pushGuestRoomOutputs(QString roomId);

  // ---- the public host and member folders ----
  PublicHost& publicHostSide() { return publicHost_; }
  // A guest store: its member folder, its member's e-mail and whether its AI may run commands.
  const std::optional<QString>& memberDir() const { return memberDir_; }
  void setMemberDir(QString dir) { memberDir_ = std::move(dir); }
  QString guestOwnerEmail() const { return guestEmail_; }
  void setGuestIdentity(QString email, bool allowExec);
  QCoro::Task<ChatService*> guestStoreHoldingRoom(QString roomId) {
    return publicHost_.guestStoreHoldingRoom(std::move(roomId));
  }
  QCoro::Task<std::optional<QString>> ensureMemberFolder(int64_t accountId, QString email) {
    return publicHost_.ensureMemberFolder(accountId, std::move(email));
  }
  // Called with each guest store this chat makes for a public host's guest (its AI side).
  void onGuestStoreMade(std::function<void(ChatService&)> made);
  const std::function<void(ChatService&)>& guestStoreMade() const { return guestStoreMade_; }

  // ---- the member folder on a borrowed AI host ----
  // The local folder of this account's member folder on the AI host, mounted when needed;
  // `force` forgets an earlier failure. None when the engine is not borrowed or it cannot be had.
  QCoro::Task<std::optional<QString>> ensureHostMemberDir(bool force = false);
  Q_INVOKABLE bool hostMemberDirUnreachable() const;
  HostMemberMount& hostMemberMount() const;
  // The upload gate and the member-folder mount of a chat not given the app's ones (tests,
  // tools): made on first use, kept by this chat.
  AttachGate& ownAttachGate() const;

 signals:
  void pendingApprovalsChanged();
  void hostMemberDirChanged();

 private:
  // The missing room folders first, then the room-share registry from what is registered.
  QCoro::Task<void> attachFoldersThenReseed();
  ChatStore* storePtr() { return &store_; }
  ChatHost* hostPtr() { return &host_; }
  ChatHostClient* clientPtr() { return &client_; }
  RoomFolders* foldersPtr() { return &folders_; }
  ChatRooms* roomsPtr() { return &rooms_; }
  ChatAttachments* attachmentsPtr() { return &attachments_; }
  ChatReplicas* replicasPtr() { return &replicas_; }
  ChatHostChoice* hostChoicePtr() { return &hostChoice_; }
  AttachGate* attachGatePtr() { return &attachments_.gate(); }

  ChatEnv env_;
  // Made on first use when the env names none; they outlive the sections that use them.
  mutable std::unique_ptr<AttachGate> ownGate_;
  mutable std::unique_ptr<HostMemberMount> ownMount_;
  bool guestMode_ = false;
  ChatAiHooks* ai_ = nullptr;
  ChatStore store_;
  ChatHost host_;
  ChatHostClient client_;
  RoomFolders folders_;
  ChatRooms rooms_;
  ChatAttachments attachments_;
  ChatReplicas replicas_;
  ChatHostChoice hostChoice_;
  // The public host.
  std::set<QString> guestPushes_;  // rooms whose output push runs
  std::optional<QString> memberDir_;
  QString guestEmail_;
  std::function<void(ChatService&)> guestStoreMade_;
  PublicHost publicHost_;
  GuideActions guideActions_;
};

template <class T>
void ChatService::detach(QCoro::Task<T> task, const QString& caller) const {
  torvane::app::detach(std::move(task), caller, env_.logger());
}

}  // namespace torvane::app::chat
