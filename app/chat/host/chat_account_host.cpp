/*
 * Lets this device become the account's AI host and drops a chosen remote host once that device
 * stops sharing its AI. Reads and writes of the account's host go through the service's
 * ChatHostChoice, while the remote host picked for this device sits in the store's settings.
 * reconcileHostAvailability finds an ended share, has setRemoteHost clear the choice, then leaves
 * a notice for the user. Coroutines that use this object after a co_await check a QPointer to it
 * first.
 */
#include "app/chat/host/chat_account_host.h"

#include <QPointer>

#include "app/chat/host/chat_host_server.h"
#include "app/chat/chat_service.h"

namespace torvane::app::chat {

AccountAiHost::AccountAiHost(ChatService& svc) : QObject(&svc), svc_(svc) {
  connect(&svc.hostChoice(), &ChatHostChoice::labelsChanged, this, &AccountAiHost::changed);
}

AccountAiHost& AccountAiHost::of(ChatService& svc) {
  // The constructor makes the service the parent, so a direct-child search finds the one made by
  // the first call.
  if (auto* h = svc.findChild<AccountAiHost*>(QString(), Qt::FindDirectChildrenOnly)) return *h;
  return *new AccountAiHost(svc);
}

std::optional<int64_t> AccountAiHost::accountAiHostVid() const { return svc_.hostChoice().accountAiHostVid(); }

bool AccountAiHost::_isSelectableHostDevice(int64_t vid) const {
  return svc_.hostChoice()._isSelectableHostDevice(vid);
}

QCoro::Task<bool> AccountAiHost::_putAccountAiHost(int64_t vid, bool force) {
  return svc_.hostChoice()._putAccountAiHost(vid, force);
}

bool AccountAiHost::servesAsAiHost() const {
  const ChatSettings& s = svc_.store().settings();
  // With a remote host set this device borrows its AI, so it reports no even while its own server
  // listens.
  if (s.remoteHostVid || s.remoteHost) return false;
  const ChatHostServer* server = svc_.host().server();
  return server && !server->bound().isEmpty();
}

QCoro::Task<bool> AccountAiHost::claimAccountAiHost() {
  QPointer<AccountAiHost> self(this);
  const int64_t vid = svc_.selfVid();
  if (vid == 0) co_return false;
  const bool ok = co_await _putAccountAiHost(vid, true);
  if (!self) co_return false;
  if (ok) {
    svc_.store().changeSettings([](ChatSettings& s) { s.hostPickedBy = QStringLiteral("user"); });
    emit changed();
  }
  co_return ok;
}

QCoro::Task<bool> AccountAiHost::reconcileHostAvailability() {
  QPointer<AccountAiHost> self(this);
  const ChatSettings s = svc_.store().settings();
  const std::vector<RemoteDevice> devices = svc_.env().account().devices();
  // An empty device list proves nothing about the share, so the choice stands.
  if (!s.remoteHostVid || devices.empty()) co_return false;
  // Stays true when the device is not listed at all. A listed shared device with capabilities 8 or
  // 12 keeps the bit; 7 & 8 is 0, so it counts as revoked.
  bool revoked = true;
  for (const RemoteDevice& d : devices) {
    if (static_cast<int64_t>(d.virtualId) != *s.remoteHostVid) continue;
    revoked = d.sharedFromAccount && (d.sharedCapabilities & kAiGrantBit) == 0;
    break;
  }
  if (!revoked) co_return false;
  // Read from the copy taken above, as setRemoteHost clears the stored name.
  const QString name = s.remoteHostName && !s.remoteHostName->trimmed().isEmpty() ? *s.remoteHostName
                                                                                  : QStringLiteral("이전 기기");
  co_await setRemoteHost();
  if (!self) co_return true;
  svc_.hostChoice().setHostRevokedNotice(
      name + QStringLiteral("의 AI 공유가 해제되었습니다. 사용할 AI를 다시 선택해 주세요."));
  co_return true;
}

QCoro::Task<void> AccountAiHost::setRemoteHost() {
  const ChatSettings& s = svc_.store().settings();
  if (!s.remoteHost && !s.remoteHostVid) co_return;
  svc_.store().changeSettings([](ChatSettings& c) {
    c.remoteHostVid.reset();
    c.remoteHostName.reset();
    c.remoteHost.reset();
    c.borrowedEngine = false;
    c.hostPickedBy.reset();
  });
  svc_.client().setHostReachable(std::nullopt);
  svc_.client().stopMirror();
  svc_.store().announceList();
  co_return;
}

std::optional<QString> AccountAiHost::hostRevokedNotice() const {
  const QString text = svc_.hostChoice().hostRevokedNotice();
  return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

void AccountAiHost::clearHostRevokedNotice() { svc_.hostChoice().clearHostRevokedNotice(); }

}  // namespace torvane::app::chat
