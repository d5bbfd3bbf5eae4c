#pragma once
// What the device working on jobs does with them: file a result, add a follow-up, and pick
// the next job that waits for it.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "talk/src/config.h"

namespace torvane::talk {

struct PendingPick {
  std::string job, job_dir, command;
};

// A new result of this device. The error text to answer: "no such job: {id}" for a refused id
// or a job without order.md, "submit: {I/O error}" for a failed write. Two submits at the same
// moment land in two files.
Status submit_result(const TalkConfig& config, std::string_view id, std::string_view status, std::string_view verdict,
                     std::string_view body);

// A new follow-up of this device; "no such job: {id}" or the write's error text.
Status write_followup(const TalkConfig& config, std::string_view id, std::string_view body);

// The first job (by folder name) addressed to this device that awaits its answer with the
// window open; rewrites its thread.md. Nothing without an ai_command.
std::optional<PendingPick> pick_pending_job(const TalkConfig& config);

// The ai_command with "{job}" replaced by the job folder as one single-quoted shell word, then
// "order.md" replaced by "thread.md".
std::string expand_ai_command(std::string_view tmpl, std::string_view job_dir);

}  // namespace torvane::talk
