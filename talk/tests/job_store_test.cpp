// The job store on one temporary talk root with an injected clock: document bytes, queries,
// the pending pick, answers, the sweep with its back-fill and archive, tombstones.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/fs_util.h"
#include "talk/src/job_answers.h"
#include "talk/src/job_documents.h"
#include "talk/src/job_queries.h"
#include "talk/src/job_sweep.h"
#include "talk/src/job_thread.h"
#include "talk/src/timeutil.h"
#include "talk/src/tombstones.h"
#include "talk/tests/support/share_fixture.h"
#include "talk/tests/support/talk_test_util.h"

namespace torvane::talk {
namespace {

namespace fs = std::filesystem;
using testing_util::put_file;
using testing_util::slurp;
using testing_util::ScratchDir;

// Follows jobs through publishing, picking, answering, follow-ups, deadlines, archiving and
// deletion on temporary directory trees. All state lives in files under the talk root, so the
// tests play several devices by passing different configs for one root, and check both return
// values and bytes on disk. Where time matters, a settable clock drives ids, time stamps and
// deadlines, and it is moved forward between steps. The long scenario depends on its order, since
// each step works on the files left by the one before.
std::atomic<int64_t> g_fake_ns{0};
// A plain function, because set_wall_clock takes its address; the time therefore has to sit in a
// global. The atomic lets other threads read it while a test moves it.
std::chrono::system_clock::time_point fake_clock() {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(g_fake_ns.load()));
}

// Sets the wall clock to `secs` plus `ns` for the scope.
struct FakeClock {
  // The time is set before the clock is installed, so no reader sees the value left by an earlier
  // test.
  explicit FakeClock(uint64_t secs, int64_t ns = 0) {
    set(secs, ns);
    set_wall_clock(&fake_clock);
  }
  // Uninstalls the fake clock even when an ASSERT leaves the test early, so later tests do not
  // inherit it.
  ~FakeClock() { set_wall_clock(nullptr); }
  // Seconds are widened to nanoseconds in a signed 64-bit value; dates in 2026 come to about
  // 1.8e18, well below the limit of about 9.2e18. All FakeClock objects share this one value, so
  // two in overlapping scopes would overwrite each other.
  void set(uint64_t secs, int64_t ns = 0) { g_fake_ns = static_cast<int64_t>(secs) * 1000000000 + ns; }
};

// Log lines without their "[date time] " stamp.
std::vector<std::string> texts(const tvd_test::LogCapture& log) {
  std::vector<std::string> out;
  // Cuts a fixed 23 characters; a line of that length or shorter is kept whole, so substr never
  // gets a start past the end.
  for (const std::string& l : log.lines()) out.push_back(l.size() > 23 ? l.substr(23) : l);
  return out;
}

// Leaves peers and ai_command at their defaults; tests that need them set them afterwards.
TalkConfig config(const std::string& root, TalkRole role, const std::string& device) {
  TalkConfig c;
  c.root = root;
  c.role = role;
  c.device = device;
  return c;
}

constexpr uint64_t kT0 = 1797215235;  // 2026-12-14 02:27:15 UTC

// The text expected at the top of each thread.md; the sections for order, answers and follow-ups
// come after it.
const std::string kThreadHeader =
    "# 대화 스레드 (talk conversation)\n\n"
    "아래는 이 작업에서 지금까지 오간 메시지입니다. 맨 아래 마지막 메시지에 이어서 답하세요 — "
    "이전 답변을 반복하지 말고 새로 요청/지적된 것에 답할 것.\n\n";

TEST(JobDocuments, GoldenBytes) {
  // size() counts UTF-8 bytes, so each Hangul syllable counts as three.
  EXPECT_EQ(kThreadHeader.size(), 249u);
  // Recipients are split at commas, trimmed, and dropped when blank, so " pc-b, ,pc-c " gives two.
  // The command text is trimmed only at its outer ends: " ls" keeps its indentation because it is
  // not the first line.
  EXPECT_EQ(render_order("20261214-0227_1a2b", "pc-a", " pc-b, ,pc-c ", JobKind::ApplyRun, "  Check the disk.  ",
                         "\n df -h\n ls ", std::string("30m")),
            "---\ntalk: 1\njob: 20261214-0227_1a2b\nfrom: pc-a\nto: [pc-b, pc-c]\n"
            "kind: apply+run\ndeadline: 30m\n---\n# 목표 (한 줄)\nCheck the disk.\n"
            "# 명령\ndf -h\n ls\n");
  // "all" is written as a bare word, not as a list. A blank title gets a placeholder, and a blank
  // command or absent deadline leaves out its section or line.
  EXPECT_EQ(render_order("20261214-0227_1a2b", "pc-a", " all ", JobKind::Run, " ", " ", std::nullopt),
            "---\ntalk: 1\njob: 20261214-0227_1a2b\nfrom: pc-a\nto: all\nkind: run\n---\n"
            "# 목표 (한 줄)\n(제목 없음)\n");
  EXPECT_NE(render_order("x", "a", "", JobKind::Run, "t", "", std::nullopt).find("\nto: []\n"), std::string::npos);
  // The verdict is quoted because it contains a colon. 3605 seconds is 3600 + 5, written 1h5s with
  // the zero minutes left out.
  EXPECT_EQ(render_result("20261214-0227_1a2b", "pc-b", ResultStatus::Blocked, "a: b", 1797215300, 3605, "Done."),
            "---\ntalk: 1\njob: 20261214-0227_1a2b\ndevice: pc-b\nstatus: blocked\n"
            "verdict: \"a: b\"\nts: 1797215300\nduration: 1h5s\n---\nDone.\n");
  // A zero time and an absent duration drop their lines, but an empty verdict is still written, as
  // a pair of quotes.
  EXPECT_EQ(render_result("j", "d", ResultStatus::Ok, "", 0, std::nullopt, ""),
            "---\ntalk: 1\njob: j\ndevice: d\nstatus: ok\nverdict: \"\"\n---\n\n");
  // Unlike a result, a follow-up writes its time even when it is 0.
  EXPECT_EQ(render_followup("j", "pc-a", 0, "again?\n"), "---\ntalk: 1\njob: j\nfrom: pc-a\nts: 0\n---\nagain?\n");
}

TEST(JobDocuments, ReadingBackAndRefusals) {
  // Supplies a valid job and sender, so each call states only the lines it is about.
  auto order = [](const std::string& head) { return parse_order("---\njob: j\nfrom: a\n" + head + "---\nbody\n"); };
  auto o = order("to: [a, b]\nkind: probe\ndeadline: 30m\nthread: r1\n").value();
  EXPECT_EQ(o.to, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(o.to_all);
  // 30m is 30 * 60 = 1800 seconds.
  EXPECT_EQ(o.deadline, 1800u);
  // The header has no talk line; the version then reads as 1.
  EXPECT_EQ(o.talk, 1u);
  EXPECT_EQ(o.thread, "r1");
  EXPECT_EQ(o.body, "body\n");
  EXPECT_TRUE(order("to: all\nkind: run\n").value().to_all);
  // Without brackets the commas mean nothing: this is one recipient named "pc-a, pc-b". Splitting
  // happens when an order is rendered, not when it is parsed.
  EXPECT_EQ(order("to: pc-a, pc-b\nkind: run\n").value().to, std::vector<std::string>{"pc-a, pc-b"});
  // A deadline without a unit reads as no deadline and does not refuse the order. An empty list of
  // recipients is accepted too, while a missing `to` is refused below.
  EXPECT_EQ(order("to: []\nkind: run\ndeadline: 30\n").value().deadline, std::nullopt);
  // Each text has a single defect, so the message shows which check fired. A list where text is
  // expected counts as missing, and the kind is case-sensitive.
  struct Case {
    std::string text, error;
  } refusals[] = {
      {"no block", "not a talk document (no frontmatter)"},
      {"---\njob: [a]\nfrom: a\nto: all\nkind: run\n---\n", "order missing `job`"},
      {"---\njob: j\nto: all\nkind: run\n---\n", "order missing `from`"},
      {"---\njob: j\nfrom: a\nto: all\nkind: Run\n---\n", "order missing/invalid `kind`"},
      {"---\njob: j\nfrom: a\nkind: run\n---\n", "order missing `to`"},
  };
  for (const Case& c : refusals) EXPECT_EQ(parse_order(c.text).error(), c.error);

  // Verdicts go through render_result and parse_result. Characters with a meaning in front matter
  // must survive; the one accepted change is from double to single quotes.
  struct VerdictCase {
    std::string verdict, back;
  } verdicts[] = {{"a: b", "a: b"}, {"say \"x\"", "say 'x'"}, {"", ""},          {"# note", ""},
                  {"[x", "[x"},     {"a #b", "a #b"},         {"plain", "plain"}};
  for (const VerdictCase& v : verdicts) {
    SCOPED_TRACE(v.verdict);
    auto r = parse_result(render_result("j", "d", ResultStatus::Fail, v.verdict, 0, std::nullopt, "b"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value().verdict, v.back) << v.verdict;
    // A time of 0 is not written, and a missing one reads back as 0.
    EXPECT_EQ(r.value().ts, 0u);
  }
  // Status words are case-sensitive when a document is read.
  EXPECT_EQ(parse_result("---\njob: j\ndevice: d\nstatus: OK\n---\n").error(), "result missing/invalid `status`");
  EXPECT_EQ(parse_followup("---\njob: j\n---\n").error(), "followup missing `from`");
  EXPECT_EQ(parse_followup(render_followup("j", "a", 7, " x")).value().ts, 7u);
}

TEST(JobDocuments, IdsAndDeviceNames) {
  // The service's own ids and any plain folder name an app or agent chose.
  // "\\" and ":" are plain characters of a Linux folder name.
  for (const char* ok :
       {"20261214-0227_1a2b", "20261214-0227_1A2B", "my-own-name", "디스크 점검", ".x", "...", "a\\b", "c:x"})
    EXPECT_TRUE(is_job_id(ok)) << ok;
  // Refused are names that are empty, step out of the jobs folder, contain a slash, clash with the
  // tombstone folder, or hold control characters or invalid UTF-8. A leading dot alone is no
  // reason, as ".x" and "..." above show.
  for (const char* bad : {"", ".", "..", "../x", "a/b", ".tombstones", "tab\tname", "del\x7f", "\xff\xfe"})
    EXPECT_FALSE(is_job_id(bad)) << bad;
}

TEST(JobQueries, ListingCountingNumbering) {
  ScratchDir t;
  const std::string jobs = t.path + "/jobs";
  for (const char* id : {"20250102-0930_00aa", "20250101-0800_ffff"}) put_file(jobs + "/" + id + "/order.md", "x");
  fs::create_directories(jobs + "/.tombstones");
  fs::create_directories(jobs + "/my-own-name");  // an agent's name, listed after the stamped ids
  fs::create_directories(jobs + "/bad\nname");
  put_file(jobs + "/20250103-0000_0000", "a file, not a folder");
  auto listed = list_job_folders(jobs);
  // The tombstone folder, the name with a line feed and the plain file are left out, although the
  // file has a well-formed stamp.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id, "20250101-0800_ffff");
  EXPECT_EQ(listed[1].path, jobs + "/20250102-0930_00aa");
  EXPECT_EQ(listed[2].id, "my-own-name");

  JobFolder job = listed[0];
  const std::string followup = render_followup(job.id, "pc-a", 5, "more");
  // A device owes one answer for the order and one for each readable follow-up. With no result
  // yet, the order is still open. No recipient list is consulted here, since the order.md is just
  // "x".
  EXPECT_TRUE(awaits_answer(job, "pc-b"));
  EXPECT_EQ(next_followup_path(job), job.path + "/followup/0001.md");
  put_file(job.path + "/results/pc-b.md", "single-file form, not even parsed");
  // A results/<device>.md file counts as one answer without being parsed, but it takes no number
  // in the device's folder, so the next path is still 0001.
  EXPECT_EQ(results_by_device(job, "pc-b"), 1u);
  EXPECT_EQ(next_result_path(job, "pc-b"), job.path + "/results/pc-b/0001.md");
  put_file(job.path + "/results/pc-b/0001.md", "x");
  EXPECT_EQ(results_by_device(job, "pc-b"), 2u);
  EXPECT_EQ(next_result_path(job, "pc-b"), job.path + "/results/pc-b/0002.md");
  EXPECT_FALSE(awaits_answer(job, "pc-b"));
  put_file(job.path + "/followup/0001.md", followup);
  // Two answers cover the order and this follow-up, so nothing is owed.
  EXPECT_FALSE(awaits_answer(job, "pc-b"));
  put_file(job.path + "/followup/0002.md", "does not parse");
  // A follow-up that does not parse asks for nothing and leaves the balance as it was.
  EXPECT_FALSE(awaits_answer(job, "pc-b"));
  put_file(job.path + "/followup/0003.md", followup);
  // The order and two readable follow-ups make three requests against two answers.
  EXPECT_TRUE(awaits_answer(job, "pc-b"));
  // 0001 and 0003 exist with 0002 missing: the next number skips the taken 0003.
  fs::remove(job.path + "/followup/0002.md");
  EXPECT_EQ(next_followup_path(job), job.path + "/followup/0004.md");
  put_file(job.path + "/followup/x.MD", followup);
  fs::create_directories(job.path + "/followup/dir.md");
  // Only 0001 and 0003 are read. x.MD has valid content but the wrong case in its extension, and
  // dir.md is a directory.
  EXPECT_EQ(read_followups(job).size(), 2u);

  TalkOrder o = parse_order("---\njob: j\nfrom: a\nto: [pc-b]\nkind: run\ndeadline: 1h\n---\n").value();
  // The path does not exist, so this job has no results, and its start time can only come from the
  // stamp in its id.
  JobFolder fresh{"20250101-0800_0001", t.path + "/none"};
  uint64_t nine = unix_from_civil(2025, 1, 1, 9, 0, 0);
  // The stamp says 08:00 and the deadline is 1h, so the window closes at 09:00: the second before
  // is still open, 09:00 itself is not.
  EXPECT_TRUE(answer_window_open(fresh, o, "pc-b", nine - 1));
  EXPECT_FALSE(answer_window_open(fresh, o, "pc-b", nine));
  EXPECT_TRUE(answer_window_open(job, o, "pc-b", UINT64_MAX));  // has results: a follow-up round
  EXPECT_TRUE(addressed_to(o, "pc-b"));
  EXPECT_FALSE(addressed_to(o, "PC-B"));
}

TEST(JobQueries, StatusItemsAndHistory) {
  ScratchDir t;
  TalkConfig cfg = config(t.path, TalkRole::Central, "pc-a");
  // An order to "all" is measured against the peers, so a and b are the two expected to report.
  cfg.peers = {"a", "b"};
  const std::string id = "20250101-0800_0001";
  JobFolder job{id, job_dir(t.path, id)};
  put_file(job.path + "/order.md", "---\njob: " + id +
                                       "\nfrom: pc-a\nto: all\nkind: probe\ndeadline: 90m\n---\n"
                                       "# 목표 (한 줄)\nBuild the installer. Then upload it.\n# 명령\nmake\n");
  put_file(job.path + "/followup/0001.md", render_followup(id, "pc-a", 100, " again "));
  put_file(job.path + "/results/b/0001.md", render_result(id, "b", ResultStatus::Fail, "no", 100, std::nullopt, "x"));
  put_file(job.path + "/results/a/0001.md", render_result(id, "a", ResultStatus::Ok, "v", 0, std::nullopt, "x"));
  // A result filed under a's folder that claims to be c's is dropped.
  put_file(job.path + "/results/a/0002.md", render_result(id, "c", ResultStatus::Ok, "", 1, std::nullopt, "x"));
  // Gathers order, follow-ups and results into one item. Reports come out sorted by device, and
  // the thread is sorted by time with the order first.
  auto item = build_job_item(job, cfg);
  ASSERT_TRUE(item);
  // The title is only the first sentence of the first text line; the heading above it is skipped.
  EXPECT_EQ(item->title, "Build the installer.");
  EXPECT_EQ(item->kind, "probe");
  EXPECT_EQ(item->to, std::vector<std::string>{"all"});
  // The deadline is shown in normalized form, so 90m becomes 1h30m.
  EXPECT_EQ(item->deadline, "1h30m");
  EXPECT_EQ(item->reported, (std::vector<ResultSummary>{{"a", "ok", "v"}, {"b", "fail", "no"}}));
  EXPECT_TRUE(item->pending.empty());
  ASSERT_EQ(item->thread.size(), 4u);
  // The order's thread text keeps the plain lines and drops both headings.
  EXPECT_EQ(item->thread[0], (TalkThreadEntry{"pc-a", "order", "", "Build the installer. Then upload it.\nmake", 0}));
  EXPECT_EQ(item->thread[1].author, "a");  // ts 0 first
  // The follow-up and b's result share time 100; the follow-up comes first.
  EXPECT_EQ(item->thread[2], (TalkThreadEntry{"pc-a", "followup", "", "again", 100}));
  EXPECT_EQ(item->thread[3], (TalkThreadEntry{"b", "result", "fail", "no", 100}));

  std::string long_line(100, 'x');
  EXPECT_EQ(first_text_line("# h\n\n  # x\r\n  hello  \r\nrest"), "hello");
  put_file(t.path + "/archive/20250101-0000_0000/order.md", "broken");
  // Builds 24 readable archived jobs, 0001 to 0024. Number 24 has a title that is too long and
  // number 23 has none; the broken 0000 and 0025 stand at either end.
  for (int i = 1; i < 25; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "20250101-%04d_0000", i);
    std::string body = i == 24 ? long_line : std::string("only # lines\n");
    put_file(t.path + "/archive/" + name + "/order.md",
             "---\njob: j\nfrom: a\nto: [a]\nkind: run\n---\n" + (i == 23 ? "# heading only\n" : body));
  }
  put_file(t.path + "/archive/20250101-0025_0000/order.md", "broken too");
  TalkStatus st = build_talk_status(cfg);
  EXPECT_EQ(st.device, "pc-a");
  EXPECT_EQ(st.role, "central");
  ASSERT_EQ(st.jobs.size(), 1u);
  // The count is of folders: 24 readable and 2 broken. The history takes the newest 20, 0006 to
  // 0025, and then loses the broken 0025, which leaves 19 with 0024 in front.
  EXPECT_EQ(st.archived, 26u);
  ASSERT_EQ(st.history.size(), 19u);  // the newest 20, one of them broken
  // The 100-character line is cut to 80 and an ellipsis is added.
  EXPECT_EQ(st.history[0].title, std::string(80, 'x') + "\u2026");
  EXPECT_EQ(st.history[1].title, "");
  // Archiving does not clear what was owed: a never answered, so it is still listed.
  EXPECT_EQ(st.history[1].pending, std::vector<std::string>{"a"});
  EXPECT_EQ(quoted_list({"b", "q\"\\\t\x01"}), "[\"b\", \"q\\\"\\\\\\t\\u{1}\"]");
}

// The road of a job on one tree, two devices (a central "hub" and "pc-b") sharing it.
TEST(JobStore, PublishPickAnswerTimeoutArchiveTombstones) {
  ScratchDir t;
  // The nanoseconds supply the last part of the id: 0x1a2b ends up as "_1a2b" after the minute
  // stamp.
  FakeClock clock(kT0, 0x1a2b);
  tvd_test::LogCapture log;
  TalkConfig hub = config(t.path, TalkRole::Central, "hub");
  hub.peers = {"pc-b"};
  TalkConfig pcb = config(t.path, TalkRole::Peripheral, "pc-b");
  pcb.ai_command = "run {job}/order.md";

  auto pub = publish_order(hub, "pc-b", JobKind::Run, "Check the disk.", "df -h", std::nullopt);
  ASSERT_TRUE(pub) << pub.error().message;
  const std::string id = *pub;
  EXPECT_EQ(id, "20261214-0227_1a2b");
  JobFolder job{id, job_dir(t.path, id)};
  EXPECT_EQ(slurp(job.path + "/order.md"), "---\ntalk: 1\njob: " + id +
                                               "\nfrom: hub\nto: [pc-b]\nkind: run\n---\n"
                                               "# 목표 (한 줄)\nCheck the disk.\n# 명령\ndf -h\n");
  EXPECT_EQ(pick_pending_job(hub), std::nullopt);  // no ai_command

  auto pick = pick_pending_job(pcb);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->job, id);
  EXPECT_EQ(pick->job_dir, job.path);
  // {job} is replaced by the single-quoted folder path, and the template's order.md becomes
  // thread.md. The rest stays outside the quotes; a shell joins the two into one word.
  EXPECT_EQ(pick->command, "run '" + job.path + "'/thread.md");
  const std::string order_section = "## [hub] · 지시\n# 목표 (한 줄)\nCheck the disk.\n# 명령\ndf -h\n\n";
  // Picking also writes thread.md, so the file named in the command exists before anything runs
  // it.
  EXPECT_EQ(slurp(job.path + "/thread.md"), kThreadHeader + order_section);

  clock.set(kT0 + 60);
  // The capitalized "FAIL" does not come out as fail: the file is expected to say ok.
  ASSERT_TRUE(submit_result(pcb, id, "FAIL", "disk fine", "Done."));
  EXPECT_EQ(slurp(job.path + "/results/pc-b/0001.md"), "---\ntalk: 1\njob: " + id +
                                                           "\ndevice: pc-b\nstatus: ok\nverdict: disk fine\n"
                                                           "ts: 1797215295\n---\nDone.\n");
  // The one answer settles the order, so there is nothing to pick until a follow-up arrives.
  EXPECT_EQ(pick_pending_job(pcb), std::nullopt);

  clock.set(kT0 + 120);
  ASSERT_TRUE(write_followup(hub, id, " again? "));
  EXPECT_EQ(slurp(job.path + "/followup/0001.md"),
            "---\ntalk: 1\njob: " + id + "\nfrom: hub\nts: 1797215355\n---\nagain?\n");
  pick = pick_pending_job(pcb);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->job, id);
  // The thread is written anew with the whole exchange in time order: order, answer at +60,
  // follow-up at +120.
  EXPECT_EQ(slurp(job.path + "/thread.md"),
            kThreadHeader + order_section + "## [pc-b] · 답변 (ok)\nDone.\n\n" + "## [hub] · 후속\nagain?\n\n");

