// Animated marks run only while wanted and shown: live off, item hidden, tile idle.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <memory>

#include "app/tests/support/test_core.h"
#include "app/ui/chat/chat_font_prefs.h"
#include "app/ui/kit/qo_marks.h"
#include "app/ui/kit/theme.h"
#include "app/ui/tests/offscreen_app.h"

using namespace torvane::app::ui;

namespace {

// Builds small QML scenes from inline text and checks the C++ items behind them. The LiveMarks
// fixture makes one shown window per test; its tests look items up by objectName, change an input
// such as live, busy, phase or visibility, and read running() straight afterwards without turning
// the event loop, so the state has to follow within the setter call. The dialog and singleton
// tests build engines of their own. The application has to exist before an engine or window does,
// which is why the fixture and those tests call guiApp() first; it is made once and shared.
QGuiApplication& guiApp() { return torvane::app::ui::testing::offscreenApp<QGuiApplication>("live_marks_test"); }

class LiveMarks : public ::testing::Test {
 protected:
  void SetUp() override {
    guiApp();
    engine_ = std::make_unique<QQmlEngine>();
    // The kit's QML modules are looked up in the program's resources; without this path the import
    // of Torvane.Kit fails and create() returns null.
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent c(engine_.get());
    c.setData(R"(
      import QtQuick
      import QtQuick.Window
      import Torvane.Kit
      Window {
        width: 300; height: 200; visible: true
        Item {
          objectName: "box"
          LiveDot { objectName: "dot"; width: 30; height: 30; live: true }
          QoBrandMark { objectName: "mark"; height: 44; width: 40; live: true }
          RoomBubbleTile { objectName: "tile"; busy: true }
          LiveMark { objectName: "figure"; width: 208; height: 208 }
        }
      })",
              QUrl());
    // create() hands the window to the caller, so win_ owns it and it may outlive the local
    // component. Broken QML gives null here, and errorString() then carries the reason.
    win_.reset(qobject_cast<QQuickWindow*>(c.create()));
    ASSERT_TRUE(win_) << c.errorString().toStdString();
  }
  template <class T>
  T* item(const char* name) {
    // Searches the whole tree below the window. The result is null when either the name or the C++
    // type does not match, so tests assert it before use.
    return win_->findChild<T*>(name);
  }
  // the window goes before its engine
  std::unique_ptr<QQmlEngine> engine_;
  // Declared after engine_ because members are destroyed in reverse order.
  std::unique_ptr<QQuickWindow> win_;
};

TEST_F(LiveMarks, LiveDotStopsWhenLiveGoesFalseAndWhenHidden) {
  auto* dot = item<LiveDotItem>("dot");
  ASSERT_TRUE(dot);
  EXPECT_TRUE(dot->running());
  dot->setLive(false);
  EXPECT_FALSE(dot->running());
  dot->setLive(true);
  EXPECT_TRUE(dot->running());
  // Hidden through its parent, then shown again.
  auto* box = item<QQuickItem>("box");
  // Only the parent is hidden; the dot's own visible flag is never set, so it has to follow its
  // effective visibility.
  box->setVisible(false);
  EXPECT_FALSE(dot->running());
  box->setVisible(true);
  EXPECT_TRUE(dot->running());
  dot->setVisible(false);
  EXPECT_FALSE(dot->running());
  // Live goes off while the dot is hidden, so showing it again must not restart it: running needs
  // both conditions at once.
  dot->setLive(false);
  dot->setVisible(true);
  EXPECT_FALSE(dot->running());
  // A frozen phase never animates.
  dot->setLive(true);
  EXPECT_TRUE(dot->running());
  // Live is on and the dot is shown at this point, so the explicit phase alone stops it.
  dot->setPhase(0.5);
  EXPECT_FALSE(dot->running());
}

TEST_F(LiveMarks, BrandMarkAndTileFollowTheirInputs) {
  auto* mark = item<QoBrandMarkItem>("mark");
  auto* tile = item<RoomBubbleTileItem>("tile");
  ASSERT_TRUE(mark && tile);
  EXPECT_TRUE(mark->running());
  // The implicit width comes from the height, 44 × 0.890974 = 39.202856, and not from the width of
  // 40 set in the scene.
  EXPECT_NEAR(mark->implicitWidth(), 44 * 0.890974, 1e-9);
  mark->setLive(false);
  EXPECT_FALSE(mark->running());
  mark->setLive(true);
  // Here the whole window is hidden while the item's own flag stays on, a different route from
  // hiding the item or its parent.
  win_->setVisible(false);
  EXPECT_FALSE(mark->running());
  win_->setVisible(true);
  EXPECT_TRUE(mark->running());

  EXPECT_TRUE(tile->running());
  // Both inputs change before the check, so it covers the step from busy to done and not either
  // input alone.
  tile->setBusy(false);
  tile->setDone(true);
  EXPECT_FALSE(tile->running());
}

