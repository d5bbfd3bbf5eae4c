#pragma once
// Hands a whole nftables script to `nft -f -` on standard input, in one transaction.
#include <functional>
#include <string>
#include <vector>

#include "service/src/command_runner.h"

namespace torvane::service {

using CommandRun = std::function<CommandOutcome(const std::string&, const std::vector<std::string>&)>;
// A program run with a text on its standard input.
using CommandRunInput =
    std::function<CommandOutcome(const std::string&, const std::vector<std::string>&, const std::string& input)>;

// The runners with their default time limit.
CommandRun default_command_run();
CommandRunInput default_command_run_input();

// Runs `nft -f -` (`nft -c -f -` when `check_only`) with `script` on standard input; no file
// is written.
CommandOutcome run_nft_script(const CommandRunInput& run, const std::string& script, bool check_only = false);

// "exit code: {}" in decimal, or in hexadecimal with "0x" for a code with its highest bit set.
std::string exit_status_text(int code);

}  // namespace torvane::service