  // A second job with a deadline: the sweep of pc-b refreshes its thread until the deadline,
  // then back-fills a timeout result exactly at it.
  clock.set(kT0 + 180, 0x00ff);
  auto pub2 = publish_order(hub, "pc-b", JobKind::Probe, "Probe", "", std::string("30m"));
  ASSERT_TRUE(pub2);
  const std::string id2 = *pub2;
  JobFolder job2{id2, job_dir(t.path, id2)};
  // The deadline runs from the minute in the id, not from the second of publishing. Published at
  // 02:30:15, the job is stamped 02:30, so 30m ends at 03:00:00.
  uint64_t due = *parse_job_stamp(id2) + 1800;
  clock.set(due - 1);
  // One second early the sweep reports nothing, yet it still writes the thread file and creates no
  // results folder.
  EXPECT_EQ(job_sweep(pcb, nullptr), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(job2.path + "/thread.md"));
  EXPECT_FALSE(fs::exists(job2.path + "/results"));
  clock.set(due);
  EXPECT_EQ(job_sweep(pcb, nullptr), std::vector<std::string>{id2 + ": timeout back-filled for pc-b"});
  EXPECT_EQ(slurp(job2.path + "/results/pc-b/0001.md"),
            "---\ntalk: 1\njob: " + id2 +
                "\ndevice: pc-b\nstatus: timeout\n"
                "verdict: no response before deadline (daemon back-fill)\nts: " +
                std::to_string(due) + "\n---\n# 결론\n마감 내 응답 없음 — 데몬이 대필.\n");
  EXPECT_EQ(job_sweep(pcb, nullptr), std::vector<std::string>{});  // nothing more, never archives

