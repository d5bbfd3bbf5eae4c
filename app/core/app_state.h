#pragma once
// The app's one central state: the device's registration, the local tunnel as the app sees it,
// the account's devices and everything the periodic sync keeps in step with the service (guest
// rights, relay permissions, folder access, peers, relay candidates), exit sharing and VPN mode,
// the talk link and the shares. Screens, the tray and the chat read it through its getters and
// properties; each concern has its own change signal.
#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QVariant>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/chat_link.h"
#include "app/core/coordinator_client.h"
#include "app/core/failure_log.h"
#include "app/core/ffi/quenlet_isolate.h"
#include "app/core/service_client.h"

class QQmlEngine;
class QJSEngine;

namespace torvane::app {

// The two state enums, also seen by QML (their values as numbers).
namespace states {
Q_NAMESPACE
enum class RegistrationState { idle, registering, registered, error };
Q_ENUM_NS(RegistrationState)
enum class TunnelState { notStarted, starting, active, error, serviceNotRunning };
Q_ENUM_NS(TunnelState)
}  // namespace states
using states::RegistrationState;
using states::TunnelState;

// "RegistrationState.<name>" / "TunnelState.<name>".
QString stateText(RegistrationState s);
QString stateText(TunnelState s);

// The service's expected version; another one makes the app run the installer.
inline constexpr int64_t kServiceVersion = 28;

// The overlay addresses that own a guest's folder access: (address, account).
using AddrAccounts = std::vector<std::pair<QString, int64_t>>;

// What AppState needs of the world around it; tests replace any of it. Empty hooks skip
// their step.
struct AppStateEnv {
  // The clients handed to the constructor (tests may swap them later).
  const ServiceClient* service = nullptr;
  CoordinatorClient* coord = nullptr;
  std::function<std::optional<QString>()> supportDir;  // empty: the app's support folder
  QString nativeLibraryPath;                           // empty: the library's default name
  QuenletLimits nativeLimits;
  // Runs the service program's installer and completes when it has exited; empty: the
  // program "torvane_service" next to the app with "--install" (it elevates itself).
  std::function<QCoro::Task<void>()> runServiceInstaller;
  int installPolls = 30;
  int installPollMs = 1000;
  int syncPeriodMs = 10000;
  int livenessPeriodMs = 5000;
  // Where talk jobs get their private folders; empty: the system's temporary folder.
  QString tempDir;
  // The line logger; empty: the app log.
  std::function<void(QString)> log;
  // An identity of the running service process (changes with every start of it), or empty
  // when none can be read; empty hook: the loopback listener's socket inode.
  std::function<QString()> serviceInstance;

