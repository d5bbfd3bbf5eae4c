/*
 * Uploads what a guest room's bot has written, one file at a time over HTTP, and deletes each
 * local copy after the server has accepted it. pushGuestRoomOutputs() finds the stage folder,
 * share name and host for a room, checks the folder, and uses guestPushes_ to keep a second push
 * of the same room out. pushRoomOutputs() then lists the files, maps each path to share segments,
 * asks for the parent folders with MKCOL and sends the file with PUT through davCall(). A file
 * that fails stays on disk and is met again by the next push.
 */
#include "app/chat/rooms/room_share_push.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <set>

#include "app/chat/host/chat_http.h"
#include "app/chat/rooms/room_folder.h"
#include "app/chat/chat_service.h"
#include "app/core/overlay_address.h"

namespace torvane::app::chat {

namespace {

// A "/" inside a segment is escaped as well, so one segment stays one path piece: "a b/c" becomes
// "a%20b%2Fc".
QString encode(const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s, "!'()*")); }

// One request with an empty or file body; its status, or a thrown error.
QCoro::Task<int> davCall(QString method, QString host, quint16 port, QString target, std::shared_ptr<QFile> body) {
  HttpCall c;
  c.method = method;
  c.host = host;
  c.port = port;
  c.target = target;
  c.connectTimeoutMs = 8000;
  c.replyTimeoutMs = 30000;
  c.acceptGzip = false;
  if (body) {
    c.bodyLength = body->size();
    c.bodyType = "application/octet-stream";
    // The lambda shares ownership of the file, which keeps it open for as long as the call may ask
    // for more. An empty read means the end only when atEnd() agrees; otherwise it is a read
    // error, thrown so that a cut-off body does not pass as complete.
    c.bodySource = [body](qint64 max) {
      const QByteArray piece = body->read(max);
      if (piece.isEmpty() && !body->atEnd()) throw std::runtime_error(body->errorString().toStdString());
      return piece;
    };
  } else {
    c.bodyLength = 0;
    c.bodySource = [](qint64) { return QByteArray(); };
  }
  const HttpCallResult r = co_await httpCall(std::move(c));
  co_return r.status;
}

void pruneEmptyDirs(const QString& folder) {
  QStringList dirs;
  QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) dirs << it.next();
  // A folder's path is longer than its parent's, so longest first removes children before parents
  // and lets a chain of empty folders go in one pass.
  std::sort(dirs.begin(), dirs.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
  for (const QString& d : dirs) QDir().rmdir(d);  // only an empty one goes
}

}  // namespace

QString RoomPushResult::text() const {
  QString t = QStringLiteral("pushed=%1 left=%2").arg(pushed).arg(left);
  if (err) t += QStringLiteral(" err=") + *err;
  return t;
}

// Both kinds of slash separate segments. With folder "/s", the file "/s/out/a.txt" gives "out",
// "a.txt". Trimming only decides whether a segment is blank; kept segments retain their spaces.
QStringList relSegments(const QString& folder, const QString& file) {
  if (file.size() <= folder.size() || !file.startsWith(folder)) return {};
  const QStringList parts = file.mid(folder.size()).split(QRegularExpression(QStringLiteral("[\\\\/]")));
  QStringList out;
  for (const QString& p : parts)
    if (!p.trimmed().isEmpty()) out << p;
  return out;
}

bool skipSegment(const QString& segment) { return segment.startsWith(QLatin1Char('.')); }

QStringList shareSegments(QStringList segments, const QString& shareName) {
  // The size test keeps the last segment, the file name, even when it equals the share name. For
  // share "plans", "plans/old-share/a.txt" becomes "a.txt", while a lone "plans" stays.
  while (segments.size() >= 2 && (segments.front() == shareName || segments.front().endsWith(QLatin1String("-share"))))
    segments.removeFirst();
  return segments;
}

QString roomShareUri(const QString& host, const QString& shareName, const QStringList& segments, quint16 port) {
  QString h = host.trimmed();
  if (h.count(QLatin1Char(':')) > 1 && !h.startsWith(QLatin1Char('['))) h = QLatin1Char('[') + h + QLatin1Char(']');
  QString uri = QStringLiteral("http://%1:%2/").arg(h).arg(port) + encode(shareName);
  for (const QString& s : segments) uri += QLatin1Char('/') + encode(s);
  return uri;
}

