/*
 * Wraps POSIX calls for whole-file reads, replacement of a file in one step, folder creation and
 * the clean-up of leftover temporary files. The writer and the cleaner share one naming scheme:
 * temp_path_for puts the writer's pid in the name, and temp_name_pid takes it out again to tell
 * whether the file may still have an owner. Failures come back as text made from errno.
 */
#include "common/fs_util.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace torvane {

std::string errno_text(int err) {
  char buf[256];
  // Relies on the GNU form of strerror_r, which returns the text and may leave `buf` unused.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// Cuts at the last slash: "a/b" gives "a", "/x" gives "/" and "a/" gives "a".
std::string dir_name(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string temp_path_for(const std::string& path) {
  std::random_device rd;
  return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(rd());
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The pid in a "<name>.tmp.<pid>.<digits>" name, or 0.
pid_t temp_name_pid(std::string_view name) {
  // Works from the end, so dots in the base name do no harm: "a.json.tmp.812.4071" splits into
  // 4071, 812 and "a.json.tmp".
  size_t last = name.rfind('.');
  if (last == std::string_view::npos || last == 0 || !all_digits(name.substr(last + 1))) return 0;
  size_t mid = name.rfind('.', last - 1);
  if (mid == std::string_view::npos) return 0;
  std::string_view pid_text = name.substr(mid + 1, last - mid - 1);
  std::string_view head = name.substr(0, mid);  // "<name>.tmp"
  // Nine digits at most keep the value inside a 32-bit pid_t, and a bare ".tmp" with no name
  // before it is refused.
  if (!all_digits(pid_text) || pid_text.size() > 9 || head.size() <= 4 || head.substr(head.size() - 4) != ".tmp")
    return 0;
  return static_cast<pid_t>(std::stol(std::string(pid_text)));
}

std::string exe_of(const std::string& proc_pid) {
  char buf[4096];
  ssize_t n = ::readlink((proc_pid + "/exe").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::vector<std::string> remove_stale_temp_files(const std::string& folder) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return removed;
  const pid_t self = ::getpid();
  const std::string self_exe = exe_of("/proc/self");
  while (dirent* e = ::readdir(d)) {
    pid_t pid = temp_name_pid(e->d_name);
    // Files with this process's own pid may belong to a write in progress on another thread.
    if (pid <= 0 || pid == self) continue;
    struct stat st {};
    // Links are not followed, so a symbolic link with a matching name is left alone.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string proc = "/proc/" + std::to_string(pid);
    // Pids are reused, so a living pid alone does not prove that the writer still runs; the
    // executables are compared too.
    if (::access(proc.c_str(), F_OK) == 0 && !self_exe.empty() && exe_of(proc) == self_exe) continue;  // still writing
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) removed.push_back(e->d_name);
  }
  ::closedir(d);
  return removed;
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = temp_path_for(path);
  // O_EXCL makes the open fail if the name exists, so an existing file is not overwritten.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return fail("create " + tmp + ": " + errno_text(errno));
  bool ok = write_all(fd.get(), data.data(), data.size());
  int err = errno;
  // open() filters the mode through the umask, so 0666 under umask 022 would give 0644; fchmod
  // sets the exact bits.
  if (ok && ::fchmod(fd.get(), mode) != 0) {
    ok = false;
    err = errno;
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd.get()) != 0) {
    ok = false;
    err = errno;
  }
  // close() may be the first to report a failed write-back.
  if (fd.close() != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail("write " + tmp + ": " + errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return fail("rename to " + path + ": " + errno_text(err));
  }
  // Makes the rename itself durable. The new file is already in place, so a failure here is not
  // reported.
  UniqueFd dfd(::open(dir_name(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
  return {};
}

Result<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("open " + path + ": " + errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail("read " + path + ": " + errno_text(errno));
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

Status make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  std::string cur;
  size_t i = 0;
  // Creates each prefix in turn: "/a/b" visits "", "/a" and "/a/b". A doubled slash only repeats a
  // prefix, which EEXIST lets pass.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty() && cur != "/") {
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return fail("mkdir " + cur + ": " + errno_text(errno));
    }
    i = j + 1;
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the result is checked
  // once more.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("not a folder: " + path);
  return {};
}

}  // namespace torvane
