/*
 * Answers questions about a job store by reading its folders: which jobs exist, whether one waits
 * for a device, what path the next document takes, and what a project status shows. load_job_view
 * runs the separate readers and keeps their outcome in a JobView; the overloads that take a view,
 * build_job_item among them, then work from memory, while the folder overloads of the waiting
 * rules go back to the disk. Folders that cannot be opened here read as empty and unparsable
 * follow-ups and results are skipped, but a bad order keeps its error text in the view.
 */
#include "talk/src/job_queries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/fs_util.h"
#include "common/text_util.h"
#include "talk/src/job_cache.h"
#include "talk/src/timeutil.h"

namespace torvane::talk {

namespace {

// A bare ".md" does not qualify, so the stem that scan_results cuts off is never empty.
bool has_md_extension(std::string_view name) { return name.size() > 3 && name.substr(name.size() - 3) == ".md"; }

// The type in the entry settles most cases without a system call. Links and file systems that
// report DT_UNKNOWN need stat, which follows links: a link to a folder counts, a dangling one does
// not.
bool is_dir_entry(const std::string& folder, const struct dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::stat((folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat so that a dangling link still counts as a taken name.
bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Number of ".md" entries (files and folders alike); nullopt when the folder cannot be listed.
std::optional<uint64_t> count_md_entries(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  uint64_t n = 0;
  while (struct dirent* e = ::readdir(d))
    if (has_md_extension(e->d_name)) ++n;
  ::closedir(d);
  return n;
}

// Four digits are a minimum width: 7 gives 0007.md and 12345 gives 12345.md, which no longer sorts
// after 9999.md as text.
std::string numbered_name(uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04llu.md", static_cast<unsigned long long>(n));
  return buf;
}

// Starts at the entry count plus one and steps past taken names: with 0001 and 0003 the count is
// 2, 0003 is taken, and 0004 is returned. Nothing is reserved, so the path stays the same until a
// file is written there.
std::string next_numbered_path(const std::string& folder) {
  uint64_t n = count_md_entries(folder).value_or(0) + 1;
  // A gap below the count (0001 and 0003 only) must not make us reuse a taken number.
  while (entry_exists(folder + "/" + numbered_name(n))) ++n;
  return folder + "/" + numbered_name(n);
}

// The lines are views into `text`, which must outlive them. Text ending in a newline yields a
// final empty line, and empty text yields one empty line. A "\r" is removed only in front of a
// newline.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) return lines;
    pos = nl + 1;
  }
}

// The body without its "#" lines, trimmed.
std::string body_without_headings(std::string_view body) {
  std::string out;
  bool first = true;
  for (std::string_view line : split_lines(body)) {
    std::string_view t = trim_unicode_space(line);
    // The test is on the trimmed line, so indented headings go too, while kept lines are appended
    // untrimmed to preserve their indentation.
    if (!t.empty() && t.front() == '#') continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return std::string(trim_unicode_space(out));
}

// Reads the length from the lead byte alone, so `i` must be at the start of a character. The clamp
// keeps a sequence cut off at the end from reaching past the string.
size_t utf8_len_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - i);
}

// Cuts the first text line after its first sentence mark, or after 80 code points with an ellipsis
// added. "Fix it. Then test" becomes "Fix it."; the mark needs no space after it, so "Use v1.2"
// becomes "Use v1.".
std::string make_title(std::string_view body) {
  std::string line = first_text_line(body);
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < line.size();) {
    size_t n = utf8_len_at(line, i);
    std::string_view ch(line.data() + i, n);
    out += ch;
    i += n;
    if (ch == "." || ch == "!" || ch == "?" || ch == "\u3002" || ch == "\uFF01" || ch == "\uFF1F") break;
    if (++chars == 80) {
      out += "\u2026";
      break;
    }
  }
  return std::string(trim_unicode_space(out));
}

// "All" is resolved against the current peers, so a changed peer list also changes whom an older
// job waits for.
std::vector<std::string> job_targets(const TalkOrder& order, const TalkConfig& config) {
  return order.to_all ? config.peers : order.to;
}

// Stability matters to callers: among equal stamps, build_job_item keeps follow-ups ahead of
// results because it adds them first.
template <class T>
void stable_sort_by_ts(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.ts < b.ts; });
}

}  // namespace

std::vector<JobFolder> list_job_folders(const std::string& folder) {
  std::vector<JobFolder> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    if (!is_job_id(e->d_name) || !is_dir_entry(folder, e)) continue;
    out.push_back(JobFolder{e->d_name, folder + "/" + e->d_name});
  }
  ::closedir(d);
  // readdir promises no order; build_talk_status relies on this one when it walks the lists
  // backwards.
  std::sort(out.begin(), out.end(), [](const JobFolder& a, const JobFolder& b) { return a.id < b.id; });
  return out;
}

