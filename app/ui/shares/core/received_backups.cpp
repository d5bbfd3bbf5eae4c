/*
 * Finds device backups by walking each shared folder one or two levels deep and totalling the
 * files of each backup. scanReceivedBackups first tries a folder directly under a share as a
 * device; only when summarizeDevice rejects it are its subfolders tried, with the folder taken as
 * the account. Folders that belong to rooms are dropped before either step. The disk walks are
 * awaited, so the tasks take their arguments by value and own them across each suspension.
 */
#include "app/ui/shares/core/received_backups.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "app/chat/rooms/room_folder.h"
#include "app/core/i18n.h"
#include "app/ui/shares/core/share_add_logic.h"
#include "app/ui/shares/core/share_stats.h"

namespace torvane::app::ui {

namespace {

struct Category {
  const char* dirName;
  const char* dirNameKo;
  QString (*label)();
};

// The order here is the order of the counts in a summary. Either folder name leads to the same
// label.
const Category kCategories[] = {
    {"photo", "사진",
     [] {
       return i18n::tr(QStringLiteral("사진"), QStringLiteral("Photos"), {"照片", "相片", "写真"});
     }},
    {"video", "동영상",
     [] {
       return i18n::tr(QStringLiteral("동영상"), QStringLiteral("Videos"), {"视频", "影片", "動画"});
     }},
    {"voice", "음성녹음",
     [] {
       return i18n::tr(QStringLiteral("음성 녹음"), QStringLiteral("Voice recordings"),
                       {"语音录音", "語音錄音", "音声録音"});
     }},
    {"callrec", "통화녹음",
     [] {
       return i18n::tr(QStringLiteral("통화 녹음"), QStringLiteral("Call recordings"),
                       {"通话录音", "通話錄音", "通話録音"});
     }},
    {"docs", "문서",
     [] {
       return i18n::tr(QStringLiteral("문서"), QStringLiteral("Documents"), {"文档", "文件", "文書"});
     }},
};

// Gives full paths sorted by name. Hidden folders are included, symbolic links are not.
QStringList subfolders(const QString& dir) {
  QStringList out;
  for (const QFileInfo& fi :
       QDir(dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks, QDir::Name))
    if (!isRoomDir(fi.filePath())) out.push_back(fi.filePath());
  return out;
}

}  // namespace

// With no shares and no rooms passed, the second test rests on what the folder holds on disk.
bool isRoomDir(const QString& path) { return isRoomSharePath(path) || isRoomFolderPath(path, {}, {}); }

QCoro::Task<std::optional<DeviceBackup>> summarizeDevice(QString account, QString share, QString dir,
                                                         QStringList devices) {
  DeviceBackup b;
  b.device = chat::baseName(dir);
  if (b.device.isEmpty()) co_return std::nullopt;
  // Folders with an equal label are merged: 3 files in "photo" and 2 in "사진" become one entry of
  // 5.
  const auto add = [&b](const QString& label, const DirStats& st) {
    auto it = std::find_if(b.counts.begin(), b.counts.end(), [&](const auto& e) { return e.first == label; });
    if (it == b.counts.end()) it = b.counts.insert(b.counts.end(), {label, 0});
    it->second += st.files;
    b.bytes += st.bytes;
    if (st.newest && (!b.latest || *st.newest > *b.latest)) b.latest = st.newest;
  };
  for (const Category& c : kCategories) {
    for (const char* name : {c.dirName, c.dirNameKo}) {
      const QString sub = chat::joinPath(dir, QString::fromUtf8(name));
      if (!QFileInfo(sub).isDir()) continue;
      add(c.label(), co_await dirStats(sub));
    }
  }
  // The fallback applies only directly under a share and only to an exact device name; otherwise
  // an ordinary folder would pass for a backup.
  if (b.counts.empty() && account.isEmpty() && devices.contains(b.device)) {
    for (const QString& sub : subfolders(dir)) add(chat::baseName(sub), co_await dirStats(sub));
  }
  // An existing but empty category folder has already added an entry of 0, so it still makes a
  // device.
  if (b.counts.empty()) co_return std::nullopt;
  b.share = account.isEmpty() ? share : share + QLatin1Char('/') + account;
  b.path = dir;
  co_return b;
}

QCoro::Task<std::vector<DeviceBackup>> scanReceivedBackups(std::vector<ShareFolder> shares, QStringList devices) {
  std::vector<DeviceBackup> out;
  for (const ShareFolder& s : shares) {
    if (!QFileInfo(s.path).isDir()) continue;
    for (const QString& f : subfolders(s.path)) {
      if (auto d = co_await summarizeDevice(QString(), s.name(), f, devices)) {
        out.push_back(std::move(*d));
        continue;
      }
      const QString account = chat::baseName(f);
      for (const QString& dev : subfolders(f))
        if (auto d = co_await summarizeDevice(account, s.name(), dev)) out.push_back(std::move(*d));
    }
  }
  // Stands in for a backup without files, which has no latest time. The stable sort keeps scan
  // order among equal times.
  const QDateTime floor(QDate(2000, 1, 1), QTime(0, 0));
  std::stable_sort(out.begin(), out.end(), [&](const DeviceBackup& a, const DeviceBackup& b) {
    return a.latest.value_or(floor) > b.latest.value_or(floor);
  });
  co_return out;
}

}  // namespace torvane::app::ui
