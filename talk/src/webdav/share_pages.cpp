/*
 * Builds the answers for the server root and the HTML and XML pieces they consist of. root_answer
 * picks by method: GET and HEAD produce the share list page, PROPFIND a multistatus, OPTIONS a
 * fixed set of headers. Page and multistatus both walk the served list through
 * for_each_listed_share, so they show a caller the same shares. The render functions return
 * strings and escape the plain text they are given, so callers pass names raw and must escape only
 * what a function takes as finished HTML.
 */
#include "talk/src/webdav/share_pages.h"

#include <sys/stat.h>

#include <mutex>

#include "common/text_util.h"
#include "talk/src/webdav/path_segments.h"

namespace torvane::talk {

namespace {

constexpr const char* kBrandWord = "VezIvodu";

// Inlined into each page, so a page needs no second request for its style. The class names must
// match the markup in render_list_row, host_line and render_share_page.
constexpr const char* kStyle =
    ":root{--accent:#8359E5;--ink:#1d1b22;--muted:#6f6a7a;--line:#e6e2ee;--bg:#f7f6fa}"
    "*{box-sizing:border-box}"
    "body{margin:0;font-family:system-ui,-apple-system,'Segoe UI','Noto Sans CJK KR','Noto Sans',sans-serif;"
    "color:var(--ink);background:var(--bg)}"
    "header{position:relative;overflow:hidden;padding:20px 24px 14px;background:#fff;"
    "border-bottom:1px solid var(--line)}"
    "svg.wm{position:absolute;right:-30px;top:-40px;width:220px;height:220px;color:var(--accent);"
    "opacity:.07;pointer-events:none}"
    ".top{display:flex;align-items:center;justify-content:space-between;gap:12px}"
    ".brand{display:flex;align-items:center;gap:8px;font-weight:700;letter-spacing:.2px}"
    ".brand i{font-style:normal;font-weight:500;color:var(--muted)}"
    "svg.mk{width:22px;height:22px;color:var(--accent)}"
    ".badge{font-size:12px;padding:3px 9px;border-radius:999px;background:#efe9fc;color:var(--accent)}"
    "h1{margin:14px 0 4px;font-size:22px;font-weight:650;word-break:break-all}"
    ".host{font-size:13px;color:var(--muted);margin-bottom:4px}"
    ".crumb{font-size:13px;color:var(--muted);word-break:break-all}"
    ".crumb a{color:var(--accent);text-decoration:none}"
    ".crumb a:hover{text-decoration:underline}"
    "ul{list-style:none;margin:14px auto;padding:0;max-width:960px}"
    "li{margin:0 12px}"
    "a.row{display:flex;align-items:center;gap:12px;padding:10px 12px;border-radius:10px;color:inherit;"
    "text-decoration:none}"
    "a.row:hover{background:#fff;box-shadow:0 1px 3px rgba(0,0,0,.08)}"
    ".ic{flex:none;width:26px;height:26px;border-radius:7px;display:flex;align-items:center;"
    "justify-content:center;font-size:13px;background:#e9e7ee;color:#8a8595}"
    "li.dir .ic{background:var(--accent);color:#fff}"
    "li.up .ic,li.file .ic{background:#e9e7ee;color:#8a8595}"
    ".nm{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}"
    "li.dir .nm{font-weight:600}"
    ".meta{flex:none;font-size:12px;color:var(--muted)}"
    "footer{display:flex;justify-content:space-between;max-width:960px;margin:0 auto;padding:12px 24px 28px;"
    "font-size:12px;color:var(--muted)}"
    ".mono{font-family:ui-monospace,'DejaVu Sans Mono',monospace}";

// A rounded gate: two arcs meeting over a dot.
constexpr const char* kBrandMark =
    "<svg width=\"0\" height=\"0\" style=\"position:absolute\" aria-hidden=\"true\">"
    "<symbol id=\"mk\" viewBox=\"0 0 32 32\"><path fill=\"none\" stroke=\"currentColor\" stroke-width=\"3\" "
    "stroke-linecap=\"round\" d=\"M6 24V14a10 10 0 0 1 20 0v10\"/><path fill=\"none\" stroke=\"currentColor\" "
    "stroke-width=\"3\" stroke-linecap=\"round\" d=\"M11 24v-9a5 5 0 0 1 10 0v9\"/>"
    "<circle cx=\"16\" cy=\"24\" r=\"2.5\" fill=\"currentColor\"/></symbol></svg>";

// Returns finished HTML. Names are trimmed first, so one made of spaces counts as absent; with
// neither host nor device the result is empty and the page gets no host line.
std::string host_line(const RoomShareRecord& room) {
  const std::string host(trim_unicode_space(room.host)), device(trim_unicode_space(room.device));
  if (!host.empty() && !device.empty())
    return "<div class=\"host\">호스트 " + html_escape(host) + " · " + html_escape(device) + "</div>";
  if (!host.empty()) return "<div class=\"host\">호스트 " + html_escape(host) + "</div>";
  if (!device.empty()) return "<div class=\"host\">호스트 기기 " + html_escape(device) + "</div>";
  return "";
}

// Follows links, and any stat failure, such as a missing path or a denied one, counts as not a
// directory.
bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The user's shares that exist as folders and that the caller may see, in list order (the
// served list's lock is held while it is walked).
template <class F>
void for_each_listed_share(const ServedSharesPtr& served, const CallerIdentity& caller, const ShareAccessTables& t,
                           F&& f) {
  // The mutex is not recursive, so the callback must not lock it again. The stat calls and table
  // look-ups also run under it, so a slow file system delays whoever else wants the list.
  std::lock_guard<std::mutex> lk(served->mu);
  for (const ServedShare& s : served->list) {
    if (!s.user_origin || !is_directory(s.root)) continue;
    // A guest sees a share here only through its access list. Room membership or a grant on a
    // single file does not make it appear, though decide_share_access may still admit requests to
    // it.
    bool visible = caller.kind == CallerIdentity::Kind::Owner   ? !share_hidden_from_owner(t, s.name)
                   : caller.kind == CallerIdentity::Kind::Guest ? share_acl_admits(t, caller.account, s.name)
                                                                : false;
    if (visible) f(s);
  }
}

HttpResponse share_list_page(const ServedSharesPtr& served, const CallerIdentity& caller, const ShareAccessTables& t,
                             bool head) {
  std::string rows;
  size_t count = 0;
  for_each_listed_share(served, caller, t, [&](const ServedShare& s) {
    // The name is percent-encoded for the link and passed raw as the label, because
    // render_list_row escapes it; escaping here too would show "&" as "&amp;". The closing slash
    // lets relative links on the folder's page resolve inside the folder.
    rows += render_list_row("/" + percent_encode_segment(s.name) + "/", true, s.name, "공유 폴더");
    ++count;
  });
  std::string footer = count ? "공유 폴더 " + std::to_string(count) + "개"
                             : std::string(
                                   "공유한 폴더가 "
                                   "없습니다");
  // The crumb is escaped here because render_share_page inserts it as HTML, while title and footer
  // are escaped there. The null record selects the plain page without a host line.
  std::string page = render_share_page(kBrandWord,
                                       html_escape("이 기기가 공유한 "
                                                   "폴더"),
                                       rows, footer, nullptr);
  return html_answer(std::move(page), head);
}

HttpResponse root_multistatus(const HttpRequest& req, const ServedSharesPtr& served, const CallerIdentity& caller,
                              const ShareAccessTables& t) {
  std::string depth = "1";
  // A missing Depth, or one with characters outside visible ASCII, is treated as "1".
  if (auto d = req.header("Depth"); d && is_visible_ascii(*d)) depth = *d;
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n" +
                     render_dav_entry("/", kBrandWord);
  // Any value but "0" lists the shares one level down, so "infinity" gives the same answer as "1"
  // and does not descend into the folders.
  if (depth != "0")
    for_each_listed_share(served, caller, t, [&](const ServedShare& s) {
      body += render_dav_entry("/" + percent_encode_segment(s.name) + "/", s.name);
    });
  body += "</D:multistatus>\n";
  HttpResponse r = status_response(207);
  r.headers.set("Content-Type", "application/xml; charset=\"utf-8\"");
  r.body = string_body(std::move(body));
  return r;
}

}  // namespace

// Fits text and double-quoted attributes. An attribute in single quotes would not be protected, so
// markup built with this must use double quotes.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Other bytes pass unchanged. UTF-8 survives the byte-wise loop because the bytes of a
      // multi-byte character are never equal to these four ASCII characters.
      default: out += c;
    }
  }
  return out;
}

