#pragma once
// The backup settings file `backup_config.json` in the Torvane data folder: its reader, read
// straight from the text with the same keys, types, defaults and refusals as the IPC reader,
// and its writer (indented JSON, replaced atomically so that a crash never leaves half a file).
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/result.h"
#include "service/src/ipc/records.h"

namespace torvane::service {

constexpr const char* kBackupConfigFile = "backup_config.json";

// Reads a whole settings text (an object, or a positional array of its six values).
json::Status parse_backup_config(std::string_view text, BackupConfig& out);

// One RootConfig at the cursor: an object or a positional array of id, name, path, excludes.
json::Status read_root_config(json::Reader& reader, RootConfig& out);

// The settings file at `path`; a missing or unreadable file gives the defaults.
BackupConfig load_backup_config(const std::string& path);
// The saved settings, read afresh; a missing or unreadable file gives the defaults.
BackupConfig load_saved_backup_config();

// The indented form of the file (two spaces a level, no line end after the last brace), or
// the writer's refusal of a text.
Result<std::string> backup_config_file_text(const BackupConfig& config);
// Writes the settings to `path` (creating its folder) through a temporary file, fsync and
// rename. On failure the old file is untouched.
Status save_backup_config_to(const std::string& path, const BackupConfig& config);
// save_backup_config_to of the data folder's backup_config.json.
Status save_backup_config(const BackupConfig& config);

}  // namespace torvane::service
