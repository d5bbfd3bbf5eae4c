#include "app/chat/host/chat_host_choice.h"

#include <QDateTime>
#include <QPointer>

#include "app/chat/chat_service.h"
#include "app/core/overlay_address.h"

namespace torvane::app::chat {

ChatHostChoice::ChatHostChoice(ChatService& owner) : svc_(owner) {
  connect(&owner.store(), &ChatStore::settingsChanged, this, &ChatHostChoice::labelsChanged);
}

void ChatHostChoice::log(const QString& line) const { svc_.log(line); }

void ChatHostChoice::reset() {
  accountHostChecked_ = false;
  lastPutVid_.reset();
  lastPutAt_ = 0;
  setHostRevokedNotice({});
}

void ChatHostChoice::setHostRevokedNotice(const QString& text) {
  if (hostRevokedNotice_ == text) return;
  hostRevokedNotice_ = text;
  emit labelsChanged();
}

std::optional<int64_t> ChatHostChoice::accountAiHostVid() const {
  const ChatEnv& env = svc_.env();
  const auto self = env.account().selfDevice();
  const std::vector<RemoteDevice> list = env.account().devices();
  if (!self && list.empty()) return std::nullopt;
  if (self && self->aiHost) return svc_.selfVid();
  for (const RemoteDevice& d : list)
    if (d.aiHost) return static_cast<int64_t>(d.virtualId);
  return 0;
}

bool ChatHostChoice::_isSelectableHostDevice(int64_t vid) const {
  if (vid != 0 && vid == svc_.selfVid()) return true;
  for (const RemoteDevice& d : svc_.env().account().devices()) {
    if (static_cast<int64_t>(d.virtualId) != vid) continue;
    return !d.sharedFromAccount || (d.sharedCapabilities & grant_caps::aiHost) != 0;
  }
  return false;
}

QCoro::Task<bool> ChatHostChoice::_putAccountAiHost(int64_t vid, bool force) {
  const ChatEnv& env = svc_.env();
  auto account = svc_.store().accountId();
  if (!account) account = env.account().accountId();
  if (!account) co_return false;
  const int64_t now = clock ? clock() : env.nowSecs();
  if (!force && lastPutVid_ == vid && now - lastPutAt_ < 120) co_return false;
  // Noted before the write: a failed write holds off repeats too.
  lastPutVid_ = vid;
  lastPutAt_ = now;
  const std::shared_ptr<const RoomCoordinator> coord = svc_.env().coordPart();
  if (!coord || !coord->offers(RoomCall::setAccountAiHost)) co_return false;
  QPointer<ChatHostChoice> self(this);
  // A named hook, not a temporary inside the awaited call.
  std::function<void(QString)> report = [self](QString line) {
    if (self) self->log(QStringLiteral("chat §15 ") + line);
  };
  const bool ok = co_await coord->setAccountAiHost(*account, vid, report);
  co_return ok;
}

QCoro::Task<void> ChatHostChoice::setRemoteHostDevice(int64_t vid, QString name, QString address, bool borrowed,
                                                      QString pickedBy) {
  ChatStore& store = svc_.store();
  const QString trimmed = address.trimmed();
  const std::optional<QString> addr = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
  const ChatSettings& s = store.settings();
  const bool user = pickedBy == QLatin1String("user");
  if (s.remoteHostVid == vid && s.remoteHost == addr && s.borrowedEngine == borrowed) {
    if (user && s.hostPickedBy != QStringLiteral("user")) {
      store.changeSettings([](ChatSettings& c) { c.hostPickedBy = QStringLiteral("user"); });
      store.saveConfig();
      if (_isSelectableHostDevice(vid))
        svc_.detach(_putAccountAiHost(vid, true), QStringLiteral("setRemoteHostDevice"));
    }
    co_return;
  }
  store.changeSettings([&](ChatSettings& c) {
    c.remoteHostVid = vid;
    c.remoteHostName = name;
    c.remoteHost = addr;
    c.borrowedEngine = borrowed;
    c.hostPickedBy = pickedBy;
  });
  svc_.client().setHostReachable(std::nullopt);
  // Another AI host: its member folder is mounted anew.
  svc_.hostMemberMount().reset();
  QPointer<ChatHostChoice> self(this);
  co_await svc_.host().stopServer();
  if (!self) co_return;
  store.saveConfig();
  if (user && _isSelectableHostDevice(vid))
    svc_.detach(_putAccountAiHost(vid, true), QStringLiteral("setRemoteHostDevice"));
  co_await _reloadFromHost();
  if (self && borrowed) {
    emit labelsChanged();
    svc_.detach(svc_.ensureHostMemberDir(true), QStringLiteral("setRemoteHostDevice"));
  }
}

QCoro::Task<void> ChatHostChoice::_reloadFromHost() {
  ChatStore& store = svc_.store();
  store.rebind(store.accountId());
  store.loadConfig();
  store.announceList();
  co_await svc_.ensureLoaded();
}

QCoro::Task<void> ChatHostChoice::syncAccountHost() {
  if (syncing_) co_return;
  ChatStore& store = svc_.store();
  const auto account = store.accountId();
  const int64_t selfVid = svc_.selfVid();
  const auto hostVidOpt = accountAiHostVid();
  if (!account || selfVid == 0 || !hostVidOpt) co_return;
  const int64_t hostVid = *hostVidOpt;
  syncing_ = true;
  QPointer<ChatHostChoice> self(this);
  struct Clear {
    QPointer<ChatHostChoice> s;
    ~Clear() {
      if (s) s->syncing_ = false;
    }
  } clear{self};
  const ChatSettings& s = store.settings();
  if (s.remoteHostVid && !s.hostPickedBy) {
    store.changeSettings([](ChatSettings& c) { c.hostPickedBy = QStringLiteral("user"); });
    store.saveConfig();
  }
  if (s.remoteHostVid && s.hostPickedBy == QStringLiteral("user")) {
    // The user's pick becomes the account's choice, never the other way round.
    if (hostVid != *s.remoteHostVid && _isSelectableHostDevice(*s.remoteHostVid))
      co_await _putAccountAiHost(*s.remoteHostVid);
    co_return;
  }
  if (s.remoteHostVid || s.remoteHost) {
    if (!hostRevokedNotice_.isEmpty() || hostVid == 0 || hostVid == selfVid || s.remoteHostVid == hostVid) co_return;
    const std::vector<RemoteDevice> devices = svc_.env().account().devices();
    const auto d = std::find_if(devices.begin(), devices.end(),
                                [&](const RemoteDevice& x) { return static_cast<int64_t>(x.virtualId) == hostVid; });
    if (d == devices.end() || d->sharedFromAccount || d->isMobileDevice()) co_return;
    const QString name = d->deviceName.isEmpty() ? QStringLiteral("device-%1").arg(hostVid) : d->deviceName;
    const QString address = d->overlayAddress();
    co_await setRemoteHostDevice(hostVid, name, address, false, QStringLiteral("account"));
    co_return;
  }
  if (hostVid == 0 && !accountHostChecked_) {
    accountHostChecked_ = true;
    const std::shared_ptr<const RoomCoordinator> coord = svc_.env().coordPart();
    if (!coord || !coord->offers(RoomCall::fetchAccountAiHost)) co_return;
    const auto marked = co_await coord->fetchAccountAiHost(*account);
    if (!self) co_return;
    // The first device found without an account AI host takes the role.
    if (marked && *marked == 0) co_await _putAccountAiHost(selfVid);
  }
}

std::optional<RemoteDevice> ChatHostChoice::hostDevice() const {
  const auto vid = svc_.store().settings().remoteHostVid;
  if (!vid) return std::nullopt;
  for (const RemoteDevice& d : svc_.env().account().devices())
    if (static_cast<int64_t>(d.virtualId) == *vid) return d;
  return std::nullopt;
}

std::optional<QString> ChatHostChoice::remoteHostDisplayAddress() const {
  if (const auto d = hostDevice(); d && !d->overlayAddress().isEmpty()) return d->overlayAddress();
  const auto host = svc_.store().settings().remoteHost;
  if (host && !host->isEmpty() && host->count(QLatin1Char(':')) < 2) return host;
  return std::nullopt;
}

QString ChatHostChoice::remoteHostLabel() const {
  const ChatSettings& s = svc_.store().settings();
  const QString name = s.remoteHostName.value_or(QString());
  const QString address = remoteHostDisplayAddress().value_or(QString());
  if (!name.isEmpty()) return address.isEmpty() ? name : QStringLiteral("%1 (%2)").arg(name, address);
  if (!address.isEmpty()) return address;
  if (s.remoteHostVid) return QStringLiteral("기기 #%1").arg(*s.remoteHostVid);
  return {};
}

QString ChatHostChoice::remoteHostRoomLabel() const {
  const ChatSettings& s = svc_.store().settings();
  const QString name = s.remoteHostName.value_or(QString());
  if (!name.isEmpty()) return name;
  if (s.remoteHostVid) return QStringLiteral("기기 #%1").arg(*s.remoteHostVid);
  return {};
}

}  // namespace torvane::app::chat
