#pragma once
// The memory watchdog: every 30 s the available memory becomes a level (ok, low, critical);
// a short level shrinks the decoded-image cache and gives the user a notice, and at critical
// the chat holds back new AI turns.
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace torvane::app {

enum class MemoryLevel { ok, low, critical };

// "MemoryLevel.ok" and so on.
QString toString(MemoryLevel level);

// The UI's cache of decoded images.
struct ImageCache {
  std::function<void()> clear;
  std::function<void(qint64 bytes)> setBudget;
  // QPixmapCache.
  static ImageCache pixmaps();
};

class MemoryWatchdog : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString notice READ noticeText NOTIFY levelChanged)

 public:
  static constexpr qint64 kMiB = 1048576;
  static constexpr qint64 kCriticalBelow = 400 * kMiB;
  static constexpr qint64 kLowBelow = 800 * kMiB;
  static constexpr qint64 kOkFrom = 1200 * kMiB;
  static constexpr qint64 kCriticalBudget = 8 * kMiB;
  static constexpr qint64 kLowBudget = 24 * kMiB;
  static constexpr qint64 kOkBudget = 100 * kMiB;

  using Reader = std::function<std::optional<qint64>()>;
  MemoryWatchdog(std::function<void(const QString&)> log, std::function<void()> onChange, Reader available = {},
                 ImageCache cache = ImageCache::pixmaps(), QObject* parent = nullptr);

  // Starts the 30 s check unless it runs, then checks at once.
  void start();
  MemoryLevel check();
  MemoryLevel level() const { return level_; }
  std::optional<qint64> availableBytes() const { return availableBytes_; }
  // The user's notice; none at ok.
  std::optional<QString> notice() const;
  void _reclaim(bool hard);
  void restoreCaches();
  bool running() const { return timer_.isActive(); }
  int intervalMs = 30000;

 signals:
  void levelChanged();

 private:
  QString noticeText() const { return notice().value_or(QString()); }

  std::function<void(const QString&)> log_;
  std::function<void()> onChange_;
  Reader available_;
  ImageCache cache_;
  MemoryLevel level_ = MemoryLevel::ok;
  std::optional<qint64> availableBytes_;
  QTimer timer_;
};

}  // namespace torvane::app
