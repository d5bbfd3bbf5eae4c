#include "talk/src/webdav/front_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/log_throttle.h"
#include "common/unique_fd.h"
#include "common/text_util.h"
#include "talk/src/talk_log.h"
#include "talk/src/unicode_text.h"
#include "talk/src/webdav/browse_page.h"
#include "talk/src/webdav/dav_fs.h"
#include "talk/src/webdav/path_segments.h"
#include "talk/src/webdav/request_log.h"
#include "talk/src/webdav/reserved_entry.h"
#include "talk/src/webdav/share_access.h"
#include "talk/src/webdav/share_pages.h"

namespace torvane::talk {

namespace asio = boost::asio;

namespace {

std::string_view drop_leading_slashes(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '/') ++i;
  return s.substr(i);
}

// Whether `rel` below `folder` is a folder holding the reserved entry in any letter case (names
// here are case-sensitive, so ".TORVANE" is a different entry that must stay hidden as well).
bool folder_holds_reserved_entry(const std::string& folder, const std::string& rel) {
  int root = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return false;
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, root, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
  close(root);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  bool found = false;
  while (dirent* e = readdir(d))
    if (ascii_iequal(e->d_name, kReservedEntry)) {
      found = true;
      break;
    }
  closedir(d);
  return found;
}

// The pieces of a decoded path as join_path_segments accepts them, joined with "/".
std::optional<std::string> relative_pieces(std::string_view decoded) {
  std::string rel;
  size_t start = 0;
  for (;;) {
    size_t p = decoded.find('/', start);
    std::string_view piece = decoded.substr(start, p == std::string_view::npos ? p : p - start);
    if (!piece.empty()) {
      if (piece == ".." || piece.find('\\') != std::string_view::npos || piece.find(':') != std::string_view::npos ||
          piece.find('\0') != std::string_view::npos)
        return std::nullopt;
      if (!rel.empty()) rel += '/';
      rel += piece;
    }
    if (p == std::string_view::npos) return rel;
    start = p + 1;
  }
}

bool valid_request_target(std::string_view t) {
  if (t.empty() || t[0] != '/') return false;
  for (unsigned char c : t)
    if (c <= 0x20 || c >= 0x7F || c == '#') return false;
  return true;
}

// Just behind the last closing tag of a response element ("</D:response>"), or 0.
size_t last_closing_response_end(std::string_view text) {
  static constexpr std::string_view kEnd = "response>";
  for (size_t pos = text.rfind(kEnd); pos != std::string_view::npos && pos > 0; pos = text.rfind(kEnd, pos - 1)) {
    const size_t lt = text.rfind('<', pos);
    if (lt != std::string_view::npos && lt + 1 < text.size() && text[lt + 1] == '/') return pos + kEnd.size();
  }
  return 0;
}

// A multistatus answer without the reserved entry, filtered as it streams: each piece passes
// on up to its last complete response element, the rest waits for the next piece.
class FilteredMultistatus : public BodySource {
 public:
  explicit FilteredMultistatus(std::unique_ptr<BodySource> inner) : inner_(std::move(inner)) {}
  // (Pieces are named before co_return: GCC 12 destroys braced temporaries there twice.)
  // A piece taken ahead (to see whether the answer fails before it begins) goes out first.
  void put_back(BodyPiece piece) { held_ = std::move(piece); }
  asio::awaitable<BodyPiece> next() override {
    if (held_) {
      BodyPiece out = std::move(*held_);
      held_.reset();
      co_return out;
    }
    for (;;) {
      BodyPiece out;
      if (!inner_) co_return out;
      BodyPiece piece = co_await inner_->next();
      if (piece.kind == BodyPiece::Kind::Error) co_return piece;
      if (piece.kind == BodyPiece::Kind::End) {
        inner_.reset();
        if (carry_.empty()) co_return piece;
        out.kind = BodyPiece::Kind::Data;
        out.data = filter_multistatus(utf8_lossy(carry_));
        carry_.clear();
        co_return out;
      }
      carry_ += piece.data;
      const size_t end = last_closing_response_end(carry_);
      if (end == 0) continue;
      out.data = filter_multistatus(utf8_lossy(std::string_view(carry_).substr(0, end)));
      carry_.erase(0, end);
      if (out.data.empty()) continue;
      out.kind = BodyPiece::Kind::Data;
      co_return out;
    }
  }

