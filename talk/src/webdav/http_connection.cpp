#include "talk/src/webdav/http_connection.h"
// GCC 12 misreads the frame allocation of Asio coroutines as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <sys/socket.h>

#include <array>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

namespace torvane::talk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeadLimit = 64 * 1024;
constexpr uint64_t kDrainLimit = 1 << 20;
// How long, and how much, a closing connection still reads (and drops) of what the client sends.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr uint64_t kLingerLimit = 8 << 20;

using Parser = http::request_parser<http::buffer_body>;

struct Conn {
  using Clock = std::chrono::steady_clock;
  tcp::socket sock;
  beast::flat_buffer buf;
  const HttpLimits limits;
  // Ends the connection when a head does not arrive in time; declared after the socket, so it
  // is gone (and its wait cancelled) first.
  asio::steady_timer deadline;
  // Looks, a few times per time-out, whether a body read or an answer has stalled (see tick).
  asio::steady_timer watch;
  bool timed_out = false;
  uint64_t armed = 0;  // generation of the deadline's wait; 0: none
  uint64_t generations = 0;
  // What the connection waits for: the next piece of a request body, or the client taking an
  // answer; since when, and for an answer what it had taken then.
  enum class Waiting { Nothing, Body, Answer } waiting = Waiting::Nothing;
  Clock::time_point since;
  uint64_t written = 0;                 // bytes the socket took of answers
  const BodySource* sending = nullptr;  // the body of the answer being sent, if any
  uint64_t taken = 0;

  Conn(tcp::socket s, const HttpLimits& l)
      : sock(std::move(s)), limits(l), deadline(sock.get_executor()), watch(sock.get_executor()) {}

  // Closes both directions, so every wait on the socket ends (also one about to begin).
  void end_by_time_out() {
    timed_out = true;
    boost::system::error_code ignored;
    sock.cancel(ignored);
    ::shutdown(sock.native_handle(), SHUT_RDWR);
  }
  void arm(std::chrono::milliseconds d) {
    const uint64_t gen = armed = ++generations;
    deadline.expires_after(d);
    deadline.async_wait([this, gen](const boost::system::error_code& ec) {
      if (ec || armed != gen) return;
      end_by_time_out();
    });
  }
  void disarm() {
    armed = 0;
    deadline.cancel();
  }

  uint64_t answer_progress() const { return written + (sending ? sending->bytes_sent() : 0); }
  // A read of a request body begins (ends: waiting = Nothing).
  void wait_for_body() {
    waiting = Waiting::Body;
    since = Clock::now();
  }
  // From here until the answer is out (waiting = Nothing), the client must keep taking it.
  void wait_for_client(const BodySource* body) {
    sending = body;
    waiting = Waiting::Answer;
    since = Clock::now();
    taken = answer_progress();
  }
  // Runs for the connection's whole life; a timer per read or answer would cost every request.
  void tick() {
    watch.expires_after(std::max(std::min(limits.body_timeout, limits.send_timeout) / 4, std::chrono::milliseconds(1)));
    watch.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      const auto now = Clock::now();
      if (waiting == Waiting::Body && now - since >= limits.body_timeout) return end_by_time_out();
      if (waiting == Waiting::Answer) {
        if (uint64_t p = answer_progress(); p != taken) {
          taken = p;
          since = now;
        } else if (now - since >= limits.send_timeout) {
          return end_by_time_out();
        }
      }
      tick();
    });
  }
};

// Writes all of `bufs`, one piece the socket takes at a time (each counts as progress).
template <class Buffers>
asio::awaitable<void> send_all(Conn& c, const Buffers& bufs, int flags = 0) {
  const size_t total = asio::buffer_size(bufs);
  for (size_t done = 0; done < total;) {
    auto rest = beast::buffers_suffix<Buffers>(bufs);
    rest.consume(done);
    size_t n = co_await c.sock.async_send(rest, flags, asio::use_awaitable);
    done += n;
    c.written += n;
  }
}

// The request line did not end within the limit.
struct UriTooLong {};

// The body of one request: Content-Length bodies are read straight from the socket, chunked
// bodies through the parser.
class ConnBody : public RequestBody {
 public:
  ConnBody(Conn& c, Parser& p, bool chunked, uint64_t length, bool expect_continue)
      : c_(c), p_(p), chunked_(chunked), remaining_(length), expect_(expect_continue) {
    if (!chunked_) length_ = length;
  }

