/*
 * Turns available memory into a level and fits the image cache to it. start() runs check() at once
 * and on a timer; check() reads the memory, picks the level and, only when it changes, adjusts the
 * cache, logs, and then tells the callback and the signal. notice() words the current level from
 * the state that check() left.
 */
#include "app/core/memory_watchdog.h"

#include <QPixmapCache>

#include "app/core/system_memory.h"

namespace torvane::app {

QString toString(MemoryLevel level) {
  // Indexed by the enum's value, so the names must follow the order of MemoryLevel.
  static const char* const names[] = {"ok", "low", "critical"};
  return QStringLiteral("MemoryLevel.") + QLatin1String(names[static_cast<int>(level)]);
}

namespace {
// Cuts off the 12 characters of "MemoryLevel.".
QString nameOf(MemoryLevel level) { return toString(level).mid(12); }
}  // namespace

ImageCache ImageCache::pixmaps() {
  return ImageCache{[] { QPixmapCache::clear(); },
                    [](qint64 bytes) { QPixmapCache::setCacheLimit(static_cast<int>(bytes / 1024)); }};
}

MemoryWatchdog::MemoryWatchdog(std::function<void(const QString&)> log, std::function<void()> onChange,
                               Reader available, ImageCache cache, QObject* parent)
    : QObject(parent),
      log_(std::move(log)),
      onChange_(std::move(onChange)),
      available_(available ? std::move(available) : Reader([] { return SystemMemory::available(); })),
      cache_(std::move(cache)) {
  connect(&timer_, &QTimer::timeout, this, [this] { check(); });
}

void MemoryWatchdog::start() {
  // A running timer is left alone, so a later change of intervalMs does not reach it.
  if (!timer_.isActive()) {
    timer_.setInterval(intervalMs);
    timer_.start();
  }
  check();
}

MemoryLevel MemoryWatchdog::check() {
  availableBytes_ = available_();
  // A failed reading keeps the level, but the stored amount is now empty and notice() shows "?".
  if (!availableBytes_) return level_;
  const qint64 a = *availableBytes_;
  MemoryLevel next = level_;
  if (a < kCriticalBelow) {
    next = MemoryLevel::critical;
  } else if (a < kLowBelow) {
    // Recovery needs more than the fall did, which stops flicker near the limit: 700 MiB gives
    // low, 1000 MiB keeps it, 1200 MiB gives ok. Critical also holds at 1000 MiB but eases to low
    // at 500 MiB.
    next = MemoryLevel::low;
  } else if (level_ == MemoryLevel::ok || a >= kOkFrom) {
    next = MemoryLevel::ok;
  }
  if (next == level_) return level_;
  const MemoryLevel old = level_;
  // Set before the callback and the signal, so listeners that ask for level() or notice() see the
  // new state.
  level_ = next;
  if (next == MemoryLevel::critical) {
    _reclaim(true);
  } else if (next == MemoryLevel::low) {
    _reclaim(false);
  } else {
    restoreCaches();
  }
  if (log_) {
    log_(QStringLiteral("memory: ") + nameOf(old) + QStringLiteral(" → ") + nameOf(next) + QStringLiteral(" (가용 ") +
         QString::number(a / kMiB) + QStringLiteral("MB)"));
  }
  if (onChange_) onChange_();
  emit levelChanged();
  return level_;
}

std::optional<QString> MemoryWatchdog::notice() const {
  const QString mb = availableBytes_ ? QString::number(*availableBytes_ / kMiB) : QStringLiteral("?");
  switch (level_) {
    case MemoryLevel::ok: return std::nullopt;
    case MemoryLevel::low:
      return QStringLiteral("⚠️ 이 기기의 메모리가 부족합니다(가용 ") + mb +
             QStringLiteral(
                 "MB). 이미지 캐시를 줄였습니다 — 대화는 그대로 쓸 수 있습니다. 다른 프로그램을 닫으면 원래대로 "
                 "돌아옵니다.");
    case MemoryLevel::critical:
      return QStringLiteral("⛔ 이 기기의 메모리가 거의 없습니다(가용 ") + mb +
             QStringLiteral(
                 "MB). 캐시를 비웠고, 새 AI 턴은 잠시 보류합니다 — 읽기·입력·저장은 계속됩니다. 다른 프로그램을 "
                 "닫으면 자동으로 풀립니다.");
  }
  return std::nullopt;
}

void MemoryWatchdog::_reclaim(bool hard) {
  if (hard && cache_.clear) cache_.clear();
  // Going from critical to low raises the budget again, from 8 to 24 MiB.
  if (cache_.setBudget) cache_.setBudget(hard ? kCriticalBudget : kLowBudget);
}

void MemoryWatchdog::restoreCaches() {
  if (cache_.setBudget) cache_.setBudget(kOkBudget);
}

}  // namespace torvane::app
