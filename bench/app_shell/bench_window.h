#pragma once
// The frames a window draws, counted with the time of the last one, as the benchmarks wait for
// them (a threaded render loop swaps them on its own thread).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickWindow>
#include <atomic>
#include <chrono>

namespace torvane::bench {

struct FrameClock {
  explicit FrameClock(QQuickWindow& w) : window(w) {
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window,
        [this] {
          swapped = std::chrono::steady_clock::now();
          ++frames;
        },
        Qt::DirectConnection);
  }
  // Until `n` more frames were drawn (at most 5 s), asking for them.
  void settle(int n) {
    const int target = frames + n;
    QElapsedTimer t;
    t.start();
    while (frames < target && t.elapsed() < 5000) {
      window.update();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
  }
  QQuickWindow& window;
  std::atomic<int> frames{0};
  std::atomic<std::chrono::steady_clock::time_point> swapped{};
};

}  // namespace torvane::bench
