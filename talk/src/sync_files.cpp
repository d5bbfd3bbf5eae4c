/*
 * Writes files whole through a temporary sibling and lists folder trees as manifests.
 * atomic_write, atomic_create and atomic_write_at meet in write_temp_then, which fills and syncs
 * the temporary file before it takes the final name, so a reader sees old or new contents but no
 * half-written mix. collect_manifest leaves those temporaries out by the same name pattern, so
 * atomic_temp_name and is_atomic_temp_name have to change together. manifest_to_text and
 * parse_manifest turn the listing into lines and back.
 */
#include "talk/src/sync_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "common/fs_util.h"
#include "common/text_util.h"
#include "talk/src/timeutil.h"

namespace torvane::talk {

namespace {

// A lone "/" stays as it is; "/srv//" becomes "/srv".
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string atomic_temp_name(std::string_view file_name, uint64_t nanos) {
  // A name that is not valid UTF-8 is replaced by "out"; "a.txt" at 5 gives ".a.txt.tmp-5".
  std::string name = utf8_valid(file_name) ? std::string(file_name) : std::string("out");
  return "." + name + ".tmp-" + std::to_string(nanos);
}

bool is_atomic_temp_name(std::string_view file_name) {
  return !file_name.empty() && file_name[0] == '.' && file_name.find(".tmp-") != std::string_view::npos;
}

namespace {

// Renames without replacing; falls back to link + unlink where the file system has no
// RENAME_NOREPLACE.
int rename_noreplace(int dirfd, const char* from, const char* to) {
  if (::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return 0;
  // These two errors are taken to mean that the flag or the call is unsupported; others, such as
  // EEXIST, are the real answer and must not reach the fallback.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // linkat fails with EEXIST when the target exists, so the fallback does not replace a file
  // either.
  if (::linkat(dirfd, from, dirfd, to, 0) != 0) return -1;
  ::unlinkat(dirfd, from, 0);
  return 0;
}

IoStatus write_temp_then(int dirfd, const std::string& name, const std::function<IoStatus(int fd)>& fill,
                         bool replace) {
  // Without a clock reading the names count up from 0, and the attempts below still step past
  // taken ones.
  uint64_t nanos = wall_clock_nanos().value_or(0);
  std::string tmp;
  UniqueFd fd;
  // Two writers in the same nanosecond get different names.
  for (uint64_t attempt = 0; attempt < 64 && !fd.valid(); ++attempt) {
    tmp = atomic_temp_name(name, nanos + attempt);
    // O_EXCL makes creation fail on a taken name, so another writer's temporary file is not opened
    // by mistake.
    int f = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (f >= 0) {
      fd.reset(f);
    } else if (errno != EEXIST) {
      return os_error(errno);
    }
  }
  if (!fd.valid()) return os_error(EEXIST);
  IoStatus st = fill(fd.get());
  // The contents must be on disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (st && ::fsync(fd.get()) != 0) st = os_error(errno);
  if (fd.close() != 0 && st) st = os_error(errno);
  if (st) {
    int rc = replace ? ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str())
                     : rename_noreplace(dirfd, tmp.c_str(), name.c_str());
    if (rc != 0) st = os_error(errno);
  }
  if (!st) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return st;
  }
  ::fsync(dirfd);
  return {};
}

}  // namespace

IoStatus atomic_write_at(int dirfd, const std::string& name, const std::function<IoStatus(int fd)>& fill) {
  return write_temp_then(dirfd, name, fill, true);
}

static IoStatus write_whole(const std::string& dest, std::string_view bytes, bool replace) {
  size_t slash = dest.find_last_of('/');
  std::string name = slash == std::string::npos ? dest : dest.substr(slash + 1);
  if (name.empty()) return io_error(IoErrorKind::InvalidInput, "dest has no parent dir");
  // "a.txt" has the parent ".", "/a.txt" has "/", and "d/a.txt" has "d".
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dest.substr(0, slash);
  if (auto st = make_dirs(parent); !st) return io_error(IoErrorKind::Other, st.error());
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return os_error(errno);
  return write_temp_then(
      dir.get(), name, [&](int fd) { return write_fd_all(fd, bytes.data(), bytes.size()); }, replace);
}

IoStatus atomic_write(const std::string& dest, std::string_view bytes) { return write_whole(dest, bytes, true); }

IoStatus atomic_create(const std::string& dest, std::string_view bytes) { return write_whole(dest, bytes, false); }

IoStatus archive_move(const std::string& source, const std::string& target) {
  // lstat rather than stat, so a dangling symbolic link also counts as an existing target.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0)
    return io_error(IoErrorKind::AlreadyExists, "archive target already exists: " + target);
  if (auto made = make_dirs(dir_name(target)); !made) return io_error(IoErrorKind::Other, made.error());
  if (::rename(source.c_str(), target.c_str()) != 0) return os_error(errno);
  return {};
}

void collect_manifest(const std::string& root_in, const std::string& folder_in, SyncManifest& manifest,
                      ManifestNames names) {
  std::string root = strip_trailing_slashes(root_in);
  std::string folder = strip_trailing_slashes(folder_in);
  std::string rel0;
  if (folder != root) {
    // The slash in the prefix keeps "/data/ab" from passing as a folder under "/data/a".
    std::string prefix = root == "/" ? root : root + "/";
    if (folder.compare(0, prefix.size(), prefix) != 0) return;  // not under the root
    rel0 = folder.substr(prefix.size());
    if (names == ManifestNames::Exact && !utf8_valid(rel0)) return;
    rel0 = utf8_lossy(rel0);
  }
  struct Pending {
    std::string abs, rel;
    bool top;
  };
  std::vector<Pending> stack{{folder, rel0, true}};
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    // The starting folder may itself be a link; below it O_NOFOLLOW refuses a folder that was
    // swapped for a link after fstatat looked at it.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (cur.top ? 0 : O_NOFOLLOW);
    int dfd = ::open(cur.abs.c_str(), flags);
    if (dfd < 0) continue;
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      ::close(dfd);
      continue;
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) continue;
      if (names == ManifestNames::Exact && !utf8_valid(name)) continue;
      std::string rel_name = utf8_lossy(name);
      std::string rel = cur.rel.empty() ? rel_name : cur.rel + "/" + rel_name;
      if (S_ISDIR(st.st_mode)) {
        // The absolute path keeps the raw bytes, so a folder whose listed name was converted can
        // still be opened.
        stack.push_back({cur.abs + "/" + std::string(name), std::move(rel), false});
        continue;
      }
      if (!S_ISREG(st.st_mode) || is_atomic_temp_name(name)) continue;
      uint64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
      // Two names that convert to the same text share one key; the one read later wins.
      manifest.insert_or_assign(std::move(rel), ManifestEntry{static_cast<uint64_t>(st.st_size), mtime});
    }
    ::closedir(d);
  }
}

