/*
 * Reads and writes the backup settings as a JSON file in the data folder. Loading never reports an
 * error but falls back to defaults, while saving returns the reason for a failure.
 */
#include <nlohmann/json.hpp>

#include "common/fs_util.h"
#include "service/src/backup/config.h"
#include "service/src/data_dirs.h"

namespace torvane::service {

BackupConfig load_backup_config(const std::string& path) {
  BackupConfig cfg;
  auto text = read_file(path);
  // A fresh object is returned, so nothing that a failed parse left in cfg gets out.
  if (!text || !parse_backup_config(*text, cfg)) return BackupConfig{};
  return cfg;
}

BackupConfig load_saved_backup_config() { return load_backup_config(join_path(product_data_dir(), kBackupConfigFile)); }

Result<std::string> backup_config_file_text(const BackupConfig& c) {
  // Keeps the keys in the order they are set here.
  nlohmann::ordered_json j;
  j["enabled"] = c.enabled;
  j["target_host"] = c.target_host;
  j["target_share"] = c.target_share;
  j["target_label"] = c.target_label;
  j["my_device"] = c.my_device;
  // Set before the loop so that a config without roots still writes an empty list.
  j["roots"] = nlohmann::ordered_json::array();
  for (const RootConfig& r : c.roots) {
    nlohmann::ordered_json o;
    o["id"] = r.id;
    o["name"] = r.name;
    o["path"] = r.path;
    o["excludes"] = r.excludes;
    j["roots"].push_back(std::move(o));
  }
  // dump throws on text that is not valid UTF-8, which a folder path may be.
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Status save_backup_config_to(const std::string& path, const BackupConfig& config) {
  if (auto st = make_dirs(dir_name(path)); !st) return st;
  auto text = backup_config_file_text(config);
  if (!text) return fail(text.error());
  return write_file_atomic(path, *text);
}

Status save_backup_config(const BackupConfig& config) {
  return save_backup_config_to(join_path(product_data_dir(), kBackupConfigFile), config);
}

}  // namespace torvane::service
