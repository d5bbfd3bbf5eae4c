// MKCOL, DELETE, COPY and MOVE: the methods that make, remove and move names in the share.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "talk/src/unicode_text.h"
#include "talk/src/webdav/dav_conditions.h"
#include "talk/src/webdav/dav_methods.h"

namespace torvane::talk {

HttpResponse dav_mkcol(const ShareFs& fs, const DavPath& path, bool has_body) {
  // A body would describe how to make the folder, which is not supported, hence 415 before
  // anything is touched.
  if (has_body) return status_only(415);
  if (path.is_root()) return status_only(405);
  int pfd = fs.open_parent(path);
  // MKCOL makes one level only: a parent that cannot be opened is a conflict, not a 404.
  if (pfd < 0) return status_only(409);
  UniqueFd parent(pfd);
  struct stat st;
  // Links are not followed, so even a dangling link counts as a taken name.
  if (fstatat(parent.get(), path.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return status_only(405);
  if (mkdirat(parent.get(), path.name().c_str(), 0755) != 0) {
    unsigned s = errno_status(errno);
    // A 404 here means that the parent went away after it was opened, so it gets the same 409 as
    // above.
    return status_only(s == 404 ? 409 : s);
  }
  // The owner and modes go to the folder just made, through its own descriptor: a name swapped
  // for a link or another folder meanwhile is left alone.
  UniqueFd made(openat(parent.get(), path.name().c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (made.valid() && fstat(made.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
    own_like_share(fs, made.get(), kUserFolderMode);
  return status_only(201);
}

HttpResponse dav_delete(const ShareFs& fs, const DavPath& path, const HttpRequest& req) {
  if (path.is_root()) return status_only(403);
  int pfd = fs.open_parent(path);
  if (pfd < 0) return status_only(errno_status(-pfd));
  UniqueFd parent(pfd);
  struct stat st;
  const bool exists = fstatat(parent.get(), path.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // Kept at once, because the condition check may change errno; it has a meaning only when
  // `exists` is false.
  const int err = errno;
  // Conditions come before the 404, so a failed precondition on a missing file is answered as
  // such.
  if (DavStatus c = check_conditions(req, exists ? &st : nullptr, false); !c) return status_only(c);
  if (!exists) return status_only(errno_status(err));
  // A folder goes with all it holds or not at all. A missing Depth counts as infinity; for files
  // the header is ignored.
  if (S_ISDIR(st.st_mode) && parse_depth(req, Depth::Infinity) != Depth::Infinity) return status_only(400);
  int r = remove_tree_at(parent.get(), path.name());
  return status_only(r == 0 ? 204 : errno_status(-r));
}

HttpResponse dav_copy_move(const ShareFs& fs, const DavPath& src, const HttpRequest& req, const std::string& prefix,
                           bool move) {
  auto dest_header = req.header("Destination");
  if (!dest_header) return status_only(400);
  std::string_view dv = *dest_header;
  // The header may hold a full URL or a bare path. What stands before the path must name this
  // server, and only the path goes on to parsing.
  if (auto idx = destination_path_start(dv)) {
    if (!destination_on_this_server(dv.substr(0, *idx), req.header("Host"))) return status_only(502);
    dv = dv.substr(*idx);
  } else if (dv.find("://") != std::string_view::npos) {
    return status_only(400);
  }
  dv = dv.substr(0, dv.find('?'));
  DavResult<DavPath> parsed = parse_dav_path(dv, prefix);
  // A plain 404 would seem to speak of the source, so a destination that parses to 404 becomes
  // 502.
  if (!parsed) return status_only(parsed.error() == 404 ? 502 : parsed.error());
  const DavPath& dst = *parsed;
  if (src.is_root() || dst.is_root()) return status_only(403);
  // Copying a folder into itself would feed on its own output, and replacing a folder that holds
  // the source would remove the source first.
  if (dst.within(src) || src.within(dst)) return status_only(403);
  const Depth depth = parse_depth(req, Depth::Infinity);
  // COPY takes 0 (the folder without its members) or infinity; MOVE takes infinity only. A missing
  // header passes for both.
  if (depth == Depth::Invalid || depth == Depth::One || (move && depth != Depth::Infinity)) return status_only(400);
  bool overwrite = true;
  if (auto ow = req.header("Overwrite")) {
    std::string v = ascii_lower(trim_blanks(*ow));
    if (v == "f")
      overwrite = false;
    else if (v != "t")
      return status_only(400);
  }
  int sp = fs.open_parent(src);
  if (sp < 0) return status_only(errno_status(-sp));
  UniqueFd sparent(sp);
  struct stat sst;
  const bool src_exists = fstatat(sparent.get(), src.name().c_str(), &sst, AT_SYMLINK_NOFOLLOW) == 0;
  const int src_err = errno;
  // The conditions are judged on the source, before the destination is looked at or changed.
  if (DavStatus c = check_conditions(req, src_exists ? &sst : nullptr, false); !c) return status_only(c);
  if (!src_exists) return status_only(errno_status(src_err));
  int dp = fs.open_parent(dst);
  if (dp < 0) return status_only(409);
  UniqueFd dparent(dp);
  struct stat dpst;
  if (fstat(dparent.get(), &dpst) != 0 || !S_ISDIR(dpst.st_mode)) return status_only(409);
  struct stat dst_st;
  bool existed = fstatat(dparent.get(), dst.name().c_str(), &dst_st, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && !overwrite) return status_only(412);
  // Two paths can name one file, as hard links do; removing the destination could then touch the
  // source itself.
  if (existed && dst_st.st_ino == sst.st_ino && dst_st.st_dev == sst.st_dev) return status_only(403);
  // Cleared beforehand because rename cannot replace a folder that has entries, nor a file with a
  // folder; `existed` is kept to choose between 204 and 201.
  if (existed) {
    int r = remove_tree_at(dparent.get(), dst.name());
    if (r != 0) return status_only(errno_status(-r));
  }
  if (move) {
    if (renameat(sparent.get(), src.name().c_str(), dparent.get(), dst.name().c_str()) == 0)
      return status_only(existed ? 204 : 201);
    // EXDEV means that source and destination lie on different file systems. Only then does a move
    // go on as a copy followed by removal of the source.
    if (errno != EXDEV) return status_only(errno_status(errno));
  }
  const auto [uid, gid] = share_owner(fs);
  int r = copy_tree_at(sparent.get(), src.name(), dparent.get(), dst.name(), depth != Depth::Zero, uid, gid);
  if (r != 0) {
    // A half-made copy is taken away again; `r` still holds the reason, whatever the cleanup does
    // to errno.
    remove_tree_at(dparent.get(), dst.name());
    return status_only(errno_status(-r));
  }
  if (move) {
    // The source goes only after the whole copy succeeded.
    int rr = remove_tree_at(sparent.get(), src.name());
    if (rr != 0) return status_only(errno_status(-rr));
  }
  return status_only(existed ? 204 : 201);
}

}  // namespace torvane::talk
