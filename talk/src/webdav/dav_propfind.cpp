// PROPFIND and PROPPATCH: live properties from the file system, dead ones kept in extended
// attributes (dav_props).
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "talk/src/webdav/blocking_pool.h"
#include "talk/src/webdav/dav_conditions.h"
#include "talk/src/webdav/dav_methods.h"
#include "talk/src/webdav/dav_props.h"
#include "talk/src/webdav/dav_xml.h"

namespace torvane::talk {

namespace {

// An empty body means All. Some differs in the answer too: only there is a live property without a
// value reported as 404, while All leaves it out.
enum class PropMode { All, Names, Some };

struct PropRequest {
  PropMode mode = PropMode::All;
  std::vector<PropName> names;  // Some; for All the names of <include>
};

// Fails with 400 for a body that is not a propfind request.
DavStatus parse_propfind(std::string_view body, PropRequest& out) {
  // No body asks for all properties, which is what a fresh PropRequest already says.
  if (trim_blanks(body).empty()) return {};
  XmlDocPtr doc = parse_xml_body(body);
  if (!doc) return answer_with(400);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!is_dav_element(root, "propfind")) return answer_with(400);
  bool seen = false;
  // Unknown elements are skipped. If several modes appear, the last one decides, while the names
  // of all prop and include elements add up.
  for (const xmlNode* c = first_element(root); c; c = next_element(c)) {
    if (is_dav_element(c, "allprop")) {
      out.mode = PropMode::All;
      seen = true;
    } else if (is_dav_element(c, "propname")) {
      out.mode = PropMode::Names;
      seen = true;
    } else if (is_dav_element(c, "prop")) {
      out.mode = PropMode::Some;
      seen = true;
      for (const xmlNode* p = first_element(c); p; p = next_element(p))
        out.names.push_back({std::string(xml_ns(p)), std::string(xml_name(p))});
    } else if (is_dav_element(c, "include")) {
      // An include does not set `seen`: it only extends allprop, so a body holding nothing else
      // still gets 400.
      for (const xmlNode* p = first_element(c); p; p = next_element(p))
        out.names.push_back({std::string(xml_ns(p)), std::string(xml_name(p))});
    }
  }
  if (!seen) return answer_with(400);
  return {};
}

// The descriptor is borrowed. For a listed entry it belongs to the open DIR, so a Resource must
// not be used after that is closed. With -1 the resource is opened by its path through the share
// instead.
struct Resource {
  DavPath path;
  Info info;
  int dirfd = -1;    // folder holding the entry, for opening it to read dead properties
  std::string name;  // entry name in dirfd ("" with dirfd = the resource itself)
};

// Adds one response element to a multistatus answer the caller has opened. Each property lands in
// `found` or `missing`, and these two strings become the 200 and the 404 block. A resource whose
// dead properties cannot be read still gets its live ones.
void append_response(std::string& out, const std::string& prefix, const Resource& res, const PropRequest& pr,
                     const std::optional<std::pair<uint64_t, uint64_t>>& quota, const ShareFs& fs) {
  const bool dir = S_ISDIR(res.info.st.st_mode);
  LiveContext live;
  live.st = &res.info.st;
  live.birth_time = res.info.birth;
  live.content_type = dir ? "" : content_type_for(res.path.is_root() ? "" : res.path.name());
  live.quota = quota;

  // Dead properties need a readable descriptor (never opened for special files).
  bool need_dead = pr.mode != PropMode::Some;
  // Opening each entry of a large folder is costly, so when only live properties are named, the
  // stat data at hand is enough and nothing is opened.
  if (!need_dead)
    for (const auto& n : pr.names)
      if (!is_live_property(n)) need_dead = true;
  UniqueFd rfd;
  if (need_dead && (dir || S_ISREG(res.info.st.st_mode))) {
    // The entry may have been replaced since its stat: O_NONBLOCK keeps the open from waiting on a
    // pipe, and O_NOCTTY from taking a terminal.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (dir ? O_DIRECTORY : 0);
    // Opening by name in the folder's descriptor avoids walking the path again for each entry.
    // O_NOFOLLOW refuses a name that has become a link; the share's own open then gets its turn
    // below.
    if (res.dirfd >= 0 && !res.name.empty()) rfd = UniqueFd(openat(res.dirfd, res.name.c_str(), flags | O_NOFOLLOW));
    if (!rfd.valid()) {
      int fd = fs.open(res.path, flags);
      if (fd >= 0) rfd = UniqueFd(fd);
    }
  }

  std::string found, missing;
  if (pr.mode == PropMode::Names) {
    // The value is made only to learn whether the property exists here: a folder, for example,
    // does not list getcontentlength.
    for (const auto& n : allprop_live_names())
      if (live_property_xml(n, live)) found += "<D:" + n + "/>";
    if (rfd.valid())
      for (const auto& p : list_dead_properties(rfd.get())) found += prop_empty_tag(p.ns, p.name);
  } else {
    std::vector<PropName> wanted;
    // All starts with the standard live names; the names of an include follow. The quota
    // properties are not in that list and so appear only when named.
    if (pr.mode == PropMode::All) {
      for (const auto& n : allprop_live_names()) wanted.push_back({"DAV:", n});
    }
    for (const auto& n : pr.names) wanted.push_back(n);
    for (const auto& n : wanted) {
      if (is_live_property(n)) {
        // For a folder, getetag has no value: asked for by name it goes to the 404 block, under
        // All it is dropped silently.
        if (auto x = live_property_xml(n.name, live))
          found += *x;
        else if (pr.mode == PropMode::Some)
          missing += prop_empty_tag(n.ns, n.name);
        continue;
      }
      // Without a descriptor each dead property counts as missing.
      std::optional<std::string> v = rfd.valid() ? get_dead_property(rfd.get(), n) : std::nullopt;
      if (v)
        found += *v;
      else
        missing += prop_empty_tag(n.ns, n.name);
    }
    // The stored properties follow, except those an include has named: they were answered in the
    // loop above and would otherwise appear twice.
    if (pr.mode == PropMode::All && rfd.valid()) {
      for (auto& [name, value] : read_dead_properties(rfd.get())) {
        bool listed = false;
        for (const auto& n : pr.names)
          if (n == name) listed = true;
        if (!listed) found += value;
      }
    }
  }
  out += "<D:response><D:href>" + xml_escape(href_of(prefix, res.path, dir)) + "</D:href>";
  // When nothing was found and nothing is missing, as for an empty prop element, an empty 200
  // block is still written, since a response element needs a status.
  if (!found.empty() || missing.empty())
    out += "<D:propstat><D:prop>" + found + "</D:prop><D:status>" + status_line(200) + "</D:status></D:propstat>";
  if (!missing.empty())
    out += "<D:propstat><D:prop>" + missing + "</D:prop><D:status>" + status_line(404) + "</D:status></D:propstat>";
  out += "</D:response>\n";
}

// A folder's listing, one piece of the multistatus answer at a time. Runs on blocking-work
// threads, one piece after the other (the body asks for the next piece only once the last one
// has gone to the client).
class PropfindListing {
 public:
  // Takes everything by value, because the listing goes on after the method that made it has
  // returned.
  PropfindListing(ShareFs fs, DavPath path, std::string prefix, PropRequest pr,
                  std::optional<std::pair<uint64_t, uint64_t>> quota)
      : fs_(std::move(fs)), path_(std::move(path)), prefix_(std::move(prefix)), pr_(std::move(pr)), quota_(quota) {}
  // The folder is still open here when the client stopped taking the answer before the end.
  ~PropfindListing() {
    if (dir_) closedir(dir_);
  }
  PropfindListing(const PropfindListing&) = delete;
  PropfindListing& operator=(const PropfindListing&) = delete;

