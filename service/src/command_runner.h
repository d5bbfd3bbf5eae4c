#pragma once
// Runs system programs (nft, ip, sysctl, ...) as child processes: program found on PATH,
// each argument passed unchanged, standard input from /dev/null (or a given text), standard output and
// standard error captured completely, a time limit after which the child is killed.
#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace torvane::service {

constexpr std::chrono::milliseconds kDefaultCommandTimeout{30'000};

struct CommandOutcome {
  enum class Kind {
    Finished,     // the program ran and exited (or was ended by a signal it got elsewhere)
    StartFailed,  // the program could not be started; `error` says why
    TimedOut,     // still running at the time limit: killed; `error` says so
  };
  Kind kind = Kind::StartFailed;
  int exit_code = -1;  // Finished: the exit status, or 128 + signal number
  std::string out;     // raw bytes of standard output (what was read before a kill included)
  std::string err;     // raw bytes of standard error
  std::string error;   // StartFailed: "{message} (os error {errno})"; TimedOut: see run_command

  bool finished() const { return kind == Kind::Finished; }
  bool success() const { return kind == Kind::Finished && exit_code == 0; }
  // Standard output / error decoded as UTF-8 with U+FFFD for invalid bytes, trimmed.
  std::string out_text() const;
  std::string err_text() const;
};

// Runs `program` (a bare name looked up on PATH, or a path) with `args` and waits until it
// has exited and both pipes are read to their end, or until `timeout` passes. At the time
// limit the child's whole process group is killed (SIGKILL) and reaped, and the outcome is
// TimedOut with error "timed out after {ms}ms; killed". Logs nothing; takes no lock.
CommandOutcome run_command(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout = kDefaultCommandTimeout);

// The same with `input` (when not null) written to the program's standard input, which is
// then closed; the program's exit or a closed pipe ends the writing.
CommandOutcome run_command_with_input(const std::string& program, const std::vector<std::string>& args,
                                      const std::string* input,
                                      std::chrono::milliseconds timeout = kDefaultCommandTimeout);

// The argument list as a list literal: ["a", "b \"c\""] (backslash, quote and control
// characters escaped) — the form failure texts use to name a command.
std::string format_arg_list(const std::vector<std::string>& args);

// Runs a command and reduces the outcome to success or a failure text:
//   start failure:  "spawn {program}: {error}"
//   time limit:     "{program} {args as list} timed out after {ms}ms; killed"
//   other exit:     "{program} {args as list} failed: {trimmed stderr, else trimmed stdout}"
Status run_checked(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = kDefaultCommandTimeout);

}  // namespace torvane::service
