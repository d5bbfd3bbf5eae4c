/*
 * Keeps deletion markers for jobs as small files named after the job id. Deleting a room finds its
 * jobs through the thread named in their order.md and writes a marker for each. Separate passes
 * remove the job entries that markers name and unlink markers by the age recorded in their text.
 * The path filter looks up the same markers, so a deleted job is left alone for as long as its
 * marker stands.
 */
#include "talk/src/tombstones.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/fs_util.h"
#include "common/text_util.h"
#include "talk/src/frontmatter.h"
#include "talk/src/job_documents.h"
#include "talk/src/sync_files.h"
#include "talk/src/talk_log.h"
#include "talk/src/timeutil.h"

namespace torvane::talk {

namespace {

constexpr std::string_view kTombstones = ".tombstones";

bool exists(const std::string& path) {
  struct stat st {};
  // lstat counts a dangling symbolic link as present; a failure of any kind reads as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string tombstone_dir(const std::string& jobs) { return jobs + "/.tombstones"; }

IoResult<bool> write_tombstone(const std::string& jobs, std::string_view id, std::string_view why) {
  if (!is_job_id(id)) return false;
  std::string path = tombstone_dir(jobs) + "/" + std::string(id);
  // An existing tombstone keeps its first deleted_at, so repeating a deletion does not put off its
  // expiry.
  if (exists(path)) return false;
  if (auto st = make_dirs(tombstone_dir(jobs)); !st) return io_error(IoErrorKind::Other, st.error());
  std::string text = "deleted_at: " + std::to_string(now_unix_secs()) + "\nwhy: " + std::string(why) + "\n";
  if (auto e = atomic_write(path, text); !e) return e.error();
  return true;
}

bool is_tombstoned(const std::string& jobs, std::string_view name) {
  // An empty name would resolve to the tombstone folder itself and match whenever that folder
  // exists.
  if (name.empty() || name == kTombstones) return false;
  return exists(tombstone_dir(jobs) + "/" + std::string(name));
}

std::vector<std::string> jobs_of_room(const std::string& jobs, std::string_view thread) {
  std::vector<std::string> out;
  if (thread.empty()) return out;
  DIR* d = ::opendir(jobs.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!is_job_id(name)) continue;
    struct stat st {};
    if (::stat((jobs + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto text = read_file(jobs + "/" + name + "/order.md");
    if (!text || !utf8_valid(*text)) continue;
    auto fm = parse_front_matter(*text);
    if (!fm) continue;
    if (fm->front_text("thread") == std::optional<std::string>(std::string(thread))) out.push_back(std::move(name));
  }
  ::closedir(d);
  // readdir promises no order, so sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> publish_room_tombstones(const TalkConfig& config, std::string_view thread) {
  std::vector<std::string> kept;
  if (config.role == TalkRole::Peripheral) return kept;
  std::string jobs = jobs_dir(config.root);
  for (const std::string& id : jobs_of_room(jobs, thread)) {
    // A failed write is logged and the loop goes on, so one bad job does not hold up the rest. Ids
    // that already had a tombstone are left out of the result.
    auto r = write_tombstone(jobs, id, "room deleted: " + std::string(thread));
    if (!r)
      talk_log(id + ": tombstone 발행 실패: " + r.error().message);
    else if (*r)
      kept.push_back(id);
  }
  if (!kept.empty())
    talk_log("방 " + std::string(thread) + " 삭제 — tombstone " + std::to_string(kept.size()) + "건 발행");
  return kept;
}

std::vector<std::string> list_tombstones(const std::string& jobs) {
  std::vector<std::string> out;
  DIR* d = ::opendir(tombstone_dir(jobs).c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || !utf8_valid(n)) continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> apply_tombstones(const std::string& jobs) {
  std::vector<std::string> kept;
  for (const std::string& name : list_tombstones(jobs)) {
    // Only job folders are ever deleted by name, whatever a received tombstone is called.
    if (!is_job_id(name)) continue;
    std::string target = jobs + "/" + name;
    struct stat st {};
    // lstat does not follow a symbolic link, so a linked job loses only the link and not the
    // folder it points to. Jobs already gone are skipped and not reported again.
    if (::lstat(target.c_str(), &st) != 0) continue;
    std::error_code ec;
    if (S_ISDIR(st.st_mode))
      std::filesystem::remove_all(target, ec);
    else
      std::filesystem::remove(target, ec);
    // The tombstone stays either way, so a failed removal is tried again on the next call.
    if (ec)
      talk_log("tombstone: " + name + " 적용 실패: " + ec.message());
    else
      kept.push_back(name);
  }
  return kept;
}

uint64_t expire_tombstones(const std::string& jobs, uint64_t now, uint64_t max_age) {
  uint64_t count = 0;
  for (const std::string& name : list_tombstones(jobs)) {
    std::string path = tombstone_dir(jobs) + "/" + name;
    auto text = read_file(path);
    if (!text || !utf8_valid(*text)) continue;
    std::optional<uint64_t> at;
    bool found = false;
    size_t pos = 0;
    while (pos <= text->size() && !found) {
      size_t nl = text->find('\n', pos);
      std::string_view line(text->data() + pos, (nl == std::string::npos ? text->size() : nl) - pos);
      // After the last line pos must pass size, because stopping at size would keep the loop
      // condition true forever.
      pos = nl == std::string::npos ? text->size() + 1 : nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.substr(0, 11) != "deleted_at:") continue;
      // Only the first such line counts; if its number does not parse, the tombstone is kept.
      found = true;
      at = parse_unsigned_decimal(trim_unicode_space(line.substr(11)));
    }
    if (!at) continue;
    // A stamp ahead of our clock counts as age 0, since the unsigned subtraction would wrap to a
    // huge age and expire it at once. With max_age 7776000, a stamp exactly that old goes and one
    // a second younger stays.
    uint64_t age = *at > now ? 0 : now - *at;
    if (age < max_age) continue;
    if (::unlink(path.c_str()) == 0) ++count;
  }
  return count;
}

bool is_reserved_talk_entry(const std::string& jobs, const std::string& archive, bool central, std::string_view path) {
  size_t slash = path.find('/');
  // Without a slash, substr gets npos and job is the whole path.
  std::string_view job = path.substr(0, slash);
  if (job.empty()) return false;
  if (job == kTombstones) {
    std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash + 1);
    if (!is_job_id(rest)) return true;
  } else if (!is_job_id(job)) {
    return true;  // a file directly in the jobs folder is judged by its own name
  }
  // For a tombstone's own path job is still ".tombstones", which is_tombstoned answers with false,
  // so a deletion's marker is not blocked by itself.
  if (is_tombstoned(jobs, job)) return true;
  if (central && exists(archive + "/" + std::string(job))) return true;
  return false;
}

}  // namespace torvane::talk
