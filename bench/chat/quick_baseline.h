#pragma once
// What the screen benchmarks share: a window's frame clock, percentiles, and the bare Qt Quick
// baselines they run beside the real screens in the same process (a ListView of plain TextEdit
// rows, a bare TextArea) with the printing of ours, the baseline and the ratio.
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace bench_quick {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double p50 = 0, p95 = 0, p99 = 0, max = 0;
};
inline Stats stats(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  return {at(0.5), at(0.95), at(0.99), v.back()};
}

inline double ratio(double ours, double base) { return base > 0 ? ours / base : 0; }

// "label: ours p50 … | bare p50 … | ratio p50 …" with the longest frame against 10x the bare p99.
inline void printAgainst(const char* label, const Stats& ours, const Stats& bare) {
  std::printf("  %s\n", label);
  std::printf("    ours      p50 %7.2f  p95 %7.2f  p99 %7.2f  max %8.2f ms\n", ours.p50, ours.p95, ours.p99, ours.max);
  std::printf("    baseline  p50 %7.2f  p95 %7.2f  p99 %7.2f  max %8.2f ms\n", bare.p50, bare.p95, bare.p99, bare.max);
  std::printf("    ratio     p50 %7.2fx p95 %7.2fx p99 %7.2fx max/baseline p99 %6.2fx\n", ratio(ours.p50, bare.p50),
              ratio(ours.p95, bare.p95), ratio(ours.p99, bare.p99), ratio(ours.max, bare.p99));
  std::fflush(stdout);
}

