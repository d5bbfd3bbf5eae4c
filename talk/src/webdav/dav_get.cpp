// GET and HEAD: a file's answer with its validators and a single byte range; the body is read
// ahead on blocking-work threads or sent from the file straight onto the socket.
#include "talk/src/webdav/dav_methods.h"
// GCC 12 misreads the frame allocation of Asio coroutines as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/redirect_error.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "talk/src/webdav/blocking_pool.h"
#include "talk/src/webdav/dav_conditions.h"
#include "talk/src/webdav/dav_props.h"
#include "talk/src/webdav/file_send.h"

namespace torvane::talk {

namespace asio = boost::asio;

namespace {

constexpr size_t kReadPiece = 512 * 1024;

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
      sent_ += r.sent;
      if (r.error == EAGAIN) {
        co_await sock.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      } else if (r.error) {
        break;
      }
    }
    co_return sent;
  }
  uint64_t bytes_sent() const override { return sent_; }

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
  uint64_t sent_ = 0;
  BlockingPool& pool_;
  std::shared_ptr<Read> pending_;
};

struct GetPlan {
  HttpResponse resp;
  UniqueFd fd;
  int64_t offset = 0, length = -1;  // length < 0: no body
};

// Runs on a blocking-work thread.
GetPlan plan_get(const ShareFs& fs, const DavPath& path, const HttpRequest& req) {
  GetPlan plan;
  int fd = fs.open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    plan.resp = status_only(errno_status(-fd));
    return plan;
  }
  UniqueFd file(fd);
  Info info;
  if (!info_fd(file.get(), info)) {
    plan.resp = status_only(500);
    return plan;
  }
  if (S_ISDIR(info.st.st_mode)) {
    plan.resp = status_only(405);
    plan.resp.headers.set("Allow", "OPTIONS, PROPFIND, PROPPATCH, MKCOL, DELETE, COPY, MOVE, LOCK, UNLOCK");
    return plan;
  }
  if (!S_ISREG(info.st.st_mode) || path.trailing_slash) {
    plan.resp = status_only(404);
    return plan;
  }
  const int64_t size = info.st.st_size;
  const std::string etag = file_etag(info.st);
  HttpResponse& r = plan.resp;
  if (DavStatus c = check_conditions(req, &info.st, true); !c) {
    r = status_only(c);
    if (c.error() == 304) {
      r.headers.set("ETag", etag);
      r.headers.set("Last-Modified", http_date(info.st.st_mtim.tv_sec));
    }
    return plan;
  }
  r.status = 200;
  const std::string type = content_type_for(path.is_root() ? "" : path.name());
  r.headers.set("Content-Type", type);
  // A page or image that can hold script runs in no origin of this server: opened in a
  // browser it never acts with the rights of whoever opens it on the other shares.
  if (type == "text/html" || type == "image/svg+xml" || type == "application/xml")
    r.headers.set("Content-Security-Policy", "sandbox");
  r.headers.set("ETag", etag);
  r.headers.set("Last-Modified", http_date(info.st.st_mtim.tv_sec));
  r.headers.set("Accept-Ranges", "bytes");
  // A browser shows a share's file as the type it is served with, never as what it guesses.
  r.headers.set("X-Content-Type-Options", "nosniff");
  int64_t first = 0, last = size - 1;
  auto range = req.header("Range");
  if (range) {
    if (auto ifr = req.header("If-Range"); ifr && !if_range_holds(*ifr, etag, info.st.st_mtim.tv_sec)) range.reset();
  }
  if (range) {
    if (auto rr = parse_range(*range, size)) {
      if (rr->first < 0) {
        r = status_only(416);
        r.headers.set("Content-Range", "bytes */" + std::to_string(size));
        return plan;
      }
      first = rr->first;
      last = rr->second;
      r.status = 206;
      r.headers.set("Content-Range",
                    "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    }
  }
  plan.offset = first;
  plan.length = last - first + 1;
  r.headers.set("Content-Length", std::to_string(plan.length));
  plan.fd = std::move(file);
  return plan;
}

}  // namespace

asio::awaitable<HttpResponse> dav_get(HttpRequest& req, const DavTarget& t, bool head) {
  GetPlan plan = co_await t.pool.run([&] {
    ShareFs fs(t.root);
    return plan_get(fs, t.path, req);
  });
  if (plan.fd.valid() && !head && plan.length > 0)
    plan.resp.body = std::make_unique<FileBody>(std::move(plan.fd), plan.offset, plan.length, t.pool);
  co_return std::move(plan.resp);
}

}  // namespace torvane::talk