  asio::awaitable<size_t> read_some(char* dst, size_t n) override {
    if (finished() || n == 0) co_return 0;
    if (expect_) {
      expect_ = false;
      continue_sent_ = true;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await send_all(c_, asio::buffer(kContinue, sizeof kContinue - 1));
    }
    if (!chunked_) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
      size_t got = 0;
      if (c_.buf.size() > 0) {
        got = std::min(want, c_.buf.size());
        memcpy(dst, c_.buf.data().data(), got);
        c_.buf.consume(got);
      } else {
        c_.wait_for_body();
        boost::system::error_code ec;
        got = co_await c_.sock.async_read_some(asio::buffer(dst, want), asio::redirect_error(asio::use_awaitable, ec));
        c_.waiting = Conn::Waiting::Nothing;
        if (ec) throw boost::system::system_error(ec);
      }
      remaining_ -= got;
      co_return got;
    }
    for (;;) {
      if (p_.is_done()) co_return 0;
      p_.get().body().data = dst;
      p_.get().body().size = n;
      boost::system::error_code ec;
      c_.wait_for_body();
      co_await http::async_read_some(c_.sock, c_.buf, p_, asio::redirect_error(asio::use_awaitable, ec));
      c_.waiting = Conn::Waiting::Nothing;
      if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
      size_t got = n - p_.get().body().size;
      if (got > 0) co_return got;
    }
  }
  bool finished() const override { return chunked_ ? p_.is_done() : remaining_ == 0; }
  std::optional<uint64_t> length() const override { return length_; }

  bool continue_pending() const { return expect_; }
  uint64_t remaining() const { return remaining_; }
  bool chunked() const { return chunked_; }

 private:
  Conn& c_;
  Parser& p_;
  bool chunked_;
  uint64_t remaining_;
  bool expect_;
  bool continue_sent_ = false;
  std::optional<uint64_t> length_;
};

bool no_body_status(unsigned s) { return s < 200 || s == 204 || s == 304; }

std::string cached_date() {
  static thread_local int64_t last = -1;
  static thread_local std::string text;
  int64_t now = static_cast<int64_t>(time(nullptr));
  if (now != last) {
    last = now;
    text = http_date(now);
  }
  return text;
}

std::string response_head(const HttpResponse& r, bool close, const char* framing, unsigned version = 11) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(status_reason(r.status)) + "\r\n";
  for (const auto& f : r.headers) {
    head.append(f.name_string().data(), f.name_string().size());
    head += ": ";
    head.append(f.value().data(), f.value().size());
    head += "\r\n";
  }
  if (r.headers.find(http::field::date) == r.headers.end()) head += "Date: " + cached_date() + "\r\n";
  if (framing) head += framing;
  if (close)
    head += "Connection: close\r\n";
  else if (version < 11)
    head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

std::optional<uint64_t> parse_length(std::string_view v) {
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// Writes the answer; false when the connection must end (broken body, unknown length).
asio::awaitable<bool> write_response(Conn& c, HttpResponse& r, bool head_only, bool close, unsigned version) {
  bool keep = !close;
  if (no_body_status(r.status)) {
    r.headers.erase(http::field::content_length);
    r.headers.erase(http::field::transfer_encoding);
    std::string head = response_head(r, !keep, nullptr, version);
    co_await send_all(c, asio::buffer(head));
    co_return keep;
  }
  r.headers.erase(http::field::transfer_encoding);
  std::optional<uint64_t> announced;
  if (auto it = r.headers.find(http::field::content_length); it != r.headers.end())
    announced = parse_length(std::string_view(it->value().data(), it->value().size()));
  if (!announced && r.body) announced = r.body->known_size();
  if (!announced && !r.body) announced = 0;
  if (head_only || !r.body) {
    if (announced && r.headers.find(http::field::content_length) == r.headers.end())
      r.headers.set(http::field::content_length, std::to_string(*announced));
    std::string head = response_head(r, !keep, nullptr, version);
    co_await send_all(c, asio::buffer(head));
    co_return keep;
  }
  const bool chunked = !announced && version >= 11;
  if (!announced && !chunked) keep = false;  // length by the end of the connection
  if (announced) r.headers.set(http::field::content_length, std::to_string(*announced));
  if (announced && r.body->sends_itself()) {
    // The head goes out with MSG_MORE, so it leaves in one segment with the body's start.
    std::string head = response_head(r, !keep, nullptr, version);
    co_await send_all(c, asio::buffer(head), MSG_MORE);
    uint64_t sent = co_await r.body->send_to(c.sock);
    co_return keep&& sent == *announced;
  }
  BodyPiece first = co_await r.body->next();
  if (first.kind == BodyPiece::Kind::Error && announced.value_or(1) != 0) {
    // Nothing was sent yet: the failure becomes the answer.
    HttpResponse failed = status_response(500);
    std::string head = response_head(failed, true, "Content-Length: 0\r\n");
    co_await send_all(c, asio::buffer(head));
    co_return false;
  }
  std::string head = response_head(r, !keep, chunked ? "Transfer-Encoding: chunked\r\n" : nullptr, version);
  uint64_t sent = 0;
  BodyPiece piece = std::move(first);
  bool head_written = false;
  for (;;) {
    if (piece.kind == BodyPiece::Kind::Error) co_return false;
    if (piece.kind == BodyPiece::Kind::End) break;
    if (announced && sent + piece.data.size() > *announced) co_return false;
    sent += piece.data.size();
    if (chunked) {
      char size_line[24];
      int n = snprintf(size_line, sizeof size_line, "%zx\r\n", piece.data.size());
      std::array<asio::const_buffer, 4> bufs{asio::buffer(head_written ? std::string_view() : std::string_view(head)),
                                             asio::buffer(size_line, static_cast<size_t>(n)), asio::buffer(piece.data),
                                             asio::buffer("\r\n", 2)};
      co_await send_all(c, bufs);
    } else {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head_written ? std::string_view() : std::string_view(head)),
                                             asio::buffer(piece.data)};
      co_await send_all(c, bufs);
    }
    head_written = true;
    piece = co_await r.body->next();
  }
  if (chunked) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_written ? std::string_view() : std::string_view(head)),
                                           asio::buffer("0\r\n\r\n", 5)};
    co_await send_all(c, bufs);
  } else {
    if (!head_written) co_await send_all(c, asio::buffer(head));
    if (announced && sent != *announced) co_return false;
  }
  co_return keep;
}

