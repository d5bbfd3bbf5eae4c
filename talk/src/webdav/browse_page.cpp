/*
 * Builds the HTML listing of one folder from an open directory descriptor and the share tables.
 * The entries are read and split into folders and files, then each group is sorted by lower-cased
 * name. The first path segment selects the room record, which decides the title, the sub-project
 * rows and how the breadcrumb starts. Paths stay percent-encoded in links and are decoded for
 * display, so both forms of a segment are in use side by side.
 */
#include "talk/src/webdav/browse_page.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/text_util.h"
#include "talk/src/timeutil.h"
#include "talk/src/unicode_text.h"
#include "talk/src/webdav/path_segments.h"
#include "talk/src/webdav/reserved_entry.h"
#include "talk/src/webdav/share_pages.h"

namespace torvane::talk {

namespace {

constexpr const char* kBrandWord = "VezIvodu";
constexpr size_t kMaxAncestors = 8;

struct Listed {
  std::string name, meta;
};

// Empty pieces are dropped, so "//a/b/" gives "a" and "b". The views point into the argument,
// which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = path.find('/', start);
    std::string_view s = path.substr(start, p == std::string_view::npos ? p : p - start);
    if (!s.empty()) out.push_back(s);
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Each key is computed once instead of in every comparison, and names that differ only by case
// keep the order they were read in.
void sort_by_name(std::vector<Listed>& v) {
  std::vector<std::pair<std::string, Listed>> keyed;
  keyed.reserve(v.size());
  // std::move is only a cast here; the entry is moved inside the pair's constructor, after the key
  // has been made from its name.
  for (auto& e : v) keyed.emplace_back(unicode_lower(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  v.clear();
  for (auto& k : keyed) v.push_back(std::move(k.second));
}

// Trailing slashes go first, then everything after the last remaining slash: "/a/b/" gives "/a/",
// while "/a/" and "/" both give "/".
std::string parent_path(std::string_view request_path) {
  std::string_view p = request_path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return "/";
  return std::string(p.substr(0, slash + 1));
}

}  // namespace

std::string share_display_name(const std::string& share, const RoomShareRecord& rec) {
  if (!rec.room.empty()) return rec.room;
  std::string_view s = share;
  if (ends_with(s, "-share")) return std::string(s.substr(0, s.size() - 6));
  size_t digits = 0;
  while (digits < s.size() && s[s.size() - 1 - digits] >= '0' && s[s.size() - 1 - digits] <= '9') ++digits;
  // For "plan-share-12" two digits are counted and "plan-share-" ends in the 7-character marker,
  // so 9 characters are cut and "plan" remains. A name like "plan-7" lacks the marker and stays
  // whole.
  if (digits > 0 && ends_with(s.substr(0, s.size() - digits), "-share-"))
    return std::string(s.substr(0, s.size() - digits - 7));
  return share;
}

std::optional<RoomShareRecord> room_share_lookup(const ShareAccessTables& t, std::string_view request_path) {
  auto segs = segments(request_path);
  if (segs.empty()) return std::nullopt;
  return t.room_share(percent_decode_segment(segs[0]));
}

// A share recorded as its own parent is left out, so it does not appear beneath itself.
std::vector<std::pair<std::string, std::string>> sub_projects_of(const ShareAccessTables& t, const std::string& share) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, rec] : t.room_shares())
    if (rec.parent == share && name != share) out.emplace_back(name, share_display_name(name, rec));
  return out;
}

std::string date_text(int64_t secs) {
  if (secs < 0) return "";
  int64_t local = secs + local_utc_offset(static_cast<uint64_t>(secs));
  // West of UTC the first hours of 1970 become negative in local time and would wrap in the
  // unsigned cast, so they are shown as the epoch itself.
  if (local < 1) local = 0;
  CivilTime c = civil_from_unix(static_cast<uint64_t>(local));
  char buf[48];
  snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u", static_cast<long long>(c.year), c.month, c.day, c.hour,
           c.minute);
  return buf;
}

// Divides by 1024 until the value is below 1024 or the unit is TB, so larger sizes stay in TB.
// 1536 bytes give "1.5 KB"; 1280 give 1.25, whose 12.5 tenths round to the even 12 and print as
// "1.2 KB".
std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) * (1.0 / 1024);
  size_t u = 1;
  while (v >= 1024 && u < 4) {
    v *= 1.0 / 1024;
    ++u;
  }
  // One decimal, halfway cases to the even digit.
  double tenths = std::nearbyint(v * 10);
  char buf[64];
  snprintf(buf, sizeof buf, "%.1f %s", tenths / 10, units[u]);
  return buf;
}

HttpResponse browse_page(const std::string& request_path, const std::string& folder, bool head,
                         const ShareAccessTables& t) {
  // A symbolic link as the last component or a non-directory fails to open, and the resulting -1
  // becomes the 404 in the other overload.
  return browse_page(request_path, open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), head, t);
}

