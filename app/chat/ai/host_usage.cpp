#include "app/chat/ai/host_usage.h"

#include <QTimer>

namespace torvane::app::chat {

void TurnGate::_release() {
  if (waiters_.empty() && firstWaiters_.empty()) {
    if (active > 0) --active;
    return;
  }
  // The slot passes to the oldest waiter, those asked to go first before the rest; it resumes on
  // the next loop turn unless its coroutine is gone by then.
  auto& queue = firstWaiters_.empty() ? waiters_ : firstWaiters_;
  Acquire* next = queue.front();
  queue.pop_front();
  next->queued = false;
  next->handed = true;
  QTimer::singleShot(0, [this, life = std::weak_ptr<int>(life_), next, h = next->h] {
    if (life.expired() || handedOver_.erase(next) == 0) return;  // dropped meanwhile: the slot passed on
    h.resume();
  });
  handedOver_.insert(next);
}

TurnGate::Acquire::~Acquire() {
  if (queued) {
    for (auto* q : {&g->waiters_, &g->firstWaiters_}) q->erase(std::remove(q->begin(), q->end(), this), q->end());
  } else if (handed && g->handedOver_.erase(this) > 0) {
    g->_release();
  }
}

QString HostLoad::statusLine() const {
  QString s = QStringLiteral("동시 실행 %1/%2").arg(gate.active).arg(gate.limit);
  if (gate.waiting() > 0) s += QStringLiteral(" · 대기 %1").arg(gate.waiting());
  return s;
}

}  // namespace torvane::app::chat
