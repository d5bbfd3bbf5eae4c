// The backup worker: its start, its loop turns, and the passes it runs (full scan or the
// paths the watcher reported, then one upload batch).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "service/src/backup/config.h"
#include "service/src/backup/engine.h"
#include "service/src/data_dirs.h"

namespace torvane::service {

namespace {

using Kind = UploadOutcome::Kind;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxQueued = 2000;
constexpr size_t kMaxDepth = 64;
constexpr const char* kDeniedDetail = "권한 거부 — 이 폴더의 파일 접근 허용이 필요합니다";
constexpr const char* kSameNameDetail = "다른 백업 폴더와 대상 이름이 겹쳐 백업하지 않습니다";

// Wall-clock milliseconds, held at 0 for a clock set before 1970; the loop's own pauses use the
// steady Clock instead.
int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

struct UploadItem {
  std::string root_id, root_name;
  PendingFile file;
};

// Size and mtime are left out, so a file that failed keeps its key when its content changes before
// the next try.
std::string retry_key(const UploadItem& it) { return index_slot_key(it.root_id, it.file.rel_path); }

// Runs on one thread and uses its members without a lock; only what lies behind a_.shared and
// a_.commands is met by others. Each turn drains the commands, rebuilds what the settings decide,
// fills a queue from a full scan or the changed paths, and gives it to run_batch.
class Worker {
 public:
  explicit Worker(BackupWorkerArgs a) : a_(std::move(a)) {}

  // full_scan_due_ starts out true, so the first turn with backup in force scans in full against
  // the loaded index and can find files changed while the service was down.
  void run() {
    settings_ = load_backup_config(join_path(a_.data_dir, kBackupConfigFile));
    index_ = load_backup_index(join_path(a_.data_dir, kBackupIndexFile));
    if (index_.unreadable)
      log("backup: 색인에서 읽지 못한 줄 " + std::to_string(index_.unreadable) +
          "개 (다음 스캔이 해당 파일을 다시 올린다)");
    log("backup: 시작 — " + std::string(backup_in_force(settings_) ? "켜짐" : "꺼짐") + " · 폴더 " +
        std::to_string(settings_.roots.size()) + "개 · 색인 " + std::to_string(index_.rows.size()) + "건");
    while (turn()) {
    }
    log("backup: 종료");
  }

 private:
  void log(const std::string& text) {
    if (a_.log) a_.log(text);
  }
  template <class F>
  void with_status(F&& f) {
    // std::mutex cannot be locked twice by one thread, so f must not call with_status itself.
    // Scans, uploads and logging stay outside the lock.
    std::lock_guard<std::mutex> lk(a_.shared->mu);
    f(a_.shared->status);
  }

  // Drops what was built from the old settings. The watch and uploader stay null until turn()
  // makes them anew, and the retry keys go because their ids may belong to roots that are gone.
  void take_config(BackupConfig c) {
    settings_ = std::move(c);
    // The uploader's abort check reads this flag, so leaving it set would cancel every upload made
    // with the new settings.
    a_.shared->settings_changed.store(false);
    watch_.reset();
    uploader_.reset();
    full_scan_due_ = true;
    retry_later_.clear();
  }

  // Folds one command into this turn: the last settings win.
  void apply(BackupCommand& cmd, bool& got_config, bool& got_now) {
    // The config is only stored here; take_config runs once after the channel is drained, so three
    // configs in a row restart the watch once, with the last of them.
    if (auto* n = std::get_if<NewConfig>(&cmd)) {
      settings_ = std::move(n->config);
      got_config = true;
    } else {
      got_now = true;
    }
  }

