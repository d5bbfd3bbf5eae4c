// The backup commands on a device without the backup engine: each refuses with its error text.
#include "service/src/ipc/subsystems.h"

namespace torvane::service::backup_engine {

bool available() { return false; }
bool created() { return false; }
void ensure_created() {}
std::optional<std::string> save_config(const BackupConfig&) { return "this device does not run the backup engine"; }
void send_config(BackupConfig) {}
void request_now() {}
StatusSnapshot status_snapshot() { return {}; }
std::vector<BackupIndexRow> query_index(const std::string&, uint64_t) { return {}; }

}  // namespace torvane::service::backup_engine
