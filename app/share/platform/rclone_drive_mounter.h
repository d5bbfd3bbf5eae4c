#pragma once
// The Linux layer of the drive commands: `rclone mount` of a device's WebDAV root on a folder
// under a base folder, run as its own process so that it outlives the app; the mounts read back
// from the mount table (fuse.rclone lines whose source is "torvane:<host>@9800"); `fusermount3
// -u` to unmount. Mounts and unmounts run one at a time. Each device has its own rclone cache
// folder, and an unmount first waits for the files written here to be sent: rclone ends with the
// unmount and would leave them in its cache.
#include <QString>
#include <QUrl>
#include <deque>
#include <functional>

#include "app/share/drive_mounter.h"

namespace torvane::app {

class OnceWakeup;

struct RcloneMounterEnv {
  QString baseFolder;  // empty: "Torvane" in the home folder
  QString rclone = QStringLiteral("rclone");
  QString fusermount = QStringLiteral("fusermount3");
  QString mountinfo = QStringLiteral("/proc/self/mountinfo");
  std::function<void(QUrl)> open;  // empty: QDesktopServices
  int commandMs = 60000;           // the most a command may take
  QString cacheBase;               // empty: "torvane/mounts" in the user's cache folder
  int uploadWaitMs = 600000;       // the most an unmount waits for written files to be sent
  int uploadPollMs = 200;
};

// "torvane:<host>@9800", the source a mount carries.
QString davDeviceName(const QString& host);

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

 private:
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
