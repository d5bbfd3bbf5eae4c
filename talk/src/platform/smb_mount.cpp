/*
 * Runs one smbnetfs child per NAS root and translates NAS paths into folders below its mount.
 * Connecting derives the mount folder from a hash of the root, starts the child, waits for the
 * mount to appear and then opens the share's folder to learn whether server and account work.
 * Failures are turned into Windows error codes, and a mount that fails this test is taken down
 * again. g_mu is held through all of connecting and cancelling, so a slow server makes other
 * connection calls wait.
 */
#include "talk/src/platform/smb_mount.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fs_util.h"
#include "common/hex.h"
#include "common/unique_fd.h"
#include "talk/src/unicode_text.h"

namespace torvane::talk {

namespace {

constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kBadNetPath = 53;
constexpr uint32_t kUnexpectedNetError = 59;
constexpr uint32_t kBadNetName = 67;
constexpr uint32_t kAlreadyAssigned = 85;
constexpr uint32_t kLogonFailure = 1326;

std::mutex g_mu;
// Guarded by g_mu and limited to children started by this process. A mount left by an earlier
// process has no entry, which is why mounts are looked up in mountinfo instead of here.
std::map<std::string, pid_t> g_pids;  // mount folder -> its smbnetfs

struct UncParts {
  std::string server, share, rest;
};

UncParts split_unc(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  size_t i = 0;
  while (i < p.size() && p[i] == '/') ++i;
  std::vector<std::string> pieces;
  size_t start = i;
  // Runs one step past the end so that the last piece is pushed too. "\\nas\docs\a\\b" gives
  // server "nas", share "docs" and rest "/a/b"; a path of slashes alone gives an empty server.
  for (size_t k = i; k <= p.size(); ++k)
    if (k == p.size() || p[k] == '/') {
      pieces.push_back(p.substr(start, k - start));
      start = k + 1;
    }
  UncParts out;
  if (!pieces.empty()) out.server = pieces[0];
  if (pieces.size() > 1) out.share = pieces[1];
  for (size_t k = 2; k < pieces.size(); ++k)
    if (!pieces[k].empty()) out.rest += "/" + pieces[k];
  return out;
}

std::string mount_dir(const std::string& data_folder, const std::string& root) {
  // Lower-cased so that spellings of a root that differ in case share one mount. The 16-byte hash
  // becomes a folder name of 32 hex digits, free of slashes.
  std::string key = unicode_lower(root);
  uint8_t h[16];
  crypto_generichash(h, sizeof h, reinterpret_cast<const uint8_t*>(key.data()), key.size(), nullptr, 0);
  return data_folder + "/nas/" + hex_encode(h);
}

bool is_mounted(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // fields: id parent major:minor root mountpoint ...
    size_t pos = 0;
    // Four steps end on the space before the fifth field: in "36 35 98:0 / /mnt rw" that is the
    // one before "/mnt". Shorter lines are skipped.
    for (int f = 0; f < 4 && pos != std::string::npos; ++f) pos = line.find(' ', pos + 1);
    if (pos == std::string::npos) continue;
    size_t end = line.find(' ', pos + 1);
    if (line.substr(pos + 1, end - pos - 1) == dir) return true;
  }
  return false;
}

// A config text in smbnetfs's quoting: a quotation mark or a backslash gets a backslash.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void stop_pid(pid_t pid) {
  kill(pid, SIGTERM);
  // Gives the child about a second (50 times 20 ms) to end by itself before SIGKILL. Both ways
  // reap it with waitpid, so no zombie is left.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

void cancel_locked(const std::string& dir) {
  // The caller holds g_mu. MNT_DETACH takes the mount out of the tree at once even when files in
  // it are open, and the child is stopped afterwards.
  if (is_mounted(dir)) umount2(dir.c_str(), MNT_DETACH);
  auto it = g_pids.find(dir);
  if (it != g_pids.end()) {
    stop_pid(it->second);
    g_pids.erase(it);
  }
}

uint32_t code_of_errno(int err) {
  switch (err) {
    case 0: return 0;
    case EACCES:
    case EPERM: return kLogonFailure;
    case ENOENT:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNREFUSED: return kBadNetPath;
    default: return kUnexpectedNetError;
  }
}

int open_dir_errno(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return errno;
  closedir(d);
  return 0;
}

}  // namespace

