#pragma once
// Tells the backup worker which paths under the roots changed: one inotify watcher per root
// (folders added recursively, links never followed) feeds a channel on its own thread; the
// worker's poll holds each path back until it has been quiet for a while, asks for a full
// scan at a fixed interval or when too many paths pile up.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/src/backup/channel.h"
#include "service/src/backup/scan.h"

namespace torvane::service {

struct WatchTiming {
  std::chrono::milliseconds quiet{5000};
  std::chrono::milliseconds min_wait{20};
  std::chrono::milliseconds rescan{300000};
  size_t limit = 5000;
};

class RootWatcher;

struct FolderWatch {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<Channel<std::string>> paths;
  std::vector<std::unique_ptr<RootWatcher>> watchers;
  std::vector<std::pair<std::string, std::string>> failures;  // root path, error text
  std::map<std::string, Clock::time_point> pending_paths;
  std::optional<Clock::time_point> oldest_pending;
  Clock::time_point last_rescan;
  bool overflow = false;
  WatchTiming timing;

  FolderWatch();
  ~FolderWatch();
  FolderWatch(FolderWatch&&) = delete;
};

struct WatchPaths {
  std::vector<std::string> paths;
};
struct WatchRescan {};
struct WatchIdle {};
using WatchPoll = std::variant<WatchPaths, WatchRescan, WatchIdle>;

std::unique_ptr<FolderWatch> start_folder_watch(const std::vector<ScanRoot>& roots, WatchTiming timing = {});
WatchPoll poll_folder_changes(FolderWatch& watch, std::chrono::milliseconds wait);

}  // namespace torvane::service
