/*
 * Feeds the devices section with row lists, summary tiles and notices, and carries out its
 * actions. A change signal from the app state rebuilds the four row models in refreshRows and then
 * tells bound properties to read again. Slow actions run as detached coroutines that hold a
 * QPointer to the controller and check it before touching members after a wait. Notices about new
 * shares depend on seen_, which is loaded once in the background, and the VPN and install actions
 * keep flags that stop them from overlapping or asking twice.
 */
#include "app/ui/devices/devices_controller.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <algorithm>

#include "app/composition/qml/core_parts.h"
#include "app/core/app_shell.h"
#include "app/core/app_state.h"
#include "app/core/detached.h"
#include "app/core/overlay_address.h"
#include "app/ui/kit/qo_theme.h"
#include "app/ui/devices/conn_states.h"
#include "app/ui/devices/remote_desktop.h"
#include "app/ui/devices/devices_texts.h"

namespace torvane::app::ui {
namespace {
QString tx(const char* key) { return devicesText(QString::fromLatin1(key)); }
// Ids cross into QML as text because a JavaScript number is exact only up to 2^53, and a 64-bit id
// could be rounded.
QString vidText(uint64_t vid) { return QString::number(vid); }
std::optional<uint64_t> vidOf(const QString& text) {
  bool ok = false;
  const uint64_t v = text.toULongLong(&ok);
  // Empty text, text that is not a number and values beyond 64 bits all give an empty result.
  return ok ? std::optional<uint64_t>(v) : std::nullopt;
}
}  // namespace

DevicesController::DevicesController(AppState& state, AppShell& shell, QObject* parent)
    : QObject(parent), state_(&state), shell_(&shell) {
  start();
}

// The QML path has no state or shell until this point, and start connects to the state, so both
// must be filled first.
void DevicesController::classBegin() {
  const qml::CoreParts& core = qml::coreParts(this);
  state_ = core.state;
  shell_ = core.shell;
  start();
}

void DevicesController::start() {
  for (auto sig : {&AppState::registrationChanged, &AppState::tunnelChanged, &AppState::overlayChanged,
                   &AppState::devicesChanged, &AppState::exitNodeChanged, &AppState::vpnModeChanged,
                   &AppState::livenessChanged, &AppState::statusLabelChanged})
    QObject::connect(state_, sig, this, &DevicesController::onChanged);
  // Signals sent before the connections above were missed, so the first rows are built by hand.
  refreshRows();
  detach(loadSeenShared(), QStringLiteral("devices section seen shares"));
}

// The same text goes out twice: as a signal for the section itself and as a message of the app
// shell, where an error gets the failure tone.
void DevicesController::showToast(const QString& text, bool error) {
  emit toast(text, error);
  shell_->showMessage(text, error ? AppShell::failure : AppShell::normal);
}

void DevicesController::emitAll() {
  emit devicesChanged();
  emit vpnChanged();
}

void DevicesController::onChanged() {
  // Rows come before the signals, so a handler that reads the models sees the new content.
  refreshRows();
  emitAll();
  // The state can go on reporting the need through many changes; the flag lets one request out
  // until answerInstallTask clears it.
  if (state_->needsExitCapabilityInstall() && !installDialogShown_) {
    installDialogShown_ = true;
    // The request waits for the event loop, so the dialog does not open in the middle of the
    // state's signal. With this as context it is dropped if the controller is gone by then.
    QTimer::singleShot(0, this, &DevicesController::installDialogRequested);
  }
}

// The pointers lead into the state's own device list and hold only until that list changes. Use
// them at once and never keep them across a co_await.
std::vector<const RemoteDevice*> DevicesController::listed() const {
  std::vector<const RemoteDevice*> out;
  // This device is recognised by its overlay address and left out; own and sharedWithMe both start
  // from the result.
  for (const RemoteDevice& dev : state_->devices())
    if (dev.overlayAddress() != state_->myOverlayIp()) out.push_back(&dev);
  return out;
}

std::vector<const RemoteDevice*> DevicesController::own() const {
  std::vector<const RemoteDevice*> out;
  for (const RemoteDevice* dev : listed())
    if (!dev->sharedFromAccount) out.push_back(dev);
  return out;
}

// Devices reachable through a room carry a sharing account too, but are kept out of this list and
// so out of the notices and the shared count.
std::vector<const RemoteDevice*> DevicesController::sharedWithMe() const {
  std::vector<const RemoteDevice*> out;
  for (const RemoteDevice* dev : listed())
    if (dev->sharedFromAccount && !dev->reachViaRoom()) out.push_back(dev);
  return out;
}

std::vector<const RemoteDevice*> DevicesController::newShared() const {
  std::vector<const RemoteDevice*> out;
  // Until the seen set is loaded nothing counts as new; otherwise shares dismissed long ago would
  // flash up as notices at start.
  if (!seen_) return out;
  for (const RemoteDevice* dev : sharedWithMe())
    if (!seen_->contains(static_cast<int64_t>(dev->virtualId))) out.push_back(dev);
  return out;
}

// ---- the device lists ----

int DeviceRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant DeviceRows::data(const QModelIndex& index, int role) const {
  // A view may still ask with an index from before the list shrank, so the row is checked against
  // the current size.
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const DeviceRow& r = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case VidRole: return r.vid;
    case LabelRole: return r.label;
    case StateLabelRole: return r.stateLabel;
    case StateColorRole: return r.stateColor;
    case Ipv6Role: return r.ipv6;
    case Ipv4Role: return r.ipv4;
    case CanExitRole: return r.canExit;
    case IsExitRole: return r.isExit;
    case SharedByRole: return r.sharedBy;
    case ChipRole: return r.chip;
    case RemoteRole: return r.remote;
    default: return {};
  }
}

