// The real torvane_service binary, run in a private network namespace with its own
// loopback port 17900 and a temporary ProgramData.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/proc_harness.h"

using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<Netns>("tv2");
    std::filesystem::copy_file(service_binary(), exe());
    std::filesystem::create_directories(dir_.path() + "/pd");
  }
  std::string exe() const { return dir_.path() + "/torvane_service"; }
  std::string log() const { return read_text(dir_.path() + "/vesk_service.log"); }
  std::map<std::string, std::string> env() const { return {{"ProgramData", dir_.path() + "/pd"}}; }
  Child start(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> argv = {exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = env();
    e.insert(extra.begin(), extra.end());
    return Child::start(argv, e, dir_.path() + "/out.txt", ns_.get());
  }
  bool serving() {
    return wait_until([&] { return ipc_call(ns_.get(), "{}", 17900, 200ms).has_value(); }, 20s);
  }

  TempDir dir_;
  std::unique_ptr<Netns> ns_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t s = 0;
  while (s < text.size()) {
    size_t nl = text.find('\n', s);
    if (nl == std::string::npos) nl = text.size();
    std::string l = text.substr(s, nl - s);
    auto b = l.find("] ");
    out.push_back(b == std::string::npos ? l : l.substr(b + 2));
    s = nl + 1;
  }
  return out;
}

}  // namespace

TEST_F(ServiceProcess, NoSwitchOutsideServiceManagerPrintsHintAndReturns) {
  auto c = start({});
  ASSERT_EQ(c.wait(5s), 0);
  auto l = lines_of(log());
  // The backup worker starts early on its own thread: its lines may come in anywhere.
  std::erase_if(l, [](const std::string& x) { return x.starts_with("backup: "); });
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0].rfind("vesk_service: SERVICE_VERSION=28 build=", 0), 0u) << l[0];
  EXPECT_NE(l[0].find(" git="), std::string::npos);
  EXPECT_EQ(l[l.size() - 2], "not running under the Service Control Manager (not started by systemd).");
  EXPECT_EQ(l.back(), "to test locally, run with --console; to set up the service, run with --install.");
}

