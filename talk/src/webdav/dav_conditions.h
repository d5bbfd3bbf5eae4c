#pragma once
// Request conditions of the WebDAV methods: HTTP dates, entity-tag lists, If-Match and its
// kin, If-Range, single byte ranges, and the lock tokens of an If header.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talk/src/webdav/dav_status.h"
#include "talk/src/webdav/http_types.h"

namespace torvane::talk {

// "Sun, 06 Nov 1994 08:49:37 GMT" (also without the comma); Unix seconds.
std::optional<int64_t> parse_http_date(std::string_view v);
// The comma-separated items, trimmed, empty ones left out.
std::vector<std::string> split_header_list(std::string_view v);
// Whether the entity-tag list holds "*" or `etag` (a weak comparison ignores "W/").
bool etag_in_list(std::string_view list, const std::string& etag, bool weak);

// Fine when If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since hold for the
// resource (`st` null: it does not exist), else 304 (read methods only) or 412.
DavStatus check_conditions(const HttpRequest& req, const struct stat* st, bool read_method);
// Whether an If-Range value names the current file: a quoted value its entity tag, anything
// else its modification date. An empty value names nothing.
bool if_range_holds(std::string_view value, const std::string& etag, int64_t mtime);

// "bytes=a-b" with one range: nullopt to serve the whole file, {-1,-1} when not satisfiable.
std::optional<std::pair<int64_t, int64_t>> parse_range(std::string_view v, int64_t size);

// The coded URLs ("<...>") inside the lists of an If header, in order.
std::vector<std::string> tokens_in_if(std::string_view v);

}  // namespace torvane::talk

namespace torvane::talk {
// Whether the scheme and authority of a Destination ("http://host:port") name the server the
// request was sent to (its Host header); without a Host header any http authority does.
bool destination_on_this_server(std::string_view scheme_authority, const std::optional<std::string>& host);
}  // namespace torvane::talk