  // Central: the closed job and the overdue one are archived, with their result lines.
  ASSERT_TRUE(close_job(hub, id));
  // Closing only leaves a marker file; the job stays in place until a central sweep archives it.
  EXPECT_EQ(slurp(job.path + "/closed"), "closed\n");
  EXPECT_EQ(close_job(hub, "20261214-0227_0000").error(), "no such job: 20261214-0227_0000");
  // An id that is not allowed gets the same answer as one that does not exist.
  EXPECT_EQ(close_job(hub, "../x").error(), "no such job: ../x");
  // Remembers how much was logged so far, so that the lines of the next sweep can be checked
  // alone.
  std::vector<std::string> before = texts(log);
  // The back-filled timeout counts as a report, so nobody is missing from the second job. The
  // first has no deadline and goes only because it was closed.
  EXPECT_EQ(job_sweep(hub, nullptr), (std::vector<std::string>{id + ": archived (1 results, closed)",
                                                               id2 + ": archived (1 results, deadline; missing [])"}));
  std::vector<std::string> lines = texts(log);
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(before.size()));
  EXPECT_EQ(lines, (std::vector<std::string>{"  pc-b [ok] disk fine",
                                             "  pc-b [timeout] no response before deadline (daemon back-fill)"}));
  EXPECT_TRUE(fs::exists(t.path + "/archive/" + id + "/order.md"));
  EXPECT_FALSE(fs::exists(job.path));
  EXPECT_EQ(build_talk_status(hub).history.size(), 2u);

  // A room's job: the room is deleted, its tombstone removes the job here and in a second
  // root that receives the tombstone, and expires there at exactly 90 days.
  const std::string id3 = "20261214-0300_0003";
  JobFolder job3{id3, job_dir(t.path, id3)};
  const std::string order3 = "---\njob: " + id3 + "\nfrom: hub\nto: all\nkind: run\nthread: room-7\n---\nhi\n";
  // Written by hand because the order needs a thread line, which none of the arguments to
  // publish_order supply.
  put_file(job3.path + "/order.md", order3);
  // A thread given as a list does not match the room, so this job gets no tombstone below.
  put_file(job_dir(t.path, "20261214-0300_0004") + "/order.md",
           "---\njob: x\nfrom: hub\nto: all\nkind: run\nthread: [room-7]\n---\n");
  clock.set(kT0 + 3600);
  EXPECT_EQ(publish_room_tombstones(pcb, "room-7"), std::vector<std::string>{});  // peripheral
  EXPECT_EQ(publish_room_tombstones(hub, "room-7"), std::vector<std::string>{id3});
  // Repeating the call publishes nothing and reports no id a second time.
  EXPECT_EQ(publish_room_tombstones(hub, "room-7"), std::vector<std::string>{});
  const std::string stone = t.path + "/jobs/.tombstones/" + id3;
  EXPECT_EQ(slurp(stone), "deleted_at: " + std::to_string(kT0 + 3600) + "\nwhy: room deleted: room-7\n");
  EXPECT_EQ(texts(log).back(), "방 room-7 삭제 — tombstone 1건 발행");
  // Once the tombstone exists, paths of that job are reserved, which keeps a deleted job's files
  // from being accepted again.
  EXPECT_TRUE(is_reserved_talk_entry(t.path + "/jobs", t.path + "/archive", false, id3 + "/order.md"));
  // Also reserved are names with control characters and paths that climb out with "..". Ordinary
  // job files, tombstones themselves and loose files in the jobs folder are not. The last entry is
  // the tombstoned id on its own.
  for (auto [path, reserved] : std::vector<std::pair<std::string, bool>>{{"my-own-name/order.md", false},
                                                                         {"디스크 점검/results/pc-b/0001.md", false},
                                                                         {".tombstones/my-own-name", false},
                                                                         {"bad\x01/order.md", true},
                                                                         {"../order.md", true},
                                                                         {"dispatch_model.txt", false},
                                                                         {"a\\b:c/order.md", false},
                                                                         {id3, true}})
    EXPECT_EQ(is_reserved_talk_entry(t.path + "/jobs", t.path + "/archive", false, path), reserved) << path;

  // Stands for another device's copy that still has the job when the tombstone arrives. A
  // peripheral acts on it too, although it may not publish one.
  ScratchDir second;
  put_file(second.path + "/jobs/" + id3 + "/order.md", order3);
  put_file(second.path + "/jobs/.tombstones/" + id3, slurp(stone));
  TalkConfig other = config(second.path, TalkRole::Peripheral, "pc-c");
  EXPECT_EQ(job_sweep(other, nullptr), std::vector<std::string>{id3 + ": deleted (tombstone)"});
  EXPECT_FALSE(fs::exists(second.path + "/jobs/" + id3));
  // The age runs from deleted_at inside the file, which was copied here unchanged. One second
  // short of the limit the tombstone stays; at the limit it goes.
  clock.set(kT0 + 3600 + kTombstoneMaxAge - 1);
  EXPECT_EQ(job_sweep(other, nullptr), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(second.path + "/jobs/.tombstones/" + id3));
  clock.set(kT0 + 3600 + kTombstoneMaxAge);
  EXPECT_EQ(job_sweep(other, nullptr), std::vector<std::string>{"tombstones: 1개 만료 정리"});
  EXPECT_FALSE(fs::exists(second.path + "/jobs/.tombstones/" + id3));
}

