#pragma once
// The app's one central state: the device's registration, the local tunnel as the app sees it,
// the account's devices and everything the periodic sync keeps in step with the service (guest
// rights, relay permissions, folder access, peers, relay candidates), exit sharing and VPN mode,
// the talk link and the shares. Screens, the tray and the chat read its fields and listen to
// `changed`.
#include <QCoroTask>
#include <QDateTime>
#include <QObject>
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

#include "app/core/coordinator_client.h"
#include "app/core/ffi/quenlet_isolate.h"
#include "app/core/service_client.h"

namespace torvane::app {

enum class RegistrationState { idle, registering, registered, error };
enum class TunnelState { notStarted, starting, active, error, serviceNotRunning };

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
  const ServiceClient* service = nullptr;  // null: ServiceClient::instance()
  CoordinatorClient* coord = nullptr;      // null: CoordinatorClient::instance()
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

  // The chat (every hook may stay empty).
  std::function<bool()> servesAsAiHost;
  std::function<int()> refreshRoomShareAccounts;
  std::function<void()> reconcileRoomBotReach;  // started, not awaited
  std::function<QCoro::Task<void>(std::optional<int64_t>)> bindAccount;
  std::function<void(QString)> ensureServerForOverlay;  // started, not awaited
  std::function<void()> syncAccountHost;                // started, not awaited
  // The folder access push of the share stores: sends when the lists changed since the last
  // confirmed send, throws when the send failed; `forget` makes the next push send again.
  std::function<QCoro::Task<void>(AddrAccounts)> pushFolderAcl;
  std::function<void()> forgetFolderAcl;
};

class AppState : public QObject {
  Q_OBJECT
 public:
  static AppState& instance();
  explicit AppState(AppStateEnv env = {}, QObject* parent = nullptr);
  ~AppState() override;
  AppStateEnv& env() { return env_; }

  // ---- public fields ----
  RegistrationState registration = RegistrationState::idle;
  std::optional<uint64_t> virtualId;
  std::optional<int64_t> accountId;
  std::optional<int64_t> ownerRef;
  std::optional<QString> email;
  std::optional<QString> error;
  std::optional<QString> loginProgress;
  QString myOverlayIp;
  QStringList aiHostAddrs;
  std::vector<DeviceShareGrant> shareGrants;
  TunnelState tunnelState = TunnelState::notStarted;
  std::optional<QString> tunnelAddress;
  std::optional<QString> tunnelError;
  std::optional<QDateTime> connectStartedAt;
  std::optional<TalkProject> talkProject;
  std::optional<QString> talkRoot;
  std::vector<ShareFolder> shares;
  bool userDisconnected = false;
  bool loggedIn = false;
  QString hostName;
  bool shareAsExitNode = false;
  bool exitCapabilityAvailable = true;
  bool needsExitCapabilityInstall = false;
  std::map<uint64_t, PeerLiveness> peerLiveness;
  QStringList conflictingSources;
  std::vector<RemoteDevice> devices;
  std::optional<RemoteDevice> selfDevice;
  std::optional<uint64_t> vpnConsumeVid;
  // A disconnect whose stop the service has not confirmed yet (retried by a timer).
  bool disconnectPending = false;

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
  QCoro::Task<void> registerTalkProject(QString aiCommand, QString device, QString listen, QString project,
                                        QString role, QString root, QString syncPeers);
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
  void changed();

 private:
  void notify() { emit changed(); }
  void log(const QString& line) const;
  const ServiceClient& svc() const { return *env_.service; }
  CoordinatorClient& coord() const { return *env_.coord; }
  std::optional<QString> support() const;
  QString supportFile(const QString& name) const;
  // Runs `t` to its end without the caller waiting; failures are dropped.
  void detach(QCoro::Task<void> t);
  QCoro::Task<void> runDetached(QCoro::Task<void> t);
  QCoro::Task<bool> installService();
  QCoro::Task<void> installServiceAndRetry();
  QCoro::Task<void> refreshRegistrationAndStart();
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

// The same object as AppState::instance().
AppState& uiCore();

}  // namespace torvane::app
