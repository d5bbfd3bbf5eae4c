// The share server against local accounts and links, with the real service in a private network
// namespace: callers from the machine's own addresses, PUT onto links, MKCOL and folder pages
// raced with links, share folders swapped while the service is down or missing, the member-folder
// rule on a shared folder, FIFOs, slow readers and refused bodies.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/proc_harness.h"
#include "service/tests/support/share_local_rig.h"

using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// This device's own overlay addresses, on an adapter named as the tunnel's.
constexpr const char* kOwnV4 = "100.64.16.118";
constexpr const char* kOwnUla = "fd2f:9c0a:71e4::1076";

class ShareServerLocal : public ShareLocalRig {
 protected:
  void add_own_addresses() {
    ASSERT_EQ(ns_->exec({"ip", "link", "add", "Torvane", "type", "veth", "peer", "name", "tvpeer"}), 0);
    ASSERT_EQ(ns_->exec({"ip", "link", "set", "tvpeer", "up"}), 0);
    ASSERT_EQ(ns_->exec({"ip", "link", "set", "Torvane", "up"}), 0);
    ASSERT_EQ(ns_->exec({"ip", "addr", "add", std::string(kOwnV4) + "/10", "dev", "Torvane"}), 0);
    ASSERT_EQ(ns_->exec({"ip", "-6", "addr", "add", std::string(kOwnUla) + "/48", "dev", "Torvane", "nodad"}), 0);
  }
  // Repeats `args` (one URL among them, at `at`) n times in one curl run: the status codes.
  std::string curl_many(const Account& who, std::vector<std::string> head, const std::string& one_url, int n,
                        std::string* body = nullptr) {
    for (int i = 0; i < n; ++i) head.push_back(one_url);
    return curl(who, head, body);
  }
};

struct Stat {
  mode_t mode = 0;
  uid_t uid = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Stat&) const = default;
};

Stat stat_of(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_mode, st.st_uid, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

int rename_exchange(const std::string& a, const std::string& b) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */));
}

// How often `what` stands in `text`.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace

// A connection from one of this machine's own addresses (overlay IPv4, its mapped form, the
// overlay ULA) is any local account's, as loopback is: the owner of the shares there is root or
// a member of the IPC group; another account gets 403 and changes nothing.
TEST_F(ShareServerLocal, OwnAddressCallersByAccount) {
  MadeUser other;
  ASSERT_TRUE(other.ok()) << "useradd failed";
  add_own_addresses();
  const std::string docs = folder("docs");
  std::ofstream(docs + "/a.txt") << "hello";
  ::chmod(docs.c_str(), 0755);
  start();
  ASSERT_EQ(share(docs), R"({"ok":true})");
  const Account made = other.account();
  int n = 0;
  for (const std::string& host :
       {std::string(kOwnV4), "[::ffff:" + std::string(kOwnV4) + "]", "[" + std::string(kOwnUla) + "]"})
    for (const Account* who : {&kRoot, &kMember, &kNobody, &made}) {
      SCOPED_TRACE(host + " as " + who->what);
      const std::string name = "x" + std::to_string(n++);
      std::ofstream(docs + "/" + name + ".del") << "keep";
      std::string body;
      EXPECT_EQ(curl(*who, {url_at(host, "/docs/a.txt")}, &body), who->owner ? "200" : "403");
      EXPECT_EQ(body == "hello", who->owner);
      EXPECT_EQ(curl(*who, {"-X", "PUT", "--data-binary", "written", url_at(host, "/docs/" + name)}),
                who->owner ? "201" : "403");
      EXPECT_EQ(fs::exists(docs + "/" + name), who->owner);
      EXPECT_EQ(curl(*who, {"-X", "PROPFIND", "-H", "Depth: 1", url_at(host, "/docs/")}, &body),
                who->owner ? "207" : "403");
      EXPECT_EQ(body.find("a.txt") != std::string::npos, who->owner);
      EXPECT_EQ(curl(*who, {"-X", "DELETE", url_at(host, "/docs/" + name + ".del")}), who->owner ? "204" : "403");
      EXPECT_EQ(fs::exists(docs + "/" + name + ".del"), !who->owner);
      EXPECT_EQ(curl(*who, {url_at(host, "/")}, &body), who->owner ? "200" : "403");
      EXPECT_EQ(body.find("docs") != std::string::npos, who->owner);
    }
  EXPECT_TRUE(logged("webdav: refused local caller uid " + std::to_string(other.uid()))) << log();
}