  // Opens the folder to list; false when it cannot be (the answer then ends after the folder).
  bool open_folder() {
    UniqueFd list(fs_.open(path_, O_RDONLY | O_DIRECTORY));
    // If fdopendir fails it has not taken the descriptor, and `list` closes it.
    dir_ = list.valid() ? fdopendir(list.get()) : nullptr;
    if (dir_) (void)list.release();  // the DIR owns it now
    return dir_ != nullptr;
  }

  // The responses of the next entries, about `size` bytes; the closing tag after the last.
  // Empty once everything was given.
  std::string next_piece(size_t size) {
    // The result is empty only after the end: a call returns either at least `size` bytes or a
    // text with the closing tag. PropfindBody relies on this to know when to stop.
    std::string out;
    if (finished_) return out;
    // Links are opened by their path from the share's root. For the folder "docs" and the entry
    // "a" that is "docs/a"; in the root itself it is just "a".
    const std::string base = path_.rel();
    // The size is checked between entries, so a piece can run over by one response but never cuts
    // one in two.
    while (dir_ && out.size() < size) {
      errno = 0;
      dirent* e = readdir(dir_);
      if (!e) {
        closedir(dir_);
        dir_ = nullptr;
        break;
      }
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      const int dfd = dirfd(dir_);
      Resource child;
      child.path = path_;
      child.path.segs.push_back(e->d_name);
      child.dirfd = dfd;
      child.name = e->d_name;
      // An entry deleted since readdir returned it is left out, and the listing goes on.
      if (!info_at(dfd, e->d_name, AT_SYMLINK_NOFOLLOW, child.info)) continue;
      if (S_ISLNK(child.info.st.st_mode)) {
        // Shown as what it points at, and only when that lies inside the share.
        int lfd = fs_.open_rel(base.empty() ? child.name : base + "/" + child.name, O_PATH);
        // Covers links that lead nowhere as well as those the share refuses to open.
        if (lfd < 0) continue;
        UniqueFd l(lfd);
        // The target's data replaces the link's own, so a link to a folder is shown as a
        // collection, under the link's name.
        if (!info_fd(l.get(), child.info)) continue;
        // Opening by name with O_NOFOLLOW would fail on the link. With -1, append_response opens
        // it through the share instead.
        child.dirfd = -1;
      }
      append_response(out, prefix_, child, pr_, quota_, fs_);
    }
    // Also reached when the last entries and the end fall into one piece. `finished_` keeps the
    // closing tag from being sent twice.
    if (!dir_) {
      out += "</D:multistatus>\n";
      finished_ = true;
    }
    return out;
  }

