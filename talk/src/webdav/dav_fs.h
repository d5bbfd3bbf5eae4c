#pragma once
// File access of the WebDAV handler, confined beneath one share folder: every path is resolved
// from the folder's descriptor with RESOLVE_BENEATH, so ".." and symbolic links never lead out.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talk/src/talk_io.h"
#include "talk/src/webdav/dav_status.h"

namespace torvane::talk {

// A path inside the share: decoded names, without empty pieces and ".".
struct DavPath {
  std::vector<std::string> segs;
  bool trailing_slash = false;
  bool is_root() const { return segs.empty(); }
  std::string rel() const;  // "a/b", "" for the root
  DavPath parent() const;
  const std::string& name() const { return segs.back(); }
  bool within(const DavPath& other) const;  // equal to or below `other`
};

// The path below `prefix` ("/name"), from a percent-encoded request path; fails with 404 when
// the path is not below the prefix, 400 when a name is "..", or holds "/" or NUL.
DavResult<DavPath> parse_dav_path(std::string_view request_path, std::string_view prefix);

// HTTP status for an errno value of a file operation.
unsigned errno_status(int err);

class ShareFs {
 public:
  explicit ShareFs(const std::string& root);
  explicit ShareFs(UniqueFd root) : root_(std::move(root)) {}
  // Another handle on the same folder (for work that outlives this one).
  ShareFs dup() const;
  bool ok() const { return root_.valid(); }
  int root_fd() const { return root_.get(); }

  // openat2 beneath the root (symbolic links inside are followed); fd or -errno. An escape
  // reads as ENOENT.
  int open(const DavPath& p, int flags, mode_t mode = 0) const;
  int open_rel(const std::string& rel, int flags, mode_t mode = 0) const;
  // stat through open(O_PATH); -errno on failure.
  int stat(const DavPath& p, struct stat& st) const;
  // The folder that holds `p` (O_PATH); fd or -errno.
  int open_parent(const DavPath& p) const;

 private:
  UniqueFd root_;
};

// Removes an entry of the folder `dirfd`: a file or link by unlink, a folder with everything
// in it (links are removed, never followed). 0 or -errno.
int remove_tree_at(int parent, const std::string& name);

// Copies the entry `name` of `src_dir` to `dst_name` in `dst_dir` (files with their data and
// dead properties, folders recursively when `recursive`, links as links). 0 or -errno.
int copy_tree_at(int src_dir, const std::string& name, int dst_dir, const std::string& dst_name, bool recursive,
                 uid_t uid, gid_t gid);
// The owner and group of the share's folder (0 and 0 when it cannot be read).
std::pair<uid_t, gid_t> share_owner(const ShareFs& fs);

// The modes a user's new files and folders get on this system (umask 022).
inline constexpr mode_t kUserFileMode = 0644;
inline constexpr mode_t kUserFolderMode = 0755;

// Gives a new entry (its descriptor) the owner and group of the share's folder and `mode`:
// what the share server makes belongs to whoever owns the share.
void own_like_share(const ShareFs& fs, int fd, mode_t mode);

// Opens `rel` beneath the folder `dirfd` for reading when it is a regular file or a folder,
// without blocking (a FIFO or a device node is never opened) and without following a link in
// its last piece (with `links_inside`, links that stay beneath `dirfd` are followed): the
// descriptor, or -errno (-EPERM for any other kind of entry).
int open_plain_beneath(int dirfd, const std::string& rel, int flags = O_RDONLY, bool links_inside = false);
// The same for an entry already opened with O_PATH (`path_fd`, which stays open).
int reopen_plain(int path_fd, int flags = O_RDONLY);

}  // namespace torvane::talk
