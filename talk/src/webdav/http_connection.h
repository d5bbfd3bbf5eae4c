#pragma once
// One HTTP/1.1 connection of the share server: requests are read (head lines may end in a bare
// LF), handed to the handler with a streamed body, and the answers written with their bodies.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>

#include "talk/src/webdav/http_types.h"

namespace torvane::talk {

using RequestHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&, const ConnectionInfo&)>;

struct HttpLimits {
  // From the connection's start (or the end of the last answer) to a complete request head.
  std::chrono::milliseconds head_timeout{30000};
  // A kept-alive connection waiting for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{120000};
  // A request body that brings no byte for this long ends the connection.
  std::chrono::milliseconds body_timeout{30000};
  // An answer of which the client takes no byte for this long ends the connection.
  std::chrono::milliseconds send_timeout{30000};
  size_t request_line_limit = 16384;  // longer: 414
  size_t max_connections = 512;       // more at once: 503 and closed
};

// Serves requests until the client closes, asks to close, a time-out or a protocol error ends
// it. `conn.peer` and `conn.local` are filled from the socket.
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket, RequestHandler handler,
                                                   ConnectionInfo conn, HttpLimits limits);

// The head with every bare LF turned into CR LF.
std::string normalize_head_line_ends(std::string_view head);
// Length of the request head at the start of `data` (through its empty line), 0 when the head
// is not complete yet.
size_t find_head_end(std::string_view data);

}  // namespace torvane::talk