Result<TalkOrder> read_order(const JobFolder& job) {
  std::string path = job.path + "/order.md";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("reading " + path + ": " + errno_text(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail("reading " + path + ": " + errno_text(err));
    }
    if (r == 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  // Checked on the whole text, since a character may straddle two 8192-byte reads.
  if (!utf8_valid(text)) return fail("reading " + path + ": stream did not contain valid UTF-8");
  return parse_order(text);
}

std::vector<std::pair<std::string, std::string>> read_sorted_documents(const std::string& folder,
                                                                       uint64_t* md_entries) {
  auto docs = read_markdown_files(folder, md_entries);
  std::sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return docs;
}

std::vector<TalkFollowup> read_followups(const JobFolder& job) {
  std::vector<TalkFollowup> out;
  for (auto& [path, text] : read_sorted_documents(job.path + "/followup")) {
    // A file that fails to parse adds nothing here, though count_md_entries still counts it.
    if (auto f = parse_followup(text)) out.push_back(std::move(*f));
  }
  stable_sort_by_ts(out);
  return out;
}

namespace {

// One listing of results/: the parsed results and, when asked, the per-device name counts.
std::vector<TalkResult> scan_results(const JobFolder& job, std::vector<DroppedResult>* dropped,
                                     std::map<std::string, uint64_t>* counts) {
  std::vector<TalkResult> out;
  std::string folder = job.path + "/results";
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  // `owner` is the folder name or file stem the text was found under. A result naming another
  // device is kept out, so it cannot pass as that device's answer.
  auto take = [&](std::string_view text, const std::string& owner) {
    auto r = parse_result(text);
    if (!r) return;
    TalkResult* ok = &*r;
    if (ok->device != owner) {
      if (dropped) dropped->push_back(DroppedResult{owner, ok->device});
      return;
    }
    out.push_back(std::move(*ok));
  };
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool md = has_md_extension(name);
    // Counted by name before the type or content is known, to agree with results_by_device. For
    // device a, a.md plus a/0001.md and a/0002.md make 3, in whichever order the listing returns
    // them.
    if (md && counts) ++(*counts)[name.substr(0, name.size() - 3)];
    if (is_dir_entry(folder, e)) {
      uint64_t entries = 0;
      auto docs = read_sorted_documents(folder + "/" + name, &entries);
      if (counts) (*counts)[name] += entries;  // every ".md" entry counts, parsed or not
      for (auto& [path, text] : docs) take(text, name);
    } else if (md) {
      auto text = read_file(folder + "/" + name);
      if (text && utf8_valid(*text)) take(*text, name.substr(0, name.size() - 3));
    }
  }
  ::closedir(d);
  stable_sort_by_ts(out);
  return out;
}

}  // namespace

std::vector<TalkResult> read_results(const JobFolder& job, std::vector<DroppedResult>* dropped) {
  return scan_results(job, dropped, nullptr);
}

// An unreadable or unparsable result still counts as filed here, although read_results leaves it
// out.
uint64_t results_by_device(const JobFolder& job, const std::string& device) {
  std::string base = job.path + "/results/" + device;
  return (entry_exists(base + ".md") ? 1 : 0) + count_md_entries(base).value_or(0);
}

// Each filed result needs one more follow-up before the device is asked again: with one result, no
// follow-up means false and one means true. Follow-ups count whoever wrote them.
bool awaits_answer(const JobFolder& job, const std::string& device) {
  uint64_t results = results_by_device(job, device);
  if (results == 0) return true;
  // Fewer follow-up files than results can never parse into enough follow-ups.
  if (count_md_entries(job.path + "/followup").value_or(0) < results) return false;
  // The file count was only an upper bound, so the files are now parsed to get the real number.
  return read_followups(job).size() >= results;
}

bool addressed_to(const TalkOrder& order, const std::string& device) {
  return order.to_all || std::find(order.to.begin(), order.to.end(), device) != order.to.end();
}

bool deadline_passed(const JobFolder& job, const TalkOrder& order, uint64_t now) {
  if (!order.deadline) return false;
  // The deadline is relative to the stamp in the folder name; an id without a stamp therefore
  // never expires.
  auto stamp = parse_job_stamp(job.id);
  if (!stamp) return false;
  uint64_t end;
  // A wrapped sum would be a small number and make a far deadline look long past.
  if (__builtin_add_overflow(*stamp, *order.deadline, &end)) end = UINT64_MAX;
  // The end itself counts as passed: stamp 1000 with deadline 60 is open at 1059 and passed at
  // 1060.
  return now >= end;
}

bool answer_window_open(const JobFolder& job, const TalkOrder& order, const std::string& device, uint64_t now) {
  // The deadline limits only the first answer. Once a result is filed, later follow-ups can be
  // answered at any time.
  if (results_by_device(job, device) > 0) return true;
  return !deadline_passed(job, order, now);
}

std::string next_result_path(const JobFolder& job, const std::string& device) {
  return next_numbered_path(job.path + "/results/" + device);
}

std::string next_followup_path(const JobFolder& job) { return next_numbered_path(job.path + "/followup"); }

bool is_closed(const JobFolder& job) { return entry_exists(job.path + "/closed"); }

std::string first_text_line(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    std::string_view t = trim_unicode_space(line);
    if (!t.empty() && t.front() != '#') return std::string(t);
  }
  return {};
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    const std::string& s = items[i];
    for (size_t j = 0; j < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[j]);
      size_t n = utf8_len_at(s, j);
      char32_t cp = c;
      if (n == 2) cp = ((c & 0x1F) << 6) | (s[j + 1] & 0x3F);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
        out += buf;
      } else {
        out.append(s, j, n);
      }
      j += n;
    }
    out += '"';
  }
  return out + "]";
}

