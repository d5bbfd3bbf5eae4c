#include <cstdlib>
#include <string>
#include <vector>

#include "service/src/log.h"
#include "service/src/service_entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = torvane::service::service_entry(args);
  // Threads let go past their bound, and those of the process-wide subsystems, may still be
  // running: end the process without running static destructors under them, once the log has
  // reached the file (a write held back by a busy disk can take seconds: the last lines of a
  // stop are the ones that tell what happened).
  torvane::service::log_flush(std::chrono::seconds(5));
  std::_Exit(code);
}
