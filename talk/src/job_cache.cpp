/*
 * Keeps loaded views of job folders in memory and reads a job again only after inotify reported a
 * change. Each query first drains the waiting events, which drop the entries they concern, then
 * checks that the jobs folder is still the watched one, and only then serves entries or loads what
 * is missing. No thread runs in between; events wait in the kernel's queue until the next query.
 * roots_ holds the entries of each jobs folder, while owners_ leads from a watch descriptor back
 * to the root and job it stands for. Both must change together with the watches, under the one
 * lock.
 */
#include "talk/src/job_cache.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace torvane::talk {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Leaves most of the user's inotify watches to everyone else.
constexpr size_t kMaxWatches = 50000;

// Stored only when the watches load() needs are in place, so after a drain its presence means that
// no change was reported since the view was read.
struct Entry {
  std::shared_ptr<const JobView> view;
  std::vector<int> wds;
};

struct Root {
  int wd = -1;  // the jobs folder's own watch
  // Device and inode tell whether the path still leads to the watched folder; another folder put
  // under the same name has the same path but a different pair.
  dev_t dev = 0;
  ino_t ino = 0;
  std::unordered_map<std::string, Entry> entries;
};

struct Owner {
  std::string root, job;  // job empty: the jobs folder itself
};

class Cache {
 public:
  std::vector<std::shared_ptr<const JobView>> views(const std::string& jobs, const std::vector<JobFolder>& folders) {
    std::vector<std::shared_ptr<const JobView>> out;
    out.reserve(folders.size());
    // Held for the whole query, disk reads included, so a second caller waits and then finds the
    // entries the first one loaded.
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ < 0) {
      for (const JobFolder& f : folders) out.push_back(std::make_shared<JobView>(load_job_view(f)));
      return out;
    }
    // Must come before any lookup, or an entry with a change already reported would still be
    // served.
    drain();
    Root& root = watch_root(jobs);
    for (const JobFolder& f : folders) {
      auto it = root.wd >= 0 ? root.entries.find(f.id) : root.entries.end();
      if (it != root.entries.end() && it->second.view->folder.path == f.path) {
        out.push_back(it->second.view);
        continue;
      }
      // The old watches have to go before load() adds new ones: a folder still watched would come
      // back as -2 and its view would not be kept.
      if (it != root.entries.end()) forget(jobs, root, f.id);
      out.push_back(load(jobs, root, f));
    }
    return out;
  }

 private:
  // Non-blocking, so that drain() returns when the queue is empty instead of waiting for the next
  // change.
  int fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::mutex mu_;
  std::unordered_map<std::string, Root> roots_;
  std::unordered_map<int, Owner> owners_;
  size_t watches_ = 0;

  // Returns the descriptor, -1 with errno set, or -2 when the kernel answers with a descriptor
  // that already has an owner. Each descriptor has one owner, so its events lead to one job. The
  // own limit reports ENOSPC, as the kernel does for its limit.
  int add_watch(const std::string& path, const Owner& owner) {
    if (watches_ >= kMaxWatches) {
      errno = ENOSPC;
      return -1;
    }
    int wd = ::inotify_add_watch(fd_, path.c_str(), kMask);
    if (wd < 0) return -1;
    if (owners_.count(wd)) return -2;  // the same folder seen under two names
    owners_.emplace(wd, owner);
    ++watches_;
    return wd;
  }

  void remove_watch(int wd) {
    // Erasing first makes a second call for the same descriptor harmless and keeps the count
    // right. The IN_IGNORED that the kernel still sends for it then finds no owner.
    if (owners_.erase(wd)) {
      ::inotify_rm_watch(fd_, wd);
      --watches_;
    }
  }

  void forget(const std::string& key, Root& root, const std::string& job) {
    auto it = root.entries.find(job);
    if (it == root.entries.end()) return;
    for (int wd : it->second.wds) remove_watch(wd);
    root.entries.erase(it);
  }

  void forget_root(Root& root) {
    for (auto& [job, e] : root.entries)
      for (int wd : e.wds) remove_watch(wd);
    root.entries.clear();
    if (root.wd >= 0) remove_watch(root.wd);
    root.wd = -1;
  }

  // The root's state, watched; everything is dropped when its jobs folder is no longer the
  // folder that was watched.
  Root& watch_root(const std::string& jobs) {
    Root& root = roots_[jobs];
    struct stat st {};
    bool same = ::stat(jobs.c_str(), &st) == 0 && root.wd >= 0 && st.st_dev == root.dev && st.st_ino == root.ino;
    if (same) return root;
    forget_root(root);
    int wd = add_watch(jobs, Owner{jobs, ""});
    // The ids are read again once the watch stands, because those of the first stat, if it worked
    // at all, date from before it.
    if (wd >= 0 && ::stat(jobs.c_str(), &st) == 0) {
      root.wd = wd;
      root.dev = st.st_dev;
      root.ino = st.st_ino;
    } else if (wd >= 0) {
      remove_watch(wd);
    }
    return root;
  }

  std::shared_ptr<const JobView> load(const std::string& jobs, Root& root, const JobFolder& f) {
    Owner owner{jobs, f.id};
    std::vector<int> wds;
    bool complete = root.wd >= 0;
    auto watch = [&](const std::string& path, bool required) {
      if (!complete) return;
      int wd = add_watch(path, owner);
      // An optional folder that does not exist is fine: its creation is reported by the watch on
      // the folder above. Other failures mean that changes could go unnoticed, so the view must
      // not be kept.
      if (wd >= 0)
        wds.push_back(wd);
      else if (required || wd == -2 || (errno != ENOENT && errno != ENOTDIR))
        complete = false;
    };
    // Watches first, then the reading: a change after this point is either read or reported.
    watch(f.path, true);
    watch(f.path + "/followup", false);
    watch(f.path + "/results", false);
    // inotify does not look into subfolders, so each folder under results/ needs its own watch.
    // The listing comes after the watch on results/, so a folder made later is reported.
    if (DIR* d = complete ? ::opendir((f.path + "/results").c_str()) : nullptr) {
      while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        // Only entries known to be regular files are passed over, as some file systems leave
        // d_type unknown.
        if (n == "." || n == ".." || e->d_type == DT_REG) continue;
        watch(f.path + "/results/" + std::string(n), false);
      }
      ::closedir(d);
    }
    auto view = std::make_shared<const JobView>(load_job_view(f));
    // With a gap in the watches the view is good for this answer only; the partial watches are
    // given back.
    if (!complete) {
      for (int wd : wds) remove_watch(wd);
      return view;
    }
    root.entries[f.id] = Entry{view, std::move(wds)};
    return view;
  }

  void drop_owner(int wd) {
    auto it = owners_.find(wd);
    if (it == owners_.end()) return;
    // A copy, because the calls below erase the owners_ element that `it` points to while its
    // texts are still in use.
    Owner o = it->second;
    Root& root = roots_[o.root];
    if (o.job.empty()) {
      forget_root(root);
    } else {
      forget(o.root, root, o.job);
    }
  }

  void drain() {
    alignas(struct inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        // The queue ran over and events were lost, so nobody can tell which jobs changed and all
        // entries go. This event belongs to no watch, so it has to be tested before the owner
        // lookup.
        if (ev->mask & IN_Q_OVERFLOW) {
          for (auto& [key, root] : roots_) forget_root(root);
          continue;
        }
        auto it = owners_.find(ev->wd);
        // Events queued before a watch was removed can still arrive, for instance later in this
        // same batch.
        if (it == owners_.end()) continue;
        if (it->second.job.empty() && ev->len > 0 && !(ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
          // An entry of the jobs folder itself changed: that job is read again.
          std::string key = it->second.root;
          forget(key, roots_[key], ev->name);
          continue;
        }
        if (ev->mask & IN_IGNORED) {
          // The kernel dropped the watch (folder gone): so is everything it stood for.
          std::string key = it->second.root, job = it->second.job;
          owners_.erase(it);
          --watches_;
          Root& root = roots_[key];
          if (job.empty()) {
            root.wd = -1;
            forget_root(root);
          } else {
            forget(key, root, job);
          }
          continue;
        }
        // What is left is a change inside a job, which drops that job, or the jobs folder itself
        // being deleted or moved, which drops the whole root.
        drop_owner(ev->wd);
      }
    }
  }
};

Cache& cache() {
  static Cache* c = new Cache;  // lives to the end of the process
  return *c;
}

}  // namespace

std::vector<std::shared_ptr<const JobView>> cached_job_views(const std::string& jobs,
                                                             const std::vector<JobFolder>& folders) {
  return cache().views(jobs, folders);
}

}  // namespace torvane::talk
