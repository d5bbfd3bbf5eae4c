// Long-running: runs with `ctest -L long` (as root); under a fully loaded machine the service is
// still working off the burst when the memory is read, so it stays out of the default run.
// A local user hammering the IPC port of the real service (private network namespace): uid
// 65534 holds 200 idle connections and sends 60 requests of 16 MiB while root asks for
// get_status every second, each answer due within 1 s; then the service's memory 5 s later.
// Once with 65534 outside the served group (refused at accept, nothing read) and once as a
// member (its own slots only, large requests read one at a time and their memory handed back).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/proc_harness.h"

using namespace torvane::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kIdle = 200;
constexpr int kBig = 60;
constexpr size_t kBigBytes = 16u << 20;
constexpr unsigned kSlotsPerUid = 16;  // the service's default

struct Mode {
  const char* name;
  const char* group;  // served group
  bool member;        // is uid 65534 served
};

uint64_t rss_kib(pid_t pid) {
  std::string s = read_text("/proc/" + std::to_string(pid) + "/status");
  auto p = s.find("VmRSS:");
  return p == std::string::npos ? 0 : std::stoull(s.substr(p + 6));
}

int connect_local() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(17900);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sent until it closed, or nullopt when it is still open after `wait`.
std::optional<std::string> read_to_close(int fd, std::chrono::milliseconds wait) {
  std::string got;
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;  // end of stream or reset: closed by the service
    got.append(buf, static_cast<size_t>(n));
  }
}

