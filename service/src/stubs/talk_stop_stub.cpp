// Talk host stop on a device without the talk host: nothing to stop.
#include "service/src/log.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

void service_talk_stop() {

}

}  // namespace torvane::service
