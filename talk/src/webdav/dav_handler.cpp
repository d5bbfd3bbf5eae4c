/*
 * Routes one request on a share to the function for its method. DavHandler::handle parses the path
 * first and then picks by verb: OPTIONS is answered at once, GET, HEAD and PUT have coroutines of
 * their own, and the other methods pass through with_xml_body or on_names, which open the share
 * folder anew and run the work on the pool. The handler keeps only the root and prefix strings, so
 * requests share no changing state through it.
 */
#include "talk/src/webdav/dav_handler.h"
// GCC 12 misreads the frame allocation of Asio coroutines as mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/beast/http/verb.hpp>

#include "talk/src/webdav/blocking_pool.h"
#include "talk/src/webdav/dav_methods.h"

namespace torvane::talk {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Looks at neither the folder nor the path, so a name that does not exist gets the same answer.
HttpResponse options_answer() {
  HttpResponse r = status_response(200);
  r.headers.set("DAV", "1,2");
  r.headers.set("Allow", kDavAllow);
  r.headers.set("MS-Author-Via", "DAV");
  r.headers.set("Accept-Ranges", "bytes");
  r.headers.set("Content-Length", "0");
  return r;
}

// PROPFIND, PROPPATCH and LOCK: the XML body is read whole (up to the limit), then the method
// runs on a blocking-work thread.
asio::awaitable<HttpResponse> with_xml_body(HttpRequest& req, const DavTarget& t, http::verb verb) {
  std::optional<std::string> body = co_await read_body_capped(req.body.get(), kDavXmlBodyLimit);
  if (!body) co_return status_only(413);
  // Capturing by reference works because this coroutine stays suspended, with `body` in its frame,
  // until the job is done.
  co_return co_await t.pool.run([&]() -> HttpResponse {
    ShareFs fs(t.root);
    if (!fs.ok()) return status_only(404);
    switch (verb) {
      case http::verb::propfind: return dav_propfind(fs, t.path, req, *body, t.prefix, t.pool);
      case http::verb::proppatch: return dav_proppatch(fs, t.path, req, *body, t.prefix);
      default: return dav_lock(fs, t.path, req, *body, t.prefix);
    }
  });
}

// MKCOL, DELETE, COPY, MOVE and UNLOCK, whole on a blocking-work thread.
asio::awaitable<HttpResponse> on_names(HttpRequest& req, const DavTarget& t, http::verb verb) {
  // The body itself is not read here; only MKCOL is told that one is there.
  const bool has_body = req.body && !req.body->finished();
  co_return co_await t.pool.run([&]() -> HttpResponse {
    ShareFs fs(t.root);
    if (!fs.ok()) return status_only(404);
    switch (verb) {
      case http::verb::mkcol: return dav_mkcol(fs, t.path, has_body);
      case http::verb::delete_: return dav_delete(fs, t.path, req);
      case http::verb::unlock: return dav_unlock(fs, t.path, req);
      default: return dav_copy_move(fs, t.path, req, t.prefix, verb == http::verb::move);
    }
  });
}

}  // namespace

DavHandler::DavHandler(std::string root, std::string prefix) : root_(std::move(root)), prefix_(std::move(prefix)) {}

// The path is judged before the method, so a bad path answers 400 or 404 even for an unknown
// method. Verbs without a case, including names Beast does not know, end at the 405 below.
asio::awaitable<HttpResponse> DavHandler::handle(HttpRequest& req, BlockingPool& pool) {
  DavResult<DavPath> path = parse_dav_path(req.path(), prefix_);
  if (!path) co_return status_only(path.error());
  const DavTarget t{root_, prefix_, *path, pool};
  // Method names are matched exactly (upper case), as the HTTP layer received them.
  const http::verb verb = http::string_to_verb(req.method);
  switch (verb) {
    case http::verb::options: co_return options_answer();
    case http::verb::get: co_return co_await dav_get(req, t, false);
    case http::verb::head: co_return co_await dav_get(req, t, true);
    case http::verb::put: co_return co_await dav_put(req, t);
    case http::verb::propfind:
    case http::verb::proppatch:
    case http::verb::lock: co_return co_await with_xml_body(req, t, verb);
    case http::verb::mkcol:
    case http::verb::delete_:
    case http::verb::copy:
    case http::verb::move:
    case http::verb::unlock: co_return co_await on_names(req, t, verb);
    default: break;
  }
  HttpResponse r = status_only(405);
  r.headers.set("Allow", kDavAllow);
  co_return r;
}

// A share named "docs" gets the prefix "/docs", which parse_dav_path compares with the first
// decoded name of the path.
std::unique_ptr<DavHandlerBase> dav_handler_for_share(const std::string& root, const std::string& share_name) {
  return std::make_unique<DavHandler>(root, "/" + share_name);
}

}  // namespace torvane::talk