void DeviceRows::set(std::vector<DeviceRow> rows) {
  // The vid is handed over as the key because it stays the same while label, state and colour of a
  // device change.
  replace(rows_, std::move(rows), [](const DeviceRow& r) { return r.vid; });
}

std::vector<DeviceRow> DevicesController::ownRows() const {
  std::vector<DeviceRow> out;
  const auto& vpn = state_->vpnConsumeVid();
  for (const RemoteDevice* dev : own()) {
    const ConnState s = connState(*state_, *dev);
    DeviceRow r;
    r.vid = vidText(dev->virtualId);
    r.label = deviceLabel(*dev);
    r.stateLabel = connLabel(s);
    r.stateColor = connColor(s);
    r.ipv6 = ulaDisplayForVid(dev->virtualId);
    r.ipv4 = dev->overlayAddress();
    r.canExit = dev->canBeExitNode();
    // With no VPN in use the optional is empty and no row is marked.
    r.isExit = vpn && *vpn == dev->virtualId;
    out.push_back(std::move(r));
  }
  return out;
}

// The IPv4 address and the exit fields are not filled for shared devices and keep their defaults.
std::vector<DeviceRow> DevicesController::sharedRows() const {
  std::vector<DeviceRow> out;
  for (const RemoteDevice* dev : sharedWithMe()) {
    const ConnState s = connState(*state_, *dev);
    const int64_t caps = dev->sharedCapabilities;
    DeviceRow r;
    r.vid = vidText(dev->virtualId);
    r.label = deviceLabel(*dev);
    r.stateLabel = connLabel(s);
    r.stateColor = connColor(s);
    r.ipv6 = ulaDisplayForVid(dev->virtualId);
    r.sharedBy = dev->sharedFromEmail.isEmpty() ? QString() : tx("sharedBy") + dev->sharedFromEmail;
    // The project chip wins when both bits are set. Such a device is labelled as a project but
    // still has remote set below, since that looks at the overlay bit alone.
    r.chip = (caps & grant_caps::aiHost)         ? tx("projectAi")
             : (caps & grant_caps::wholeOverlay) ? tx("remoteAccess")
                                                 : tx("shared");
    r.remote = (caps & grant_caps::wholeOverlay) != 0;
    out.push_back(std::move(r));
  }
  return out;
}

// All four lists are rebuilt on any change, because one signal can affect several: a liveness
// change, for instance, alters the state label in both device lists.
void DevicesController::refreshRows() {
  ownRows_.set(ownRows());
  sharedRows_.set(sharedRows());
  noticeRows_.set(noticeRows());
  exitRows_.set(exitRows());
}

QVariantList DevicesController::noticeRows() const {
  QVariantList out;
  for (const RemoteDevice* dev : newShared()) {
    const bool remote = (dev->sharedCapabilities & grant_caps::wholeOverlay) != 0;
    const QString who = dev->sharedFromEmail.isEmpty() ? tx("someone") : dev->sharedFromEmail;
    // The sentence is joined from translated pieces around the sender and the device name; a share
    // without a mail address uses the word for someone.
    const QString msg = remote ? who + tx("sharedRemoteTo") + deviceLabel(*dev)
                               : who + tx("sharedA") + deviceLabel(*dev) + tx("sharedB");
    out << QVariantMap{{QStringLiteral("vid"), vidText(dev->virtualId)},
                       {QStringLiteral("message"), msg},
                       {QStringLiteral("ipv6"), ulaDisplayForVid(dev->virtualId)},
                       {QStringLiteral("remote"), remote}};
  }
  return out;
}

