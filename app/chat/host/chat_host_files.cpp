// The file routes of the chat host: the upload gate, uploads streamed onto disk, attachments
// served as files, and threads taken in by /import and /restore.
#include <QCoroSignal>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include "app/chat/store/chat_files.h"
#include "app/chat/host/chat_host.h"
#include "app/chat/host/chat_host_server.h"
#include "app/chat/chat_service.h"
#include "app/chat/store/private_file.h"
#include "app/core/app_error.h"
#include "app/core/json_read.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace torvane::app::chat {

namespace {

const char* kRefused = "방장이 업로드를 거절하였습니다.";
// The most of a refused body that is read before the answer.
constexpr qint64 kDrainLimit = 1024 * 1024;

std::string u8(const QString& s) { return s.toStdString(); }

qint64 queryNumber(const HostRequest& req, const char* k, qint64 def) {
  bool ok = false;
  const qint64 v = req.query.queryItemValue(QString::fromLatin1(k)).toLongLong(&ok);
  return ok ? v : def;
}

QString queryText(const HostRequest& req, const char* k, const QString& def) {
  const QString key = QString::fromLatin1(k);
  if (!req.query.hasQueryItem(key)) return def;
  return req.query.queryItemValue(key, QUrl::FullyDecoded);
}

QString deviceNameOf(ChatService& svc, int64_t vid) {
  for (const RemoteDevice& d : svc.env().account().devices()) {
    if (static_cast<int64_t>(d.virtualId) == vid && !d.deviceName.isEmpty()) return d.deviceName;
  }
  return QStringLiteral("device-%1").arg(vid);
}

HostReply okJson() { return HostReply::json(R"({"ok":true})"); }

// Room for the date stamp and a " (n)" count within the system's 255 bytes of a name.
constexpr qsizetype kMaxNameBytes = 200;

// Why a sent file name cannot be used as it is, or none.
std::optional<QString> badUploadName(const QString& sent) {
  for (const QChar c : sent) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return QStringLiteral("file name has a control character");
  }
  if (uploadFileName(sent).toUtf8().size() > kMaxNameBytes) {
    return QStringLiteral("file name is longer than %1 bytes").arg(kMaxNameBytes);
  }
  return std::nullopt;
}

// The regular file a path names when no link lies on its way; a member is served no file
// through a link, so that what was judged is what is opened.
std::optional<QString> linkFreeFile(const QString& path) {
  const std::optional<QString> target = regularFileTarget(path);
  if (!target || *target != QDir::cleanPath(QFileInfo(path).absoluteFilePath())) return std::nullopt;
  return target;
}

// Opens the file at `path` once, refusing a link anywhere on the way, and only when it is a
// regular file; what is served is what was opened.
std::shared_ptr<QFile> openPlainFile(const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, p.constData(), &how, sizeof how));
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  auto f = std::make_shared<QFile>();
  if (!f->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return nullptr;
  }
  return f;
}


QCoro::Task<HostReply> uploadGate(const HostRequest& req, ChatHost& host, const HostCaller& caller,
                                  const std::optional<QString>& id) {
  ChatService& svc = host.owner();
  const QString name = queryText(req, "name", QStringLiteral("attachment"));
  if (const auto bad = badUploadName(name)) co_return HostReply::jsonError(400, *bad);
  const qint64 size = queryNumber(req, "size", 0);
  const QString target = co_await svc.attachments().incomingAttachmentTarget(name, id);
  if (caller.own) co_return okJson();
  const int64_t vid = static_cast<int64_t>(caller.vid.value_or(0));
  AttachGate& gate = svc.attachments().gate();
  const auto reasons = gate.evaluate(size, target, vid);
  if (reasons.empty()) co_return okJson();
  AttachApprovalRequest ask;
  ask.id = QStringLiteral("%1-%2").arg(QDateTime::currentMSecsSinceEpoch() * 1000).arg(vid);
  const ChatThread* room = id ? svc.store().find(*id) : nullptr;
  ask.roomTitle = room && room->isRoom ? room->title : QString();
  ask.deviceName = deviceNameOf(svc, vid);
  ask.vid = vid;
  ask.name = name;
  ask.size = size;
  ask.reasons = reasons;
  const auto token = co_await gate.ask(ask);
  if (!token) co_return HostReply::jsonError(403, QString::fromUtf8(kRefused));
  ordered_json r;
  r["ok"] = true;
  r["token"] = u8(*token);
  co_return HostReply::json(r.dump());
}

