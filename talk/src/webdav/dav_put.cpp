// PUT: the body goes into an unnamed (or hidden) file beside the target, which then replaces
// the target in one rename; a failed or abandoned upload leaves the old file as it was.
#include "talk/src/webdav/dav_methods.h"
// GCC 12 misreads the frame allocation of Asio coroutines as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "talk/src/sync_files.h"
#include "talk/src/webdav/blocking_pool.h"
#include "talk/src/webdav/dav_conditions.h"

namespace torvane::talk {

namespace asio = boost::asio;

namespace {

constexpr size_t kWritePiece = 1024 * 1024;
constexpr size_t kSmallPut = 256 * 1024;

struct PutPlan {
  UniqueFd parent;
  std::shared_ptr<UniqueFd> file;
  std::string temp_name;  // named temporary (when O_TMPFILE is not available)
  bool existed = false;
};

// Checks the target and opens the file the body goes to; runs on a blocking-work thread.
DavResult<PutPlan> plan_put(const ShareFs& fs, const DavPath& path, const HttpRequest& req) {
  PutPlan plan;
  if (path.is_root()) return answer_with(405);
  int pfd = fs.open_parent(path);
  if (pfd < 0) return answer_with(409);
  plan.parent = UniqueFd(pfd);
  // The name itself is judged and replaced: a link there is replaced by the file, and what it
  // points at is neither read nor changed.
  Info info;
  bool exists = info_at(plan.parent.get(), path.name().c_str(), AT_SYMLINK_NOFOLLOW, info);
  if (exists && S_ISDIR(info.st.st_mode)) return answer_with(405);
  if (path.trailing_slash) return answer_with(409);
  if (DavStatus c = check_conditions(req, exists ? &info.st : nullptr, false); !c) return answer_with(c.error());
  plan.existed = exists;
  int fd = openat(plan.parent.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    uint64_t nanos = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    plan.temp_name = atomic_temp_name(path.name(), nanos);
    fd = openat(plan.parent.get(), plan.temp_name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      unsigned status = errno_status(errno);
      return answer_with(status == 404 ? 409 : status);
    }
  }
  plan.file = std::make_shared<UniqueFd>(fd);
  // A replaced file of the share keeps its owner and its permission bits (never set-uid,
  // set-gid or sticky); a file linked from elsewhere too (another name of it may lie outside),
  // anything else, or a new file, belongs to the share's owner.
  if (exists && S_ISREG(info.st.st_mode) && info.st.st_nlink == 1) {
    (void)fchown(plan.file->get(), info.st.st_uid, info.st.st_gid);
    (void)fchmod(plan.file->get(), info.st.st_mode & 0777);
  } else {
    own_like_share(fs, plan.file->get(), kUserFileMode);
  }
  return plan;
}

// Writes all of `data` at `offset`.
DavStatus write_all(int fd, std::string_view data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return answer_with(errno_status(errno));
    done += static_cast<size_t>(w);
  }
  return {};
}

// Puts the written temporary file in place.
DavStatus finish_put(PutPlan& plan, const std::string& name) {
  if (plan.temp_name.empty()) {
    // Give the unnamed file a hidden name, then rename it over the target in one step.
    uint64_t nanos = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::string tmp = atomic_temp_name(name, nanos);
    int r = linkat(plan.file->get(), "", plan.parent.get(), tmp.c_str(), AT_EMPTY_PATH);
    if (r != 0) {
      std::string proc = "/proc/self/fd/" + std::to_string(plan.file->get());
      r = linkat(AT_FDCWD, proc.c_str(), plan.parent.get(), tmp.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (r != 0) return answer_with(errno_status(errno));
    plan.temp_name = tmp;
  }
  if (renameat(plan.parent.get(), plan.temp_name.c_str(), plan.parent.get(), name.c_str()) != 0) {
    int e = errno;
    unlinkat(plan.parent.get(), plan.temp_name.c_str(), 0);
    plan.temp_name.clear();
    return answer_with(errno_status(e));
  }
  plan.temp_name.clear();
  return {};
}

void abandon_put(PutPlan& plan) {
  if (!plan.temp_name.empty() && plan.parent.valid()) unlinkat(plan.parent.get(), plan.temp_name.c_str(), 0);
  plan.temp_name.clear();
}

// The answer of a finished upload: created, or replaced what was there.
HttpResponse put_answer(const DavStatus& st, const PutPlan& plan) {
  return st ? status_only(plan.existed ? 204 : 201) : status_only(st);
}

// Writes a body read whole and puts the file in place.
HttpResponse write_small(PutPlan& plan, const std::string& name, std::string_view data) {
  DavStatus st = write_all(plan.file->get(), data, 0);
  if (st) st = finish_put(plan, name);
  return put_answer(st, plan);
}

}  // namespace

asio::awaitable<HttpResponse> dav_put(HttpRequest& req, const DavTarget& t) {
  const DavPath& path = t.path;
  BlockingPool& pool = t.pool;
  // A small body without Expect is read first; then one trip to a blocking-work thread
  // checks, writes and puts the file in place.
  const std::optional<uint64_t> announced = req.body ? req.body->length() : std::optional<uint64_t>(0);
  if (announced && *announced <= kSmallPut && !req.header("Expect")) {
    std::optional<std::string> data = co_await read_body_capped(req.body.get(), kSmallPut);
    if (!data) co_return status_only(413);
    co_return co_await pool.run([&] {
      ShareFs fs(t.root);
      DavResult<PutPlan> plan = plan_put(fs, path, req);
      if (!plan) return status_only(plan.error());
      HttpResponse r = write_small(*plan, path.name(), *data);
      abandon_put(*plan);
      return r;
    });
  }
  DavResult<PutPlan> planned = co_await pool.run([&] {
    ShareFs fs(t.root);
    return plan_put(fs, path, req);
  });
  if (!planned) co_return status_only(planned.error());
  PutPlan& plan = *planned;
  struct Cleanup {
    PutPlan& p;
    ~Cleanup() { abandon_put(p); }
  } cleanup{plan};
  if (announced && *announced <= kSmallPut) {
    // A small body the client held back for the checks: read whole, then one trip writes it
    // and puts the file in place.
    std::optional<std::string> data = co_await read_body_capped(req.body.get(), kSmallPut);
    if (!data) co_return status_only(413);
    co_return co_await pool.run([&] { return write_small(plan, path.name(), *data); });
  }
  // Two buffers: the next piece is read from the connection while the last one is written.
  // A write in flight holds its buffer and the file, whatever happens to this request.
  std::shared_ptr<std::string> bufs[2] = {std::make_shared<std::string>(kWritePiece, '\0'),
                                          std::make_shared<std::string>(kWritePiece, '\0')};
  std::shared_ptr<Pending<DavStatus>> writing;
  const std::shared_ptr<UniqueFd> file = plan.file;
  auto ex = co_await asio::this_coro::executor;
  int64_t offset = 0;
  DavStatus writes;  // the first failed write, if any
  for (int cur = 0; req.body; cur ^= 1) {
    std::string& buf = *bufs[cur];
    size_t filled = 0;
    while (filled < buf.size()) {
      size_t n = co_await req.body->read_some(buf.data() + filled, buf.size() - filled);
      if (n == 0) break;
      filled += n;
    }
    if (writing) {
      DavStatus r = co_await writing->get();
      writing.reset();
      if (!r && writes) writes = r;
    }
    if (filled == 0) break;
    // After a failure the rest of the body is still read, so the client sees the answer.
    if (writes)
      writing = pool.start(ex, [file, b = bufs[cur], filled, offset] {
        return write_all(file->get(), std::string_view(b->data(), filled), offset);
      });
    offset += static_cast<int64_t>(filled);
  }
  if (!writes) co_return status_only(writes);
  DavStatus st = co_await pool.run([&] { return finish_put(plan, path.name()); });
  co_return put_answer(st, plan);
}

}  // namespace torvane::talk
