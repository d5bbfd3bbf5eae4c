/*
 * Creates the backup engine on demand and passes requests from other threads to its worker. Each
 * call that needs the engine goes through backup_engine_of, which builds the channel, the shared
 * status and the thread exactly once per ServiceShared. New settings and run requests then travel
 * as commands, while progress comes back as a copy of the status taken under its mutex. Queries of
 * the index and saving of the settings go to the files in the data folder and need no engine.
 */
#include "service/src/backup/engine.h"

#include <cstdlib>
#include <mutex>

#include "service/src/backup/config.h"
#include "service/src/data_dirs.h"
#include "service/src/log.h"
#include "service/src/service_hooks.h"
#include "service/src/tunnel_state.h"
#include "talk/src/unicode_text.h"

namespace torvane::service {

namespace {

// Takes a positive decimal number and nothing else: "250" gives 250, while "5s", "0", "-1" and an
// empty variable give the fallback.
long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (*end || n <= 0) ? fallback : n;
}

std::shared_ptr<BackupEngine> create_engine() {
  auto e = std::make_shared<BackupEngine>();
  e->commands = std::make_shared<Channel<BackupCommand>>();
  e->commands->add_sender();  // the engine's own, dropped when the engine ends
  e->shared = std::make_shared<BackupShared>();
  BackupWorkerArgs args{product_data_dir(), e->commands, e->shared, BackupTiming::from_environment(),
                        [](std::string_view text) { log_line(text); }};
  // A failed thread start does not fail the creation: the engine stays in place with the reason in
  // worker_error, which available() later reports.
  try {
    e->worker = OwnedThread("qo-backup",
                            [args = std::move(args)](std::stop_token) mutable { backup_worker(std::move(args)); });
  } catch (const std::exception& ex) {
    e->worker_error = ex.what();
    e->commands->set_receiver(false);
    log_line("backup: the worker thread did not start — " + e->worker_error);
  }
  return e;
}

}  // namespace

// The texts stand in the order of the enum's values, so a new phase needs its text at the same
// index and a larger bound below.
const char* backup_phase_text(BackupPhase phase) {
  static const char* const kTexts[] = {"off", "watching", "scanning", "uploading", "waiting_target"};
  auto i = static_cast<size_t>(phase);
  return i < 5 ? kTexts[i] : "off";
}

BackupTiming BackupTiming::from_environment() {
  // The fallbacks for quiet and pause repeat the member defaults in the headers. A default changed
  // there alone would be overridden here.
  BackupTiming t;
  t.watch.quiet = std::chrono::milliseconds(env_number("TORVANE_BACKUP_QUIET_MS", 5000));
  t.unreachable_pause = std::chrono::milliseconds(env_number("TORVANE_BACKUP_PAUSE_MS", 30000));
  t.upload.stall_seconds = static_cast<int>(env_number("TORVANE_BACKUP_STALL_S", 60));
  return t;
}

BackupEngine::~BackupEngine() {
  // The sender goes first, because the worker returns only when none is left; waiting before that
  // would use up the bound. `commands` is null in an engine that was only default-constructed.
  if (commands) commands->drop_sender();
  worker.release(OwnedThread::kDefaultBound, [](std::string_view text) { log_line(text); });
}

namespace {

// The engine of this service run, created with its worker on the first call.
BackupEngine& backup_engine_of(ServiceShared& service) {
  // Concurrent first callers wait here until one of them has finished. The flag is stored after
  // the pointer, so a thread that sees it set also sees the engine.
  std::call_once(service.backup_once, [&] {
    service.backup = create_engine();
    service.backup_created.store(true, std::memory_order_release);
  });
  return *service.backup;
}

}  // namespace

void service_backup_state_init(ServiceShared& service) { (void)backup_engine_of(service); }

bool backup_in_force(const BackupConfig& c) {
  return c.enabled && !c.target_host.empty() && !c.target_share.empty() && !c.roots.empty();
}

Status backup_config_problem(const BackupConfig& c) {
  // Compares each pair of roots once, so zero or one root always passes. Folder names are compared
  // after safe_folder_name, since different names can become equal there.
  for (size_t i = 0; i < c.roots.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (c.roots[i].id == c.roots[j].id) return fail("백업 폴더 id가 겹칩니다: " + c.roots[i].id);
      // The target may not tell letter cases apart: two roots must never share a folder there.
      if (talk::ascii_iequal(safe_folder_name(c.roots[i].name), safe_folder_name(c.roots[j].name)))
        return fail("백업 폴더 이름이 겹칩니다: " + c.roots[j].name + " / " + c.roots[i].name);
    }
  }
  return {};
}

UploadTarget backup_upload_target(const BackupConfig& c) {
  return {c.target_host, c.target_share, c.my_device.empty() ? "이 컴퓨터" : c.my_device, c.target_label,
          kBackupTargetPort};
}

namespace backup_engine {

Status available(ServiceShared& service) {
  BackupEngine& e = backup_engine_of(service);
  // An empty worker_error with a stopped thread means that it did start and has ended since.
  if (e.worker.running()) return {};
  return fail("백업 작업 스레드가 멈춰 있습니다" + (e.worker_error.empty() ? std::string() : ": " + e.worker_error));
}

// Answers without creating the engine, unlike the calls that go through backup_engine_of.
bool created(const ServiceShared& service) { return service.backup_created.load(std::memory_order_acquire); }

Status check_config(const BackupConfig& config) { return backup_config_problem(config); }

Status save_config(const BackupConfig& config) { return save_backup_config(config); }

void send_config(ServiceShared& service, BackupConfig config) {
  BackupEngine& e = backup_engine_of(service);
  // Raised before the send, so the flag is already up when the worker takes the command. In the
  // other order it could go up after the worker had the new settings.
  e.shared->settings_changed.store(true);
  (void)e.commands->send(NewConfig{std::move(config)});
}

void request_now(ServiceShared& service) { (void)backup_engine_of(service).commands->send(RunNow{}); }

StatusSnapshot status_snapshot(ServiceShared& service) {
  BackupEngine& e = backup_engine_of(service);
  // The return value is copied while the lock is still held.
  std::lock_guard<std::mutex> lk(e.shared->mu);
  return e.shared->status;
}

std::vector<BackupIndexRow> query_index(const std::string& query, uint64_t limit) {
  return query_backup_index_in(product_data_dir(), query, limit);
}

}  // namespace backup_engine

}  // namespace torvane::service
