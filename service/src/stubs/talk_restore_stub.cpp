// Talk projects at service start on a device without the talk host: one line says so.
#include "service/src/log.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

void service_talk_restore() {
  log_line("talk: this device does not run the talk host");
}

}  // namespace torvane::service