TEST_F(LiveMarks, LiveMarkStopsWhenHiddenAndPaintsOffscreen) {
  auto* fig = item<LiveMarkItem>("figure");
  ASSERT_TRUE(fig);
  EXPECT_TRUE(fig->running());
  fig->setVisible(false);
  EXPECT_FALSE(fig->running());
  // Hidden and resting are separate states: hiding stops the animation without reporting the
  // figure as at rest.
  EXPECT_FALSE(fig->resting());
  fig->setVisible(true);
  EXPECT_TRUE(fig->running());
  // Renders a frame on demand, so no wait for the event loop is needed. The size equals the
  // window's 300 by 200 because the offscreen screen has a scale of one.
  const QImage img = win_->grabWindow();
  ASSERT_FALSE(img.isNull());
  EXPECT_EQ(img.size(), QSize(300, 200));
}

}  // namespace

// A scrollable dialog stops at its maximum height and lets its body scroll; one that does not
// scroll keeps its whole body.
TEST(QoDialogFrame, ScrollableBodyStopsAtTheMaximumHeight) {
  guiApp();
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent c(&engine);
  c.setData(R"(
    import QtQuick
    import QtQuick.Window
    import Torvane.Kit
    Window {
      width: 500; height: 900; visible: true
      QoDialog {
        objectName: "scrolling"; width: 400; title: "T"; scrollable: true; maxHeight: 300
        actions: ["Cancel", "OK"]
        Rectangle { width: 10; height: 600 }
      }
      QoDialog {
        objectName: "whole"; y: 320; width: 400; title: "T"; maxHeight: 300
        actions: ["Cancel", "OK"]
        Rectangle { width: 10; height: 600 }
      }
    })",
            QUrl());
  std::unique_ptr<QQuickWindow> win(qobject_cast<QQuickWindow*>(c.create()));
  ASSERT_TRUE(win) << c.errorString().toStdString();
  auto* scrolling = win->findChild<QQuickItem*>("scrolling");
  auto* whole = win->findChild<QQuickItem*>("whole");
  ASSERT_TRUE(scrolling && whole);
  EXPECT_LE(scrolling->implicitHeight(), 300.0);
  // This dialog has the same maxHeight of 300 but is not scrollable, so the limit has no effect:
  // the 600 of its body plus title and buttons go into its height.
  EXPECT_GT(whole->implicitHeight(), 600.0);
  bool interactive = false;
  // The Flickable's C++ class is private to Qt, so it is found by class name and read through its
  // property. With no Flickable in the dialog the flag stays false and the test fails.
  for (auto* child : scrolling->findChildren<QQuickItem*>())
    if (child->inherits("QQuickFlickable")) interactive = child->property("interactive").toBool();
  EXPECT_TRUE(interactive);
}

// QML reaches the process's theme and the font preferences the engine was handed, not copies of
// its own.
TEST(KitModule, SingletonsAreTheProcessAndEngineInstances) {
  guiApp();
  // Declared before the engine so that it is destroyed after it; QML objects may refer to its
  // parts until the engine is gone.
  torvane::testing::TestCore core;
  QQmlEngine engine;
  // Has to come before the component is created, since the object's bindings ask for ChatFontPrefs
  // at that moment.
  core.expose(engine);
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent c(&engine);
  c.setData(R"(
    import QtQml
    import Torvane.Kit
    import Torvane.Chat
    QtObject {
      property QtObject theme: Theme
      property QtObject fontPrefs: ChatFontPrefs
    })",
            QUrl());
  std::unique_ptr<QObject> o(c.create());
  ASSERT_TRUE(o) << c.errorString().toStdString();
  // Compares addresses: a second instance with equal values would fail.
  EXPECT_EQ(o->property("theme").value<QObject*>(), &Theme::instance());
  EXPECT_EQ(o->property("fontPrefs").value<QObject*>(), &core.chatFont());
}