QVariantList DevicesController::exitRows() const {
  QVariantList out;
  const auto& vpn = state_->vpnConsumeVid();
  for (const RemoteDevice& dev : state_->exitCandidates()) {
    // pendingVpn_ is -1 while the VPN is being switched off. The sign is tested before the cast,
    // since -1 would otherwise become the largest unsigned 64-bit value.
    const bool pending = pendingVpn_ && *pendingVpn_ >= 0 && static_cast<uint64_t>(*pendingVpn_) == dev.virtualId;
    out << QVariantMap{{QStringLiteral("vid"), vidText(dev.virtualId)},
                       {QStringLiteral("label"), pending ? tx("connectingVia") + deviceLabel(dev) + QStringLiteral("…")
                                                         : tx("exitVia") + deviceLabel(dev)},
                       {QStringLiteral("selected"), vpn && *vpn == dev.virtualId},
                       {QStringLiteral("pending"), pending}};
  }
  return out;
}

// A snapshot for the summary tiles, built anew on each call from the state and the lists above.
QVariantMap DevicesController::tiles() const {
  const bool connected = state_->tunnelState() == TunnelState::active;
  const auto owned = own();
  int online = 0;
  for (const RemoteDevice* dev : owned)
    if (connState(*state_, *dev) == ConnState::connected) ++online;
  const bool vpn = vpnOn();
  const bool gate = shareAsExit();
  const QString ipv6 = ownIpv6();
  return {
      {QStringLiteral("connValue"), connected              ? tx("connected")
                                    : state_->registered() ? tx("notConnected")
                                                           : tx("notRegistered")},
      {QStringLiteral("connNote"), vpn ? tx("viaVpn") : tx("direct")},
      {QStringLiteral("connColor"), connected ? QoColors::success() : QoColors::textMuted()},
      {QStringLiteral("connBar"), connected ? 1.0 : 0.0},
      {QStringLiteral("thisDevice"), ipv6.isEmpty() ? QStringLiteral("—") : ipv6},
      {QStringLiteral("online"), QString::number(online)},
      {QStringLiteral("onlineNote"), QStringLiteral("/ ") + QString::number(owned.size()) + tx("connectedCount")},
      {QStringLiteral("onlineBar"),
       owned.empty() ? 0.0 : static_cast<double>(online) / static_cast<double>(owned.size())},
      {QStringLiteral("ownCount"), static_cast<int>(owned.size())},
      {QStringLiteral("vpnValue"), vpn    ? tx("on")
                                   : gate ? tx("vpnGate")
                                          : tx("off")},
      {QStringLiteral("vpnNote"), !vpn && !gate ? tx("direct") : QString()},
      {QStringLiteral("vpnColor"), vpn || gate ? QColor::fromRgba(kBrandOrange) : QoColors::textMuted()},
      {QStringLiteral("vpnBar"), vpn || gate ? 1.0 : 0.0},
      {QStringLiteral("sharedCount"), static_cast<int>(sharedWithMe().size())},
  };
}

// Empty when no sources conflict; otherwise their names are joined with commas between the two
// halves of the sentence.
QString DevicesController::conflictBody() const {
  const QStringList& c = state_->conflictingSources();
  if (c.isEmpty()) return {};
  return tx("conflictA") + c.join(QStringLiteral(", ")) + tx("conflictB");
}

// Derived from the virtual id and not from the tunnel, so it is available as soon as the device
// has an id, even when disconnected.
QString DevicesController::ownIpv6() const {
  const auto& vid = state_->virtualId();
  return vid ? ulaDisplayForVid(*vid) : QString();
}

// The state's overlay address comes first, then the address the tunnel reports; with neither the
// text is empty.
QString DevicesController::address() const {
  if (!state_->myOverlayIp().isEmpty()) return state_->myOverlayIp();
  return state_->tunnelAddress().value_or(QString());
}

bool DevicesController::vpnOn() const { return state_->vpnConsumeVid().has_value(); }
bool DevicesController::shareAsExit() const { return state_->exitGatewayActive(); }
bool DevicesController::canRetry() const {
  return state_->tunnelState() == TunnelState::error || state_->tunnelState() == TunnelState::serviceNotRunning;
}

// Fills seen_, which opens the way for notices. The controller may vanish during either wait,
// hence a check after each.
QCoro::Task<void> DevicesController::loadSeenShared() {
  QPointer<DevicesController> self(this);
  std::optional<VidSet> loaded = co_await loadSeenSharedVids();
  if (!self) co_return;
  // With no stored set, the shares present now are taken as seen, so a first start does not greet
  // the user with a notice for each old share. A share that arrives later is not in the set and
  // does get one.
  if (!loaded) {
    VidSet now;
    for (const RemoteDevice* dev : sharedWithMe()) now.insert(static_cast<int64_t>(dev->virtualId));
    co_await saveSeenSharedVids(now);
    if (!self) co_return;
    seen_ = now;
  } else {
    seen_ = *loaded;
  }
  noticeRows_.set(noticeRows());
  emit seenLoadedChanged();
}

