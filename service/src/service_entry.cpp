#include "service/src/service_entry.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "build_stamp.h"
#include "common/fs_util.h"
#include "service/src/data_dirs.h"
#include "service/src/ipc/ipc_server.h"
#include "service/src/log.h"
#include "service/src/net_watch.h"
#include "service/src/service_hooks.h"
#include "service/src/tunnel_state.h"
#include "talk/src/talk_log.h"

namespace torvane::service {

const char* const kServiceName = "TorvaneService";

namespace {

std::atomic<bool>* g_signal_flag = nullptr;

extern "C" void on_stop_signal(int) {
  if (g_signal_flag) g_signal_flag->store(true);
}

bool has_arg(const std::vector<std::string>& args, const char* s) {
  return std::find(args.begin(), args.end(), s) != args.end();
}

// Under systemd: SIGTERM (systemctl stop) and SIGINT set the stop flag.
int service_main() {
  StopFlag stop = make_stop_flag();
  g_signal_flag = stop.get();
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) {
    log_line("service_main failed: cannot install the stop handler");
    return 1;
  }
  bool ok = service_work(stop, "service-start");
  return ok ? 0 : 1;
}

// A system service starts with a soft limit of 1024 open files, fewer than the exit NAT's
// flows need: the soft limit goes up to the hard one.
void raise_open_file_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  const rlim_t was = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
    log_line("service: open-file limit stays at " + std::to_string(was) + ": " + errno_text(errno));
}

}  // namespace

bool started_by_service_manager() {
  return std::getenv("INVOCATION_ID") != nullptr || std::getenv("NOTIFY_SOCKET") != nullptr;
}

bool service_work(StopFlag stop, const std::string& marker) {
  raise_open_file_limit();
  remove_stale_temp_files_in_data_dirs();
  ServiceSharedPtr shared = make_service_shared();
  service_backup_state_init(*shared);
  std::unique_ptr<NetWatch> watch = service_start_net_watch(shared);
  OwnedThread autostart = service_start_autostart(shared);
  keep_background(*shared, service_spawn_firewall_installer(marker));
  service_talk_restore();
  tune_webclient();
  service_share_restore(*shared);
  Status served = ipc_serve(shared, stop);
  if (!served) log_line("listener error: " + served.error());
  service_talk_stop();
  service_share_stop(*shared);
  watch.reset();
  autostart.release(OwnedThread::kDefaultBound, log_line);
  release_background(*shared, OwnedThread::kDefaultBound, log_line);
  return served.ok();
}

int service_entry(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  // Blocks of 1 MiB or more come from the system and go back to it when freed. Left to itself
  // the allocator raises that limit after the first large frees, and the memory of a burst of
  // large IPC requests then stays in its arenas.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  log_init();
  talk::talk_log_set_sink([](std::string_view text) { log_line(text); });
  log_line("vesk_service: SERVICE_VERSION=" + std::to_string(SERVICE_VERSION) +
           " build=" TORVANE_BUILD_TIME " git=" TORVANE_GIT_REV);
  bool console = has_arg(args, "--console");
  bool install = has_arg(args, "--install");
  if (install) return service_install();
  if (has_arg(args, "--uninstall")) return service_uninstall();
  if (console) {
    log_line("running in console mode (not installed as a Windows Service)");
    log_line("IPC listening on 127.0.0.1:" + std::to_string(kIpcPort));
    return service_work(make_stop_flag(), "console-start") ? 0 : 1;
  }
  if (!started_by_service_manager()) {
    log_line("not running under the Service Control Manager (not started by systemd).");
    log_line("to test locally, run with --console; to set up the service, run with --install.");
    return 0;
  }
  return service_main();
}

}  // namespace torvane::service