// The "dir" or "file" class selects the icon colours and the bold name in kStyle. The link must
// arrive percent-encoded, since only HTML escaping is added here.
std::string render_list_row(std::string_view href, bool folder, std::string_view name, std::string_view meta) {
  return std::string("<li class=\"") + (folder ? "dir" : "file") + "\"><a class=\"row\" href=\"" + html_escape(href) +
         "\"><span class=\"ic\">" + (folder ? "&#9724;" : "&#9675;") + "</span><span class=\"nm\">" +
         html_escape(name) + "</span><span class=\"meta\">" + html_escape(meta) + "</span></a></li>";
}

// Marks the entry as a collection unconditionally, so it suits the root and the shares but not a
// plain file. The caller percent-encodes the link; the escaping here is for XML.
std::string render_dav_entry(std::string_view href, std::string_view display_name) {
  return "<D:response><D:href>" + html_escape(href) +
         "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype><D:displayname>" +
         html_escape(display_name) +
         "</D:displayname></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
}

// Joins the parts in document order. A room record changes two things: the word beside the brand
// and the host line under the heading.
std::string render_share_page(std::string_view title, std::string_view crumb_html, std::string_view list_html,
                              std::string_view footer, const RoomShareRecord* room) {
  // Escaped once and used twice, in the title element and in the heading.
  const std::string t = html_escape(title);
  std::string p;
  p.reserve(4096 + list_html.size());
  p += "<!doctype html><html lang=\"ko\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
       "content=\"width=device-width,initial-scale=1\"><title>";
  p += t;
  p += "</title><style>";
  p += kStyle;
  p += "</style></head><body>";
  // Defines the symbol that both "#mk" references in the header draw; without it they would stay
  // blank.
  p += kBrandMark;
  p += "<header><svg class=\"wm\"><use href=\"#mk\"/></svg><div class=\"top\"><div class=\"brand\"><svg "
       "class=\"mk\"><use href=\"#mk\"/></svg>torvane <i>";
  p += room ? "프로젝트" : kBrandWord;
  p += "</i></div><span class=\"badge\">private overlay</span></div><h1>";
  p += t;
  p += "</h1>";
  if (room) p += host_line(*room);
  p += "<div class=\"crumb\">";
  p += crumb_html;
  p += "</div></header><ul>";
  p += list_html;
  p += "</ul><footer><span>";
  p += html_escape(footer);
  p += "</span><span class=\"mono\">torvane</span></footer></body></html>";
  return p;
}

