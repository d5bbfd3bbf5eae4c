#pragma once
// The talk root's config.toml: flat `key = value` lines of this system's own format
// (quoted values, [a, b] lists, no escapes, no nesting).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "talk/src/talk_io.h"

namespace torvane::talk {

enum class TalkRole { Central = 0, Peripheral = 1 };

// "central" / "peripheral".
std::string_view talk_role_text(TalkRole role);
std::optional<TalkRole> parse_talk_role(std::string_view text);
// "Central" / "Peripheral", for log lines.
std::string_view talk_role_display(TalkRole role);

struct TalkConfig {
  std::string root;  // the folder holding config.toml; not stored in the file
  TalkRole role = TalkRole::Peripheral;
  std::string device;
  std::string project;
  std::vector<std::string> peers;
  std::optional<std::string> listen;
  std::vector<std::string> sync_peers;
  std::optional<std::string> ai_command;
  bool operator==(const TalkConfig&) const = default;
};

// True for a device name that can stand as one folder name (results/<device>): not empty,
// ".", "..", and without "/", "\", ":" or NUL.
bool is_plain_device_name(std::string_view name);
extern const char* const kInvalidDeviceError;

// Path of config.toml in a talk root.
std::string talk_config_path(const std::string& root);

// Reads <root>/config.toml. Errors: "reading {path}: {system text}",
// "config.toml: missing/invalid `role` (central|peripheral)", "config.toml: missing `device`",
// kInvalidDeviceError.
Result<TalkConfig> load_talk_config(const std::string& root);

// Parses the text of a config.toml that belongs to `root` (same errors, reading aside).
Result<TalkConfig> parse_talk_config(const std::string& root, std::string_view text);

// The file text as the writer produces it.
std::string render_talk_config(const TalkConfig& config);

// Creates <root>/jobs and <root>/archive (failures ignored), then writes config.toml with
// atomic_write; its failure is the result.
IoStatus save_talk_config(const TalkConfig& config);

}  // namespace torvane::talk
