/*
 * Mounts the folder that the chat host shares with its members as a local folder and remembers how
 * that went, so a failed attempt isn't repeated on each use. The chat service resolves the host
 * address, asks the host for the share name and passes both to the mount object, which goes
 * through a drive mounter and accepts the result only if it is a directory. The attempted flag,
 * mounted path, key and last error carry the outcome between calls, and a forced call clears them
 * first. Failures end up as an empty path plus an error text, not as an exception from the
 * mounter.
 */
#include "app/chat/host/host_member_mount.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include "app/chat/host/chat_host_client.h"
#include "app/chat/chat_service.h"
#include "app/chat/rooms/room_folder.h"
#include "app/core/json_read.h"
#include "app/share/platform/rclone_drive_mounter.h"

namespace torvane::app::chat {

namespace {

QString unbracket(const QString& host) {
  QString h = host.trimmed();
  if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'))) h = h.mid(1, h.size() - 2);
  return h;
}

bool isIpv6(const QString& host) { return host.count(QLatin1Char(':')) > 1; }

}  // namespace

// Only the share is required: a blank one gives none, while an empty path is accepted.
std::optional<HostMemberDirInfo> HostMemberDirInfo::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  HostMemberDirInfo i;
  i.share = jr::textOr(j, "share").trimmed();
  i.path = jr::textOr(j, "path").trimmed();
  if (i.share.isEmpty()) return std::nullopt;
  return i;
}

nlohmann::ordered_json HostMemberDirInfo::toJson() const {
  nlohmann::ordered_json j;
  j["share"] = share.toStdString();
  j["path"] = path.toStdString();
  return j;
}

// A UNC host name can't hold colons, so IPv6 uses the Windows literal form: [fe80::1%4] with share
// docs gives \\fe80--1s4.ipv6-literal.net@9800\docs.
QString windowsDavUnc(const QString& host, const QString& share) {
  QString h = unbracket(host);
  if (isIpv6(h))
    h = h.replace(QLatin1Char(':'), QLatin1Char('-')).replace(QLatin1Char('%'), QLatin1Char('s')) +
        QStringLiteral(".ipv6-literal.net");
  return QStringLiteral("\\\\") + h + QStringLiteral("@9800\\") + share.trimmed();
}

// The whitespace after the colon keeps paths such as C:\x from matching; "Drive z: is now
// connected" gives Z:, and the first match wins.
std::optional<QString> windowsMountDrive(const QString& output) {
  static const QRegularExpression drive(QStringLiteral(R"(\b([A-Za-z]):\s)"));
  const auto m = drive.match(output);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).toUpper() + QLatin1Char(':');
}

QString hostMemberDavUrl(const QString& host, const QString& share) {
  const QString h = host.trimmed();
  const QString shown = isIpv6(h) && !h.startsWith(QLatin1Char('[')) ? QLatin1Char('[') + h + QLatin1Char(']') : h;
  return QStringLiteral("http://") + shown + QStringLiteral(":9800/") +
         QString::fromLatin1(QUrl::toPercentEncoding(share, "!'()*")) + QLatin1Char('/');
}

HostMemberMount::HostMemberMount(std::shared_ptr<DriveMounter> mounter) : mounter_(std::move(mounter)) {
  if (!mounter_) mounter_ = std::make_shared<RcloneDriveMounter>();
}
HostMemberMount::~HostMemberMount() = default;

void HostMemberMount::markUnreachable(const QString& reason) {
  attempted = true;
  mountedPath.reset();
  lastError = reason;
}

// Only forgets the outcome; nothing is unmounted here. Clearing the key as well gets ensure past
// its early returns.
void HostMemberMount::reset() {
  mountedPath.reset();
  mountKey.reset();
  attempted = false;
  lastError.reset();
}

QCoro::Task<std::optional<QString>> HostMemberMount::mountShare(QString host, QString share) {
  QString h = unbracket(host);
  QString name = share.trimmed();
  QString label = QStringLiteral("AI host member folder");
  std::shared_ptr<DriveMounter> mounter = mounter_;
  // The share itself: the host's root lists no share the app registered, so a mount of the
  // root would not show the member folder.
  const ShareMount got = co_await mounter->mountShare(std::move(h), std::move(name), std::move(label));
  if (!got.folder) lastError = QStringLiteral("rclone mount: ") + got.error;
  co_return got.folder;
}