std::string nas_local_path(const std::string& data_folder, std::string_view path) {
  UncParts u = split_unc(path);
  // The root is rebuilt with backslashes because the mount folder is a hash of the root's text:
  // "//nas/docs/a" hashes "\\nas\docs" and ends in "/nas/docs/a".
  std::string root = "\\\\" + u.server + (u.share.empty() ? "" : "\\" + u.share);
  std::string out = mount_dir(data_folder, root) + "/" + u.server;
  if (!u.share.empty()) out += "/" + u.share;
  return out + u.rest;
}

uint32_t smb_add_connection(const std::string& data_folder, const std::string& root, const std::string& user,
                            const std::string& pass) {
  std::lock_guard<std::mutex> lk(g_mu);
  const std::string dir = mount_dir(data_folder, root);
  // An existing mount is left alone and its account is not compared; the caller has to cancel it
  // to connect with another one.
  if (is_mounted(dir)) return kAlreadyAssigned;
  auto old = g_pids.find(dir);
  // A child is still recorded but its mount is gone, so it is ended before a new one takes its
  // entry.
  if (old != g_pids.end()) cancel_locked(dir);
  UncParts u = split_unc(root);
  if (u.server.empty()) return kBadNetPath;
  const std::string home = data_folder + "/nas/.home";
  Status st = make_dirs(home + "/.smb", 0700);
  if (st) st = make_dirs(dir, 0700);
  if (st)
    st = write_file_atomic(home + "/.smb/smb.conf",
                           "[global]\n  client min protocol = SMB2\n  name resolve order = host bcast\n", 0600);
  if (!st) return kUnexpectedNetError;

  // The account lives only in this memory file, which the child reads through /dev/fd.
  UniqueFd cfg(memfd_create("smbnetfs.conf", 0));
  if (!cfg.valid() || fchmod(cfg.get(), 0600) != 0) return kUnexpectedNetError;
  std::string text;
  // Without a user the config stays empty, and smbnetfs connects with no account given.
  if (!user.empty())
    text = "auth " + quoted(u.server + (u.share.empty() ? "" : "/" + u.share)) + " " + quoted(user) + " " +
           quoted(pass) + "\n";
  bool wrote = write_all(cfg.get(), text.data(), text.size());
  sodium_memzero(text.data(), text.size());
  if (!wrote) return kUnexpectedNetError;
  const std::string opts = "config=/dev/fd/" + std::to_string(cfg.get()) +
                           ",smb_query_browsers=false,use_libsecret=false,smb_timeout=5000";
  pid_t pid = fork();
  if (pid < 0) return kUnexpectedNetError;
  if (pid == 0) {
    setsid();  // smbnetfs signals its whole process group when it ends
    setenv("HOME", home.c_str(), 1);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("smbnetfs", "smbnetfs", dir.c_str(), "-f", "-o", opts.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  g_pids[dir] = pid;
  bool up = false;
  // Waits up to about 5 seconds (250 times 20 ms) for the mount to show up.
  for (int i = 0; i < 250 && !up; ++i) {
    // The child ended before mounting, for instance with 127 when smbnetfs could not be run. It is
    // reaped here, so its pid must leave the map before the system gives the number to another
    // process.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      g_pids.erase(dir);
      return kUnexpectedNetError;
    }
    up = is_mounted(dir);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) {
    cancel_locked(dir);
    return kUnexpectedNetError;
  }
  const std::string host_dir = dir + "/" + u.server;
  uint32_t code = 0;
  // A mount that is up says nothing about the server yet, so a folder in it is opened to find out.
  if (u.share.empty()) {
    code = code_of_errno(open_dir_errno(host_dir));
  } else {
    int err = open_dir_errno(host_dir + "/" + u.share);
    code = code_of_errno(err);
    // A refusal without an account is reported as 5, not 1326, as no logon was offered.
    if (err == EACCES && user.empty()) code = kAccessDenied;
    // smbnetfs answers EIO for a server that cannot be found and ENOENT for a missing share.
    if (err == EIO) code = kBadNetPath;
    if (err == ENOENT) {
      // ENOENT alone does not tell which part is missing. If the server's folder opens, the share
      // is at fault (67), otherwise the server is (53).
      int host_err = open_dir_errno(host_dir);
      code = host_err == EIO || host_err == ENOENT ? kBadNetPath : kBadNetName;
    }
  }
  // A refused account is not left mounted: every look into the mount would try it again.
  if (code != 0) cancel_locked(dir);
  return code;
}

void smb_cancel_connection(const std::string& data_folder, const std::string& root) {
  std::lock_guard<std::mutex> lk(g_mu);
  cancel_locked(mount_dir(data_folder, root));
}

}  // namespace torvane::talk