 private:
  std::unique_ptr<BodySource> inner_;
  std::string carry_;
  std::optional<BodyPiece> held_;
};

// Lines about this server's own state, at most one per key every few seconds.
void log_throttled(const FrontContext& ctx, const std::string& key, const std::string& line) {
  if (!ctx.refusals) return talk_log(line);
  ctx.refusals->log(key, line, [&](uint64_t n) {
    return "webdav: " + std::to_string(n) + " more lines like the last one held back (" + key + ")";
  });
}

asio::awaitable<HttpResponse> route(HttpRequest& req, const FrontContext& ctx, const ShareAccessTables& tables,
                                    const CallerIdentity& caller) {
  const std::string path(req.path());
  std::string_view after = drop_leading_slashes(path);
  const std::string raw(after.substr(0, after.find('/')));
  if (raw.empty()) co_return root_answer(req, ctx.served, caller, tables);

  // Every Destination is tested for the reserved name, whatever bytes it holds; one that is
  // not visible ASCII cannot name a target of COPY or MOVE.
  std::optional<std::string> dest = req.header("Destination");
  const bool dest_usable = dest && is_visible_ascii(*dest);
  if ((dest && path_has_reserved_segment(*dest)) || path_has_reserved_segment(path)) co_return status_response(404);
  const bool copy_or_move = req.method == "MOVE" || req.method == "COPY";
  if (copy_or_move && dest && !dest_usable) co_return status_response(400);

  const std::string share_name = percent_decode_segment(raw);
  const std::string rest(after.substr(raw.size()));
  const std::string relative = percent_decode_segment(drop_leading_slashes(rest));

  if (!decide_share_access(tables, caller, share_name, req.method, relative)) co_return status_response(404);

  std::optional<ServedShare> found;
  {
    std::lock_guard<std::mutex> lk(ctx.served->mu);
    for (const ServedShare& s : ctx.served->list)
      if (s.name == share_name) {
        found = s;
        break;
      }
  }
  if (!found) co_return status_response(404);
  // The root is opened once and used through its descriptor for the whole request, so a
  // pinned folder swapped for a link or another folder meanwhile is never reached.
  UniqueFd root_fd(found->pinned ? open_pinned_root(found->root, *found->pinned)
                                 : open(found->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    if (found->pinned)
      log_throttled(ctx, "replaced root " + found->name,
                    "webdav: share " + found->name + " (" + found->root +
                        ") is no longer the folder that was shared (a link now, or another folder); "
                        "serving nothing until it is shared again");
    co_return status_response(404);
  }
  const std::string folder = found->pinned ? "/proc/self/fd/" + std::to_string(root_fd.get()) : found->root;

  // Guests' AI turns work in member folders: nothing there may become an engine's settings.
  // The folder is judged by the path that was shared (and where it led), not by its descriptor.
  if (is_in_member_folder(found->registered) || is_in_member_folder(found->root)) {
    const bool creates = req.method == "PUT" || req.method == "MKCOL" || req.method == "PROPPATCH" ||
                         req.method == "LOCK";
    if ((creates && path_has_engine_settings_segment(path)) ||
        (copy_or_move && dest && path_has_engine_settings_segment(*dest)))
      co_return status_response(403);
  }

  // Names sent in another Unicode form reach the stored ones.
  if (auto sub = match_path_segments(folder, drop_leading_slashes(rest))) {
    std::string target = "/" + raw + "/" + *sub + query_suffix(req);
    if (valid_request_target(target)) req.target = target;
  }
  if (copy_or_move && dest_usable) {
    std::string prefix, dpath = *dest;
    if (auto idx = destination_path_start(*dest)) {
      prefix = dest->substr(0, *idx);
      dpath = dest->substr(*idx);
    }
    std::string_view d = drop_leading_slashes(dpath);
    if (d.substr(0, raw.size()) == raw && (d.size() == raw.size() || d[raw.size()] == '/')) {
      if (auto sub = match_path_segments(folder, drop_leading_slashes(d.substr(raw.size())))) {
        std::string value = prefix + "/" + raw + "/" + *sub;
        if (is_visible_ascii(value)) req.headers.set("Destination", value);
      }
    }
  }

  // GET and HEAD: what the path names beneath the root, opened once (links inside the share
  // followed, never out of it; nothing but a folder or a regular file, never blocking). A folder
  // gets its page from that descriptor; a file keeps it for the charset sniff.
  UniqueFd target;
  if (req.method == "GET" || req.method == "HEAD") {
    // Pages and redirects name the path from one "/" on, so "//docs" never becomes a
    // protocol-relative link.
    std::string_view rp = drop_leading_slashes(req.path());
    const std::string rpath = "/" + std::string(rp);
    std::optional<std::string> rel = relative_pieces(percent_decode_segment(drop_leading_slashes(
        drop_leading_slashes(rpath).substr(std::min(raw.size(), drop_leading_slashes(rpath).size())))));
    if (rel) {
      int fd = open_plain_beneath(root_fd.get(), *rel, O_RDONLY, true);
      struct stat st;
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (rpath.back() == '/') co_return browse_page(rpath, fd, req.method == "HEAD", tables);
        ::close(fd);
        HttpResponse r = status_response(301);
        r.headers.set("Location", rpath + "/" + query_suffix(req));
        co_return r;
      }
      if (fd >= 0) target = UniqueFd(fd);  // a regular file
    }
  }

  std::unique_ptr<DavHandlerBase> handler = ctx.make_handler ? ctx.make_handler(folder, share_name)
                                                             : dav_handler_for_share(folder, share_name);
  const bool mkcol = req.method == "MKCOL";
  bool filter = false;
  if (req.method == "PROPFIND") {
    std::string_view p = drop_leading_slashes(req.path());
    std::string rel2 = percent_decode_segment(drop_leading_slashes(p.substr(std::min(raw.size(), p.size()))));
    if (auto pieces = relative_pieces(rel2)) filter = folder_holds_reserved_entry(folder, *pieces);
  }
  const std::string kept_target = req.target;

  HttpResponse resp = co_await handler->handle(req, *ctx.pool);

  if (filter && resp.status == 207) {
    resp.headers.erase(boost::beast::http::field::content_length);
    auto filtered = std::make_unique<FilteredMultistatus>(std::move(resp.body));
    // An answer that fails before its first piece is no answer; one that fails later ends
    // its connection.
    BodyPiece first = co_await filtered->next();
    if (first.kind == BodyPiece::Kind::Error) co_return status_response(500);
    filtered->put_back(std::move(first));
    resp.body = std::move(filtered);
    co_return resp;
  }
  if (mkcol && resp.status == 500) {
    HttpRequest probe;
    probe.method = "PROPFIND";
    probe.target = kept_target;
    probe.headers.set("Depth", "0");
    HttpResponse pr = co_await handler->handle(probe, *ctx.pool);
    if (pr.status == 207) co_return status_response(405);
  }
  if (target.valid()) amend_text_charset(resp.headers, target.get());
  resp.body = coalesce_body(std::move(resp.body));
  co_return resp;
}

}  // namespace

