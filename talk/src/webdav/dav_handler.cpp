#include "talk/src/webdav/dav_handler.h"
// GCC 12 misreads the frame allocation of Asio coroutines as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/redirect_error.hpp>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "talk/src/sync_files.h"
#include "talk/src/unicode_text.h"
#include "talk/src/webdav/blocking_pool.h"
#include "talk/src/webdav/dav_conditions.h"
#include "talk/src/webdav/dav_fs.h"
#include "talk/src/webdav/dav_props.h"
#include "talk/src/webdav/dav_xml.h"
#include "talk/src/webdav/file_send.h"
#include "talk/src/webdav/path_segments.h"

namespace torvane::talk {

namespace asio = boost::asio;

namespace {

constexpr size_t kReadPiece = 512 * 1024;
constexpr size_t kWritePiece = 1024 * 1024;
constexpr size_t kSmallPut = 256 * 1024;
constexpr const char* kXmlType = "application/xml; charset=utf-8";
constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

HttpResponse error_status(unsigned status) {
  HttpResponse r = status_response(status);
  return r;
}

HttpResponse xml_response(unsigned status, std::string body) {
  HttpResponse r = status_response(status);
  r.headers.set("Content-Type", kXmlType);
  r.body = string_body(std::move(body));
  return r;
}

std::string status_line(unsigned status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_reason(status));
}

std::string lower(std::string_view s) { return ascii_lower(s); }

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return std::string(s.substr(a, b - a));
}

// ---- resource information ----

struct Info {
  struct stat st {};
  int64_t birth = 0;
};

bool info_at(int dirfd, const char* name, int flags, Info& out) {
  struct statx sx;
  if (statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  struct stat& st = out.st;
  st = {};
  st.st_mode = sx.stx_mode;
  st.st_ino = sx.stx_ino;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_nlink = sx.stx_nlink;
  st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
  st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
  out.birth = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  return true;
}

bool info_fd(int fd, Info& out) { return info_at(fd, "", AT_EMPTY_PATH, out); }

std::string href_of(const std::string& prefix, const DavPath& p, bool collection) {
  std::string_view name = prefix;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string h = "/" + percent_encode_segment(name);
  for (const auto& s : p.segs) h += "/" + percent_encode_segment(s);
  if (collection) h += "/";
  return h;
}

// ---- headers ----

int parse_depth(const HttpRequest& req, int absent) {
  auto d = req.header("Depth");
  if (!d) return absent;
  std::string v = lower(trim(*d));
  if (v == "0") return 0;
  if (v == "1") return 1;
  if (v == "infinity") return -1;
  return -2;  // invalid
}

std::string make_lock_token() {
  unsigned char b[16];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    memcpy(b, &t, 8);
    memcpy(b + 8, &t, 8);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[64];
  snprintf(out, sizeof out,
           "opaquelocktoken:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
           b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

// ---- the file body of GET ----

// Reads ahead: the next piece is read while the current one is being sent.
class FileBody : public BodySource {
 public:
  FileBody(UniqueFd fd, int64_t offset, int64_t length, BlockingPool& pool)
      : fd_(std::make_shared<UniqueFd>(std::move(fd))), offset_(offset), left_(length), pool_(pool) {}
  asio::awaitable<BodyPiece> next() override {
    if (!pending_ && left_ > 0) pending_ = start_read(co_await asio::this_coro::executor);
    if (!pending_) co_return BodyPiece{};
    std::shared_ptr<Read> cur = std::move(pending_);
    if (left_ > 0) pending_ = start_read(co_await asio::this_coro::executor);
    BodyPiece p = co_await cur->result->get();
    if (p.kind == BodyPiece::Kind::Error) {
      left_ = 0;
      pending_.reset();
    }
    co_return p;
  }

  bool sends_itself() const override { return !pending_; }
  // sendfile on a blocking-work thread (disk reads may block); while the client does not take
  // more, the wait for the socket runs on the connection's executor, holding no thread.
  asio::awaitable<uint64_t> send_to(asio::ip::tcp::socket& sock) override {
    boost::system::error_code ec;
    sock.native_non_blocking(true, ec);
    if (ec) co_return 0;
    const int out = sock.native_handle();
    // The body holds the file while it sends; the work captures plain numbers only (GCC 12
    // destroys captured objects of a temporary in a co_await expression twice).
    const int in = fd_->get();
    uint64_t sent = 0;
    while (left_ > 0) {
      const int64_t off = offset_;
      const uint64_t n = static_cast<uint64_t>(left_);
      FileSendResult r = co_await pool_.run([in, out, off, n] { return send_file_range(out, in, off, n, 200); });
      offset_ += static_cast<int64_t>(r.sent);
      left_ -= static_cast<int64_t>(r.sent);
      sent += r.sent;
      if (r.error == EAGAIN) {
        co_await sock.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      } else if (r.error) {
        break;
      }
    }
    co_return sent;
  }

 private:
  struct Read {
    std::shared_ptr<Pending<BodyPiece>> result;
  };

  std::shared_ptr<Read> start_read(asio::any_io_executor ex) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left_, kReadPiece));
    // The read holds the descriptor, so a body dropped mid-read never closes it under the read.
    std::shared_ptr<UniqueFd> fd = fd_;
    const int64_t off = offset_;
    offset_ += static_cast<int64_t>(n);
    left_ -= static_cast<int64_t>(n);
    auto r = std::make_shared<Read>();
    r->result = pool_.start(ex, [fd, off, n]() {
      BodyPiece piece{BodyPiece::Kind::Data, std::string(), {}};
      piece.data.resize(n);
      size_t got = 0;
      while (got < n) {
        ssize_t rd = pread(fd->get(), piece.data.data() + got, n - got, off + static_cast<off_t>(got));
        if (rd < 0 && errno == EINTR) continue;
        if (rd <= 0) {
          piece.kind = BodyPiece::Kind::Error;
          piece.error = rd < 0 ? strerror(errno) : "file ended early";
          piece.data.clear();
          return piece;
        }
        got += static_cast<size_t>(rd);
      }
      return piece;
    });
    return r;
  }

  std::shared_ptr<UniqueFd> fd_;
  int64_t offset_, left_;
  BlockingPool& pool_;
  std::shared_ptr<Read> pending_;
};

