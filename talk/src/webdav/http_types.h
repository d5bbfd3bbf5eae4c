#pragma once
// Requests and responses inside the share server: a request with a streamed body, a response
// whose body is a stream of pieces.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::talk {

using HttpFields = boost::beast::http::fields;

struct BodyPiece {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  std::string data;   // Data
  std::string error;  // Error
};

// A response body: pieces until End or Error.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyPiece> next() = 0;
  // The whole length when the source knows it before the first piece.
  virtual std::optional<uint64_t> known_size() const { return std::nullopt; }
  // True for a body that moves itself onto the connection's socket without a copy through
  // user space (a file range); the connection then writes the head and calls send_to, never
  // next().
  virtual bool sends_itself() const { return false; }
  // Sends the whole body; the bytes sent (fewer when the file or the connection failed).
  virtual boost::asio::awaitable<uint64_t> send_to(boost::asio::ip::tcp::socket& sock);
  // What send_to has sent so far (the connection watches it for progress).
  virtual uint64_t bytes_sent() const { return 0; }
};

std::unique_ptr<BodySource> string_body(std::string text);

// Pieces of at least 65536 bytes (the last one may be shorter); an error of the inner body ends
// the stream and drops what is still buffered.
std::unique_ptr<BodySource> coalesce_body(std::unique_ptr<BodySource> inner);

// The body of a request as it arrives.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Up to `n` bytes; 0 at the end of the body. Throws boost::system::system_error when the
  // connection fails or the framing is broken.
  virtual boost::asio::awaitable<size_t> read_some(char* buf, size_t n) = 0;
  virtual bool finished() const = 0;
  // The announced length (Content-Length), when there is one.
  virtual std::optional<uint64_t> length() const = 0;
};

// Reads the whole body; nullopt when it is longer than `cap`.
boost::asio::awaitable<std::optional<std::string>> read_body_capped(RequestBody* body, size_t cap);

struct HttpRequest {
  std::string method;
  std::string target;  // as received: path and query
  HttpFields headers;
  unsigned version = 11;
  std::shared_ptr<RequestBody> body;  // null when the request has none

  std::string_view path() const;
  // The query without "?", when the target has one (possibly empty).
  std::optional<std::string_view> query() const;
  // The first value of a header, when present.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  HttpFields headers;
  std::unique_ptr<BodySource> body;  // null: no body
};

HttpResponse status_response(unsigned status);

// The addresses of a request's connection, and whether it arrived where the share server
// serves (on the tunnel adapter, or loopback to loopback).
struct ConnectionInfo {
  boost::asio::ip::address peer, local;
  bool arrival_ok = true;
  // A caller on this machine (loopback or one of its own addresses) whose local account may not
  // use the shares: why (for the log).
  std::optional<std::string> loopback_refused;
};

// Reason phrase of a status code.
std::string_view status_reason(unsigned status);

// Index of the first "/" after the first "://" of a Destination value, or nothing.
std::optional<size_t> destination_path_start(std::string_view value);

// True when every byte is a tab or visible ASCII / blank (32 to 126).
bool is_visible_ascii(std::string_view value);

}  // namespace torvane::talk

namespace torvane::talk {
// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string http_date(int64_t unix_seconds);
}  // namespace torvane::talk