// The set in memory changes first, so the notice goes at once and the save follows in the
// background. An id that does not parse is ignored.
void DevicesController::dismiss(const QString& vid) {
  const auto v = vidOf(vid);
  if (!v) return;
  VidSet next = seen_.value_or(VidSet{});
  next.insert(static_cast<int64_t>(*v));
  seen_ = next;
  noticeRows_.set(noticeRows());
  detach(saveSeenSharedVids(next), QStringLiteral("devices section dismiss"));
}

void DevicesController::setVpnMode(const QString& vid) {
  // An empty id from QML means no exit device, which turns the VPN off.
  detach(setVpnModeTask(vid.isEmpty() ? std::nullopt : vidOf(vid)), QStringLiteral("devices section vpn mode"));
}

QCoro::Task<void> DevicesController::setVpnModeTask(std::optional<uint64_t> vid) {
  // One change at a time: a second request during a running one is dropped, not queued.
  if (vpnBusy_) co_return;
  QPointer<DevicesController> self(this);
  vpnBusy_ = true;
  // Set before the rows are rebuilt, so that choosing device 42 shows its row as connecting while
  // the state is still working.
  pendingVpn_ = vid ? static_cast<int64_t>(*vid) : -1;
  exitRows_.set(exitRows());
  emit vpnChanged();
  try {
    co_await state_->setVpnMode(vid);
  } catch (const std::exception& e) {
    if (self) showToast(errorText(e), true);
  }
  // Reached after success and failure alike. The pending mark must go before the rows are rebuilt,
  // or the row would stay in its connecting form.
  if (!self) co_return;
  vpnBusy_ = false;
  pendingVpn_.reset();
  exitRows_.set(exitRows());
  emit vpnChanged();
}

void DevicesController::toggleShareAsExit() {
  QPointer<DevicesController> self(this);
  // The lambda captures nothing on purpose: the closure is gone when this function returns, while
  // its parameters are copied into the coroutine and live as long as it does.
  auto run = [](DevicesController* c, QPointer<DevicesController> guard, AppState* st) -> QCoro::Task<void> {
    try {
      // The new value is the opposite of what the state reports at the tap, with no pending mark
      // of its own.
      co_await st->setShareAsExitNode(!st->exitGatewayActive());
    } catch (const std::exception& e) {
      if (guard) c->showToast(errorText(e), true);
    }
  };
  detach(run(this, self, state_), QStringLiteral("devices section exit sharing"));
}

void DevicesController::answerInstall(bool install) {
  detach(answerInstallTask(install), QStringLiteral("devices section install"));
}

QCoro::Task<void> DevicesController::answerInstallTask(bool install) {
  QPointer<DevicesController> self(this);
  if (!install) {
    // The flag is cleared after the dismissal, so a change signalled during it finds the flag
    // still set and does not ask again. Once cleared, a later need can open the dialog anew.
    state_->dismissExitCapabilityInstall();
    installDialogShown_ = false;
    refreshRows();
    emitAll();
    co_return;
  }
  // The flag stays set for the whole installation, so state changes along the way do not bring the
  // dialog back.
  const QString message = co_await state_->installExitCapabilityAndEnable();
  if (!self) co_return;
  installDialogShown_ = false;
  emit installResult(message);
}

void DevicesController::openRemote(const QString& vid) {
  if (const auto v = vidOf(vid)) detach(openRemoteTask(*v), QStringLiteral("devices section remote desktop"));
}

QCoro::Task<void> DevicesController::openRemoteTask(uint64_t vid) {
  QPointer<DevicesController> self(this);
  const QString addr = ulaDisplayForVid(vid);
  const bool ok = co_await openRemoteDesktop(addr);
  // Success needs no message. On failure the address goes to the clipboard, so the user can paste
  // it into a remote desktop client by hand.
  if (ok || !self) co_return;
  if (auto* cb = QGuiApplication::clipboard()) cb->setText(addr);
  showToast(tx("rdpFailed") + addr + QStringLiteral("]"), true);
}

void DevicesController::copyAddress(const QString& text) {
  if (auto* cb = QGuiApplication::clipboard()) cb->setText(text);
  showToast(tx("addressCopied"), false);
}

// Nothing is awaited here; the outcome shows up through the state's change signals, which lead
// back to onChanged.
void DevicesController::retry() { detach(state_->retryTunnel(), QStringLiteral("devices section retry")); }

}  // namespace torvane::app::ui
