/*
 * Moves chat attachments between devices and keeps a card for each tracked transfer. An upload
 * asks the host's gate for a token, then streams the file; a download checks the cache, joins a
 * fetch already in flight, or streams into a part file that becomes the cache entry. Transfers are
 * shared objects: progress callbacks update them, throttled notifications publish them, and
 * cancelTransfer sets a flag that the coroutines poll. For arriving files the code picks free
 * paths, and noteUploadLanded records canonical paths that reachableForMember later consults.
 */
#include "app/chat/attachments/chat_attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoroSignal>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QUrl>
#include <cerrno>
#include <cstring>

#include "app/chat/attachments/await_cancellable.h"
#include "app/chat/host/chat_http.h"
#include "app/chat/chat_service.h"
#include "app/chat/store/private_file.h"
#include "app/chat/rooms/room_folder.h"
#include "app/chat/share_ref.h"
#include "app/core/app_error.h"
#include "app/core/json_read.h"

namespace torvane::app::chat {

namespace {

const char* kNoHostAddress = "AI 호스트 기기의 주소를 아직 알 수 없습니다 (기기 목록 동기화 대기).";
const char* kRefused = "방장이 업로드를 거절하였습니다.";

QString errorOf(const std::exception& e) { return QString::fromUtf8(e.what()); }
QString esc(const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); }

// Stem and extension at the last "."; a dot in first place, or none, gives no extension.
std::pair<QString, QString> splitExt(const QString& name) {
  // "a.tar.gz" splits into "a.tar" and ".gz", so a number added between the two keeps the last
  // extension in place.
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0) return {name, QString()};
  return {name.left(dot), name.mid(dot)};
}

// Strips trailing separators so that the "/" added by callers is not doubled. A folder of one
// character is left alone, which keeps the root "/".
QString trimmedFolder(QString folder) {
  while (folder.size() > 1 && (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\')))) folder.chop(1);
  return folder;
}


}  // namespace

bool isMeetingRecording(const QString& path) { return lastPathSegment(path).startsWith(QStringLiteral("회의녹음_")); }

// Reduces a sent name to one path segment, so it cannot lead out of the folder it is joined to:
// "../../x.txt" gives "x.txt". A name with nothing usable left, such as "a/" or "a/..", becomes
// "attachment".
QString uploadFileName(const QString& sent) {
  const QString n = lastPathSegment(sent).trimmed();
  if (n.isEmpty() || n == QLatin1String(".") || n == QLatin1String("..")) return QStringLiteral("attachment");
  return n;
}

// Picks a free name without creating or reserving it. The date goes on before the split, so ".env"
// has the stem "yyMMdd_" and the extension ".env", and a second one is named "yyMMdd_ (2).env".
QString roomAttachmentPath(const QString& folder, const QString& name, QDate today) {
  const QString stamped = today.toString(QStringLiteral("yyMMdd")) + QLatin1Char('_') + uploadFileName(name);
  const auto [stem, ext] = splitExt(stamped);
  QString candidate = joinPath(folder, stamped);
  // exists() follows links and is false for a dangling one, so isSymLink is needed to treat that
  // name as taken too. Numbering starts at 2: when "yyMMdd_a.pdf" is taken, the next try is
  // "yyMMdd_a (2).pdf".
  for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n) {
    // Past (999) the count goes on: no existing file or folder is ever chosen.
    candidate = trimmedFolder(folder) + QLatin1Char('/') + stem + QStringLiteral(" (%1)").arg(n) + ext;
  }
  return candidate;
}

// Resolves links and relative parts, so that two spellings of one file compare equal. A missing
// path has an empty canonical form and gives nullopt, as does a folder.
std::optional<QString> regularFileTarget(const QString& path) {
  if (path.isEmpty()) return std::nullopt;
  const QFileInfo fi(path);
  const QString canonical = fi.canonicalFilePath();
  if (canonical.isEmpty()) return std::nullopt;
  if (!QFileInfo(canonical).isFile()) return std::nullopt;
  return canonical;
}

ChatAttachments::ChatAttachments(ChatService& owner) : svc_(owner), env_(owner.env()) {
  // The trailing half of the throttle in _tickTransfer: it shows the last progress of a burst when
  // no further piece arrives to do so.
  _transferTimer.setSingleShot(true);
  _transferTimer.setInterval(220);
  connect(&_transferTimer, &QTimer::timeout, this, [this] {
    _lastTransferTick = nowMs();
    notify();
  });
}

ChatAttachments::~ChatAttachments() = default;

void ChatAttachments::log(const QString& line) const { svc_.log(line); }
int64_t ChatAttachments::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }
// A gate supplied by the system side wins over the service's own one. The caller gets a reference
// and owns nothing.
AttachGate& ChatAttachments::gate() const {
  return env_.system().attachGate() ? *env_.system().attachGate() : svc_.ownAttachGate();
}