std::string manifest_to_text(const SyncManifest& manifest) {
  std::string out;
  for (const auto& [path, e] : manifest) {
    out += std::to_string(e.size);
    out += ' ';
    out += std::to_string(e.mtime);
    out += ' ';
    out += path;
    out += '\n';
  }
  return out;
}

// The path is all that follows the second blank, so it may hold blanks: "12 1700 a b.txt" gives
// size 12, mtime 1700 and path "a b.txt".
std::optional<std::pair<std::string, ManifestEntry>> parse_manifest_line(std::string_view line) {
  size_t b1 = line.find(' ');
  if (b1 == std::string_view::npos) return std::nullopt;
  size_t b2 = line.find(' ', b1 + 1);
  if (b2 == std::string_view::npos) return std::nullopt;
  auto size = parse_unsigned_decimal(line.substr(0, b1));
  auto mtime = parse_unsigned_decimal(line.substr(b1 + 1, b2 - b1 - 1));
  if (!size || !mtime) return std::nullopt;
  return std::make_pair(std::string(line.substr(b2 + 1)), ManifestEntry{*size, *mtime});
}

SyncManifest parse_manifest(std::string_view payload) {
  SyncManifest m;
  std::string text = utf8_lossy(payload);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A last line without a newline keeps its carriage return as part of the path.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = parse_manifest_line(line)) m.insert_or_assign(std::move(e->first), e->second);
  }
  return m;
}

uint64_t share_count_files(const std::string& folder) {
  SyncManifest m;
  collect_manifest(folder, folder, m);
  return m.size();
}

}  // namespace torvane::talk