 private:
  ShareFs fs_;
  DavPath path_;
  std::string prefix_;
  PropRequest pr_;
  std::optional<std::pair<uint64_t, uint64_t>> quota_;
  DIR* dir_ = nullptr;
  bool finished_ = false;
};

// The multistatus answer: the part made before the answer began, then the listing's pieces.
class PropfindBody : public BodySource {
 public:
  PropfindBody(std::string first, std::shared_ptr<PropfindListing> listing, BlockingPool& pool)
      : first_(std::move(first)), listing_(std::move(listing)), pool_(pool) {}
  // (Pieces are named before co_return: GCC 12 destroys braced temporaries there twice.)
  boost::asio::awaitable<BodyPiece> next() override {
    BodyPiece out;
    // The ready-made part goes first and needs no worker thread. The swap leaves `first_` empty,
    // so the next call moves on to the listing.
    if (!first_.empty()) {
      out.kind = BodyPiece::Kind::Data;
      out.data.swap(first_);
      co_return out;
    }
    if (!listing_) co_return out;
    // The work holds its own reference, so the listing stays alive even if this body is destroyed
    // while a worker is still reading the folder.
    std::shared_ptr<PropfindListing> l = listing_;
    auto work = [l] { return l->next_piece(kPiece); };
    std::string piece = co_await pool_.run(std::move(work));
    // An empty piece is the listing's sign that its closing tag has already gone out.
    if (piece.empty()) {
      listing_.reset();  // closes the folder at once
      co_return out;
    }
    out.kind = BodyPiece::Kind::Data;
    out.data = std::move(piece);
    co_return out;
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  std::string first_;
  std::shared_ptr<PropfindListing> listing_;
  BlockingPool& pool_;
};

// Whether the request asks for more than one answer may carry.
bool asks_too_much(const PropRequest& pr) {
  if (pr.names.size() > kPropfindMaxNames) return true;
  size_t bytes = 0;
  for (const auto& n : pr.names) bytes += n.ns.size() + n.name.size();
  return bytes > kPropfindMaxNameBytes;
}

HttpResponse too_much_asked() {
  HttpResponse r = status_response(413);
  const std::string text = "A PROPFIND may name at most " + std::to_string(kPropfindMaxNames) + " properties, " +
                           std::to_string(kPropfindMaxNameBytes) + " bytes of names in all.\n";
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.headers.set("Content-Length", std::to_string(text.size()));
  r.body = string_body(text);
  return r;
}

}  // namespace

HttpResponse dav_propfind(const ShareFs& fs, const DavPath& path, const HttpRequest& req, std::string_view body,
                          const std::string& prefix, BlockingPool& pool) {
  // A missing Depth means infinity and is therefore refused below; a client has to send 0 or 1.
  const Depth depth = parse_depth(req, Depth::Infinity);
  if (depth == Depth::Invalid) return status_only(400);
  if (depth == Depth::Infinity)
    return xml_response(403, std::string(kXmlHead) + "<D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>");
  // Every element of the body is a '<': a body with far more of them than may be named is
  // refused before it is parsed.
  if (static_cast<size_t>(std::count(body.begin(), body.end(), '<')) > 4 * kPropfindMaxNames + 64)
    return too_much_asked();
  PropRequest pr;
  if (DavStatus st = parse_propfind(body, pr); !st) return status_only(st);
  if (asks_too_much(pr)) return too_much_asked();
  // O_PATH is enough for the stat data and needs no read permission on the file; reading dead
  // properties opens it separately.
  int fd = fs.open(path, O_PATH);
  if (fd < 0) return status_only(errno_status(-fd));
  UniqueFd self(fd);
  Resource res;
  res.path = path;
  if (!info_fd(self.get(), res.info)) return status_only(500);
  // A path such as "a.txt/" names a folder, so it does not match a plain file.
  if (!S_ISDIR(res.info.st.st_mode) && path.trailing_slash && !path.is_root()) return status_only(404);

  std::optional<std::pair<uint64_t, uint64_t>> quota;
  // Asked of the system only when a quota property is named; one look serves both, hence the
  // break. If it fails, `quota` stays empty and the properties count as having no value.
  for (const auto& n : pr.names)
    if (n.ns == "DAV:" && (n.name == "quota-available-bytes" || n.name == "quota-used-bytes")) {
      struct statvfs vs;
      // Block counts are in units of f_frsize: 1000 available blocks of 4096 bytes give 4096000.
      // Widening before the multiplication keeps large volumes from overflowing. The same figures
      // then serve each entry, as they describe the file system of the share's root.
      if (fstatvfs(fs.root_fd(), &vs) == 0)
        quota = std::make_pair(static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize,
                               static_cast<uint64_t>(vs.f_blocks - vs.f_bfree) * vs.f_frsize);
      break;
    }

  std::string out = std::string(kXmlHead) + "<D:multistatus xmlns:D=\"DAV:\">\n";
  // Must come before the listing is made, which takes `pr` over by move.
  append_response(out, prefix, res, pr, quota, fs);
  // With Depth 0, or for a file, the answer is complete with this one response.
  if (depth != Depth::One || !S_ISDIR(res.info.st.st_mode)) {
    out += "</D:multistatus>\n";
    return xml_response(207, std::move(out));
  }
  // The listing gets its own duplicate of the share, since `fs` is only borrowed for this call
  // while the answer is still being streamed later.
  auto listing = std::make_shared<PropfindListing>(fs.dup(), path, prefix, std::move(pr), quota);
  // A folder that can be looked at but not read is still answered with 207, holding just the
  // folder itself.
  if (!listing->open_folder()) {
    out += "</D:multistatus>\n";
    return xml_response(207, std::move(out));
  }
  HttpResponse r = status_response(207);
  r.headers.set("Content-Type", kXmlType);
  r.body = std::make_unique<PropfindBody>(std::move(out), std::move(listing), pool);
  return r;
}


// Applies all changes or none. The body is first turned into a list of operations, then each is
// carried out in turn while its old value is remembered, and a failure rolls the earlier ones
// back. The answer is 207 either way, with the outcome given per property.
HttpResponse dav_proppatch(const ShareFs& fs, const DavPath& path, const HttpRequest& req, std::string_view body,
                           const std::string& prefix) {
  XmlDocPtr doc = parse_xml_body(body);
  if (!doc) return status_only(400);
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!is_dav_element(root, "propertyupdate")) return status_only(400);
  struct Op {
    bool set;
    PropName name;
    std::string xml;
    unsigned status = 200;
  };
  std::vector<Op> ops;
  for (const xmlNode* c = first_element(root); c; c = next_element(c)) {
    // Operations keep the order of the document, because a later one may act on the same property
    // as an earlier one.
    bool set = is_dav_element(c, "set");
    if (!set && !is_dav_element(c, "remove")) continue;
    for (const xmlNode* p = first_element(c); p; p = next_element(p)) {
      if (!is_dav_element(p, "prop")) continue;
      for (const xmlNode* e = first_element(p); e; e = next_element(e))
        ops.push_back({set,
                       {std::string(xml_ns(e)), std::string(xml_name(e))},
                       set ? serialize_element(e) : std::string()});
    }
  }
  if (ops.empty()) return status_only(400);
  Info info;
  int pfd = fs.open(path, O_PATH);
  if (pfd < 0) {
    // Conditions are judged even for a missing resource, so a failed precondition wins over the
    // 404.
    if (DavStatus c = check_conditions(req, nullptr, false); !c) return status_only(c);
    return status_only(errno_status(-pfd));
  }
  {
    UniqueFd p(pfd);
    if (!info_fd(p.get(), info)) return status_only(500);
  }
  if (DavStatus c = check_conditions(req, &info.st, false); !c) return status_only(c);
  const bool dir = S_ISDIR(info.st.st_mode);
  UniqueFd fd;
  // Special files are never opened; `fd` stays invalid and every operation on them ends in 403.
  if (dir || S_ISREG(info.st.st_mode)) {
    // Reading mode is enough to change extended attributes, and a folder cannot be opened for
    // writing anyway.
    int f = fs.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | (dir ? O_DIRECTORY : 0));
    if (f >= 0) fd = UniqueFd(f);
  }
  bool failed = false;
  // Checked for all operations before the first write: one protected live property in the request
  // means that nothing is changed.
  for (auto& op : ops)
    if (is_live_property(op.name) || !fd.valid()) {
      op.status = 403;
      failed = true;
    }
  if (!failed) {
    // Index of each operation done and the value before it; no value means that the property did
    // not exist and has to be removed on undo.
    std::vector<std::pair<size_t, std::optional<std::string>>> undo;
    for (size_t i = 0; i < ops.size(); ++i) {
      std::optional<std::string> before = get_dead_property(fd.get(), ops[i].name);
      int r = ops[i].set ? set_dead_property(fd.get(), ops[i].name, ops[i].xml)
                         : remove_dead_property(fd.get(), ops[i].name);
      if (r != 0) {
        // Running out of room, in whatever form, is 507; a file system without such attributes is
        // 403.
        ops[i].status = (r == -ENOSPC || r == -E2BIG || r == -ENAMETOOLONG || r == -EDQUOT) ? 507
                        : (r == -ENOTSUP)                                                   ? 403
                                                                                            : 500;
        failed = true;
        // Newest first, so that a property changed twice gets its first value back. With x going
        // from 0 to 1 to 2, undo restores 1 and then 0; the other way round would leave 1.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
          if (it->second)
            set_dead_property(fd.get(), ops[it->first].name, *it->second);
          else
            remove_dead_property(fd.get(), ops[it->first].name);
        }
        // The operations not reached still carry 200 and become 424 below, like those undone.
        break;
      }
      undo.emplace_back(i, std::move(before));
    }
  }
  // 424 marks changes that failed only because another one did; the culprits keep their own
  // status.
  if (failed)
    for (auto& op : ops)
      if (op.status == 200) op.status = 424;
  std::string out = std::string(kXmlHead) + "<D:multistatus xmlns:D=\"DAV:\">\n<D:response><D:href>" +
                    xml_escape(href_of(prefix, path, dir)) + "</D:href>";
  // These are all the statuses an operation can have here. A new one has to be added to this list,
  // or its properties would vanish from the answer.
  for (unsigned status : {200u, 403u, 424u, 500u, 507u}) {
    std::string props;
    for (const auto& op : ops)
      if (op.status == status) props += prop_empty_tag(op.name.ns, op.name.name);
    if (!props.empty())
      out += "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + status_line(status) + "</D:status></D:propstat>";
  }
  out += "</D:response>\n</D:multistatus>\n";
  return xml_response(207, std::move(out));
}

}  // namespace torvane::talk