// Flags each transfer before dropping it from the list, because running coroutines hold their own
// shared_ptr and learn of the cancel only through the flag. _downloads is left alone: each fetch
// erases its own entry when it ends.
void ChatAttachments::clear() {
  for (auto& t : _transfers) t->cancelRequested = true;
  _transfers.clear();
  _attachmentCache.clear();
  _landedUploads.clear();
  _transferTimer.stop();
  notify();
}

// ---- transfers ----------------------------------------------------------------------------------

std::vector<std::shared_ptr<AttachmentTransfer>> ChatAttachments::transfersFor(const QString& threadId) const {
  std::vector<std::shared_ptr<AttachmentTransfer>> out;
  for (const auto& t : _transfers)
    if (t->threadId == threadId) out.push_back(t);
  return out;
}

QVariantList ChatAttachments::transferCards(const QString& threadId) const {
  QVariantList out;
  for (const auto& t : transfersFor(threadId)) {
    const char* state = t->state == AttachmentTransferState::failed            ? "failed"
                        : t->state == AttachmentTransferState::waitingApproval ? "waitingApproval"
                                                                               : "running";
    // Unset until a total and a rate are known, so a new card has an empty etaText.
    const auto left = t->remaining();
    out << QVariantMap{{QStringLiteral("id"), t->id},
                       {QStringLiteral("name"), t->name},
                       {QStringLiteral("upload"), t->upload},
                       {QStringLiteral("index"), t->index},
                       {QStringLiteral("count"), t->count},
                       {QStringLiteral("total"), QVariant::fromValue<qint64>(t->total)},
                       {QStringLiteral("done"), QVariant::fromValue<qint64>(t->done)},
                       {QStringLiteral("fraction"), t->fraction()},
                       {QStringLiteral("state"), QString::fromLatin1(state)},
                       {QStringLiteral("error"), t->error.value_or(QString())},
                       {QStringLiteral("sizeText"), formatGateBytes(t->total)},
                       {QStringLiteral("rate"), t->rate},
                       {QStringLiteral("rateText"), formatTransferRate(t->rate)},
                       {QStringLiteral("etaText"), left ? formatTransferEta(*left) : QString()}};
  }
  return out;
}

std::shared_ptr<AttachmentTransfer> ChatAttachments::_startTransfer(std::shared_ptr<AttachmentTransfer> t) {
  _transfers.push_back(t);
  notify();
  return t;
}

// Stopping the timer drops a pending refresh; the notify at the end covers it for the cards that
// remain.
void ChatAttachments::_endTransfer(const std::shared_ptr<AttachmentTransfer>& t) {
  _transferTimer.stop();
  _transfers.erase(std::remove(_transfers.begin(), _transfers.end(), t), _transfers.end());
  notify();
}

// Limits refreshes while many small pieces arrive. After a refresh at 0 ms, a piece at 50 ms only
// arms the 220 ms timer, and a piece at 210 ms refreshes directly and stops it. If no second piece
// comes, the timer fires at about 270 ms.
void ChatAttachments::_tickTransfer() {
  const int64_t now = nowMs();
  if (now - _lastTransferTick >= 200) {
    _lastTransferTick = now;
    _transferTimer.stop();
    notify();
    return;
  }
  _transferTimer.start();
}

void ChatAttachments::cancelTransfer(const QString& transferId) {
  // The loop runs over a copy because _endTransfer erases from _transfers.
  for (const auto& t : std::vector<std::shared_ptr<AttachmentTransfer>>(_transfers)) {
    if (t->id != transferId) continue;
    t->cancelRequested = true;
    // A failed card is closed on the spot. Otherwise the flag is left for the coroutine awaiting
    // the call, which ends with TransferCancelled.
    if (t->state == AttachmentTransferState::failed) {
      _endTransfer(t);
    } else {
      notify();
    }
    return;
  }
}

// Transfers without a retry action are passed over. The old card is removed before the action
// runs, so a card added by the action does not appear beside it.
QCoro::Task<void> ChatAttachments::retryTransfer(QString transferId) {
  for (const auto& t : std::vector<std::shared_ptr<AttachmentTransfer>>(_transfers)) {
    if (t->id != transferId || !t->retry) continue;
    auto action = t->retry;
    _endTransfer(t);
    action();
    co_return;
  }
}

// ---- upload -------------------------------------------------------------------------------------

