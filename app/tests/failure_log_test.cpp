// FailureLog: a step's failure is logged with its name once; the same failure again within the
// pause is held back and counted in the next line; another reason or a success in between
// makes the next failure show at once.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/core/failure_log.h"

using namespace torvane::app;
using namespace std::chrono_literals;

namespace {

// Scripted failures and successes are played into a FailureLog against a clock the test sets by
// hand, and the lines it writes are compared as a whole, so a missing or surplus line fails too.
// The at field is the time since the start of the row, not the gap to the previous event.
struct Event {
  enum Kind { fail, ok } kind;
  const char* step;
  const char* reason;
  std::chrono::seconds at;
};

TEST(FailureLog, LogsEachStepsFailureOnceAndCountsTheRepeats) {
  // The pause runs from the last written line, not from the last repeat: in the third row 601 s is
  // past the 600 s pause from 0 s, though only 581 s after the repeat at 20 s. The repeats at 10 s
  // and 20 s give the "2 more".
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> lines;
  } cases[] = {
      {"first failure", {{Event::fail, "sync: device list", "timeout", 0s}}, {"sync: device list failed: timeout"}},
      {"repeats held back",
       {{Event::fail, "a", "x", 0s}, {Event::fail, "a", "x", 10s}, {Event::fail, "a", "x", 20s}},
       {"a failed: x"}},
      {"after the pause, with the repeats counted",
       {{Event::fail, "a", "x", 0s},
        {Event::fail, "a", "x", 10s},
        {Event::fail, "a", "x", 20s},
        {Event::fail, "a", "x", 601s}},
       {"a failed: x", "a failed: x (2 more since the last line)"}},
      {"another reason at once",
       {{Event::fail, "a", "x", 0s}, {Event::fail, "a", "y", 1s}},
       {"a failed: x", "a failed: y"}},
      {"steps apart", {{Event::fail, "a", "x", 0s}, {Event::fail, "b", "x", 1s}}, {"a failed: x", "b failed: x"}},
      {"a success in between",
       {{Event::fail, "a", "x", 0s}, {Event::ok, "a", "", 1s}, {Event::fail, "a", "x", 2s}},
       {"a failed: x", "a failed: x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    std::chrono::steady_clock::time_point now{};
    // A new log for each row keeps held-back failures from leaking into the next. The clock lambda
    // reads now by reference, so moving now moves the log's time.
    FailureLog log([&](QString line) { got.push_back(line.toStdString()); }, 600s, [&] { return now; });
    for (const Event& e : c.events) {
      now = std::chrono::steady_clock::time_point{} + e.at;
      if (e.kind == Event::ok)
        log.succeeded(QString::fromLatin1(e.step));
      else
        log.failed(QString::fromLatin1(e.step), QString::fromLatin1(e.reason));
    }
    EXPECT_EQ(got, c.lines);
  }
}

TEST(FailureLog, TellsTheErrorOfTheException) {
  std::vector<std::string> got;
  FailureLog log([&](QString line) { got.push_back(line.toStdString()); });
  try {
    throw std::runtime_error("disk full");
  } catch (...) {
    // std::current_exception gives the exception only while it is being handled, so the call has
    // to stay inside the catch block.
    log.failed(QStringLiteral("talk: saving the talk root"), std::current_exception());
  }
  EXPECT_EQ(got, std::vector<std::string>{"talk: saving the talk root failed: disk full"});
}

}  // namespace
