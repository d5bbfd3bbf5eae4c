#pragma once
// The app's client of the local service: one command per fresh TCP connection to
// 127.0.0.1:17900 (request written, sending side closed, reply read to the end), the
// commands' exact request texts and the typed readers of their replies.
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>
#include <memory>

#include "app/core/failure_log.h"

namespace torvane::app {

using ordered_json = nlohmann::ordered_json;

struct PeerLiveness {
  uint64_t virtualId = 0;
  QString state;
};

struct TunnelStatus {
  bool tunnelActive = false;
  std::optional<QString> address;
  int64_t serviceVersion = 0;
  std::optional<int64_t> vpnConsumeVid;
  bool exitCapabilityAvailable = true;
  std::optional<bool> exitGatewayEnabled;  // absent from services that do not say
  std::vector<PeerLiveness> peers;
  QStringList conflictingSources;
  static TunnelStatus fromJson(const nlohmann::json& j);
};

struct WgInfo {
  QString wgPublicKey;
  QStringList candidates;
  int64_t reachabilityGrade = 0;
  int64_t relay443Port = 0;
  QString relay443CertFp;
  static WgInfo fromJson(const nlohmann::json& j);
};

struct TunnelStartResult {
  bool ok = false;
  std::optional<QString> address;
  std::optional<QString> error;
  static TunnelStartResult fromJson(const nlohmann::json& j);
};

struct ShareFolder {
  QString path;
  QString origin = QStringLiteral("legacy");
  int64_t files = 0;
  bool received = false;
  QString rawName;
  bool online = true;
  // rawName, else the last non-empty segment of path (split at "/" and "\"), else path.
  QString name() const;
  static ShareFolder fromJson(const nlohmann::json& j);
};

struct TalkJob {
  QStringList pending;
  static TalkJob fromJson(const nlohmann::json& j);
};

struct TalkProject {
  std::vector<TalkJob> jobs;
  static TalkProject fromJson(const nlohmann::json& j);
};

struct TalkPendingJob {
  QString job;
  QString jobDir;
  QString command;
};

struct PeerConfig {
  uint64_t virtualId = 0;
  QString wgPublicKey;
  QStringList endpoints;
  QString ipv4;
  QString mySourceIpv4;
  bool live = false;
  ordered_json toJson() const;
};

// The error of share_register: the service's text, which is also its text form.
class ShareRegisterException : public std::runtime_error {
 public:
  explicit ShareRegisterException(const QString& error) : std::runtime_error(error.toStdString()), error_(error) {}
  const QString& error() const { return error_; }
  bool unreachable() const { return error_.startsWith(QLatin1String("unreachable")); }
  bool driveLetterNotVisible() const { return error_.startsWith(QLatin1String("drive_letter_not_visible")); }
  bool needsCredentials() const { return error_.startsWith(QLatin1String("need_credentials")); }

 private:
  QString error_;
};

// The error of talk_status when the service has no project; text "TalkProjectMissing: " + text.
class TalkProjectMissing : public std::runtime_error {
 public:
  explicit TalkProjectMissing(const QString& text)
      : std::runtime_error("TalkProjectMissing: " + text.toStdString()), text_(text) {}
  const QString& text() const { return text_; }

 private:
  QString text_;
};

// Where the service listens; tests point it at their own server.
struct IpcEndpoint {
  QString host = QStringLiteral("127.0.0.1");
  quint16 port = 17900;
  int connectTimeoutMs = 5000;
};

// A room talk channel's registration with the service (IPC `talk_register`).
struct TalkRegistration {
  QString aiCommand;
  QString device;
  QString listen;
  QString project;
  QString role;
  QString root;
  QString syncPeers;
};

class ServiceClient {
 public:
  explicit ServiceClient(IpcEndpoint endpoint = {});
  const IpcEndpoint& endpoint() const { return ep_; }
  // Where the failures of the calls that do not pass them on are logged (default: stderr).
  void setFailureLog(std::function<void(QString)> sink);

  // The transport: one request, one reply object. Throws IpcSocketError when the connection is
  // refused or not made within the connect limit, ReplyFormatError for a reply that is not one
  // UTF-8 JSON object, AppError for other socket failures. No limit on the reply itself.
  QCoro::Task<nlohmann::json> call(ordered_json request) const;
  // The request text as written on the wire.
  static std::string requestText(const ordered_json& request);

  QCoro::Task<void> sendLog(QString line) const;
  QCoro::Task<TunnelStatus> getStatus() const;
  QCoro::Task<bool> isServiceRunning() const;
  QCoro::Task<WgInfo> getWgInfo() const;
  QCoro::Task<TunnelStartResult> startTunnel(uint64_t virtualId, QString adapterLibraryPath, QString myIpv4) const;
  QCoro::Task<void> stopTunnel() const;
  QCoro::Task<void> setPeers(std::vector<PeerConfig> peers) const;
  QCoro::Task<void> setRelayCandidates(ordered_json candidates) const;
  QCoro::Task<void> setRelayAllowlist(ordered_json allowlist) const;
  QCoro::Task<void> setGuestCaps(ordered_json caps) const;
  QCoro::Task<void> setFolderAcl(ordered_json acl, ordered_json addrAccounts, ordered_json files,
                                 ordered_json rooms) const;
  QCoro::Task<void> setExitGateway(bool enabled) const;
  QCoro::Task<void> setVpnConsume(std::optional<uint64_t> exitVirtualId) const;
  QCoro::Task<bool> installExitCapability() const;
  QCoro::Task<std::vector<ShareFolder>> shareList() const;
  QCoro::Task<void> shareRegister(QString path, QString user, QString pass, QString origin) const;
  // The service's refusal text, if it refused; a failed IPC call is swallowed.
  QCoro::Task<std::optional<QString>> shareRemove(QString path) const;
  QCoro::Task<std::optional<TalkProject>> talkStatus(QString root) const;
  QCoro::Task<void> talkRegister(QString root, QString role, QString device, QString project, QString listen,
                                 QString syncPeers, QString aiCommand) const;
  QCoro::Task<std::optional<TalkPendingJob>> talkPending() const;
  QCoro::Task<void> talkSubmitResult(QString job, QString status, QString verdict, QString body) const;
  QCoro::Task<void> talkRoomDeleted(QString thread) const;
  // The backup replies are read by the backup screens' own readers: the whole reply object,
  // and the `rows` objects.
  QCoro::Task<nlohmann::json> getBackupStatus() const;
  QCoro::Task<void> setBackupConfig(ordered_json config) const;
  QCoro::Task<void> backupNow() const;
  QCoro::Task<std::vector<nlohmann::json>> queryBackupIndex(QString query) const;

 private:
  QCoro::Task<nlohmann::json> callBackup(ordered_json request) const { return call(std::move(request)); }
  // call, then an error "<cmd> failed: <error>" unless the reply's ok is true.
  QCoro::Task<nlohmann::json> callChecked(ordered_json request) const;
  void failed(const char* cmd) const;
  void done(const char* cmd) const;

  IpcEndpoint ep_;
  std::shared_ptr<FailureLog> failures_;
};

}  // namespace torvane::app