TEST(JobStore, ArchiveOfRoomJobWritesTombstoneAndDropsForeignResults) {
  ScratchDir t;
  FakeClock clock(kT0);
  tvd_test::LogCapture log;
  TalkConfig hub = config(t.path, TalkRole::Central, "hub");
  hub.peers = {"a", "b"};
  const std::string id = "20261214-0200_0001";
  JobFolder job{id, job_dir(t.path, id)};
  put_file(job.path + "/order.md", "---\njob: " + id + "\nfrom: hub\nto: all\nkind: run\nthread: r\n---\n");
  put_file(job.path + "/results/a/0001.md", render_result(id, "a", ResultStatus::Ok, "fine", 1, std::nullopt, ""));
  // The device matches the folder but the job id does not: this is logged, and the result still
  // counts.
  put_file(job.path + "/results/b/0001.md",
           render_result("20261214-0200_0009", "b", ResultStatus::Fail, "bad", 2, std::nullopt, ""));
  // The device named inside differs from the folder, so this result is dropped and a cannot be
  // credited through b's folder.
  put_file(job.path + "/results/b/0002.md", render_result(id, "a", ResultStatus::Ok, "forged", 3, std::nullopt, ""));
  put_file(job.path + "/closed", "closed\n");
  // An archive folder of the same name blocks the move. The sweep then reports nothing, logs the
  // reason and leaves the job where it is.
  fs::create_directories(t.path + "/archive/" + id);
  EXPECT_EQ(job_sweep(hub, nullptr), std::vector<std::string>{});
  EXPECT_TRUE(log.contains(id + ": result in results/b names device a, dropped"));
  EXPECT_TRUE(log.contains(id + ": result from b carries mismatched job id 20261214-0200_0009"));
  EXPECT_TRUE(log.contains("archive failed for " + id + ": archive target already exists: " + t.path + "/archive/" +
                           id));
  // remove deletes a directory only when it is empty, so this also shows that the failed attempt
  // put nothing there. The next sweep simply tries again.
  fs::remove(t.path + "/archive/" + id);
  // Two results remain: a's own and the one from b with the wrong job id.
  EXPECT_EQ(job_sweep(hub, nullptr), std::vector<std::string>{id + ": archived (2 results, closed)"});
  EXPECT_TRUE(log.contains("  a [ok] fine"));
  EXPECT_TRUE(log.contains("  b [fail] bad"));
  EXPECT_FALSE(log.contains("forged"));
  // The order names a thread, so archiving it also leaves a tombstone; the job without a thread
  // further down gets none.
  EXPECT_TRUE(log.contains(id + ": tombstone 발행 (닫힘)"));
  EXPECT_EQ(slurp(t.path + "/jobs/.tombstones/" + id),
            "deleted_at: " + std::to_string(kT0) + "\nwhy: archived: closed\n");

  // Overdue, only a answered, no room: no tombstone, b missing.
  const std::string id2 = "20261214-0100_0002";
  put_file(job_dir(t.path, id2) + "/order.md",
           "---\njob: " + id2 + "\nfrom: hub\nto: [a, b]\nkind: run\ndeadline: 1m\n---\n");
  put_file(job_dir(t.path, id2) + "/results/a/0001.md",
           render_result(id2, "a", ResultStatus::Ok, "", 1, std::nullopt, ""));
  // The stamp is 01:00 and the deadline 1m, so the job has been overdue since 01:01 while the
  // clock says 02:27. The central sweep names b as missing and does not write a timeout for it.
  EXPECT_EQ(job_sweep(hub, nullptr),
            std::vector<std::string>{id2 + ": archived (1 results, deadline; missing [\"b\"])"});
  EXPECT_FALSE(fs::exists(t.path + "/jobs/.tombstones/" + id2));
}

