#pragma once
// What the IPC dispatcher calls in the talk host and the backup engine, each defined beside
// its subsystem. Where a subsystem cannot run (talk_host::available, backup_engine::available)
// the dispatcher answers its commands with an error that says what this device cannot do.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "service/src/ipc/request.h"
#include "service/src/ipc/response.h"
#include "service/src/service_shared.h"

namespace torvane::service {

namespace talk_host {

bool available();
Result<Response::TalkStatusReply> status(const std::string& root);
// The new job's id.
Result<std::string> publish(const Request::TalkPublish& args);
Status register_project(const Request::TalkRegister& args);
void unregister_project();
std::optional<Response::PendingJob> pending();
Status submit_result(const Request::TalkSubmitResult& args);
Status followup(const Request::TalkFollowup& args);
Status close(const Request::TalkClose& args);
// The number of tombstones published for the room's jobs.
uint64_t room_deleted(const std::string& thread);

}  // namespace talk_host

namespace backup_engine {

struct StatusSnapshot {
  uint8_t phase = 0;  // 0 off, 1 watching, 2 scanning, 3 uploading, 4 waiting_target
  uint64_t watching = 0, roots = 0, indexed = 0, pending = 0, uploaded = 0;
  int64_t last_upload_ms = 0;
  std::string last_error, current;
  std::vector<BackupRootState> root_states;
};

// Creates the run's engine when it does not exist yet (once per run); fails with why its
// commands cannot run (the worker could not start or has ended).
Status available(ServiceShared& service);
// Whether the run's engine exists (never creates it).
bool created(const ServiceShared& service);
// Fails with why these settings are refused (roots that would overwrite each other on the
// target).
Status check_config(const BackupConfig& config);
Status save_config(const BackupConfig& config);
void send_config(ServiceShared& service, BackupConfig config);
void request_now(ServiceShared& service);
StatusSnapshot status_snapshot(ServiceShared& service);
// At most `limit` rows matching `query`; source_exists is left to the caller.
std::vector<BackupIndexRow> query_index(const std::string& query, uint64_t limit);

}  // namespace backup_engine

}  // namespace torvane::service
