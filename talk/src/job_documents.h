#pragma once
// The job documents of a talk root: orders, results and follow-ups (Markdown with front
// matter) under jobs/<id>/, the close marker, and the two writes that need nothing else:
// publishing an order and closing a job.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talk/src/config.h"
#include "talk/src/talk_io.h"

namespace torvane::talk {

enum class JobKind { Run = 0, Probe = 1, ApplyRun = 2, Cancel = 3 };
enum class ResultStatus { Ok = 0, Fail = 1, Blocked = 2, Timeout = 3 };

// "run", "probe", "apply+run", "cancel" (exact, lower case).
std::string_view job_kind_text(JobKind kind);
std::optional<JobKind> parse_job_kind(std::string_view text);
// "ok", "fail", "blocked", "timeout".
std::string_view result_status_text(ResultStatus status);
std::optional<ResultStatus> parse_result_status(std::string_view text);

struct TalkOrder {
  std::string job, from;
  bool to_all = false;
  std::vector<std::string> to;  // the named targets when not to_all (possibly none)
  JobKind kind = JobKind::Run;
  uint32_t talk = 1;
  std::optional<uint64_t> deadline;  // seconds from the stamp in the job id
  std::optional<std::string> payload, supersedes, thread;
  std::string body;
};

struct TalkResult {
  std::string job, device;
  ResultStatus status = ResultStatus::Ok;
  std::string verdict;
  uint64_t ts = 0;
  std::string body;
};

struct TalkFollowup {
  std::string job, from;
  uint64_t ts = 0;
  std::string body;
};

struct ResultSummary {
  std::string device, status, verdict;
  bool operator==(const ResultSummary&) const = default;
};
ResultSummary summarize_result(const TalkResult& r);

// A document or the reader's error text.
Result<TalkOrder> parse_order(std::string_view text);
Result<TalkResult> parse_result(std::string_view text);
Result<TalkFollowup> parse_followup(std::string_view text);

std::string render_result(std::string_view job, std::string_view device, ResultStatus status, std::string_view verdict,
                          uint64_t ts, std::optional<uint64_t> duration, std::string_view body);
std::string render_followup(std::string_view job, std::string_view from, uint64_t ts, std::string_view body);
// The order text publish_order writes.
std::string render_order(std::string_view id, std::string_view from, std::string_view to, JobKind kind,
                         std::string_view title, std::string_view command, const std::optional<std::string>& deadline);

// True for a name that can be a job folder: one plain UTF-8 name (no "/", no control
// characters, not "." or ".."), other than ".tombstones". "\\" and ":" are plain characters of a
// name here. The service's own ids are one such form; orders written by the app or an agent
// may use any other.
bool is_job_id(std::string_view name);

// <root>/jobs and <root>/jobs/<id>.
std::string jobs_dir(const std::string& root);
std::string archive_dir(const std::string& root);
std::string job_dir(const std::string& root, std::string_view id);

// Writes a new order under a fresh job id (drawing another suffix while a folder of that name
// exists) and returns the id, or the I/O error.
IoResult<std::string> publish_order(const TalkConfig& config, std::string_view to, JobKind kind, std::string_view title,
                                    std::string_view command, const std::optional<std::string>& deadline);

// Writes the close marker; "no such job: {id}" when the id is refused or has no order.md.
Status close_job(const TalkConfig& config, std::string_view id);

// The regular files (links followed) of a folder whose names end in ".md", read whole as
// UTF-8 text, in listing order. Unreadable or invalid files are left out; `md_entries` gets the
// number of every entry named so (folders and unreadable files too).
std::vector<std::pair<std::string, std::string>> read_markdown_files(const std::string& folder,
                                                                     uint64_t* md_entries = nullptr);

}  // namespace torvane::talk