// ---- methods that run on a blocking-work thread ----

struct GetPlan {
  HttpResponse resp;
  UniqueFd fd;
  int64_t offset = 0, length = -1;  // length < 0: no body
};

GetPlan plan_get(const ShareFs& fs, const DavPath& path, const HttpRequest& req) {
  GetPlan plan;
  int fd = fs.open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    plan.resp = error_status(errno_status(-fd));
    return plan;
  }
  UniqueFd file(fd);
  Info info;
  if (!info_fd(file.get(), info)) {
    plan.resp = error_status(500);
    return plan;
  }
  if (S_ISDIR(info.st.st_mode)) {
    plan.resp = error_status(405);
    plan.resp.headers.set("Allow", "OPTIONS, PROPFIND, PROPPATCH, MKCOL, DELETE, COPY, MOVE, LOCK, UNLOCK");
    return plan;
  }
  if (!S_ISREG(info.st.st_mode) || path.trailing_slash) {
    plan.resp = error_status(404);
    return plan;
  }
  const int64_t size = info.st.st_size;
  const std::string etag = file_etag(info.st);
  HttpResponse& r = plan.resp;
  if (unsigned c = check_conditions(req, &info.st, true)) {
    r = error_status(c);
    if (c == 304) {
      r.headers.set("ETag", etag);
      r.headers.set("Last-Modified", http_date(info.st.st_mtim.tv_sec));
    }
    return plan;
  }
  r.status = 200;
  r.headers.set("Content-Type", content_type_for(path.is_root() ? "" : path.name()));
  r.headers.set("ETag", etag);
  r.headers.set("Last-Modified", http_date(info.st.st_mtim.tv_sec));
  r.headers.set("Accept-Ranges", "bytes");
  // A browser shows a share's file as the type it is served with, never as what it guesses.
  r.headers.set("X-Content-Type-Options", "nosniff");
  int64_t first = 0, last = size - 1;
  auto range = req.header("Range");
  if (range) {
    if (auto ifr = req.header("If-Range"); ifr && !if_range_holds(*ifr, etag, info.st.st_mtim.tv_sec))
      range.reset();
  }
  if (range) {
    if (auto rr = parse_range(*range, size)) {
      if (rr->first < 0) {
        r = error_status(416);
        r.headers.set("Content-Range", "bytes */" + std::to_string(size));
        return plan;
      }
      first = rr->first;
      last = rr->second;
      r.status = 206;
      r.headers.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                         std::to_string(size));
    }
  }
  plan.offset = first;
  plan.length = last - first + 1;
  r.headers.set("Content-Length", std::to_string(plan.length));
  plan.fd = std::move(file);
  return plan;
}

struct PutPlan {
  unsigned status = 0;  // non-zero: answer at once
  UniqueFd parent;
  std::shared_ptr<UniqueFd> file;
  std::string temp_name;  // named temporary (when O_TMPFILE is not available)
  bool existed = false;
};

