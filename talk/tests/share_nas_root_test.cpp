// NAS folders against a real SMB server: smbd in a private network and mount namespace of a
// child process plays the NAS. The right account attaches and serves the NAS folder over 9800
// (rclone checks it twice), a wrong one gives need_credentials, a server that does not answer
// gives "unreachable (win32 53)", stopping and starting smbd flips the reachability at the next
// pass, no password reaches the creds file or the log, and a file sealed on another machine logs
// the attach failure.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/fs_util.h"
#include "talk/src/platform/machine_seal.h"
#include "talk/src/platform/smb_mount.h"
#include "talk/src/share_creds.h"
#include "talk/src/share_nas.h"
#include "talk/src/share_registry_detail.h"
#include "talk/tests/support/share_fixture.h"

namespace fs = std::filesystem;
using namespace torvane::talk;
using tvd_test::LogCapture;
using tvd_test::TempDir;
using tvd_test::slurp;

namespace {

// Put on the lo of the private namespace, so the NAS traffic stays inside it and needs no real
// network.
constexpr const char* kNas = "198.18.21.1";
// Both the creds file and the log are searched for this text, so it must not occur in them for
// some other reason.
constexpr const char* kPassword = "Right-Pw-7f3";

// Runs `body` in a child with its own network and mount namespaces; its failure text.
std::string in_private_namespaces(const std::function<std::string()>& body) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string err;
    // Done after the fork, so the test process keeps its own namespaces. Making / private keeps
    // mounts made by the body from spreading back to the host, and lo starts down in a new network
    // namespace, so it has to be brought up before the address is of use.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
      err = "unshare failed";
    else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      err = "private / failed";
    else if (system((std::string("ip link set lo up && ip addr add ") + kNas + "/32 dev lo").c_str()) != 0)
      err = "lo setup failed";
    else
      err = body();
    (void)!write(p[1], err.data(), err.size());
    // Leaves without running destructors or exit handlers of the copied test process.
    _exit(err.empty() ? 0 : 1);
  }
  // Without this the loop below would never see end of file. It ends only once every copy of the
  // write end is closed, including copies inherited by processes the child started.
  close(p[1]);
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child with more text than the pipe holds would
  // block in write and never exit.
  waitpid(pid, &status, 0);
  // A child that crashed may have written nothing, so the exit status is checked before empty text
  // counts as success.
  if (err.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) err = "child failed";
  return err;
}