TEST_F(ServiceProcess, ConsoleStartupLinesInOrderAndLogRotation) {
  for (int run = 0; run < 3; ++run) {
    auto c = start({"--console", "ignored-arg"});
    ASSERT_TRUE(serving()) << read_text(dir_.path() + "/out.txt") << log();
    ASSERT_EQ(ipc_call(ns_.get(), "{\"cmd\":\"log\",\"line\":\"run " + std::to_string(run) + "\"}"), "{\"ok\":true}");
    ASSERT_TRUE(wait_until([&] { return log().find("GUI: run " + std::to_string(run)) != std::string::npos; }, 3s));
    c.signal(SIGKILL);
    c.wait(5s);
  }
  auto l = lines_of(log());
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0].rfind("vesk_service: SERVICE_VERSION=28", 0), 0u);
  auto pos = [&](const std::string& s) {
    for (size_t i = 0; i < l.size(); ++i)
      if (l[i] == s) return static_cast<int>(i);
    return -1;
  };
  int console = pos("running in console mode (not installed as a Windows Service)");
  int listening = pos("IPC listening on 127.0.0.1:17900");
  ASSERT_GT(console, 0);
  EXPECT_EQ(listening, console + 1);
  EXPECT_NE(log().find("GUI: run 2"), std::string::npos);
  std::string prev = read_text(dir_.path() + "/vesk_service.log.1");
  EXPECT_NE(prev.find("GUI: run 1"), std::string::npos);
  EXPECT_EQ(prev.find("GUI: run 0"), std::string::npos);
  // Earlier runs move up by one: a crash loop keeps its history.
  std::string older = read_text(dir_.path() + "/vesk_service.log.2");
  EXPECT_NE(older.find("GUI: run 0"), std::string::npos);
  EXPECT_EQ(older.find("GUI: run 1"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/vesk_service.log.3"));
}

TEST_F(ServiceProcess, PortTakenGivesListenerErrorAndNonZeroExit) {
  int fd = ns_->socket_in(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(17900);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto c = start({"--console"});
  auto code = c.wait(10s);
  close(fd);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(log().find("listener error: Address already in use"), std::string::npos) << log();
}

TEST_F(ServiceProcess, StopSignalDuringSlowRequestEndsServiceQuickly) {
  auto c = start({}, {{"INVOCATION_ID", "test"}});  // as systemd starts it
  ASSERT_TRUE(serving()) << read_text(dir_.path() + "/out.txt") << log();
  int slow = ipc_connect(ns_.get(), 17900, 2s);
  ASSERT_GE(slow, 0);
  ASSERT_EQ(send(slow, "{\"cmd\":", 7, 0), 7);  // never half-closed
  // The service has taken the connection: its end of it belongs to the process.
  ASSERT_TRUE(wait_until(
      [&] {
        std::string out;
        run_program({"ip", "netns", "exec", ns_->name(), "ss", "-Htnp", "state", "established", "sport", "=", ":17900"},
                    &out);
        return out.find("torvane_servic") != std::string::npos;
      },
      60s))
      << "the service never accepted the slow connection\n"
      << log();
  auto t0 = std::chrono::steady_clock::now();
  c.signal(SIGTERM);
  // The slow request is given up at once, not read to its 30 s limit: the service ends its
  // connection. (An answer would count as its end too.)
  pollfd p{slow, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1) << "the slow connection was still open 60 s after the stop\n" << log();
  auto dropped = std::chrono::steady_clock::now() - t0;
  // Then the service ends, well before the slow request's limit would have let it.
  auto code = c.wait(20s);
  close(slow);
  ASSERT_TRUE(code.has_value()) << "the service was still running 20 s after the stop\n" << log();
  ASSERT_EQ(code, 0);
  EXPECT_LT(dropped, 3s);  // functional bound: held by the request it would be 30 s
  // The connection, watch and autostart threads all ended and were waited for.
  EXPECT_EQ(log().find("still running after"), std::string::npos) << log();
}

TEST_F(ServiceProcess, HalfOpenClientDoesNotBlockOthersAndBadRequestsAreRefused) {
  auto c = start({"--console"});
  ASSERT_TRUE(serving()) << read_text(dir_.path() + "/out.txt") << log();
  int stuck = ipc_connect(ns_.get(), 17900, 2s);
  ASSERT_GE(stuck, 0);
  auto reply = ipc_call(ns_.get(), "{\"cmd\":\"log\",\"line\":\"second\"}");
  EXPECT_EQ(reply, "{\"ok\":true}");
  close(stuck);

  auto empty = ipc_call(ns_.get(), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->rfind("{\"ok\":false,\"error\":\"malformed request: ", 0), 0u) << *empty;

  std::string big(17u << 20, ' ');
  auto huge = ipc_call(ns_.get(), big, 17900, 10s);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(*huge, "{\"ok\":false,\"error\":\"malformed request: request larger than 16777216 bytes\"}");
}

TEST_F(ServiceProcess, LogCommandStaysOneLine) {
  auto c = start({"--console"});
  ASSERT_TRUE(serving()) << read_text(dir_.path() + "/out.txt") << log();
  EXPECT_EQ(ipc_call(ns_.get(), "{\"cmd\":\"log\",\"line\":\"a\\nfake] line\\r\\nb\"}"), "{\"ok\":true}");
  ASSERT_TRUE(wait_until([&] { return log().find("GUI: a") != std::string::npos; }, 3s));
  std::string text = log();
  EXPECT_NE(text.find("] GUI: a\\nfake] line\\r\\nb\n"), std::string::npos) << text;
}

TEST_F(ServiceProcess, EveryDescriptorIsCloseOnExec) {
  auto c = start({"--console"});
  ASSERT_TRUE(serving()) << read_text(dir_.path() + "/out.txt") << log();
  int held = ipc_connect(ns_.get(), 17900, 2s);  // an accepted connection is open too
  std::this_thread::sleep_for(200ms);
  // The pid of `ip netns exec` is the service itself (exec, no fork).
  std::string fddir = "/proc/" + std::to_string(c.pid()) + "/fd";
  int checked = 0;
  for (auto& e : std::filesystem::directory_iterator(fddir)) {
    int fd = std::stoi(e.path().filename().string());
    if (fd <= 2) continue;
    std::string info = read_text("/proc/" + std::to_string(c.pid()) + "/fdinfo/" + std::to_string(fd));
    if (info.empty()) continue;  // closed since the listing (a short-lived descriptor of a thread)
    auto p = info.find("flags:");
    ASSERT_NE(p, std::string::npos) << info;
    unsigned long flags = std::stoul(info.substr(p + 6), nullptr, 8);
    EXPECT_TRUE(flags & 02000000) << "fd " << fd << " -> " << std::filesystem::read_symlink(e.path());
    ++checked;
  }
  EXPECT_GE(checked, 3);  // log file, listener, connection
  close(held);
}

// Killed while it makes its first key, round after round at varying moments: the next start
// leaves no temporary file in the data folder (also not one planted from an earlier crash),
// the key file is whole or absent, and every later start reports the same public key.
TEST_F(ServiceProcess, KillDuringFirstKeyCreationLeavesNoTemporaryFile) {
  const std::string folder = dir_.path() + "/pd/Torvane";
  // Temporary files, except those the running service (pid `live`) is writing at this moment.
  auto temp_files = [&](pid_t live) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      std::string name = e.path().filename();
      if (name.find(".tmp.") != std::string::npos &&
          name.find(".tmp." + std::to_string(live) + ".") == std::string::npos)
        out.push_back(name);
    }
    return out;
  };
  auto public_key = [&]() -> std::string {
    std::string r = ipc_call(ns_.get(), R"({"cmd":"get_wg_info"})").value_or("");
    auto p = r.find(R"("wg_public_key":")");
    return p == std::string::npos ? "<none: " + r + ">" : r.substr(p + 17, 64);
  };
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  int windows_hit = 0;
  for (int round = 0; round < 8; ++round) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/wg_private.key.tmp." + std::to_string(dead) + ".99") << std::string(32, 'k');
    auto c = start({"--console"});
    ASSERT_TRUE(serving()) << read_text(dir_.path() + "/out.txt") << log();
    ASSERT_TRUE(temp_files(c.pid()).empty()) << round;  // the planted leftover is gone before serving
    EXPECT_TRUE(wait_until(
        [&] {
          return log().find("] data_dirs: removed stale temporary file " + folder + "/wg_private.key.tmp." +
                            std::to_string(dead) + ".99\n") != std::string::npos;
        },
        3s))
        << log();
    int fd = ipc_connect(ns_.get(), 17900, 2s);
    ASSERT_GE(fd, 0);
    const std::string req = R"({"cmd":"get_wg_info"})";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(std::chrono::microseconds(150 * round));
    c.signal(SIGKILL);
    c.wait(5s);
    std::string first;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) first.append(buf, static_cast<size_t>(n));
    close(fd);
    if (!temp_files(0).empty()) ++windows_hit;

    auto again = start({"--console"});
    ASSERT_TRUE(serving()) << read_text(dir_.path() + "/out.txt") << log();
    EXPECT_TRUE(temp_files(again.pid()).empty()) << round;
    if (std::filesystem::exists(folder + "/wg_private.key")) {
      EXPECT_EQ(std::filesystem::file_size(folder + "/wg_private.key"), 32u) << round;
    }
    const std::string key = public_key();
    ASSERT_EQ(key.size(), 64u) << key;
    if (first.find(R"("wg_public_key":")") != std::string::npos) {
      EXPECT_NE(first.find(key), std::string::npos) << round;  // the key it answered with before the kill
    }
    again.signal(SIGKILL);
    again.wait(5s);
    auto third = start({"--console"});
    ASSERT_TRUE(serving()) << read_text(dir_.path() + "/out.txt") << log();
    EXPECT_EQ(public_key(), key) << round;
    EXPECT_TRUE(temp_files(third.pid()).empty()) << round;
    third.signal(SIGKILL);
    third.wait(5s);
  }
  std::printf("[ kill loop ] a temporary file was left by %d of 8 kills\n", windows_hit);
}
