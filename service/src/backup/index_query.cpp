// query_backup_index: the rows of the index file whose path holds the query text.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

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

}  // namespace

std::vector<BackupIndexRow> query_backup_index_in(const std::string& data_dir, const std::string& query,
                                                  uint64_t limit) {
  UploadIndex idx = load_backup_index(join_path(data_dir, kBackupIndexFile));
  std::string needle = unicode_lower(trim_unicode_space(utf8_lossy(query)));
  std::vector<const IndexRow*> kept;
  for (const auto& [k, row] : idx.rows)
    if (needle.empty() || unicode_lower(row.path).find(needle) != std::string::npos) kept.push_back(&row);
  std::sort(kept.begin(), kept.end(),
            [](const IndexRow* a, const IndexRow* b) { return a->uploaded_ms > b->uploaded_ms; });
  if (kept.size() > limit) kept.resize(static_cast<size_t>(limit));
  std::vector<BackupIndexRow> out;
  out.reserve(kept.size());
  for (const IndexRow* r : kept) out.push_back({r->root, r->path, r->size, r->uploaded_ms, r->dest, false});
  return out;
}

}  // namespace torvane::service