uint64_t JobView::results_of(const std::string& device) const {
  auto it = result_counts.find(device);
  return it == result_counts.end() ? 0 : it->second;
}

JobView load_job_view(const JobFolder& job) {
  JobView v;
  v.folder = job;
  v.order = read_order(job);
  v.followups = read_followups(job);
  // Results and counts come from one listing, so they describe the same set of files.
  v.results = scan_results(job, &v.dropped, &v.result_counts);
  v.closed = is_closed(job);
  return v;
}

// Needs no special case for zero results, since any size is at least 0.
bool awaits_answer(const JobView& view, const std::string& device) {
  return view.followups.size() >= view.results_of(device);
}

bool answer_window_open(const JobView& view, const TalkOrder& order, const std::string& device, uint64_t now) {
  if (view.results_of(device) > 0) return true;
  return !deadline_passed(view.folder, order, now);
}

std::optional<TalkItem> build_job_item(const JobView& view, const TalkConfig& config) {
  const TalkOrder* order = view.valid_order();
  if (!order) return std::nullopt;
  const std::vector<TalkResult>& results = view.results;
  TalkItem item;
  item.id = view.folder.id;
  item.title = make_title(order->body);
  item.kind = std::string(job_kind_text(order->kind));
  item.from = order->from;
  item.to = order->to_all ? std::vector<std::string>{"all"} : order->to;
  item.deadline = order->deadline ? format_duration(*order->deadline) : std::string();
  for (const TalkResult& r : results) item.reported.push_back(summarize_result(r));
  for (const std::string& t : job_targets(*order, config)) {
    // Goes by parsed results, not name counts, so a device whose only result file is unparsable
    // stays pending.
    bool answered = std::any_of(results.begin(), results.end(), [&](const TalkResult& r) { return r.device == t; });
    if (!answered) item.pending.push_back(t);
  }
  // The order is placed first and kept out of the sort below, so stamps cannot move it.
  item.thread.push_back(TalkThreadEntry{order->from, "order", "", body_without_headings(order->body), 0});
  std::vector<TalkThreadEntry> rest;
  for (const TalkFollowup& f : view.followups)
    rest.push_back(TalkThreadEntry{f.from, "followup", "", std::string(trim_unicode_space(f.body)), f.ts});
  for (const TalkResult& r : results)
    rest.push_back(TalkThreadEntry{r.device, "result", std::string(result_status_text(r.status)), r.verdict, r.ts});
  stable_sort_by_ts(rest);
  item.thread.insert(item.thread.end(), rest.begin(), rest.end());
  return item;
}

std::optional<TalkItem> build_job_item(const JobFolder& job, const TalkConfig& config) {
  return build_job_item(load_job_view(job), config);
}

TalkStatus build_talk_status(const TalkConfig& config) {
  TalkStatus st;
  st.device = config.device;
  st.role = std::string(talk_role_text(config.role));
  st.project = config.project;
  std::string jobs = jobs_dir(config.root);
  for (const auto& view : cached_job_views(jobs, list_job_folders(jobs)))
    if (auto item = build_job_item(*view, config)) st.jobs.push_back(std::move(*item));
  std::reverse(st.jobs.begin(), st.jobs.end());
  std::vector<JobFolder> archived = list_job_folders(archive_dir(config.root));
  size_t considered = 0;
  // The limit counts folders looked at, not items added: if 3 of the last 20 have no valid order,
  // the history holds 17.
  for (auto it = archived.rbegin(); it != archived.rend() && considered < 20; ++it, ++considered)
    if (auto item = build_job_item(*it, config)) st.history.push_back(std::move(*item));
  std::string adir = archive_dir(config.root);
  if (DIR* d = ::opendir(adir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      // Counts every sub-folder, whether or not its name is a job id or its order parses.
      if (n != "." && n != ".." && is_dir_entry(adir, e)) ++st.archived;
    }
    ::closedir(d);
  }
  return st;
}

}  // namespace torvane::talk
