#include "app/ui/shell/first_frame.h"

#include <QQuickWindow>
#include <coroutine>

namespace torvane::app::ui {

namespace {

// One queued call on the first swapped frame, made to a context of the wait's own: the
// connection ends at that frame, and the context's end takes a call still queued with it.
struct FrameSwappedAwait {
  QQuickWindow& window;
  QObject& context;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    QObject::connect(
        &window, &QQuickWindow::frameSwapped, &context, [h] { h.resume(); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
  }
  void await_resume() const noexcept {}
};

}  // namespace

QCoro::Task<void> firstFrameSwapped(QQuickWindow& window) {
  QObject context;
  const FrameSwappedAwait frame{window, context};
  co_await frame;
}

}  // namespace torvane::app::ui
