#pragma once
// Which files under a backup root are to be uploaded: the name rules, the whole-tree walk
// (`scan_root`) and the check of one path the watcher reported (`pending_file_for_path`).
//
// On this platform: links are never followed (every entry is read with lstat, and a changed
// path is judged component by component without following links); a folder on another file
// system than its parent is a mount point and is left out like a link; a volume root is "/",
// a mount point, or a folder directly under /Volumes; names that are not valid UTF-8 enter
// relative paths with each bad sequence replaced by U+FFFD, while the file itself is still
// opened by its own bytes; two names of one folder that become the same text after that
// repair and NFC (which the upload applies) are both left out and reported, never merged.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/src/backup/upload_index.h"

namespace torvane::service {

struct ScanRoot {
  std::string id;
  std::string path;
  std::vector<std::string> excludes;
};

struct PendingFile {
  std::string abs_path;  // the file's own path (its bytes as the file system names it)
  std::string rel_path;  // below the root, "/" separated, as text
  uint64_t size = 0;
  int64_t mtime = 0;     // ms since 1970, 0 before 1970
  std::string root_dir;  // the root folder the file was found under; opening never leaves it
  bool operator==(const PendingFile&) const = default;
};

struct ScanCounters {
  std::atomic<uint64_t> scanned{0}, queued{0}, skipped{0};
};

struct DeniedFolders {
  std::optional<std::string> first_path;
  uint64_t denied_count = 0;
  uint64_t talk_skipped = 0;
  bool root_denied = false;
  // Names left out because another name of the same folder has the same normalised text.
  uint64_t clash_count = 0;
  std::optional<std::string> first_clash;  // relative path of the first of them
};

bool is_excluded_name(std::string_view name, const std::vector<std::string>& excludes);
bool is_volume_root(const std::string& path);
// The form used for listing, metadata and opening; paths are used as they are here.
std::string long_path(const std::string& path);

std::vector<PendingFile> scan_root(const ScanRoot& root, const UploadIndex& index, size_t max_queued, size_t max_depth,
                                   ScanCounters& counters, const std::atomic<bool>& interrupt, DeniedFolders& denied);
std::optional<PendingFile> pending_file_for_path(const ScanRoot& root, const std::string& path,
                                                 const UploadIndex& index);

std::optional<std::string> permission_denied_message(const DeniedFolders& denied);
// The report of names left out for a clash; nullopt when there were none.
std::optional<std::string> name_clash_message(const DeniedFolders& denied);

// A file name as text: UTF-8 as it is, every bad sequence replaced by U+FFFD.
std::string name_text(std::string_view raw);
// Path components with empty and "." ones dropped.
std::vector<std::string_view> path_components(std::string_view path);
// mtime in ms since 1970 of a timespec; 0 before 1970.
int64_t mtime_ms(int64_t sec, int64_t nsec);

}  // namespace torvane::service
