#pragma once
// Hands a whole nftables script to `nft -f` in one transaction.
#include <functional>
#include <string>
#include <vector>

#include "service/src/command_runner.h"

namespace torvane::service {

using CommandRun = std::function<CommandOutcome(const std::string&, const std::vector<std::string>&)>;

// The runner with its default time limit.
CommandRun default_command_run();

// Writes `script` to a private temporary file and runs `nft -f` on it (`nft -c -f` when
// `check_only`); the file is removed afterwards. A file that cannot be written gives a
// StartFailed outcome whose error says so.
CommandOutcome run_nft_script(const CommandRun& run, const std::string& script, bool check_only = false);

// "exit code: {}" in decimal, or in hexadecimal with "0x" for a code with its highest bit set.
std::string exit_status_text(int code);

}  // namespace torvane::service
