#pragma once
// Another device's shares as a folder here: the mount commands behind an interface (the
// platform's layer lives in platform/), the folder naming, and the listing of a device's shares.
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "app/share/backup_engine.h"

namespace torvane::app {

// The e-mail's part before its first "@", trimmed, "·" and the device name; or the device name
// alone when that part is empty.
QString driveLabelFor(const QString& deviceName, const std::optional<QString>& email);
// A folder name from a label that may come from another account: no "/" or "\", no control
// characters, no leading "." or "-"; "device" when nothing is left.
QString safeFolderName(const QString& label);

// A device's WebDAV root mounted here.
struct DavMount {
  QString host;
  QString folder;
};

// One share of a device mounted here: its folder, or why not.
struct ShareMount {
  std::optional<QString> folder;
  QString error;
};

class DriveMounter {
 public:
  virtual ~DriveMounter() = default;
  // What is mounted now (from the system's mount table); empty on any failure.
  virtual QCoro::Task<std::vector<DavMount>> mounts() = 0;
  // Mounts `host`'s root on a folder named after `label`; an error text on failure. A mount
  // counts only when the tool succeeded and the system lists it.
  virtual QCoro::Task<std::optional<QString>> mount(QString host, QString label) = 0;
  // Unmounts `host`'s root; nothing mounted counts as done. An error text when it stays mounted.
  virtual QCoro::Task<std::optional<QString>> unmount(QString host) = 0;
  // Hands the mounted folder to the file manager; an error text when there is none.
  virtual QCoro::Task<std::optional<QString>> open(QString host) = 0;
  // Mounts `share` of `host` on a folder named after `label`, also a share the root does not
  // list. Here: the root mounted and the share's folder in it, for mounters whose root shows
  // every share.
  virtual QCoro::Task<ShareMount> mountShare(QString host, QString share, QString label);
};

// The listing limits of the mount list: 4 s to connect, 6 s more for the answer, 1 MiB.
ShareListLimits remoteShareLimits();
// The share names of `host` in two attempts: an answer other than 207 gives none listed, two
// failed attempts give nothing (the device did not answer).
QCoro::Task<std::optional<QStringList>> remoteShares(QString host, ShareListLimits limits = remoteShareLimits());

}  // namespace torvane::app