// One upload to the host: where it goes and what it sends.
struct ChatAttachments::UploadCall {
  QString localPath;
  // Set when the caller names the host address itself; the AI host's reachability is then left
  // untouched.
  std::optional<QString> dial;
  QString addr;
  QString name;
  // Ready-made query text, "&id=" plus the escaped room id or nothing, appended to both requests.
  QString idPart;
  // Zero when the path is not a regular file. The gate is told this size and the upload announces
  // it as its body length.
  qint64 size = 0;
  std::shared_ptr<AttachmentTransfer> transfer;
  // Shared by the gate request and the file request, and by every copy of this struct.
  std::shared_ptr<HttpAbort> abort;
};

namespace {
// A reply may wait on a person's decision or on a long upload, so the timeout is set to the
// largest value an int holds.
constexpr int kNoLimitMs = std::numeric_limits<int>::max();
}

QCoro::Task<QString> ChatAttachments::_remoteUpload(QString localPath, std::optional<QString> dial,
                                                    std::shared_ptr<AttachmentTransfer> transfer,
                                                    std::optional<QString> roomId) {
  ChatHostClient& client = svc_.client();
  // An address given by the caller wins over the resolved AI host. With neither, the upload fails
  // before anything is sent.
  const std::optional<QString> addr = dial ? dial : client.resolveHostAddress();
  if (!addr || addr->isEmpty()) throw AppError(QString::fromUtf8(kNoHostAddress));
  UploadCall call;
  call.name = lastPathSegment(localPath);
  call.idPart = roomId ? QStringLiteral("&id=") + esc(*roomId) : QString();
  QFileInfo info(localPath);
  call.size = info.isFile() ? info.size() : 0;
  // Moved only at this point, because the name and size above are still read from it.
  call.localPath = std::move(localPath);
  call.dial = std::move(dial);
  call.addr = *addr;
  call.transfer = std::move(transfer);
  call.abort = std::make_shared<HttpAbort>();
  // The gate has to come first: the token it returns goes into the file request.
  const std::optional<QString> token = co_await _uploadGate(call);
  const QString path = co_await _uploadFile(call, token);
  log(QStringLiteral("§6bz-73 uploaded \"%1\" -> %2 (room %3)")
          .arg(call.name, path, roomId.value_or(QStringLiteral("-"))));
  co_return path;
}

// The gate: the host's user may be asked first. The token it hands out, if any.
QCoro::Task<std::optional<QString>> ChatAttachments::_uploadGate(UploadCall call) {
  ChatHostClient& client = svc_.client();
  QPointer<ChatAttachments> self(this);
  // call is a by-value parameter and lives in the coroutine's frame, so these references stay
  // valid across the await.
  const QString& name = call.name;
  const std::shared_ptr<AttachmentTransfer>& transfer = call.transfer;
  HttpCall gateCall = client.hostCall(call.addr, QStringLiteral("POST"),
                                      QStringLiteral("/upload/gate?name=") + esc(name) +
                                          QStringLiteral("&size=%1").arg(call.size) + call.idPart);
  gateCall.jsonBody = QByteArray();
  gateCall.replyTimeoutMs = kNoLimitMs;
  gateCall.abort = call.abort;
  QTimer waiting;
  waiting.setSingleShot(true);
  // Fires only when the gate has not answered within gateWaitingMs, so a quick answer does not
  // flash the waiting state on the card.
  connect(&waiting, &QTimer::timeout, this, [this, transfer] {
    if (!transfer) return;
    transfer->state = AttachmentTransferState::waitingApproval;
    notify();
  });
  waiting.start(gateWaitingMs);
  std::optional<HttpCallResult> r;
  std::exception_ptr failed;
  // The exception is kept aside so that stopping the timer and resetting the state happen after
  // success and failure alike.
  try {
    r = co_await _awaitCancellable(httpCall(std::move(gateCall)), transfer);
  } catch (...) {
    failed = std::current_exception();
  }
  waiting.stop();
  // This object may have been destroyed during the await, so the test comes before any use of its
  // members.
  if (!self) throw TransferCancelled();
  if (transfer && transfer->state == AttachmentTransferState::waitingApproval) {
    transfer->state = AttachmentTransferState::running;
    notify();
  }
  // After a cancel the request itself is still running, since _awaitCancellable merely stops
  // waiting for it. That is why the abort comes before the error is sorted out.
  if (failed) {
    (*call.abort)();
    try {
      std::rethrow_exception(failed);
    } catch (const TransferCancelled&) {
      throw;
    } catch (const std::exception& e) {
      // Cancels were passed on above, so a user's own cancel does not mark the host as
      // unreachable.
      if (!call.dial) client.setHostReachable(false);
      log(QStringLiteral("§6bz-73 upload failed \"%1\": %2").arg(name, errorOf(e)));
      throw AppError(QStringLiteral("첨부 \"%1\"을 호스트에 올리지 못했습니다: %2").arg(name, errorOf(e)));
    }
  }
  std::optional<QString> token;
  // An unreadable 200 answer only costs the token and is logged. A 403 is a refusal and ends the
  // upload. Any other status returns no token and leaves the verdict to the file request.
  if (r->status == 200) {
    try {
      const json j = json::parse(r->body.constData(), r->body.constData() + r->body.size());
      token = jr::textIf(j, "token");
    } catch (const std::exception& e) {
      log(QStringLiteral("§6bz-73 upload gate answer unreadable \"%1\": %2").arg(name, errorOf(e)));
    }
  } else if (r->status == 403) {
    throw AppError(QString::fromUtf8(kRefused));
  }
  co_return token;
}