  bool turn() {
    bool got_config = false, got_now = false;
    BackupCommand cmd;
    Channel<BackupCommand>::Got g;
    while ((g = a_.commands->try_recv(cmd)) == Channel<BackupCommand>::Got::Item) apply(cmd, got_config, got_now);
    // Closing wins over commands taken in this same turn: they are dropped with the worker.
    if (g == Channel<BackupCommand>::Got::Closed) return false;
    // take_config also makes a full scan due, which covers a scan request folded into the same
    // turn.
    if (got_config)
      take_config(std::move(settings_));
    else if (got_now)
      full_scan_due_ = true;

    if (!backup_in_force(settings_)) {
      with_status([&](SharedBackupStatus& s) {
        s = SharedBackupStatus{};
        s.roots = settings_.roots.size();
        s.indexed = index_.rows.size();
      });
      // A command received here is already out of the channel and the next turn's drain would not
      // see it, so it is handled on the spot.
      switch (a_.commands->recv_for(cmd, a_.timing.idle_wait)) {
        case Channel<BackupCommand>::Got::Closed: return false;
        case Channel<BackupCommand>::Got::Empty: return true;
        case Channel<BackupCommand>::Got::Item:
          if (auto* n = std::get_if<NewConfig>(&cmd))
            take_config(std::move(n->config));
          else
            full_scan_due_ = true;
          return true;
      }
    }

    // Repeated every turn because root_of_ and same_name_ point into settings_.roots, and new
    // settings replace that vector.
    build_roots();
    // Started before the full scan, so that a file changed while the scan runs can still be
    // reported on a later turn.
    if (!watch_) {
      watch_ = start_folder_watch(scan_roots_, a_.timing.watch);
      for (const auto& [path, error] : watch_->failures)
        log("backup: 감시 실패 " + path + " (" + error + ") — 보정 스캔으로만 확인한다");
    }
    if (!uploader_) {
      UploadTarget t = backup_upload_target(settings_);
      t.port = a_.target_port;
      uploader_ = new_uploader(std::move(t), a_.timing.upload);
      // New settings or the service stopping end the request under way.
      uploader_->set_abort([shared = a_.shared, commands = a_.commands] {
        // Without this check the worker would learn of either event only after the request ended,
        // for a large PUT possibly minutes later.
        return shared->settings_changed.load() || commands->senderless();
      });
    }
    with_status([&](SharedBackupStatus& s) {
      s.phase = static_cast<uint8_t>(BackupPhase::Watching);
      s.watching = watch_->watchers.size();
      s.roots = scan_roots_.size();
      s.indexed = index_.rows.size();
      s.current.clear();
    });

    std::vector<UploadItem> queue;
    bool full = full_scan_due_;
    if (!full) {
      Clock::time_point started = Clock::now();
      WatchPoll p = poll_folder_changes(*watch_, std::chrono::seconds(1));
      if (std::holds_alternative<WatchIdle>(p)) {
        // With nothing watched the poll answers at once: keep the turn about a second long,
        // woken early by a command.
        auto left = std::chrono::seconds(1) - (Clock::now() - started);
        // If the poll came back after 5 ms, the channel is waited on for the other 995 ms;
        // otherwise the loop would spin.
        if (watch_->watchers.empty() && left > Clock::duration::zero()) {
          switch (a_.commands->recv_for(cmd, left)) {
            case Channel<BackupCommand>::Got::Closed: return false;
            case Channel<BackupCommand>::Got::Empty: break;
            case Channel<BackupCommand>::Got::Item:
              if (auto* n = std::get_if<NewConfig>(&cmd))
                take_config(std::move(n->config));
              else
                full_scan_due_ = true;
          }
        }
        // take_config may have replaced settings_ just above, leaving root_of_ pointing into the
        // old roots, so the turn ends before anything reads them.
        return true;
      }
      if (std::holds_alternative<WatchRescan>(p))
        full = true;
      else
        changed_path_pass(std::get<WatchPaths>(p).paths, queue);
    }
    // These stay at zero in a changed-path turn, so run_batch logs nothing when none of the
    // reported paths needs an upload.
    ScanCounters counters;
    if (full) full_scan(counters, queue);
    run_batch(queue, counters);
    // Cleared even if new settings broke the pass off, because take_config sets it again when they
    // are taken.
    full_scan_due_ = false;
    return true;
  }

  // ScanRoots in the settings' order; a root whose id or target folder repeats an earlier
  // root's is left out so that it cannot overwrite that root's files.
  void build_roots() {
    scan_roots_.clear();
    root_of_.clear();
    same_name_.clear();
    for (size_t i = 0; i < settings_.roots.size(); ++i) {
      const RootConfig& r = settings_.roots[i];
      bool dup = false;
      for (size_t j = 0; j < i && !dup; ++j) {
        BackupConfig pair;
        pair.roots = {settings_.roots[j], r};
        dup = !backup_config_problem(pair);
      }
      if (dup) {
        same_name_.push_back(&r);
        continue;
      }
      // Both vectors grow together, so one index means the same root in each; a root left out
      // above has no index and appears only in the status.
      scan_roots_.push_back({r.id, r.path, r.excludes});
      root_of_.push_back(&r);
    }
  }

