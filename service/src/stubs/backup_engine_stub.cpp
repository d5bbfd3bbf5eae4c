// Placeholder until the backup engine's commands are built; delete this file when they are.
#include "service/src/ipc/subsystems.h"

namespace torvane::service::backup_engine {

bool available() { return false; }
bool created() { return false; }
void ensure_created() {}
std::optional<std::string> save_config(const BackupConfig&) { return "backup engine not built yet"; }
void send_config(BackupConfig) {}
void request_now() {}
StatusSnapshot status_snapshot() { return {}; }
std::vector<BackupIndexRow> query_index(const std::string&, uint64_t) { return {}; }

}  // namespace torvane::service::backup_engine
