/*
 * Files this device's results and follow-ups as new numbered documents, and picks the next job it
 * should answer. Both writes refuse a job without order.md, render the document in memory and then
 * create it under a free number. The pick walks the cached views in folder order, stops at the
 * first job that passes its checks, refreshes that job's thread.md and returns the command with
 * the folder quoted for a shell.
 */
#include "talk/src/job_answers.h"

#include <unistd.h>

#include "common/text_util.h"
#include "talk/src/job_cache.h"
#include "talk/src/job_documents.h"
#include "talk/src/job_queries.h"
#include "talk/src/job_thread.h"
#include "talk/src/sync_files.h"
#include "talk/src/timeutil.h"

namespace torvane::talk {

namespace {

// Writes the document under the next free number; a number another writer took in the
// meantime is skipped, so concurrent writers never replace each other.
IoStatus write_numbered(const std::function<std::string()>& next_path, std::string_view text) {
  // The path is asked for anew on each attempt, because a fixed one would keep colliding. Only
  // AlreadyExists is retried; after 1001 tries that error is returned like any other.
  for (int attempt = 0;; ++attempt) {
    IoStatus st = atomic_create(next_path(), text);
    if (st || st.error().kind != IoErrorKind::AlreadyExists || attempt == 1000) return st;
  }
}

std::optional<JobFolder> existing_job(const TalkConfig& config, std::string_view id) {
  // The id is checked before it becomes part of a path, so `..` or a name with `/` never reaches
  // the file system. A folder counts as a job only once order.md is there, which publish_order
  // writes after making the folder.
  if (!is_job_id(id)) return std::nullopt;
  JobFolder job{std::string(id), job_dir(config.root, id)};
  if (::access((job.path + "/order.md").c_str(), F_OK) != 0) return std::nullopt;
  return job;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Continues after the inserted text, so a replacement that contains the pattern is not replaced
  // again and the loop ends.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// Inside single quotes a shell has no escape, so a quote closes the word, adds an escaped quote
// and opens it again: `it's` becomes `'it'\''s'`.
std::string shell_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

Status submit_result(const TalkConfig& config, std::string_view id, std::string_view status, std::string_view verdict,
                     std::string_view body) {
  auto job = existing_job(config, id);
  if (!job) return fail("no such job: " + std::string(id));
  // A word other than these three, the empty one included, is filed as ok.
  ResultStatus st = status == "fail"      ? ResultStatus::Fail
                    : status == "blocked" ? ResultStatus::Blocked
                    : status == "timeout" ? ResultStatus::Timeout
                                          : ResultStatus::Ok;
  uint64_t ts = now_unix_secs();
  // Rendered once, since the file number is not part of the text; the same text can be retried
  // under another name. The nullopt leaves out the duration line.
  std::string text = render_result(job->id, config.device, st, verdict, ts, std::nullopt, body);
  if (auto e = write_numbered([&] { return next_result_path(*job, config.device); }, text); !e)
    return fail("submit: " + e.error().message);
  return {};
}

Status write_followup(const TalkConfig& config, std::string_view id, std::string_view body) {
  auto job = existing_job(config, id);
  if (!job) return fail("no such job: " + std::string(id));
  uint64_t ts = now_unix_secs();
  std::string text = render_followup(job->id, config.device, ts, trim_unicode_space(body));
  if (auto e = write_numbered([&] { return next_followup_path(*job); }, text); !e) return fail(e.error().message);
  return {};
}

std::string expand_ai_command(std::string_view tmpl, std::string_view dir) {
  std::string cmd(tmpl);
  // With the folder `/t/jobs/a`, `run {job}/order.md` becomes `run '/t/jobs/a'/thread.md`. The
  // quotes are added here, so the template should not put its own around `{job}`.
  replace_all(cmd, "{job}", shell_quote(dir));
  replace_all(cmd, "order.md", "thread.md");
  return cmd;
}

std::optional<PendingPick> pick_pending_job(const TalkConfig& config) {
  if (!config.ai_command) return std::nullopt;
  // Taken once, so all jobs in this pass are measured against the same moment.
  uint64_t now = now_unix_secs();
  std::string jobs = jobs_dir(config.root);
  for (const auto& view : cached_job_views(jobs, list_job_folders(jobs))) {
    const TalkOrder* order = view->valid_order();
    if (!order || !addressed_to(*order, config.device)) continue;
    if (!awaits_answer(*view, config.device)) continue;
    if (!answer_window_open(*view, *order, config.device, now)) continue;
    (void)write_thread(*view, *order);
    std::string dir = utf8_lossy(view->folder.path);
    return PendingPick{view->folder.id, dir, expand_ai_command(*config.ai_command, dir)};
  }
  return std::nullopt;
}

}  // namespace torvane::talk