// The file itself, read as it goes out; the path the host keeps it under.
QCoro::Task<QString> ChatAttachments::_uploadFile(UploadCall call, std::optional<QString> token) {
  ChatHostClient& client = svc_.client();
  QPointer<ChatAttachments> self(this);
  const QString& name = call.name;
  const std::shared_ptr<AttachmentTransfer>& transfer = call.transfer;
  // Held by shared_ptr because bodySource captures it and may still exist after this coroutine has
  // ended by a cancel.
  auto file = std::make_shared<QFile>(call.localPath);
  if (!file->open(QIODevice::ReadOnly)) {
    throw AppError(QStringLiteral("첨부 \"%1\"을 호스트에 올리지 못했습니다: %2").arg(name, file->errorString()));
  }
  HttpCall up = client.hostCall(call.addr, QStringLiteral("POST"),
                                QStringLiteral("/upload?name=") + esc(name) + call.idPart +
                                    (token ? QStringLiteral("&token=") + esc(*token) : QString()));
  up.replyTimeoutMs = kNoLimitMs;
  up.abort = call.abort;
  up.bodyLength = call.size;
  // Called for each piece to send. Progress counts bytes read from the disk, not bytes the host
  // has confirmed. Testing the flag here stops the body without waiting for the next timer tick.
  up.bodySource = [file, transfer, self](qint64 max) -> QByteArray {
    if (transfer && transfer->cancelRequested) throw TransferCancelled();
    QByteArray piece = file->read(max);
    if (transfer && !piece.isEmpty()) {
      transfer->advance(piece.size());
      if (self) self->_tickTransfer();
    }
    return piece;
  };
  HttpCallResult r;
  try {
    r = co_await _awaitCancellable(httpCall(std::move(up)), transfer);
  } catch (const TransferCancelled&) {
    (*call.abort)();
    throw;
  } catch (const std::exception& e) {
    (*call.abort)();
    if (self && !call.dial) client.setHostReachable(false);
    log(QStringLiteral("§6bz-73 upload failed \"%1\": %2").arg(name, errorOf(e)));
    throw AppError(QStringLiteral("첨부 \"%1\"을 호스트에 올리지 못했습니다: %2").arg(name, errorOf(e)));
  }
  if (!self) throw TransferCancelled();
  // Any reply shows that the host can be reached, even one with an error status, so this comes
  // before the status test.
  if (!call.dial) client.setHostReachable(true);
  const QString text = QString::fromUtf8(r.body);
  if (r.status != 200) {
    throw AppError(QStringLiteral("첨부 \"%1\" 업로드 실패 %2: %3").arg(name).arg(r.status).arg(text.trimmed()));
  }
  try {
    const json j = json::parse(r.body.constData(), r.body.constData() + r.body.size());
    // A reply without a "path" text gives an empty string, while a body that is not JSON counts as
    // a failed upload and is quoted in the message.
    co_return jr::textIf(j, "path").value_or(QString());
  } catch (const std::exception& e) {
    throw AppError(QStringLiteral("첨부 \"%1\" 업로드 실패 %2: %3").arg(name).arg(r.status).arg(text.trimmed()));
  }
}

// ---- download and cache -------------------------------------------------------------------------

QStringList ChatAttachments::trustedLocalRoots() {
  QStringList roots;
  ChatStore& store = svc_.store();
  if (const auto d = store.dir()) roots << *d;
  if (const auto d = _attachmentCacheDir()) roots << *d;
  // A client device stops at the store and cache folders; room folders are added only on other
  // devices.
  if (store.isClient()) return roots;
  for (const ChatThread* t : store.storedThreads()) {
    // Keeps rooms that have a folder and are not marked as hosted elsewhere, either by
    // guestHostVid or by the store.
    if (!t->isRoom || !t->folder || t->guestHostVid || store.isGuestRoom(t->id)) continue;
    if (const QString f = t->folder->trimmed(); !f.isEmpty()) roots << f;
  }
  return roots;
}