bool host_names_an_address(std::string_view host) {
  host = trim_unicode_space(host);
  if (host.empty()) return true;
  std::string_view name = host, port;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    port = after.empty() ? after : after.substr(1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  for (char ch : port)
    if (ch < '0' || ch > '9') return false;
  if (ascii_iequal(name, "localhost")) return host.front() != '[';
  boost::system::error_code ec;
  const asio::ip::address a = asio::ip::make_address(std::string(name), ec);
  return !ec && a.is_v6() == (host.front() == '[');
}

bool is_overlay_or_loopback(const asio::ip::address& a) {
  auto v4ok = [](const asio::ip::address_v4& v4) {
    auto b = v4.to_bytes();
    return b[0] == 127 || (b[0] == 100 && b[1] >= 64 && b[1] <= 127);
  };
  if (a.is_v4()) return v4ok(a.to_v4());
  const asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) return v4ok(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  return b[0] == 0xfd && b[1] == 0x2f && b[2] == 0x9c && b[3] == 0x0a && b[4] == 0x71 && b[5] == 0xe4;
}

std::optional<std::string> join_path_segments(const std::string& folder, std::string_view decoded) {
  std::optional<std::string> rel = relative_pieces(decoded);
  if (!rel) return std::nullopt;
  if (rel->empty()) return folder;
  if (!folder.empty() && folder.back() == '/') return folder + *rel;
  return folder + "/" + *rel;
}

std::optional<std::string> local_file_path(std::string_view method, std::string_view request_path,
                                           size_t raw_segment_len, const std::string& share_folder) {
  if (method != "GET" && method != "HEAD") return std::nullopt;
  std::string_view p = drop_leading_slashes(request_path);
  p = p.substr(std::min(raw_segment_len, p.size()));
  return join_path_segments(share_folder, percent_decode_segment(drop_leading_slashes(p)));
}

std::string query_suffix(const HttpRequest& req) {
  auto q = req.query();
  return q ? "?" + std::string(*q) : std::string();
}

asio::awaitable<HttpResponse> front_handler(HttpRequest& req, const FrontContext& ctx, const ConnectionInfo& conn) {
  const asio::ip::address& peer = conn.peer;
  const asio::ip::address& local = conn.local;
  // Every refusal answers 403; its line is throttled per reason, caller and dialled address,
  // so a caller reconnecting in a loop cannot flood the log.
  auto refuse = [&](const std::string& reason, const std::string& line) {
    if (!ctx.refusals) {
      talk_log(line);
    } else {
      const std::string who = peer.to_string() + " -> " + local.to_string();
      ctx.refusals->log(reason + "/" + who, line, [&](uint64_t n) {
        return "webdav: " + std::to_string(n) + " more requests of " + who + " refused in the meantime (" + reason +
               ")";
      });
    }
    return status_response(403);
  };
  if (!is_overlay_or_loopback(peer))
    co_return refuse("source", "webdav: refused non-overlay source " + peer.to_string());
  if (conn.loopback_refused) {
    const bool loopback = peer.is_loopback() ||
                          (peer.is_v6() && peer.to_v6().is_v4_mapped() &&
                           asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).is_loopback());
    co_return refuse("local account " + *conn.loopback_refused,
                     std::string(loopback ? "webdav: refused loopback caller " : "webdav: refused local caller ") +
                         *conn.loopback_refused);
  }
  // A browser sent here by a name that its DNS turned into one of this device's addresses
  // (DNS rebinding) names that name: callers name this server by an address.
  if (auto host = req.header("Host"); host && !host_names_an_address(*host))
    co_return refuse("host", "webdav: refused " + peer.to_string() + " -> " + local.to_string() +
                                 " (Host is not an address of this device)");
  if (!conn.arrival_ok)
    co_return refuse("arrival", "webdav: refused " + peer.to_string() + " -> " + local.to_string() +
                                    " (not arrived on the tunnel adapter)");
  const ShareAccessTables& tables = ctx.access ? *ctx.access : *empty_share_access_tables();
  CallerIdentity caller = identify_caller(tables, to_ip_addr(local), to_ip_addr(peer));
  if (caller.kind == CallerIdentity::Kind::Refused)
    co_return refuse("guest", "webdav: refused cross-account guest " + peer.to_string() + " -> " + local.to_string() +
                                  " (account unknown \xE2\x80\x94 folder ACL not pushed)");
  const std::string method = req.method;
  const std::string logged_path = req.path().empty() ? std::string("/") : std::string(req.path());
  HttpResponse resp = co_await route(req, ctx, tables, caller);
  log_request(peer.to_string(), local.to_string(), method, logged_path, resp.status);
  co_return resp;
}

IpAddr to_ip_addr(const asio::ip::address& a) {
  if (a.is_v4()) {
    Ipv4Addr v;
    v.octets = a.to_v4().to_bytes();
    return v;
  }
  Ipv6Addr v;
  v.bytes = a.to_v6().to_bytes();
  return v;
}

}  // namespace torvane::talk