  // The first root in the settings' order that yields a file takes the path, so a path inside two
  // nested roots is queued once. A path that yields no file under any root is passed over.
  void changed_path_pass(const std::vector<std::string>& paths, std::vector<UploadItem>& queue) {
    for (const std::string& p : paths) {
      for (size_t i = 0; i < scan_roots_.size(); ++i) {
        if (auto f = pending_file_for_path(scan_roots_[i], p, index_)) {
          queue.push_back({root_of_[i]->id, root_of_[i]->name, std::move(*f)});
          break;
        }
      }
    }
  }

  void full_scan(ScanCounters& counters, std::vector<UploadItem>& queue) {
    with_status([](SharedBackupStatus& s) { s.phase = static_cast<uint8_t>(BackupPhase::Scanning); });
    std::vector<BackupRootState> states;
    for (size_t i = 0; i < scan_roots_.size(); ++i) {
      if (a_.shared->settings_changed.load()) break;
      const RootConfig& rc = *root_of_[i];
      DeniedFolders denied;
      for (PendingFile& f :
           scan_root(scan_roots_[i], index_, kMaxQueued, kMaxDepth, counters, a_.shared->settings_changed, denied))
        queue.push_back({rc.id, rc.name, std::move(f)});
      std::optional<std::string> note;
      if (denied.talk_skipped) {
        note = "작업 폴더 제외됨(.talk " + std::to_string(denied.talk_skipped) +
               "곳) — 기기끼리 일감을 주고받는 우편함이라 백업하지 않습니다";
        log("backup: [" + rc.name + "] " + *note);
      }
      std::optional<std::string> clash = name_clash_message(denied);
      if (clash) log("backup: [" + rc.name + "] " + *clash);
      BackupRootState st{rc.id, rc.name, "ok", ""};
      struct stat sb {};
      auto add = [](std::string& detail, const std::optional<std::string>& more) {
        if (!more) return;
        if (!detail.empty()) detail += '\n';
        detail += *more;
      };
      // Tested before stat, so a root that was refused is shown as denied and not as missing. A
      // refusal further down gives partial.
      if (auto problem = permission_denied_message(denied)) {
        log("backup: [" + rc.name + "] " + *problem);
        st.state = denied.root_denied ? "denied" : "partial";
        st.detail = *problem;
        add(st.detail, clash);
        add(st.detail, note);
      } else if (::stat(long_path(rc.path).c_str(), &sb) != 0) {
        std::string msg = "폴더를 찾을 수 없습니다: " + rc.path;
        log("backup: [" + rc.name + "] " + msg);
        st.state = "missing";
        st.detail = msg;
      } else {
        if (clash) st.state = "partial";
        add(st.detail, clash);
        add(st.detail, note);
      }
      states.push_back(std::move(st));
    }
    for (const RootConfig* r : same_name_) {
      log("backup: [" + r->name + "] " + kSameNameDetail);
      states.push_back({r->id, r->name, "denied", kSameNameDetail});
    }
    // Replacing the whole list also removes the denied marks that run_batch set after an earlier
    // batch.
    with_status([&](SharedBackupStatus& s) { s.root_states = std::move(states); });
  }

