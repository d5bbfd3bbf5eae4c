#pragma once
// Every request of the share server passes here first: source and caller checks, the share
// lookup, reserved names, Unicode-form rewrites, folder redirects, then the WebDAV handler.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "talk/src/webdav/dav_handler.h"
#include "talk/src/webdav/front_hooks.h"
#include "talk/src/webdav/http_types.h"
#include "talk/src/webdav/served_shares.h"

namespace torvane {
class LogThrottle;
}

namespace torvane::talk {

class BlockingPool;

using DavHandlerFactory =
    std::function<std::unique_ptr<DavHandlerBase>(const std::string& root, const std::string& name)>;

struct FrontContext {
  ServedSharesPtr served;
  BlockingPool* pool = nullptr;
  DavHandlerFactory make_handler;  // empty: dav_handler_for_share
  ShareAccessTablesPtr access;     // null: empty tables
  // Refusal lines, at most one per reason and caller every few seconds (null: every line).
  std::shared_ptr<LogThrottle> refusals;
};

boost::asio::awaitable<HttpResponse> front_handler(HttpRequest& req, const FrontContext& ctx,
                                                   const ConnectionInfo& conn);

// Whether a Host value names this server as clients do: an IPv4 or [IPv6] literal or
// localhost, with or without a port (an absent or empty Host too).
bool host_names_an_address(std::string_view host);
// 127/8, 100.64/10, ::1, fd2f:9c0a:71e4::/48 and IPv4-mapped forms of the IPv4 ones.
bool is_overlay_or_loopback(const boost::asio::ip::address& a);
// For GET and HEAD the local path the request names, else nothing.
std::optional<std::string> local_file_path(std::string_view method, std::string_view request_path,
                                           size_t raw_segment_len, const std::string& share_folder);
// The folder joined with the decoded path's pieces; nothing when a piece is "..", or holds
// "\", ":" or NUL.
std::optional<std::string> join_path_segments(const std::string& folder, std::string_view decoded);
std::string query_suffix(const HttpRequest& req);
IpAddr to_ip_addr(const boost::asio::ip::address& a);

}  // namespace torvane::talk