// A PUT replaces a link at its name with the file, whatever the link points at: nothing comes
// out set-uid, and nothing outside the share changes.
TEST_F(ShareServerLocal, PutOntoLinksReplacesTheLink) {
  MadeUser other;
  ASSERT_TRUE(other.ok()) << "useradd failed";
  const std::string docs = folder("docs"), outside = folder("outside");
  std::ofstream(outside + "/secret.txt") << "secret";
  ::chmod((outside + "/secret.txt").c_str(), 0600);
  ::chown(docs.c_str(), other.uid(), other.gid());
  ::chmod(docs.c_str(), 0755);
  // The share's owner makes the links.
  const std::string suid = "/usr/bin/passwd";
  ASSERT_TRUE(fs::exists(suid));
  const Stat suid_before = stat_of(suid), secret_before = stat_of(outside + "/secret.txt");
  ASSERT_NE(suid_before.mode & S_ISUID, 0u);
  struct Link {
    const char* name;
    std::string target;
  };
  const Link links[] = {{"tool", suid}, {"out.txt", outside + "/secret.txt"}, {"dir", outside}};
  for (const Link& l : links) {
    const std::string at = docs + "/" + l.name, to = l.target;
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(other.gid()) != 0 || ::setuid(other.uid()) != 0) ::_exit(2);
      ::_exit(::symlink(to.c_str(), at.c_str()) == 0 ? 0 : 1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_EQ(WEXITSTATUS(st), 0) << l.name;
  }
  start();
  ASSERT_EQ(share(docs), R"({"ok":true})");
  for (const Link& l : links) {
    SCOPED_TRACE(l.name);
    const std::string status = curl(kRoot, {"-X", "PUT", "--data-binary", "#!/bin/sh\nid\n",
                                            url("/docs/" + std::string(l.name))});
    EXPECT_TRUE(status == "201" || status == "204") << status;
    struct stat st {};
    ASSERT_EQ(::lstat((docs + "/" + l.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(st.st_uid, other.uid());
    EXPECT_EQ(st.st_gid, other.gid());
  }
  EXPECT_EQ(stat_of(suid), suid_before);
  EXPECT_EQ(stat_of(outside + "/secret.txt"), secret_before);
  EXPECT_EQ(read_text(outside + "/secret.txt"), "secret");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The share's owner swaps each folder MKCOL makes for a link to a file outside, as soon as it
// appears: the file outside keeps its modes and owner.
TEST_F(ShareServerLocal, MkcolRacedWithLinksChangesNothingOutside) {
  const std::string docs = folder("docs"), outside = folder("outside");
  const std::string secret = outside + "/secret.txt";
  std::ofstream(secret) << "secret";
  ::chmod(secret.c_str(), 0600);
  start();
  ASSERT_EQ(share(docs), R"({"ok":true})");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, docs.c_str(), IN_CREATE), 0);
  std::thread swapper([&] {
    char buf[8192];
    int k = 0;
    while (!stop) {
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(in, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->len == 0 || std::string(ev->name).rfind("mk", 0) != 0) continue;
        const std::string link = docs + "/lnk" + std::to_string(k++);
        if (::symlink(secret.c_str(), link.c_str()) == 0 && rename_exchange(docs + "/" + ev->name, link) == 0) ++swaps;
      }
    }
  });
  std::vector<std::string> args = {"-X", "MKCOL"};
  for (int i = 0; i < 2000; ++i) args.push_back(url("/docs/mk" + std::to_string(i)));
  std::string codes;
  curl(kRoot, args, &codes);
  stop = true;
  swapper.join();
  ::close(in);
  std::printf("MKCOL races: %d swaps of 2000\n", swaps.load());
  EXPECT_GT(swaps.load(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(read_text(secret), "secret");
}

// A folder swapped again and again with a link to a folder outside: no folder page ever lists
// the outside folder.
TEST_F(ShareServerLocal, FolderPagesRacedWithLinksListNothingOutside) {
  const std::string docs = folder("docs"), outside = folder("outside");
  std::ofstream(outside + "/outside-secret-name.txt") << "x";
  fs::create_directory(docs + "/sub");
  std::ofstream(docs + "/sub/inside.txt") << "y";
  fs::create_directory_symlink(outside, docs + "/alt");
  start();
  ASSERT_EQ(share(docs), R"({"ok":true})");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop)
      if (rename_exchange(docs + "/sub", docs + "/alt") == 0) ++swaps;
  });
  std::string bodies;
  curl_many(kRoot, {}, url("/docs/sub/"), 3000, &bodies);
  stop = true;
  swapper.join();
  std::printf("folder page races: %d swaps, %zu pages listing inside.txt of 3000 asked\n", swaps.load(),
              count_of(bodies, ">inside.txt<"));
  EXPECT_GT(count_of(bodies, ">inside.txt<"), 0u);
  EXPECT_EQ(bodies.find("outside-secret-name"), std::string::npos);
}

