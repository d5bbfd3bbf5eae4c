#pragma once
// The member folder on the AI host this device borrows from: the host's answer to /memberdir,
// and the one mount of that folder's share per run (the share mounter's WebDAV mount of the
// host's share server, the member's share in it).
#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

namespace torvane::app {
class DriveMounter;
}

namespace torvane::app::chat {

// The host's answer to /memberdir: the share name of the member folder and its path there.
struct HostMemberDirInfo {
  QString share;
  QString path;
  // None when the share name is missing or empty.
  static std::optional<HostMemberDirInfo> fromJson(const nlohmann::json& j);
  nlohmann::ordered_json toJson() const;
};

// \\host@9800\share, with an IPv6 host in the "-" literal form (".ipv6-literal.net", "%" as "s").
QString windowsDavUnc(const QString& host, const QString& share);
// The first drive ("X:") a `net use` output names, or none.
std::optional<QString> windowsMountDrive(const QString& output);
// http://host:9800/share/, for log lines.
QString hostMemberDavUrl(const QString& host, const QString& share);

class HostMemberMount {
 public:
  // `mounter`: the share mounter (none: rclone's).
  explicit HostMemberMount(std::shared_ptr<DriveMounter> mounter = {});
  ~HostMemberMount();

  // The local folder of the member's share on `host`, mounted when needed; none when it cannot
  // be had. A failed attempt for the same host and share is not repeated until a reset.
  QCoro::Task<std::optional<QString>> ensure(QString host, HostMemberDirInfo info);
  void markUnreachable(const QString& reason);
  void reset();
  void setLog(std::function<void(QString)> log) { log_ = std::move(log); }

  std::optional<QString> mountedPath;
  std::optional<QString> mountKey;
  bool attempted = false;
  std::optional<QString> lastError;

 private:
  // The host's share server mounted, then the share's folder in it; none with lastError set.
  QCoro::Task<std::optional<QString>> mountShare(QString host, QString share);
  std::shared_ptr<DriveMounter> mounter_;
  std::function<void(QString)> log_;
};

}  // namespace torvane::app::chat