// Sends the whole request (stopping at the first failure), half-closes, reads the reply.
std::string send_request(int fd, const std::string& req) {
  size_t off = 0;
  while (off < req.size()) {
    ssize_t w = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  shutdown(fd, SHUT_WR);
  return read_to_close(fd, 60s).value_or("<open>");
}

// The hostile user, in a child process that entered the namespace as uid 65534. Reports one
// "key value" line per finding on `out`; waits for a byte on `go` between the two phases.
[[noreturn]] void attacker(int nsfd, int out, int go, const Mode& mode, const std::string& refusal) {
  if (setns(nsfd, CLONE_NEWNET) != 0 || setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
    _exit(2);
  auto report = [out](const std::string& key, uint64_t v) {
    std::string l = key + " " + std::to_string(v) + "\n";
    if (write(out, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(3);
  };
  // Phase 1: idle connections that never send a byte.
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 500; ++tries) {
      fd = connect_local();
      if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    if (fd >= 0) idle.push_back(fd);
  }
  report("idle_open", idle.size());
  // The service closes the ones it will not serve at once; a member keeps its slots. Wait for
  // the closes expected, then a little longer to see that no further one comes.
  const size_t want_closed = idle.size() - (mode.member ? kSlotsPerUid : 0);
  std::vector<std::string> got(idle.size());
  std::vector<bool> done(idle.size(), false);
  size_t closed = 0, refusals = 0, silent = 0;
  auto end = Clock::now() + 20s;
  bool grace = false;
  while (Clock::now() < end) {
    if (!grace && closed >= want_closed) {
      grace = true;
      end = Clock::now() + 500ms;
    }
    std::vector<pollfd> ps;
    std::vector<size_t> which;
    for (size_t i = 0; i < idle.size(); ++i)
      if (!done[i]) {
        ps.push_back({idle[i], POLLIN, 0});
        which.push_back(i);
      }
    if (ps.empty()) break;
    if (poll(ps.data(), ps.size(), 50) <= 0) continue;
    for (size_t k = 0; k < ps.size(); ++k) {
      if (!ps[k].revents) continue;
      size_t i = which[k];
      char buf[4096];
      ssize_t n = recv(idle[i], buf, sizeof buf, 0);
      if (n > 0) {
        got[i].append(buf, static_cast<size_t>(n));
        continue;
      }
      done[i] = true;
      ++closed;
      if (got[i] == refusal)
        ++refusals;
      else if (got[i].empty())
        ++silent;
      close(idle[i]);
    }
  }
  std::vector<int> still_open;
  for (size_t i = 0; i < idle.size(); ++i)
    if (!done[i]) still_open.push_back(idle[i]);
  report("idle_closed", closed);
  report("idle_refusal_replies", refusals);
  report("idle_closed_silently", silent);
  report("idle_kept", still_open.size());
  char b;
  if (read(go, &b, 1) != 1) _exit(4);
  if (mode.member)  // a member's own idle ones would take its slots for 30 s
    for (int fd : still_open) close(fd);
  // Phase 2: 60 requests of 16 MiB, eight at a time; a member's are `log` commands it retries
  // when the connection is closed unanswered.
  std::string big = "{\"cmd\":\"log\",\"line\":\"";
  big.append(kBigBytes - big.size() - 2, 'A');
  big += "\"}";
  // The first four, sent at once, documents of eight million small values (an unknown key,
  // skipped).
  std::string dense = "{\"cmd\":\"log\",\"line\":\"x\",\"pad\":[";
  while (dense.size() + 5 < kBigBytes) dense += "0,";
  dense += "0]}";
  std::atomic<int> next{0};
  std::atomic<uint64_t> ok{0}, refused{0}, unanswered{0}, other{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < kBig;) {
        for (int attempt = 0; attempt < 100; ++attempt) {
          int fd = connect_local();
          if (fd < 0) {
            std::this_thread::sleep_for(10ms);
            continue;
          }
          std::string reply = send_request(fd, i < 4 ? dense : big);
          close(fd);
          if (reply == R"({"ok":true})") {
            ++ok;
          } else if (reply == refusal) {
            ++refused;
          } else if (reply.empty() && mode.member) {
            ++unanswered;
            std::this_thread::sleep_for(10ms);
            continue;
          } else if (reply.empty()) {
            ++unanswered;
          } else {
            ++other;
          }
          break;
        }
      }
    });
  for (auto& t : ts) t.join();
  report("big_ok", ok);
  report("big_refused", refused);
  report("big_unanswered", unanswered);
  report("big_other", other);
  report("burst_done", 1);
  if (read(go, &b, 1) != 1) _exit(4);
  _exit(0);
}

class IpcFlood : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<Netns>("tvf");
    std::filesystem::copy_file(service_binary(), dir_.path() + "/torvane_service");
    service_ = Child::start({dir_.path() + "/torvane_service", "--console"},
                            {{"ProgramData", dir_.path() + "/pd"},
                             {"TORVANE_IPC_GROUP", GetParam().group},
                             {"TORVANE_STUN_SERVERS", ""}},
                            dir_.path() + "/out.txt", ns_.get());
    ASSERT_TRUE(wait_until([&] { return ipc_call(ns_.get(), "{}", 17900, 200ms).has_value(); }, 20s));
  }
  void TearDown() override {
    service_.signal(SIGKILL);
    service_.wait(5s);
  }
  std::string log() const { return read_text(dir_.path() + "/vesk_service.log"); }

  TempDir dir_;
  std::unique_ptr<Netns> ns_;
  Child service_;
};