// A share folder replaced by a link while the service is down, and one missing at start that
// comes back as a link: both serve nothing and the log says why; shared again, each serves.
TEST_F(ShareServerLocal, ReplacedRootsServeNothingAcrossARestart) {
  const std::string docs = folder("docs"), late = folder("late"), outside = folder("outside");
  std::ofstream(docs + "/a.txt") << "shared";
  std::ofstream(outside + "/secret.txt") << "secret";
  start();
  ASSERT_EQ(share(docs), R"({"ok":true})");
  ASSERT_EQ(share(late), R"({"ok":true})");
  EXPECT_NE(read_text(dir_.path() + "/pd/QO/shares.json").find("\"inode\""), std::string::npos);
  svc_.signal(SIGTERM);
  ASSERT_TRUE(svc_.wait(20s).has_value());
  fs::rename(docs, dir_.path() + "/docs.real");
  fs::create_directory_symlink(outside, docs);
  fs::rename(late, dir_.path() + "/late.real");
  start();
  auto serves_nothing = [&](const std::string& share_name) {
    SCOPED_TRACE(share_name);
    std::string body;
    EXPECT_EQ(curl(kRoot, {url("/" + share_name + "/secret.txt")}, &body), "404") << body;
    EXPECT_EQ(curl(kRoot, {"-X", "PUT", "--data-binary", "planted", url("/" + share_name + "/planted.txt")}), "404");
    EXPECT_EQ(curl(kRoot, {"-X", "PROPFIND", "-H", "Depth: 1", url("/" + share_name + "/")}), "404");
    EXPECT_FALSE(fs::exists(outside + "/planted.txt"));
  };
  serves_nothing("docs");
  EXPECT_TRUE(logged("share: " + docs + " is not the folder that was shared")) << log();
  serves_nothing("late");
  // The missing folder comes back as a link; the next look at the list (another share
  // registered) finds it is not the folder shared.
  fs::create_directory_symlink(outside, late);
  ASSERT_EQ(share(folder("other")), R"({"ok":true})");
  serves_nothing("late");
  EXPECT_TRUE(logged("share: " + late + " is not the folder that was shared")) << log();
  // Shared again, a share serves where its path leads now.
  ASSERT_EQ(share(docs), R"({"ok":true})");
  std::string body;
  EXPECT_EQ(curl(kRoot, {url("/docs/secret.txt")}, &body), "200");
  EXPECT_EQ(body, "secret");
}

// Nothing in a member folder may become an AI engine's settings, also on a shared folder
// served through its pinned descriptor.
TEST_F(ShareServerLocal, MemberFolderRuleOnASharedFolder) {
  const std::string member = folder("members/lee@other.com");
  fs::create_directories(member + "/My AI");
  start();
  ASSERT_EQ(share(member), R"({"ok":true})");
  struct Case {
    std::vector<std::string> args;
    std::string status;
  };
  const Case cases[] = {
      {{"-X", "PUT", "--data-binary", "{}", url("/lee@other.com/My%20AI/.claude/settings.json")}, "403"},
      {{"-X", "MKCOL", url("/lee@other.com/.codex")}, "403"},
      {{"-X", "MKCOL", url("/lee@other.com/My%20AI/.claude")}, "403"},
      {{"-X", "PUT", "--data-binary", "ok", url("/lee@other.com/My%20AI/notes.md")}, "201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(curl(kRoot, c.args), c.status);
  }
  EXPECT_FALSE(fs::exists(member + "/.codex"));
  EXPECT_FALSE(fs::exists(member + "/My AI/.claude"));
}

// A file swapped for a FIFO while it is fetched, and a link to a FIFO: no request waits on it,
// and the others are answered meanwhile.
TEST_F(ShareServerLocal, FifoInAShareBlocksNothing) {
  const std::string docs = folder("docs");
  std::ofstream(docs + "/a.txt") << "hello";
  std::ofstream(docs + "/t.txt") << "plain text";
  ASSERT_EQ(::mkfifo((docs + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir_.path() + "/outside-fifo").c_str(), 0644), 0);
  fs::create_symlink(dir_.path() + "/outside-fifo", docs + "/link.txt");
  start();
  ASSERT_EQ(share(docs), R"({"ok":true})");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) rename_exchange(docs + "/t.txt", docs + "/fifo");
  });
  std::string codes;
  curl_many(kRoot, {"--max-time", "20"}, url("/docs/t.txt"), 500, &codes);
  stop = true;
  swapper.join();
  std::string body;
  for (const char* p : {"/docs/link.txt", "/docs/fifo", "/docs/t.txt"}) curl(kRoot, {"--max-time", "10", url(p)});
  EXPECT_EQ(curl(kRoot, {"--max-time", "10", url("/docs/a.txt")}, &body), "200");
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(count_of(codes, "000"), 0u) << "requests went unanswered";
}