// The process's CPU time (all its threads), in milliseconds.
inline double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A window's swapped frames, with the process's CPU time at each.
struct FrameClock {
  QQuickWindow* window = nullptr;
  std::vector<Clock::time_point> swaps;
  std::vector<double> cpu;
  explicit FrameClock(QQuickWindow* w) : window(w) {
    QObject::connect(
        w, &QQuickWindow::frameSwapped, w,
        [this] {
          swaps.push_back(Clock::now());
          cpu.push_back(cpuMs());
        },
        Qt::DirectConnection);
  }
  // Until `frames` more frames were swapped (at most 500 ms).
  void pump(int frames) {
    const size_t target = swaps.size() + static_cast<size_t>(frames);
    QElapsedTimer el;
    el.start();
    while (swaps.size() < target && el.elapsed() < 500) {
      window->update();
      QGuiApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }
};

// Scrolls a bottom-to-top list from its newest end to its oldest row and back, `step` pixels a
// frame; the intervals between the frames that show each step.
inline std::vector<double> scrollIntervals(FrameClock& clock, QQuickItem* list, int maxFrames, double step = 400) {
  std::vector<double> intervals;
  const bool direct = qEnvironmentVariableIntValue("BENCH_DIRECT_SCROLL") == 1;
  const double logOver = qEnvironmentVariableIsSet("BENCH_FRAME_LOG")
                             ? qEnvironmentVariable("BENCH_FRAME_LOG").toDouble()
                             : -1;
  clock.pump(30);  // the list settles at its newest end first
  const double newestY = list->property("contentY").toDouble();
  auto run = [&](int direction) {
    double lastY = 0;
    int still = 0;
    for (int i = 0; i < maxFrames; ++i) {
      const double y = list->property("contentY").toDouble();
      const double origin = list->property("originY").toDouble();
      const double top = origin - list->property("topMargin").toDouble();
      if (direction < 0 && y <= top + 1) break;
      // At an end the list does not move and draws no frame: the run is over.
      still = i > 0 && std::abs(y - lastY) < 0.5 ? still + 1 : 0;
      if (still >= 5) break;
      lastY = y;
      if (direction > 0 && y >= newestY - 1) break;
      // Moved from inside the event loop, as a wheel or a flick moves it: the rows it lets go are
      // deleted on the next turn. Set from outside any event, their deletion would wait for a
      // nested event loop and then come all at once (BENCH_DIRECT_SCROLL=1 steps so, to show it).
      const double to = direction < 0 ? std::max(top, y - step) : std::min(newestY, y + step);
      if (direct)
        list->setProperty("contentY", to);
      else
        QMetaObject::invokeMethod(
            list, [list, to] { list->setProperty("contentY", to); }, Qt::QueuedConnection);
      const size_t before = clock.swaps.size();
      clock.pump(1);
      if (clock.swaps.size() > before && before > 0) {
        intervals.push_back(ms(clock.swaps.back() - clock.swaps[before - 1]));
        if (intervals.back() > 1000 || (logOver >= 0 && intervals.back() > logOver))
          std::fprintf(stderr,
                       "  a frame of %.1f ms (%.1f ms on the CPU) at step %d %s, contentY %.0f -> %.0f (at %.3f s)\n",
                       intervals.back(), clock.cpu.back() - clock.cpu[before - 1], i,
                       direction < 0 ? "towards the oldest" : "back to the newest", y, to,
                       std::chrono::duration<double>(clock.swaps.back().time_since_epoch()).count());
      }
    }
  };
  run(-1);
  run(+1);
  return intervals;
}

// A window of `width` x `height` made from `qml`; null (with the errors printed) when it fails.
inline QQuickWindow* makeWindow(QQmlEngine& engine, const char* qml) {
  QQmlComponent comp(&engine);
  comp.setData(qml, QUrl());
  auto* window = qobject_cast<QQuickWindow*>(comp.create());
  if (!window) std::fprintf(stderr, "%s\n", qPrintable(comp.errorString()));
  return window;
}

// The bare list: the same texts, newest first, as plain read-only TextEdit rows in the chat's
// font and size, with the message list's margins and spacing. Its `list` is the ListView.
inline const char* kBareListQml = R"(
import QtQuick
import Torvane.Kit
Window {
    property alias list: list
    property var texts: []
    visible: true
    ListView {
        id: list
        anchors.fill: parent
        leftMargin: 7
        rightMargin: 7
        topMargin: 14
        bottomMargin: 8
        spacing: 6
        verticalLayoutDirection: ListView.BottomToTop
        boundsBehavior: Flickable.StopAtBounds
        model: texts
        delegate: TextEdit {
            required property string modelData
            width: ListView.view.width - 14
            readOnly: true
            wrapMode: TextEdit.Wrap
            textFormat: TextEdit.PlainText
            color: Theme.textPrimary
            font.family: Theme.fontFamily
            font.pixelSize: 14
            text: modelData
        }
    }
})";

// The composer field's look: wrapping, in the composer's font and size and padding.
#define BENCH_BARE_FIELD_LOOK \
  "wrapMode: TextEdit.Wrap; font.family: Theme.fontFamily; font.pixelSize: 14; topPadding: 8; bottomPadding: 8"

// The bare composer: a TextArea in the composer's font and size, wrapping, in a ScrollView.
inline const char* kBareTextAreaQml = R"(
import QtQuick
import QtQuick.Controls
import Torvane.Kit
Window {
    property alias input: input
    visible: true
    ScrollView {
        anchors.fill: parent
        TextArea { id: input; )" BENCH_BARE_FIELD_LOOK R"( }
    }
})";

// Two bare composers side by side, as two sections stand: `input` takes the keys, `mirror` is
// handed its text.
inline const char* kBareTextAreaPairQml = R"(
import QtQuick
import QtQuick.Controls
import Torvane.Kit
Window {
    property alias input: input
    property alias mirror: mirror
    visible: true
    Row {
        anchors.fill: parent
        ScrollView {
            width: parent.width / 2
            height: parent.height
            TextArea { id: input; )" BENCH_BARE_FIELD_LOOK R"( }
        }
        ScrollView {
            width: parent.width / 2
            height: parent.height
            TextArea { id: mirror; )" BENCH_BARE_FIELD_LOOK R"( }
        }
    }
})";

}  // namespace bench_quick