// Reads until a whole head is buffered; its length, or 0 at a clean end of the connection
// (or a connection that stayed idle past its time).
asio::awaitable<size_t> read_head(Conn& c, const HttpLimits& limits, bool first) {
  bool started = false;
  c.arm(first ? limits.head_timeout : limits.idle_timeout);
  for (;;) {
    // Empty lines before a request line are skipped.
    while (c.buf.size() > 0) {
      char ch = *static_cast<const char*>(c.buf.data().data());
      if (ch != '\r' && ch != '\n') break;
      c.buf.consume(1);
    }
    if (!first && !started && c.buf.size() > 0) {
      // The next request has begun: from here its head has the head time.
      started = true;
      c.disarm();
      c.arm(limits.head_timeout);
    }
    std::string_view data(static_cast<const char*>(c.buf.data().data()), c.buf.size());
    const size_t line_end = std::min(data.find('\n'), data.size());
    if (line_end > limits.request_line_limit) throw UriTooLong{};
    if (size_t end = find_head_end(data)) {
      c.disarm();
      co_return end;
    }
    if (c.buf.size() >= kHeadLimit) throw boost::system::system_error(http::error::header_limit);
    boost::system::error_code ec;
    size_t n = co_await c.sock.async_read_some(c.buf.prepare(16384), asio::redirect_error(asio::use_awaitable, ec));
    if (c.timed_out) co_return 0;
    if (ec == asio::error::eof && c.buf.size() == 0) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    c.buf.commit(n);
  }
}