TEST(JobStore, SubmitRefusalsAndConcurrentWriters) {
  ScratchDir t;
  TalkConfig cfg = config(t.path, TalkRole::Peripheral, "pc-b");
  const std::string id = "20261214-0227_1a2b";
  // "a\\b" and "c:x" are allowed names, but no such folder exists; they get the same message as
  // ids that are refused outright.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x", "20261214-0227_0000"}) {
    EXPECT_EQ(submit_result(cfg, bad, "ok", "", "").error(), "no such job: " + std::string(bad)) << bad;
    EXPECT_EQ(write_followup(cfg, bad, "x").error(), "no such job: " + std::string(bad)) << bad;
  }
  EXPECT_FALSE(fs::exists(t.path + "/jobs")) << "a refused id wrote something";

  put_file(job_dir(t.path, id) + "/order.md", "---\njob: x\nfrom: a\nto: all\nkind: run\n---\n");
  // ASSERT_TRUE returns only from this lambda, so a failure ends the loop of one thread and both
  // can still be joined.
  auto submit_many = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(submit_result(cfg, id, "ok", "v", "b"));
  };
  // Both threads write as the same device, so they compete for the same result numbers. A number
  // handed out twice would lose an answer and leave fewer than 100.
  std::thread a(submit_many, 50), b(submit_many, 50);
  a.join();
  b.join();
  JobFolder job{id, job_dir(t.path, id)};
  EXPECT_EQ(results_by_device(job, "pc-b"), 100u);
  // Reading parses each file, so a half-written result would show up here, while the count above
  // includes unreadable ones.
  EXPECT_EQ(read_results(job).size(), 100u);
  EXPECT_TRUE(fs::exists(job.path + "/results/pc-b/0100.md"));
  // Counts every directory entry, whatever its name, so leftovers without the .md ending are
  // caught as well.
  size_t all_entries = std::distance(fs::directory_iterator(job.path + "/results/pc-b"), fs::directory_iterator());
  EXPECT_EQ(all_entries, 100u) << "temporary files left behind";

  // The same clock instant twice gives the same id: the second publish draws another one.
  ScratchDir fresh;
  TalkConfig pub = config(fresh.path, TalkRole::Central, "hub");
  FakeClock clock(kT0, 0x1a2b);
  auto one = publish_order(pub, "all", JobKind::Run, "one", "", std::nullopt);
  auto two = publish_order(pub, "all", JobKind::Run, "two", "", std::nullopt);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, "20261214-0227_1a2b");
  // The last part of the id moves on by one, 0x1a2b to 0x1a2c, while the clock stands still.
  EXPECT_EQ(*two, "20261214-0227_1a2c");
  // Each folder must hold its own text; this fails if the second publish wrote over the first.
  EXPECT_NE(slurp(job_dir(fresh.path, *one) + "/order.md").find("\none\n"), std::string::npos);
  EXPECT_NE(slurp(job_dir(fresh.path, *two) + "/order.md").find("\ntwo\n"), std::string::npos);
}

