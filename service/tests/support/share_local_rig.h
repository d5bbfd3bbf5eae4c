#pragma once
// The real service in a private network namespace, driven over IPC and reached with curl as
// other accounts (setpriv): the rig of the share server's tests among local accounts.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "service/tests/support/proc_harness.h"

namespace torvane::testing {

using namespace std::chrono_literals;

// The IPC group of these runs ("users", gid 100, exists on every Debian system).
inline constexpr gid_t kGroup = 100;

struct Account {
  const char* what;
  std::vector<std::string> setpriv;  // empty: this process's own (root)
  bool owner;
};

inline const Account kRoot{"root", {}, true};
inline const Account kMember{"uid 65534 in the IPC group", {"--reuid=65534", "--regid=65534", "--groups=100"}, true};
inline const Account kNobody{"uid 65534", {"--reuid=65534", "--regid=65534", "--clear-groups"}, false};
inline const Account kStranger{"uid 4242 (no account)", {"--reuid=4242", "--regid=4242", "--clear-groups"}, false};

// A second user of this machine, made for one test (useradd) and removed with it (userdel).
class MadeUser {
 public:
  MadeUser() {
    static int made = 0;
    name_ = "tvs" + std::to_string(::getpid() % 100000) + "x" + std::to_string(made++);
    run_program({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", name_});
    if (passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
    what_ = "made user " + name_;
  }
  ~MadeUser() {
    if (uid_ != 0) run_program({"userdel", name_});
  }
  MadeUser(const MadeUser&) = delete;
  MadeUser& operator=(const MadeUser&) = delete;
  bool ok() const { return uid_ != 0; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // The user with no groups, as curl runs it.
  Account account() const {
    return {what_.c_str(),
            {"--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups"},
            false};
  }

 private:
  std::string name_, what_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

class ShareLocalRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<Netns>(ns_tag_);
    std::filesystem::copy_file(service_binary(), dir_.path() + "/torvane_service");
    std::filesystem::create_directories(dir_.path() + "/pd");
    // Other accounts reach the folders only through the service.
    ::chmod(dir_.path().c_str(), 0711);
  }
  void TearDown() override {
    if (svc_.pid() > 0) {
      svc_.signal(SIGKILL);
      svc_.wait(10s);
    }
  }
  void start() {
    svc_ = Child::start({dir_.path() + "/torvane_service", "--console"},
                        {{"ProgramData", dir_.path() + "/pd"},
                         {"TORVANE_IPC_GROUP", "users"},
                         {"TORVANE_STUN_SERVERS", ""},
                         {"TORVANE_EXIT_PROBE_TARGET", ""}},
                        dir_.path() + "/out.txt", ns_.get());
    ASSERT_TRUE(wait_until([&] { return ipc_call(ns_.get(), "{}", 17900, 200ms).has_value(); }, 20s))
        << "the service did not answer on 17900 within 20 s";
  }
  void restart() {
    svc_.signal(SIGTERM);
    ASSERT_TRUE(svc_.wait(20s).has_value()) << "the service did not end within 20 s of SIGTERM";
    start();
  }
  std::string call(const std::string& req) { return ipc_call(ns_.get(), req, 17900, 30s).value_or("<no reply>"); }
  std::string share(const std::string& path) {
    std::string req = R"({"cmd":"share_register","path":)";
    torvane::json::append_string(req, path);
    return call(req + "}");
  }
  std::string log() const { return read_text(dir_.path() + "/vesk_service.log"); }
  bool logged(const std::string& text) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, 10s);
  }
  std::string folder(const std::string& name) {
    std::string p = dir_.path() + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }
  // curl inside the namespace as `who`: the status code, and the body into `body` when given.
  std::string curl(const Account& who, std::vector<std::string> args, std::string* body = nullptr) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns_->name()};
    if (!who.setpriv.empty()) {
      argv.push_back("setpriv");
      argv.insert(argv.end(), who.setpriv.begin(), who.setpriv.end());
    }
    // The body goes to curl's own standard output (another account cannot open the pipe by name).
    std::vector<std::string> tail = {"curl", "-sS", "--max-time", "120", "-w", "\n%{http_code}"};
    if (!body) tail.insert(tail.end(), {"-o", "/dev/null"});
    argv.insert(argv.end(), tail.begin(), tail.end());
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    run_program(argv, &out);
    size_t nl = out.rfind('\n');
    if (body) *body = nl == std::string::npos ? "" : out.substr(0, nl);
    return nl == std::string::npos ? out : out.substr(nl + 1);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:9800" + path; }
  // `n` empty files with long names in `folder` (a listing of many entries); false on a failure.
  static bool make_many_files(const std::string& folder, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::open((folder + "/file-with-a-longer-name-" + std::to_string(i) + ".txt").c_str(),
                      O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      ::close(fd);
    }
    return true;
  }
  // `n` connections to 127.0.0.1:9800 in the namespace (receive buffer `rcvbuf` unless 0), each
  // having asked for a Depth 1 listing of `path` and reading nothing; empty on a failure.
  std::vector<int> ask_listings(const std::string& path, int n, int rcvbuf) {
    std::vector<int> fds;
    const std::string req = "PROPFIND " + path +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n";
    for (int i = 0; i < n; ++i) {
      int fd = connect_9800(rcvbuf);
      if (fd < 0 || ::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
        if (fd >= 0) ::close(fd);
        for (int f : fds) ::close(f);
        return {};
      }
      fds.push_back(fd);
    }
    return fds;
  }
  int connect_9800(int rcvbuf) {
    int fd = ns_->socket_in(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9800);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Whether every one of `fds` has received something.
  static bool all_have_data(const std::vector<int>& fds) {
    for (int fd : fds) {
      int queued = 0;
      if (::ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) return false;
    }
    return true;
  }
  // `host` as a URL's host (an IPv6 address in brackets).
  static std::string url_at(const std::string& host, const std::string& path) {
    return "http://" + host + ":9800" + path;
  }

  TempDir dir_;
  std::unique_ptr<Netns> ns_;
  Child svc_;
  const char* ns_tag_ = "tvk";
};

inline uid_t owner_of(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}


}  // namespace torvane::testing
