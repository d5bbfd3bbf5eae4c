#include "app/chat/ai/host_usage.h"

#include <QTimer>

namespace torvane::app::chat {

void TurnGate::_release() {
  if (waiters_.empty() && firstWaiters_.empty()) {
    if (active > 0) --active;
    return;
  }
  // The slot passes to the oldest waiter, those asked to go first before the rest.
  auto& queue = firstWaiters_.empty() ? waiters_ : firstWaiters_;
  const std::coroutine_handle<> next = queue.front();
  queue.pop_front();
  QTimer::singleShot(0, [next] { next.resume(); });
}

QString HostLoad::statusLine() const {
  QString s = QStringLiteral("동시 실행 %1/%2").arg(gate.active).arg(gate.limit);
  if (gate.waiting() > 0) s += QStringLiteral(" · 대기 %1").arg(gate.waiting());
  return s;
}

}  // namespace torvane::app::chat
