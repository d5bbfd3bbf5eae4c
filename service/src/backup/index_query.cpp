// query_backup_index: the rows of the index file whose path holds the query text.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "common/text_util.h"
#include "service/src/backup/engine.h"
#include "service/src/backup/upload_index.h"
#include "service/src/data_dirs.h"

namespace torvane::service {

namespace {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The index file as last read, with each path lowered once; read again when the file changes
// (an append grows it, a rewrite renames a new file over it).
struct LoadedIndex {
  std::string file;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  std::vector<std::pair<std::string, IndexRow>> rows;  // lowered path, row
};

bool same_file(const LoadedIndex& l, const std::string& file, const struct stat& st) {
  return l.file == file && l.dev == st.st_dev && l.ino == st.st_ino && l.size == st.st_size &&
         l.mtime.tv_sec == st.st_mtim.tv_sec && l.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

}  // namespace

std::vector<BackupIndexRow> query_backup_index_in(const std::string& data_dir, const std::string& query,
                                                  uint64_t limit) {
  static std::mutex mu;
  static LoadedIndex loaded;
  const std::lock_guard lock(mu);
  const std::string file = join_path(data_dir, kBackupIndexFile);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    loaded = LoadedIndex{};
  } else if (!same_file(loaded, file, st)) {
    UploadIndex idx = load_backup_index(file);
    loaded = LoadedIndex{file, st.st_dev, st.st_ino, st.st_size, st.st_mtim, {}};
    loaded.rows.reserve(idx.rows.size());
    for (auto& [k, row] : idx.rows) {
      std::string lower = unicode_lower(row.path);
      loaded.rows.emplace_back(std::move(lower), std::move(row));
    }
  }
  const std::string needle = unicode_lower(trim_unicode_space(utf8_lossy(query)));
  std::vector<const IndexRow*> kept;
  for (const auto& [lower, row] : loaded.rows)
    if (needle.empty() || lower.find(needle) != std::string::npos) kept.push_back(&row);
  // Only the newest `limit` rows are ordered.
  const auto shown = kept.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(limit, kept.size()));
  std::partial_sort(kept.begin(), shown, kept.end(),
                    [](const IndexRow* a, const IndexRow* b) { return a->uploaded_ms > b->uploaded_ms; });
  kept.erase(shown, kept.end());
  std::vector<BackupIndexRow> out;
  out.reserve(kept.size());
  for (const IndexRow* r : kept) out.push_back({r->root, r->path, r->size, r->uploaded_ms, r->dest, false});
  return out;
}

}  // namespace torvane::service