std::optional<QString> ChatAttachments::_attachmentCacheDir() {
  QString root =
      env_.files().cacheDir().value_or(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
  // Last resort after the configured cache folder and the platform's generic one.
  if (root.isEmpty()) root = QDir::tempPath();
  const QString dir = trimmedFolder(root) + QStringLiteral("/qo_att_cache");
  QDir().mkpath(root);
  // The result of mkdir is not read: it fails whenever the folder already exists, and the lstat
  // below judges whatever is there.
  const QByteArray d = QFile::encodeName(dir);
  ::mkdir(d.constData(), 0700);
  struct stat st {};
  // The user's own real folder, never a link someone else placed there.
  if (::lstat(d.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  // An existing folder may carry other permissions than the 0700 given at creation.
  if ((st.st_mode & 0777) != 0700) ::chmod(d.constData(), 0700);
  return dir;
}

std::optional<QString> ChatAttachments::_attachmentCacheTarget(const QString& attachment) {
  const auto dir = _attachmentCacheDir();
  if (!dir) return std::nullopt;
  const AttachmentKey k = AttachmentKey::of(attachment);
  // The name comes from another device: its control characters are dropped.
  QString name = k.name;
  name.removeIf([](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
  // The hash covers the full key, so two attachments both called "a.png" get separate files, while
  // the same key leads to the same file again. uploadFileName runs after the clean-up because
  // dropping control characters can leave an empty name or "..".
  return *dir + QLatin1Char('/') + attachmentCacheName(k.key, uploadFileName(name));
}

// Looks in memory only, but asks the disk again because the file may have been deleted since. A
// stale entry counts as absent and stays in the map.
std::optional<QString> ChatAttachments::cachedAttachment(const QString& attachment) const {
  auto it = _attachmentCache.find(attachment);
  if (it == _attachmentCache.end() || !QFileInfo(it->second).isFile()) return std::nullopt;
  return it->second;
}

// Also finds files left by earlier runs: the target's name depends only on the attachment's text,
// so it can be worked out again without the map. A hit on disk is put back into the map.
std::optional<QString> ChatAttachments::findCachedAttachment(const QString& attachment) {
  if (auto c = cachedAttachment(attachment)) return c;
  const auto target = _attachmentCacheTarget(attachment);
  if (!target || !QFileInfo(*target).isFile()) return std::nullopt;
  _attachmentCache[attachment] = *target;
  return target;
}

QCoro::Task<std::optional<QString>> ChatAttachments::fetchAttachment(QString attachment,
                                                                     std::optional<QString> threadId) {
  if (auto c = findCachedAttachment(attachment)) co_return c;
  // Requests for one attachment share a single download. A later caller gets no card of its own
  // and receives the first one's path, or nullopt if that fetch failed or was cancelled.
  if (auto it = _downloads.find(attachment); it != _downloads.end()) {
    auto wait = it->second;
    if (!wait->done) co_await qCoro(wait.get(), &DownloadWait::finished);
    co_return wait->path;
  }
  // Registered before the first await, so a request arriving in the meantime finds this entry
  // instead of starting a second download.
  auto wait = std::make_shared<DownloadWait>();
  _downloads[attachment] = wait;
  QPointer<ChatAttachments> self(this);
  std::shared_ptr<AttachmentTransfer> transfer;
  if (threadId) {
    // The total starts at 0 because the size is unknown until onLength reports it.
    transfer = std::make_shared<AttachmentTransfer>(newId(), lastPathSegment(attachment), *threadId, 0, false);
    _startTransfer(transfer);
  }
  std::optional<QString> path;
  try {
    path = co_await _downloadAttachment(attachment, transfer, threadId);
    // The path is not necessarily the cache target: a share reference can resolve to a local file,
    // and then that file's own path is remembered.
    if (self) _attachmentCache[attachment] = *path;
  } catch (const TransferCancelled&) {
    if (self) log(QStringLiteral("§6bd.16 download cancelled: ") + attachment);
  } catch (const std::exception& e) {
    if (self) log(QStringLiteral("attachment fetch failed (%1): %2").arg(attachment, errorOf(e)));
  }
  // Reached after success, failure and cancel alike. If the entry stayed, later requests would get
  // this old result instead of a new attempt.
  if (self) {
    if (transfer) _endTransfer(transfer);
    _downloads.erase(attachment);
  }
  // Both fields are set before the signal, since the callers it wakes read path. The done flag
  // spares a caller that has not yet awaited from waiting for a signal already sent. This works
  // even when the owner is gone, as wait is shared.
  wait->done = true;
  wait->path = path;
  emit wait->finished();
  co_return path;
}

QCoro::Task<QString> ChatAttachments::_downloadAttachment(QString attachment,
                                                          std::shared_ptr<AttachmentTransfer> transfer,
                                                          std::optional<QString> threadId) {
  const auto target = _attachmentCacheTarget(attachment);
  if (!target) throw AppError(QStringLiteral("attachment cache folder unavailable"));
  if (const auto ref = ShareRef::parse(attachment)) {
    // A share reference whose file is already on this device is used in place, without a copy in
    // the cache.
    if (const auto local = svc_.rooms().localPathForShareRef(*ref); local && QFileInfo(*local).isFile())
      co_return *local;
    co_return co_await svc_.rooms().downloadShareRef(*ref, *target);
  }
  ChatHostClient& client = svc_.client();
  // A room's own host when it has one, else the AI host; only the AI host's reach is noted.
  const std::optional<QString> roomHost = threadId ? client.roomDialAddress(*threadId) : std::nullopt;
  const std::optional<QString> addr = roomHost ? roomHost : client.resolveHostAddress();
  if (!addr || addr->isEmpty()) throw AppError(QString::fromUtf8(kNoHostAddress));
  HttpCall call = client.hostCall(*addr, QStringLiteral("GET"),
                                  QStringLiteral("/file?path=") + esc(attachment) +
                                      (roomHost ? QStringLiteral("&id=") + esc(*threadId) : QString()));
  call.replyTimeoutMs = 300000;
  call.acceptGzip = false;
  call.bodyGapMs = 30000;
  auto abort = std::make_shared<HttpAbort>();
  call.abort = abort;
  auto part = std::make_shared<std::optional<PrivateFile>>();
  // Bytes gather under a ".part" name, so findCachedAttachment cannot take a half-finished file
  // for a complete one.
  const QString partPath = *target + QStringLiteral(".part");
  part->emplace(partPath, partPath, true);
  QPointer<ChatAttachments> self(this);
  // No more than the reply announced, and never past the setting's bound.
  auto bound = std::make_shared<qint64>(svc_.env().settings.maxDownloadBytes);
  auto received = std::make_shared<qint64>(0);
  // Counts before writing, so a piece that passes the bound is not stored: with a bound of 100 and
  // 90 bytes received, a piece of 20 makes 110 and throws. The captures are shared because the
  // request can outlive this coroutine after a cancel.
  call.bodySink = [part, transfer, self, bound, received](const char* d, size_t n) {
    if (transfer && transfer->cancelRequested) throw TransferCancelled();
    *received += static_cast<qint64>(n);
    if (*received > *bound) throw AppError(QStringLiteral("첨부 내려받기 실패: %1 바이트 초과").arg(*bound));
    (*part)->write(d, n);
    if (transfer) {
      transfer->advance(static_cast<int64_t>(n));
      if (self) self->_tickTransfer();
    }
  };
  const bool aiHost = !roomHost;
  // The reply's head is enough to show that the AI host answers, so its reach is noted without
  // waiting for the body.
  call.onHead = [self, aiHost](int) {
    if (self && aiHost) self->svc_.client().setHostReachable(true);
  };
  // The card shows its size from the reply's length.
  call.onLength = [self, transfer, bound](qint64 n) {
    *bound = std::min(*bound, n);
    // The bound is narrowed for downloads without a card too; what follows concerns only the card.
    // A total that is already set stays.
    if (!transfer || transfer->total > 0) return;
    transfer->total = n;
    if (self) self->_tickTransfer();
  };
  HttpCallResult r;
  try {
    r = co_await _awaitCancellable(httpCall(std::move(call)), transfer);
  } catch (const TransferCancelled&) {
    (*abort)();
    throw;
  } catch (const HostCallError&) {
    (*abort)();
    // Only a HostCallError counts against the AI host. Other exceptions take the branch below and
    // leave its reach unchanged.
    if (self && aiHost) client.setHostReachable(false);
    throw;
  } catch (...) {
    (*abort)();
    throw;
  }
  // Tested before keepAs, so the body of an error reply never takes the target's name.
  if (r.status != 200) throw AppError(QStringLiteral("첨부 내려받기 실패 %1").arg(r.status));
  // When no length was announced, the bytes received become the total, which brings fraction() to
  // 1 for a file that is not empty.
  if (transfer && transfer->total <= 0) transfer->total = transfer->done;
  (*part)->keepAs(*target);
  co_return *target;
}

// ---- landing ------------------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> ChatAttachments::roomDir(QString threadId, bool recording) {
  const ChatThread* t = svc_.store().find(threadId);
  // Only a room with a folder that is not blank has landing folders. For anything else the caller
  // gets nullopt and chooses another place.
  if (!t || !t->isRoom || t->folder.value_or(QString()).trimmed().isEmpty()) co_return std::nullopt;
  // Copied before the await, because t points into the store, which may change while the share
  // folder is being prepared.
  const QString lang = t->dirLang;
  const auto share = co_await svc_.rooms().ensureRoomShareFolder(threadId);
  if (!share) co_return std::nullopt;
  const RoomDirNames& names = RoomDirNames::of(lang);
  const QString dir = recording ? joinPath(joinPath(*share, names.docs), names.recordings)
                                : joinPath(*share, names.attach);
  // mkpath also succeeds when the folder is already there, so only a real failure ends up here.
  if (!QDir().mkpath(dir)) {
    log(recording ? QStringLiteral("§6bs recording dir create failed (%1): cannot create folder").arg(dir)
                  : QStringLiteral("§0d 7e attachment dir create failed (%1): cannot create folder").arg(dir));
    co_return std::nullopt;
  }
  co_return dir;
}

QCoro::Task<std::optional<QString>> ChatAttachments::roomAttachmentDir(QString threadId) {
  co_return co_await roomDir(threadId, false);
}

QCoro::Task<std::optional<QString>> ChatAttachments::roomRecordingDir(QString threadId) {
  co_return co_await roomDir(threadId, true);
}

// Copies files into the room's folders and returns a list of the same length and order. Share
// references, missing paths and failed copies keep their original text, so one bad file does not
// hold up the others.
QStringList ChatAttachments::_landRoomAttachments(const QString& folder, const QStringList& paths,
                                                  const std::optional<QString>& recordingDir) {
  QStringList out;
  for (const QString& p : paths) {
    if (ShareRef::isRef(p) || !QFileInfo::exists(p)) {
      out << p;
      continue;
    }
    // Without a recordingDir, recordings go to the same folder as the other attachments.
    const QString dir = recordingDir && isMeetingRecording(p) ? *recordingDir : folder;
    const QString target = roomAttachmentPath(dir, lastPathSegment(p));
    // QFile::copy does not overwrite, so a file that appears under the chosen name in the meantime
    // makes the copy fail instead of being replaced.
    if (!QFile::copy(p, target)) {
      log(QStringLiteral("§0d 7e attachment copy failed (%1): cannot copy to %2").arg(p, target));
      out << p;
      continue;
    }
    out << target;
    // Done only after a successful copy, since until then the source may be the only one there is.
    _discardRecordingTemp(p);
  }
  return out;
}

// Deletes a file only if its name has the recording prefix and one of its parent folders is called
// exactly "qo_recordings". So "/tmp/qo_recordings/회의녹음_1.wav" goes, while the same file under
// "/tmp/my_qo_recordings/" stays.
void ChatAttachments::_discardRecordingTemp(const QString& path) {
  if (ShareRef::isRef(path) || !isMeetingRecording(path)) return;
  // Backslashes are turned into slashes first, so that both styles of path split into the same
  // folder names.
  const QStringList parts = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'));
  if (!parts.mid(0, parts.size() - 1).contains(QStringLiteral("qo_recordings"))) return;
  if (!QFileInfo::exists(path)) return;
  QFile f(path);
  if (!f.remove()) log(QStringLiteral("§6bs recording temp delete failed (%1): %2").arg(path, f.errorString()));
}

QCoro::Task<QString> ChatAttachments::incomingAttachmentTarget(QString sentName, std::optional<QString> roomId) {
  // Reduced to a single segment before any branch, as each of them joins this name to a folder.
  const QString name = uploadFileName(sentName);
  if (roomId) {
    if (const ChatThread* t = svc_.store().find(*roomId); t && t->isRoom) {
      // A file for a room hosted by another device is refused before any folder is created for it.
      if (svc_.store().isMirrorOfRoom(*t)) {
        log(QStringLiteral("§6bz-73 upload refused: room %1 is hosted by vid %2, this device (%3) is a mirror")
                .arg(*roomId)
                .arg(svc_.store().roomHostVidOf(*t))
                .arg(svc_.selfVid()));
        throw AppError(QStringLiteral("이 기기는 이 방의 호스트가 아닙니다 — 방 호스트로 올려야 합니다"));
      }
      // If the recordings folder is unavailable, a recording goes to the room's attachment folder.
      // If that fails as well, the choices for files without a room apply.
      if (isMeetingRecording(name)) {
        if (const auto rec = co_await roomRecordingDir(*roomId)) co_return roomAttachmentPath(*rec, name);
      }
      if (const auto att = co_await roomAttachmentDir(*roomId)) co_return roomAttachmentPath(*att, name);
    }
  }
  if (svc_.guestMode()) {
    // A member's files land in its own folder's "My AI".
    const auto& member = svc_.memberDir();
    // Guest mode ends in this block either way: without a member folder it throws, and does not go
    // on to the owner's folders.
    if (!member || member->isEmpty()) throw AppError(QStringLiteral("public host folder unavailable"));
    const QString dir = MemberFolder::myAiAttachDirFor(*member);
    QDir().mkpath(dir);
    co_return roomAttachmentPath(dir, name);
  }
  QString folder;
  // The app's own store: the "My AI" folder of the user's own member folder.
  QPointer<ChatAttachments> self(this);
  if (const auto owner = co_await svc_.publicHostSide().ensureOwnerUserFolder()) {
    if (!self) throw AppError(QStringLiteral("chat closed"));
    const QString dir = MemberFolder::myAiAttachDirFor(*owner);
    if (QDir().mkpath(dir)) folder = dir;
  }
  // Tested again because the check above runs only when a folder came back, while env_ is used
  // below in both cases.
  if (!self) throw AppError(QStringLiteral("chat closed"));
  if (folder.isEmpty()) {
    const std::vector<ShareFolder> shares = env_.service().shareFolders();
    for (const ShareFolder& s : shares) {
      if (!s.received && !s.path.isEmpty()) folder = s.path;
    }
  }
  if (folder.isEmpty()) {
    QString docs;
    if (const auto profile = env_.files().profileDir()) {
      docs = joinPath(*profile, QStringLiteral("Documents"));
    } else {
      docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
      if (docs.isEmpty())
        docs = joinPath(qEnvironmentVariable("HOME", QStringLiteral(".")), QStringLiteral("Documents"));
    }
    folder = joinPath(docs, QStringLiteral("VezIvodu"));
    QDir().mkpath(folder);
    // A failed registration is logged and no more: the arriving file still goes to this folder.
    try {
      co_await env_.service().registerShare(folder);
      co_await env_.service().refreshShares();
    } catch (const std::exception& e) {
      log(QStringLiteral("attachment default-share register failed: ") + errorOf(e));
    }
  }
  // This route adds no date, unlike roomAttachmentPath, but numbers taken names the same way:
  // "a.pdf", then "a (2).pdf".
  const auto [stem, ext] = splitExt(name);
  QString candidate = joinPath(folder, name);
  for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
    candidate = trimmedFolder(folder) + QLatin1Char('/') + stem + QStringLiteral(" (%1)").arg(n) + ext;
  co_return candidate;
}

// Stores the canonical path, the form in which reachableForMember looks it up. A path that is not
// an existing regular file is ignored, and clear() empties the set.
void ChatAttachments::noteUploadLanded(const QString& path) {
  if (const auto c = regularFileTarget(path)) _landedUploads.insert(*c);
}

bool ChatAttachments::reachableForMember(const QString& path, const ChatThread* room) const {
  // Both sides are made canonical before they are compared, so a link inside the room's share is
  // judged by the place it leads to. A recorded upload passes wherever it lies.
  const auto target = regularFileTarget(path);
  if (!target) return false;
  if (_landedUploads.count(*target)) return true;
  if (room && room->isRoom && room->folder && !room->folder->trimmed().isEmpty()) {
    const QString share = QFileInfo(roomShareDirPath(room->folder->trimmed())).canonicalFilePath();
    if (!share.isEmpty() && isUnder(*target, share) && !samePath(*target, share)) return true;
  }
  return false;
}

// Filters a message's attachments before they are used. The user's own paths only have to exist,
// while paths from others must pass reachableForMember; share references skip both tests. Kept
// entries stay in their order.
QStringList ChatAttachments::_vetIncomingAttachments(const QString& threadId, const QStringList& paths, bool own) {
  const ChatThread* t = svc_.store().find(threadId);
  if (paths.isEmpty() || !t) return paths;
  QStringList kept, dropped;
  for (const QString& p : paths) {
    const bool ok = ShareRef::isRef(p) || (own ? QFileInfo::exists(p) : reachableForMember(p, t));
    if (ok) {
      kept << p;
      continue;
    }
    log(QStringLiteral("§6bz-73 attachment not on host — dropped: %1 (room %2)").arg(p, t->id));
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    dropped << (slash < 0 ? p : p.mid(slash + 1));
  }
  // Dropped names are collected so that the thread gets one warning for them together instead of
  // one per file.
  if (!dropped.isEmpty()) {
    svc_.store().postWarning(threadId,
                             QStringLiteral("첨부가 호스트에 저장되지 않았습니다: ") +
                                 dropped.join(QStringLiteral(", ")) +
                                 QStringLiteral(" — 보낸 기기가 이 호스트에 없는 경로를 보냈습니다(파일은 보낸 기기에 "
                                                "남아 있을 수 있습니다 — 지우지 마세요)."),
                             nowSecs(), kInMemory);
  }
  return kept;
}

// Compares the exact text, so another spelling of the same path does not match. Without a threadId
// the messages of every thread are searched.
bool ChatAttachments::isKnownAttachment(const QString& path, const std::optional<QString>& threadId) const {
  for (const ChatThread* t : svc_.store().threads()) {
    if (threadId && t->id != *threadId) continue;
    for (const ChatMessage& m : t->messages)
      if (m.attachments.contains(path)) return true;
  }
  return false;
}

}  // namespace torvane::app::chat
