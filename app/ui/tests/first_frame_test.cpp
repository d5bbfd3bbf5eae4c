// The main window's wait for its first frame: however many swapped frames are queued before the
// loop runs (the render thread of a real display queues one per frame), it resumes its waiter
// once, and the waiter's next wait is left to its own event.
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <thread>

#include "app/tests/support/app_test_support.h"
#include "app/ui/shell/first_frame.h"
#include "app/ui/tests/offscreen_app.h"

using namespace torvane::app::ui;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

namespace {

QGuiApplication& app() { return torvane::app::ui::testing::offscreenApp<QGuiApplication>("first_frame_test"); }
// Made before the test support's environment would make a plain QCoreApplication.
[[maybe_unused]] const bool kGuiAppFirst = (app(), true);

struct Waiter {
  int resumed = 0;
  bool released = false;
};

QCoro::Task<void> waitThenHold(QQuickWindow& window, QTimer& gate, Waiter& w) {
  co_await firstFrameSwapped(window);
  ++w.resumed;
  co_await qCoro(gate).waitForTimeout();
  w.released = true;
}

TEST(FirstFrame, ResumesOnceHoweverManyFramesAreQueued) {
  const struct {
    const char* name;
    bool renderThread;
  } cases[] = {{"frames from the render thread", true}, {"frames on the UI thread", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QQuickWindow window;
    QTimer gate;  // holds the waiter after its first frame until the test lets it go
    gate.setSingleShot(true);
    gate.start(1h);
    Waiter w;
    QCoro::Task<void> task = waitThenHold(window, gate, w);
    const auto frames = [&window] {
      for (int i = 0; i < 3; ++i) emit window.frameSwapped();
    };
    if (c.renderThread)
      std::thread(frames).join();
    else
      frames();
    ASSERT_TRUE(waitWithEvents([&] { return w.resumed > 0; }, 20s));
    // Every queued frame has been delivered by now; none of them may go on past the gate.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(w.resumed, 1);
    EXPECT_FALSE(w.released);
    gate.start(0);
    ASSERT_TRUE(waitWithEvents([&] { return w.released; }, 20s));
    EXPECT_EQ(w.resumed, 1);
  }
}

}  // namespace
