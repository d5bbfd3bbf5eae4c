/*
 * Tracks which keys are busy and wakes coroutines waiting for one to become free. enter() hands
 * out a ticket that leave() must present, while release() and clear() free keys without one. A key
 * is removed before changed is emitted, and its waiters are resumed afterwards through the event
 * loop.
 */
#include "app/chat/ai/busy_ledger.h"

#include <QTimer>

#include <algorithm>

namespace torvane::app::chat {

int64_t BusyLedger::enter(const QString& key) {
  const int64_t ticket = ++counter_;
  auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](const auto& e) { return e.first == key; });
  if (it != tickets_.end()) {
    // A second enter() takes the key over: if ticket 1 held it and 2 is issued, leave(key, 1)
    // returns false and the key stays busy.
    it->second = ticket;
  } else {
    tickets_.emplace_back(key, ticket);
  }
  emit changed(key, true);
  return ticket;
}

bool BusyLedger::leave(const QString& key, int64_t ticket) {
  auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](const auto& e) { return e.first == key; });
  if (it == tickets_.end() || it->second != ticket) return false;
  tickets_.erase(it);
  emit changed(key, false);
  wakeWaiters(key);
  return true;
}

void BusyLedger::release(const QString& key) {
  auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](const auto& e) { return e.first == key; });
  if (it == tickets_.end()) return;
  tickets_.erase(it);
  emit changed(key, false);
  wakeWaiters(key);
}

bool BusyLedger::contains(const QString& key) const {
  return std::any_of(tickets_.begin(), tickets_.end(), [&](const auto& e) { return e.first == key; });
}

void BusyLedger::clear() {
  // Emptied before any signal goes out, so a slot that asks contains() already sees the keys free.
  auto old = std::move(tickets_);
  tickets_.clear();
  for (const auto& e : old) {
    emit changed(e.first, false);
    wakeWaiters(e.first);
  }
}

void BusyLedger::wakeWaiters(const QString& key) {
  // Resumed from the event loop, not inside the caller that freed the key.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->first == key) {
      const std::coroutine_handle<> h = it->second;
      QTimer::singleShot(0, this, [h] { h.resume(); });
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace torvane::app::chat
