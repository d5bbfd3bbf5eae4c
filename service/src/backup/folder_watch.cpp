/*
 * Turns inotify events into batches of changed paths. Each RootWatcher thread keeps a map from
 * watch number to folder, builds full paths from it and sends them into one channel shared by the
 * roots. poll_folder_changes, called by the consumer, stores each path with the time of its last
 * event and hands it out once it has been quiet long enough. When too many paths wait or the
 * rescan interval has passed, the stored paths are dropped and a full scan is asked for instead.
 * Only the polling side touches the pending state, so that state has no lock.
 */
#include "service/src/backup/folder_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <unordered_map>

#include "common/fs_util.h"
#include "common/unique_fd.h"
#include "common/thread_util.h"

namespace torvane::service {

// One root: an inotify descriptor with a watch per folder, read on a thread of its own that
// sends the created and modified paths into the channel. Destruction stops the thread.
class RootWatcher {
 public:
  // Returns null with `error` filled when the root cannot be watched. The early returns are
  // covered by the destructor, which joins, drops the sender and closes the pipe only where each
  // was set up.
  static std::unique_ptr<RootWatcher> start(const std::string& root, std::shared_ptr<Channel<std::string>> out,
                                            std::string& error) {
    std::unique_ptr<RootWatcher> w(new RootWatcher(std::move(out)));
    w->ino_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!w->ino_ || ::pipe2(w->stop_, O_CLOEXEC) != 0) {
      error = errno_text(errno);
      return nullptr;
    }
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
      error = errno_text(errno);
      return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
      error = errno_text(ENOTDIR);
      return nullptr;
    }
    // The root itself may be a link the user chose.
    int wd = ::inotify_add_watch(w->ino_.get(), root.c_str(), kMask & ~IN_DONT_FOLLOW);
    if (wd < 0) {
      error = errno_text(errno);
      return nullptr;
    }
    w->dirs_[wd] = root;
    w->dev_ = st.st_dev;
    // Runs before the thread exists, so dirs_ is filled without a lock; from then on only the
    // thread uses it. dev_ must be set by now, because add_tree compares with it.
    w->add_tree(root, false);
    // Counted before the thread starts, so the channel already knows this sender when the first
    // path is sent.
    w->out_->add_sender();
    w->sending_ = true;
    w->thread_ = std::thread([p = w.get()] {
      set_current_thread_name("qo-backup-watch");
      p->run();
    });
    return w;
  }

  ~RootWatcher() {
    if (thread_.joinable()) {
      // One byte in the pipe wakes the poll in run(). The join has to come before the sender is
      // dropped and the pipe closed, since the thread uses both.
      char c = 1;
      (void)!::write(stop_[1], &c, 1);
      thread_.join();
    }
    if (sending_) out_->drop_sender();
    for (int fd : stop_)
      if (fd >= 0) ::close(fd);
  }

 private:
  // Deletions and moves out of a folder are not asked for. IN_MOVED_TO catches files written under
  // another name and then renamed into place.
  static constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_DONT_FOLLOW |
                                    IN_ONLYDIR;

  explicit RootWatcher(std::shared_ptr<Channel<std::string>> out) : out_(std::move(out)) {}

  // Watches every folder below `dir` on the same file system, links left alone. With `report`
  // (a folder that appeared while watched) every entry found below it is sent too: it may have
  // been written before the folder's watch was in place, and then gives no event. False once
  // the receiver is gone.
  bool add_tree(const std::string& dir, bool report) {
    std::vector<std::string> todo{dir};
    while (!todo.empty()) {
      std::string d = std::move(todo.back());
      todo.pop_back();
      UniqueFd opened(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      DIR* dp = opened ? ::fdopendir(opened.get()) : nullptr;
      if (!dp) continue;
      const int fd = opened.release();  // the DIR owns it now
      while (dirent* e = ::readdir(dp)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string child = d + "/" + e->d_name;
        if (report && !out_->send(std::string(child))) {
          ::closedir(dp);
          return false;
        }
        // Some file systems do not report the entry type, so DT_UNKNOWN goes on to fstatat, which
        // decides.
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != dev_)
          continue;
        // The watch is set before the folder is listed, so an entry made in between shows up in
        // the listing, as an event or as both. Doubles do no harm, as pending paths are keyed by
        // path.
        int wd = ::inotify_add_watch(ino_.get(), child.c_str(), kMask);
        if (wd < 0) continue;
        dirs_[wd] = child;
        todo.push_back(std::move(child));
      }
      ::closedir(dp);
    }
    return true;
  }

  void run() {
    // The events are read in place through a cast pointer, which needs this alignment.
    alignas(inotify_event) char buf[65536];
    for (;;) {
      pollfd p[2] = {{ino_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the read, so a steady flow of events cannot delay the stop.
      if (p[1].revents) return;
      ssize_t n = ::read(ino_.get(), buf, sizeof buf);
      if (n <= 0) continue;
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        // The length of the name includes its padding: with a 16-byte header and len 16 for
        // "a.txt", the next event begins 32 bytes on.
        at += sizeof(inotify_event) + ev->len;
        // The kernel has removed this watch, for example because the folder was deleted, so its
        // number must no longer lead to a path.
        if (ev->mask & IN_IGNORED) {
          dirs_.erase(ev->wd);
          continue;
        }
        auto it = dirs_.find(ev->wd);
        if (it == dirs_.end() || ev->len == 0) continue;  // an event of the folder itself, or an overflow
        std::string path = it->second + "/" + ev->name;
        if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
          struct stat st {};
          if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev_) {
            // For a folder moved within the tree inotify returns the number it already has, so
            // this assignment replaces the old path. add_tree does the same for the folders below
            // it.
            int wd = ::inotify_add_watch(ino_.get(), path.c_str(), kMask);
            if (wd >= 0) dirs_[wd] = path;
            if (!out_->send(std::string(path)) || !add_tree(path, true)) return;
            continue;
          }
        }
        if (!out_->send(std::move(path))) return;
      }
    }
  }

  std::shared_ptr<Channel<std::string>> out_;
  UniqueFd ino_;
  int stop_[2] = {-1, -1};
  dev_t dev_ = 0;
  bool sending_ = false;
  std::unordered_map<int, std::string> dirs_;
  std::thread thread_;
};

