#pragma once
// The wait for a window's first frame on the screen. With the threaded render loop (a real
// display) frameSwapped comes from the render thread as one queued call per frame, so several
// can be queued before the first one runs; the wait takes the first and no later one reaches it.
#include <QCoroTask>

class QQuickWindow;

namespace torvane::app::ui {

QCoro::Task<void> firstFrameSwapped(QQuickWindow& window);

}  // namespace torvane::app::ui