PutPlan plan_put(const ShareFs& fs, const DavPath& path, const HttpRequest& req) {
  PutPlan plan;
  if (path.is_root()) {
    plan.status = 405;
    return plan;
  }
  int pfd = fs.open_parent(path);
  if (pfd < 0) {
    plan.status = 409;
    return plan;
  }
  plan.parent = UniqueFd(pfd);
  Info info;
  bool exists = info_at(plan.parent.get(), path.name().c_str(), AT_SYMLINK_NOFOLLOW, info);
  if (exists && S_ISLNK(info.st.st_mode)) {
    // A link is replaced; what it points at is left alone.
    Info target;
    if (info_at(plan.parent.get(), path.name().c_str(), 0, target)) info = target;
  }
  if (exists && S_ISDIR(info.st.st_mode)) {
    plan.status = 405;
    return plan;
  }
  if (path.trailing_slash) {
    plan.status = 409;
    return plan;
  }
  if (unsigned c = check_conditions(req, exists ? &info.st : nullptr, false)) {
    plan.status = c;
    return plan;
  }
  plan.existed = exists;
  int fd = openat(plan.parent.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    uint64_t nanos = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    plan.temp_name = atomic_temp_name(path.name(), nanos);
    fd = openat(plan.parent.get(), plan.temp_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      plan.status = errno_status(errno);
      if (plan.status == 404) plan.status = 409;
      return plan;
    }
  }
  plan.file = std::make_shared<UniqueFd>(fd);
  own_like_parent(plan.file->get(), nullptr, plan.parent.get());
  return plan;
}

// Writes all of `data` at `offset`; 0 or the status of the failure.
unsigned write_all(int fd, std::string_view data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno_status(errno);
    done += static_cast<size_t>(w);
  }
  return 0;
}

