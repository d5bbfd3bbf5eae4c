#pragma once
// What the front handler asks of the access rules, the root answer and the folder pages.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

#include "talk/src/webdav/http_types.h"
#include "talk/src/webdav/served_shares.h"

namespace torvane::talk {

struct CallerIdentity {
  enum class Kind { Owner, Guest, Refused };
  Kind kind = Kind::Owner;
  uint32_t account = 0;  // Guest
};

CallerIdentity identify_caller(const boost::asio::ip::address& local,
                               const boost::asio::ip::address& peer);
// True when the caller may use the share with this method and relative path.
bool decide_share_access(const CallerIdentity& caller, const std::string& share_name,
                         const std::string& method, const std::string& relative_path);
// The answer for a request on the server root.
HttpResponse root_answer(const HttpRequest& req, const ServedSharesPtr& served,
                         const CallerIdentity& caller);
// The folder page for GET or HEAD on a folder whose path ends with "/".
HttpResponse browse_page(const std::string& request_path, const std::string& folder, bool head);

}  // namespace torvane::talk