namespace {

// The machine's TCP memory in KiB (the kernel counts it in pages, for every namespace).
uint64_t tcp_memory_kib() {
  const std::string s = read_text("/proc/net/sockstat");
  size_t p = s.find("TCP:");
  p = p == std::string::npos ? p : s.find(" mem ", p);
  return p == std::string::npos ? 0 : std::strtoull(s.c_str() + p + 5, nullptr, 10) * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

// 500 clients of a large listing that take their answers slowly hold little of the machine's
// TCP memory each, and others are served meanwhile.
TEST_F(ShareServerLocal, SlowListingReadersHoldLittleTcpMemory) {
  const std::string big = folder("big");
  ASSERT_TRUE(make_many_files(big, 100000));
  std::ofstream(folder("small") + "/f") << "small";
  start();
  ASSERT_EQ(share(big), R"({"ok":true})");
  ASSERT_EQ(share(dir_.path() + "/small"), R"({"ok":true})");
  std::string body;
  ASSERT_EQ(curl(kRoot, {"-X", "PROPFIND", "-H", "Depth: 1", url("/big/")}, &body), "207");
  const uint64_t before = tcp_memory_kib();
  std::vector<int> slow = ask_listings("/big/", 500, 0);
  ASSERT_EQ(slow.size(), 500u);
  // Each reader takes a byte now and then; its answer goes out as far as its socket takes it.
  ASSERT_TRUE(wait_until([&] { return all_have_data(slow); }, 180s))
      << "not every reader got the start of its answer in 180 s";
  uint64_t peak = 0;
  for (int round = 0; round < 5; ++round) {
    for (int fd : slow) {
      char one;
      (void)::recv(fd, &one, 1, MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(200ms);  // readers that take a byte at a time, not a wait for a condition
    peak = std::max(peak, tcp_memory_kib());
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(curl(kRoot, {"--max-time", "30", url("/small/f")}, &body), "200");
  EXPECT_EQ(body, "small");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  const uint64_t held_mib = (peak > before ? peak - before : 0) / 1024;
  std::printf(
      "TCP memory with 500 slow listing readers: +%llu MiB (machine's TCP memory %llu MiB before); "
      "another GET took %lld ms\n",
      static_cast<unsigned long long>(held_mib), static_cast<unsigned long long>(before / 1024),
      static_cast<long long>(took.count()));
  RecordProperty("tcp_memory_mib", std::to_string(held_mib));
  EXPECT_LT(held_mib, 600u) << "slow readers hold the machine's TCP memory";
  for (int fd : slow) ::close(fd);
}

// A body refused as too large still gets its answer, and the connection is not reset under a
// client that goes on sending: the server shuts its side and reads on for a while before it
// closes, so the client's sending goes through and it reads the status and then the end.
TEST_F(ShareServerLocal, RefusedBodyEndsGracefully) {
  std::ofstream(folder("docs") + "/a.txt") << "a";
  start();
  ASSERT_EQ(share(dir_.path() + "/docs"), R"({"ok":true})");
  const std::string body((1 << 20) + 1, 'x');
  const std::string head =
      "PROPFIND /docs/ HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\nContent-Type: text/xml\r\n"
      "Content-Length: " +
      std::to_string(body.size() + (1 << 20)) + "\r\n\r\n";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    int fd = connect_9800(0);
    ASSERT_GE(fd, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string first = head + body;
    ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
    std::string answer;
    char buf[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 80);
    // The client still sends the rest of its body after the answer came.
    const std::string more(256 * 1024, 'y');
    size_t sent = 0;
    int err = 0;
    for (int piece = 0; piece < 4 && err == 0; ++piece) {
      ssize_t n = ::send(fd, more.data(), more.size(), MSG_NOSIGNAL);
      if (n < 0)
        err = errno;
      else
        sent += static_cast<size_t>(n);
      std::this_thread::sleep_for(20ms);  // a client sending at its own pace, not a wait for a condition
    }
    EXPECT_EQ(err, 0) << "sending failed after the answer (" << strerror(err) << ")";
    ssize_t last = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(last, 0) << "the connection ended with " << (last < 0 ? strerror(errno) : "more data");
    ::close(fd);
  }
}
