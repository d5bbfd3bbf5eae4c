#pragma once
// The WebDAV handler over one share's folder: OPTIONS, PROPFIND, PROPPATCH, MKCOL, GET, HEAD,
// PUT, DELETE, COPY, MOVE, LOCK and UNLOCK. Locks are granted and never enforced. Every file
// access stays beneath the folder.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "talk/src/webdav/http_types.h"

namespace torvane::talk {

class BlockingPool;

class DavHandlerBase {
 public:
  virtual ~DavHandlerBase() = default;
  virtual boost::asio::awaitable<HttpResponse> handle(HttpRequest& req, BlockingPool& pool) = 0;
};

class DavHandler : public DavHandlerBase {
 public:
  // `prefix` is "/" and the share's decoded name: paths below it name entries of `root`.
  DavHandler(std::string root, std::string prefix);
  boost::asio::awaitable<HttpResponse> handle(HttpRequest& req, BlockingPool& pool) override;

  const std::string& root() const { return root_; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::string root_;
  std::string prefix_;
};

std::unique_ptr<DavHandlerBase> dav_handler_for_share(const std::string& root, const std::string& share_name);

// The largest XML request body that is read (PROPFIND, PROPPATCH, LOCK).
inline constexpr size_t kDavXmlBodyLimit = 1 << 20;

}  // namespace torvane::talk
