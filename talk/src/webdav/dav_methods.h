#pragma once
// Inside the WebDAV handler: what its method families share (answers, resource information,
// request headers) and the entry of each family, one file per family.
#include <boost/asio/awaitable.hpp>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "talk/src/webdav/dav_fs.h"
#include "talk/src/webdav/dav_status.h"
#include "talk/src/webdav/http_types.h"

namespace torvane::talk {

class BlockingPool;

inline constexpr const char* kXmlType = "application/xml; charset=utf-8";
inline constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
inline constexpr const char* kDavAllow =
    "OPTIONS, PROPFIND, PROPPATCH, MKCOL, GET, HEAD, PUT, DELETE, COPY, MOVE, LOCK, UNLOCK";

// ---- answers ----

// A status without body.
HttpResponse status_only(unsigned status);
// The answer of a failed step.
inline HttpResponse status_only(const DavStatus& st) { return status_only(st.error()); }
HttpResponse xml_response(unsigned status, std::string body);
// "HTTP/1.1 {status} {reason}" as a multistatus element holds it.
std::string status_line(unsigned status);

// ---- resource information and headers ----

struct Info {
  struct stat st {};
  int64_t birth = 0;
};
bool info_at(int dirfd, const char* name, int flags, Info& out);
inline bool info_fd(int fd, Info& out) { return info_at(fd, "", AT_EMPTY_PATH, out); }

// The href of a path below the share prefix (a collection ends in "/").
std::string href_of(const std::string& prefix, const DavPath& p, bool collection);

// Blanks and tabs trimmed from both ends.
std::string trim_blanks(std::string_view s);

enum class Depth { Zero, One, Infinity, Invalid };
// The Depth header; `absent` when there is none.
Depth parse_depth(const HttpRequest& req, Depth absent);

// ---- the method families ----

// What a method of one request works on.
struct DavTarget {
  const std::string& root;    // the share's folder
  const std::string& prefix;  // "/" and the share's name
  const DavPath& path;
  BlockingPool& pool;
};

// GET and HEAD (dav_get.cpp).
boost::asio::awaitable<HttpResponse> dav_get(HttpRequest& req, const DavTarget& t, bool head);
// PUT (dav_put.cpp).
boost::asio::awaitable<HttpResponse> dav_put(HttpRequest& req, const DavTarget& t);

// These run on a blocking-work thread.
// MKCOL, DELETE, COPY and MOVE (dav_namespace.cpp).
HttpResponse dav_mkcol(const ShareFs& fs, const DavPath& path, bool has_body);
HttpResponse dav_delete(const ShareFs& fs, const DavPath& path, const HttpRequest& req);
HttpResponse dav_copy_move(const ShareFs& fs, const DavPath& src, const HttpRequest& req, const std::string& prefix,
                           bool move);
// PROPFIND and PROPPATCH (dav_propfind.cpp). A PROPFIND answer is streamed: the listing of a
// folder goes on on `pool` as the client takes the answer.
HttpResponse dav_propfind(const ShareFs& fs, const DavPath& path, const HttpRequest& req, std::string_view body,
                          const std::string& prefix, BlockingPool& pool);
// The most properties one PROPFIND may name, and their names' total length.
inline constexpr size_t kPropfindMaxNames = 1000;
inline constexpr size_t kPropfindMaxNameBytes = 64 * 1024;
HttpResponse dav_proppatch(const ShareFs& fs, const DavPath& path, const HttpRequest& req, std::string_view body,
                           const std::string& prefix);
// LOCK and UNLOCK, granted and never kept (dav_lock.cpp).
HttpResponse dav_lock(const ShareFs& fs, const DavPath& path, const HttpRequest& req, std::string_view body,
                      const std::string& prefix);
HttpResponse dav_unlock(const ShareFs& fs, const DavPath& path, const HttpRequest& req);

}  // namespace torvane::talk