// Puts the written temporary file in place; the status.
unsigned finish_put(PutPlan& plan, const std::string& name) {
  if (plan.temp_name.empty()) {
    // Give the unnamed file a hidden name, then rename it over the target in one step.
    uint64_t nanos = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::string tmp = atomic_temp_name(name, nanos);
    int r = linkat(plan.file->get(), "", plan.parent.get(), tmp.c_str(), AT_EMPTY_PATH);
    if (r != 0) {
      std::string proc = "/proc/self/fd/" + std::to_string(plan.file->get());
      r = linkat(AT_FDCWD, proc.c_str(), plan.parent.get(), tmp.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (r != 0) return errno_status(errno);
    plan.temp_name = tmp;
  }
  if (renameat(plan.parent.get(), plan.temp_name.c_str(), plan.parent.get(), name.c_str()) != 0) {
    int e = errno;
    unlinkat(plan.parent.get(), plan.temp_name.c_str(), 0);
    plan.temp_name.clear();
    return errno_status(e);
  }
  plan.temp_name.clear();
  return plan.existed ? 204 : 201;
}

void abandon_put(PutPlan& plan) {
  if (!plan.temp_name.empty() && plan.parent.valid()) unlinkat(plan.parent.get(), plan.temp_name.c_str(), 0);
  plan.temp_name.clear();
}

HttpResponse do_mkcol(const ShareFs& fs, const DavPath& path, bool has_body) {
  if (has_body) return error_status(415);
  if (path.is_root()) return error_status(405);
  int pfd = fs.open_parent(path);
  if (pfd < 0) return error_status(409);
  UniqueFd parent(pfd);
  struct stat st;
  if (fstatat(parent.get(), path.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return error_status(405);
  if (mkdirat(parent.get(), path.name().c_str(), 0755) != 0) {
    unsigned s = errno_status(errno);
    return error_status(s == 404 ? 409 : s);
  }
  own_like_parent(parent.get(), path.name().c_str(), parent.get());
  return error_status(201);
}

HttpResponse do_delete(const ShareFs& fs, const DavPath& path, const HttpRequest& req) {
  if (path.is_root()) return error_status(403);
  int pfd = fs.open_parent(path);
  if (pfd < 0) return error_status(errno_status(-pfd));
  UniqueFd parent(pfd);
  struct stat st;
  const bool exists = fstatat(parent.get(), path.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const int err = errno;
  if (unsigned c = check_conditions(req, exists ? &st : nullptr, false)) return error_status(c);
  if (!exists) return error_status(errno_status(err));
  if (S_ISDIR(st.st_mode) && parse_depth(req, -1) != -1) return error_status(400);
  int r = remove_tree_at(parent.get(), path.name());
  return error_status(r == 0 ? 204 : errno_status(-r));
}

HttpResponse do_copy_move(const ShareFs& fs, const DavPath& src, const HttpRequest& req,
                          const std::string& prefix, bool move) {
  auto dest_header = req.header("Destination");
  if (!dest_header) return error_status(400);
  std::string_view dv = *dest_header;
  if (auto idx = destination_path_start(dv)) {
    if (!destination_on_this_server(dv.substr(0, *idx), req.header("Host"))) return error_status(502);
    dv = dv.substr(*idx);
  } else if (dv.find("://") != std::string_view::npos) {
    return error_status(400);
  }
  dv = dv.substr(0, dv.find('?'));
  DavPath dst;
  if (int s = parse_dav_path(dv, prefix, dst)) return error_status(s == 404 ? 502 : s);
  if (src.is_root() || dst.is_root()) return error_status(403);
  if (dst.within(src) || src.within(dst)) return error_status(403);
  const int depth = parse_depth(req, -1);
  if (depth == -2 || depth == 1 || (move && depth != -1)) return error_status(400);
  bool overwrite = true;
  if (auto ow = req.header("Overwrite")) {
    std::string v = lower(trim(*ow));
    if (v == "f") overwrite = false;
    else if (v != "t") return error_status(400);
  }
  int sp = fs.open_parent(src);
  if (sp < 0) return error_status(errno_status(-sp));
  UniqueFd sparent(sp);
  struct stat sst;
  const bool src_exists = fstatat(sparent.get(), src.name().c_str(), &sst, AT_SYMLINK_NOFOLLOW) == 0;
  const int src_err = errno;
  if (unsigned c = check_conditions(req, src_exists ? &sst : nullptr, false)) return error_status(c);
  if (!src_exists) return error_status(errno_status(src_err));
  int dp = fs.open_parent(dst);
  if (dp < 0) return error_status(409);
  UniqueFd dparent(dp);
  struct stat dpst;
  if (fstat(dparent.get(), &dpst) != 0 || !S_ISDIR(dpst.st_mode)) return error_status(409);
  struct stat dst_st;
  bool existed = fstatat(dparent.get(), dst.name().c_str(), &dst_st, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && !overwrite) return error_status(412);
  if (existed && dst_st.st_ino == sst.st_ino && dst_st.st_dev == sst.st_dev) return error_status(403);
  if (existed) {
    int r = remove_tree_at(dparent.get(), dst.name());
    if (r != 0) return error_status(errno_status(-r));
  }
  if (move) {
    if (renameat(sparent.get(), src.name().c_str(), dparent.get(), dst.name().c_str()) == 0)
      return error_status(existed ? 204 : 201);
    if (errno != EXDEV) return error_status(errno_status(errno));
  }
  int r = copy_tree_at(sparent.get(), src.name(), dparent.get(), dst.name(), depth != 0, dpst.st_uid,
                       dpst.st_gid);
  if (r != 0) {
    remove_tree_at(dparent.get(), dst.name());
    return error_status(errno_status(-r));
  }
  if (move) {
    int rr = remove_tree_at(sparent.get(), src.name());
    if (rr != 0) return error_status(errno_status(-rr));
  }
  return error_status(existed ? 204 : 201);
}

// ---- PROPFIND ----

enum class PropMode { All, Names, Some };

struct PropRequest {
  PropMode mode = PropMode::All;
  std::vector<PropName> names;  // Some; for All the names of <include>
};

// 0 or 400.
unsigned parse_propfind(std::string_view body, PropRequest& out) {
  if (trim(body).empty()) return 0;
  XmlDocPtr doc = parse_xml_body(body);
  if (!doc) return 400;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!is_dav_element(root, "propfind")) return 400;
  bool seen = false;
  for (const xmlNode* c = first_element(root); c; c = next_element(c)) {
    if (is_dav_element(c, "allprop")) {
      out.mode = PropMode::All;
      seen = true;
    } else if (is_dav_element(c, "propname")) {
      out.mode = PropMode::Names;
      seen = true;
    } else if (is_dav_element(c, "prop")) {
      out.mode = PropMode::Some;
      seen = true;
      for (const xmlNode* p = first_element(c); p; p = next_element(p))
        out.names.push_back({std::string(xml_ns(p)), std::string(xml_name(p))});
    } else if (is_dav_element(c, "include")) {
      for (const xmlNode* p = first_element(c); p; p = next_element(p))
        out.names.push_back({std::string(xml_ns(p)), std::string(xml_name(p))});
    }
  }
  return seen ? 0 : 400;
}

struct Resource {
  DavPath path;
  Info info;
  int dirfd = -1;    // folder holding the entry, for opening it to read dead properties
  std::string name;  // entry name in dirfd ("" with dirfd = the resource itself)
};

void append_response(std::string& out, const std::string& prefix, const Resource& res,
                     const PropRequest& pr, const std::optional<std::pair<uint64_t, uint64_t>>& quota,
                     const ShareFs& fs) {
  const bool dir = S_ISDIR(res.info.st.st_mode);
  LiveContext live;
  live.st = &res.info.st;
  live.birth_time = res.info.birth;
  live.content_type = dir ? "" : content_type_for(res.path.is_root() ? "" : res.path.name());
  live.quota = quota;

  // Dead properties need a readable descriptor (never opened for special files).
  bool need_dead = pr.mode != PropMode::Some;
  if (!need_dead)
    for (const auto& n : pr.names)
      if (!is_live_property(n)) need_dead = true;
  UniqueFd rfd;
  if (need_dead && (dir || S_ISREG(res.info.st.st_mode))) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (dir ? O_DIRECTORY : 0);
    if (res.dirfd >= 0 && !res.name.empty())
      rfd = UniqueFd(openat(res.dirfd, res.name.c_str(), flags | O_NOFOLLOW));
    if (!rfd.valid()) {
      int fd = fs.open(res.path, flags);
      if (fd >= 0) rfd = UniqueFd(fd);
    }
  }

  std::string found, missing;
  if (pr.mode == PropMode::Names) {
    for (const auto& n : allprop_live_names())
      if (live_property_xml(n, live)) found += "<D:" + n + "/>";
    if (rfd.valid())
      for (const auto& p : list_dead_properties(rfd.get())) found += prop_empty_tag(p.ns, p.name);
  } else {
    std::vector<PropName> wanted;
    if (pr.mode == PropMode::All) {
      for (const auto& n : allprop_live_names()) wanted.push_back({"DAV:", n});
    }
    for (const auto& n : pr.names) wanted.push_back(n);
    for (const auto& n : wanted) {
      if (is_live_property(n)) {
        if (auto x = live_property_xml(n.name, live)) found += *x;
        else if (pr.mode == PropMode::Some) missing += prop_empty_tag(n.ns, n.name);
        continue;
      }
      std::optional<std::string> v = rfd.valid() ? get_dead_property(rfd.get(), n) : std::nullopt;
      if (v) found += *v;
      else missing += prop_empty_tag(n.ns, n.name);
    }
    if (pr.mode == PropMode::All && rfd.valid()) {
      for (auto& [name, value] : read_dead_properties(rfd.get())) {
        bool listed = false;
        for (const auto& n : pr.names)
          if (n == name) listed = true;
        if (!listed) found += value;
      }
    }
  }
  out += "<D:response><D:href>" + xml_escape(href_of(prefix, res.path, dir)) + "</D:href>";
  if (!found.empty() || missing.empty())
    out += "<D:propstat><D:prop>" + found + "</D:prop><D:status>" + status_line(200) +
           "</D:status></D:propstat>";
  if (!missing.empty())
    out += "<D:propstat><D:prop>" + missing + "</D:prop><D:status>" + status_line(404) +
           "</D:status></D:propstat>";
  out += "</D:response>\n";
}

HttpResponse do_propfind(const ShareFs& fs, const DavPath& path, const HttpRequest& req,
                         std::string_view body, const std::string& prefix) {
  const int depth = parse_depth(req, -1);
  if (depth == -2) return error_status(400);
  if (depth == -1)
    return xml_response(403, std::string(kXmlHead) +
                                 "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>");
  PropRequest pr;
  if (unsigned s = parse_propfind(body, pr)) return error_status(s);
  int fd = fs.open(path, O_PATH);
  if (fd < 0) return error_status(errno_status(-fd));
  UniqueFd self(fd);
  Resource res;
  res.path = path;
  if (!info_fd(self.get(), res.info)) return error_status(500);
  if (!S_ISDIR(res.info.st.st_mode) && path.trailing_slash && !path.is_root()) return error_status(404);

  std::optional<std::pair<uint64_t, uint64_t>> quota;
  for (const auto& n : pr.names)
    if (n.ns == "DAV:" && (n.name == "quota-available-bytes" || n.name == "quota-used-bytes")) {
      struct statvfs vs;
      if (fstatvfs(fs.root_fd(), &vs) == 0)
        quota = std::make_pair(static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize,
                               static_cast<uint64_t>(vs.f_blocks - vs.f_bfree) * vs.f_frsize);
      break;
    }

  std::string out = std::string(kXmlHead) + "<D:multistatus xmlns:D=\"DAV:\">\n";
  append_response(out, prefix, res, pr, quota, fs);
  if (depth == 1 && S_ISDIR(res.info.st.st_mode)) {
    UniqueFd list(fs.open(path, O_RDONLY | O_DIRECTORY));
    DIR* d = list.valid() ? fdopendir(list.get()) : nullptr;
    if (d) {
      (void)list.release();  // the DIR owns it now
      const int dfd = dirfd(d);
      const std::string base = path.rel();
      while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        Resource child;
        child.path = path;
        child.path.segs.push_back(e->d_name);
        child.dirfd = dfd;
        child.name = e->d_name;
        if (!info_at(dfd, e->d_name, AT_SYMLINK_NOFOLLOW, child.info)) continue;
        if (S_ISLNK(child.info.st.st_mode)) {
          // Shown as what it points at, and only when that lies inside the share.
          int lfd = fs.open_rel(base.empty() ? child.name : base + "/" + child.name, O_PATH);
          if (lfd < 0) continue;
          UniqueFd l(lfd);
          if (!info_fd(l.get(), child.info)) continue;
          child.dirfd = -1;
        }
        append_response(out, prefix, child, pr, quota, fs);
      }
      closedir(d);
    }
  }
  out += "</D:multistatus>\n";
  return xml_response(207, std::move(out));
}

// ---- PROPPATCH ----

HttpResponse do_proppatch(const ShareFs& fs, const DavPath& path, const HttpRequest& req,
                          std::string_view body, const std::string& prefix) {
  XmlDocPtr doc = parse_xml_body(body);
  if (!doc) return error_status(400);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!is_dav_element(root, "propertyupdate")) return error_status(400);
  struct Op {
    bool set;
    PropName name;
    std::string xml;
    unsigned status = 200;
  };
  std::vector<Op> ops;
  for (const xmlNode* c = first_element(root); c; c = next_element(c)) {
    bool set = is_dav_element(c, "set");
    if (!set && !is_dav_element(c, "remove")) continue;
    for (const xmlNode* p = first_element(c); p; p = next_element(p)) {
      if (!is_dav_element(p, "prop")) continue;
      for (const xmlNode* e = first_element(p); e; e = next_element(e))
        ops.push_back({set, {std::string(xml_ns(e)), std::string(xml_name(e))},
                       set ? serialize_element(e) : std::string()});
    }
  }
  if (ops.empty()) return error_status(400);
  Info info;
  int pfd = fs.open(path, O_PATH);
  if (pfd < 0) {
    if (unsigned c = check_conditions(req, nullptr, false)) return error_status(c);
    return error_status(errno_status(-pfd));
  }
  {
    UniqueFd p(pfd);
    if (!info_fd(p.get(), info)) return error_status(500);
  }
  if (unsigned c = check_conditions(req, &info.st, false)) return error_status(c);
  const bool dir = S_ISDIR(info.st.st_mode);
  UniqueFd fd;
  if (dir || S_ISREG(info.st.st_mode)) {
    int f = fs.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | (dir ? O_DIRECTORY : 0));
    if (f >= 0) fd = UniqueFd(f);
  }
  bool failed = false;
  for (auto& op : ops)
    if (is_live_property(op.name) || !fd.valid()) {
      op.status = 403;
      failed = true;
    }
  if (!failed) {
    std::vector<std::pair<size_t, std::optional<std::string>>> undo;
    for (size_t i = 0; i < ops.size(); ++i) {
      std::optional<std::string> before = get_dead_property(fd.get(), ops[i].name);
      int r = ops[i].set ? set_dead_property(fd.get(), ops[i].name, ops[i].xml)
                         : remove_dead_property(fd.get(), ops[i].name);
      if (r != 0) {
        ops[i].status = (r == -ENOSPC || r == -E2BIG || r == -ENAMETOOLONG || r == -EDQUOT) ? 507
                        : (r == -ENOTSUP) ? 403 : 500;
        failed = true;
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
          if (it->second) set_dead_property(fd.get(), ops[it->first].name, *it->second);
          else remove_dead_property(fd.get(), ops[it->first].name);
        }
        break;
      }
      undo.emplace_back(i, std::move(before));
    }
  }
  if (failed)
    for (auto& op : ops)
      if (op.status == 200) op.status = 424;
  std::string out = std::string(kXmlHead) + "<D:multistatus xmlns:D=\"DAV:\">\n<D:response><D:href>" +
                    xml_escape(href_of(prefix, path, dir)) + "</D:href>";
  for (unsigned status : {200u, 403u, 424u, 500u, 507u}) {
    std::string props;
    for (const auto& op : ops)
      if (op.status == status) props += prop_empty_tag(op.name.ns, op.name.name);
    if (!props.empty())
      out += "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + status_line(status) +
             "</D:status></D:propstat>";
  }
  out += "</D:response>\n</D:multistatus>\n";
  return xml_response(207, std::move(out));
}

