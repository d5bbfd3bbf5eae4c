/*
 * Runs one maintenance pass over a job store. Tombstones are handled first, then each remaining
 * job with a valid order goes through answer_step and, on the central device, archive_step. Both
 * steps judge a job by the same in-memory view and the same `now`, so a file written by the first
 * is not seen by the second. Summary lines are collected for the caller, while details and archive
 * failures go straight to talk_log.
 */
#include "talk/src/job_sweep.h"

#include "talk/src/job_cache.h"
#include "talk/src/job_queries.h"
#include "talk/src/job_thread.h"
#include "talk/src/sync_files.h"
#include "talk/src/talk_log.h"
#include "talk/src/timeutil.h"
#include "talk/src/tombstones.h"

namespace torvane::talk {

namespace {

void log_dropped(const JobFolder& job, const std::vector<DroppedResult>& dropped) {
  for (const DroppedResult& d : dropped)
    talk_log(job.id + ": result in results/" + d.folder + " names device " + d.device + ", dropped");
}

// True when a timeout result was written (the archive step then waits for the next pass).
bool answer_step(const TalkConfig& config, const JobView& view, const TalkOrder& order, uint64_t now,
                 const SweepHook& hook, std::vector<std::string>& lines) {
  const std::string& me = config.device;
  const JobFolder& job = view.folder;
  // A device does not answer its own orders, even when they are addressed to all.
  if (!addressed_to(order, me) || order.from == me || !awaits_answer(view, me)) return false;
  if (answer_window_open(view, order, me, now)) {
    (void)write_thread(view, order);
    log_dropped(job, view.dropped);
    if (hook) hook(order, job.path);
    return false;
  }
  // Reached only when this device has no filed result and the deadline has passed. The file
  // written here raises its count to 1, which keeps the window open from then on, so the back-fill
  // does not repeat.
  std::string text = render_result(job.id, me, ResultStatus::Timeout, kBackfillVerdict, now, std::nullopt,
                                   kBackfillBody);
  if (!atomic_write(next_result_path(job, me), text)) return false;
  lines.push_back(job.id + ": timeout back-filled for " + me);
  return true;
}

void archive_step(const TalkConfig& config, const JobView& view, const TalkOrder& order, uint64_t now,
                  std::vector<std::string>& lines) {
  const JobFolder& job = view.folder;
  std::vector<std::string> targets = order.to_all ? config.peers : order.to;
  const std::vector<TalkResult>& results = view.results;
  log_dropped(job, view.dropped);
  for (const TalkResult& r : results)
    if (r.job != job.id) talk_log(job.id + ": result from " + r.device + " carries mismatched job id " + r.job);
  bool closed = view.closed;
  // An order without a deadline leaves the store only through its close marker.
  if (!closed && !deadline_passed(job, order, now)) return;
  bool room = order.thread && !order.thread->empty();
  // The move comes first, so a failure logs no results, writes no tombstone and reports no
  // archived line.
  if (auto e = archive_move(job.path, archive_dir(config.root) + "/" + job.id); !e) {
    talk_log("archive failed for " + job.id + ": " + e.error().message);
    return;
  }
  for (const TalkResult& r : results)
    talk_log("  " + r.device + " [" + std::string(result_status_text(r.status)) + "] " + r.verdict);
  std::string reason = "closed";
  if (!closed) {
    std::vector<std::string> missing;
    // With targets a and b and a result from a alone, the reason reads: deadline; missing ["b"].
    for (const std::string& t : targets) {
      bool answered = false;
      for (const TalkResult& r : results) answered = answered || r.device == t;
      if (!answered) missing.push_back(t);
    }
    reason = "deadline; missing " + quoted_list(missing);
  }
  // A tombstone needs both a parsed result and a non-empty thread in the order.
  if (!results.empty() && room) {
    auto w = write_tombstone(jobs_dir(config.root), job.id, "archived: " + reason);
    if (!w)
      talk_log(job.id + ": tombstone 발행 실패: " + w.error().message);
    else if (*w)
      talk_log(job.id + ": tombstone 발행 (닫힘)");
  }
  lines.push_back(job.id + ": archived (" + std::to_string(results.size()) + " results, " + reason + ")");
}

}  // namespace

std::vector<std::string> job_sweep(const TalkConfig& config, const SweepHook& hook) {
  uint64_t now = now_unix_secs();
  std::string jobs = jobs_dir(config.root);
  std::vector<std::string> lines;
  // Applied before the folders are listed, so deleted jobs are not visited, and before expiry, so
  // an old tombstone still takes effect.
  for (const std::string& name : apply_tombstones(jobs)) lines.push_back(name + ": deleted (tombstone)");
  if (uint64_t n = expire_tombstones(jobs, now, kTombstoneMaxAge))
    lines.push_back("tombstones: " + std::to_string(n) + "개 만료 정리");
  for (const auto& view : cached_job_views(jobs, list_job_folders(jobs))) {
    const TalkOrder* order = view->valid_order();
    if (!order) continue;  // no order: skipped by both steps
    // After a back-fill the view still lacks the new result; archiving from it would list this
    // device as missing.
    if (answer_step(config, *view, *order, now, hook, lines)) continue;
    if (config.role == TalkRole::Central) archive_step(config, *view, *order, now, lines);
  }
  return lines;
}

}  // namespace torvane::talk