// The views kept between queries follow every kind of change under a job, made by anyone.
TEST(JobStore, KeptViewsFollowChangesOnDisk) {
  ScratchDir t;
  TalkConfig pcb = config(t.path, TalkRole::Peripheral, "pc-b");
  pcb.ai_command = "x";
  const std::string id = "20261214-0227_0001";
  const std::string dir = job_dir(t.path, id);
  const std::string order = "---\njob: j\nfrom: hub\nto: [pc-b]\nkind: run\n---\nfirst\n";
  // Asks through the public call each time, so a view kept from the previous question would give a
  // stale answer here.
  auto picked = [&] { return pick_pending_job(pcb).has_value(); };
  // Writes with a bare stream, like a foreign program would, so the store learns of the change
  // only from the disk.
  auto plain_write = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  // A root without a jobs folder is no error; there is simply nothing to pick.
  EXPECT_FALSE(picked());
  plain_write(dir + "/order.md", order);
  EXPECT_TRUE(picked());
  plain_write(dir + "/results/pc-b/0001.md", "not parsed, still counted");
  EXPECT_FALSE(picked());
  plain_write(dir + "/followup/0001.md", render_followup(id, "hub", 1, "again"));
  EXPECT_TRUE(picked());
  plain_write(dir + "/results/pc-b/0002.md", "x");  // inside a folder that was already there
  EXPECT_FALSE(picked());
  // Taking an answer away reopens the job: one result is left against the order and one follow-up.
  fs::remove(dir + "/results/pc-b/0002.md");
  EXPECT_TRUE(picked());
  plain_write(dir + "/order.md", "---\njob: j\nfrom: hub\nto: [pc-c]\nkind: run\n---\n");  // in place
  // Only the content of order.md changed, not the set of files, and pc-b is no longer addressed.
  EXPECT_FALSE(picked());
  plain_write(dir + "/order.md", order);
  EXPECT_TRUE(picked());
  EXPECT_EQ(build_talk_status(pcb).jobs.at(0).title, "first");
  // The jobs folder replaced by another one holding a different job of the same name.
  fs::rename(t.path + "/jobs", t.path + "/jobs.old");
  plain_write(dir + "/order.md", "---\njob: j\nfrom: hub\nto: [pc-b]\nkind: run\n---\nsecond\n");
  // Path and id are the same as before, so a view kept by name alone would still say "first".
  EXPECT_EQ(build_talk_status(pcb).jobs.at(0).title, "second");
  fs::remove_all(t.path + "/jobs");
  // With the whole jobs folder gone, a remembered job must not be offered.
  EXPECT_FALSE(picked());
}

}  // namespace
}  // namespace torvane::talk
