#include "common/fs_util.h"
#include "service/src/backup/config.h"
#include "service/src/data_dirs.h"

namespace torvane::service {

BackupConfig load_saved_backup_config() {
  BackupConfig cfg;
  auto text = read_file(join_path(product_data_dir(), kBackupConfigFile));
  if (!text || parse_backup_config(*text, cfg)) return BackupConfig{};
  return cfg;
}

}  // namespace torvane::service
