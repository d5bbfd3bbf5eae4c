// Owned threads: release stops and joins a body that heeds its stop token, lets one that does
// not go after the bound with one log line, and a thread releasing itself is not waited for.
#include "common/owned_thread.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

using namespace torvane;
using namespace std::chrono_literals;

namespace {

TEST(OwnedThread, ReleaseStopsJoinsOrLetsGo) {
  std::vector<std::string> lines;
  LogSink log = [&](std::string_view l) { lines.emplace_back(l); };

  // A body waiting on its stop token ends and is joined; no line.
  std::condition_variable_any cv;
  std::mutex mu;
  OwnedThread heeds("heeds", [&](std::stop_token stop) {
    std::unique_lock lk(mu);
    cv.wait(lk, stop, [] { return false; });
  });
  EXPECT_TRUE(heeds.running());
  EXPECT_TRUE(heeds.release(10s, log));
  EXPECT_FALSE(heeds.running());
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(heeds.release(10s, log));  // a second release has nothing to do

  // A body that ignores the token is let go after the bound, with one line.
  std::promise<void> unblock;
  OwnedThread stuck("stuck", [f = unblock.get_future().share()](std::stop_token) { f.wait(); });
  EXPECT_FALSE(stuck.release(20ms, log));
  ASSERT_EQ(lines, std::vector<std::string>{"thread stuck still running after 20 ms: let go"});
  EXPECT_FALSE(stuck.running());
  unblock.set_value();

  // A body releasing its own handle is not waited for (it would wait for itself).
  auto self = std::make_shared<OwnedThread>();
  std::promise<bool> released;
  std::promise<void> go;
  *self = OwnedThread("self", [self, &released, g = go.get_future().share()](std::stop_token) {
    g.wait();
    released.set_value(self->release(10s));
  });
  auto got = released.get_future();
  go.set_value();
  EXPECT_FALSE(got.get());
}

// Waiting for the end leaves the thread to its owner: release still joins it.
TEST(OwnedThread, WaitEndedDoesNotJoin) {
  std::promise<void> go;
  OwnedThread t("waits", [f = go.get_future().share()](std::stop_token) { f.wait(); });
  EXPECT_FALSE(t.wait_ended(10ms));
  EXPECT_NE(t.get_id(), std::thread::id());
  go.set_value();
  EXPECT_TRUE(t.wait_ended(10s));
  EXPECT_NE(t.get_id(), std::thread::id());  // ended, not yet joined
  EXPECT_TRUE(t.release(10s));
  EXPECT_EQ(t.get_id(), std::thread::id());
  EXPECT_TRUE(OwnedThread().wait_ended(0ms));
}

}  // namespace
