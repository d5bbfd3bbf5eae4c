/*
 * Wraps the command runner in replaceable callables and passes nft its script through whichever
 * one the caller supplies, so the arguments and the text can be observed without running nft.
 */
#include "service/src/nft_script.h"

#include <cstdio>

namespace torvane::service {

CommandRun default_command_run() {
  return [](const std::string& p, const std::vector<std::string>& a) { return run_command(p, a); };
}

CommandRunInput default_command_run_input() {
  return [](const std::string& p, const std::vector<std::string>& a, const std::string& input) {
    return run_command_with_input(p, a, &input);
  };
}

CommandOutcome run_nft_script(const CommandRunInput& run, const std::string& script, bool check_only) {
  std::vector<std::string> args;
  if (check_only) args.push_back("-c");
  args.push_back("-f");
  args.push_back("-");
  return run("nft", args, script);
}

std::string exit_status_text(int code) {
  auto u = static_cast<uint32_t>(code);
  // A negative code has its highest bit set: -1 gives "exit code: 0xffffffff", while 1 gives "exit
  // code: 1".
  if (u & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", u);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

}  // namespace torvane::service
