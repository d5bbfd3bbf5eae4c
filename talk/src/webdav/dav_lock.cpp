// LOCK and UNLOCK: every lock is granted with a fresh token and none is kept or enforced.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "talk/src/webdav/dav_conditions.h"
#include "talk/src/webdav/dav_methods.h"
#include "talk/src/webdav/dav_xml.h"

namespace torvane::talk {

namespace {

// Formats 16 bytes as a version 4 UUID. The two masks set the version and variant bits: 0xAB in
// b[6] becomes 0x4B, and 0xFF in b[8] becomes 0xBF. The text takes 52 characters and a terminator,
// within the 64 of `out`.
std::string make_lock_token() {
  unsigned char b[16];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    memcpy(b, &t, 8);
    memcpy(b + 8, &t, 8);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[64];
  snprintf(out, sizeof out, "opaquelocktoken:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace

// A request with a body asks for a new lock; an empty body refreshes one. As no lock is stored, a
// refresh just repeats the first token of the If header, without comparing it to anything.
HttpResponse dav_lock(const ShareFs& fs, const DavPath& path, const HttpRequest& req, std::string_view body,
                      const std::string& prefix) {
  const Depth depth = parse_depth(req, Depth::Infinity);
  if (depth == Depth::Invalid || depth == Depth::One) return status_only(400);
  std::string scope = "exclusive", owner;
  std::string token;
  bool refresh = trim_blanks(body).empty();
  if (!refresh) {
    XmlDocPtr doc = parse_xml_body(body);
    if (!doc) return status_only(400);
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!is_dav_element(root, "lockinfo")) return status_only(400);
    for (const xmlNode* c = first_element(root); c; c = next_element(c)) {
      if (is_dav_element(c, "lockscope")) {
        const xmlNode* s = first_element(c);
        if (is_dav_element(s, "shared")) scope = "shared";
      } else if (is_dav_element(c, "owner")) {
        // This is already markup, so it goes into the answer without xml_escape, unlike the
        // timeout and token.
        owner = serialize_element(c);
      }
    }
    token = make_lock_token();
  } else {
    auto ifh = req.header("If");
    std::vector<std::string> t = ifh ? tokens_in_if(*ifh) : std::vector<std::string>();
    if (t.empty()) return status_only(400);
    token = t.front();
  }
  std::string timeout = "Second-3600";
  if (auto th = req.header("Timeout")) {
    // Only the first choice counts: "Second-600, Infinite" gives "Second-600". A bare "Second-" is
    // exactly 7 characters long and leaves the default of 3600.
    std::string first = trim_blanks(split_header_list(*th).empty() ? "" : split_header_list(*th).front());
    if (first == "Infinite" || (first.rfind("Second-", 0) == 0 && first.size() > 7)) timeout = first;
  }
  unsigned status = 200;
  struct stat st {};
  // Locking a missing name creates an empty file and answers 201. A refresh creates nothing and
  // goes on with the zeroed `st`, so the path is then treated as a file.
  if (fs.stat(path, st) != 0 && !refresh) {
    // The root has no last name to create, and a trailing slash asks for a folder, which LOCK does
    // not make.
    if (path.is_root() || path.trailing_slash) return status_only(409);
    int pfd = fs.open_parent(path);
    if (pfd < 0) return status_only(409);
    UniqueFd parent(pfd);
    int f = openat(parent.get(), path.name().c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
    // A 404 here would stem from the parent folder, so it is reported as a conflict. O_EXCL also
    // ends in 409 when someone else creates the name first.
    if (f < 0) return status_only(errno_status(errno) == 404 ? 409 : errno_status(errno));
    UniqueFd created(f);
    own_like_share(fs, created.get(), kUserFileMode);
    status = 201;
    st = {};
  }
  const bool dir = S_ISDIR(st.st_mode);
  std::string out = std::string(kXmlHead) +
                    "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>"
                    "<D:locktype><D:write/></D:locktype><D:lockscope><D:" +
                    scope +
                    "/></D:lockscope>"
                    "<D:depth>" +
                    (depth == Depth::Zero ? "0" : "infinity") + "</D:depth>" + owner + "<D:timeout>" +
                    xml_escape(timeout) + "</D:timeout><D:locktoken><D:href>" + xml_escape(token) +
                    "</D:href></D:locktoken><D:lockroot><D:href>" + xml_escape(href_of(prefix, path, dir)) +
                    "</D:href></D:lockroot></D:activelock></D:lockdiscovery></D:prop>\n";
  HttpResponse r = xml_response(status, std::move(out));
  if (!refresh) r.headers.set("Lock-Token", "<" + token + ">");
  return r;
}

// The token is checked for form only: "<x>" has the least length of 3, while "<>" is refused.
// After that the answer depends just on whether the path can be reached.
HttpResponse dav_unlock(const ShareFs& fs, const DavPath& path, const HttpRequest& req) {
  auto t = req.header("Lock-Token");
  if (!t || trim_blanks(*t).size() < 3 || trim_blanks(*t).front() != '<') return status_only(400);
  struct stat st;
  if (int r = fs.stat(path, st)) return status_only(errno_status(-r));
  return status_only(204);
}

}  // namespace torvane::talk
