#pragma once
// The app's one client of the coordination server (HTTPS JSON under /v1/): the device list,
// presence, device metadata and relay-serving reports, the relay pool, the sign-in providers,
// room membership, room presence and the account's AI host. No call raises: a failure gives
// the call's empty result and force-closes the shared HTTP client.
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace torvane::app {

using ordered_json = nlohmann::ordered_json;

// The capability bits of a share grant (the service's guest filter reads the same bits).
namespace grant_caps {
inline constexpr int64_t shareServer = 1;   // port 9800
inline constexpr int64_t exitGateway = 2;   // internet traffic through the device as exit
inline constexpr int64_t wholeOverlay = 4;  // every protocol and port on the overlay
inline constexpr int64_t aiHost = 8;        // port 9820: the device's AI engine through its chat host
inline constexpr int64_t roomReach = 16;    // ports 9101, 9800 and 9820: the rooms' chats and folders
}  // namespace grant_caps

struct DeviceShareGrant {
  QString addr = QStringLiteral("0.0.0.0");
  int64_t capabilities = 0;
  int64_t granteeAccountId = 0;
  QString granteeEmail;
  bool ai() const { return (capabilities & grant_caps::aiHost) != 0; }
  static DeviceShareGrant fromJson(const nlohmann::json& j);
};

struct CrossMeshPeer {
  QString mySourceIpv4;
  uint64_t virtualId = 0;
  QString wgPublicKey;
  QStringList endpoints;
  QString peerIpv4;
  QString origin;
  static CrossMeshPeer fromJson(const nlohmann::json& j);
};

struct RemoteDevice {
  uint64_t virtualId = 0;
  QString wgPublicKey;
  QStringList endpoints;
  int64_t relayRole = 0;
  QString deviceName;
  QString osInfo;
  std::optional<int64_t> sharedFromAccount;
  QString sharedFromEmail;
  int64_t sharedCapabilities = 0;
  QString sharedOrigin;
  QString ipv4;
  std::optional<int64_t> lastSeenAgoSecs;
  bool aiHost = false;
  bool aiHostServing = false;
  std::vector<CrossMeshPeer> crossMeshPeers;
  std::vector<DeviceShareGrant> shares;

  QString overlayAddress() const;
  QString dialAddress() const;
  bool hasWgKey() const;
  bool canBeExitNode() const;
  bool reachViaRoom() const;
  bool isMobileDevice() const;
  bool isIOSDevice() const;
  bool isAndroidDevice() const;
  // Throws ReplyFormatError when a required value is missing or a value has the wrong type.
  static RemoteDevice fromJson(const nlohmann::json& j);
};

struct RelayCandidate {
  QString address;
  int64_t transportMode = 0;
  QString certFp;
  ordered_json toJson() const;
  static RelayCandidate fromJson(const nlohmann::json& j);
};

struct OidcConfig {
  QStringList providers;  // distinct names, in the server's order
  QString loginBase;
  std::optional<QString> error;
};

struct RoomRedeem {
  int64_t sharedVirtualId = 0;
  QString roomId;
  int64_t ownerAccount = 0;
};

struct RoomInviteCode {
  QString code;
  int64_t expiresAt = 0;
};

struct JoinedRoom {
  QString roomId;
  int64_t sharedVirtualId = 0;
  int64_t ownerAccount = 0;
};

// A room host's chat server answered a status other than 200.
class RemoteHttpException : public std::runtime_error {
 public:
  RemoteHttpException(int statusCode, const QString& body);
  int statusCode() const { return status_; }
  const QString& body() const { return body_; }
  QString text() const;

 private:
  int status_;
  QString body_;
};

// candidates → "a.b.c.d:port" texts (elements whose addr is not four numbers are skipped).
QStringList endpointsFromCandidates(const nlohmann::json& owner);
// The body of the service's set_relay_allowlist for a device list.
ordered_json relayAllowlistFromDevices(const std::vector<RemoteDevice>& devices);
// This machine's OS description ("Linux " + the distribution's name and version).
QString localOsInfo();
// A version text with "Windows 10" named "Windows 11" from build 22000 on.
QString osVersionDisplay(const QString& version);
// An address as it may appear in a log line: no query, no fragment, no user information.
QString urlForLog(const QUrl& url);

struct CoordinatorSettings {
  QString baseUrl;  // https origin, no trailing slash
  QString caFile;   // extra CA to trust (tests and the demo); empty: the system store
  int replyLimitMs = 20000;
  int connectLimitMs = 10000;
  int idleMs = 100000;
  int maxPerHost = 2;
  int providerTryLimitMs = 20000;
  std::vector<int> providerRetryWaitsMs = {2000, 5000};
  // Defaults: $TORVANE_COORD_URL and $TORVANE_COORD_CA.
  static CoordinatorSettings fromEnvironment();
};

class CoordinatorClient : public QObject {
  Q_OBJECT
 public:
  explicit CoordinatorClient(CoordinatorSettings settings, QObject* parent = nullptr);
  ~CoordinatorClient() override;
  const CoordinatorSettings& settings() const { return s_; }

  // Empties the client slot and force-closes that client; the next call makes a fresh one.
  void resetCoordinatorHttp();
  int resetCount() const { return resets_; }

  // None when the list could not be fetched or read (unlike an empty list).
  QCoro::Task<std::optional<std::vector<RemoteDevice>>> fetchDevices(int64_t accountId);
  QCoro::Task<bool> updateDeviceMetadata(QString deviceName, QString osInfo, uint64_t virtualId);
  QCoro::Task<bool> reportPresence(bool servesAsAiHost, uint64_t virtualId);
  QCoro::Task<std::vector<RelayCandidate>> fetchRelayPool(int64_t accountId, uint64_t virtualId);
  QCoro::Task<bool> reportRelayServing(int64_t accountId, QString certFp, int64_t counter, int64_t externalPort,
                                       QString identityPublicKey, QString signature, uint64_t virtualId);
  QCoro::Task<OidcConfig> fetchOidcConfig();

  QCoro::Task<std::optional<QString>> issueRoomInviteToken(int64_t capabilities, int64_t sharedVirtualId,
                                                           int64_t ownerAccountId, QString roomId);
  QCoro::Task<std::optional<RoomInviteCode>> issueRoomInviteCode(int64_t sharedVirtualId, int64_t ownerAccountId,
                                                                 QString roomId);
  QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteToken(int64_t granteeAccountId, QString token);
  QCoro::Task<std::optional<RoomRedeem>> redeemRoomInviteCode(QString code, int64_t granteeAccountId);
  QCoro::Task<bool> revokeRoomInviteCode(QString code, int64_t ownerAccountId);
  // The server's answer: false when it knows no such live code; none when it gave no answer.
  QCoro::Task<std::optional<bool>> revokeRoomInviteCodeAnswer(QString code, int64_t ownerAccountId);
  QCoro::Task<bool> releaseRoomInviteGrant(int64_t granteeAccountId, int64_t sharedVirtualId, QString roomId);
  QCoro::Task<std::optional<std::vector<JoinedRoom>>> fetchJoinedRooms(int64_t granteeAccountId);
  QCoro::Task<std::map<uint64_t, QString>> fetchRoomPresence(int64_t accountId, QString roomId,
                                                             std::vector<uint64_t> virtualIds);
  QCoro::Task<std::optional<int64_t>> fetchAccountAiHost(int64_t accountId);
  QCoro::Task<bool> setAccountAiHost(int64_t accountId, int64_t aiHostVid, std::function<void(QString)> log);

  // The presence query for a room, or none when nothing is to be asked.
  static std::optional<QString> roomPresenceQuery(int64_t accountId, const QString& roomId,
                                                  const std::vector<uint64_t>& virtualIds);

 private:
  // Waits for one of the maxPerHost request slots. A freed slot is handed to the oldest waiter,
  // which is resumed from the event loop (never inside the finishing request's frame).
  struct SlotWait {
    CoordinatorClient* c;
    bool await_ready() const noexcept { return c->inFlight_ < c->s_.maxPerHost; }
    void await_suspend(std::coroutine_handle<> h) { c->slotWaiters_.push_back(h); }
    void await_resume() const noexcept {}
  };
  void acquireSlot() { ++inFlight_; }
  void releaseSlot();
  // Resumes a slot waiter from the event loop, whether or not this client is still there.
  static void resumeFromLoop(std::coroutine_handle<> h);
  struct Reply {
    int status = 0;
    QByteArray body;
  };
  // One request on the shared client: at most maxPerHost in flight, the reply's status and
  // headers within replyLimitMs, the connection within connectLimitMs. None on failure
  // (`failure` gets its text; the caller resets).
  QCoro::Task<std::optional<Reply>> request(QByteArray verb, QString pathAndQuery, std::optional<QByteArray> body,
                                            QByteArray contentType, QString* failure = nullptr);
  // request, with the reset on failure.
  QCoro::Task<std::optional<Reply>> requestOrReset(QByteArray verb, QString pathAndQuery,
                                                   std::optional<QByteArray> body, QByteArray contentType,
                                                   QString* failure = nullptr);
  // POST /v1/membership: the reply object on status 200; none otherwise (reset on failure).
  QCoro::Task<std::optional<nlohmann::json>> postRoomInvite(ordered_json body);
  // A redeem request (token or code): the grant, or none (reset on a malformed reply).
  QCoro::Task<std::optional<RoomRedeem>> redeemRoomInvite(ordered_json body);
  QNetworkAccessManager* http();

  CoordinatorSettings s_;
  QPointer<QNetworkAccessManager> nam_;
  QTimer idle_;
  int inFlight_ = 0;  // slots taken, including those handed to a waiter not yet resumed
  std::deque<std::coroutine_handle<>> slotWaiters_;
  int resets_ = 0;
};

}  // namespace torvane::app