// ---- LOCK / UNLOCK: granted, never kept ----

HttpResponse do_lock(const ShareFs& fs, const DavPath& path, const HttpRequest& req, std::string_view body,
                     const std::string& prefix) {
  const int depth = parse_depth(req, -1);
  if (depth == -2 || depth == 1) return error_status(400);
  std::string scope = "exclusive", owner;
  std::string token;
  bool refresh = trim(body).empty();
  if (!refresh) {
    XmlDocPtr doc = parse_xml_body(body);
    if (!doc) return error_status(400);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!is_dav_element(root, "lockinfo")) return error_status(400);
    for (const xmlNode* c = first_element(root); c; c = next_element(c)) {
      if (is_dav_element(c, "lockscope")) {
        const xmlNode* s = first_element(c);
        if (is_dav_element(s, "shared")) scope = "shared";
      } else if (is_dav_element(c, "owner")) {
        owner = serialize_element(c);
      }
    }
    token = make_lock_token();
  } else {
    auto ifh = req.header("If");
    std::vector<std::string> t = ifh ? tokens_in_if(*ifh) : std::vector<std::string>();
    if (t.empty()) return error_status(400);
    token = t.front();
  }
  std::string timeout = "Second-3600";
  if (auto th = req.header("Timeout")) {
    std::string first = trim(split_header_list(*th).empty() ? "" : split_header_list(*th).front());
    if (first == "Infinite" || (first.rfind("Second-", 0) == 0 && first.size() > 7)) timeout = first;
  }
  unsigned status = 200;
  struct stat st {};
  if (fs.stat(path, st) != 0 && !refresh) {
    if (path.is_root() || path.trailing_slash) return error_status(409);
    int pfd = fs.open_parent(path);
    if (pfd < 0) return error_status(409);
    UniqueFd parent(pfd);
    int f = openat(parent.get(), path.name().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (f < 0) return error_status(errno_status(errno) == 404 ? 409 : errno_status(errno));
    UniqueFd created(f);
    own_like_parent(created.get(), nullptr, parent.get());
    status = 201;
    st = {};
  }
  const bool dir = S_ISDIR(st.st_mode);
  std::string out = std::string(kXmlHead) + "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>"
                    "<D:locktype><D:write/></D:locktype><D:lockscope><D:" + scope + "/></D:lockscope>"
                    "<D:depth>" + (depth == 0 ? "0" : "infinity") + "</D:depth>" + owner +
                    "<D:timeout>" + xml_escape(timeout) + "</D:timeout><D:locktoken><D:href>" +
                    xml_escape(token) + "</D:href></D:locktoken><D:lockroot><D:href>" +
                    xml_escape(href_of(prefix, path, dir)) +
                    "</D:href></D:lockroot></D:activelock></D:lockdiscovery></D:prop>\n";
  HttpResponse r = xml_response(status, std::move(out));
  if (!refresh) r.headers.set("Lock-Token", "<" + token + ">");
  return r;
}

