#pragma once
// Rules for a folder picked as a backup root: refused system folders, whole volumes that get a
// warning, display and default names. Pure text rules, except listDrives.
#include <QString>
#include <QStringList>
#include <functional>

namespace torvane::app {

struct FolderVerdict {
  QString kind;  // "ok", "volumeRoot" or "systemRoot"
  QString title;
  QString body;
};

const FolderVerdict& okVerdict();

// Backslashes to "/", trailing "/" dropped (but "/" stays).
QString normFolderPath(const QString& path);
bool isVolumeRoot(const QString& path);
QString sanitizeName(const QString& name);
// A volume as the user reads it; the system disk is named in the UI language.
QString driveDisplayName(const QString& path);
// A root's stored name as shown: the system disk's default name in the UI language.
QString shownRootName(const QString& name);
QString defaultRootName(const QString& path);
FolderVerdict judgeFolder(const QString& path);

// The volumes to offer: drive letters A: to Z: that exist as folders (none here), then "/" and
// the removable and mounted volumes listed in `mountInfo` (the text of /proc/self/mountinfo).
QStringList listDrives();
QStringList listDrivesFrom(const QString& mountInfo, const std::function<bool(const QString&)>& isDir);

}  // namespace torvane::app
