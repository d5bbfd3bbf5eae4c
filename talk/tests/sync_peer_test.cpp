// The accepting side of the sync exchange against an independent python3 peer that sends
// well-formed and malformed frames and checks the error texts we report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/testing/checkout.h"
#include "talk/src/sync_protocol.h"
#include "talk/tests/support/talk_test_util.h"

// Serves sync exchanges on a thread while a spawned python3 process acts as the connecting peer.
// The result of each exchange goes back to that process as one text line on its standard input, so
// it can compare our error texts with the frames it sent. The verdict comes from its exit status
// and from the number of exchanges served.
extern char** environ;

namespace torvane::talk {
namespace {

using namespace testing_util;

TEST(SyncPeer, PythonPeerWrittenFromTheProtocol) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 missing";
  ScratchDir t("peer");
  const std::string root = t.path + "/jobs";
  put_file(root + "/seed/order.md", "seed order", 1700000000);
  put_file(root + "/.tombstones/old-job", "deleted_at: 1\nwhy: test\n");
  LoopbackListener listener;

  int to_peer[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the copy made on descriptor 0 loses the flag
  // and survives the exec.
  ASSERT_EQ(pipe2(to_peer, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_peer[0], 0);
  std::string script = torvane::testkit::source_dir() + "/talk/tests/support/sync_peer.py";
  std::string port = std::to_string(listener.port);
  const char* argv[] = {"/usr/bin/python3", script.c_str(), "--port", port.c_str(), "--root", root.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(to_peer[0]);
  UniqueFd outcomes(to_peer[1]);

  std::atomic<bool> stop{false};
  int served = 0;
  std::thread server([&] {
    while (!stop) {
      struct pollfd p {
        listener.fd.get(), POLLIN, 0
      };
      // The 100 ms timeout lets the loop notice the stop flag; a blocking accept would leave
      // join() waiting forever.
      if (poll(&p, 1, 100) <= 0) continue;
      auto r = serve_sync_exchange(listener.accept_one(), root, {});
      std::string line = r ? "ok " + std::to_string(*r) : "err " + r.error().message;
      line += "\n";
      ++served;
      if (write(outcomes.get(), line.data(), line.size()) < 0) break;
    }
  });

  int status = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "python peer did not finish";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stop and join before the assertions below: a failed ASSERT returns, and destroying a joinable
  // thread terminates the program. The join also makes the plain int served readable here.
  stop = true;
  server.join();
  ASSERT_TRUE(WIFEXITED(status)) << "peer status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the FAIL lines of the peer above";
  EXPECT_EQ(served, 11);  // one exchange per case of the peer
}

}  // namespace
}  // namespace torvane::talk
