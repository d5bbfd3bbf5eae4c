/*
 * Classifies devices and folder paths for the shares section and keeps no state of its own. The
 * room tests combine the caller's set of rooms with checks of the disk, so their answers can
 * change as folders come and go. Paths looked up in that set are normalised first, as its entries
 * are.
 */
#include "app/ui/shares/core/share_paths.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "app/chat/rooms/room_folder.h"

namespace torvane::app::ui {

using chat::baseName;
using chat::joinPath;
using chat::normalizePathForCompare;
using chat::parentDir;

// This device itself and devices without an overlay address are excluded. For a device from
// another account the lowest capability bit must be set: 3 passes, 2 does not.
bool isFolderPeer(const RemoteDevice& device, const QString& myOverlayIp) {
  const QString addr = device.overlayAddress();
  if (addr.isEmpty() || addr == myOverlayIp) return false;
  return !device.sharedFromAccount || (device.sharedCapabilities & 1) != 0;
}

// A device without a last-seen value counts as offline.
bool isOnlinePeer(const RemoteDevice& device) { return device.lastSeenAgoSecs && *device.lastSeenAgoSecs <= 45; }

// With rooms {"/w/a"}, a missing "/w/b" is a ghost because it shares the parent "/w", while a
// missing "/x/b" is not. An empty set yields no ghosts.
bool isGhostRoomShare(const QString& path, const RoomFolderSet& rooms) {
  if (rooms.empty() || rooms.count(normalizePathForCompare(path))) return false;
  if (QFileInfo::exists(path)) return false;
  const QString p = normalizePathForCompare(parentDir(path));
  if (p.isEmpty()) return false;
  for (const QString& r : rooms)
    if (normalizePathForCompare(parentDir(r)) == p) return true;
  return false;
}

bool isSweepableGhostShare(const QString& path, const RoomFolderSet& rooms) {
  return isGhostRoomShare(path, rooms) && chat::isTempRoomDirName(baseName(path));
}

// Looks only at the last path component, not at the disk.
bool isAccountFolderPath(const QString& path) {
  static const QRegularExpression email(QStringLiteral("^[^@\\s\\/]+@[^@\\s\\/]+\\.[A-Za-z]{2,}$"));
  return email.match(baseName(path)).hasMatch();
}

bool isRoomFolderPath(const QString& path, const std::vector<ShareFolder>& shares, const RoomFolderSet& rooms) {
  QString p = path;
  while (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\'))) p.chop(1);
  // A path of separators alone, such as "/", is empty by now.
  if (p.isEmpty()) return false;
  if (rooms.count(normalizePathForCompare(p))) return true;
  // A registered "/w/a/a-share" marks "/w/a" as a room folder even when neither exists on disk.
  // Case is ignored here.
  for (const ShareFolder& s : shares) {
    const QString q = parentDir(s.path);
    if (q.isEmpty()) continue;
    if (baseName(s.path).toLower() == baseName(q).toLower() + QStringLiteral("-share") && q.toLower() == p.toLower())
      return true;
  }
  const QFileInfo share(joinPath(p, baseName(p) + QStringLiteral("-share")));
  if (share.isDir()) return true;
  return QFileInfo(joinPath(p, QStringLiteral("main.md"))).isFile() ||
         QFileInfo(joinPath(p, QStringLiteral("방문서.md"))).isFile();
}

}  // namespace torvane::app::ui
