#pragma once
// Room folders: the folder-name sets, folder names from room titles, provisional names, the
// path functions, and the project-root preference (pelsune_root.json in the support folder).
#include <QString>
#include <functional>
#include <optional>

namespace torvane::app::chat {

struct RoomDirNames {
  QString tempPrefix, defaultName, attach, docs, recordings, minutes;
  // "en" (surrounding blanks aside): the English set; anything else the Korean set.
  static const RoomDirNames& of(const QString& lang);
};

// Paths are joined with the native "/"; both "/" and "\" separate segments when reading.
QString baseName(const QString& path);
QString parentDir(const QString& path);
QString joinPath(const QString& folder, const QString& name);
// "/" and "\" alike, trailing separators dropped; case kept (Linux names are case-sensitive).
QString normalizePathForCompare(const QString& path);
bool samePath(const QString& a, const QString& b);
bool isUnder(const QString& path, const QString& root);

QString sanitizeRoomDirName(const QString& title, const QString& lang);
// A path under `parent` that names nothing yet: name, name-2 ... name-998, then name-999 untested.
QString uniqueRoomDirPath(const QString& parent, const QString& name);
QString tempRoomDirName(const QString& roomId, const QString& lang);
bool isTempRoomDirName(const QString& name);
// The volume for the default public-host root: the first of `drives` in sorted order that is
// not the system volume, else the system volume.
QString pickPublicHostDrive(QStringList drives, const QString& systemDrive);

// The project root of room folders.
class RoomRootPrefs {
 public:
  // `supportDir`: where pelsune_root.json lives; `defaultRoot`: the root used when none is stored.
  RoomRootPrefs(std::function<std::optional<QString>()> supportDir,
                std::function<std::optional<QString>()> defaultRoot);
  void load();
  std::optional<QString> current();
  const std::optional<QString>& root() const { return root_; }
  void save(const QString& root);
  std::optional<QString> file() const;

 private:
  std::function<std::optional<QString>()> supportDir_;
  std::function<std::optional<QString>()> defaultRoot_;
  std::optional<QString> root_;
  bool loaded_ = false;
};

}  // namespace torvane::app::chat
