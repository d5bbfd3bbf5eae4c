// AppState's periodic work: the sync tick (every 10 s) and the liveness tick (every 5 s).
#include <QSet>
#include <algorithm>

#include "app/core/app_error.h"
#include "app/core/app_state.h"
#include "app/core/overlay_address.h"
#include "app/core/ffi/native_texts.h"
#include "app/core/json_read.h"

namespace torvane::app {

using json = nlohmann::json;

namespace {

constexpr int kEmptyTicksBeforeClear = 3;
// The highest age, in seconds, of a last sign of life that still counts as live: 45 passes, 46
// does not.
constexpr int64_t kLiveSecs = 45;

// Applied to cross-mesh peers below; devices of the own account go through hasWgKey() instead.
bool unusableKey(const QString& key) { return key.isEmpty() || key == QString(64, QLatin1Char('0')); }

}  // namespace

// May be called again: each timer is created only while its pointer is empty, so a repeat call
// adds no second timer but still runs one tick at once.
void AppState::startPeerSync() {
  if (!syncTimer_) {
    syncTimer_ = std::make_unique<QTimer>();
    QObject::connect(syncTimer_.get(), &QTimer::timeout, this,
                     [this] { detach(syncTick(), QStringLiteral("syncTick")); });
    syncTimer_->start(env_.syncPeriodMs);
  }
  if (!livenessTimer_) {
    livenessTimer_ = std::make_unique<QTimer>();
    QObject::connect(livenessTimer_.get(), &QTimer::timeout, this,
                     [this] { detach(livenessTick(), QStringLiteral("livenessTick")); });
    livenessTimer_->start(env_.livenessPeriodMs);
  }
  // A timer first fires after a full period, so this tick spares the user that wait.
  detach(syncTick(), QStringLiteral("startPeerSync"));
}

// Catches whatever the tick throws and logs it, so a caller awaiting this needs no handling of its
// own.
QCoro::Task<void> AppState::syncPeersNow() {
  try {
    co_await syncTick();
  } catch (...) {
    // stepFailed reads std::current_exception(), so it has to be called from inside a catch block.
    stepFailed(QStringLiteral("sync now"));
  }
}

// Runs the steps one after another. Most have their own try block, so a failure is logged under
// that step's name and the later steps still run.
QCoro::Task<void> AppState::syncTick() {
  if (!virtualId_ || !accountId_) co_return;
  // Copies, because the members can change while this coroutine is suspended; the whole tick
  // speaks for one device and one account.
  const uint64_t vid = *virtualId_;
  const int64_t acct = *accountId_;

  // 1. Presence.
  co_await coord().reportPresence(env_.chat ? env_.chat->servesAsAiHost() : false, vid);

  // 2. Re-registration when the reachable addresses, the grade or the relay role changed.
  std::optional<QString> refused;
  try {
    const WgInfo info = co_await svc().getWgInfo();
    const QString sig = registrationSignature(info);
    // The flag is separate from the stored text so that syncDeviceUnit can force a registration
    // even though the signature is the same as before.
    if (!registrationSignatureValid_ || registrationSignature_ != sig) {
      const QString reply = co_await nativeWorker().registerDevice(buildRegisterRequest(info, vid));
      // With exceptions switched off, unreadable text gives a value that is not an object. Both
      // branches below then pass it by, the signature stays unconfirmed and the next tick
      // registers again.
      const json r = json::parse(reply.toStdString(), nullptr, false);
      if (r.is_object() && jr::isTrue(r, "ok")) {
        registrationSignature_ = sig;
        registrationSignatureValid_ = true;
      } else if (r.is_object() && jr::textOr(r, "status") == QLatin1String("rejected") && virtualId_ == vid) {
        // Only noted here and acted on after the try block, so a failure of registerAgain is not
        // booked as one of this step. A rejection counts only while the device still has the id
        // that was sent.
        refused = jr::textOr(r, "error");
      }
    }
    stepDone(QStringLiteral("sync: re-registration"));
  } catch (const IpcSocketError&) {
    // An unreachable service is not logged as a failed step; it means the service may have lost
    // what it keeps in memory.
    serviceMayHaveRestarted();
  } catch (...) {
    stepFailed(QStringLiteral("sync: re-registration"));
  }

  // The server no longer knows this device: everything below would run for a device it refuses.
  if (refused) {
    co_await registerAgain(*refused);
    co_return;
  }

  // 3. The device list and everything derived from it.
  try {
    co_await syncDeviceUnit();
    stepDone(QStringLiteral("sync: device list"));
  } catch (const IpcSocketError&) {
    serviceMayHaveRestarted();
  } catch (...) {
    stepFailed(QStringLiteral("sync: device list"));
  }

  // 4. Relay pool (neither call fails).
  {
    const std::vector<RelayCandidate> pool = co_await coord().fetchRelayPool(acct, vid);
    ordered_json list = ordered_json::array();
    for (const RelayCandidate& c : pool) list.push_back(c.toJson());
    co_await svc().setRelayCandidates(std::move(list));
  }

  // 5. Relay serving.
  try {
    co_await relayServingStep();
    stepDone(QStringLiteral("sync: relay serving"));
  } catch (...) {
    stepFailed(QStringLiteral("sync: relay serving"));
  }

  // 6. Tunnel mirror.
  try {
    co_await tunnelMirror();
    stepDone(QStringLiteral("sync: tunnel mirror"));
  } catch (const IpcSocketError&) {
    serviceMayHaveRestarted();
  } catch (...) {
    stepFailed(QStringLiteral("sync: tunnel mirror"));
  }

  // 7. Talk link and shares.
  try {
    // Talk status and talk job have separate try blocks, so a failed status query does not hold up
    // a waiting job.
    co_await refreshTalk();
    stepDone(QStringLiteral("sync: talk status"));
  } catch (...) {
    stepFailed(QStringLiteral("sync: talk status"));
  }
  try {
    co_await runPendingTalkJob();
    stepDone(QStringLiteral("sync: talk job"));
  } catch (...) {
    stepFailed(QStringLiteral("sync: talk job"));
  }
  co_await refreshShares();
}

// Fetches the account's devices once and derives the rest from that list: own address, grants,
// guest rights, relay allowlist and peers. The peer list goes to the service last and is awaited,
// while several smaller pushes run detached.
QCoro::Task<void> AppState::syncDeviceUnit() {
  if (!virtualId_ || !accountId_) co_return;
  const uint64_t vid = *virtualId_;
  std::optional<std::vector<RemoteDevice>> fetched = co_await coord().fetchDevices(*accountId_);
  // A list that could not be fetched is no news: nothing is changed, nothing is cleared.
  if (!fetched) co_return;
  const std::vector<RemoteDevice>& list = *fetched;
  // Comes before the guest rights are compared: if the service restarted, the remembered signature
  // must be gone by then, or the rights would not be sent again.
  checkServiceInstance();

  selfDevice_.reset();
  for (const RemoteDevice& d : list)
    if (d.virtualId == vid) {
      selfDevice_ = d;
      break;
    }
  // Missing from its account's list: the next tick asks the server about this device again.
  if (!selfDevice_) registrationSignatureValid_ = false;
  const QString overlay = selfDevice_ ? selfDevice_->ipv4 : QString();
  if (overlay != myOverlayIp_) {
    myOverlayIp_ = overlay;
    emit overlayChanged();
    // Only a tunnel that is already active is handled here, since it was started under the former
    // address; the tick does not wait for it.
    if (tunnelState_ == TunnelState::active) detach(ensureTunnelStarted(), QStringLiteral("syncDeviceUnit"));
  }

  // Addresses of the account's other devices. A grant that names one of them is kept out of the AI
  // host list below.
  QSet<QString> ownAddrs;
  for (const RemoteDevice& d : list)
    if (d.virtualId != vid && !d.ipv4.isEmpty() && !isUnsetIpv4(d.ipv4)) ownAddrs.insert(d.ipv4);

  // Without an own entry in the list there are no grants, so the guest rights and AI hosts derived
  // below become empty too.
  const std::vector<DeviceShareGrant> grants = selfDevice_ ? selfDevice_->shares : std::vector<DeviceShareGrant>{};
  QStringList ai;
  for (const DeviceShareGrant& g : grants)
    if (g.ai() && !isUnsetIpv4(g.addr) && !ownAddrs.contains(g.addr)) ai << g.addr;
  aiHostAddrs_ = ai;

  ordered_json caps = ordered_json::array();
  QStringList capsSig;
  for (const DeviceShareGrant& g : grants) {
    if (isUnsetIpv4(g.addr)) continue;
    ordered_json e = ordered_json::object();
    e["addr"] = g.addr.toStdString();
    e["capabilities"] = g.capabilities;
    caps.push_back(std::move(e));
    capsSig << g.addr + QLatin1Char(':') + QString::number(g.capabilities);
  }
  capsSig.sort();
  // An empty optional differs from every list, so a forgotten signature always leads to a send. At
  // program start it holds an empty list, so a device without grants sends nothing.
  if (guestCapsSignature_ != capsSig) detach(sendGuestCaps(std::move(caps), capsSig), QStringLiteral("sendGuestCaps"));

  // The lambda captures nothing and takes its data as parameters: those live in the coroutine's
  // frame, while captures would vanish with the temporary lambda at the first suspension.
  detach([](const ServiceClient& s, ordered_json allow)
             -> QCoro::Task<void> { co_await s.setRelayAllowlist(std::move(allow)); }(svc(),
                                                                                      relayAllowlistFromDevices(list)),
         QStringLiteral("setRelayAllowlist"));

  // Stored before the folder access push further down, whose owners are taken from these grants.
  shareGrants_ = grants;
  emit shareGrantsChanged();

  if (env_.chat) {
    env_.chat->refreshRoomShareAccounts();
    env_.chat->reconcileRoomBotReach();
  }
  detach(pushFolderAcl(), QStringLiteral("pushFolderAcl"));

  if (env_.chat) {
    co_await env_.chat->bindAccount(accountId_);
    env_.chat->ensureServerForOverlay(myOverlayIp_);
  }

  std::vector<RemoteDevice> others;
  for (const RemoteDevice& d : list)
    if (d.virtualId != vid) others.push_back(d);

  std::vector<PeerConfig> peers;
  for (const RemoteDevice& d : others) {
    // A peer needs both a key and at least one endpoint; a device lacking either still appears in
    // devices_ but is not passed to the service.
    if (!d.hasWgKey() || d.endpoints.isEmpty()) continue;
    PeerConfig p;
    p.virtualId = d.virtualId;
    p.wgPublicKey = d.wgPublicKey;
    p.endpoints = d.endpoints;
    p.ipv4 = d.ipv4;
    // A device without a last-seen time counts as not live.
    p.live = d.lastSeenAgoSecs && *d.lastSeenAgoSecs <= kLiveSecs;
    peers.push_back(std::move(p));
  }
  if (selfDevice_)
    for (const CrossMeshPeer& c : selfDevice_->crossMeshPeers) {
      if (unusableKey(c.wgPublicKey) || c.endpoints.isEmpty()) continue;
      PeerConfig p;
      p.virtualId = c.virtualId;
      p.wgPublicKey = c.wgPublicKey;
      p.endpoints = c.endpoints;
      p.ipv4 = c.peerIpv4;
      p.mySourceIpv4 = c.mySourceIpv4;
      // No last-seen age is consulted for cross-mesh peers, so they are always passed as live.
      p.live = true;
      peers.push_back(std::move(p));
    }

  // An empty list replaces a non-empty one only on the third empty tick in a row.
  if (peers.empty() && lastPeerCount_ != 0) {
    // With 4 peers before, the first two empty ticks return here and leave devices_ and the
    // service's peers alone. The third brings the counter to 3 and goes on to send the empty list;
    // the count then becomes 0, so later empty ticks pass straight through.
    ++emptyPeerTicks_;
    if (emptyPeerTicks_ < kEmptyTicksBeforeClear) co_return;
  }
  emptyPeerTicks_ = 0;
  devices_ = others;
  if (env_.chat) env_.chat->syncAccountHost();
  // Taken before the list is moved into the call, after which its size can no longer be relied on.
  const int count = static_cast<int>(peers.size());
  co_await svc().setPeers(std::move(peers));

  // Logs only when the peer count or the own address changed, which keeps a steady state from
  // adding a line every tick.
  if (count != lastPeerCount_ || lastLoggedOverlay_ != myOverlayIp_) {
    lastLoggedOverlay_ = myOverlayIp_;
    log(QStringLiteral("sync: myOverlay=") + myOverlayIp_ + QStringLiteral(" peers=") + QString::number(count) +
        QStringLiteral(" aiHostAddrs=[") + aiHostAddrs_.join(QStringLiteral(", ")) + QLatin1Char(']'));
  }
  // Updated only after setPeers returned, so a failed push leaves the last delivered count in
  // place.
  lastPeerCount_ = count;
  emit devicesChanged();
}

// The signature is kept only once the service took the list, so a refused or lost send is
// repeated by the next tick.
QCoro::Task<void> AppState::sendGuestCaps(ordered_json caps, QStringList signature) {
  try {
    co_await svc().setGuestCaps(std::move(caps));
    guestCapsSignature_ = signature;
    stepDone(QStringLiteral("sync: guest rights"));
  } catch (const IpcSocketError&) {
    serviceMayHaveRestarted();
  } catch (...) {
    stepFailed(QStringLiteral("sync: guest rights"));
  }
}

QCoro::Task<void> AppState::relayServingStep() {
  if (!virtualId_ || !accountId_) co_return;
  const uint64_t vid = *virtualId_;
  const int64_t acct = *accountId_;
  const WgInfo info = co_await svc().getWgInfo();
  // Without a port and a certificate fingerprint this device has no relay to announce, and the
  // step ends as done.
  if (info.relay443Port <= 0 || info.relay443CertFp.isEmpty()) co_return;
  const QString reply = co_await nativeWorker().signRelayServing(signRelayServingRequest(identityKeyPath(), acct, vid,
                                                                                         info.relay443CertFp,
                                                                                         info.relay443Port));
  const RelayServingSignature s = readRelayServingSignature(reply);
  if (!s.ok) co_return;
  co_await coord().reportRelayServing(acct, info.relay443CertFp, s.counter, info.relay443Port, s.identityPublicKey,
                                      s.signature, vid);
}

// Brings the app's view of tunnel, VPN mode and exit gateway in line with what the service
// reports, and starts the tunnel when the service has none running.
QCoro::Task<void> AppState::tunnelMirror() {
  const TunnelStatus st = co_await svc().getStatus();
  const QString addr = st.address.value_or(QString());
  // After the user disconnected, a status that still says active must not turn the tunnel state
  // back on. The VPN and exit values below are mirrored all the same.
  if (userDisconnected_) {
    log(QStringLiteral("tunnel MIRROR: stale status after disconnect ignored (active=") +
        (st.tunnelActive ? QStringLiteral("true") : QStringLiteral("false")) + QLatin1Char(')'));
  } else if (!st.tunnelActive) {
    // While a start is under way an inactive status is expected, so no second start is launched.
    if (virtualId_ && tunnelState_ != TunnelState::starting) {
      log(QStringLiteral("tunnel MIRROR: getStatus tunnelActive=FALSE addr=") + addr + QStringLiteral(" state=") +
          stateText(tunnelState_) + QStringLiteral(" myOverlay=") + myOverlayIp_ +
          QStringLiteral(" → ensureTunnelStarted"));
      detach(ensureTunnelStarted(), QStringLiteral("tunnelMirror"));
    }
  } else if (tunnelState_ != TunnelState::active || tunnelAddress_ != st.address) {
    log(QStringLiteral("tunnel MIRROR → active addr=") + addr + QStringLiteral(" (was ") + stateText(tunnelState_) +
        QLatin1Char(')'));
    tunnelState_ = TunnelState::active;
    tunnelAddress_ = st.address;
    tunnelError_.reset();
    notifyTunnel();
  }
  std::optional<uint64_t> reportedVpn;
  if (st.vpnConsumeVid) reportedVpn = static_cast<uint64_t>(*st.vpnConsumeVid);
  if (vpnConsumeVid_ != reportedVpn) {
    vpnConsumeVid_ = reportedVpn;
    emit vpnModeChanged();
  }
  if (exitCapabilityAvailable_ != st.exitCapabilityAvailable) {
    exitCapabilityAvailable_ = st.exitCapabilityAvailable;
    emit exitNodeChanged();
  }
  // A status without this value leaves the gateway state as it was.
  if (st.exitGatewayEnabled) {
    setExitGatewayActive(st.tunnelActive && *st.exitGatewayEnabled);
    // The tunnel runs but its gateway is off, so the user's saved choice is applied again.
    if (st.tunnelActive && !*st.exitGatewayEnabled) detach(restoreExitGateway(), QStringLiteral("tunnelMirror"));
  }
}

// A failed status query returns before anything is replaced, so the last known liveness stays
// visible instead of looking like lost peers.
QCoro::Task<void> AppState::livenessTick() {
  if (!virtualId_) co_return;
  TunnelStatus st;
  try {
    st = co_await svc().getStatus();
    stepDone(QStringLiteral("liveness: status"));
  } catch (const IpcSocketError&) {
    serviceMayHaveRestarted();
    co_return;
  } catch (...) {
    stepFailed(QStringLiteral("liveness: status"));
    co_return;
  }
  checkServiceInstance();
  std::map<uint64_t, PeerLiveness> next;
  for (const PeerLiveness& p : st.peers) next[p.virtualId] = p;
  // The size comparison finds peers that vanished, the loop finds new ones and changed states. If
  // one leaves as another arrives the sizes match, but the newcomer is still noticed.
  bool dropped = false, changedMap = next.size() != peerLiveness_.size();
  for (const auto& [id, p] : next) {
    auto old = peerLiveness_.find(id);
    if (old == peerLiveness_.end() || old->second.state != p.state) changedMap = true;
    // The service passes a silent peer through "stale" on its way to "dropped": a drop from
    // either live state counts.
    if (p.state == QLatin1String("dropped") && old != peerLiveness_.end() &&
        (old->second.state == QLatin1String("connected") || old->second.state == QLatin1String("stale")))
      dropped = true;
  }
  // Compared before the member is overwritten; a conflict that persists unchanged is therefore
  // logged once, not at every tick.
  const bool conflictChanged = st.conflictingSources != conflictingSources_;
  if (conflictChanged && !st.conflictingSources.isEmpty())
    log(QStringLiteral("address conflict: ") + st.conflictingSources.join(QStringLiteral(", ")) +
        QStringLiteral(" — shared access to this device is broken"));
  conflictingSources_ = st.conflictingSources;
  peerLiveness_ = std::move(next);
  if (changedMap || conflictChanged) emit livenessChanged();
  if (dropped) {
    log(QStringLiteral("liveness: peer(s) dropped → immediate re-sync"));
    detach(syncTick(), QStringLiteral("livenessTick"));
  }
}

}  // namespace torvane::app