QCoro::Task<std::optional<QString>> HostMemberMount::ensure(QString host, HostMemberDirInfo info) {
  const QString key = host + QLatin1Char('|') + info.share;
  // For an unchanged host and share, a usable folder is returned and a failed attempt isn't
  // retried; a recorded folder that is no longer a directory falls through and is mounted again.
  if (mountKey == key) {
    // (A member co_returned as it is would be moved out: QCoro takes lvalues by forwarding.)
    if (mountedPath && QFileInfo(*mountedPath).isDir()) co_return std::optional<QString>(*mountedPath);
    if (attempted && !mountedPath) co_return std::nullopt;
  }
  // Set before the first wait: a second call for the same key returns at once meanwhile.
  mountKey = key;
  attempted = true;
  mountedPath.reset();
  lastError.reset();
  std::optional<QString> root;
  try {
    root = co_await mountShare(host, info.share);
    if (!root) {
      // The error was cleared above, so one that is set here came from mountShare and is more
      // exact.
      if (!lastError) lastError = QStringLiteral("unsupported platform or mount refused");
    } else if (!QFileInfo(*root).isDir()) {
      lastError = QStringLiteral("mounted path is not readable: ") + *root;
    } else {
      mountedPath = root;
    }
  } catch (const std::exception& e) {
    lastError = QString::fromUtf8(e.what());
  }
  if (log_) {
    if (mountedPath) {
      log_(QStringLiteral("§6bz-121 host member folder mounted: ") + hostMemberDavUrl(host, info.share) +
           QStringLiteral(" -> ") + *mountedPath);
    } else {
      log_(QStringLiteral("§6bz-121 host member folder mount failed: ") + hostMemberDavUrl(host, info.share) +
           QStringLiteral(" (") + lastError.value_or(QString()) + QLatin1Char(')'));
    }
  }
  co_return std::optional<QString>(mountedPath);
}

// ---- the chat's side ------------------------------------------------------------------------------

HostMemberMount& ChatService::hostMemberMount() const {
  if (HostMemberMount* m = env_.system().hostMemberMount()) return *m;
  if (!ownMount_) ownMount_ = std::make_unique<HostMemberMount>();
  return *ownMount_;
}

AttachGate& ChatService::ownAttachGate() const {
  if (!ownGate_) ownGate_ = std::make_unique<AttachGate>();
  return *ownGate_;
}

// False until something was tried. It is also true while ensure waits for the mounter, since
// attempted is set before that wait.
bool ChatService::hostMemberDirUnreachable() const {
  const HostMemberMount& m = hostMemberMount();
  return store_.settings().borrowedEngine && m.attempted && !m.mountedPath;
}

QCoro::Task<std::optional<QString>> ChatService::ensureHostMemberDir(bool force) {
  if (!store_.settings().borrowedEngine || guestMode_) co_return std::nullopt;
  HostMemberMount& m = hostMemberMount();
  m.setLog(env_.logger());
  if (force) m.reset();
  if (m.mountedPath && QFileInfo(*m.mountedPath).isDir()) co_return std::optional<QString>(*m.mountedPath);
  // Goes on when forced, when nothing was tried yet, or when a recorded folder has vanished. An
  // earlier failure without a path stays final until a forced call.
  if (!(force || !m.attempted || m.mountedPath)) co_return std::nullopt;
  const std::optional<QString> host = client_.resolveHostAddress();
  if (!host || host->isEmpty()) {
    m.markUnreachable(QStringLiteral("host address unknown"));
    emit hostMemberDirChanged();
    co_return std::nullopt;
  }
  // The service can be destroyed during a wait, and the mount may be its own, so alive is checked
  // after each wait before either is touched.
  QPointer<ChatService> alive(this);
  std::optional<HostMemberDirInfo> info;
  try {
    const json reply = co_await client_.remoteCall(QStringLiteral("GET"), QStringLiteral("/memberdir"), std::nullopt,
                                                   20);
    if (!alive) co_return std::nullopt;
    info = HostMemberDirInfo::fromJson(reply);
    if (!info) m.markUnreachable(QStringLiteral("host answered without a share name"));
  } catch (const std::exception& e) {
    if (!alive) co_return std::nullopt;
    m.markUnreachable(QString::fromUtf8(e.what()));
    log(QStringLiteral("§6bz-121 /memberdir failed: ") + QString::fromUtf8(e.what()));
  }
  if (!info) {
    emit hostMemberDirChanged();
    co_return std::nullopt;
  }
  const std::optional<QString> path = co_await m.ensure(*host, *info);
  if (!alive) co_return std::nullopt;
  emit hostMemberDirChanged();
  // Pending room folders need the mounted path, so this runs on success only, and detached so that
  // the caller doesn't wait for it.
  if (path) detach(folders_.attachPendingRoomFolders(), QStringLiteral("ensureHostMemberDir"));
  co_return path;
}

}  // namespace torvane::app::chat
