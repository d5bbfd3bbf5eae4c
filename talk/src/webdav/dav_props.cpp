/*
 * Keeps dead WebDAV properties as extended attributes and renders live ones from stat data. A dead
 * property is stored as its finished XML under an attribute name built from namespace and local
 * name; reading hands that text back unchanged, and listing turns the attribute names back into
 * property names. The functions work on a descriptor the caller owns and never close it.
 * is_live_property decides which of the two kinds a name belongs to, so callers ask it first.
 */
#include "talk/src/webdav/dav_props.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "talk/src/unicode_text.h"
#include "talk/src/webdav/http_types.h"

namespace torvane::talk {

namespace {

// Linux lets ordinary processes keep their own attributes under "user." names. This prefix both
// builds and recognizes the names, so changing it would hide the properties already stored.
constexpr std::string_view kXattrPrefix = "user.dav.{";

// Namespace "urn:x" and name "color" give "user.dav.{urn:x}color".
std::string xattr_name(const PropName& p) { return std::string(kXattrPrefix) + p.ns + "}" + p.name; }

std::optional<PropName> prop_of_xattr(std::string_view x) {
  if (x.substr(0, kXattrPrefix.size()) != kXattrPrefix) return std::nullopt;
  x.remove_prefix(kXattrPrefix.size());
  // A namespace may contain a closing brace but an XML name cannot, so the last one is the border:
  // "user.dav.{a}b}c" splits into "a}b" and "c".
  size_t close = x.rfind('}');
  // Without a brace, or with nothing after it, the attribute is not a property and is passed over.
  if (close == std::string_view::npos || close + 1 >= x.size()) return std::nullopt;
  return PropName{std::string(x.substr(0, close)), std::string(x.substr(close + 1))};
}

std::vector<std::string> xattr_names(int fd) {
  std::vector<std::string> out;
  // A file system without user attributes holds no dead properties. Ask with one name first:
  // some FUSE file systems (smbnetfs) answer that quickly but hang on a listing and then fail
  // every later look into the mount for a while.
  if (fgetxattr(fd, "user.dav.probe", nullptr, 0) < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) return out;
  std::string buf(4096, '\0');
  // The list can grow between asking for its size and reading it, so the buffer gets some spare
  // room and the number of attempts is bounded.
  for (int tries = 0; tries < 4; ++tries) {
    ssize_t n = flistxattr(fd, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      // The names lie one after the other, each ended by a zero byte: names of 1 and 2 characters
      // fill 5 bytes and are read at offsets 0 and 2.
      for (size_t i = 0; i < buf.size();) {
        size_t len = strnlen(buf.data() + i, buf.size() - i);
        out.emplace_back(buf.data() + i, len);
        i += len + 1;
      }
      return out;
    }
    if (errno != ERANGE) return out;
    ssize_t need = flistxattr(fd, nullptr, 0);
    if (need < 0) return out;
    buf.assign(static_cast<size_t>(need) + 256, '\0');
  }
  return out;
}

// No value means that the attribute is absent or unreadable; an attribute that exists but is empty
// gives an empty string.
std::optional<std::string> xattr_value(int fd, const std::string& name) {
  std::string buf(1024, '\0');
  for (int tries = 0; tries < 4; ++tries) {
    ssize_t n = fgetxattr(fd, name.c_str(), buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // Only a buffer that is too small is worth another try; a missing attribute ends here.
    if (errno != ERANGE) return std::nullopt;
    ssize_t need = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (need < 0) return std::nullopt;
    buf.assign(static_cast<size_t>(need) + 64, '\0');
  }
  return std::nullopt;
}

}  // namespace

// Live names cannot be changed by PROPPATCH. Other names in the "DAV:" namespace, such as
// displayname, are not in the list and are stored as dead properties.
bool is_live_property(const PropName& p) {
  if (p.ns != "DAV:") return false;
  static const char* names[] = {"resourcetype",    "getcontentlength", "getlastmodified",
                                "creationdate",    "getetag",          "getcontenttype",
                                "supportedlock",   "lockdiscovery",    "quota-available-bytes",
                                "quota-used-bytes"};
  for (const char* n : names)
    if (p.name == n) return true;
  return false;
}

// The live names without the two quota ones, which are answered only when a request names them. A
// name added here has to be in is_live_property too, or it would be looked up as a dead property.
const std::vector<std::string>& allprop_live_names() {
  static const std::vector<std::string> names = {"resourcetype",  "getcontentlength", "getlastmodified",
                                                 "creationdate",  "getetag",          "getcontenttype",
                                                 "supportedlock", "lockdiscovery"};
  return names;
}

// Always in UTC, as the closing Z says: 0 gives "1970-01-01T00:00:00Z".
std::string iso8601(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, tm.tm_sec);
  return buf;
}

// Made of inode, size and modification time in nanoseconds, all in hex and in the quotes an ETag
// needs. Inode 10, 255 bytes and a time of one second give "a-ff-3b9aca00". Replacing a file by
// another one changes the inode even if size and time agree.
std::string file_etag(const struct stat& st) {
  char buf[80];
  uint64_t mt = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
  snprintf(buf, sizeof buf, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
           static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(mt));
  return buf;
}

// Only the part after the last dot counts, in any case: "a.tar.GZ" is application/gzip. A name
// without a dot, or with an unknown ending, gets the general binary type.
std::string content_type_for(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = ascii_lower(name.substr(dot + 1));
  static const std::pair<const char*, const char*> table[] = {
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"js", "application/javascript"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"log", "text/plain"},
      {"toml", "text/plain"},
      {"yaml", "text/yaml"},
      {"yml", "text/yaml"},
  };
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "application/octet-stream";
}

