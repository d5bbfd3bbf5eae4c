// The upload against a scripted WebDAV server on an ephemeral loopback port: the folder
// requests and the PUT as sent, each outcome (409, a garbage status line, a stalled body,
// answers trickled a byte at a time, no server), a request ended by the abort check, and the
// worker's batch going on past a failing file, then waiting for a target that went away, and
// taking new settings in the middle of a stalled request.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/fs_util.h"
#include "service/src/backup/config.h"
#include "service/src/backup/engine.h"
#include "service/src/backup/uploader.h"
#include "support/proc_harness.h"

using namespace torvane::service;
using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = UploadOutcome::Kind;

namespace {

// What the server does with one request.
struct Act {
  // A default-made Act is a plain 201 answer, which the empty braces in the outcome tables rely
  // on. Status uses the number, Raw and Trickle use the text below, and Stall and Close need
  // neither.
  enum What { Status, Raw, Stall, Close, Trickle } what = Status;  // Trickle: raw, a byte per 100 ms
  int status = 201;
  std::string raw;
};

// A WebDAV stand-in that answers each request by a script and records what it got.
class ScriptedDav {
 public:
  using Script = std::function<Act(const std::string& method, const std::string& path)>;
  // The bound port is zero, so the kernel picks a free one and getsockname reads it back for
  // port(). The socket is already listening when the constructor returns, so a client may connect
  // at once.
  explicit ScriptedDav(Script s) : script_(std::move(s)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, as the loop uses the listening socket straight away.
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedDav() { stop(); }
  // The flag goes up before the shutdown, so the accept that then fails is taken as the end and
  // not retried. The accept thread is joined before conns_ is walked, because that thread appends
  // to it without a lock. What was recorded stays readable afterwards.
  void stop() {
    // Makes a second call harmless: tests stop the server themselves and the destructor then calls
    // this again.
    if (fd_ < 0) return;
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
    // Ends soon, since the waits in serve() look at stopping_ at least about every 100 ms.
    for (auto& t : conns_) t.join();
  }
  uint16_t port() const { return port_; }
  // Hands out a copy made under the lock, so a test can poll it while connections are still adding
  // requests.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  // Throws when fewer than i + 1 requests have arrived. The text keeps the line end of the last
  // header but not the blank line after it.
  std::string head(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    return heads_.at(i);
  }
  std::map<std::string, std::string> bodies() {
    std::lock_guard<std::mutex> lk(mu_);
    return bodies_;
  }

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  // recv that gives up when the server stops.
  ssize_t take(int c, char* tmp, size_t n) {
    // Polls in 50 ms steps so that a silent client cannot hold up stop(). Returns -1 once stopping
    // and 0 when the client closed; serve() treats both as the end of the connection.
    for (;;) {
      pollfd p{c, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (stopping_) return -1;
      if (r > 0) return ::recv(c, tmp, n, 0);
    }
  }
  // Serves one connection, possibly several requests in a row: whatever is read beyond the current
  // request stays in buf for the next round.
  void serve(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = take(c, tmp, sizeof tmp);
        if (n <= 0) return (void)::close(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      std::string line = head.substr(0, head.find("\r\n"));
      std::string method = line.substr(0, line.find(' '));
      // Takes what lies between the first and the last space. For "PUT /bk/a HTTP/1.1" the method
      // has 3 characters and the last space is at 9, so 9 - 3 - 1 = 5 characters from position 4
      // give "/bk/a".
      std::string path = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
      size_t length = 0;
      // 16 is the length of the searched text itself. Without the header the length stays 0 and no
      // body is awaited.
      if (auto p = head.find("Content-Length: "); p != std::string::npos) length = std::stoul(head.substr(p + 16));
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Recorded before the script runs and before the body is read, so a request that then
        // stalls is visible too. The abort and new-settings tests wait for just that.
        requests_.push_back(method + " " + path);
        heads_.push_back(head);
      }
      // Called without the lock and on the connection's own thread, so a script must cope with
      // running on several threads at once.
      Act act = script_(method, path);
      // The body is left unread: once the socket buffers are full, a client with a large body is
      // stuck in sending, not in waiting for the answer.
      if (act.what == Act::Stall) {
        while (!stopping_) std::this_thread::sleep_for(20ms);
        return (void)::close(c);
      }
      while (buf.size() < length) {
        ssize_t n = take(c, tmp, sizeof tmp);
        if (n <= 0) return (void)::close(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      // Reached after the whole body is in, so a PUT broken off halfway leaves no entry. The entry
      // is made whatever status the script answers with.
      if (method == "PUT") {
        std::lock_guard<std::mutex> lk(mu_);
        bodies_[path] = buf.substr(0, length);
      }
      buf.erase(0, length);
      if (act.what == Act::Trickle) {
        for (char ch : act.raw) {
          // MSG_NOSIGNAL matters because the client is expected to hang up midway; a SIGPIPE would
          // end the whole test program.
          if (stopping_ || ::send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(100ms);
        }
        return (void)::close(c);
      }
      std::string reply = act.what == Act::Raw ? act.raw
                          : act.what == Act::Close
                              ? std::string()
                              : "HTTP/1.1 " + std::to_string(act.status) + " X\r\nContent-Length: 0\r\n\r\n";
      (void)torvane::write_all(c, reply.data(), reply.size());
      // Folder requests are sent with "Connection: close", so their connection ends here. After a
      // PUT answered by status it stays open for a further request.
      if (act.what != Act::Status || method == "MKCOL") return (void)::close(c);
    }
  }

  Script script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic, as the accept thread and the connection threads read it without taking mu_.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Touched by the accept thread alone until stop() has joined it.
  std::vector<std::thread> conns_;
  std::mutex mu_;
  // Both grow together under one lock, so heads_[i] belongs to requests_[i].
  std::vector<std::string> requests_, heads_;
  std::map<std::string, std::string> bodies_;
};

Act dav_ok(const std::string& m, const std::string&) { return {Act::Status, m == "MKCOL" ? 201 : 201, ""}; }

class Upload : public ::testing::Test {
 protected:
  // Writes the file below the root and describes it with its true size. A test that wants a
  // mismatch changes the description or the disk afterwards.
  PendingFile file(const std::string& rel, const std::string& body) {
    fs::path p = fs::path(root()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    return {p.string(), rel, body.size(), 1, root()};
  }
  std::string root() const { return dir_.path() + "/root"; }
  UploadTarget target(uint16_t port) { return {"127.0.0.1", "bk", "Office PC: 2F", "NAS", port}; }
  TempDir dir_;
};

}  // namespace

TEST(UploadNames, FoldersEscapesAndAddresses) {
  // Separators, the colon and control characters become "_", dots and spaces at the ends are cut,
  // and a name with nothing left falls back to "backup". Letters outside ASCII stay.
  struct N {
    const char* in;
    const char* out;
  } names[] = {{"Office PC: 2F", "Office PC_ 2F"},
               {". . .", "backup"},
               {"", "backup"},
               {"a/b\\", "a_b"},
               {" .x. ", "x"},
               {"사진\x01", "사진_"}};
  for (const N& n : names) EXPECT_EQ(safe_folder_name(n.in), n.out) << n.in;
  // The slash stays as the separator between folders, while a letter outside ASCII is escaped byte
  // by byte from its UTF-8 form.
  EXPECT_EQ(url_encode_path("bk/내 사진/a b(1)~.jpg"), "bk/%EB%82%B4%20%EC%82%AC%EC%A7%84/a%20b(1)~.jpg");
  EXPECT_EQ(url_encode_path("a+b&c%"), "a%2Bb%26c%25");
  // A bare IPv6 address needs brackets, or its last group and the port could not be told apart.
  // One that already has them must not get a second pair.
  EXPECT_EQ(Uploader({"fd2f:9c0a:71e4:0:1:2:3:4", "s", "d", "", 9800}).address_text(),
            "[fd2f:9c0a:71e4:0:1:2:3:4]:9800");
  EXPECT_EQ(Uploader({"[fd2f::1]", "s", "d", "", 9800}).address_text(), "[fd2f::1]:9800");
  EXPECT_EQ(Uploader({"100.64.0.1", "s", "d", "", 9800}).address_text(), "100.64.0.1:9800");
  // The destination is composed (NFC): a decomposed name lands where its composed form does.
  EXPECT_EQ(Uploader({"h", "s", "d", "", 9800}).destination("R", "cafe\xCC\x81"), "s/d/R/caf\xC3\xA9");
}

TEST_F(Upload, FoldersOnceThenOnePutPerFile) {
  ScriptedDav dav([](const std::string& m, const std::string& p) {
    // 405 is how WebDAV answers MKCOL for a folder that already exists, so the upload has to carry
    // on past it.
    return Act{Act::Status, m == "MKCOL" && p == "/bk" ? 405 : 201, ""};
  });
  Uploader up(target(dav.port()));
  std::string big(3 << 20, '\0');
  // The i / 251 part shifts the 256-byte pattern as it goes, so a lost or swapped block shows up
  // in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  EXPECT_EQ(up.put("Photos", file("2024/a b.jpg", big)).kind, Kind::Uploaded);
  EXPECT_EQ(up.put("Photos", file("2024/c.jpg", "c")).kind, Kind::Uploaded);
  // The colon of the device name became "_" and both spaces "%20"; the "2F" at the end is plain
  // text from the name, not an escaped slash.
  const std::string device = "/bk/Office%20PC_%202F";
  EXPECT_EQ(dav.requests(),
            (std::vector<std::string>{"MKCOL /bk", "MKCOL " + device, "MKCOL " + device + "/Photos",
                                      "MKCOL " + device + "/Photos/2024", "PUT " + device + "/Photos/2024/a%20b.jpg",
                                      "PUT " + device + "/Photos/2024/c.jpg"}));
  const std::string host = "127.0.0.1:" + std::to_string(dav.port());
  EXPECT_EQ(dav.head(0), "MKCOL /bk HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\nConnection: close\r\n");
  // Index 4 is the first PUT, after the four folder requests.
  EXPECT_NE(dav.head(4).find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_NE(dav.head(4).find("Content-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(dav.bodies()[device + "/Photos/2024/a%20b.jpg"], big);
  // Share, device, root and "2024": the share counts although its answer was 405.
  EXPECT_EQ(up.created_folders().size(), 4u);
}

TEST_F(Upload, EachOutcome) {
  // 636 bytes at 100 ms each make an answer of more than a minute, against limits of a few seconds
  // below.
  const std::string trickled = "HTTP/1.1 201 " + std::string(600, 'z') + "\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    Act mkcol, put;
    Kind kind;
    // Empty means the text is not compared.
    std::string text;
    uint16_t status;
    // 1 means the upload ended at the first folder request. 5 is the full run: MKCOL for the
    // share, the device, "R" and "d", then the PUT.
    size_t requests;
  } cases[] = {
      {"mkcol 409", {Act::Status, 409, ""}, {}, Kind::HttpStatus, "", 409, 1},
      {"garbage status line",
       {Act::Raw, 0, "HTTP/1.1\r\n"},
       {},
       Kind::TransferFailed,
       "응답을 읽지 못함: HTTP/1.1",
       0,
       1},
      {"not a number",
       {Act::Raw, 0, "ICY two hundred\r\n"},
       {},
       Kind::TransferFailed,
       "응답을 읽지 못함: ICY two hundred",
       0,
       1},
      {"closed at once", {Act::Close, 0, ""}, {}, Kind::TransferFailed, "응답을 읽지 못함: ", 0, 1},
      {"not UTF-8",
       {Act::Raw, 0, "HTTP/1.1 \xff\r\n"},
       {},
       Kind::TransferFailed,
       "stream did not contain valid UTF-8",
       0,
       1},
      {"put 202", {}, {Act::Status, 202, ""}, Kind::HttpStatus, "", 202, 5},
      {"put 204", {}, {Act::Status, 204, ""}, Kind::Uploaded, "", 0, 5},
      {"put garbage", {}, {Act::Raw, 0, "garbage\r\n\r\n"}, Kind::TransferFailed, "", 0, 5},
      {"put stalls", {}, {Act::Stall, 0, ""}, Kind::TransferFailed, "", 0, 5},
      // Answers a byte at a time, each well within any per-read limit, for far longer than the
      // whole request may take.
      {"mkcol status line trickles", {Act::Trickle, 0, trickled}, {}, Kind::TransferFailed, "Connection timed out", 0, 1},
      {"put answer trickles", {}, {Act::Trickle, 0, trickled}, Kind::TransferFailed, "", 0, 5},
  };
  std::string body(8 << 20, 'b');  // more than the socket buffers hold, so a stall is felt
  for (const Case& c : cases) {
    ScriptedDav dav([&](const std::string& m, const std::string&) { return m == "MKCOL" ? c.mkcol : c.put; });
    UploadLimits limits;
    // A byte every 100 ms leaves no gap of a second, so this limit catches the stalled case but
    // not the trickled ones; those need a limit on the request as a whole.
    limits.stall_seconds = 1;
    limits.folder_timeout_ms = 2000;
    limits.put_base_seconds = 3;
    limits.put_min_rate = 1 << 30;
    Uploader up(target(dav.port()), limits);
    UploadOutcome o = up.put("R", file("d/f.bin", body));
    EXPECT_EQ(o.kind, c.kind) << c.name << ": " << o.text;
    if (!c.text.empty()) {
      EXPECT_EQ(o.text, c.text) << c.name;
    }
    EXPECT_EQ(o.status, c.status) << c.name;
    // Joins the connection threads first, so the count below is final.
    dav.stop();
    EXPECT_EQ(dav.requests().size(), c.requests) << c.name;
  }
}

TEST_F(Upload, LocalFileAndUnreachableTarget) {
  ScriptedDav dav(dav_ok);
  Uploader up(target(dav.port()));
  PendingFile grew = file("a.txt", "abc");
  // The description now says 2 bytes while the file holds 3, as if it had grown since the scan.
  grew.size = 2;
  EXPECT_EQ(up.put("R", grew), (UploadOutcome{Kind::FileError, "전송 직전에 크기가 바뀜(쓰는 중)", 0}));
  // A folder swapped for a link after the scan: the upload does not follow it.
  PendingFile inside = file("sub/s.txt", "secret?");
  fs::create_directories(dir_.path() + "/elsewhere");
  // 7 bytes, just like the file it replaces, so the size check cannot be what refuses it.
  std::ofstream(dir_.path() + "/elsewhere/s.txt") << "secret!";
  fs::remove_all(root() + "/sub");
  fs::create_directory_symlink(dir_.path() + "/elsewhere", root() + "/sub");
  EXPECT_EQ(up.put("R", inside).kind, Kind::FileError);
  fs::create_symlink(dir_.path() + "/elsewhere/s.txt", root() + "/l.txt");
  EXPECT_EQ(up.put("R", {root() + "/l.txt", "l.txt", 7, 1, root()}).kind, Kind::FileError);
  EXPECT_EQ(up.put("R", {root() + "/gone", "gone", 7, 1, root()}).kind, Kind::FileError);
  // Folder requests may have gone out, but no file content may have. rfind at position 0 is a test
  // for the prefix.
  for (const std::string& r : dav.requests()) EXPECT_EQ(r.rfind("PUT", 0), std::string::npos) << r;
  // Nobody listens: the target is unreachable, at the folder request and at the PUT.
  uint16_t port = dav.port();
  dav.stop();
  Uploader cold(target(port));
  EXPECT_EQ(cold.put("R", file("b.txt", "b")).kind, Kind::Failed);
  EXPECT_EQ(up.put("R", file("b.txt", "b")).kind, Kind::Failed);  // folders already known: the PUT fails
}

TEST_F(Upload, AbortCheckEndsTheRequestUnderWay) {
  for (const char* stalled : {"MKCOL", "PUT"}) {
    ScriptedDav dav([&](const std::string& m, const std::string&) {
      return m == stalled ? Act{Act::Stall, 0, ""} : Act{Act::Status, 201, ""};
    });
    UploadLimits limits;  // the product's limits: minutes before any of them ends it
    Uploader up(target(dav.port()), limits);
    std::atomic<bool> stop{false};
    up.set_abort([&] { return stop.load(); });
    // put() blocks this thread, so another one has to ask for the abort.
    std::thread asker([&] {
      wait_until(
          [&] {
            // Waits until the server has the request that stalls; an earlier abort would test a
            // request not yet begun.
            for (const std::string& r : dav.requests())
              if (r.rfind(stalled, 0) == 0) return true;
            return false;
          },
          30s);
      // Set even when the wait ran out, so that the upload still ends and the test fails instead
      // of hanging.
      stop = true;
    });
    UploadOutcome o = up.put("R", file("d/f.bin", std::string(8 << 20, 'b')));
    asker.join();
    EXPECT_EQ(o.kind, Kind::Cancelled) << stalled << ": " << o.text;
  }
}

namespace {

// The worker on its own thread with a test's channel, status and log.
class WorkerRun {
 public:
  WorkerRun(const std::string& data_dir, uint16_t port, int stall_seconds = 1) {
    // Registered before the worker starts, so it does not find a channel without senders.
    commands->add_sender();
    BackupWorkerArgs a{data_dir, commands, shared, {}, [this](std::string_view t) {
                         std::lock_guard<std::mutex> lk(mu_);
                         lines_.emplace_back(t);
                       }};
    // Pauses and limits are cut to seconds or less, so that failures and the wait for a lost
    // target fit into a test.
    a.timing.watch.quiet = 200ms;
    a.timing.unreachable_pause = 1500ms;
    a.timing.upload.stall_seconds = stall_seconds;
    a.timing.upload.folder_timeout_ms = 2000;
    a.target_port = port;
    thread_ = std::thread([a = std::move(a)]() mutable { backup_worker(std::move(a)); });
  }
  // The sender goes first: that is what tells the worker to end, and joining before it would wait
  // for good. The join also keeps the log callback from outliving the lines it writes to.
  ~WorkerRun() {
    commands->drop_sender();
    thread_.join();
  }
  // The flag is raised before the message is queued, so a worker that takes the message finds it
  // already set. The flag can also reach a worker that is busy in a request and not reading the
  // channel.
  void send(BackupConfig c) {
    shared->settings_changed = true;
    commands->send(NewConfig{std::move(c)});
  }
  bool logged(const std::string& line, std::chrono::milliseconds within = 20s) {
    return wait_until([&] { return count(line) > 0; }, within);
  }
  // Compares whole lines, so the numbers in an expected summary must match exactly.
  size_t count(const std::string& line) {
    std::lock_guard<std::mutex> lk(mu_);
    return std::count(lines_.begin(), lines_.end(), line);
  }
  std::string all() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string s;
    for (auto& l : lines_) s += l + "\n";
    return s;
  }
  SharedBackupStatus status() {
    std::lock_guard<std::mutex> lk(shared->mu);
    return shared->status;
  }
  std::shared_ptr<Channel<BackupCommand>> commands = std::make_shared<Channel<BackupCommand>>();
  std::shared_ptr<BackupShared> shared = std::make_shared<BackupShared>();

 private:
  // Guards lines_, which the worker's thread appends to; the status has its own lock in the shared
  // state.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace

TEST_F(Upload, BatchGoesOnPastFailingFilesAndWaitsForAGoneTarget) {
  // One file refused, one answered with garbage, one stalled, one whose folder's answer
  // trickles; the rest are stored.
  ScriptedDav dav([](const std::string& m, const std::string& p) {
    // Must stand before the general MKCOL rule. The status line has no line end, so the answer
    // would be incomplete even after all its bytes.
    if (m == "MKCOL" && p.ends_with("/slow")) return Act{Act::Trickle, 0, "HTTP/1.1 201 " + std::string(600, 'z')};
    if (m == "MKCOL") return Act{Act::Status, 201, ""};
    if (p.ends_with("/refused.txt")) return Act{Act::Status, 409, ""};
    if (p.ends_with("/garbage.txt")) return Act{Act::Raw, 0, "garbage\r\n\r\n"};
    if (p.ends_with("/stalled.bin")) return Act{Act::Stall, 0, ""};
    return Act{Act::Status, 201, ""};
  });
  // Five good files and the four bad ones below make the 5/9 with 4 failures in the summary.
  for (int i = 0; i < 5; ++i) file("ok" + std::to_string(i) + ".txt", "ok" + std::to_string(i));
  file("refused.txt", "r");
  file("garbage.txt", "g");
  file("stalled.bin", std::string(8 << 20, 's'));
  file("slow/t.txt", "t");
  // Beside the root and not inside it, so the worker's own files are not picked up for backup.
  const std::string data = dir_.path() + "/data";
  // Saved settings with two roots that would land in one target folder: the second is left out.
  BackupConfig c{true, "127.0.0.1", "bk", "NAS", "", {{"r1", "Docs", root(), {}}, {"r2", "docs", root() + "/x", {}}}};
  // Saved before the worker exists, because it reads its settings from here when it starts.
  ASSERT_TRUE(save_backup_config_to(data + "/backup_config.json", c));
  WorkerRun w(data, dav.port());
  // Logged at the end of the batch, so the checks after it see a settled state.
  ASSERT_TRUE(w.logged("backup: 올림 5/9 · 실패 4 · 권한거부 0 (색인 5건)")) << w.all();
  EXPECT_TRUE(w.logged("backup: 시작 — 켜짐 · 폴더 2개 · 색인 0건"));
  // "Docs" and "docs" count as one target name although their case differs.
  EXPECT_TRUE(w.logged("backup: [docs] 다른 백업 폴더와 대상 이름이 겹쳐 백업하지 않습니다"));
  SharedBackupStatus s = w.status();
  // Failing files alone do not count as a lost target: the worker is back to watching.
  EXPECT_EQ(s.phase, static_cast<uint8_t>(BackupPhase::Watching));
  EXPECT_EQ(s.uploaded, 5u);
  EXPECT_EQ(s.indexed, 5u);
  EXPECT_EQ(s.root_states.size(), 2u);
  EXPECT_EQ(dav.bodies()["/bk/%EC%9D%B4%20%EC%BB%B4%ED%93%A8%ED%84%B0/Docs/ok3.txt"], "ok3");
  // Read back from disk: the rows are the five stored files, and the failed ones left none.
  UploadIndex idx = load_backup_index(data + "/backup_index.jsonl");
  ASSERT_EQ(idx.rows.size(), 5u);
  for (auto& [k, row] : idx.rows) {
    EXPECT_EQ(row.root, "r1");
    EXPECT_EQ(row.dest, "NAS");
  }
  // A new file goes up ahead of the four that failed before.
  file("new.txt", "n");
  // The count so far is also the index of the next request. The folder is already known, so that
  // one should be the PUT itself.
  size_t before = dav.requests().size();
  // A batch of one: the four failed files are not part of it, and the index grows from 5 to 6.
  ASSERT_TRUE(w.logged("backup: 올림 1/1 · 실패 0 · 권한거부 0 (색인 6건)")) << w.all();
  EXPECT_EQ(dav.requests().at(before), "PUT /bk/%EC%9D%B4%20%EC%BB%B4%ED%93%A8%ED%84%B0/Docs/new.txt");
  // The target goes away: the batch stops at the first file and the worker waits.
  uint16_t port = dav.port();
  (void)port;
  dav.stop();
  file("late.txt", "l");
  // An unreachable target is not held against the file, so failures stay at 0.
  ASSERT_TRUE(w.logged("backup: 올림 0/1 · 실패 0 · 권한거부 0 (색인 6건)")) << w.all();
  s = w.status();
  EXPECT_EQ(s.phase, static_cast<uint8_t>(BackupPhase::WaitingTarget));
  // Compares the beginning, as the rest is the reason for the failed connection.
  EXPECT_EQ(s.last_error.rfind("대상에 닿지 못함: ", 0), 0u) << s.last_error;
  // New settings end the pause and turn the backup off.
  w.send(BackupConfig{});
  ASSERT_TRUE(wait_until([&] { return w.status().phase == 0 && w.status().roots == 0; }, 10s));
}

TEST_F(Upload, NewSettingsEndAStalledRequest) {
  ScriptedDav dav([](const std::string& m, const std::string&) {
    return m == "PUT" ? Act{Act::Stall, 0, ""} : Act{Act::Status, 201, ""};
  });
  file("big.bin", std::string(8 << 20, 'b'));
  const std::string data = dir_.path() + "/data";
  BackupConfig c{true, "127.0.0.1", "bk", "NAS", "", {{"r1", "Docs", root(), {}}}};
  ASSERT_TRUE(save_backup_config_to(data + "/backup_config.json", c));
  WorkerRun w(data, dav.port(), 3600);  // no stall limit ends it within the test
  // Settings sent before the PUT has arrived would not show that a request under way is broken
  // off.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const std::string& r : dav.requests())
          if (r.rfind("PUT", 0) == 0) return true;
        return false;
      },
      30s));
  w.send(BackupConfig{});
  // 30 s is far below the stall limit of 3600 s, so passing means the new settings ended the
  // request.
  ASSERT_TRUE(wait_until([&] { return w.status().phase == 0 && w.status().roots == 0; }, 30s)) << w.all();
}