HttpResponse html_answer(std::string page, bool head) {
  HttpResponse r = status_response(200);
  r.headers.set("Content-Type", "text/html; charset=utf-8");
  // Must be read before the move below, which leaves the page's content unspecified.
  r.headers.set("Content-Length", std::to_string(page.size()));
  if (!head) r.body = string_body(std::move(page));
  return r;
}

// Methods are compared exactly, so "get" in lower case falls through to 405, as do PUT and DELETE,
// even from the owner. OPTIONS does not depend on the caller; the listings do.
HttpResponse root_answer(const HttpRequest& req, const ServedSharesPtr& served, const CallerIdentity& caller,
                         const ShareAccessTables& t) {
  const std::string& m = req.method;
  if (m == "GET" || m == "HEAD") return share_list_page(served, caller, t, m == "HEAD");
  if (m == "OPTIONS") {
    HttpResponse r = status_response(200);
    r.headers.set("DAV", "1,2");
    // Keep this in step with the branches of this function: it names the methods the root answers.
    r.headers.set("Allow", "OPTIONS,PROPFIND,GET,HEAD");
    r.headers.set("MS-Author-Via", "DAV");
    r.headers.set("Content-Length", "0");
    return r;
  }
  if (m == "PROPFIND") return root_multistatus(req, served, caller, t);
  return status_response(405);
}

}  // namespace torvane::talk