  // Takes the files one at a time and records each success in the index at once, so a batch cut
  // short keeps what it finished. New settings, a cancelled request or an unreachable target end
  // it early, without marking the untried files as failed.
  void run_batch(std::vector<UploadItem>& queue, const ScanCounters& counters) {
    if (queue.empty()) {
      if (counters.scanned || counters.skipped)
        log("backup: 훑음 " + std::to_string(counters.scanned.load()) + " · 담음 " +
            std::to_string(counters.queued.load()) + " · 건너뜀 " + std::to_string(counters.skipped.load()) +
            " · 올림 0");
      return;
    }
    // Files that failed before go after the new work.
    std::stable_partition(queue.begin(), queue.end(),
                          [&](const UploadItem& it) { return !retry_later_.count(retry_key(it)); });
    const uint64_t total = queue.size();
    uint64_t uploaded = 0, failed = 0;
    bool unreachable = false;
    struct Denied {
      std::string root_name, error, rel_path;
    };
    std::vector<Denied> denied;
    with_status([&](SharedBackupStatus& s) {
      s.phase = static_cast<uint8_t>(BackupPhase::Uploading);
      s.pending = total;
    });
    for (const UploadItem& it : queue) {
      if (a_.shared->settings_changed.load()) break;
      with_status([&](SharedBackupStatus& s) {
        s.current = it.file.rel_path;
        // Failed and refused files still count as pending: with 10 queued, 3 uploaded and 1
        // failed, the fifth file starts with 7 pending.
        s.pending = total - uploaded;
      });
      UploadOutcome o = upload_file_put(*uploader_, it.root_name, it.file);
      if (o.kind == Kind::Cancelled) break;  // the next turn takes what asked for it
      std::string error;
      switch (o.kind) {
        case Kind::Uploaded: {
          int64_t now = now_ms();
          // Size and mtime come from the time the file was queued, so a file changed since then
          // differs from its row.
          IndexRow row{it.root_id, it.file.rel_path, it.file.size, it.file.mtime, now, settings_.target_label};
          if (auto st = append_index_row(index_, std::move(row)); !st)
            log("backup: 색인 기록 실패 (" + st.error() + ") — 다음에 다시 올린다");
          ++uploaded;
          retry_later_.erase(retry_key(it));
          with_status([&](SharedBackupStatus& s) {
            s.uploaded++;
            s.last_upload_ms = now;
            s.last_error.clear();
          });
          continue;
        }
        case Kind::PermissionDenied:
          // Refused files are gathered for the root states below; they join neither the failed
          // count nor the retry keys.
          denied.push_back({it.root_name, o.text, it.file.rel_path});
          with_status([&](SharedBackupStatus& s) {
            s.last_error = "[" + it.root_name + "] 권한 거부 — 파일 접근 허용이 필요합니다";
          });
          continue;
        case Kind::Failed:
          with_status([&](SharedBackupStatus& s) { s.last_error = "대상에 닿지 못함: " + o.text; });
          // The break leaves only the switch. The test after it ends the batch before this file is
          // counted as failed, because an unreachable target says nothing about the file.
          unreachable = true;
          break;
        case Kind::HttpStatus: error = "대상이 거절함(HTTP " + std::to_string(o.status) + ")"; break;
        case Kind::FileError: error = "원본을 읽지 못함: " + o.text; break;
        case Kind::TransferFailed: error = "전송이 끊김: " + o.text; break;
        case Kind::Cancelled: break;
      }
      if (unreachable) break;
      ++failed;
      retry_later_.insert(retry_key(it));
      with_status([&](SharedBackupStatus& s) { s.last_error = it.file.rel_path + ": " + error; });
    }
    // A failed rewrite leaves the file as it was; a later pass tries again.
    (void)compact_backup_index(index_);
    with_status([&](SharedBackupStatus& s) {
      s.indexed = index_.rows.size();
      s.current.clear();
      s.pending = 0;
      s.phase = static_cast<uint8_t>(unreachable ? BackupPhase::WaitingTarget : BackupPhase::Watching);
    });
    if (!denied.empty()) {
      std::vector<BackupRootState> states;
      with_status([&](SharedBackupStatus& s) { states = s.root_states; });
      for (const Denied& d : denied) {
        log("backup: [" + d.root_name + "] 권한 거부 — " + d.rel_path + " (" + d.error + ")");
        auto st = std::find_if(states.begin(), states.end(),
                               [&](const BackupRootState& r) { return r.name == d.root_name; });
        if (st != states.end()) {
          st->state = "denied";
          st->detail = kDeniedDetail;
        } else {
          states.push_back({"", d.root_name, "denied", kDeniedDetail});
        }
      }
      with_status([&](SharedBackupStatus& s) { s.root_states = std::move(states); });
    }
    log("backup: 올림 " + std::to_string(uploaded) + "/" + std::to_string(total) + " · 실패 " + std::to_string(failed) +
        " · 권한거부 " + std::to_string(denied.size()) + " (색인 " + std::to_string(index_.rows.size()) + "건)");
    if (unreachable) {
      // New settings end the pause early; anything else waits for it.
      Clock::time_point until = Clock::now() + a_.timing.unreachable_pause;
      // Sleeps in steps of at most 100 ms to see new settings soon; with 250 ms left the steps are
      // 100, 100 and 50.
      while (Clock::now() < until && !a_.shared->settings_changed.load())
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), until - Clock::now()));
    }
  }

  BackupWorkerArgs a_;
  BackupConfig settings_;
  UploadIndex index_;
  std::unique_ptr<FolderWatch> watch_;
  std::unique_ptr<Uploader> uploader_;
  bool full_scan_due_ = true;
  std::vector<ScanRoot> scan_roots_;
  std::vector<const RootConfig*> root_of_;
  std::vector<const RootConfig*> same_name_;
  // Decides order only: a file whose key is here is still queued, but behind the files without
  // one. A successful upload takes the key out.
  std::unordered_set<std::string> retry_later_;
};

}  // namespace

void backup_worker(BackupWorkerArgs args) {
  // Has to come before the next line, which moves args away.
  args.commands->set_receiver(true);
  Worker w(std::move(args));
  w.run();
}

}  // namespace torvane::service