HttpResponse do_unlock(const ShareFs& fs, const DavPath& path, const HttpRequest& req) {
  auto t = req.header("Lock-Token");
  if (!t || trim(*t).size() < 3 || trim(*t).front() != '<') return error_status(400);
  struct stat st;
  if (int r = fs.stat(path, st)) return error_status(errno_status(-r));
  return error_status(204);
}

HttpResponse do_options() {
  HttpResponse r = status_response(200);
  r.headers.set("DAV", "1,2");
  r.headers.set("Allow", "OPTIONS, PROPFIND, PROPPATCH, MKCOL, GET, HEAD, PUT, DELETE, COPY, MOVE, LOCK, UNLOCK");
  r.headers.set("MS-Author-Via", "DAV");
  r.headers.set("Accept-Ranges", "bytes");
  r.headers.set("Content-Length", "0");
  return r;
}

// Reads an XML request body; nullopt (and 413 in `status`) when it is too large.
asio::awaitable<std::optional<std::string>> xml_body(HttpRequest& req, unsigned& status) {
  std::optional<std::string> body = co_await read_body_capped(req.body.get(), kDavXmlBodyLimit);
  if (!body) status = 413;
  co_return body;
}

}  // namespace

DavHandler::DavHandler(std::string root, std::string prefix)
    : root_(std::move(root)), prefix_(std::move(prefix)) {}

