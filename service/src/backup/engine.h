#pragma once
// The backup engine: one per service run, created on first use. All of its work runs on the
// worker thread "qo-backup", which holds the settings and the upload index, watches the
// roots, runs passes and publishes its progress in the shared status; the IPC threads meet
// it through the command channel, the `settings_changed` flag and the status mutex.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/log_sink.h"
#include "common/owned_thread.h"
#include "service/src/backup/channel.h"
#include "service/src/backup/folder_watch.h"
#include "service/src/backup/uploader.h"
#include "service/src/ipc/records.h"
#include "service/src/ipc/subsystems.h"

namespace torvane::service {

enum class BackupPhase : uint8_t { Off = 0, Watching = 1, Scanning = 2, Uploading = 3, WaitingTarget = 4 };
const char* backup_phase_text(BackupPhase phase);

using SharedBackupStatus = backup_engine::StatusSnapshot;

struct NewConfig {
  BackupConfig config;
};
struct RunNow {};
using BackupCommand = std::variant<NewConfig, RunNow>;

// The engine's timings; the defaults are the product's. Tests and benchmarks may shorten
// them with TORVANE_BACKUP_QUIET_MS, TORVANE_BACKUP_PAUSE_MS and TORVANE_BACKUP_STALL_S.
struct BackupTiming {
  WatchTiming watch;
  std::chrono::milliseconds unreachable_pause{30000};
  std::chrono::milliseconds idle_wait{3600000};
  UploadLimits upload;
  static BackupTiming from_environment();
};

struct BackupShared {
  std::mutex mu;
  SharedBackupStatus status;
  std::atomic<bool> settings_changed{false};
};

struct BackupEngine {
  std::shared_ptr<Channel<BackupCommand>> commands;
  std::shared_ptr<BackupShared> shared;
  std::string worker_error;  // why the worker could not be started
  // The commands refuse while it is not running (not started, or ended).
  OwnedThread worker;

  BackupEngine() = default;
  // Drops the engine's own sender, which ends the worker, and waits for it (bounded).
  ~BackupEngine();
};

// What the worker thread is given.
struct BackupWorkerArgs {
  std::string data_dir;
  std::shared_ptr<Channel<BackupCommand>> commands;
  std::shared_ptr<BackupShared> shared;
  BackupTiming timing;
  LogSink log;
  uint16_t target_port = kBackupTargetPort;  // tests point it at their own server
};
// The thread body; returns when the command channel has no sender left.
void backup_worker(BackupWorkerArgs args);

// The settings are in force: enabled, a target host and share, at least one root.
bool backup_in_force(const BackupConfig& config);
// Why these settings cannot be taken (two roots that would land in one folder of the target,
// or share one id); success when they can.
Status backup_config_problem(const BackupConfig& config);
// The device folder name the uploader uses: my_device, or "이 컴퓨터" when empty.
UploadTarget backup_upload_target(const BackupConfig& config);

// The rows of the index file in `data_dir` whose path contains the query (trimmed, lower
// case), newest first, at most `limit`; source_exists is left false.
std::vector<BackupIndexRow> query_backup_index_in(const std::string& data_dir, const std::string& query,
                                                  uint64_t limit);

}  // namespace torvane::service
