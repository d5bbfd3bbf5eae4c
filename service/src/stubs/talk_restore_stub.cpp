// Placeholder until this subsystem is built; delete this file when it is.
#include "service/src/log.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

void service_talk_restore() {
  log_line("talk: talk host not built yet");
}

}  // namespace torvane::service
