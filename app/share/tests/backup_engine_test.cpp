// Listing a device's shares: the hrefs of a PROPFIND reply, failures, and attempts bounded in
// time and size against a device that trickles or floods its answer; the mount list's two
// attempts; drive labels and folder names.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>


#include "common/testing/loopback.h"
#include "app/share/drive_mounter.h"
#include "app/core/app_error.h"
#include "app/share/backup_engine.h"
#include "app/tests/support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::testing;

namespace {

// One HTTP answerer on 127.0.0.1: reads each request's head, then `answer` writes to the socket.
class DavServer {
 public:
  // The thread starts last because its loop uses the listening socket, which must be ready first.
  // Clients are served one at a time, and the loop closes the socket once `answer` returns, so
  // `answer` must not close it.
  explicit DavServer(std::function<void(int fd, const std::atomic<bool>& stop)> answer) : answer_(std::move(answer)) {
    uint16_t port = 0;
    listener_ = torvane::testkit::bind_loopback(SOCK_STREAM, port);
    fd_ = listener_.get();
    if (::listen(fd_, 16) != 0) throw std::runtime_error("dav server: listen");
    port_ = port;
    thread_ = std::thread([this] {
      while (!stop_) {
        // The 50 ms timeout lets the loop see `stop_` when no client connects; a plain blocking
        // accept would leave the destructor waiting in join().
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string head;
        // One byte per read stops exactly at the blank line. A client that closes early also ends
        // the loop, and `answer` then runs with a partial head.
        char ch;
        while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
        request_ = head;
        answer_(c, stop_);
        ::close(c);
      }
    });
  }
  ~DavServer() {
    // The flag has to be set before join(), as it ends both the accept loop and an `answer` that
    // runs until told to stop.
    stop_ = true;
    thread_.join();
  }
  quint16 port() const { return port_; }
  std::string request() const { return request_; }

 private:
  std::function<void(int, const std::atomic<bool>&)> answer_;
  torvane::UniqueFd listener_;
  int fd_ = -1;
  quint16 port_ = 0;
  std::atomic<bool> stop_{false};
  std::string request_;
  std::thread thread_;
};

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send() may take only part of the data, so the loop goes on from `off`. MSG_NOSIGNAL turns a
    // client that hung up into an error return instead of a SIGPIPE that would end the test
    // process.
    const ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

std::string response(int code, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(code) +
         " X\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The hrefs go in unescaped, so callers pass text that is already valid in XML.
std::string hrefs(std::initializer_list<const char*> hs, const char* prefix = "D") {
  std::string b = std::string("<?xml version=\"1.0\"?><") + prefix + ":multistatus xmlns:" + prefix + "=\"DAV:\">";
  for (const char* h : hs)
    b += std::string("<") + prefix + ":response><" + prefix + ":href>" + h + "</" + prefix + ":href></" + prefix +
         ":response>";
  return b + "</" + prefix + ":multistatus>";
}

QStringList names(const std::string& body) { return BackupEngine::shareNamesFromBody(QByteArray::fromStdString(body)); }

TEST(BackupEngineShares, HrefsOfTheReply) {
  // The root and the deeper /Docs/sub/ add no name, %20 becomes a space, the blanks around an href
  // are dropped, and a plus sign stays a plus.
  EXPECT_EQ(names(hrefs({"/", "/Docs/", "/Photos%20Old/", "/Docs/sub/", " /Plus+One/ "})),
            (QStringList{QStringLiteral("Docs"), QStringLiteral("Photos Old"), QStringLiteral("Plus+One")}));
  EXPECT_TRUE(names(hrefs({"http://10.0.0.1:9800/Docs/"})).isEmpty());
  // The same namespace under a lower-case prefix gives no names: the prefix as written counts.
  EXPECT_TRUE(names(hrefs({"/Docs/", "/Photos/"}, "d")).isEmpty());
  // Each Korean syllable is three escaped UTF-8 bytes. Order and duplicates are kept.
  EXPECT_EQ(names(hrefs({"/%ED%95%9C%EA%B8%80/", "/Docs/", "/Docs/"})),
            (QStringList{QStringLiteral("한글"), QStringLiteral("Docs"), QStringLiteral("Docs")}));
  // A cut-off escape, non-hex digits or bytes that are not UTF-8 fail the whole listing instead of
  // dropping one name.
  EXPECT_THROW(names(hrefs({"/Bad%2/"})), AppError);
  EXPECT_THROW(names(hrefs({"/Bad%ZZ/"})), AppError);
  EXPECT_THROW(names(std::string("<D:href>/\xff\xfe/</D:href>")), AppError);
}

TEST(BackupEngineShares, ListsOverHttpAndFailsOnOtherStatus) {
  ensureQtApp();
  DavServer ok([](int fd, const std::atomic<bool>&) { sendAll(fd, response(207, hrefs({"/", "/Docs/"}))); });
  ShareListLimits lim;
  lim.port = ok.port();
  EXPECT_EQ(runTask(BackupEngine::listShares(QStringLiteral("127.0.0.1"), lim)), QStringList{QStringLiteral("Docs")});
  EXPECT_NE(ok.request().find("PROPFIND / HTTP/1.1"), std::string::npos);
  EXPECT_NE(ok.request().find("Depth: 1"), std::string::npos);

  DavServer denied([](int fd, const std::atomic<bool>&) { sendAll(fd, response(403, "no")); });
  lim.port = denied.port();
  try {
    runTask(BackupEngine::listShares(QStringLiteral("127.0.0.1"), lim));
    ADD_FAILURE() << "a 403 listed shares";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message().toStdString(), "HTTP 403");
  }
}

TEST(BackupEngineShares, TricklingOrFloodingDeviceEndsTheAttempt) {
  ensureQtApp();
  // Headers at once, then one byte every 20 ms for as long as the client listens.
  DavServer trickle([](int fd, const std::atomic<bool>& stop) {
    // Without a Content-Length the body ends only when the connection closes, so the client cannot
    // tell how much is still to come.
    sendAll(fd, "HTTP/1.1 207 X\r\nContent-Type: application/xml\r\nConnection: close\r\n\r\n<D:multistatus>");
    while (!stop) {
      if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) return;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  });
  ShareListLimits lim;
  lim.port = trickle.port();
  // At one byte every 20 ms about 25 bytes arrive in this time. A timeout restarted by each byte
  // would never fire; only a bound on the whole attempt does.
  lim.totalMs = 500;
  EXPECT_THROW(runTask(BackupEngine::listShares(QStringLiteral("127.0.0.1"), lim)), AppError);

  DavServer flood([](int fd, const std::atomic<bool>&) {
    // A complete listing comes first and 2,097,152 spaces follow, so only the size can make this
    // fail.
    std::string body = hrefs({"/Docs/"}) + std::string(2 * 1024 * 1024, ' ');
    sendAll(fd, response(207, body));
  });
  ShareListLimits big;
  big.port = flood.port();
  try {
    runTask(BackupEngine::listShares(QStringLiteral("127.0.0.1"), big));
    ADD_FAILURE() << "a 2 MiB listing was read";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message().toStdString(), "the listing is too large");
  }
}

}  // namespace

