/*
 * Works out the figures and texts of a transfer's card and derives cache file names. Bytes enter
 * through advance, which keeps a running count and a smoothed rate; remaining and fraction read
 * those two, and the formatters turn the results into Korean text. For the cache,
 * AttachmentKey::of splits an attachment's text into key and name, and attachmentCacheName hashes
 * the key.
 */
#include "app/chat/attachments/attachment_transfer.h"

#include <QElapsedTimer>
#include <cmath>

#include "app/chat/attachments/attach_gate.h"
#include "app/chat/share_ref.h"

namespace torvane::app::chat {

namespace {
int64_t monotonicMs() {
  static QElapsedTimer t = [] {
    QElapsedTimer e;
    e.start();
    return e;
  }();
  return t.elapsed();
}
}  // namespace

void AttachmentTransfer::advance(int64_t bytes) {
  done += bytes;
  const int64_t now = clock ? clock() : monotonicMs();
  // The first call only sets the starting point, so its own bytes never count toward the rate.
  if (!rateAt) {
    rateAt = now;
    rateBase = done;
    return;
  }
  const int64_t elapsed = now - *rateAt;
  if (elapsed < 500) return;
  const double sample = static_cast<double>(done - rateBase) * 1000.0 / static_cast<double>(elapsed);
  // With a rate of 1000 and 1000 bytes in 500 ms, the sample is 2000 and the new rate 0.6 * 1000 +
  // 0.4 * 2000 = 1400. A zero rate takes the sample whole.
  rate = rate > 0 ? 0.6 * rate + 0.4 * sample : sample;
  rateAt = now;
  rateBase = done;
}

std::optional<std::chrono::seconds> AttachmentTransfer::remaining() const {
  // Until a total and a first rate exist there is no estimate, which also keeps the division below
  // away from zero.
  if (total <= 0 || rate <= 0) return std::nullopt;
  const int64_t left = total - done;
  if (left < 1) return std::chrono::seconds(0);
  return std::chrono::seconds(std::llround(static_cast<double>(left) / rate));
}

double AttachmentTransfer::fraction() const {
  if (total < 1) return 0.0;
  return std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
}

QString attachment_transfer::formatTransferEta(std::chrono::seconds d) {
  const int64_t s = d.count();
  if (s < 60) return QStringLiteral("약 %1초").arg(s);
  if (s >= 3600) return QStringLiteral("약 %1시간").arg(QString::number(static_cast<double>(s) / 3600.0, 'f', 1));
  return QStringLiteral("약 %1분").arg(std::llround(static_cast<double>(s) / 60.0));
}

QString attachment_transfer::formatTransferRate(double bytesPerSecond) {
  // Written as a negation so that NaN gives empty text too.
  if (!(bytesPerSecond > 0)) return {};
  return formatGateBytes(std::llround(bytesPerSecond)) + QStringLiteral("/s");
}

QString attachment_transfer::fnv1a64Hex(const QByteArray& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return QStringLiteral("%1%2")
      .arg(static_cast<quint32>(h >> 32), 8, 16, QLatin1Char('0'))
      .arg(static_cast<quint32>(h & 0xffffffffu), 8, 16, QLatin1Char('0'));
}

QString lastPathSegment(const QString& path) {
  const qsizetype at = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return at < 0 ? path : path.mid(at + 1);
}

AttachmentKey AttachmentKey::of(const QString& attachment) {
  if (const auto ref = ShareRef::parse(attachment)) return {ref->uri(), ref->name()};
  return {attachment, lastPathSegment(attachment)};
}

QString attachmentCacheName(const QString& key, const QString& name) {
  return attachment_transfer::fnv1a64Hex(key.toUtf8()) + QLatin1Char('-') + name;
}

}  // namespace torvane::app::chat
