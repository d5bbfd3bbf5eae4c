/*
 * Decides which files under a root need a backup. scan_root walks the whole tree without following
 * links and queues regular, non-empty files that the index does not hold with the same size and
 * time. pending_file_for_path applies the same kind of rules to a single path, so a rule changed
 * in one has to be changed in the other. What was left out is added to the caller's counters and
 * DeniedFolders, from which the two message functions make the text for the user.
 */
#include "service/src/backup/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "common/text_util.h"
#include "common/unique_fd.h"
#include "talk/src/unicode_text.h"

namespace torvane::service {

namespace {

using talk::ascii_iequal;

// Compared with the whole name at any depth, without regard to ASCII case, for files and folders
// alike.
constexpr std::string_view kBuiltinExcludes[] = {"node_modules",
                                                 "target",
                                                 "build",
                                                 ".git",
                                                 ".svn",
                                                 "__pycache__",
                                                 ".gradle",
                                                 ".venv",
                                                 "venv",
                                                 "Thumbs.db",
                                                 ".DS_Store",
                                                 "desktop.ini",
                                                 "$RECYCLE.BIN",
                                                 "System Volume Information",
                                                 "backup_index.jsonl",
                                                 "backup_index.jsonl.tmp",
                                                 "vesk_service.log"};

// These count only directly below a volume root; a folder "Library" further down is backed up.
constexpr std::string_view kVolumeRootNames[] = {"Windows", "Windows.old", "Program Files", "Program Files (x86)",
                                                 "ProgramData", "Recovery", "$WinREAgent", "$SysReset", "Config.Msi",
                                                 "PerfLogs", "MSOCache", "System Volume Information", "$RECYCLE.BIN",
                                                 "pagefile.sys", "hiberfil.sys", "swapfile.sys", "System", "Library",
                                                 "private", "cores", ".Spotlight-V100", ".fseventsd", ".TemporaryItems",
                                                 ".Trashes", ".DocumentRevisions-V100",
                                                 // every file system's own folder
                                                 "lost+found"};

// The system's own folders of "/", the counterpart of the Windows folder of a system drive.
constexpr std::string_view kSystemRootNames[] = {"bin",  "boot", "dev",  "etc",  "lib", "lib32", "lib64", "libx32",
                                                 "proc", "run",  "sbin", "snap", "sys", "tmp",   "usr",   "var"};

bool ends_with(std::string_view s, std::string_view t) {
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The name is lowered first, so "Report.TMP" matches like "report.tmp".
bool temp_pattern(std::string_view name) {
  if (name.size() < 2) return false;
  std::string l = talk::ascii_lower(name);
  for (std::string_view suf : {".tmp", ".temp", ".crdownload", ".part", ".partial"})
    if (ends_with(l, suf)) return true;
  return l.starts_with("~$") || l.starts_with(".~lock.");
}

bool ascii_only(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The volume names ignore ASCII case but the system names do not: below "/" the folder "bin" is
// left out and "Bin" is kept. For "/" both lists apply.
bool system_name(std::string_view name, bool volume_root, bool system_root) {
  if (volume_root)
    for (std::string_view n : kVolumeRootNames)
      if (ascii_iequal(name, n)) return true;
  if (system_root)
    for (std::string_view n : kSystemRootNames)
      if (name == n) return true;
  return false;
}

// Ignores doubled and trailing slashes, so "/a/b/" equals "/a//b".
bool same_components(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// True for "/" and spellings such as "//" or "/."; an empty path has no components either, hence
// the second test.
bool is_system_root(const std::string& path) { return path_components(path).empty() && path.starts_with("/"); }

// The normalised text under which names of one folder could meet on the target.
std::string clash_form(std::string_view raw) { return talk::nfc(name_text(raw)); }

struct Entry {
  std::string name;
  unsigned char type;
  bool clash = false;
};

// Marks the names of one folder whose normalised texts are equal. Names that are all ASCII
// are their own normal form and distinct already, so plain folders cost nothing here.
void mark_clashes(std::vector<Entry>& entries) {
  bool any = false;
  for (const Entry& e : entries)
    if (!ascii_only(e.name)) any = true;
  if (!any) return;
  // Maps each normalised text to the first entry that had it, so both sides of a clash get marked
  // and neither is picked over the other. ASCII names take part as well, since a non-ASCII name
  // can normalise to one: the Kelvin sign becomes a plain K.
  std::unordered_map<std::string, size_t> first;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto [it, fresh] = first.emplace(clash_form(entries[i].name), i);
    if (!fresh) {
      entries[i].clash = true;
      entries[it->second].clash = true;
    }
  }
}

bool denied_errno(int err) { return err == EACCES || err == EPERM; }

}  // namespace

std::string name_text(std::string_view raw) {
  if (utf8_valid(raw)) return std::string(raw);
  return utf8_lossy(raw);
}

// Drops empty parts and "." but keeps "..": "/home//a/./b" gives home, a and b. The views point
// into the caller's text, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// Cuts to whole milliseconds: 12 s and 345678901 ns give 12345. Both ways of finding files use it,
// so their times compare equal in the index. Times before 1970 become 0.
int64_t mtime_ms(int64_t sec, int64_t nsec) {
  if (sec < 0) return 0;
  return sec * 1000 + nsec / 1000000;
}

bool is_excluded_name(std::string_view name, const std::vector<std::string>& excludes) {
  for (std::string_view n : kBuiltinExcludes)
    if (ascii_iequal(name, n)) return true;
  for (const std::string& x : excludes)
    if (ascii_iequal(name, x)) return true;
  return temp_pattern(name);
}

bool is_volume_root(const std::string& path) {
  auto comps = path_components(path);
  // Answered without touching the disk, as is "/Volumes/name" below.
  if (comps.empty()) return true;
  if (comps.size() == 2 && comps[0] == "Volumes" && path.starts_with("/")) return true;
  // A mount point: another device than its parent, or its own parent.
  struct stat self {
  }, parent{};
  // stat follows links, so a linked root is judged by the folder it leads to. If it cannot be
  // read, it counts as an ordinary folder.
  if (::stat(path.c_str(), &self) != 0) return false;
  std::string up = path + "/..";
  if (::stat(up.c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

std::string long_path(const std::string& path) { return path; }

// Stops early when `interrupt` is set or `max_queued` files are found, and then returns what it
// has, so the list may cover just part of the tree. The counters and `denied` are added to, never
// reset.
std::vector<PendingFile> scan_root(const ScanRoot& root, const UploadIndex& index, size_t max_queued, size_t max_depth,
                                   ScanCounters& counters, const std::atomic<bool>& interrupt, DeniedFolders& denied) {
  const bool volume = is_volume_root(root.path);
  const bool system = is_system_root(root.path);
  struct Item {
    std::string dir, rel;
    size_t depth;
  };
  // An explicit stack instead of recursion, so deep trees do not use up the thread's stack. The
  // folder pushed last is visited first.
  std::vector<Item> stack{{root.path, "", 0}};
  std::vector<PendingFile> out;
  std::vector<Entry> entries;
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (interrupt.load()) break;
    // The root has depth 0. Files directly in a folder at max_depth are still taken, its
    // subfolders are not.
    if (item.depth > max_depth) continue;
    // The root may itself be a link the user chose; nothing below it is followed.
    UniqueFd opened(::open(long_path(item.dir).c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC | (item.depth ? O_NOFOLLOW : 0)));
    DIR* d = opened ? ::fdopendir(opened.get()) : nullptr;
    if (!d) {
      // Saved first, because closing the descriptor may change errno.
      int err = errno;
      opened.reset();
      counters.skipped++;
      if (denied_errno(err)) {
        denied.denied_count++;
        if (!denied.first_path) denied.first_path = item.dir;
        if (same_components(item.dir, root.path)) denied.root_denied = true;
      }
      continue;
    }
    const int fd = opened.release();  // the DIR owns it now
    struct stat dir_st {};
    bool have_dev = ::fstat(fd, &dir_st) == 0;
    // The whole folder is read before any entry is handled, since a clash shows only when all
    // names are known.
    entries.clear();
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      entries.push_back({std::string(n), e->d_type});
    }
    mark_clashes(entries);
    for (const Entry& e : entries) {
      // Tested before each entry, so a large folder cannot run past the limit or hold up an
      // interrupt for long.
      if (interrupt.load() || out.size() >= max_queued) {
        ::closedir(d);
        return out;
      }
      std::string text = name_text(e.name);
      // Comes before the clash test, so an excluded name is not reported as a clash.
      if (is_excluded_name(text, root.excludes)) {
        counters.skipped++;
        continue;
      }
      if (item.depth == 0 && system_name(text, volume, system)) {
        counters.skipped++;
        continue;
      }
      // `rel` is made of the cleaned text and serves the index and the messages; `child` below
      // keeps the raw bytes, without which the file could not be opened.
      std::string rel = item.rel.empty() ? text : item.rel + "/" + text;
      if (e.clash) {
        counters.skipped++;
        denied.clash_count++;
        if (!denied.first_clash) denied.first_clash = rel;
        continue;
      }
      // Saves the fstatat call when the type is known; links on file systems that report no type
      // are caught below.
      if (e.type == DT_LNK) {
        counters.skipped++;
        continue;
      }
      struct stat st {};
      // An entry that vanished after the listing is passed over without being counted.
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        counters.skipped++;
        continue;
      }
      std::string child = item.dir == "/" ? "/" + e.name : item.dir + "/" + e.name;
      if (S_ISDIR(st.st_mode)) {
        if (ascii_iequal(text, ".talk")) {
          denied.talk_skipped++;
          counters.skipped++;
        } else if (have_dev && st.st_dev != dir_st.st_dev) {
          counters.skipped++;  // a mount point
        } else {
          stack.push_back({std::move(child), std::move(rel), item.depth + 1});
        }
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // devices, pipes and sockets are not files to back up
      counters.scanned++;
      uint64_t size = static_cast<uint64_t>(st.st_size);
      int64_t mt = mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      // A change of size or time makes a file count as new. Empty files are never queued.
      if (size == 0 || index_contains(index, root.id, rel, size, mt)) {
        counters.skipped++;
        continue;
      }
      counters.queued++;
      out.push_back({std::move(child), std::move(rel), size, mt, root.path});
    }
    ::closedir(d);
  }
  return out;
}

// Returns nothing when the path is outside the root, excluded, unreadable, not a regular file,
// empty or already in the index. The caller is not told which of these it was.
std::optional<PendingFile> pending_file_for_path(const ScanRoot& root, const std::string& path,
                                                 const UploadIndex& index) {
  auto rc = path_components(root.path);
  auto pc = path_components(path);
  // The root itself is not a file below it. Comparing whole components keeps "/home/ab" out of the
  // root "/home/a".
  if (pc.size() <= rc.size()) return std::nullopt;
  for (size_t i = 0; i < rc.size(); ++i)
    if (rc[i] != pc[i]) return std::nullopt;
  // For the root "/data/docs" and the path "/data/docs/a/b.txt" this holds a and b.txt, and `rel`
  // becomes "a/b.txt".
  std::vector<std::string_view> raw(pc.begin() + static_cast<std::ptrdiff_t>(rc.size()), pc.end());
  std::string rel;
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string text = name_text(raw[i]);
    if (is_excluded_name(text, root.excludes)) return std::nullopt;
    // The last part is let through, because scan_root leaves out ".talk" only as a folder.
    if (i + 1 < raw.size() && ascii_iequal(text, ".talk")) return std::nullopt;
    // The first part below the root corresponds to depth 0 in scan_root.
    if (i == 0 && system_name(text, is_volume_root(root.path), is_system_root(root.path))) return std::nullopt;
    if (!rel.empty()) rel += '/';
    rel += text;
  }
  // Walk down from the root without following links: every folder a real folder of the
  // root's file system, the last a regular file; a name that clashes with another is left
  // to the full scan, which reports it.
  UniqueFd dir(::open(long_path(root.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::nullopt;
  dev_t dev = st.st_dev;
  std::optional<PendingFile> out;
  // `out` is set only at the very end, so each break means that there is nothing to back up. Every
  // step works from the open descriptor of the folder above, so a folder renamed meanwhile cannot
  // lead the walk elsewhere.
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string name(raw[i]);
    if (!ascii_only(name)) {
      // closedir closes the descriptor it was given, and `dir` is still needed below, so the
      // listing gets a duplicate. The two share one read position, which is fine as each folder is
      // listed at most once.
      UniqueFd listed(::dup(dir.get()));
      DIR* d = listed ? ::fdopendir(listed.get()) : nullptr;
      if (!d) break;
      (void)listed.release();  // the DIR owns it now
      std::string mine = clash_form(name);
      bool clash = false;
      while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == ".." || n == name) continue;
        // An ASCII name is its own normal form and needs no conversion.
        if (ascii_only(n) ? n == mine : clash_form(n) == mine) clash = true;
      }
      ::closedir(d);
      if (clash) break;
    }
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    bool last = i + 1 == raw.size();
    if (!last) {
      if (!S_ISDIR(st.st_mode) || st.st_dev != dev) break;
      // O_NOFOLLOW is needed despite the check above, since the folder could be replaced by a link
      // in between.
      UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) break;
      dir = std::move(next);
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0) break;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    int64_t mt = mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (index_contains(index, root.id, rel, size, mt)) break;
    out = PendingFile{path, rel, size, mt, root.path};
  }
  return out;
}

std::optional<std::string> permission_denied_message(const DeniedFolders& d) {
  if (d.denied_count == 0) return std::nullopt;
  std::string first = d.first_path.value_or("");
  // A refused root takes precedence over the count, as nothing below it could be read.
  if (d.root_denied) return "권한 거부 — 이 폴더를 열 수 없습니다: " + first;
  return "권한 거부 — 하위 폴더 " + std::to_string(d.denied_count) + "곳을 건너뛰었습니다: " + first;
}

std::optional<std::string> name_clash_message(const DeniedFolders& d) {
  // The count is of names, not pairs: two files that clash with each other give 2.
  if (d.clash_count == 0) return std::nullopt;
  return "이름 겹침 — 정규화하면 같은 이름 " + std::to_string(d.clash_count) +
         "개를 건너뛰었습니다: " + d.first_clash.value_or("");
}

}  // namespace torvane::service