TEST(RemoteShares, StatusesAndTwoSilentAttempts) {
  ensureQtApp();
  DavServer ok([](int fd, const std::atomic<bool>&) { sendAll(fd, response(207, hrefs({"/", "/Docs/", "/A%20B/"}))); });
  ShareListLimits lim = remoteShareLimits();
  lim.port = ok.port();
  EXPECT_EQ(runTask(remoteShares(QStringLiteral("127.0.0.1"), lim)),
            (QStringList{QStringLiteral("Docs"), QStringLiteral("A B")}));
  // Either status counts as an answer: the result is an empty list, not nullopt.
  for (int code : {401, 404}) {
    DavServer refused([code](int fd, const std::atomic<bool>&) { sendAll(fd, response(code, "no")); });
    lim.port = refused.port();
    const auto got = runTask(remoteShares(QStringLiteral("127.0.0.1"), lim));
    ASSERT_TRUE(got.has_value()) << code;
    EXPECT_TRUE(got->isEmpty()) << code;
  }
  // Nothing listens on this port, so there is no answer at all, which callers can tell from a
  // device without shares by the nullopt.
  lim.port = unusedLoopbackPort();
  EXPECT_EQ(runTask(remoteShares(QStringLiteral("127.0.0.1"), lim)), std::nullopt);
}

TEST(DriveLabels, LabelAndFolderName) {
  // The account's part before the @ is trimmed and put ahead of the device name; when it is empty
  // or there is no account, the device name stands alone.
  EXPECT_EQ(driveLabelFor(QStringLiteral("Office PC"), QStringLiteral(" kim @example.com")),
            QString::fromUtf8("kim·Office PC"));
  EXPECT_EQ(driveLabelFor(QStringLiteral("Office PC"), QStringLiteral("@example.com")), QStringLiteral("Office PC"));
  EXPECT_EQ(driveLabelFor(QStringLiteral("Office PC"), std::nullopt), QStringLiteral("Office PC"));
  // Leading dots and dashes go, so a name cannot climb out of its parent folder or read as an
  // option; slashes, backslashes and tabs become underscores. "../x" thus ends as "_x", and "...",
  // with nothing left, becomes "device".
  const std::pair<const char*, const char*> cases[] = {
      {"../x", "_x"},        {"-o allow_other", "o allow_other"}, {"a/b\\c", "a_b_c"},
      {".hidden", "hidden"}, {"tab\there", "tab_here"},           {"...", "device"},
      {"회의 PC", "회의 PC"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(safeFolderName(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}
