#pragma once
// The backup index `backup_index.jsonl`: one line per uploaded file, appended after each
// upload and rewritten (through backup_index.jsonl.tmp, fsync, rename) once it holds more
// than three lines per live row. The lines are written and read by the code here, not by a
// JSON library. One row is kept per (root id, path): the last upload's size and mtime.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"

namespace torvane::service {

constexpr const char* kBackupIndexFile = "backup_index.jsonl";

struct IndexRow {
  std::string root;  // id of the backup root
  std::string path;  // path below the root, "/" separated
  uint64_t size = 0;
  int64_t mtime = 0;        // ms since 1970
  int64_t uploaded_ms = 0;  // ms since 1970
  std::string dest;         // the target's label at upload time
  bool operator==(const IndexRow&) const = default;
};

struct UploadIndex {
  std::string file;
  // Keyed by index_slot_key(root, path).
  std::unordered_map<std::string, IndexRow> rows;
  uint64_t lines = 0;       // non-empty lines the file is taken to hold
  uint64_t unreadable = 0;  // lines the load could not read
};

// "{root}|{path}|{size}|{mtime}": what a row stands for.
std::string index_row_key(const IndexRow& row);
// The map key of a row: root and path only, so that a new version replaces the old one.
std::string index_slot_key(std::string_view root, std::string_view path);

std::string escape_index_text(std::string_view text);
std::string unescape_index_text(std::string_view text);
// The row's line, without its LF.
std::string index_row_line(const IndexRow& row);
// The still-escaped text after a 4-character key such as "p": ; nullopt when missing.
std::optional<std::string> index_text_field(std::string_view line, std::string_view key);
std::optional<int64_t> index_int_field(std::string_view line, std::string_view key);

// Never fails: a missing or unreadable file gives an empty index.
UploadIndex load_backup_index(const std::string& file);
// True when the index holds a row for this root and path with this size and mtime.
bool index_contains(const UploadIndex& index, std::string_view root, std::string_view path, uint64_t size,
                    int64_t mtime);
// Stores the row (in memory first, kept even when the write fails) and appends its line.
Status append_index_row(UploadIndex& index, IndexRow row);
// Rewrites the file when it holds more than three lines per row: true when rewritten, false
// when not needed. On failure (the error text) the file and the counters are unchanged.
Result<bool> compact_backup_index(UploadIndex& index);

}  // namespace torvane::service