// smbd serving [docs] to the user root with kPassword.
class Nas {
 public:
  // Prepares everything below dir_ and starts nothing. All state paths in the config point there,
  // so a Samba installation on the host is left alone, and "map to guest = never" makes a bad
  // password fail instead of becoming a guest login, which the need_credentials check relies on.
  explicit Nas(const fs::path& dir) : dir_(dir) {
    for (const char* d : {"priv", "lock", "state", "cache", "pid", "log", "share/sub/inner"})
      fs::create_directories(dir_ / d);
    std::ofstream(dir_ / "share/sub/a.txt") << "hello from the nas\n";
    std::ofstream(dir_ / "share/sub/inner/b.bin") << std::string(300000, 'b');
    std::ofstream(dir_ / "smb.conf")
        << "[global]\n  netbios name = testnas\n  interfaces = lo\n  private dir = " << (dir_ / "priv").string()
        << "\n  lock directory = " << (dir_ / "lock").string() << "\n  state directory = " << (dir_ / "state").string()
        << "\n  cache directory = " << (dir_ / "cache").string() << "\n  pid directory = " << (dir_ / "pid").string()
        << "\n  ncalrpc dir = " << (dir_ / "ncalrpc").string() << "\n  log file = " << (dir_ / "log/log.%m").string()
        << "\n  passdb backend = tdbsam:" << (dir_ / "priv/passdb.tdb").string()
        << "\n  server role = standalone server\n  map to guest = never\n  load printers = no\n"
           "  disable spoolss = yes\n  smb ports = 445\n[docs]\n  path = "
        << (dir_ / "share").string() << "\n  read only = no\n  valid users = root\n";
    // With -s smbpasswd reads the new password twice from standard input, hence the two printf
    // lines; -c directs it to this config's own account database.
    std::string cmd = "printf '%s\\n%s\\n' " + std::string(kPassword) + " " + kPassword + " | smbpasswd -c " +
                      (dir_ / "smb.conf").string() + " -s -a root >/dev/null";
    ok_ = system(cmd.c_str()) == 0;
  }
  ~Nas() { stop(); }
  bool ok() const { return ok_; }
  bool start() {
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string conf = "--configfile=" + (dir_ / "smb.conf").string();
      // In the foreground smbd keeps the forked pid, so the SIGTERM and waitpid in stop() reach
      // the server itself.
      execlp("smbd", "smbd", "--foreground", "--no-process-group", conf.c_str(), static_cast<char*>(nullptr));
      // Reached only if exec failed; start() then polls to its end and returns false.
      _exit(127);
    }
    for (int i = 0; i < 250; ++i) {  // listening once a connect to 445 succeeds
      // /dev/tcp is a feature of bash, so bash is named explicitly instead of relying on the shell
      // that system() uses.
      if (system((std::string("bash -c 'exec 3<>/dev/tcp/") + kNas + "/445' 2>/dev/null").c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void stop() {
    // Makes a second stop, such as the one from the destructor, harmless. The guard matters
    // because kill with pid -1 would signal every process it is allowed to.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // its connection processes end when they see the parent gone
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

 private:
  fs::path dir_;
  bool ok_ = false;
  pid_t pid_ = -1;
};

// Returns from the enclosing lambda, and builds the text only when the condition fails, so
// r.error() in a message is not evaluated after a success.
#define CHECK_OR(cond, text)               \
  do {                                     \
    if (!(cond)) return std::string(text); \
  } while (0)

}  // namespace

TEST(NasRootTest, AttachServeReachabilityAndSecrets) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp("nasroot");
  std::string err = in_private_namespaces([&]() -> std::string {
    LogCapture log;
    Nas nas(tmp.path / "nas");
    CHECK_OR(nas.ok(), "smbpasswd failed");
    CHECK_OR(nas.start(), "smbd did not listen");
    const std::string data = (tmp.path / "QO").string();
    ShareRegistryOptions o;
    o.listen = "127.0.0.1:9800";  // this namespace's own loopback
    // The test runs the reachability passes itself, so it decides when each change of smbd is
    // noticed.
    o.watch = false;
    auto reg = make_share_registry(data, o);
    const std::string path = std::string("\\\\") + kNas + "\\docs\\sub";
    // Declared after nas and therefore destroyed before it, so the connection is cancelled while
    // smbd can still be running.
    struct Unmount {  // every way out ends the smbnetfs of the root
      std::string data, root;
      ~Unmount() { smb_cancel_connection(data, root); }
    } unmount{data, unc_root(path)};
    CHECK_OR(reg->wait_serving(std::chrono::seconds(5)) == 9800, "share server not on 9800");

    ShareRegisterArgs wrong{path, "", "", "root", "not-the-password", "user", {}};
    torvane::Status r = share_register(*reg, wrong);
    CHECK_OR(!r && r.error() == "need_credentials", "wrong password gave " + (r ? "success" : r.error()));
    // This address is not on lo and the namespace has no other network, so nothing can answer.
    ShareRegisterArgs unknown{"//198.18.21.99/docs", "", "", "root", kPassword, "user", {}};
    r = share_register(*reg, unknown);
    CHECK_OR(!r && r.error() == "unreachable (win32 53)", "silent server gave " + (r ? "success" : r.error()));
    // Checked after both failures and before the first success, since the successful attach is
    // what creates the file.
    CHECK_OR(!fs::exists(share_creds_file(data)), "a failed attach stored an account");

    ShareRegisterArgs right{path, "", "", "root", kPassword, "user", {}};
    r = share_register(*reg, right);
    CHECK_OR(r, "right password gave " + r.error());
    std::string served;
    {
      // The lock covers only copying the root out; it is released before the folder is read and
      // before rclone makes the server use the list.
      std::lock_guard<std::mutex> lk(reg->served->mu);
      CHECK_OR(reg->served->list.size() == 1, "not served");
      served = reg->served->list[0].root;
    }
    CHECK_OR(slurp(fs::path(served) / "a.txt") == "hello from the nas\n", "served folder does not read the NAS");
    {  // rclone over 9800 sees the NAS folder whole, twice (nothing goes stale after the first listing)
      const std::string cfg = (tmp.path / "rclone.conf").string();
      std::ofstream(cfg) << "[tvd]\ntype = webdav\nurl = http://127.0.0.1:9800/" << share_list(*reg)[0].name
                         << "/\nvendor = other\n";
      for (int pass = 0; pass < 2; ++pass) {
        std::string out;
        // With --download rclone compares the contents themselves, and one try each way keeps a
        // passing retry from hiding an error.
        int rc = tvd_test::run_command({"rclone", "--config", cfg, "--low-level-retries", "1", "--retries", "1",
                                        "check", "--download", (tmp.path / "nas/share/sub").string(), "tvd:"},
                                       &out, 60);
        if (rc != 0)
          for (const std::string& line : log.lines()) out += "\n" + line;
        CHECK_OR(rc == 0, "rclone check failed: " + out);
      }
    }
    std::string creds = slurp(share_creds_file(data));
    // The file is JSON, which doubles backslashes, and the C++ literal doubles them again: eight
    // here are four in the file and two in the real name.
    CHECK_OR(creds.find(std::string("\\\\\\\\") + kNas + "\\\\docs") != std::string::npos, "no entry: " + creds);
    CHECK_OR(creds.find(kPassword) == std::string::npos, "password in the creds file");

    share_check_reachability(*reg);
    CHECK_OR(share_list(*reg)[0].online, "not online");
    CHECK_OR(log.contains("share: " + path + " is reachable"), "no reachable line");
    nas.stop();
    share_check_reachability(*reg);
    CHECK_OR(!share_list(*reg)[0].online, "online with smbd stopped");
    CHECK_OR(log.contains("share: " + path + " is unreachable"), "no unreachable line");
    CHECK_OR(nas.start(), "smbd did not come back");
    share_check_reachability(*reg);
    CHECK_OR(share_list(*reg)[0].online, "not online again after smbd returned");

    // A creds file sealed on another machine: attached without an account, which fails.
    (void)torvane::write_file_atomic(share_creds_file(data),
                                     share_creds_to_json({{std::string("\\\\") + kNas + "\\docs",
                                                           *machine_seal((tmp.path / "other.key").string(),
                                                                         std::string("root\n") + kPassword)}}),
                                     0600);
    // The working connection from the earlier attach must go first, or the root would still be
    // attached. The new entry was sealed with other.key, so this machine cannot recover the
    // account from it.
    smb_cancel_connection(data, unc_root(path));
    share_attach_stored(data, path);
    CHECK_OR(log.contains(std::string("share: SMB attach failed for \\\\") + kNas + "\\docs: need_credentials"),
             "no attach-failed line");

    // Runs last so that it covers the lines of every attach, good or bad, and of the rclone
    // traffic.
    for (const std::string& line : log.lines())
      CHECK_OR(line.find(kPassword) == std::string::npos, "password in the log: " + line);
    // Ends the registry before the connection is cancelled and smbd is stopped by the destructors.
    reg.reset();
    return "";
  });
  EXPECT_EQ(err, "");
}
