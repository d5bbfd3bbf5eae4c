/*
 * Decides whether a folder is fine to back up, a whole volume or a system folder, names backup
 * roots, and lists the drives present. normFolderPath first brings paths to one form, with forward
 * slashes and no trailing one, and the private checks rely on that form. The judgement uses the
 * path's text alone; only listDrives reads the disk. Names come in two kinds: the stored one, the
 * same in every language, and the shown one, which shownRootName translates for the system disk.
 */
#include "app/share/backup_folder_rules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "app/core/i18n.h"

namespace torvane::app {

namespace {

// Takes exactly two characters, so "C:" passes and "C:/data" does not; "C:\" passes only after
// normFolderPath has cut it to "C:".
bool isDriveLetter(const QString& n) {
  if (n.size() != 2 || n[1] != QLatin1Char(':')) return false;
  const char16_t c = n[0].unicode();
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// A mounted volume on Linux: /mnt/<name>, /media/<name>, /media/<user>/<name>,
// /run/media/<user>/<name>. `name` receives the volume's own name.
bool isLinuxVolume(const QStringList& parts, QString* name) {
  // parts[0] is the empty text before the leading "/".
  const qsizetype n = parts.size();
  // The counts include the empty first part: "/mnt/usb" splits into 3 and "/run/media/user/usb"
  // into 5. That first part is not checked here, so callers must make sure that it is empty.
  bool hit = false;
  if (n == 3 && (parts[1] == QLatin1String("mnt") || parts[1] == QLatin1String("media"))) hit = true;
  if (n == 4 && parts[1] == QLatin1String("media")) hit = true;
  if (n == 5 && parts[1] == QLatin1String("run") && parts[2] == QLatin1String("media")) hit = true;
  if (!hit || parts.back().isEmpty()) return false;
  // isVolumeRoot only wants the yes or no and passes null.
  if (name) *name = parts.back();
  return true;
}

// Folders the system itself manages: never backed up.
bool isLinuxSystemFolder(const QString& n) {
  static const char* const kRoots[] = {"/proc", "/sys",  "/dev", "/run",   "/boot",  "/usr",       "/etc",
                                       "/bin",  "/sbin", "/lib", "/lib32", "/lib64", "/lost+found"};
  // Removable disks are mounted below /run/media, and the "/run" entry would otherwise refuse
  // them. "/run/media" itself still counts as a system folder.
  if (n.startsWith(QLatin1String("/run/media/"))) return false;
  for (const char* r : kRoots) {
    const QString root = QLatin1String(r);
    // The added slash keeps a mere common beginning from matching: "/usr/lib" is a system folder,
    // "/usrdata" is not.
    if (n == root || n.startsWith(root + QLatin1Char('/'))) return true;
  }
  return false;
}

// Expects the normalised form. "C:/Windows" has 10 characters, so a longer path matches only with
// a slash at index 10: "C:/Windows/Temp" does, "C:/WindowsOld" does not.
bool isWindowsSystemFolder(const QString& n) {
  if (n.size() < 10 || !isDriveLetter(n.left(2))) return false;
  if (n.mid(2, 8) != QLatin1String("/Windows")) return false;
  return n.size() == 10 || n[10] == QLatin1Char('/');
}

QString systemRootTitle() {
  // The texts go in a fixed order: Korean, English, then Simplified Chinese, Traditional Chinese
  // and Japanese. The other calls here keep it too, and a swapped text would show up in the wrong
  // language.
  return i18n::tr(QStringLiteral("이 폴더는 백업할 수 없습니다"), QStringLiteral("This folder cannot be backed up"),
                  {QStringLiteral("无法备份此文件夹"), QStringLiteral("無法備份此資料夾"),
                   QStringLiteral("このフォルダはバックアップできません")});
}

// The flag follows the form of the judged path, not the system the app runs on; judgeFolder works
// it out.
QString systemRootBody(bool windows) {
  if (!windows) {
    return i18n::tr(
        QStringLiteral(
            "운영체제(Linux)가 관리하는 시스템 폴더입니다. 백업본으로 복구에 쓸 수 없고, 파일 수만 늘어납니다."),
        QStringLiteral("This is a system folder managed by the operating system (Linux). Its backup cannot be used "
                       "for recovery and only inflates the file count."),
        {QStringLiteral("这是操作系统 (Linux) 管理的系统文件夹。其备份无法用于恢复，只会增加文件数量。"),
         QStringLiteral("這是作業系統 (Linux) 管理的系統資料夾。其備份無法用於復原，只會增加檔案數量。"),
         QStringLiteral(
             "OS (Linux) が管理するシステムフォルダです。バックアップしても復旧には使えず、ファイル数だけが増えます。")});
  }
  return i18n::tr(
      QStringLiteral("Windows가 관리하는 시스템 폴더입니다. 백업본으로 복구에 쓸 수 없고, 파일 수만 늘어납니다."),
      QStringLiteral("This is a system folder managed by Windows. Its backup cannot be used for recovery and only "
                     "inflates the file count."),
      {QStringLiteral("这是 Windows 管理的系统文件夹。其备份无法用于恢复，只会增加文件数量。"),
       QStringLiteral("這是 Windows 管理的系統資料夾。其備份無法用於復原，只會增加檔案數量。"),
       QStringLiteral(
           "Windows が管理するシステムフォルダです。バックアップしても復旧には使えず、ファイル数だけが増えます。")});
}

QString volumeRootTitle() {
  return i18n::tr(QStringLiteral("드라이브 전체를 백업합니다"), QStringLiteral("Backing up the entire drive"),
                  {QStringLiteral("将备份整个驱动器"), QStringLiteral("將備份整個磁碟機"),
                   QStringLiteral("ドライブ全体をバックアップします")});
}

QString volumeRootBody(const QString& drive, bool windows) {
  // What the backup leaves out of a volume by itself: Windows' folders on a drive, the system's
  // own folders of "/" and each file system's lost+found here.
  const QString skipped =
      windows
          ? i18n::tr(QStringLiteral("Windows·복구 영역 같은 OS 폴더와 휴지통은 자동으로 빠집니다."),
                     QStringLiteral("OS folders like Windows and recovery areas, and the recycle bin, are "
                                    "excluded automatically."),
                     {QStringLiteral("Windows、恢复分区等系统文件夹和回收站会自动排除。"),
                      QStringLiteral("Windows、復原分割區等系統資料夾和資源回收筒會自動排除。"),
                      QStringLiteral("Windows・回復領域などの OS フォルダとごみ箱は自動的に除外されます。")})
          : i18n::tr(QStringLiteral("/proc·/sys·/usr 같은 OS 폴더와 lost+found는 자동으로 빠집니다."),
                     QStringLiteral("OS folders like /proc, /sys and /usr, and lost+found, are excluded "
                                    "automatically."),
                     {QStringLiteral("/proc、/sys、/usr 等系统文件夹和 lost+found 会自动排除。"),
                      QStringLiteral("/proc、/sys、/usr 等系統資料夾和 lost+found 會自動排除。"),
                      QStringLiteral("/proc・/sys・/usr などの OS フォルダと lost+found は自動的に除外されます。")});
  // The drive's name is joined in separately for each language, because its place in the sentence
  // differs: English has words before it, the others begin with it.
  return i18n::tr(
             drive + QStringLiteral(" 안의 모든 폴더가 대상이 됩니다. 파일이 많으면 첫 백업에 오래 걸리고, 대상 기기의 "
                                    "저장 공간도 그만큼 필요합니다."),
             QStringLiteral("Every folder in ") + drive +
                 QStringLiteral(" becomes a backup target. With many files the first backup takes a long time, and "
                                "the target device needs matching storage."),
             {drive + QStringLiteral(
                          " 中的所有文件夹都将成为备份对象。文件多时首次备份耗时较长，目标设备也需要相应的存储空间。"),
              drive + QStringLiteral(
                          " 中的所有資料夾都將成為備份對象。檔案多時首次備份耗時較長，目標裝置也需要相應的儲存空間。"),
              drive + QStringLiteral(
                          " 内のすべてのフォルダが対象になります。ファイルが多いと初回バックアップに時間がかかり、"
                          "対象機器にも相応の空き容量が必要です。")}) +
         QStringLiteral("\n\n") + skipped;
}

}  // namespace

// One shared verdict that lives until the program ends, so the reference stays valid; its texts
// are empty because there is nothing to warn about.
const FolderVerdict& okVerdict() {
  static const FolderVerdict kOk{QStringLiteral("ok"), {}, {}};
  return kOk;
}

// Turns "C:\Data\" into "C:/Data" and "C:\" into "C:". The size test in the loop leaves a lone "/"
// standing, so the root does not become an empty path.
QString normFolderPath(const QString& path) {
  QString n = path;
  n.replace(QLatin1Char('\\'), QLatin1Char('/'));
  while (n.size() > 1 && n.endsWith(QLatin1Char('/'))) n.chop(1);
  return n;
}

bool isVolumeRoot(const QString& path) {
  const QString n = normFolderPath(path);
  // An empty path counts as the root, and volumeName treats it the same way.
  if (n.isEmpty() || n == QLatin1String("/")) return true;
  if (isDriveLetter(n)) return true;
  const QStringList parts = n.split(QLatin1Char('/'));
  if (parts.size() == 3 && parts[0].isEmpty() && parts[1] == QLatin1String("Volumes")) return true;
  // Without the test of the first part, a relative path such as "x/mnt/usb" would pass as a
  // volume.
  return parts[0].isEmpty() && isLinuxVolume(parts, nullptr);
}

// Makes a name without path separators or the characters Windows forbids. Replacing comes before
// trimming: " a:b. " becomes " a_b. " and then "a_b". A name of only dots and blanks ends up empty
// and turns into "backup".
QString sanitizeName(const QString& name) {
  QString s = name;
  static const QRegularExpression kBad(QStringLiteral("[\\\\/:*?\"<>|]"));
  s.replace(kBad, QStringLiteral("_"));
  static const QRegularExpression kEdges(QStringLiteral("^[. ]+|[. ]+$"));
  s.replace(kEdges, QString());
  return s.isEmpty() ? QStringLiteral("backup") : s;
}

namespace {
// The stored name of the system disk's root.
const QString kSystemDiskName = QStringLiteral("시스템 디스크");

// Gives the stored name, which does not follow the app's language: "d:\" gives "D 드라이브" and
// "/media/user/usb" gives "usb". A path that is no volume is flattened whole, so "/home/user"
// gives "_home_user".
QString volumeName(const QString& path) {
  const QString n = normFolderPath(path);
  if (isDriveLetter(n)) return n.left(1).toUpper() + QStringLiteral(" 드라이브");
  if (n.isEmpty() || n == QLatin1String("/")) return kSystemDiskName;
  const QStringList parts = n.split(QLatin1Char('/'));
  if (parts.size() == 3 && parts[1] == QLatin1String("Volumes")) return sanitizeName(parts[2]);
  QString volume;
  if (parts[0].isEmpty() && isLinuxVolume(parts, &volume)) return sanitizeName(volume);
  return sanitizeName(n);
}

}  // namespace

QString shownRootName(const QString& name) {
  // Only an exact match with the stored system disk name is translated; other names, drive
  // letters' included, come back unchanged.
  if (name == kSystemDiskName)
    return i18n::t5("시스템 디스크", "System disk", "系统磁盘", "系統磁碟", "システムディスク");
  return name;
}

QString driveDisplayName(const QString& path) { return shownRootName(volumeName(path)); }

// Returns the untranslated name, to be passed through shownRootName for display. Below a volume it
// is the last part of the path: "/home/user/Photos/" gives "Photos".
QString defaultRootName(const QString& path) {
  if (isVolumeRoot(path)) return volumeName(path);
  const QStringList parts = normFolderPath(path).split(QLatin1Char('/'));
  for (qsizetype i = parts.size() - 1; i >= 0; --i)
    if (!parts[i].isEmpty()) return sanitizeName(parts[i]);
  return QStringLiteral("폴더");
}

FolderVerdict judgeFolder(const QString& path) {
  const QString n = normFolderPath(path);
  // A path of this system (not a drive letter's or another share's) gets this system's words.
  const bool windows = !n.startsWith(QLatin1Char('/')) || n.startsWith(QLatin1String("//"));
  if (isWindowsSystemFolder(n) || isLinuxSystemFolder(n))
    return {QStringLiteral("systemRoot"), systemRootTitle(), systemRootBody(windows)};
  // "/" gets this far because it equals none of the listed system folders, so it is judged a
  // volume and not refused as a system folder.
  if (isVolumeRoot(path))
    return {QStringLiteral("volumeRoot"), volumeRootTitle(), volumeRootBody(driveDisplayName(path), windows)};
  return okVerdict();
}

// The result runs in a fixed order: drive letters, "/", then mounted volumes as the mount table
// lists them. The disk is asked only through isDir, so the outcome depends on the two arguments
// alone.
QStringList listDrivesFrom(const QString& mountInfo, const std::function<bool(const QString&)>& isDir) {
  QStringList out;
  for (char c = 'A'; c <= 'Z'; ++c) {
    const QString drive = QString(QLatin1Char(c)) + QStringLiteral(":\\");
    if (isDir(drive)) out << drive;
  }
  if (isDir(QStringLiteral("/"))) out << QStringLiteral("/");
  // mountinfo: id, parent, major:minor, root, mount point, ...; octal escapes for blanks.
  for (const QString& line : mountInfo.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const QStringList f = line.split(QLatin1Char(' '));
    // The mount point is the fifth field; a shorter line has none and is skipped.
    if (f.size() < 5) continue;
    QString point = f[4];
    point.replace(QStringLiteral("\\040"), QStringLiteral(" "));
    point.replace(QStringLiteral("\\011"), QStringLiteral("\t"));
    // The backslash is decoded last. A folder whose name really contains "\040" is listed as
    // "\134040", and decoding the backslash first would let the blank's rule change it again.
    point.replace(QStringLiteral("\\134"), QStringLiteral("\\"));
    // "/" was dealt with above, and a mount point can occur on several lines when one mount covers
    // another. System mounts such as "/proc" fail isVolumeRoot.
    if (point == QLatin1String("/") || !isVolumeRoot(point) || out.contains(point)) continue;
    if (isDir(point)) out << point;
  }
  return out;
}

QStringList listDrives() {
  QString info;
  QFile f(QStringLiteral("/proc/self/mountinfo"));
  // If the mount table cannot be opened, info stays empty and the list can still hold "/".
  if (f.open(QIODevice::ReadOnly)) info = QString::fromUtf8(f.readAll());
  // Drive letters are no absolute paths here, so they are never found.
  return listDrivesFrom(info, [](const QString& p) { return QDir::isAbsolutePath(p) && QFileInfo(p).isDir(); });
}

}  // namespace torvane::app
