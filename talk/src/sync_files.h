#pragma once
// File operations of the talk store: the atomic whole-file write, the archive move, the
// manifest of a folder tree (relative path -> size and mtime) and the file count of a share.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "talk/src/talk_io.h"

namespace torvane::talk {

// Replaces `dest` whole: the bytes go to the hidden sibling ".{name}.tmp-{nanos}", which is
// then renamed over `dest`. Missing parent folders are created. On failure the old file stays
// as it was and the temporary file is removed.
IoStatus atomic_write(const std::string& dest, std::string_view bytes);

// As atomic_write, but never replaces an existing `dest`: fails with AlreadyExists instead
// (numbered documents that two writers may pick at the same moment).
IoStatus atomic_create(const std::string& dest, std::string_view bytes);

// As atomic_write, for the file `name` inside the open folder `dirfd`; `fill` writes the
// contents to the temporary file's descriptor.
IoStatus atomic_write_at(int dirfd, const std::string& name, const std::function<IoStatus(int fd)>& fill);

// The temporary name atomic_write uses for `file_name` at `nanos`.
std::string atomic_temp_name(std::string_view file_name, uint64_t nanos);
// True for names atomic_write leaves behind: a leading "." and ".tmp-" inside.
bool is_atomic_temp_name(std::string_view file_name);

// Moves `source` to `target` by rename, creating the target's parent folders; refuses an
// existing target with "archive target already exists: {target}".
IoStatus archive_move(const std::string& source, const std::string& target);

struct ManifestEntry {
  uint64_t size = 0;
  uint64_t mtime = 0;  // whole seconds since 1970, 0 when earlier
  bool operator==(const ManifestEntry&) const = default;
};

// Relative path ("/"-separated UTF-8) -> size and mtime, in byte order of the paths.
using SyncManifest = std::map<std::string, ManifestEntry>;

// How names that are not valid UTF-8 enter a manifest.
enum class ManifestNames {
  Lossy,  // converted, invalid sequences as U+FFFD (the path may not open again)
  Exact,  // left out, so every listed path names its file exactly
};

// Adds every regular file under `folder` (recursively) keyed by its path relative to `root`.
// Symbolic links are neither listed nor followed; atomic-write temporaries and special files
// are left out; unreadable folders and entries add nothing. Never fails.
void collect_manifest(const std::string& root, const std::string& folder, SyncManifest& manifest,
                      ManifestNames names = ManifestNames::Lossy);

// "{size} {mtime} {path}\n" per entry, in key order.
std::string manifest_to_text(const SyncManifest& manifest);
// The inverse; malformed lines are skipped. Never fails.
SyncManifest parse_manifest(std::string_view text);
// One line of a manifest text (without its line end): its path and entry, or nothing when
// it is malformed.
std::optional<std::pair<std::string, ManifestEntry>> parse_manifest_line(std::string_view line);

// Number of files under `folder` as collect_manifest lists them; 0 when it cannot be read.
uint64_t share_count_files(const std::string& folder);

}  // namespace torvane::talk
