// Server paths of folders in mounted SMB folders, from a mountinfo table of every form; the
// drive mounter's own mounts from the same table.
#include <gtest/gtest.h>

#include <fstream>

#include "app/share/net_drive.h"
#include "app/share/platform/rclone_drive_mounter.h"
#include "app/tests/support/app_test_support.h"
#include "common/testing/temp_dir.h"

using namespace torvane::app;

namespace {

const char* kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:40 / /mnt/nas rw,relatime shared:5 - cifs //nas/docs rw,vers=3.1.1\n"
    "31 22 0:41 / /mnt/sub rw - smb3 //nas/docs/team/ rw\n"
    "32 30 8:2 / /mnt/nas/usb rw - ext4 /dev/sdb1 rw\n"
    "33 22 0:42 / /home/ann/smb rw,nosuid - fuse.smbnetfs smbnetfs rw,user_id=1000\n"
    "34 22 0:43 / /run/user/1000/gvfs rw,nosuid - fuse.gvfsd-fuse gvfsd-fuse rw,user_id=1000\n"
    "35 22 0:44 / /mnt/my\\040nas rw - cifs //nas/my\\040docs rw\n"
    "not a mountinfo line\n";

}  // namespace

TEST(NetDrive, MountinfoLines) {
  const auto m = parseMountinfo(kMountinfo);
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[1].mountPoint.toStdString(), "/mnt/nas");
  EXPECT_EQ(m[1].fsType.toStdString(), "cifs");
  EXPECT_EQ(m[1].source.toStdString(), "//nas/docs");
  EXPECT_EQ(m[6].mountPoint.toStdString(), "/mnt/my nas");
  EXPECT_EQ(m[6].source.toStdString(), "//nas/my docs");
}

TEST(NetDrive, ResolvesEachMountForm) {
  const auto m = parseMountinfo(kMountinfo);
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/mnt/nas/a/b", "\\\\nas\\docs\\a\\b"},
      {"  /mnt/nas/a/  ", "\\\\nas\\docs\\a"},
      {"/mnt/nas", "\\\\nas\\docs"},
      {"/mnt/nas/", "\\\\nas\\docs"},
      {"/mnt/nasx/a", "/mnt/nasx/a"},            // a sibling, not inside the mount
      {"/mnt/nas/usb/x", "/mnt/nas/usb/x"},      // a local disk mounted inside it
      {"/mnt/sub", "\\\\nas\\docs\\team\\"},     // the remote name alone keeps its ending
      {"/mnt/sub/x", "\\\\nas\\docs\\team\\x"},  // ...and loses it when a rest follows
      {"/home/ann/smb/nas/docs/x y", "\\\\nas\\docs\\x y"},
      {"/home/ann/smb/nas/docs", "\\\\nas\\docs"},
      {"/home/ann/smb/nas", "/home/ann/smb/nas"},  // a server, no share yet
      {"/run/user/1000/gvfs/smb-share:server=nas,share=docs,user=ann/p", "\\\\nas\\docs\\p"},
      {"/run/user/1000/gvfs/smb-share:server=nas,share=my%20docs", "\\\\nas\\my docs"},
      {"/run/user/1000/gvfs/sftp:host=nas/p", "/run/user/1000/gvfs/sftp:host=nas/p"},
      {"/mnt/my nas/q", "\\\\nas\\my docs\\q"},
      {"/home/ann/work", "/home/ann/work"},
      {"  relative/x ", "relative/x"},
      {"\\\\nas\\docs\\x", "\\\\nas\\docs\\x"},
      {"", ""},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveNetworkDrive(c.in, m).toStdString(), c.out) << c.in;
}

TEST(NetDrive, ReadsTheRunningSystemsTable) {
  EXPECT_FALSE(readMountinfo().empty());
  EXPECT_TRUE(readMountinfo("/nonexistent/mountinfo").empty());
  EXPECT_EQ(resolveNetworkDrive(" /tmp ").toStdString(), "/tmp");
}

// Other users' mounts and another base folder's are in the same table: the mounter's own are
// the device mounts on folders of its base folder.
TEST(NetDrive, TheMounterKeepsToItsBaseFolder) {
  torvane::testing::TempDir tmp("mounter-base");
  const std::string table = tmp.path() + "/mountinfo";
  std::ofstream(table) << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                          "40 22 0:50 / /home/ann/Torvane/B-PC rw - fuse.rclone torvane:100.64.0.2@9800 rw\n"
                          "41 22 0:51 / /home/bob/Torvane/B-PC rw - fuse.rclone torvane:100.64.0.3@9800 rw\n"
                          "42 22 0:52 / /home/ann/Torvane/B-PC/in rw - fuse.rclone torvane:100.64.0.4@9800 rw\n"
                          "43 22 0:53 / /home/ann/Torvane/Docs rw - fuse.rclone torvane:100.64.0.2@9800/Docs rw\n"
                          "44 22 0:54 / /home/ann/Torvane2/C rw - fuse.rclone torvane:100.64.0.5@9800 rw\n"
                          "45 22 0:55 / /home/ann/Torvane/My\\040PC rw - fuse.rclone torvane:100.64.0.6@9800 rw\n";
  torvane::app::RcloneMounterEnv env;
  env.baseFolder = QStringLiteral("/home/ann/Torvane/");
  env.mountinfo = QString::fromStdString(table);
  torvane::app::RcloneDriveMounter m(env);
  const std::vector<torvane::app::DavMount> mine = torvane::testing::runTask(m.mounts());
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].host.toStdString(), "100.64.0.2");
  EXPECT_EQ(mine[0].folder.toStdString(), "/home/ann/Torvane/B-PC");
  EXPECT_EQ(mine[1].host.toStdString(), "100.64.0.6");
  EXPECT_EQ(mine[1].folder.toStdString(), "/home/ann/Torvane/My PC");
  // Someone else's mount of the same device leaves it to be mounted here; an unmount of it
  // runs nothing.
  EXPECT_EQ(torvane::testing::runTask(m.unmount(QStringLiteral("100.64.0.3"))), std::nullopt);
  EXPECT_EQ(torvane::testing::runTask(m.open(QStringLiteral("100.64.0.3"))).value_or(QString()).toStdString(),
            "Not mounted: 100.64.0.3");
}