// An error of the HTTP parser (the body's framing), not of the socket.
bool is_framing_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A body is framed only by plain chunks or a length: a request whose last transfer coding is
// not "chunked" has no knowable end (400), one with other codings before it is not ours to
// decode (501). Either ends the connection, so its body is never read as a request. 0: fine.
unsigned transfer_coding_refusal(const http::request_parser<http::buffer_body>::value_type& msg) {
  std::string codings;
  for (const auto& f : msg) {
    if (f.name() != http::field::transfer_encoding) continue;
    if (!codings.empty()) codings += ',';
    codings.append(f.value().data(), f.value().size());
  }
  if (codings.empty()) return 0;
  std::vector<std::string> list;
  std::string cur;
  for (char ch : codings + ",") {
    if (ch == ',') {
      if (!cur.empty()) list.push_back(cur);
      cur.clear();
    } else if (ch != ' ' && ch != '\t') {
      cur += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
  }
  if (list.empty() || list.back() != "chunked") return 400;
  return list.size() == 1 ? 0 : 501;
}

asio::awaitable<void> send_plain(Conn& c, unsigned status) {
  HttpResponse r = status_response(status);
  std::string head = response_head(r, true, "Content-Length: 0\r\n");
  boost::system::error_code ec;
  co_await asio::async_write(c.sock, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

size_t find_head_end(std::string_view d) {
  for (size_t i = d.find('\n'); i != std::string_view::npos; i = d.find('\n', i + 1)) {
    if (i + 1 < d.size() && d[i + 1] == '\n') return i + 2;
    if (i + 2 < d.size() && d[i + 1] == '\r' && d[i + 2] == '\n') return i + 3;
  }
  return 0;
}

std::string normalize_head_line_ends(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 32);
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out.push_back('\r');
    out.push_back(head[i]);
  }
  return out;
}

asio::awaitable<void> serve_http_connection(tcp::socket socket, RequestHandler handler, ConnectionInfo info,
                                            HttpLimits limits) {
  Conn c(std::move(socket), limits);
  c.tick();
  boost::system::error_code ec;
  info.peer = c.sock.remote_endpoint(ec).address();
  info.local = c.sock.local_endpoint(ec).address();
  unsigned final_status = 0;  // a plain answer to send before closing
  try {
    for (bool first = true;; first = false) {
      size_t head_len = co_await read_head(c, limits, first);
      if (head_len == 0) break;
      std::string head = normalize_head_line_ends(std::string_view(static_cast<const char*>(c.buf.data().data()),
                                                                   head_len));
      c.buf.consume(head_len);
      Parser parser;
      parser.header_limit(static_cast<std::uint32_t>(kHeadLimit + 4096));
      parser.body_limit(boost::none);
      parser.eager(false);
      parser.put(asio::buffer(head), ec);
      if (ec || !parser.is_header_done()) {
        co_await send_plain(c, ec == http::error::header_limit ? 431 : 400);
        break;
      }
      auto& msg = parser.get();
      if (unsigned refusal = transfer_coding_refusal(msg)) {
        co_await send_plain(c, refusal);
        break;
      }
      HttpRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.version = msg.version();
      for (const auto& f : msg) req.headers.insert(f.name_string(), f.value());
      const bool head_request = req.method == "HEAD";
      bool expect = false;
      if (auto e = req.header("Expect")) {
        std::string v = *e;
        for (char& ch : v) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (v == "100-continue") {
          expect = req.version >= 11;  // an HTTP/1.0 client's expectation is ignored
        } else {
          co_await send_plain(c, 417);
          break;
        }
      }
      std::shared_ptr<ConnBody> body;
      if (!parser.is_done()) {
        bool chunked = parser.chunked();
        uint64_t len = parser.content_length().value_or(0);
        if (chunked || len > 0) body = std::make_shared<ConnBody>(c, parser, chunked, len, expect);
      }
      req.body = body;
      bool keep = parser.keep_alive();
      HttpResponse resp;
      try {
        resp = co_await handler(req, info);
      } catch (const boost::system::system_error& e) {
        // The body broke its framing (a bad chunk size, ...) before any answer was made.
        if (is_framing_error(e.code())) final_status = 400;
        throw;
      }
      // A body the handler left unread is skipped when small; otherwise the connection ends.
      if (body && !body->finished()) {
        if (body->continue_pending() || body->chunked() || body->remaining() > kDrainLimit) keep = false;
      }
      c.wait_for_client(resp.body.get());
      keep = co_await write_response(c, resp, head_request, !keep, req.version);
      c.waiting = Conn::Waiting::Nothing;
      c.sending = nullptr;
      if (!keep) break;
      if (body && !body->finished()) {
        char sink[16384];
        while (co_await body->read_some(sink, sizeof sink) > 0) {
        }
      }
    }
  } catch (const UriTooLong&) {
    final_status = 414;
  } catch (const boost::system::system_error& e) {
    if (e.code() == http::error::header_limit) final_status = 431;
  } catch (const std::exception&) {
  }
  c.disarm();
  c.waiting = Conn::Waiting::Nothing;
  c.sending = nullptr;  // an answer left by an exception is gone
  if (final_status && !c.timed_out) co_await send_plain(c, final_status);
  if (!c.timed_out) {
    // The answer goes out whole before the connection ends: closed with a body unread (a 413,
    // a refused upload) the kernel would reset it, and a client still sending might never read
    // the status. The send side is shut and what still comes is read and dropped, for a short
    // time and up to a bound.
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    c.arm(kLingerTime);
    char sink[16384];
    for (uint64_t drained = 0; drained < kLingerLimit && !c.timed_out;) {
      size_t n = co_await c.sock.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      drained += n;
    }
    c.disarm();
  }
  c.sock.shutdown(tcp::socket::shutdown_both, ec);
  c.sock.close(ec);
}

}  // namespace torvane::talk
