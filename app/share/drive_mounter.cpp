/*
 * Names mount folders, finds a share inside a mounted device and lists a device's shares.
 * mountShare builds on the virtual mount() and mounts(), which a platform's subclass supplies.
 */
#include "app/share/drive_mounter.h"

#include "app/core/app_error.h"

namespace torvane::app {

QString driveLabelFor(const QString& deviceName, const std::optional<QString>& email) {
  const QString local = email.value_or(QString()).section(QLatin1Char('@'), 0, 0).trimmed();
  return local.isEmpty() ? deviceName : local + QChar(0x00B7) + deviceName;
}

// Replacing comes before stripping: "../a" becomes ".._a", then "_a".
QString safeFolderName(const QString& label) {
  QString out;
  for (const QChar c : label) {
    if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control ||
        c.category() == QChar::Other_Format)
      out += QLatin1Char('_');
    else
      out += c;
  }
  while (!out.isEmpty() && (out[0] == QLatin1Char('.') || out[0] == QLatin1Char('-') || out[0].isSpace()))
    out.remove(0, 1);
  out = out.trimmed();
  return out.isEmpty() ? QStringLiteral("device") : out;
}

// mount() reports no folder on success, so the mount table is read afterwards and searched by
// host. The share's path is joined on without checking that it exists.
QCoro::Task<ShareMount> DriveMounter::mountShare(QString host, QString share, QString label) {
  const std::optional<QString> error = co_await mount(host, std::move(label));
  if (error) co_return ShareMount{std::nullopt, *error};
  const std::vector<DavMount> now = co_await mounts();
  for (const DavMount& m : now)
    if (m.host == host) co_return ShareMount{m.folder + QLatin1Char('/') + share, QString()};
  co_return ShareMount{std::nullopt, QStringLiteral("the mount did not report a folder")};
}

ShareListLimits remoteShareLimits() {
  ShareListLimits l;
  l.headersMs = 4000 + 6000;
  l.totalMs = 4000 + 6000;
  return l;
}

// Just an AppError leads to the second attempt; an answer with another status ends the loop at
// once with an empty list.
QCoro::Task<std::optional<QStringList>> remoteShares(QString host, ShareListLimits limits) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      const ShareListing got = co_await BackupEngine::propfindShares(host, limits);
      co_return got.status == 207 ? got.names : QStringList();
    } catch (const AppError&) {
      if (attempt == 1) co_return std::nullopt;  // no listing: the caller says so
    }
  }
  co_return std::nullopt;
}

}  // namespace torvane::app
