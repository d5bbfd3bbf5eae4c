#pragma once
// One HTTP/1.1 connection of the share server: requests are read (head lines may end in a bare
// LF), handed to the handler with a streamed body, and the answers written with their bodies.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>

#include "talk/src/webdav/http_types.h"

namespace torvane::talk {

using RequestHandler = std::function<boost::asio::awaitable<HttpResponse>(
    HttpRequest&, const boost::asio::ip::address& peer, const boost::asio::ip::address& local)>;

// Serves requests until the client closes, asks to close, or a protocol error ends it.
boost::asio::awaitable<void> serve_http_connection(boost::asio::ip::tcp::socket socket,
                                                   RequestHandler handler);

// The head with every bare LF turned into CR LF.
std::string normalize_head_line_ends(std::string_view head);
// Length of the request head at the start of `data` (through its empty line), 0 when the head
// is not complete yet.
size_t find_head_end(std::string_view data);

}  // namespace torvane::talk
