#include "service/src/nft_script.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/fs_util.h"

namespace torvane::service {

CommandRun default_command_run() {
  return [](const std::string& p, const std::vector<std::string>& a) { return run_command(p, a); };
}

CommandOutcome run_nft_script(const CommandRun& run, const std::string& script, bool check_only) {
  char path[] = "/tmp/torvane-nft-XXXXXX";
  int fd = ::mkstemp(path);  // mode 0600
  if (fd < 0) {
    CommandOutcome o;
    o.error = "cannot write the nft script: " + errno_text(errno);
    return o;
  }
  size_t off = 0;
  bool ok = true;
  while (off < script.size()) {
    ssize_t n = ::write(fd, script.data() + off, script.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  int werr = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path);
    CommandOutcome o;
    o.error = "cannot write the nft script: " + errno_text(werr);
    return o;
  }
  std::vector<std::string> args;
  if (check_only) args.push_back("-c");
  args.push_back("-f");
  args.push_back(path);
  CommandOutcome out = run("nft", args);
  ::unlink(path);
  return out;
}

std::string exit_status_text(int code) {
  auto u = static_cast<uint32_t>(code);
  if (u & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", u);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

}  // namespace torvane::service
