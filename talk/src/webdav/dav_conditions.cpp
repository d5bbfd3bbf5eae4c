/*
 * Interprets the request headers that make an operation conditional, partial or bound to a target.
 * Entity tags and modification times are weighed against a file's stat data to give a 304, a 412
 * or no objection. The other functions turn a range into byte offsets, pull tokens out of an If
 * header and compare a destination with the Host header. They keep no state, and most answer
 * malformed input with an empty or false result.
 */
#include "talk/src/webdav/dav_conditions.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "talk/src/unicode_text.h"
#include "talk/src/webdav/dav_props.h"

namespace torvane::talk {

namespace {

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return std::string(s.substr(a, b - a));
}

}  // namespace

std::optional<int64_t> parse_http_date(std::string_view v) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char wd[4], mon[4];
  int day, year, h, m, s;
  std::string text(v);
  // With a comma after the weekday, %3s takes "Sun" and %d then stops at the comma, so this
  // pattern fails and the next one is tried.
  if (sscanf(text.c_str(), "%3s %d %3s %d %d:%d:%d GMT", wd, &day, mon, &year, &h, &m, &s) != 7) {
    // "Sun, 06 Nov 1994 08:49:37 GMT": the weekday carries a comma.
    if (sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", wd, &day, mon, &year, &h, &m, &s) != 7) return std::nullopt;
  }
  int mi = -1;
  for (int i = 0; i < 12; ++i)
    if (strcmp(mon, months[i]) == 0) mi = i;
  if (mi < 0) return std::nullopt;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mi;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  return static_cast<int64_t>(timegm(&tm));
}

std::vector<std::string> split_header_list(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = v.find(',', start);
    std::string item = trim(v.substr(start, c == std::string_view::npos ? c : c - start));
    if (!item.empty()) out.push_back(item);
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

// With weak set, a "W/" prefix on a listed tag is dropped before comparing; otherwise it stays and
// prevents a match with an unprefixed etag.
bool etag_in_list(std::string_view list, const std::string& etag, bool weak) {
  for (std::string t : split_header_list(list)) {
    if (t == "*") return true;
    if (weak && t.rfind("W/", 0) == 0) t = t.substr(2);
    if (t == etag) return true;
  }
  return false;
}

// A null st means that nothing exists at the path. Folders have an empty etag, so only "*" matches
// them. When a tag header is present, its date counterpart is not looked at, and dates that don't
// parse are ignored. If-None-Match with "*" thus gives 412 for a write to an existing target.
DavStatus check_conditions(const HttpRequest& req, const struct stat* st, bool read_method) {
  const std::string etag = st && S_ISREG(st->st_mode) ? file_etag(*st) : "";
  if (auto im = req.header("If-Match")) {
    if (!st || (trim(*im) != "*" && (etag.empty() || !etag_in_list(*im, etag, false)))) return answer_with(412);
  } else if (auto ius = req.header("If-Unmodified-Since"); ius && st) {
    if (auto d = parse_http_date(*ius); d && st->st_mtim.tv_sec > *d) return answer_with(412);
  }
  if (auto inm = req.header("If-None-Match")) {
    bool match = st && (trim(*inm) == "*" || (!etag.empty() && etag_in_list(*inm, etag, true)));
    if (match) return answer_with(read_method ? 304 : 412);
  } else if (auto ims = req.header("If-Modified-Since"); ims && st && read_method) {
    if (auto d = parse_http_date(*ims); d && st->st_mtim.tv_sec <= *d) return answer_with(304);
  }
  return {};
}

bool if_range_holds(std::string_view value, const std::string& etag, int64_t mtime) {
  std::string v = trim(value);
  if (v.empty()) return false;
  // A quoted value must equal the etag exactly. Anything else is read as a date that must equal
  // mtime to the second; an unreadable one, including a "W/" tag, compares as false.
  if (v.front() == '"') return v == etag;
  return parse_http_date(v) == mtime;
}

// Returns nullopt unless the header is one well-formed byte range, and (-1, -1) when such a range
// selects nothing. For size 1000, "bytes=-200" gives 800 to 999, "bytes=900-5000" is cut to 900 to
// 999, and "bytes=1000-" gives (-1, -1).
std::optional<std::pair<int64_t, int64_t>> parse_range(std::string_view v, int64_t size) {
  std::string s = trim(v);
  if (ascii_lower(s.substr(0, 6)) != "bytes=") return std::nullopt;
  std::string spec = trim(std::string_view(s).substr(6));
  if (spec.find(',') != std::string::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = trim(std::string_view(spec).substr(0, dash)), b = trim(std::string_view(spec).substr(dash + 1));
  auto num = [](const std::string& t, int64_t& out) {
    // Eighteen digits always fit in int64_t, so stoll cannot overflow.
    if (t.empty() || t.size() > 18) return false;
    for (char c : t)
      if (c < '0' || c > '9') return false;
    out = std::stoll(t);
    return true;
  };
  int64_t first, last;
  if (a.empty()) {
    if (!num(b, last)) return std::nullopt;
    if (last == 0 || size == 0) return std::make_pair<int64_t, int64_t>(-1, -1);
    return std::make_pair(std::max<int64_t>(0, size - last), size - 1);
  }
  if (!num(a, first)) return std::nullopt;
  if (b.empty()) {
    last = size - 1;
  } else {
    if (!num(b, last) || last < first) return std::nullopt;
    last = std::min(last, size - 1);
  }
  if (first >= size) return std::make_pair<int64_t, int64_t>(-1, -1);
  return std::make_pair(first, last);
}

// Collects bracketed text found inside parentheses only; a resource tag standing before a list is
// at depth 0 and is passed over.
std::vector<std::string> tokens_in_if(std::string_view v) {
  std::vector<std::string> out;
  size_t depth = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '(')
      ++depth;
    else if (v[i] == ')' && depth > 0)
      --depth;
    else if (v[i] == '<' && depth > 0) {
      size_t gt = v.find('>', i);
      if (gt == std::string_view::npos) break;
      out.emplace_back(v.substr(i + 1, gt - i - 1));
      // Jumping to the closing bracket keeps parentheses within a token from changing the depth.
      i = gt;
    }
  }
  return out;
}

}  // namespace torvane::talk

namespace torvane::talk {

namespace {
// "host:80" and "host" are the same http authority.
std::string http_authority(std::string_view a) {
  std::string s = ascii_lower(a);
  if (s.size() > 3 && s.compare(s.size() - 3, 3, ":80") == 0) s.resize(s.size() - 3);
  return s;
}
}  // namespace

bool destination_on_this_server(std::string_view scheme_authority, const std::optional<std::string>& host) {
  size_t sep = scheme_authority.find("://");
  if (sep == std::string_view::npos) return false;
  if (ascii_lower(scheme_authority.substr(0, sep)) != "http") return false;
  std::string_view authority = scheme_authority.substr(sep + 3);
  // User information ahead of the last "@" is dropped, since the Host header does not carry it.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!host) return true;
  return http_authority(authority) == http_authority(trim(*host));
}

}  // namespace torvane::talk