  // The chat (null: the chat steps are skipped).
  ChatLink* chat = nullptr;
  // The folder access push of the share stores: sends when the lists changed since the last
  // confirmed send, throws when the send failed; `forget` makes the next push send again.
  std::function<QCoro::Task<void>(AddrAccounts)> pushFolderAcl;
  std::function<void()> forgetFolderAcl;
};

class AppState : public QObject {
  Q_OBJECT
  // Registration and account.
  Q_PROPERTY(torvane::app::states::RegistrationState registration READ registration NOTIFY registrationChanged)
  Q_PROPERTY(QVariant virtualId READ virtualIdValue NOTIFY registrationChanged)
  Q_PROPERTY(bool registered READ registered NOTIFY registrationChanged)
  Q_PROPERTY(QVariant accountId READ accountIdValue NOTIFY accountChanged)
  Q_PROPERTY(QString email READ emailValue NOTIFY accountChanged)
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY accountChanged)
  Q_PROPERTY(QString error READ errorValue NOTIFY errorChanged)
  Q_PROPERTY(QString loginProgress READ loginProgressValue NOTIFY loginProgressChanged)
  Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY statusLabelChanged)
  Q_PROPERTY(QString hostName READ hostName CONSTANT)
  // The tunnel.
  Q_PROPERTY(torvane::app::states::TunnelState tunnelState READ tunnelState NOTIFY tunnelChanged)
  Q_PROPERTY(QString tunnelAddress READ tunnelAddressValue NOTIFY tunnelChanged)
  Q_PROPERTY(QString tunnelError READ tunnelErrorValue NOTIFY tunnelChanged)
  Q_PROPERTY(QString tunnelStatusLabel READ tunnelStatusLabel NOTIFY tunnelChanged)
  Q_PROPERTY(QDateTime connectStartedAt READ connectStartedAtValue NOTIFY tunnelChanged)
  Q_PROPERTY(bool userDisconnected READ userDisconnected NOTIFY tunnelChanged)
  Q_PROPERTY(bool disconnectPending READ disconnectPending NOTIFY tunnelChanged)
  // This device on the overlay, the account's devices and this device's grants.
  Q_PROPERTY(QString myOverlayIp READ myOverlayIp NOTIFY overlayChanged)
  Q_PROPERTY(int deviceCount READ deviceCount NOTIFY devicesChanged)
  Q_PROPERTY(QStringList aiHostAddrs READ aiHostAddrs NOTIFY shareGrantsChanged)
  // Exit sharing and VPN mode.
  Q_PROPERTY(bool shareAsExitNode READ shareAsExitNode NOTIFY exitNodeChanged)
  Q_PROPERTY(bool exitGatewayActive READ exitGatewayActive NOTIFY exitNodeChanged)
  Q_PROPERTY(bool exitCapabilityAvailable READ exitCapabilityAvailable NOTIFY exitNodeChanged)
  Q_PROPERTY(bool needsExitCapabilityInstall READ needsExitCapabilityInstall NOTIFY exitNodeChanged)
  Q_PROPERTY(QVariant vpnConsumeVid READ vpnConsumeVidValue NOTIFY vpnModeChanged)
  // Peer liveness, the talk link, the shares.
  Q_PROPERTY(QStringList conflictingSources READ conflictingSources NOTIFY livenessChanged)
  Q_PROPERTY(QString talkRoot READ talkRootValue NOTIFY talkChanged)
  Q_PROPERTY(int shareCount READ shareCount NOTIFY sharesChanged)

 public:
  // The QML singleton: the object handed to the engine, kept by C++.
  static AppState* create(QQmlEngine*, QJSEngine*);
  AppState(const ServiceClient& service, CoordinatorClient& coord, AppStateEnv env = {}, QObject* parent = nullptr);
  ~AppState() override;
  AppStateEnv& env() { return env_; }

  // ---- state ----
  RegistrationState registration() const { return registration_; }
  bool registered() const { return registration_ == RegistrationState::registered; }
  const std::optional<uint64_t>& virtualId() const { return virtualId_; }
  const std::optional<int64_t>& accountId() const { return accountId_; }
  const std::optional<int64_t>& ownerRef() const { return ownerRef_; }
  const std::optional<QString>& email() const { return email_; }
  const std::optional<QString>& error() const { return error_; }
  const std::optional<QString>& loginProgress() const { return loginProgress_; }
  bool loggedIn() const { return loggedIn_; }
  const QString& hostName() const { return hostName_; }
  const QString& myOverlayIp() const { return myOverlayIp_; }
  const QStringList& aiHostAddrs() const { return aiHostAddrs_; }
  const std::vector<DeviceShareGrant>& shareGrants() const { return shareGrants_; }
  TunnelState tunnelState() const { return tunnelState_; }
  const std::optional<QString>& tunnelAddress() const { return tunnelAddress_; }
  const std::optional<QString>& tunnelError() const { return tunnelError_; }
  const std::optional<QDateTime>& connectStartedAt() const { return connectStartedAt_; }
  bool userDisconnected() const { return userDisconnected_; }
  // A disconnect whose stop the service has not confirmed yet (retried by a timer).
  bool disconnectPending() const { return disconnectPending_; }
  const std::optional<TalkProject>& talkProject() const { return talkProject_; }
  const std::optional<QString>& talkRoot() const { return talkRoot_; }
  const std::vector<ShareFolder>& shares() const { return shares_; }
  bool shareAsExitNode() const { return shareAsExitNode_; }
  bool exitCapabilityAvailable() const { return exitCapabilityAvailable_; }
  bool needsExitCapabilityInstall() const { return needsExitCapabilityInstall_; }
  // The install question was answered no: the need is forgotten without a notification.
  void dismissExitCapabilityInstall() { needsExitCapabilityInstall_ = false; }
  const std::map<uint64_t, PeerLiveness>& peerLiveness() const { return peerLiveness_; }
  const QStringList& conflictingSources() const { return conflictingSources_; }
  const std::vector<RemoteDevice>& devices() const { return devices_; }
  const std::optional<RemoteDevice>& selfDevice() const { return selfDevice_; }
  const std::optional<uint64_t>& vpnConsumeVid() const { return vpnConsumeVid_; }
  // The service routes the internet traffic of other devices through this device now (its
  // status); `shareAsExitNode` is what the user chose, restored at every tunnel start.
  bool exitGatewayActive() const { return exitGatewayActive_; }
  // The coordination server refused this device's saved registration and a fresh one: the
  // tunnel is stopped and the status says so.
  bool deviceRefused() const { return deviceRefused_; }
  // What the status says then, in the window's language.
  QString refusedText() const;

  // What sign-in sets; each notifies its concern when the value changes.
  void setAccountId(std::optional<int64_t> value);
  void setOwnerRef(std::optional<int64_t> value);
  void setEmail(std::optional<QString> value);
  void setLoginProgress(std::optional<QString> value);
  void setError(std::optional<QString> value);

  // ---- registration and tunnel ----
  QCoro::Task<void> registerDevice();  // the Part's `register`
  QCoro::Task<void> connect();
  QCoro::Task<void> disconnect();
  QCoro::Task<void> restoreIfRegistered();
  QCoro::Task<void> retryTunnel();
  QCoro::Task<void> setShareAsExitNode(bool value);
  QCoro::Task<QString> installExitCapabilityAndEnable();
  QCoro::Task<void> setVpnMode(std::optional<uint64_t> exitVirtualId);
  void setLoggedIn(bool value);
  std::vector<RemoteDevice> exitCandidates() const;
  std::optional<RemoteDevice> vpnExitDevice() const;
  QString statusLabel() const;
  QString tunnelStatusLabel() const;

  // ---- sync ----
  void startPeerSync();
  QCoro::Task<void> syncTick();
  QCoro::Task<void> livenessTick();
  QCoro::Task<void> syncPeersNow();
  bool syncTimersRunning() const { return syncTimer_ != nullptr; }

  // ---- session and identity ----
  QString identityKeyPath() const;
  std::optional<int64_t> cachedAccountId() const;
  QCoro::Task<void> wipeLocalIdentity(int64_t previousAccountId);
  bool restoreIdentityFor(int64_t accountId);

  // ---- talk ----
  QCoro::Task<void> registerTalkProject(TalkRegistration r);
  QCoro::Task<void> refreshTalk();
  QCoro::Task<void> loadTalkRoot();
  QCoro::Task<void> talkRoomDeleted(QString threadId);
  QCoro::Task<void> runPendingTalkJob();

  // ---- shares ----
  QCoro::Task<void> refreshShares();
  QCoro::Task<void> registerShare(QString path, QString user = {}, QString pass = {},
                                  QString origin = QStringLiteral("user"));
  QCoro::Task<void> removeShare(QString path);
  QCoro::Task<void> pushFolderAcl();
  // The folder access owners of `shareGrants`: grants with an address and an account.
  AddrAccounts addrAccounts() const;

  // ---- shared with sign-in ----
  QCoro::Task<void> ensureServiceUpToDate();
  QCoro::Task<std::optional<WgInfo>> fetchWgInfo();
  QString buildRegisterRequest(const std::optional<WgInfo>& info, std::optional<uint64_t> updateVirtualId) const;
  // The JSON text of the candidate records of `info`.
  QString candidateRecordsText(const std::optional<WgInfo>& info) const;
  QString registrationSignature(const WgInfo& info) const;
  QCoro::Task<void> ensureTunnelStarted();
  void reportDeviceMetadata();
  QuenletIsolate& nativeWorker();
  QString driverPath() const;

  // Tasks started without waiting that have not ended yet (tests wait for 0 before the end).
  int detachedRunning() const { return detached_; }

 signals:
  void registrationChanged();
  void accountChanged();
  void errorChanged();
  void loginProgressChanged();
  // The status line: registration, its error, the tunnel, the language.
  void statusLabelChanged();
  void tunnelChanged();
  void overlayChanged();
  void devicesChanged();
  void shareGrantsChanged();
  void exitNodeChanged();
  void vpnModeChanged();
  void livenessChanged();
  void talkChanged();
  void sharesChanged();

 private:
  // The property forms of optional values.
  QVariant virtualIdValue() const;
  QVariant accountIdValue() const;
  QVariant vpnConsumeVidValue() const;
  QString emailValue() const { return email_.value_or(QString()); }
  QString errorValue() const { return error_.value_or(QString()); }
  QString loginProgressValue() const { return loginProgress_.value_or(QString()); }
  QString tunnelAddressValue() const { return tunnelAddress_.value_or(QString()); }
  QString tunnelErrorValue() const { return tunnelError_.value_or(QString()); }
  QDateTime connectStartedAtValue() const { return connectStartedAt_.value_or(QDateTime()); }
  QString talkRootValue() const { return talkRoot_.value_or(QString()); }
  int deviceCount() const { return static_cast<int>(devices_.size()); }
  int shareCount() const { return static_cast<int>(shares_.size()); }

  // Emits the signals of the concerns a step changed.
  void notifyRegistration();
  void notifyTunnel();
  void notifyErrorIf(const std::optional<QString>& before);

  void log(const QString& line) const;
  // A step of the periodic work failed (logged with its name, repeats held back) or ended well.
  void stepFailed(const QString& step) { failures_.failed(step, std::current_exception()); }
  void stepDone(const QString& step) { failures_.succeeded(step); }
  const ServiceClient& svc() const { return *env_.service; }
  CoordinatorClient& coord() const { return *env_.coord; }
  std::optional<QString> support() const;
  QString supportFile(const QString& name) const;
  // Runs `t` to its end without the caller waiting; a failure is logged with `caller`.
  void detach(QCoro::Task<void> t, const QString& caller);
  QCoro::Task<void> counted(QCoro::Task<void> t);
  QCoro::Task<bool> installService();
  QCoro::Task<void> installServiceAndRetry();
  QCoro::Task<void> refreshRegistrationAndStart();
  // The saved registration, asked of the coordination server with this device's key before the
  // tunnel starts: false when the server refused it (registerAgain then took over).
  QCoro::Task<bool> confirmRegistration();
  // The server refused the registration of this device: a fresh one with the saved key; when
  // that fails too, the tunnel is stopped and the status says why.
  QCoro::Task<void> registerAgain(QString reason);
  // After a started tunnel: the exit gateway as the user chose it.
  QCoro::Task<void> restoreExitGateway();
  void setExitGatewayActive(bool value);
  QCoro::Task<void> syncDeviceUnit();
  QCoro::Task<void> relayServingStep();
  QCoro::Task<void> tunnelMirror();
  QCoro::Task<void> sendGuestCaps(ordered_json caps, QStringList signature);
  QCoro::Task<void> retryDisconnect();
  // The service was found missing, or came back as another process: the pushes it keeps only
  // in memory (guest rights, folder access) are sent again.
  void serviceMayHaveRestarted();
  void checkServiceInstance();
  void stopTimers();
  void writeRegistrationFile() const;

  AppStateEnv env_;
  FailureLog failures_;
  RegistrationState registration_ = RegistrationState::idle;
  std::optional<uint64_t> virtualId_;
  std::optional<int64_t> accountId_;
  std::optional<int64_t> ownerRef_;
  std::optional<QString> email_;
  std::optional<QString> error_;
  std::optional<QString> loginProgress_;
  QString myOverlayIp_;
  QStringList aiHostAddrs_;
  std::vector<DeviceShareGrant> shareGrants_;
  TunnelState tunnelState_ = TunnelState::notStarted;
  std::optional<QString> tunnelAddress_;
  std::optional<QString> tunnelError_;
  std::optional<QDateTime> connectStartedAt_;
  std::optional<TalkProject> talkProject_;
  std::optional<QString> talkRoot_;
  std::vector<ShareFolder> shares_;
  bool userDisconnected_ = false;
  bool loggedIn_ = false;
  QString hostName_;
  bool shareAsExitNode_ = false;
  bool exitCapabilityAvailable_ = true;
  bool needsExitCapabilityInstall_ = false;
  std::map<uint64_t, PeerLiveness> peerLiveness_;
  QStringList conflictingSources_;
  std::vector<RemoteDevice> devices_;
  std::optional<RemoteDevice> selfDevice_;
  std::optional<uint64_t> vpnConsumeVid_;
  bool disconnectPending_ = false;
  bool exitGatewayActive_ = false;
  bool deviceRefused_ = false;
  bool registeringAgain_ = false;

  std::unique_ptr<QuenletIsolate> nativeWorker_;
  bool serviceInstallTried_ = false;
  std::unique_ptr<QTimer> syncTimer_, livenessTimer_, disconnectTimer_;
  std::optional<QString> registrationSignature_;
  bool registrationSignatureValid_ = false;
  int emptyPeerTicks_ = 0;
  int lastPeerCount_ = 0;
  std::optional<QString> lastLoggedOverlay_;
  // The guest rights the service confirmed last; none when it may hold others (it restarted).
  std::optional<QStringList> guestCapsSignature_ = QStringList{};
  QString serviceInstance_;
  bool talkJobRunning_ = false;
  int detached_ = 0;

  friend class AppStateTestAccess;
  friend class SocialLogin;
};

}  // namespace torvane::app
