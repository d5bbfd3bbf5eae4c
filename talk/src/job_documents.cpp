/*
 * Converts orders, results and follow-ups between text and structs, and creates and closes the job
 * folders that hold them. The parsers check required fields first, in a fixed order, and report
 * the first one that fails; optional fields fall back to defaults. The renderers go through
 * FrontMatterWriter, which does not quote, so verdicts and recipients are brought into a form the
 * front matter parser can read back. A job's state is kept as files in its folder: order.md makes
 * it a job and a file named `closed` marks its end.
 */
#include "talk/src/job_documents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs_util.h"
#include "common/text_util.h"
#include "talk/src/frontmatter.h"
#include "talk/src/sync_files.h"
#include "talk/src/timeutil.h"

namespace torvane::talk {

namespace {

// Both tables are indexed by the enum's integer value, and the parsers cast the index back. Their
// order must match JobKind and ResultStatus, and a new entry also needs the loop limit of 4
// raised.
constexpr std::string_view kKinds[] = {"run", "probe", "apply+run", "cancel"};
constexpr std::string_view kStatuses[] = {"ok", "fail", "blocked", "timeout"};

// An absent field, a list and a text that is no number all end as nullopt, so the caller chooses
// the default.
std::optional<uint64_t> text_number(const FrontMatter& fm, const std::string& key) {
  auto t = fm.front_text(key);
  if (!t) return std::nullopt;
  return parse_unsigned_decimal(*t);
}

std::string verdict_value(std::string_view v) {
  if (v.empty()) return "\"\"";
  // These forms would not survive unquoted: `[a]` would be read as a list, and `ok #3` would be
  // cut to `ok` as if a comment followed. Quoting turns inner double quotes into single ones, so
  // `say "x"` reads back as `say 'x'`.
  bool quote = v.front() == '[' || v.find(": ") != std::string_view::npos || v.find(" #") != std::string_view::npos ||
               v.find('"') != std::string_view::npos;
  return quote ? front_quote(v) : std::string(v);
}

std::string recipients_text(std::string_view to) {
  // Only the single word stands for everyone. `a, all` becomes the list `[a, all]`, ` a,, b `
  // becomes `[a, b]`, and blank text becomes `[]`.
  if (trim_unicode_space(to) == "all") return "all";
  std::string out = "[";
  bool first = true;
  size_t pos = 0;
  for (;;) {
    size_t comma = to.find(',', pos);
    std::string_view piece = trim_unicode_space(to.substr(pos, comma == std::string_view::npos ? std::string_view::npos
                                                                                               : comma - pos));
    if (!piece.empty()) {
      if (!first) out += ", ";
      out += piece;
      first = false;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out + "]";
}

// On failure `out` keeps its old content. A file that cannot be read and one that is not UTF-8
// look the same to the caller.
bool read_text_file(const std::string& path, std::string& out) {
  auto text = read_file(path);
  if (!text || !utf8_valid(*text)) return false;
  out = std::move(*text);
  return true;
}

}  // namespace

std::string_view job_kind_text(JobKind kind) { return kKinds[static_cast<int>(kind)]; }

std::optional<JobKind> parse_job_kind(std::string_view text) {
  for (int i = 0; i < 4; ++i)
    if (text == kKinds[i]) return static_cast<JobKind>(i);
  return std::nullopt;
}

std::string_view result_status_text(ResultStatus status) { return kStatuses[static_cast<int>(status)]; }

std::optional<ResultStatus> parse_result_status(std::string_view text) {
  for (int i = 0; i < 4; ++i)
    if (text == kStatuses[i]) return static_cast<ResultStatus>(i);
  return std::nullopt;
}

ResultSummary summarize_result(const TalkResult& r) {
  return ResultSummary{r.device, std::string(result_status_text(r.status)), r.verdict};
}

Result<TalkOrder> parse_order(std::string_view text) {
  auto fm = parse_front_matter(text);
  if (!fm) return fail("not a talk document (no frontmatter)");
  TalkOrder o;
  auto job = fm->front_text("job");
  if (!job) return fail("order missing `job`");
  auto from = fm->front_text("from");
  if (!from) return fail("order missing `from`");
  auto kind_text = fm->front_text("kind");
  auto kind = kind_text ? parse_job_kind(*kind_text) : std::nullopt;
  if (!kind) return fail("order missing/invalid `kind`");
  // Only presence is required, since `to` may be a text or a list; which of the two it is gets
  // decided below.
  if (!fm->value("to")) return fail("order missing `to`");
  o.job = std::move(*job);
  o.from = std::move(*from);
  o.kind = *kind;
  // front_text gives nothing for a list, so `to: all` addresses everyone while `to: [all]` names a
  // device called all. A single name such as `to: pc1` becomes a one-item list.
  if (fm->front_text("to") == std::optional<std::string>("all"))
    o.to_all = true;
  else
    o.to = fm->front_list("to");
  auto talk = text_number(*fm, "talk");
  // A missing, unreadable or too large number counts as 1, the value FrontMatterWriter puts at the
  // head of its documents.
  o.talk = talk && *talk <= UINT32_MAX ? static_cast<uint32_t>(*talk) : 1;
  if (auto d = fm->front_text("deadline")) o.deadline = parse_duration(*d);
  o.payload = fm->front_text("payload");
  o.supersedes = fm->front_text("supersedes");
  o.thread = fm->front_text("thread");
  o.body = std::move(fm->body);
  return o;
}

Result<TalkResult> parse_result(std::string_view text) {
  auto fm = parse_front_matter(text);
  if (!fm) return fail("result: no frontmatter");
  auto job = fm->front_text("job");
  if (!job) return fail("result missing `job`");
  auto device = fm->front_text("device");
  if (!device) return fail("result missing `device`");
  auto st_text = fm->front_text("status");
  auto st = st_text ? parse_result_status(*st_text) : std::nullopt;
  if (!st) return fail("result missing/invalid `status`");
  TalkResult r;
  r.job = std::move(*job);
  r.device = std::move(*device);
  r.status = *st;
  r.verdict = fm->front_text("verdict").value_or("");
  // 0 stands for an unknown time. render_result leaves out a ts of 0, so the value survives
  // writing and reading.
  r.ts = text_number(*fm, "ts").value_or(0);
  r.body = std::move(fm->body);
  return r;
}

Result<TalkFollowup> parse_followup(std::string_view text) {
  auto fm = parse_front_matter(text);
  if (!fm) return fail("followup: no frontmatter");
  auto job = fm->front_text("job");
  if (!job) return fail("followup missing `job`");
  auto from = fm->front_text("from");
  if (!from) return fail("followup missing `from`");
  TalkFollowup f;
  f.job = std::move(*job);
  f.from = std::move(*from);
  f.ts = text_number(*fm, "ts").value_or(0);
  f.body = std::move(fm->body);
  return f;
}

std::string render_result(std::string_view job, std::string_view device, ResultStatus status, std::string_view verdict,
                          uint64_t ts, std::optional<uint64_t> duration, std::string_view body) {
  FrontMatterWriter w;
  w.field("job", job).field("device", device).field("status", result_status_text(status));
  w.field("verdict", verdict_value(verdict));
  if (ts != 0) w.field("ts", std::to_string(ts));
  if (duration) w.field("duration", format_duration(*duration));
  return w.finish(body);
}

std::string render_followup(std::string_view job, std::string_view from, uint64_t ts, std::string_view body) {
  FrontMatterWriter w;
  w.field("job", job).field("from", from).field("ts", std::to_string(ts));
  return w.finish(body);
}

std::string render_order(std::string_view id, std::string_view from, std::string_view to, JobKind kind,
                         std::string_view title, std::string_view command, const std::optional<std::string>& deadline) {
  FrontMatterWriter w;
  w.field("job", id).field("from", from).field("to", recipients_text(to));
  w.field("kind", job_kind_text(kind));
  if (deadline) w.field("deadline", *deadline);
  // The Korean texts mean "Goal (one line)", "(no title)" and, further down, "Command". The goal
  // section is always there, with the placeholder for a blank title; the command section appears
  // only when there is a command.
  std::string body = "# 목표 (한 줄)\n";
  std::string_view t = trim_unicode_space(title);
  body += t.empty() ? std::string_view("(제목 없음)") : t;
  body += '\n';
  std::string_view cmd = trim_unicode_space(command);
  if (!cmd.empty()) {
    body += "# 명령\n";
    body += cmd;
    body += '\n';
  }
  return w.finish(body);
}

bool is_job_id(std::string_view n) {
  if (n.empty() || n == "." || n == ".." || n == ".tombstones" || !utf8_valid(n)) return false;
  // Read as unsigned, because the bytes of non-ASCII letters would be negative where char is
  // signed and would fail the `< 0x20` test. A Korean name therefore passes.
  for (unsigned char c : n)
    if (c < 0x20 || c == 0x7f || c == '/') return false;
  return true;
}

std::string jobs_dir(const std::string& root) {
  // An empty root gives the relative `jobs`, not `/jobs`, and a trailing slash is not doubled:
  // `/t` and `/t/` both lead to `/t/jobs`.
  return root.empty() ? "jobs" : root.back() == '/' ? root + "jobs" : root + "/jobs";
}

std::string archive_dir(const std::string& root) {
  return root.empty() ? "archive" : root.back() == '/' ? root + "archive" : root + "/archive";
}

std::string job_dir(const std::string& root, std::string_view id) { return jobs_dir(root) + "/" + std::string(id); }

IoResult<std::string> publish_order(const TalkConfig& config, std::string_view to, JobKind kind, std::string_view title,
                                    std::string_view command, const std::optional<std::string>& deadline) {
  uint64_t now = now_unix_secs();
  std::string jobs = jobs_dir(config.root);
  if (auto st = make_dirs(jobs); !st) return io_error(IoErrorKind::Other, st.error());
  // From character 14 on the id must be a hexadecimal suffix, because it is parsed as the start of
  // the search below. make_job_id and format_job_id therefore have to agree on the layout.
  std::string id = make_job_id(now);
  // The folder is made exclusively: a taken id (same minute, same suffix) draws the next
  // suffix, so no order is ever replaced and two publishers never share a folder.
  uint16_t suffix = static_cast<uint16_t>(std::stoul(id.substr(14), nullptr, 16));
  // The suffix has 16 bits and wraps from ffff to 0000, so 65536 attempts try each one once for
  // this time. Only a taken name is retried; other errors end the call at once.
  for (int attempt = 0;; ++attempt) {
    if (::mkdir((jobs + "/" + id).c_str(), 0777) == 0) break;
    if (errno != EEXIST || attempt == 65535) return os_error(errno);
    id = format_job_id(now, ++suffix);
  }
  // Rendered only now, because the id inside the document must be the one whose folder was won.
  std::string text = render_order(id, config.device, to, kind, title, command, deadline);
  // Until this file exists, close_job and the functions that submit answers treat the folder as no
  // job.
  if (auto e = atomic_write(jobs + "/" + id + "/order.md", text); !e) return e.error();
  return id;
}

Status close_job(const TalkConfig& config, std::string_view id) {
  // Checked before the path is built, as the id comes from the caller. Both refusals carry the
  // same text, so an unusable id and an unknown one cannot be told apart.
  if (!is_job_id(id)) return fail("no such job: " + std::string(id));
  std::string dir = job_dir(config.root, id);
  if (::access((dir + "/order.md").c_str(), F_OK) != 0) return fail("no such job: " + std::string(id));
  if (auto e = atomic_write(dir + "/closed", "closed\n"); !e) return fail(e.error().message);
  return {};
}

// Pairs of path and text come in the order readdir gives, which is not sorted. A folder that
// cannot be opened gives an empty list, like one without documents.
std::vector<std::pair<std::string, std::string>> read_markdown_files(const std::string& folder, uint64_t* md_entries) {
  std::vector<std::pair<std::string, std::string>> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= 3 || name.substr(name.size() - 3) != ".md") continue;
    // Counted before the checks below and added to the caller's value without a reset. A count
    // above the number of returned pairs shows that some entry was not a regular file or could not
    // be read as UTF-8.
    if (md_entries) ++*md_entries;
    std::string path = folder + "/" + std::string(name);
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is read as well, while a folder
    // named `x.md` is passed over.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string text;
    if (read_text_file(path, text)) out.emplace_back(std::move(path), std::move(text));
  }
  ::closedir(d);
  return out;
}

}  // namespace torvane::talk