QCoro::Task<HostReply> upload(HostRequest req, ChatHost& host, HostCaller caller, std::optional<QString> id) {
  ChatService& svc = host.owner();
  const QString name = queryText(req, "name", QStringLiteral("attachment"));
  const std::optional<QString> token = req.query.hasQueryItem(QStringLiteral("token"))
                                           ? std::optional<QString>(queryText(req, "token", {}))
                                           : std::nullopt;
  auto body = req.bodyStream;
  if (const auto bad = badUploadName(name)) {
    if (body) co_await body->drain(kDrainLimit);
    co_return HostReply::jsonError(400, *bad);
  }
  const std::optional<uint64_t> announced = body ? body->length() : std::optional<uint64_t>(req.body.size());
  const QString target = co_await svc.attachments().incomingAttachmentTarget(name, id);
  const int64_t vid = static_cast<int64_t>(caller.vid.value_or(0));
  std::optional<qint64> limit;
  if (!caller.own) {
    // Another account's device says how much it sends, and sends no more.
    if (!announced) {
      if (body) co_await body->drain(kDrainLimit);
      co_return HostReply::jsonError(411, QStringLiteral("Content-Length required"));
    }
    const qint64 length = static_cast<qint64>(*announced);
    AttachGate& gate = svc.attachments().gate();
    if (!gate.evaluate(length, target, vid).empty() && !gate.consumeToken(token, length)) {
      if (body) co_await body->drain(kDrainLimit);
      co_return HostReply::jsonError(413, QString::fromUtf8(kRefused));
    }
    // Approved or not, the file must fit on the drive.
    if (const auto free = gate.freeSpaceFor(target); free && *free < length) {
      co_return HostReply::jsonError(413, QStringLiteral("not enough free space on the host"));
    }
    limit = length;
  }
  QPointer<ChatHost> alive(&host);
  qint64 written = 0;
  {
    // Written to a temporary sibling and renamed over the landing path only when all of it
    // came: an upload that ends early leaves nothing.
    PrivateFile file(atomicTempName(target), QStringLiteral("the upload file"), false);
    if (body) {
      while (true) {
        QByteArray piece;
        try {
          piece = co_await body->next();
        } catch (const HostBodyError& e) {
          if (alive)
            svc.log(QStringLiteral("§6bz-73 /upload cut off (%1): %2").arg(target, QString::fromUtf8(e.what())));
          co_return HostReply::jsonError(400, QStringLiteral("upload broke off"));
        }
        if (piece.isEmpty()) break;
        written += piece.size();
        if (limit && written > *limit) {
          if (req.stream) req.stream->abort();
          co_return HostReply::jsonError(413, QString::fromUtf8(kRefused));
        }
        file.write(piece.constData(), static_cast<size_t>(piece.size()));
      }
    } else {
      file.write(req.body.constData(), static_cast<size_t>(req.body.size()));
      written = req.body.size();
    }
    if (!alive) co_return HostReply::jsonError(500, QStringLiteral("chat closed"));
    file.keepAs(target);
  }
  svc.attachments().noteUploadLanded(target);
  svc.log(QStringLiteral("§6bz-73 /upload landed %1B -> %2 (room %3)")
              .arg(written)
              .arg(target, id.value_or(QStringLiteral("-"))));
  if (!caller.own) svc.attachments().gate().noteLanded(vid, written);
  ordered_json r;
  r["path"] = u8(target);
  co_return HostReply::json(r.dump());
}

