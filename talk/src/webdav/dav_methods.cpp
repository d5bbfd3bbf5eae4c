/*
 * Builds the plain and XML answers of the WebDAV methods and reads what those methods need to know
 * of a resource or request. Stat data goes into an Info, which property and condition code then
 * takes its values from. The header parsing only turns text into values; refusing a bad one is
 * left to the calling method.
 */
#include "talk/src/webdav/dav_methods.h"

#include <fcntl.h>

#include "talk/src/unicode_text.h"
#include "talk/src/webdav/path_segments.h"

namespace torvane::talk {

HttpResponse status_only(unsigned status) { return status_response(status); }

HttpResponse xml_response(unsigned status, std::string body) {
  HttpResponse r = status_response(status);
  r.headers.set("Content-Type", kXmlType);
  r.body = string_body(std::move(body));
  return r;
}

std::string status_line(unsigned status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_reason(status));
}

bool info_at(int dirfd, const char* name, int flags, Info& out) {
  struct statx sx;
  if (statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  struct stat& st = out.st;
  // Fields not copied below, st_dev among them, stay zero, so an Info cannot tell two file systems
  // apart.
  st = {};
  st.st_mode = sx.stx_mode;
  st.st_ino = sx.stx_ino;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_nlink = sx.stx_nlink;
  st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
  st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
  // Not every file system records a birth time; the returned mask tells, and the modification time
  // stands in.
  out.birth = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
  return true;
}

std::string href_of(const std::string& prefix, const DavPath& p, bool collection) {
  std::string_view name = prefix;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string h = "/" + percent_encode_segment(name);
  for (const auto& s : p.segs) h += "/" + percent_encode_segment(s);
  if (collection) h += "/";
  return h;
}

std::string trim_blanks(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return std::string(s.substr(a, b - a));
}

Depth parse_depth(const HttpRequest& req, Depth absent) {
  auto d = req.header("Depth");
  if (!d) return absent;
  std::string v = ascii_lower(trim_blanks(*d));
  if (v == "0") return Depth::Zero;
  if (v == "1") return Depth::One;
  if (v == "infinity") return Depth::Infinity;
  // An unknown value stays distinct from a missing header, so callers can answer it with 400.
  return Depth::Invalid;
}

}  // namespace torvane::talk
