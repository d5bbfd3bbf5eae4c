/*
 * Keeps three things in step: the list of shares in memory, its copy in shares.json and the list
 * that the WebDAV server reads. Registering and removing edit reg.shares under reg.mu, save, and
 * publish to reg.served, which has a mutex of its own. Local folders are tied to their resolved
 * path, device and inode, while NAS paths are attached first and served from their mount. A watch
 * thread tests all shares at intervals, attaches silent NAS roots again and picks up local folders
 * that appear late.
 */
#include "talk/src/share_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/fs_util.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/text_util.h"
#include "talk/src/platform/smb_mount.h"
#include "talk/src/share_creds.h"
#include "talk/src/share_nas.h"
#include "talk/src/share_registry_detail.h"
#include "talk/src/sync_files.h"
#include "talk/src/talk_log.h"
#include "talk/src/unicode_text.h"
#include "talk/src/webdav/share_server.h"

namespace torvane::talk {

namespace {

constexpr const char* kSharesFile = "shares.json";

bool is_dir(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder here; pin_folder resolves it
  // later.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string shares_file(const ShareRegistry& reg) { return join(reg.data_folder, kSharesFile); }

// Writes the list; the error text when shares.json could not be replaced.
Status save_shares_locked(const ShareRegistry& reg) {
  // The data folder may not exist before the first save.
  Status st = make_dirs(reg.data_folder);
  if (st) st = write_file_atomic(shares_file(reg), shares_to_json(reg.shares));
  if (!st) return fail("could not save " + std::string(kSharesFile) + ": " + st.error());
  return {};
}

// Where a local share's path leads now (links resolved) and which folder that is.
std::optional<ShareRegistry::Pin> pin_folder(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  // Pin copies the text, so the buffer that realpath allocated can be freed right after.
  ShareRegistry::Pin pin{real, {}};
  free(real);
  struct stat st;
  // The resolved path holds no links, so lstat meets one here only if the folder was swapped in
  // between. That is refused like a missing folder.
  if (lstat(pin.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  pin.id = {st.st_dev, st.st_ino};
  return pin;
}

// The folder a local share serves, judged by what was stored when it was shared: that folder,
// reached without links, with the same device and inode. A record from before these were kept
// takes the folder its path leads to at restore (and keeps it from then on); one whose folder
// was missing then takes it later only when its path holds no link. Nothing when the folder is
// missing or is not the one that was shared (said once in the log).
std::optional<ShareRegistry::Pin> pin_share_locked(ShareRegistry& reg, ShareEntry& s, bool restoring) {
  std::optional<ShareRegistry::Pin> pin;
  bool differs = false;
  if (!s.folder.empty()) {
    const FolderId want{static_cast<dev_t>(s.device), static_cast<ino_t>(s.inode)};
    // The descriptor serves as proof that the stored folder can still be opened with the stored
    // identity. It is closed at once, and the pin is made from the stored values.
    int fd = open_pinned_root(s.folder, want);
    if (fd >= 0) {
      ::close(fd);
      pin = ShareRegistry::Pin{s.folder, want};
    } else {
      struct stat st;
      // Something else at that place, or a place that cannot be looked at, counts as different.
      // Plain ENOENT means the folder is just missing, perhaps a disk not mounted yet, and is not
      // logged as refused.
      differs = lstat(s.folder.c_str(), &st) == 0 || errno != ENOENT;
    }
  } else if (auto found = pin_folder(s.path)) {
    // A path equal to its resolved form holds no link. Outside a restore this is required, because
    // a link could by now lead to a folder that was not meant when the share was made.
    if (restoring || found->folder == s.path) {
      pin = std::move(found);
      s.folder = pin->folder;
      s.device = static_cast<uint64_t>(pin->id.dev);
      s.inode = static_cast<uint64_t>(pin->id.ino);
    } else {
      differs = true;
    }
  }
  if (pin) {
    // insert reports true for a new path alone, so a refusal is logged once. A later pin clears
    // the mark, and a new refusal is then logged again.
    reg.refused_roots.erase(s.path);
  } else if (differs && reg.refused_roots.insert(s.path).second) {
    talk_log("share: " + s.path + " is not the folder that was shared" +
             (s.folder.empty() ? std::string() : " (" + s.folder + ")") + "; serving nothing until it is shared again");
  }
  return pin;
}

// Rebuilds the served list; true when a stored record gained its folder's identity.
bool publish_locked(ShareRegistry& reg, bool restoring = false) {
  std::vector<ServedShare> list;
  // Names are handed out in list order, the same way share_list does it, so the rows there show
  // the names that are served.
  std::vector<std::string> given;
  bool learned = false;
  for (ShareEntry& s : reg.shares) {
    ServedShare served{unique_share_name(given, share_base_name(s.path)), share_local_folder(reg.data_folder, s.path),
                       s.origin == "user", std::nullopt, s.path};
    if (!is_nas_path(s.path)) {
      // A folder missing when it was restored is pinned once it is there again.
      auto it = reg.pins.find(s.path);
      // An existing pin is taken as it is. It stays until the path is registered again or removed.
      if (it == reg.pins.end()) {
        // Noted before the call, since pin_share_locked fills in s.folder itself. Comparing before
        // and after is how the caller learns that shares.json is out of date.
        const bool had = !s.folder.empty();
        if (auto pin = pin_share_locked(reg, s, restoring)) it = reg.pins.emplace(s.path, std::move(*pin)).first;
        learned = learned || (!had && !s.folder.empty());
      }
      if (it != reg.pins.end()) {
        served.root = it->second.folder;
        served.pinned = it->second.id;
      } else {
        // An empty identity is set on purpose. Leaving pinned unset, as for NAS shares, would mean
        // that no identity was asked for.
        served.pinned = FolderId{};  // nothing there yet, or not the folder shared: serves nothing
      }
    }
    list.push_back(std::move(served));
  }
  {
    // The new list is complete before the lock is taken, so readers wait only for the move and do
    // not see half a list.
    std::lock_guard<std::mutex> lk(reg.served->mu);
    reg.served->list = std::move(list);
  }
  return learned;
}

// Every change runs under the registry mutex: change, save, publish. A failed save puts the
// old list back, so an error answer means that nothing changed.
Status commit_change_locked(ShareRegistry& reg, std::vector<ShareEntry> before) {
  // Expects the caller to hold reg.mu, to have changed reg.shares already and to pass the list as
  // it was before. Publishing comes after the save, so a change that could not be stored does not
  // get served.
  if (auto st = save_shares_locked(reg); !st) {
    reg.shares = std::move(before);
    talk_log("share: " + st.error());
    return st;
  }
  publish_locked(reg);
  return {};
}

bool email_like(std::string_view name) {
  size_t at = name.find('@');
  if (at == std::string_view::npos || at == 0 || name.find('@', at + 1) != std::string_view::npos) return false;
  return name.find('.', at + 1) != std::string_view::npos;
}

bool legacy_is_app(const std::string& path) {
  // Any one sign is enough: for a folder "notes" a subfolder "notes-share", one of two markdown
  // files, a name like an email address, or a name ending in "-share" in any ASCII case.
  std::string base = share_base_name(path);
  if (is_dir(join(path, base + "-share"))) return true;
  if (is_file(join(path, "main.md"))) return true;
  if (is_file(join(path, "\xEB\xB0\xA9\xEB\xAC\xB8\xEC\x84\x9C.md"))) return true;  // 방문서.md
  if (email_like(base)) return true;
  std::string lower = ascii_lower(base);
  return lower.size() >= 6 && lower.compare(lower.size() - 6, 6, "-share") == 0;
}

bool drive_like(std::string_view path) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return path.size() >= 2 && letter(path[0]) && path[1] == ':';
}

// Why a (trimmed) path can never be shared, or nothing. A relative path would name a folder
// of the service's working folder; a NUL would cut the path short wherever it is used.
std::optional<std::string> path_refusal(const std::string& path) {
  if (path.find('\0') != std::string::npos) return "shared folder path holds a NUL character";
  if (!utf8_valid(path)) return "shared folder path is not UTF-8 text";
  // A drive path such as "C:\docs" is let through here, so that share_register can answer it with
  // its own error text.
  if (path[0] != '/' && !is_nas_path(path) && !drive_like(path)) return "shared folder path is not absolute: " + path;
  return std::nullopt;
}

// Leaves out stored records whose path could never be registered; true when there were any.
bool drop_unservable(std::vector<ShareEntry>& list) {
  const size_t before = list.size();
  std::erase_if(list, [](const ShareEntry& s) {
    // Judged by the trimmed text, as share_register does, but the stored path itself is left as it
    // is.
    const std::string path(trim_unicode_space(s.path));
    auto why = path.empty() ? std::optional<std::string>("shared folder path is empty") : path_refusal(path);
    if (why) talk_log("share: not restoring a share: " + *why);
    return why.has_value();
  });
  return list.size() != before;
}

bool folder_listable(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return false;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It has
  // to be cleared first, or an older error would make an empty folder look unreadable.
  errno = 0;
  bool ok = readdir(d) != nullptr || errno == 0;
  closedir(d);
  return ok;
}

}  // namespace

const json::RecordFields<ShareEntry>& json_record_fields(const ShareEntry*) {
  // Only the path is required, so records without the later fields still load. Their empty folder
  // is what pin_share_locked takes as identity not known yet.
  static const json::Field<ShareEntry> fields[] = {
      {"path", json::Presence::Required, json::member<&ShareEntry::path>},
      {"origin", json::Presence::Defaulted, json::member<&ShareEntry::origin>},
      {"peers", json::Presence::Defaulted, json::member<&ShareEntry::peers>},
      {"listen", json::Presence::Defaulted, json::member<&ShareEntry::listen>},
      {"folder", json::Presence::Defaulted, json::member<&ShareEntry::folder>},
      {"device", json::Presence::Defaulted, json::member<&ShareEntry::device>},
      {"inode", json::Presence::Defaulted, json::member<&ShareEntry::inode>},
  };
  static const json::RecordFields<ShareEntry> spec{"struct ShareEntry", fields};
  return spec;
}

std::string shares_to_json(const std::vector<ShareEntry>& shares) {
  if (shares.empty()) return "[]";
  // Texts reached the registry as JSON strings, so they are UTF-8; a text that is not would
  // be written as "" rather than make the file unreadable.
  auto q = [](const std::string& text) {
    std::string out;
    if (!json::append_stored_string(out, text)) out = "\"\"";
    return out;
  };
  std::string out = "[\n";
  for (size_t i = 0; i < shares.size(); ++i) {
    const ShareEntry& s = shares[i];
    out += "  {\n    \"path\": " + q(s.path) + ",\n    \"origin\": " + q(s.origin) + ",\n    \"peers\": ";
    if (s.peers.empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (size_t k = 0; k < s.peers.size(); ++k)
        out += "      " + q(s.peers[k]) + (k + 1 < s.peers.size() ? ",\n" : "\n");
      out += "    ]";
    }
    out += ",\n    \"listen\": " + q(s.listen);
    // The three identity fields are written together or not at all, as device and inode mean
    // nothing without the folder.
    if (!s.folder.empty())
      out += ",\n    \"folder\": " + q(s.folder) + ",\n    \"device\": " + std::to_string(s.device) +
             ",\n    \"inode\": " + std::to_string(s.inode);
    out += "\n  }";
    out += i + 1 < shares.size() ? ",\n" : "\n";
  }
  out += "]";
  return out;
}

std::optional<std::vector<ShareEntry>> load_shares(std::string_view text) {
  json::Value v;
  if (!json::parse(text, v)) return std::nullopt;
  std::vector<ShareEntry> out;
  if (!json::read_value(v, out)) return std::nullopt;
  return out;
}

std::string share_base_name(std::string_view path) {
  // "/srv/docs/" gives "docs", "C:\" gives "C" and "/srv/." gives "srv". A path with no usable
  // piece, such as "/", gives "share", so the result is never empty.
  std::string_view p = trim_unicode_space(path);
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
  if (p.empty()) return "share";
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (p.size() == 2 && letter(p[0]) && p[1] == ':') return std::string(1, p[0]);
  std::string_view last;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '\\' || p[i] == '/') {
      std::string_view piece = p.substr(start, i - start);
      if (!piece.empty() && piece != ".") last = piece;
      start = i + 1;
    }
  }
  return last.empty() ? "share" : std::string(last);
}

std::string unique_share_name(std::vector<std::string>& given, const std::string& base) {
  std::string candidate = base;
  // Names are compared without regard to ASCII case: with "docs" and "docs-2" given, "Docs"
  // becomes "Docs-3". The chosen name is added to the list, so callers pass the same list for the
  // whole run.
  for (unsigned counter = 2;; ++counter) {
    bool taken = false;
    for (const auto& g : given)
      if (ascii_iequal(g, candidate)) taken = true;
    if (!taken) break;
    candidate = base + "-" + std::to_string(counter);
  }
  given.push_back(candidate);
  return candidate;
}

ShareRegistry::ShareRegistry(std::string folder, ShareRegistryOptions opts)
    : data_folder(std::move(folder)), options(std::move(opts)) {}

ShareRegistry::~ShareRegistry() {
  {
    // The flag is set under the mutex, so the watcher cannot miss the wake-up between testing it
    // and going to sleep. The thread uses this object and must be joined before the members go.
    std::lock_guard<std::mutex> lk(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (watch_.joinable()) watch_.join();
  if (server) server->stop();
}

Status ShareRegistry::start_threads() {
  // May be called any number of times: what already runs is skipped, so a call after a failure
  // starts just what is still lacking.
  std::lock_guard<std::mutex> lk(thread_mu_);
  try {
    if (options.serve && !server) server = ShareServer::start(served, options.listen, options.server);
    if (options.watch && !watch_started_) {
      watch_ = std::thread([this] { watch_loop(); });
      // Set after the thread exists. When its creation throws, the flag stays false and the next
      // call tries again.
      watch_started_ = true;
    }
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

std::optional<uint16_t> ShareRegistry::wait_serving(std::chrono::milliseconds timeout) {
  if (!server) return std::nullopt;
  return server->wait_bound(timeout);
}

void ShareRegistry::watch_loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(stop_mu_);
      // Waits first, so the first check comes one interval after the start, and the next interval
      // begins when a pass has ended. The predicate makes a stray wake-up go back to waiting.
      if (stop_cv_.wait_for(lk, options.watch_interval, [this] { return stop_; })) return;
    }
    share_check_reachability(*this);
  }
}

std::unique_ptr<ShareRegistry> make_share_registry(const std::string& data_folder, ShareRegistryOptions options) {
  auto reg = std::make_unique<ShareRegistry>(data_folder, std::move(options));
  (void)reg->start_threads();  // tried again by the first command
  return reg;
}

ShareRegistry& share_registry(const std::string& qo_folder, ShareAccessTablesPtr access,
                              LoopbackCallerCheck loopback_caller) {
  // The first call creates the registry, and the arguments of later calls have no effect. The
  // pointer is released and not deleted, so the destructor does not run at exit and references
  // stay valid for the whole process.
  static ShareRegistry* reg = [&] {
    ShareRegistryOptions options;
    options.server.access = std::move(access);
    options.server.loopback_caller = std::move(loopback_caller);
    return make_share_registry(qo_folder, std::move(options)).release();
  }();
  return *reg;
}

void share_check_reachability(ShareRegistry& reg) {
  // Paths are copied so that the slow part, listing folders and mounting, runs without reg.mu. A
  // share may be removed meanwhile; its path is then still tested once.
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lk(reg.mu);
    for (const auto& s : reg.shares) paths.push_back(s.path);
  }
  for (const std::string& path : paths) {
    const std::string local = share_local_folder(reg.data_folder, path);
    bool reachable = folder_listable(local);
    if (!reachable && is_nas_path(path)) {
      // The silent mount is dropped before attaching again. The share counts as unreachable only
      // if the fresh mount cannot be listed either.
      smb_cancel_connection(reg.data_folder, unc_root(path));
      share_attach_stored(reg.data_folder, path);
      reachable = folder_listable(local);
    }
    std::optional<bool> before;
    {
      std::lock_guard<std::mutex> lk(reg.status_mu);
      auto it = reg.reachability.find(path);
      if (it != reg.reachability.end()) before = it->second;
      reg.reachability[path] = reachable;
    }
    // An empty optional differs from both true and false, so the first pass logs each share and
    // later passes log changes alone.
    if (before != reachable) talk_log("share: " + path + " is " + (reachable ? "reachable" : "unreachable"));
  }
  // A local folder that was missing at start is served from the pass that finds it.
  std::lock_guard<std::mutex> lk(reg.mu);
  bool unpinned = false;
  for (const auto& s : reg.shares)
    if (!is_nas_path(s.path) && !reg.pins.count(s.path)) unpinned = true;
  // Publishing again is needed only while a local share has no pin. The file is rewritten just
  // when a record gained its identity, not on every pass.
  if (unpinned && publish_locked(reg))
    if (auto st = save_shares_locked(reg); !st) talk_log("share: " + st.error());
}

Status share_register(ShareRegistry& reg, const ShareRegisterArgs& args) {
  if (auto st = reg.start_threads(); !st) return st;
  // The trimmed path is what gets stored and compared from here on.
  std::string path(trim_unicode_space(args.path));
  if (path.empty()) return fail("shared folder path is empty");
  if (auto why = path_refusal(path)) return fail(*why);
  // A path of one byte can only be "/" here, as path_refusal turns away every other single
  // character.
  if (path.size() == 1) {
    if (!is_dir(path)) return fail("not a folder: " + path);
  } else if (is_nas_path(path)) {
    std::string root = unc_root(path);
    AttachResult r = share_attach(reg.data_folder, root, args.user, args.pass);
    if (r.outcome != AttachOutcome::Attached) return fail(attach_error_text(r));
    // Stored after the account has worked, so a mistyped one does not replace a good one. A
    // registration without a user leaves the stored account untouched.
    if (!args.user.empty()) store_share_credentials(reg.data_folder, root, args.user, args.pass);
    if (!is_dir(share_local_folder(reg.data_folder, path))) return fail("not a folder: " + path);
  } else if (drive_like(path)) {
    return fail("drive_letter_not_visible");  // no drive letters on this system
  } else if (!is_dir(path)) {
    return fail("not a folder: " + path);
  }
  // Every value other than "app" counts as "user".
  std::string origin = args.origin == "app" ? "app" : "user";
  {
    // Attaching and the folder checks are done by now, so a slow server does not hold up the
    // registry.
    std::lock_guard<std::mutex> lk(reg.mu);
    std::vector<ShareEntry> before = reg.shares;
    std::vector<ShareEntry> kept;
    for (const auto& s : reg.shares) {
      if (s.path != path) {
        // The old record of this path is left out and the new one goes to the end, which can
        // change names. With /a/docs and /b/docs served as "docs" and "docs-2", registering
        // /a/docs again makes /b/docs "docs" and /a/docs "docs-2".
        kept.push_back(s);
      } else if (origin == "app" && s.origin == "user") {
        origin = "user";  // the app never turns a user's share into an app share
      }
    }
    ShareEntry entry{path, origin, {"account"}, "", "", 0, 0};
    // Registering again takes the folder the path leads to now, and keeps which folder it is.
    reg.pins.erase(path);
    // Cleared so that a refusal after this registration is logged anew.
    reg.refused_roots.erase(path);
    if (!is_nas_path(path))
      if (auto pin = pin_folder(path)) {
        // Only the record is filled here. publish_locked finds no pin for the path and makes one
        // from these values, after checking that they still fit the folder.
        entry.folder = pin->folder;
        entry.device = static_cast<uint64_t>(pin->id.dev);
        entry.inode = static_cast<uint64_t>(pin->id.ino);
      }
    kept.push_back(std::move(entry));
    reg.shares = std::move(kept);
    if (auto st = commit_change_locked(reg, std::move(before)); !st) return st;
  }
  talk_log("share: serving " + path + " over WebDAV");
  return {};
}

std::vector<ShareFolderRow> share_list(ShareRegistry& reg) {
  (void)reg.start_threads();  // the list is answered either way
  std::vector<ShareFolderRow> rows;
  std::lock_guard<std::mutex> lk(reg.mu);
  // Taken while reg.mu is held. Code that needs both has to keep this order; the reachability
  // check takes status_mu by itself and lets go of it before asking for reg.mu.
  std::lock_guard<std::mutex> slk(reg.status_mu);
  std::vector<std::string> given;
  for (const ShareEntry& s : reg.shares) {
    ShareFolderRow row;
    row.path = s.path;
    row.origin = s.origin;
    row.peers = s.peers;
    row.listen = "9800";
    auto it = reg.reachability.find(s.path);
    // A share that has not been tested yet counts as online.
    row.online = it == reg.reachability.end() || it->second;
    // Files are counted for shares that answer, so the list does not walk a folder known to be
    // unreachable. The count runs with both locks held.
    row.files = row.online ? share_count_files(share_local_folder(reg.data_folder, s.path)) : 0;
    row.name = unique_share_name(given, share_base_name(s.path));
    rows.push_back(std::move(row));
  }
  return rows;
}

Status share_remove(ShareRegistry& reg, const std::string& path) {
  if (auto st = reg.start_threads(); !st) return st;
  {
    std::lock_guard<std::mutex> lk(reg.mu);
    std::vector<ShareEntry> before = reg.shares;
    std::vector<ShareEntry> kept;
    // Compared byte for byte without trimming, so callers pass the path as share_list gives it.
    for (const auto& s : reg.shares)
      if (s.path != path) kept.push_back(s);
    if (kept.size() == reg.shares.size()) return fail("no such shared folder");
    reg.shares = std::move(kept);
    if (auto st = commit_change_locked(reg, std::move(before)); !st) return st;
    // Dropped after the save has worked. On a failed save the share stays in the list and needs
    // its pin to go on being served.
    reg.pins.erase(path);
    reg.refused_roots.erase(path);
    // The NAS account goes with the last share of its root.
    if (is_nas_path(path)) {
      // Compared in lower case, as the accounts are keyed: a share left under "\\NAS\docs" keeps
      // the account of "\\nas\docs". The removed share is already out of reg.shares and does not
      // count.
      std::string root = unicode_lower(unc_root(path));
      bool root_used = false;
      for (const auto& s : reg.shares)
        if (is_nas_path(s.path) && unicode_lower(unc_root(s.path)) == root) root_used = true;
      if (!root_used) forget_share_credentials(reg.data_folder, root);
    }
  }
  talk_log("share: stopped sharing " + path);
  return {};
}

void share_restore_all(ShareRegistry& reg) {
  (void)reg.start_threads();  // the list is restored either way
  const std::string file = shares_file(reg);
  Result<std::string> text = read_file(file);
  // No list could be read, so the registry stays as it is and the file is not touched.
  if (!text) return;
  std::optional<std::vector<ShareEntry>> loaded = load_shares(*text);
  if (!loaded) {
    // Kept aside so that the next save does not destroy what may still be mended by hand.
    std::string aside = file + ".unreadable-" + std::to_string(static_cast<long long>(time(nullptr)));
    if (rename(file.c_str(), aside.c_str()) == 0)
      talk_log("share: " + std::string(kSharesFile) + " is unreadable, kept as " + aside);
    else
      talk_log("share: " + std::string(kSharesFile) +
               " is unreadable and could not be kept aside: " + errno_text(errno));
    return;
  }
  bool changed = false;
  // Collects whether anything in the loaded list was altered, so that all repairs end in a single
  // save below.
  changed = drop_unservable(*loaded);
  const std::vector<std::string> account{"account"};
  for (ShareEntry& s : *loaded) {
    if (s.peers != account) {
      s.peers = account;
      changed = true;
    }
    if (s.origin == "legacy") {
      // The origin is settled once from the folder's signs and then saved, so later starts do not
      // judge it again.
      s.origin = legacy_is_app(s.path) ? "app" : "user";
      changed = true;
    }
  }
  std::lock_guard<std::mutex> lk(reg.mu);
  for (ShareEntry& s : *loaded) {
    talk_log("share: restoring " + s.path);
    // NAS roots are attached before the list is published; for a local path this returns at once.
    // A failed attach is logged and the share stays in the list, where the watch thread tries it
    // again.
    share_attach_stored(reg.data_folder, s.path);
    reg.shares.push_back(std::move(s));
  }
  // The restoring flag lets a record without an identity take the folder its path leads to even
  // through a link. No other caller passes it.
  if (publish_locked(reg, true)) changed = true;
  if (changed)
    if (auto st = save_shares_locked(reg); !st) talk_log("share: " + st.error());
}

void share_server_stop(ShareRegistry& reg) {
  std::lock_guard<std::mutex> lk(reg.served->mu);
  // Empties only the served list. The registered shares and shares.json stay, and the next
  // publish_locked fills the served list again.
  reg.served->list.clear();
}

}  // namespace torvane::talk
