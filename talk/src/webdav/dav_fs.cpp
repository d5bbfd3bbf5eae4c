/*
 * Turns request paths into lists of names and does the file work on them through folder
 * descriptors. parse_dav_path yields a DavPath, ShareFs resolves it with openat2 beneath its root
 * descriptor, and the tree functions go on from a folder descriptor and a single name, one level
 * at a time. Failures of ShareFs and the tree functions travel as negative errno values, to be
 * negated again for errno_status. A returned descriptor belongs to the caller.
 */
#include "talk/src/webdav/dav_fs.h"
#include "talk/src/webdav/served_shares.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "talk/src/webdav/dav_props.h"
#include "talk/src/webdav/path_segments.h"

namespace torvane::talk {

std::string DavPath::rel() const {
  std::string r;
  for (const auto& s : segs) {
    if (!r.empty()) r += '/';
    r += s;
  }
  return r;
}

// The root is its own parent: with no names the end is not moved back, so the result stays empty.
DavPath DavPath::parent() const {
  DavPath p;
  p.segs.assign(segs.begin(), segs.end() - (segs.empty() ? 0 : 1));
  p.trailing_slash = true;
  return p;
}

bool DavPath::within(const DavPath& other) const {
  if (segs.size() < other.segs.size()) return false;
  for (size_t i = 0; i < other.segs.size(); ++i)
    if (segs[i] != other.segs[i]) return false;
  return true;
}

// Splits on "/" before decoding, so an encoded slash lands inside one name and is refused instead
// of opening a new level. With prefix "/docs", "/docs//a%20b/" gives the single name "a b" and a
// trailing slash. Names are checked before the prefix, so an unsafe one answers 400 even outside
// the share.
DavResult<DavPath> parse_dav_path(std::string_view request_path, std::string_view prefix) {
  DavPath out;
  std::vector<std::string> all;
  bool trailing = !request_path.empty() && request_path.back() == '/';
  size_t start = 0;
  for (;;) {
    size_t p = request_path.find('/', start);
    std::string_view piece = request_path.substr(start, p == std::string_view::npos ? p : p - start);
    if (!piece.empty()) {
      std::string name = percent_decode_segment(piece);
      if (segment_is_unsafe(name)) return answer_with(400);
      if (name != ".") all.push_back(std::move(name));
    }
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  std::string_view pre = prefix;
  while (!pre.empty() && pre.front() == '/') pre.remove_prefix(1);
  if (all.empty() || all.front() != pre) return answer_with(404);
  out.segs.assign(all.begin() + 1, all.end());
  out.trailing_slash = trailing || out.segs.empty();
  return out;
}

// Takes the positive errno. openat2 reports a refused link as ELOOP and a path that leaves the
// folder as EXDEV, so both look like a missing entry to the client.
unsigned errno_status(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EXDEV:
    case ELOOP:
    case ENAMETOOLONG: return 404;
    case EACCES:
    case EPERM:
    case EROFS: return 403;
    case ENOSPC:
    case EDQUOT:
    case E2BIG: return 507;
    case EEXIST:
    case ENOTEMPTY: return 409;
    case EISDIR: return 405;
    default: return 500;
  }
}

int open_pinned_root(const std::string& root, const FolderId& pinned) {
  // The pinned folder's path holds no link: none is followed on the way.
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, root.c_str(), &how, sizeof how));
  if (fd < 0) return -1;
  struct stat st;
  // Device and inode are read from the open descriptor, so another folder now standing under the
  // same path is turned down.
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || FolderId{st.st_dev, st.st_ino} != pinned) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ShareFs::ShareFs(const std::string& root) : root_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

ShareFs ShareFs::dup() const { return ShareFs(UniqueFd(root_.valid() ? fcntl(root_.get(), F_DUPFD_CLOEXEC, 0) : -1)); }

int ShareFs::open_rel(const std::string& rel, int flags, mode_t mode) const {
  if (!root_.valid()) return -ENOENT;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // Unlike open, openat2 fails with EINVAL on a nonzero mode when the flags create nothing.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, root_.get(), rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  if (fd < 0) return errno == EXDEV ? -ENOENT : -errno;
  return static_cast<int>(fd);
}

int ShareFs::open(const DavPath& p, int flags, mode_t mode) const { return open_rel(p.rel(), flags, mode); }

int ShareFs::stat(const DavPath& p, struct stat& st) const {
  int fd = open(p, O_PATH);
  if (fd < 0) return fd;
  int r = fstat(fd, &st) == 0 ? 0 : -errno;
  ::close(fd);
  return r;
}

int ShareFs::open_parent(const DavPath& p) const { return open(p.parent(), O_PATH | O_DIRECTORY); }

std::pair<uid_t, gid_t> share_owner(const ShareFs& fs) {
  struct stat st;
  if (fstat(fs.root_fd(), &st) != 0) return {0, 0};
  return {st.st_uid, st.st_gid};
}

