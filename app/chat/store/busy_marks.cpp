/*
 * Keeps a list of busy thread ids, each with the ticket of its latest holder, and gives out marks
 * that free a thread only while their ticket still matches. leave(), stop() and stopAll() all end
 * in freed(), which signals the change and wakes the waiters.
 */
#include "app/chat/store/busy_marks.h"

#include <QTimer>

#include <algorithm>

namespace torvane::app::chat {

BusyMark& BusyMark::operator=(BusyMark&& o) noexcept {
  if (this == &o) return *this;
  // Whatever this mark held is freed before it takes over the other's ticket; the source is left
  // with ticket 0 and so frees nothing when it ends.
  release();
  marks_ = o.marks_;
  id_ = std::move(o.id_);
  ticket_ = std::exchange(o.ticket_, 0);
  o.marks_.clear();
  return *this;
}

bool BusyMark::release() {
  const int64_t ticket = std::exchange(ticket_, 0);
  if (ticket == 0 || !marks_) return false;
  return marks_->leave(id_, ticket);
}

BusyMark BusyMarks::hold(const QString& id) {
  // If ticket 1 is stopped and the thread is held again as 2, leave() with 1 finds 2 and changes
  // nothing.
  const int64_t ticket = ++counter_;
  auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](const auto& e) { return e.first == id; });
  if (it != tickets_.end()) {
    // A takeover does not free the thread, so its waiters go on waiting.
    it->second = ticket;
  } else {
    tickets_.emplace_back(id, ticket);
  }
  emit changed();
  return BusyMark(this, id, ticket);
}

BusyMark BusyMarks::holdIfFree(const QString& id) {
  if (contains(id)) return {};
  return hold(id);
}

bool BusyMarks::contains(const QString& id) const {
  return std::any_of(tickets_.begin(), tickets_.end(), [&](const auto& e) { return e.first == id; });
}

QStringList BusyMarks::ids() const {
  QStringList out;
  for (const auto& e : tickets_) out << e.first;
  out.sort();
  return out;
}

bool BusyMarks::leave(const QString& id, int64_t ticket) {
  auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](const auto& e) { return e.first == id; });
  if (it == tickets_.end() || it->second != ticket) return false;
  tickets_.erase(it);
  freed(id);
  return true;
}

void BusyMarks::stop(const QString& id) {
  auto it = std::find_if(tickets_.begin(), tickets_.end(), [&](const auto& e) { return e.first == id; });
  if (it == tickets_.end()) return;
  tickets_.erase(it);
  freed(id);
}

void BusyMarks::stopAll() {
  // Emptied before the first signal, so no listener sees a half-cleared list.
  auto old = std::move(tickets_);
  tickets_.clear();
  for (const auto& e : old) freed(e.first);
}

void BusyMarks::freed(const QString& id) {
  emit changed();
  // Resumed from the event loop, not inside the caller that freed the thread.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->first == id) {
      const std::coroutine_handle<> h = it->second;
      QTimer::singleShot(0, this, [h] { h.resume(); });
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace torvane::app::chat
