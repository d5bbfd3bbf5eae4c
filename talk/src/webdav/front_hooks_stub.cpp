// Placeholder until the access rules, the root share list and the folder pages are built;
// delete this file when they are. Every caller counts as the own account, every share is open
// to it, the root only answers OPTIONS, and folder pages are not served.
#include "talk/src/webdav/front_hooks.h"

namespace torvane::talk {

CallerIdentity identify_caller(const boost::asio::ip::address&, const boost::asio::ip::address&) {
  return {};
}

bool decide_share_access(const CallerIdentity&, const std::string&, const std::string&,
                         const std::string&) {
  return true;
}

HttpResponse root_answer(const HttpRequest& req, const ServedSharesPtr&, const CallerIdentity&) {
  if (req.method != "OPTIONS") return status_response(404);
  HttpResponse r = status_response(200);
  r.headers.set("DAV", "1,2");
  r.headers.set("Allow", "OPTIONS,PROPFIND,GET,HEAD");
  r.headers.set("MS-Author-Via", "DAV");
  r.headers.set("Content-Length", "0");
  return r;
}

HttpResponse browse_page(const std::string&, const std::string&, bool) {
  return status_response(501);
}

}  // namespace torvane::talk