TEST_P(IpcFlood, RootIsAnsweredEverySecondAndMemoryReturns) {
  const Mode mode = GetParam();
  group* gr = getgrnam(mode.group);
  ASSERT_NE(gr, nullptr) << mode.group;
  const std::string refusal =
      std::string(R"({"ok":false,"error":"permission denied: this service serves only root and members of group )") +
      mode.group + "\"}";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ipc_call(ns_.get(), R"({"cmd":"get_status"})"));
  std::this_thread::sleep_for(1s);
  const uint64_t idle_rss = rss_kib(service_.pid());
  ASSERT_GT(idle_rss, 0u);

  int nsfd = open(("/var/run/netns/" + ns_->name()).c_str(), O_RDONLY | O_CLOEXEC);
  int out[2], go[2];
  ASSERT_GE(nsfd, 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(go[1]);
    attacker(nsfd, out[1], go[0], mode, refusal);
  }
  close(nsfd);
  close(out[1]);
  close(go[0]);

  // Root's probe: one get_status a second, each due within 1 s, for the whole attack.
  std::atomic<bool> probing{true};
  std::atomic<int> probes{0}, bad{0};
  std::atomic<int64_t> slowest_ms{0};
  std::thread probe([&] {
    while (probing.load()) {
      auto t0 = Clock::now();
      auto r = ipc_call(ns_.get(), R"({"cmd":"get_status"})", 17900, 1s);
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      if (!r || r->rfind(R"({"registered":false,)", 0) != 0 || ms > 1000) ++bad;
      ++probes;
      if (ms > slowest_ms.load()) slowest_ms = ms;
      std::this_thread::sleep_until(t0 + 1s);
    }
  });

  std::atomic<uint64_t> peak_rss{idle_rss};
  std::thread sampler([&] {
    while (probing.load()) {
      uint64_t r = rss_kib(service_.pid());
      if (r > peak_rss.load()) peak_rss = r;
      std::this_thread::sleep_for(50ms);
    }
  });

  std::map<std::string, uint64_t> found;
  FILE* in = fdopen(out[0], "r");
  char line[256];
  while (fgets(line, sizeof line, in)) {
    std::istringstream ss(line);
    std::string key;
    uint64_t v = 0;
    ss >> key >> v;
    found[key] = v;
    if (key == "idle_kept") {
      std::this_thread::sleep_for(3s);  // root keeps being answered while the slots are held
      ASSERT_EQ(write(go[1], "g", 1), 1);
    }
    if (key == "burst_done") break;
  }
  // Requests still queued behind the burst finish first on a small machine: the memory has to
  // come back within a while, not at a fixed moment.
  uint64_t after_rss = 0;
  std::this_thread::sleep_for(5s);
  for (int i = 0; i < 50; ++i) {
    after_rss = rss_kib(service_.pid());
    if (after_rss < 3 * idle_rss) break;
    std::this_thread::sleep_for(500ms);
  }
  probing = false;
  probe.join();
  sampler.join();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  fclose(in);
  close(go[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  std::printf("[ mode %s ] rss idle %llu KiB, peak seen %llu KiB, settled at %llu KiB; %d probes, slowest %lld ms\n",
              mode.name, static_cast<unsigned long long>(idle_rss), static_cast<unsigned long long>(peak_rss.load()),
              static_cast<unsigned long long>(after_rss), probes.load(), static_cast<long long>(slowest_ms.load()));
  EXPECT_EQ(bad.load(), 0) << "slowest " << slowest_ms.load() << " ms";
  EXPECT_GE(probes.load(), 5);
  EXPECT_LT(after_rss, 3 * idle_rss);
  // Read buffers of the requests in flight and one large document at a time (the dense ones
  // take some 500 MiB each while read).
  EXPECT_LT(peak_rss.load(), 1536u << 10);
  EXPECT_EQ(found["idle_open"], static_cast<uint64_t>(kIdle));
  if (mode.member) {
    // Its own 16 slots held, every further connection closed at once without a reply.
    EXPECT_EQ(found["idle_kept"], kSlotsPerUid);
    EXPECT_EQ(found["idle_closed_silently"], kIdle - kSlotsPerUid);
    EXPECT_EQ(found["big_ok"], static_cast<uint64_t>(kBig));
    EXPECT_EQ(found["big_refused"] + found["big_other"], 0u);
    EXPECT_NE(log().find("] GUI: AAAA"), std::string::npos);
  } else {
    // Refused at accept without having sent a byte: with the refusal, or unanswered while
    // its 16 slots were taken by connections being identified.
    EXPECT_EQ(found["idle_kept"], 0u);
    EXPECT_GE(found["idle_refusal_replies"], 1u);
    EXPECT_EQ(found["idle_refusal_replies"] + found["idle_closed_silently"], static_cast<uint64_t>(kIdle));
    EXPECT_EQ(found["big_ok"] + found["big_other"], 0u);
    EXPECT_EQ(found["big_refused"] + found["big_unanswered"], static_cast<uint64_t>(kBig));
    EXPECT_EQ(log().find("] GUI: AAAA"), std::string::npos);
    // One refusal line for the whole storm, not one per connection.
    std::string l = log();
    std::string line_text = "ipc: refused client uid 65534 (not root, not in group " + std::string(mode.group) + ")";
    size_t n = 0;
    for (size_t p = l.find(line_text); p != std::string::npos; p = l.find(line_text, p + 1)) ++n;
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(Users, IpcFlood,
                         ::testing::Values(Mode{"outsider", "root", false}, Mode{"member", "nogroup", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
