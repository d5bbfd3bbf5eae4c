#pragma once
// Attachments of the chat: uploads to a host and downloads from it with their progress cards,
// the cache of opened attachments, where files land in rooms and on the host, the check of an
// incoming message's attachments, and the upload gate the host's routes ask.
#include <QCoroTask>
#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/chat/attachments/attach_gate.h"
#include "app/chat/attachments/attachment_transfer.h"
#include "app/chat/store/chat_records.h"

namespace torvane::app::chat {

class ChatService;
class ChatEnv;

// A meeting recording: its file name starts with "회의녹음_".
bool isMeetingRecording(const QString& path);
// A free stamped name in `folder`: YYMMDD_name, then "stem (2).ext" ... "(999)"; past that a
// name no file or folder holds yet.
QString roomAttachmentPath(const QString& folder, const QString& name, QDate today = QDate::currentDate());
// A name as sent, reduced to its last segment; "", "." and ".." become "attachment".
QString uploadFileName(const QString& sent);
// The canonical path of a regular file (links resolved); none for anything else.
std::optional<QString> regularFileTarget(const QString& path);

// A running download that several callers wait on.
class DownloadWait : public QObject {
  Q_OBJECT
 public:
  bool done = false;
  std::optional<QString> path;
 signals:
  void finished();
};

class ChatAttachments : public QObject {
  Q_OBJECT
  Q_PROPERTY(int transferCount READ transferCount NOTIFY transfersChanged)

 public:
  explicit ChatAttachments(ChatService& owner);
  ~ChatAttachments() override;

  // ---- transfers ----
  const std::vector<std::shared_ptr<AttachmentTransfer>>& transfers() const { return _transfers; }
  std::vector<std::shared_ptr<AttachmentTransfer>> transfersFor(const QString& threadId) const;
  // The cards of a thread: maps with "id", "name", "upload", "index", "count", "total", "done",
  // "fraction", "state" ("running", "waitingApproval", "failed"), "error", "sizeText",
  // "rateText", "etaText".
  Q_INVOKABLE QVariantList transferCards(const QString& threadId) const;
  std::shared_ptr<AttachmentTransfer> _startTransfer(std::shared_ptr<AttachmentTransfer> t);
  void _endTransfer(const std::shared_ptr<AttachmentTransfer>& t);
  void _tickTransfer();
  Q_INVOKABLE void cancelTransfer(const QString& transferId);
  QCoro::Task<void> retryTransfer(QString transferId);

  // ---- upload and download ----
  QCoro::Task<QString> _remoteUpload(QString localPath, std::optional<QString> dial,
                                     std::shared_ptr<AttachmentTransfer> transfer, std::optional<QString> roomId);
  QCoro::Task<std::optional<QString>> fetchAttachment(QString attachment, std::optional<QString> threadId);
  QCoro::Task<QString> _downloadAttachment(QString attachment, std::shared_ptr<AttachmentTransfer> transfer,
                                           std::optional<QString> threadId);
  std::optional<QString> cachedAttachment(const QString& attachment) const;
  std::optional<QString> findCachedAttachment(const QString& attachment);
  // The cache folder (made 0700 on first use); none when it cannot be made safely.
  std::optional<QString> _attachmentCacheDir();
  // Folders whose files a message of another device may show as this device's own: the chat
  // store, the attachment cache and this device's room folders (none of a client's or guest rooms).
  QStringList trustedLocalRoots();
  std::optional<QString> _attachmentCacheTarget(const QString& attachment);
  // Gate and upload waits in tests.
  int gateWaitingMs = 700;

  // ---- landing ----
  QCoro::Task<std::optional<QString>> roomAttachmentDir(QString threadId);
  QCoro::Task<std::optional<QString>> roomRecordingDir(QString threadId);
  QStringList _landRoomAttachments(const QString& folder, const QStringList& paths,
                                   const std::optional<QString>& recordingDir);
  void _discardRecordingTemp(const QString& path);
  // Where an upload lands; throws AppError for a room this device only mirrors.
  QCoro::Task<QString> incomingAttachmentTarget(QString name, std::optional<QString> roomId);
  // Keeps the paths that are share references or files on this device; `own`: the sender is a
  // device of this account, else only regular files inside the room's share folder, or landed
  // here by /upload, are kept. Posts the warning for the dropped ones.
  // Adds the drop notice to the thread in memory; the caller's next save carries it.
  QStringList _vetIncomingAttachments(const QString& threadId, const QStringList& paths, bool own);
  bool isKnownAttachment(const QString& path, const std::optional<QString>& threadId = std::nullopt) const;
  // A path a caller of another account may be given: a regular file inside the room's share
  // folder or landed here by /upload.
  bool reachableForMember(const QString& path, const ChatThread* room) const;
  void noteUploadLanded(const QString& path);
  AttachGate& gate() const;
  void clear();

 signals:
  void transfersChanged();

 private:
  int transferCount() const { return static_cast<int>(_transfers.size()); }
  QCoro::Task<std::optional<QString>> roomDir(QString threadId, bool recording);
  // An upload's two calls: the gate (its token), then the file (the host's path for it).
  struct UploadCall;
  QCoro::Task<std::optional<QString>> _uploadGate(UploadCall call);
  QCoro::Task<QString> _uploadFile(UploadCall call, std::optional<QString> token);
  void notify() { emit transfersChanged(); }
  void log(const QString& line) const;
  int64_t nowMs() const;

  ChatService& svc_;
  const ChatEnv& env_;
  std::vector<std::shared_ptr<AttachmentTransfer>> _transfers;
  int64_t _lastTransferTick = 0;
  QTimer _transferTimer;
  std::map<QString, QString> _attachmentCache;
  std::map<QString, std::shared_ptr<DownloadWait>> _downloads;
  std::set<QString> _landedUploads;  // canonical paths
};

}  // namespace torvane::app::chat
