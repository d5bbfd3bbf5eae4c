/*
 * Decides under the mutex whether a key's line is due, then calls the sink after unlocking, so a
 * slow sink does not hold up other callers' decisions.
 */
#include "common/log_throttle.h"

namespace torvane {

void LogThrottle::log(const std::string& key, std::string_view line, const HeldBackText& held_back_text) {
  uint64_t held_back = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto now = now_();
    if (seen_.size() > 4096) {
      for (auto it = seen_.begin(); it != seen_.end();)
        it = now - it->second.last >= every_ ? seen_.erase(it) : std::next(it);
    }
    auto [it, fresh] = seen_.try_emplace(key, Seen{now, 0});
    if (!fresh) {
      if (now - it->second.last < every_) {
        // The time stays as it was, so the interval runs from the last line let through, not from
        // the last attempt.
        ++it->second.held_back;
        return;
      }
      held_back = it->second.held_back;
      it->second = Seen{now, 0};
    }
  }
  if (!log_) return;
  if (held_back != 0) log_(held_back_text(held_back));
  log_(line);
}

}  // namespace torvane