QCoro::Task<RoomPushResult> pushRoomOutputs(QString host, QString folder, QString shareName, quint16 port) {
  RoomPushResult r;
  if (host.trimmed().isEmpty() || shareName.isEmpty() || !QFileInfo(folder).isDir()) co_return r;
  // The call takes the address without brackets; roomShareUri() puts them back for the URI.
  const QString addr = host.trimmed().remove(QLatin1Char('[')).remove(QLatin1Char(']'));
  auto pathOf = [&](const QStringList& segs) {
    const QString uri = roomShareUri(addr, shareName, segs, port);
    return uri.mid(uri.indexOf(QLatin1Char('/'), 8));
  };
  std::set<QString> made;
  QStringList files;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  // The list is complete before the first request, because the loop below deletes files while it
  // runs. A file written after this point waits for a later push.
  while (it.hasNext()) {
    const QString f = it.next();
    if (!it.fileInfo().isSymLink() && it.fileInfo().isFile()) files << f;
  }
  for (const QString& f : files) {
    const QStringList rel = relSegments(folder, f);
    // One dotted segment anywhere in the path skips the file, which then counts neither as pushed
    // nor as left.
    if (rel.isEmpty() || std::any_of(rel.begin(), rel.end(), skipSegment)) continue;
    const QStringList segs = shareSegments(rel, shareName);
    try {
      // Stops before the last segment, the file name, and goes from the outside in, since MKCOL
      // needs an existing parent: "out/img/a.png" asks for "out", then "out/img".
      for (qsizetype n = 1; n < segs.size(); ++n) {
        const QStringList prefix = segs.mid(0, n);
        // The prefix is noted before the request, so each folder is asked for once per push even
        // if that request fails.
        if (!made.insert(prefix.join(QLatin1Char('/'))).second) continue;
        co_await davCall(QStringLiteral("MKCOL"), addr, port, pathOf(prefix), nullptr);  // an existing one is fine
      }
      auto body = std::make_shared<QFile>(f);
      if (!body->open(QIODevice::ReadOnly)) throw std::runtime_error(body->errorString().toStdString());
      const int status = co_await davCall(QStringLiteral("PUT"), addr, port, pathOf(segs), body);
      body->close();
      // Only these answers count as accepted and allow the delete. Any other status leaves the
      // file in place and raises left without setting err.
      if (status == 200 || status == 201 || status == 204 || status == 207) {
        // A file that was uploaded but cannot be deleted counts as left, so the next push sends it
        // again.
        if (!QFile::remove(f)) throw std::runtime_error("cannot delete " + f.toStdString());
        ++r.pushed;
      } else {
        ++r.left;
      }
    } catch (const std::exception& e) {
      ++r.left;
      if (!r.err) r.err = QString::fromUtf8(e.what());
    }
  }
  if (r.pushed > 0) pruneEmptyDirs(folder);
  co_return r;
}

// ---- the chat's side ------------------------------------------------------------------------------

QCoro::Task<void> ChatService::pushGuestRoomOutputs(QString roomId) {
  // The pointers b and t are used only before the co_await; what the push needs later is copied
  // into host, stage and share.
  const GuestRoomBinding* b = rooms_.bindingFor(roomId);
  if (!b) co_return;
  const QString stage = folders_.defaultGuestBotFolder(roomId);
  if (stage.isEmpty()) {
    log(QStringLiteral("§0d 7f room ") + roomId.left(80) + QStringLiteral(" push refused: not a room id"));
    co_return;
  }
  // The stage folder is walked and emptied: it must be a real folder inside the stage root.
  const QFileInfo stageInfo(stage);
  if (stageInfo.isSymLink() || !stageInfo.isDir()) co_return;
  // Canonical paths have their links resolved on both sides, so a stage folder reached through a
  // link to another place fails this test.
  if (!isUnder(stageInfo.canonicalFilePath(), QFileInfo(parentDir(stage)).canonicalFilePath())) {
    log(QStringLiteral("§0d 7f room ") + roomId + QStringLiteral(" push refused: stage folder lies elsewhere"));
    co_return;
  }
  const ChatThread* t = store_.find(roomId);
  const QString folder = t ? t->folder.value_or(QString()).trimmed() : QString();
  // The stored share name wins; without one the name is derived from the thread's folder. An
  // unknown thread, or one with neither, gives an empty share and ends the push below.
  const QString share = !t                        ? QString()
                        : !t->shareName.isEmpty() ? t->shareName
                        : folder.isEmpty()        ? QString()
                                                  : roomShareDirName(folder);
  const QString host = ulaForVid(static_cast<uint64_t>(b->hostVid));
  if (share.isEmpty() || host.isEmpty()) co_return;
  // One push per room at a time.
  if (!guestPushes_.insert(roomId).second) co_return;
  // The service may be destroyed while the push is suspended, so each path checks this pointer
  // before touching a member again.
  QPointer<ChatService> alive(this);
  try {
    const RoomPushResult r = co_await pushRoomOutputs(host, stage, share, env_.settings.shareServerPort);
    if (!alive) co_return;
    if (r.pushed > 0 || r.left > 0)
      log(QStringLiteral("§0d 7f room ") + roomId + QStringLiteral(" push -> ") + share + QStringLiteral(": ") +
          r.text());
  } catch (const std::exception& e) {
    if (!alive) co_return;
    log(QStringLiteral("§0d 7f room ") + roomId + QStringLiteral(" push failed: ") + QString::fromUtf8(e.what()));
  }
  // Reached after a result and after a caught failure alike; without it the room could not push
  // again.
  guestPushes_.erase(roomId);
}

}  // namespace torvane::app::chat