// `fd` must come from a real open, since fchown and fchmod fail on an O_PATH descriptor. Failures
// are ignored, so an entry can keep the owner it was created with.
void own_like_share(const ShareFs& fs, int fd, mode_t mode) {
  const auto [uid, gid] = share_owner(fs);
  (void)fchown(fd, uid, gid);
  (void)fchmod(fd, mode & 0777);
}

// Works in two steps: O_PATH finds the entry without the effects of opening a FIFO or device, then
// reopen_plain checks its type and opens it for use. Without `links_inside` a final link is opened
// as the link itself and fails there with -EPERM.
int open_plain_beneath(int dirfd, const std::string& rel, int flags, bool links_inside) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC | (links_inside ? 0 : O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long p = syscall(SYS_openat2, dirfd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  if (p < 0) return errno == EXDEV ? -ENOENT : -errno;
  UniqueFd path(static_cast<int>(p));
  return reopen_plain(path.get(), flags);
}

int reopen_plain(int path_fd, int flags) {
  struct stat st;
  if (fstat(path_fd, &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return -EPERM;
  // The entry itself, reopened through its descriptor: a name swapped meanwhile is not reached.
  const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
  // O_NOFOLLOW must not be among the flags: the /proc entry is itself a link and has to be
  // followed.
  int fd = ::open(self.c_str(), (flags & ~(O_CREAT | O_TRUNC)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -errno;
  return fd;
}

// Works depth first, holding one open folder per level. A failing child does not stop its
// siblings, but the first error is returned and the folder itself then stays.
int remove_tree_at(int parent, const std::string& name) {
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parent, name.c_str(), 0) == 0 ? 0 : -errno;
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* d = fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  int result = 0;
  // The names are gathered first, because removing entries while readdir runs may make it skip
  // some.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  for (const auto& n : names) {
    int r = remove_tree_at(dirfd(d), n);
    if (r != 0 && result == 0) result = r;
  }
  closedir(d);
  if (result != 0) return result;
  return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

// The destination name must be free, otherwise mkdirat, symlinkat or O_EXCL fails with EEXIST. The
// first error ends the copy, and entries already copied remain. A recursive copy must not aim
// inside its own source: the new folder is made before the source is listed and would be copied
// into itself.
int copy_tree_at(int src_dir, const std::string& name, int dst_dir, const std::string& dst_name, bool recursive,
                 uid_t uid, gid_t gid) {
  struct stat st;
  if (fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = readlinkat(src_dir, name.c_str(), target.data(), target.size());
    if (n < 0) return -errno;
    target.resize(static_cast<size_t>(n));
    if (symlinkat(target.c_str(), dst_dir, dst_name.c_str()) != 0) return -errno;
    (void)fchownat(dst_dir, dst_name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    if (mkdirat(dst_dir, dst_name.c_str(), st.st_mode & 07777) != 0) return -errno;
    UniqueFd s(openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd d(openat(dst_dir, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!s.valid() || !d.valid()) return -errno;
    (void)fchown(d.get(), uid, gid);
    copy_dead_properties(s.get(), d.get());
    if (!recursive) return 0;
    // closedir also closes the descriptor it was given; the duplicate keeps `s` open for copying
    // the children.
    UniqueFd list(dup(s.get()));
    DIR* dir = fdopendir(list.get());
    if (!dir) return -errno;
    (void)list.release();  // the DIR owns it now
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    closedir(dir);
    for (const auto& n : names) {
      int r = copy_tree_at(s.get(), n, d.get(), n, true, uid, gid);
      if (r != 0) return r;
    }
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return -EPERM;
  int ifd = open_plain_beneath(src_dir, name);
  if (ifd < 0) return ifd;
  UniqueFd in(ifd);
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -EPERM;
  UniqueFd out(openat(dst_dir, dst_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      st.st_mode & 0777));
  if (!out.valid()) return -errno;
  (void)fchown(out.get(), uid, gid);
  off_t left = st.st_size;
  while (left > 0) {
    // Null offsets make the call advance both file positions, so the read and write below carry on
    // where it stopped. On that fallback a 100000-byte file takes rounds of 65536 and 34464 bytes.
    ssize_t n = copy_file_range(in.get(), nullptr, out.get(), nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP)) {
      char buf[65536];
      n = read(in.get(), buf, sizeof buf);
      if (n > 0 && write(out.get(), buf, static_cast<size_t>(n)) != n) n = -1;
    }
    if (n < 0) {
      int e = errno;
      unlinkat(dst_dir, dst_name.c_str(), 0);
      return -e;
    }
    if (n == 0) break;
    left -= n;
  }
  copy_dead_properties(in.get(), out.get());
  return 0;
}

}  // namespace torvane::talk