HttpResponse browse_page(const std::string& request_path, int dfd, bool head, const ShareAccessTables& t) {
  DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr;
  if (!d) {
    // fdopendir takes over the descriptor only on success, when closedir closes it; after a
    // failure it still has to be closed here.
    if (dfd >= 0) close(dfd);
    return status_response(404);
  }
  std::vector<Listed> folders, files;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (ascii_iequal(n, kReservedEntry)) continue;
    struct stat st;
    // Looked up relative to the open directory, so a renamed folder does not matter. Links are not
    // followed: they are listed as files with their own size and date. An entry deleted since
    // readdir returned it is skipped.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string name = utf8_lossy(n);
    std::string date = date_text(static_cast<int64_t>(st.st_mtim.tv_sec));
    if (S_ISDIR(st.st_mode))
      folders.push_back({name, date});
    else
      files.push_back({name, size_text(static_cast<uint64_t>(st.st_size)) + " · " + date});
  }
  closedir(d);
  sort_by_name(folders);
  sort_by_name(files);

  const std::vector<std::string_view> segs = segments(request_path);
  const std::string share = segs.empty() ? std::string() : percent_decode_segment(segs[0]);
  std::optional<RoomShareRecord> room = room_share_lookup(t, request_path);
  // True only at the root of a room share; deeper folders get the parent row instead of the
  // sub-projects.
  const bool room_top = room && segs.size() == 1;

  std::string rows;
  size_t sub_count = 0;
  if (!room_top)
    rows += "<li class=\"up\"><a class=\"row\" href=\"" + html_escape(parent_path(request_path)) +
            "\"><span class=\"ic\">&#8593;</span><span class=\"nm\">상위 폴더</span><span "
            "class=\"meta\"></span></a></li>";
  if (room_top) {
    auto subs = sub_projects_of(t, share);
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> keyed;
    for (auto& s : subs) keyed.emplace_back(unicode_lower(s.second), std::move(s));
    // Sub-projects with the same lower-cased display name are ordered by share name, which gives a
    // fixed order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second.first < b.second.first;
    });
    for (const auto& k : keyed)
      rows += render_list_row("/" + percent_encode_segment(k.second.first) + "/", true, k.second.second,
                              "하위 프로젝트");
    sub_count = keyed.size();
  }
  // The request path is already encoded and ends with a slash, so only the entry's name is
  // encoded; encoding the whole would turn "%20" into "%2520".
  for (const auto& f : folders)
    rows += render_list_row(request_path + percent_encode_segment(f.name) + "/", true, f.name, f.meta);
  for (const auto& f : files)
    rows += render_list_row(request_path + percent_encode_segment(f.name), false, f.name, f.meta);

  std::string title;
  if (room_top)
    title = share_display_name(share, *room);
  else if (!segs.empty())
    title = percent_decode_segment(segs.back());
  else
    title = kBrandWord;

  std::string footer = sub_count == 0
                           ? "폴더 " + std::to_string(folders.size()) + "개 · 파일 " + std::to_string(files.size()) +
                                 "개"
                           : "하위 프로젝트 " + std::to_string(sub_count) + "개 · 폴더 " +
                                 std::to_string(folders.size()) + "개 · 파일 " + std::to_string(files.size()) + "개";

  std::string crumb;
  if (room && !segs.empty()) {
    std::vector<std::pair<std::string, std::string>> ancestors;
    RoomShareRecord cur = *room;
    // The limit ends the walk when parent records form a loop, such as A under B under A. A parent
    // without a record ends it too.
    while (ancestors.size() < kMaxAncestors && !cur.parent.empty()) {
      std::optional<RoomShareRecord> up = t.room_share(cur.parent);
      if (!up) break;
      ancestors.emplace_back(cur.parent, share_display_name(cur.parent, *up));
      cur = std::move(*up);
    }
    // Ancestors were collected nearest first, so they are written in reverse to put the topmost
    // room at the left.
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
      crumb += "<a href=\"/" + html_escape(percent_encode_segment(it->first)) + "/\">" + html_escape(it->second) +
               "</a> / ";
    crumb += "<a href=\"/" + html_escape(segs[0]) + "/\">" + html_escape(share_display_name(share, *room)) + "</a>";
  } else {
    crumb = "<a href=\"/\">" + std::string(kBrandWord) + "</a>";
  }
  std::string prefix;
  for (size_t i = 0; i < segs.size(); ++i) {
    prefix += "/" + std::string(segs[i]);
    // The room's own link is already in the breadcrumb, but its segment must still enter the
    // prefix that deeper links build on.
    if (room && i == 0) continue;
    crumb += " / <a href=\"" + html_escape(prefix) + "/\">" + html_escape(percent_decode_segment(segs[i])) + "</a>";
  }
  return html_answer(render_share_page(title, crumb, rows, footer, room ? &*room : nullptr), head);
}

}  // namespace torvane::talk