QCoro::Task<HostReply> serveFile(HostRequest req, ChatHost& host, HostCaller caller, std::optional<QString> id) {
  ChatService& svc = host.owner();
  const QString path = queryText(req, "path", {});
  ChatAttachments& att = svc.attachments();
  std::optional<QString> file;
  if (!path.isEmpty()) {
    if (!caller.servedByOwnStore(host)) {
      // A guest store serves what its threads know and what lies in its member folder; a
      // thread it imported may name any path of this device.
      const auto& member = svc.memberDir();
      const auto target = linkFreeFile(path);
      if (att.isKnownAttachment(path) && target && member && isUnder(*target, QFileInfo(*member).canonicalFilePath()))
        file = target;
      if (!file && caller.vid) {
        ChatHost& own = *caller.ownStore;
        for (const ChatThread* room : own.owner().store().roomThreads()) {
          if (!own.guestRoomMemberConfirmed(*caller.vid, *room)) continue;
          if (own.owner().attachments().isKnownAttachment(path, room->id) &&
              own.owner().attachments().reachableForMember(path, room)) {
            file = target;
            break;
          }
        }
      }
    } else if (caller.own) {
      if (att.isKnownAttachment(path)) file = regularFileTarget(path);
    } else if (id && att.isKnownAttachment(path, *id) && att.reachableForMember(path, svc.store().find(*id))) {
      file = linkFreeFile(path);
    }
  }
  if (!file) co_return HostReply::notFound();
  // The name was judged by where it led; a link put there since is not followed.
  const std::shared_ptr<QFile> f = openPlainFile(*file);
  if (!f) co_return HostReply::notFound();
  auto stream = req.stream;
  if (!stream || !stream->begin(200, {{"Content-Type", "application/octet-stream"}}, f->size()))
    co_return HostReply::streamedReply();
  const int fd = f->handle();
  const qint64 size = f->size();
  const bool whole = co_await stream->sendFile(fd, 0, size);
  if (!whole) stream->abort();
  co_return HostReply::streamedReply();
}

}  // namespace

QCoro::Task<std::optional<HostReply>> fileRoute(const HostRequest& req, ChatHost& host, const HostCaller& caller,
                                                const std::optional<QString>& id) {
  const bool get = req.method == QLatin1String("GET");
  const bool post = req.method == QLatin1String("POST");
  const QString& path = req.path;
  ChatService& svc = host.owner();
  if (post && (path == QLatin1String("/restore") || path == QLatin1String("/import"))) {
    const bool restore = path == QLatin1String("/restore");
    json b;
    try {
      b = hostBodyObject(req, false);
    } catch (const std::exception& e) {
      co_return HostReply::jsonError(400, QString::fromUtf8(e.what()));
    }
    const auto tid = jr::textIf(b, "id");
    if (!tid || !isNewIdForm(*tid)) co_return HostReply::jsonError(400, QStringLiteral("thread id of a foreign form"));
    // A guest store takes no copy of a room the host's own store holds.
    if (!caller.servedByOwnStore(host) && caller.ownStore->find(*tid)) {
      if (restore) co_return HostReply::jsonError(409, QStringLiteral("room lives in the host store"));
      co_return HostReply::json(R"({"imported":false})");
    }
    std::optional<QString> failure;
    ordered_json r;
    try {
      if (restore) {
        const QString source = jr::textIf(b, "restoredFrom").value_or(QString());
        b.erase("restoredFrom");
        r["result"] = u8(co_await svc.replicas().restoreThread(std::move(b), source));
      } else {
        r["imported"] = co_await svc.replicas().importThread(std::move(b));
      }
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    }
    if (failure) co_return HostReply::jsonError(400, *failure);
    co_return HostReply::json(r.dump());
  }
  if (post && path == QLatin1String("/upload/gate")) co_return co_await uploadGate(req, host, caller, id);
  if (post && path == QLatin1String("/upload")) co_return co_await upload(req, host, caller, id);
  if (get && path == QLatin1String("/file")) co_return co_await serveFile(req, host, caller, id);
  co_return std::nullopt;
}

}  // namespace torvane::app::chat