asio::awaitable<HttpResponse> DavHandler::handle(HttpRequest& req, BlockingPool& pool) {
  DavPath path;
  if (int s = parse_dav_path(req.path(), prefix_, path)) co_return error_status(static_cast<unsigned>(s));
  const std::string& m = req.method;
  if (m == "OPTIONS") co_return do_options();

  if (m == "GET" || m == "HEAD") {
    GetPlan plan = co_await pool.run([&] {
      ShareFs fs(root_);
      return plan_get(fs, path, req);
    });
    if (plan.fd.valid() && m == "GET" && plan.length > 0)
      plan.resp.body = std::make_unique<FileBody>(std::move(plan.fd), plan.offset, plan.length, pool);
    co_return std::move(plan.resp);
  }

  if (m == "PUT") {
    // A small body without Expect is read first; then one trip to a blocking-work thread
    // checks, writes and puts the file in place.
    const std::optional<uint64_t> announced = req.body ? req.body->length() : std::optional<uint64_t>(0);
    if (announced && *announced <= kSmallPut && !req.header("Expect")) {
      std::optional<std::string> data = co_await read_body_capped(req.body.get(), kSmallPut);
      if (!data) co_return error_status(413);
      unsigned status = co_await pool.run([&] {
        ShareFs fs(root_);
        PutPlan plan = plan_put(fs, path, req);
        if (plan.status) return plan.status;
        unsigned st = write_all(plan.file->get(), *data, 0);
        if (!st) st = finish_put(plan, path.name());
        abandon_put(plan);
        return st;
      });
      co_return error_status(status);
    }
    PutPlan plan = co_await pool.run([&] {
      ShareFs fs(root_);
      return plan_put(fs, path, req);
    });
    if (plan.status) co_return error_status(plan.status);
    struct Cleanup {
      PutPlan& p;
      ~Cleanup() { abandon_put(p); }
    } cleanup{plan};
    if (announced && *announced <= kSmallPut) {
      // A small body the client held back for the checks: read whole, then one trip writes it
      // and puts the file in place.
      std::optional<std::string> data = co_await read_body_capped(req.body.get(), kSmallPut);
      if (!data) co_return error_status(413);
      unsigned status = co_await pool.run([&] {
        unsigned st = write_all(plan.file->get(), *data, 0);
        return st ? st : finish_put(plan, path.name());
      });
      co_return error_status(status);
    }
    // Two buffers: the next piece is read from the connection while the last one is written.
    // A write in flight holds its buffer and the file, whatever happens to this request.
    std::shared_ptr<std::string> bufs[2] = {std::make_shared<std::string>(kWritePiece, '\0'),
                                            std::make_shared<std::string>(kWritePiece, '\0')};
    std::shared_ptr<Pending<unsigned>> writing;
    const std::shared_ptr<UniqueFd> file = plan.file;
    auto ex = co_await asio::this_coro::executor;
    int64_t offset = 0;
    unsigned failed = 0;
    for (int cur = 0; req.body; cur ^= 1) {
      std::string& buf = *bufs[cur];
      size_t filled = 0;
      while (filled < buf.size()) {
        size_t n = co_await req.body->read_some(buf.data() + filled, buf.size() - filled);
        if (n == 0) break;
        filled += n;
      }
      if (writing) {
        unsigned r = co_await writing->get();
        writing.reset();
        if (r && !failed) failed = r;
      }
      if (filled == 0) break;
      // After a failure the rest of the body is still read, so the client sees the answer.
      if (!failed)
        writing = pool.start(ex, [file, b = bufs[cur], filled, offset] {
          return write_all(file->get(), std::string_view(b->data(), filled), offset);
        });
      offset += static_cast<int64_t>(filled);
    }
    if (failed) co_return error_status(failed);
    unsigned status = co_await pool.run([&] { return finish_put(plan, path.name()); });
    co_return error_status(status);
  }

  if (m == "PROPFIND" || m == "PROPPATCH" || m == "LOCK") {
    unsigned status = 0;
    std::optional<std::string> body = co_await xml_body(req, status);
    if (!body) co_return error_status(status);
    co_return co_await pool.run([&]() -> HttpResponse {
      ShareFs fs(root_);
      if (!fs.ok()) return error_status(404);
      if (m == "PROPFIND") return do_propfind(fs, path, req, *body, prefix_);
      if (m == "PROPPATCH") return do_proppatch(fs, path, req, *body, prefix_);
      return do_lock(fs, path, req, *body, prefix_);
    });
  }

  const bool has_body = req.body && !req.body->finished();
  if (m == "MKCOL" || m == "DELETE" || m == "COPY" || m == "MOVE" || m == "UNLOCK") {
    co_return co_await pool.run([&]() -> HttpResponse {
      ShareFs fs(root_);
      if (!fs.ok()) return error_status(404);
      if (m == "MKCOL") return do_mkcol(fs, path, has_body);
      if (m == "DELETE") return do_delete(fs, path, req);
      if (m == "UNLOCK") return do_unlock(fs, path, req);
      return do_copy_move(fs, path, req, prefix_, m == "MOVE");
    });
  }
  HttpResponse r = error_status(405);
  r.headers.set("Allow", "OPTIONS, PROPFIND, PROPPATCH, MKCOL, GET, HEAD, PUT, DELETE, COPY, MOVE, LOCK, UNLOCK");
  co_return r;
}

std::unique_ptr<DavHandlerBase> dav_handler_for_share(const std::string& root, const std::string& share_name) {
  return std::make_unique<DavHandler>(root, "/" + share_name);
}

}  // namespace torvane::talk
