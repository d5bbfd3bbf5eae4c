/*
 * Maps a local path to the UNC name of the SMB share it lies on. The mount table is parsed into
 * entries, the innermost mount holding the path is picked, and the file system type decides where
 * server and share are read from: the mount source, the first folders below the mount, or a gvfs
 * folder name. Both parts are then joined with backslashes. A failure at one of these steps falls
 * back to the trimmed input.
 */
#include "app/share/net_drive.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace torvane::app {

namespace {

// Decodes into bytes first and reads UTF-8 at the end, since one character may be spread over
// several escapes.
QString unescapeField(const QByteArray& f) {
  QByteArray out;
  out.reserve(f.size());
  for (qsizetype i = 0; i < f.size(); ++i) {
    const auto isOct = [](char c) { return c >= '0' && c <= '7'; };
    // A backslash without three octal digits after it is copied as it stands; the length test
    // keeps the look-ahead inside the field.
    if (f[i] == '\\' && i + 3 < f.size() && isOct(f[i + 1]) && isOct(f[i + 2]) && isOct(f[i + 3])) {
      // For \040 this is 0<<6 | 4<<3 | 0 = 32, a space. The loop's own step then passes the
      // backslash and i += 3 the digits.
      out.append(static_cast<char>(((f[i + 1] - '0') << 6) | ((f[i + 2] - '0') << 3) | (f[i + 3] - '0')));
      i += 3;
    } else {
      out.append(f[i]);
    }
  }
  return QString::fromUtf8(out);
}

// Compares whole components: /mnt/nas holds /mnt/nas/a but not /mnt/nas2. The root is a case of
// its own, because adding a slash to it would ask for "//".
bool holds(const QString& point, const QString& path) {
  if (point == QLatin1String("/")) return path.startsWith(QLatin1Char('/'));
  return path == point || path.startsWith(point + QLatin1Char('/'));
}

struct Remote {
  QString name;  // \\server\share[...] or //server/share[...]
  QString rest;  // what follows it in the path, "/"-separated
};

// The two leading components of `rel` ("server/share/..."), or nothing.
std::optional<Remote> fromServerShare(const QString& rel) {
  const QStringList parts = rel.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (parts.size() < 2) return std::nullopt;
  // From "/nas/docs/a/b" the name is \\nas\docs and the rest "/a/b".
  Remote r{QStringLiteral("\\\\") + parts[0] + QLatin1Char('\\') + parts[1], {}};
  for (qsizetype i = 2; i < parts.size(); ++i) r.rest += QLatin1Char('/') + parts[i];
  return r;
}

// A gvfs folder "smb-share:server=nas,share=docs,user=..." and the rest after it.
std::optional<Remote> fromGvfs(const QString& rel) {
  const QStringList parts = rel.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (parts.isEmpty() || !parts[0].startsWith(QLatin1String("smb-share:"))) return std::nullopt;
  QString server, share;
  // 10 is the length of "smb-share:". Values are percent-decoded after the splits, so an encoded
  // comma or equals sign stays within its value.
  for (const QString& kv : parts[0].mid(10).split(QLatin1Char(','))) {
    const qsizetype eq = kv.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    const QString key = kv.left(eq);
    const QString value = QUrl::fromPercentEncoding(kv.mid(eq + 1).toUtf8());
    if (key == QLatin1String("server"))
      server = value;
    else if (key == QLatin1String("share"))
      share = value;
  }
  if (server.isEmpty() || share.isEmpty()) return std::nullopt;
  Remote r{QStringLiteral("\\\\") + server + QLatin1Char('\\') + share, {}};
  for (qsizetype i = 1; i < parts.size(); ++i) r.rest += QLatin1Char('/') + parts[i];
  return r;
}

// A kernel mount names the share in its source, so rel is already the rest; the two FUSE types
// serve many shares under one mount and name them in rel. Other types count as local.
std::optional<Remote> remoteOf(const MountEntry& m, const QString& rel) {
  const QString type = m.fsType;
  if (type == QLatin1String("cifs") || type == QLatin1String("smb3") || type == QLatin1String("smbfs")) {
    if (!m.source.startsWith(QLatin1String("//"))) return std::nullopt;
    return Remote{m.source, rel};
  }
  if (type == QLatin1String("fuse.smbnetfs")) return fromServerShare(rel);
  if (type.startsWith(QLatin1String("fuse.gvfsd-fuse"))) return fromGvfs(rel);
  return std::nullopt;
}

}  // namespace

std::vector<MountEntry> parseMountinfo(const QByteArray& text) {
  std::vector<MountEntry> out;
  for (const QByteArray& line : text.split('\n')) {
    // Splitting at spaces works because the table writes a space inside a name as \040.
    const QList<QByteArray> f = line.simplified().split(' ');
    // id parent dev root point options [optional...] - type source super
    const qsizetype dash = f.indexOf(QByteArray("-"), 6);
    // The number of optional fields varies, so the type is found from the "-". The search starts
    // at field 6, past the fixed ones, where a mount point called "-" cannot be mistaken for it.
    if (f.size() < 7 || dash < 0 || dash + 2 >= f.size()) continue;
    out.push_back({unescapeField(f[4]), unescapeField(f[dash + 1]), unescapeField(f[dash + 2])});
  }
  return out;
}

std::vector<MountEntry> readMountinfo(const QString& file) {
  QFile f(file);
  // An unreadable table gives an empty list, with which resolveNetworkDrive returns the path
  // trimmed.
  if (!f.open(QIODevice::ReadOnly)) return {};
  return parseMountinfo(f.readAll());
}

QString resolveNetworkDrive(const QString& path, const std::vector<MountEntry>& mounts) {
  const QString trimmed = path.trimmed();
  // Relative paths and names already in \\server form are passed through.
  if (!trimmed.startsWith(QLatin1Char('/'))) return trimmed;
  const QString clean = QDir::cleanPath(trimmed);
  // The longest mount point wins, so a local disk mounted inside a share is not taken for the
  // share. With >= the later of two entries on the same point wins, being the one mounted on top.
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts)
    if (holds(m.mountPoint, clean) && (!best || m.mountPoint.size() >= best->mountPoint.size())) best = &m;
  if (!best) return trimmed;
  // Starts with "/" or is empty when the path is the mount point itself.
  const QString rel = best->mountPoint == QLatin1String("/") ? clean : clean.mid(best->mountPoint.size());
  const std::optional<Remote> remote = remoteOf(*best, rel);
  if (!remote || remote->name.isEmpty()) return trimmed;
  QString rest = remote->rest;
  rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
  QString name = remote->name;
  name.replace(QLatin1Char('/'), QLatin1Char('\\'));
  if (rest.isEmpty() || rest == QLatin1String("\\")) return name;
  if (!rest.startsWith(QLatin1Char('\\'))) rest.prepend(QLatin1Char('\\'));
  while (name.endsWith(QLatin1Char('\\'))) name.chop(1);
  // With //nas/docs on /mnt/nas, /mnt/nas/a/b becomes \\nas\docs\a\b.
  return name + rest;
}

QString resolveNetworkDrive(const QString& path) { return resolveNetworkDrive(path, readMountinfo()); }

}  // namespace torvane::app
