#pragma once
// One attachment upload or download in progress: bytes, smoothed rate, time left, the user's
// cancel and the retry of a failed upload; the texts of its card; the cache file names.
#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

namespace torvane::app::chat {

enum class AttachmentTransferState { running, waitingApproval, failed };

class TransferCancelled : public std::runtime_error {
 public:
  TransferCancelled() : std::runtime_error("transfer cancelled") {}
};

struct AttachmentTransfer {
  AttachmentTransfer() = default;
  AttachmentTransfer(QString id_, QString name_, QString threadId_, int64_t total_, bool upload_, int index_ = 1,
                     int count_ = 1)
      : id(std::move(id_)),
        name(std::move(name_)),
        threadId(std::move(threadId_)),
        total(total_),
        upload(upload_),
        index(index_),
        count(count_) {}

  QString id;
  QString name;
  QString threadId;
  int64_t total = 0;
  bool upload = false;
  int index = 1;
  int count = 1;
  int64_t done = 0;
  AttachmentTransferState state = AttachmentTransferState::running;
  std::optional<QString> error;
  bool cancelRequested = false;
  std::optional<int64_t> rateAt;  // milliseconds of the clock below
  int64_t rateBase = 0;
  double rate = 0;
  std::function<void()> retry;
  // Monotonic milliseconds; tests set their own.
  std::function<int64_t()> clock;

  void advance(int64_t bytes);
  std::optional<std::chrono::seconds> remaining() const;
  double fraction() const;
};

namespace attachment_transfer {
QString formatTransferEta(std::chrono::seconds d);
QString formatTransferRate(double bytesPerSecond);
// 64-bit FNV-1a of the bytes, as 16 lower-case hexadecimal digits.
QString fnv1a64Hex(const QByteArray& bytes);
}  // namespace attachment_transfer
using attachment_transfer::formatTransferEta;
using attachment_transfer::formatTransferRate;

// The attachment's cache key and file name: a share reference's uri and file name, else the
// text itself and its last path segment.
struct AttachmentKey {
  QString key;
  QString name;
  static AttachmentKey of(const QString& attachment);
};
// hash(key) + "-" + name.
QString attachmentCacheName(const QString& key, const QString& name);
// The text after the last "\" or "/".
QString lastPathSegment(const QString& path);

}  // namespace torvane::app::chat
