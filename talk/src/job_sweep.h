#pragma once
// The talk daemon's maintenance pass over a talk root's job store: tombstones carried out and
// aged away, thread.md kept current for this device, timeouts back-filled at the deadline, and
// on the central device finished jobs archived.
#include <functional>
#include <string>
#include <vector>

#include "talk/src/config.h"
#include "talk/src/job_documents.h"

namespace torvane::talk {

// Called for each job that waits for this device with the window open; the service's hook
// does nothing.
using SweepHook = std::function<void(const TalkOrder& order, const std::string& job_path)>;

constexpr std::string_view kBackfillVerdict = "no response before deadline (daemon back-fill)";
constexpr std::string_view kBackfillBody = "# 결론\n마감 내 응답 없음 — 데몬이 대필.\n";

// One pass; the log lines for the caller to write, in order. Lines about single files go
// through talk_log during the pass.
std::vector<std::string> job_sweep(const TalkConfig& config, const SweepHook& hook);

}  // namespace torvane::talk