// Gives the whole element, or no value when the property does not exist for this resource; the
// caller then decides between leaving it out and reporting 404. `c.st` must be set.
std::optional<std::string> live_property_xml(const std::string& name, const LiveContext& c) {
  const struct stat& st = *c.st;
  const bool dir = S_ISDIR(st.st_mode);
  if (name == "resourcetype") return dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
  if (name == "getcontentlength") {
    // Length, ETag and content type describe a file's content, so a folder has none of the three.
    if (dir) return std::nullopt;
    return "<D:getcontentlength>" + std::to_string(st.st_size) + "</D:getcontentlength>";
  }
  if (name == "getlastmodified") return "<D:getlastmodified>" + http_date(st.st_mtim.tv_sec) + "</D:getlastmodified>";
  if (name == "creationdate") return "<D:creationdate>" + iso8601(c.birth_time) + "</D:creationdate>";
  if (name == "getetag") {
    if (dir) return std::nullopt;
    return "<D:getetag>" + file_etag(st) + "</D:getetag>";
  }
  if (name == "getcontenttype") {
    if (dir) return std::nullopt;
    return "<D:getcontenttype>" + c.content_type + "</D:getcontenttype>";
  }
  if (name == "supportedlock")
    return "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
           "</D:locktype></D:lockentry><D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype>"
           "<D:write/></D:locktype></D:lockentry></D:supportedlock>";
  // Locks are granted but never kept, so there is never an active one to show.
  if (name == "lockdiscovery") return "<D:lockdiscovery/>";
  // Without quota figures, both quota names fall through to the end and have no value.
  if (name == "quota-available-bytes" && c.quota)
    return "<D:quota-available-bytes>" + std::to_string(c.quota->first) + "</D:quota-available-bytes>";
  if (name == "quota-used-bytes" && c.quota)
    return "<D:quota-used-bytes>" + std::to_string(c.quota->second) + "</D:quota-used-bytes>";
  return std::nullopt;
}

// Reads the names alone, which is all a propname request needs.
std::vector<PropName> list_dead_properties(int fd) {
  std::vector<PropName> out;
  for (const auto& x : xattr_names(fd))
    if (auto p = prop_of_xattr(x)) out.push_back(std::move(*p));
  return out;
}

std::vector<std::pair<PropName, std::string>> read_dead_properties(int fd) {
  std::vector<std::pair<PropName, std::string>> out;
  for (const auto& x : xattr_names(fd)) {
    auto p = prop_of_xattr(x);
    if (!p) continue;
    // A property removed between the listing and this read is left out.
    if (auto v = xattr_value(fd, x)) out.emplace_back(std::move(*p), std::move(*v));
  }
  return out;
}

std::optional<std::string> get_dead_property(int fd, const PropName& p) { return xattr_value(fd, xattr_name(p)); }

int set_dead_property(int fd, const PropName& p, const std::string& xml) {
  std::string n = xattr_name(p);
  // Linux takes attribute names of up to 255 bytes. The prefix and the closing brace use 11, which
  // leaves 244 for namespace and name together.
  if (n.size() > 255) return -ENAMETOOLONG;
  // Flags of 0 create the attribute or replace it, so callers need not know whether it was there.
  return fsetxattr(fd, n.c_str(), xml.data(), xml.size(), 0) == 0 ? 0 : -errno;
}

int remove_dead_property(int fd, const PropName& p) {
  std::string n = xattr_name(p);
  // Such a long name can never have been stored, so there is nothing to remove.
  if (n.size() > 255) return 0;
  // Removing a property that does not exist counts as done, as WebDAV asks.
  if (fremovexattr(fd, n.c_str()) == 0 || errno == ENODATA) return 0;
  return -errno;
}

// Copies the raw text under the same attribute names and leaves attributes that are not properties
// behind. It reports no errors: a target that cannot hold them just ends up without these
// properties.
void copy_dead_properties(int from_fd, int to_fd) {
  for (const auto& x : xattr_names(from_fd)) {
    if (!prop_of_xattr(x)) continue;
    if (auto v = xattr_value(from_fd, x)) (void)fsetxattr(to_fd, x.c_str(), v->data(), v->size(), 0);
  }
}

}  // namespace torvane::talk
