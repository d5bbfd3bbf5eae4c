/*
 * Renders a job's order, follow-ups and results as one markdown text and stores it as thread.md.
 * The overload that takes a folder loads the view first and then uses the same rendering as the
 * other one. Rendering changes nothing but its own buffer; the file is touched by write_thread
 * alone.
 */
#include "talk/src/job_thread.h"

#include <algorithm>

#include "common/text_util.h"
#include "talk/src/sync_files.h"

namespace torvane::talk {

namespace {

constexpr std::string_view kHeader =
    "# 대화 스레드 (talk conversation)\n\n"
    "아래는 이 작업에서 지금까지 오간 메시지입니다. 맨 아래 마지막 메시지에 이어서 답하세요 — "
    "이전 답변을 반복하지 말고 새로 요청/지적된 것에 답할 것.\n\n";

struct Section {
  uint64_t ts;
  std::string text;
};

}  // namespace

std::string render_thread(const JobView& view, const TalkOrder& order) {
  std::string out(kHeader);
  out += "## [" + order.from + "] \u00b7 지시\n";
  out += trim_unicode_space(order.body);
  out += "\n\n";
  // The order is already in the text and takes no part in the sort, so it stays on top even when a
  // follow-up has a smaller ts.
  std::vector<Section> sections;
  for (const TalkFollowup& f : view.followups)
    sections.push_back({f.ts, "## [" + f.from + "] \u00b7 후속\n" + std::string(trim_unicode_space(f.body)) + "\n"});
  for (const TalkResult& r : view.results)
    sections.push_back({r.ts, "## [" + r.device + "] \u00b7 답변 (" + std::string(result_status_text(r.status)) +
                                  ")\n" + std::string(trim_unicode_space(r.body)) + "\n"});
  // Needs a stable sort: follow-ups were pushed first, so follow-up 5, result 3 and result 5 come
  // out as result 3, follow-up 5, result 5.
  std::stable_sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) { return a.ts < b.ts; });
  for (const Section& s : sections) {
    out += s.text;
    out += '\n';
  }
  return out;
}

std::string render_thread(const JobFolder& job, const TalkOrder& order) {
  return render_thread(load_job_view(job), order);
}

IoStatus write_thread(const JobView& view, const TalkOrder& order) {
  return atomic_write(view.folder.path + "/thread.md", render_thread(view, order));
}

}  // namespace torvane::talk