FolderWatch::FolderWatch() : paths(std::make_shared<Channel<std::string>>()) {}

FolderWatch::~FolderWatch() {
  // Comes before the watchers are destroyed: a thread still walking a large new folder then gives
  // up at its next send, and the join need not wait for the whole walk.
  paths->set_receiver(false);
  watchers.clear();
}

std::unique_ptr<FolderWatch> start_folder_watch(const std::vector<ScanRoot>& roots, WatchTiming timing) {
  auto w = std::make_unique<FolderWatch>();
  w->timing = timing;
  // A root that fails is recorded with its error and the others are still watched.
  for (const ScanRoot& r : roots) {
    std::string error;
    auto rw = RootWatcher::start(r.path, w->paths, error);
    if (rw)
      w->watchers.push_back(std::move(rw));
    else
      w->failures.emplace_back(r.path, error);
  }
  // The first rescan is due one full interval from now, five minutes with the default timing.
  w->last_rescan = FolderWatch::Clock::now();
  return w;
}

WatchPoll poll_folder_changes(FolderWatch& w, std::chrono::milliseconds wait) {
  using Clock = FolderWatch::Clock;
  const WatchTiming& t = w.timing;
  const Clock::time_point deadline = Clock::now() + wait;
  for (;;) {
    Clock::time_point now = Clock::now();
    // A full scan covers the waiting paths too, so they are forgotten here.
    if (now - w.last_rescan >= t.rescan || w.overflow) {
      w.last_rescan = now;
      w.overflow = false;
      w.pending_paths.clear();
      w.oldest_pending.reset();
      return WatchRescan{};
    }
    // With quiet at 5000 ms, a path last changed at 0 and another at 3000, the first leaves at
    // 5000 and the second becomes the oldest, due at 8000.
    if (w.oldest_pending && now - *w.oldest_pending >= t.quiet) {
      WatchPaths out;
      std::optional<Clock::time_point> oldest;
      for (auto it = w.pending_paths.begin(); it != w.pending_paths.end();) {
        if (now - it->second >= t.quiet) {
          out.paths.push_back(it->first);
          it = w.pending_paths.erase(it);
        } else {
          if (!oldest || it->second < *oldest) oldest = it->second;
          ++it;
        }
      }
      w.oldest_pending = oldest;
      if (!out.paths.empty()) return out;
    }
    // Tested after the two checks above, so even a `wait` of zero returns work that is due.
    if (now >= deadline) return WatchIdle{};
    Clock::duration slice = t.quiet;
    // Sleeps until the oldest path is due, but at least min_wait to avoid very short turns. The
    // deadline caps this, and without waiting paths the sleep is one quiet period, after which the
    // rescan interval is checked again.
    if (w.oldest_pending) slice = std::max<Clock::duration>(*w.oldest_pending + t.quiet - now, t.min_wait);
    slice = std::min<Clock::duration>(slice, deadline - now);
    std::string path;
    switch (w.paths->recv_for(path, slice)) {
      case Channel<std::string>::Got::Item: {
        // The path just received is dropped as well; the next turn of the loop answers with a
        // rescan, which makes up for it.
        if (w.pending_paths.size() >= t.limit) {
          w.overflow = true;
          break;
        }
        Clock::time_point at = Clock::now();
        w.pending_paths[path] = at;
        // A repeated event moves the path's own time but not this one, which may thus be too
        // early. The sweep above then finds nothing quiet and sets it right.
        if (!w.oldest_pending) w.oldest_pending = at;
        break;
      }
      case Channel<std::string>::Got::Empty: break;
      case Channel<std::string>::Got::Closed:
        // No further event can come, so the waiting paths go out at once without their quiet time.
        if (!w.pending_paths.empty()) {
          WatchPaths out;
          for (auto& [p, at] : w.pending_paths) out.paths.push_back(p);
          w.pending_paths.clear();
          w.oldest_pending.reset();
          return out;
        }
        return WatchIdle{};
    }
  }
}

}  // namespace torvane::service
