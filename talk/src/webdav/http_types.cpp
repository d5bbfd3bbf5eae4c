/*
 * Implements two response body streams, the capped reading of a request body, and small helpers
 * for targets, header values, status lines and dates. A body is pulled by calling next() until it
 * yields End or Error. The coalescing body owns another source and joins its small pieces, so a
 * consumer handles fewer, larger ones. Both bodies change their own state as they are pulled, so a
 * body serves one answer and has one next() running at a time. The remaining helpers keep no state
 * between calls.
 */
#include "talk/src/webdav/http_types.h"

#include <boost/asio/this_coro.hpp>

namespace torvane::talk {

namespace asio = boost::asio;

namespace {

// Yields its text as one Data piece and End from then on. An empty text goes straight to End, so
// no empty Data piece is produced.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string s) : text_(std::move(s)) {}
  asio::awaitable<BodyPiece> next() override {
    BodyPiece p;
    if (!sent_ && !text_.empty()) {
      p.kind = BodyPiece::Kind::Data;
      // The text is moved out, not copied, which is why the body cannot be replayed.
      p.data = std::move(text_);
    }
    sent_ = true;
    co_return p;
  }
  // Before the first next() this is the full length; afterwards it is 0, because text_ has been
  // moved from and its size means nothing. Ask for the length before pulling.
  std::optional<uint64_t> known_size() const override { return sent_ ? 0 : text_.size(); }

 private:
  std::string text_;
  bool sent_ = false;
};

// Gathers pieces until more than 65535 bytes are held. With inner pieces of 40000, 40000 and 10
// bytes it yields 80000, then 10, then End: pieces are joined whole and not cut to a fixed size.
class CoalescedBody : public BodySource {
 public:
  explicit CoalescedBody(std::unique_ptr<BodySource> inner) : inner_(std::move(inner)) {}
  asio::awaitable<BodyPiece> next() override {
    for (;;) {
      // Once the inner body has ended or failed it is not pulled again; later calls get a default
      // piece, whose kind is End.
      if (ended_) co_return BodyPiece{};
      BodyPiece p = co_await inner_->next();
      if (p.kind == BodyPiece::Kind::Error) {
        ended_ = true;
        // Bytes held back are dropped, so the consumer sees the error next and not a last piece
        // that looks like progress.
        buf_.clear();
        co_return p;
      }
      if (p.kind == BodyPiece::Kind::End) {
        ended_ = true;
        if (buf_.empty()) co_return p;
        // The rest goes out as Data first; End follows on the next call through ended_.
        BodyPiece out{BodyPiece::Kind::Data, std::move(buf_), {}};
        co_return out;
      }
      if (buf_.empty())
        buf_ = std::move(p.data);
      else
        buf_.append(p.data);
      if (buf_.size() > 65535) {
        BodyPiece out{BodyPiece::Kind::Data, std::move(buf_), {}};
        // A moved-from string has an unspecified value, so it is reset before the next round tests
        // buf_.empty().
        buf_ = std::string();
        co_return out;
      }
    }
  }
  std::optional<uint64_t> known_size() const override { return inner_->known_size(); }
  // The calls from here down pass to the inner body, so a source that sends itself keeps doing so
  // and bypasses buf_.
  bool sends_itself() const override { return inner_->sends_itself(); }
  asio::awaitable<uint64_t> send_to(asio::ip::tcp::socket& sock) override { co_return co_await inner_->send_to(sock); }
  uint64_t bytes_sent() const override { return inner_->bytes_sent(); }

 private:
  std::unique_ptr<BodySource> inner_;
  std::string buf_;
  bool ended_ = false;
};

}  // namespace

// The default for bodies that only offer next(): nothing is sent. A class that returns true from
// sends_itself() has to override this.
asio::awaitable<uint64_t> BodySource::send_to(asio::ip::tcp::socket&) { co_return 0; }

std::unique_ptr<BodySource> string_body(std::string text) { return std::make_unique<StringBody>(std::move(text)); }

std::unique_ptr<BodySource> coalesce_body(std::unique_ptr<BodySource> inner) {
  // A null body means "no body" in a response, and wrapping keeps that meaning.
  if (!inner) return nullptr;
  return std::make_unique<CoalescedBody>(std::move(inner));
}

// A null body reads as an empty string, which differs from nullopt, the sign for "too long". A
// body of exactly `cap` bytes is accepted. After nullopt the rest of the body is still unread, and
// errors thrown by read_some pass through to the caller.
asio::awaitable<std::optional<std::string>> read_body_capped(RequestBody* body, size_t cap) {
  std::string out;
  if (!body) co_return out;
  // An announced length over the cap is refused before any byte is read.
  if (auto len = body->length(); len && *len > cap) co_return std::nullopt;
  char buf[16384];
  for (;;) {
    size_t n = co_await body->read_some(buf, sizeof buf);
    if (n == 0) break;
    // Counted again while reading, since a body may come without an announced length. The test
    // precedes the append, so `out` never grows past `cap`.
    if (out.size() + n > cap) co_return std::nullopt;
    out.append(buf, n);
  }
  co_return out;
}

std::string_view HttpRequest::path() const {
  std::string_view t(target);
  // Without a "?" find gives npos, and substr then returns the whole target. The view points into
  // `target` and is valid only while that string is unchanged.
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> HttpRequest::query() const {
  std::string_view t(target);
  size_t q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // Only the first "?" separates: "/a?b?c" gives "b?c", and "/a?" gives an empty query, not
  // nullopt.
  return t.substr(q + 1);
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return std::nullopt;
  return std::string(it->value());
}

HttpResponse status_response(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

std::optional<size_t> destination_path_start(std::string_view value) {
  size_t scheme = value.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  size_t slash = value.find('/', scheme + 3);
  if (slash == std::string_view::npos) return std::nullopt;
  return slash;
}

bool is_visible_ascii(std::string_view value) {
  // Read as unsigned, so bytes from 128 up compare as greater than 126 instead of turning
  // negative. An empty value passes.
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

std::string_view status_reason(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
  }
}

}  // namespace torvane::talk

#include <ctime>

namespace torvane::talk {

// Built from fixed English names instead of strftime, whose day and month names follow the process
// locale. For 0 the result is "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(int64_t unix_seconds) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  // The _r form fills the local struct, so concurrent calls do not share a static buffer.
  gmtime_r(&t, &tm);
  char buf[40];
  // tm_wday and tm_mon count from 0 and index the tables directly, while tm_year counts from 1900.
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace torvane::talk
