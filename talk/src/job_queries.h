#pragma once
// Readings of the job store: job folders, orders, follow-ups and results, the rules that say
// whether a job waits for a device, the numbering of new documents and the project status.
// Nothing is cached; every question reads the folders again.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "talk/src/config.h"
#include "talk/src/job_documents.h"

namespace torvane::talk {

struct JobFolder {
  std::string id;    // the folder's name
  std::string path;  // its full path
};

struct TalkThreadEntry {
  std::string author, role, status, text;
  uint64_t ts = 0;
  bool operator==(const TalkThreadEntry&) const = default;
};

struct TalkItem {
  std::string id, title, kind, from;
  std::vector<std::string> to;
  std::string deadline;
  std::vector<ResultSummary> reported;
  std::vector<TalkThreadEntry> thread;
  std::vector<std::string> pending;
};

struct TalkStatus {
  std::string device, role, project;
  std::vector<TalkItem> jobs, history;
  uint64_t archived = 0;
};

// A result left out because its `device` is not the results/<device> folder it lies in.
struct DroppedResult {
  std::string folder, device;
};

// Sub-folders (links followed) named as job ids, ascending by name.
std::vector<JobFolder> list_job_folders(const std::string& folder);
// The order, or "reading {path}: {error}", or the parser's error text.
Result<TalkOrder> read_order(const JobFolder& job);
// read_markdown_files, sorted by path.
std::vector<std::pair<std::string, std::string>> read_sorted_documents(const std::string& folder,
                                                                       uint64_t* md_entries = nullptr);
// Parsed follow-ups, ascending by ts (path order among equals).
std::vector<TalkFollowup> read_followups(const JobFolder& job);
// Parsed results of all devices, ascending by ts (listing order among equals). A result whose
// `device` differs from its folder (or single-file) name is left out and reported in `dropped`.
std::vector<TalkResult> read_results(const JobFolder& job, std::vector<DroppedResult>* dropped = nullptr);
// Results `device` has filed, counted from the names: results/<device>.md plus the ".md"
// entries of results/<device>/.
uint64_t results_by_device(const JobFolder& job, const std::string& device);
// At least as many parsed follow-ups as results of the device.
bool awaits_answer(const JobFolder& job, const std::string& device);
bool addressed_to(const TalkOrder& order, const std::string& device);
bool answer_window_open(const JobFolder& job, const TalkOrder& order, const std::string& device, uint64_t now);
// True when stamp + deadline (saturating) has passed at `now`; false without either.
bool deadline_passed(const JobFolder& job, const TalkOrder& order, uint64_t now);
// The next free numbered document: results/<device>/NNNN.md, followup/NNNN.md.
std::string next_result_path(const JobFolder& job, const std::string& device);
std::string next_followup_path(const JobFolder& job);
bool is_closed(const JobFolder& job);
// The first trimmed line that is neither empty nor a "#" heading.
std::string first_text_line(std::string_view text);
// "[\"a\", \"b\"]" with quotes, backslashes and control characters escaped.
std::string quoted_list(const std::vector<std::string>& items);

// Everything the queries read from one job folder, read once.
struct JobView {
  JobFolder folder;
  Result<TalkOrder> order = fail("not read");
  std::vector<TalkFollowup> followups;  // as read_followups
  std::vector<TalkResult> results;      // as read_results
  std::vector<DroppedResult> dropped;
  std::map<std::string, uint64_t> result_counts;  // device -> results_by_device
  bool closed = false;

  const TalkOrder* valid_order() const { return order ? &*order : nullptr; }
  uint64_t results_of(const std::string& device) const;
};
JobView load_job_view(const JobFolder& job);

// The same rules on a view.
bool awaits_answer(const JobView& view, const std::string& device);
bool answer_window_open(const JobView& view, const TalkOrder& order, const std::string& device, uint64_t now);

std::optional<TalkItem> build_job_item(const JobView& view, const TalkConfig& config);
std::optional<TalkItem> build_job_item(const JobFolder& job, const TalkConfig& config);
TalkStatus build_talk_status(const TalkConfig& config);

}  // namespace torvane::talk
