#pragma once
// The backup settings file `backup_config.json` in the Torvane data folder: its reader, read
// straight from the text with the same keys, types, defaults and refusals as the IPC reader.
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "service/src/ipc/records.h"

namespace torvane::service {

constexpr const char* kBackupConfigFile = "backup_config.json";

// Reads a whole settings text (an object, or a positional array of its six values).
json::Status parse_backup_config(std::string_view text, BackupConfig& out);

// One RootConfig at the cursor: an object or a positional array of id, name, path, excludes.
json::Status read_root_config(json::Reader& reader, RootConfig& out);

// The saved settings, read afresh; a missing or unreadable file gives the defaults.
BackupConfig load_saved_backup_config();

}  // namespace torvane::service
