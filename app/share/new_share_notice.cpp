/*
 * Keeps the set of already announced virtual ids as text in the support folder. Saving goes
 * through seenSharesText and loading through parseSeenShares, so the two must agree on the format.
 */
#include "app/share/new_share_notice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>

#include "app/core/support_dir.h"

namespace torvane::app {

namespace {

std::optional<QString> seenFile() {
  std::optional<QString> dir = supportDir();
  if (!dir || dir->isEmpty()) return std::nullopt;
  return QDir(*dir).filePath(QString::fromLatin1(kSeenSharesFile));
}

}  // namespace

QByteArray seenSharesText(const VidSet& vids) {
  QByteArray out;
  for (size_t i = 0; i < vids.size(); ++i) {
    if (i) out += '\n';
    out += QByteArray::number(static_cast<qlonglong>(vids.items()[i]));
  }
  return out;
}

VidSet parseSeenShares(const QByteArray& text) {
  VidSet out;
  // Accepts the three usual line ends, with \r\n tried first so that it counts as one break.
  static const QRegularExpression kBreak(QStringLiteral("\r\n|\r|\n"));
  for (const QString& line : QString::fromUtf8(text).split(kBreak)) {
    bool ok = false;
    const qlonglong v = line.trimmed().toLongLong(&ok);
    // Empty lines and lines that are no 64-bit number are skipped, and the rest still loads.
    if (ok) out.insert(v);
  }
  return out;
}

QCoro::Task<std::optional<VidSet>> loadSeenSharedVids() {
  const std::optional<QString> path = seenFile();
  if (!path || !QFileInfo::exists(*path)) co_return std::nullopt;
  QFile f(*path);
  if (!f.open(QIODevice::ReadOnly)) co_return VidSet{};
  co_return parseSeenShares(f.readAll());
}

QCoro::Task<void> saveSeenSharedVids(VidSet vids) {
  const std::optional<QString> path = seenFile();
  if (!path) co_return;
  const QByteArray text = seenSharesText(vids);
  // QSaveFile writes to a temporary file and replaces the target at commit, so a short write can
  // be dropped.
  QSaveFile f(*path);
  if (!f.open(QIODevice::WriteOnly)) co_return;
  if (f.write(text) != text.size()) {
    f.cancelWriting();
    co_return;
  }
  f.commit();
}

}  // namespace torvane::app
