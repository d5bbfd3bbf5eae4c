#include "talk/src/talk_log.h"

#include <memory>
#include <mutex>

namespace torvane::talk {

namespace {
std::mutex g_mu;
std::shared_ptr<TalkLogSink> g_sink;
}  // namespace

void talk_log_set_sink(TalkLogSink sink) {
  auto s = std::make_shared<TalkLogSink>(std::move(sink));
  std::lock_guard<std::mutex> lk(g_mu);
  g_sink = std::move(s);
}

void talk_log(std::string_view text) {
  std::shared_ptr<TalkLogSink> s;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    s = g_sink;
  }
  if (s && *s) (*s)(text);
}

}  // namespace torvane::talk
