#pragma once
// Small file helpers shared by both programs.
#include <string>
#include <string_view>
#include <optional>
#include <vector>
#include <sys/types.h>

#include "common/result.h"

namespace torvane {

// Writes `data` to `path` through a temporary file in the same folder: write, fsync, rename,
// then fsync of the folder. The old file stays whole until the rename. `mode` is applied to the
// new file.
[[nodiscard]] Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// A fresh temporary name beside `path`: "<path>.tmp.<pid>.<random>".
std::string temp_path_for(const std::string& path);

// Deletes the temporary files that writers of this program left in `folder` when they were
// killed mid-write: regular files named "<name>.tmp.<pid>.<digits>" whose pid is neither this
// process nor a live process running this same program. Returns the names deleted.
std::vector<std::string> remove_stale_temp_files(const std::string& folder);

// Writes all `n` bytes, continuing short writes and retrying interrupted ones.
[[nodiscard]] bool write_all(int fd, const void* data, size_t n);

// Reads a whole file, or the reason it cannot be opened or read.
[[nodiscard]] Result<std::string> read_file(const std::string& path);

// Creates a folder and its parents (like mkdir -p).
[[nodiscard]] Status make_dirs(const std::string& path, mode_t mode = 0755);

// Folder part of a path ("." when there is none).
std::string dir_name(const std::string& path);

// strerror text of an errno value.
std::string errno_text(int err);

}  // namespace torvane
