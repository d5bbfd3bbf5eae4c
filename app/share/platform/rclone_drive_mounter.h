#pragma once
// The Linux layer of the drive commands: `rclone mount` of a device's WebDAV root on a folder
// under a base folder, run as its own process so that it outlives the app; the mounts read back
// from the mount table (fuse.rclone lines whose source is "torvane:<host>@9800"); `fusermount3
// -u` to unmount. Only mounts on folders of the base folder are its own. Mounts and unmounts run one at a time. Each device has its own rclone cache
// folder, and an unmount first waits for the files written here to be sent: rclone ends with the
// unmount and would leave them in its cache.
#include <QString>
#include <QUrl>
#include <deque>
#include <functional>

#include "app/share/drive_mounter.h"

namespace torvane::app {

class OnceWakeup;
struct MountEntry;

struct RcloneMounterEnv {
  QString baseFolder;  // empty: "Torvane" in the home folder
  QString rclone = QStringLiteral("rclone");
  QString fusermount = QStringLiteral("fusermount3");
  QString fuseDevice = QStringLiteral("/dev/fuse");
  QString mountinfo = QStringLiteral("/proc/self/mountinfo");
  std::function<void(QUrl)> open;  // empty: QDesktopServices
  int commandMs = 60000;           // the most a command may take
  QString cacheBase;               // empty: "torvane/mounts" in the user's cache folder
  int uploadWaitMs = 600000;       // the most an unmount waits for written files to be sent
  int uploadPollMs = 200;
};

// Why a mount cannot work here before rclone is asked (no FUSE device, one this user cannot
// open, no fusermount3), with what to do; empty when nothing stands in the way.
QString fuseProblem(const RcloneMounterEnv& env);
// The reason a failed `rclone mount` wrote to its log (its own words and what to do), or empty
// while the log shows no fatal error.
QString rcloneMountFailure(const QString& log);

// "torvane:<host>@9800", the source a mount carries.
QString davDeviceName(const QString& host);
// "torvane:<host>@9800/<share>", the source of one share's mount (not a device mount: `mounts`
// leaves it out).
QString davShareDeviceName(const QString& host, const QString& share);

class RcloneDriveMounter : public DriveMounter {
 public:
  explicit RcloneDriveMounter(RcloneMounterEnv env = {});
  QString baseFolder() const { return env_.baseFolder; }
  // rclone's cache folder for `host`'s mount.
  QString cacheFolder(const QString& host) const;
  // Files written into `host`'s mount and not yet sent (the cache's dirty items).
  QCoro::Task<int> unsentFiles(QString host) const;

  QCoro::Task<std::vector<DavMount>> mounts() override;
  QCoro::Task<std::optional<QString>> mount(QString host, QString label) override;
  QCoro::Task<std::optional<QString>> unmount(QString host) override;
  QCoro::Task<std::optional<QString>> open(QString host) override;
  // The share alone, from its own address (a share of the app's is not on the root list).
  QCoro::Task<ShareMount> mountShare(QString host, QString share, QString label) override;

 private:
  // rclone mounts `url` on `folder` with `devname` as its source; an error text on failure.
  QCoro::Task<std::optional<QString>> runMount(QString devname, QString url, QString cacheKey, QString folder);
  bool listed(const QString& devname, const QString& folder) const;
  // The mount table's rclone mounts on folders of the base folder: other users' mounts and
  // those of another base folder are not this mounter's.
  std::vector<MountEntry> ownMounts() const;
  std::vector<DavMount> mountedNow() const;
  QString freeFolder(const QString& label) const;
  QCoro::Task<void> uploadsSent(QString host);
  QCoro::Task<void> lock();
  void unlock();

  RcloneMounterEnv env_;
  bool locked_ = false;
  std::deque<OnceWakeup*> waiting_;
};

}  // namespace torvane::app
