#pragma once
// Turns a path inside a mounted SMB folder into the server path (\\server\share\...) that the
// service attaches itself; other paths come back trimmed.
#include <QByteArray>
#include <QString>
#include <vector>

namespace torvane::app {

// One line of /proc/self/mountinfo: where it is mounted, its file system type and its source.
struct MountEntry {
  QString mountPoint;
  QString fsType;
  QString source;
};

// Lines that do not parse are skipped; octal escapes (\040 ...) are decoded.
std::vector<MountEntry> parseMountinfo(const QByteArray& text);
std::vector<MountEntry> readMountinfo(const QString& file = QStringLiteral("/proc/self/mountinfo"));

// Never fails: anything it cannot resolve yields the trimmed input.
QString resolveNetworkDrive(const QString& path, const std::vector<MountEntry>& mounts);
QString resolveNetworkDrive(const QString& path);

}  // namespace torvane::app
