// Link previews over a real network: the app side runs in a namespace of its own, a fixture web
// server in a peer namespace on 198.18.0.2; fixtures on addresses of the app's own networks
// (loopback, private, link-local, shared, the overlay) must never get a request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "app/core/overlay_address.h"
#include "app/ui/chat/core/preview_fetch.h"
#include "common/testing/netns.h"

using namespace torvane::app::ui;
using torvane::testkit::Netns;

namespace {

// The default guard with the test underlay (198.18.0.0/15) standing in for the internet: out of
// the refused ranges, and no subnet refused for being on the link (the peer shares the test's).
AddressGuard underlayAsPublic() {
  // Starts from the full default list so that every other refused range stays in force in these
  // tests.
  std::vector<Subnet> refused = AddressGuard::defaultRefused();
  // The entry is matched by its network address alone, not by its prefix length. If the default
  // list named that range differently, nothing would be erased and the first page load from the
  // peer would fail.
  std::erase_if(refused, [](const Subnet& s) { return s.net == QHostAddress(QStringLiteral("198.18.0.0")); });
  return AddressGuard(std::move(refused), &AddressGuard::interfaceAddresses);
}

// Runs a command in a child process and waits for it. The child inherits the network namespace of
// the caller, so an ip command started here configures the app's side, while peer.exec does the
// same for the other side. The result is the exit status, 127 when the program could not be
// started, or -1 when the child did not exit normally. The tests call it before they start any
// fixture thread.
int run(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // Reached only when execvp failed. _exit leaves without running the exit handlers or flushing
    // the stdio buffers that the child copied from the test process.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// What the server answers for one path. The tests fill it as an aggregate in the order status,
// headers, body, trickle, so reordering the fields changes the meaning of every route.
struct Route {
  int status = 200;
  std::string headers;  // extra header lines, each ending in \r\n
  std::string body;
  bool trickle = false;  // a head, then one byte a second, forever
};

// A small HTTP/1.1 server on plain sockets: one thread per connection, one answer each; counts
// the requests per path.
class FixtureServer {
 public:
  // Takes over an open socket instead of making one, because a socket belongs for good to the
  // namespace it was created in: one made in the peer namespace is bound and accepted on there,
  // though the threads run here. Failure to bind or listen is reported through ok(), and the
  // accept thread is then not started.
  FixtureServer(int fd, const std::string& addr, int port) : fd_(fd) {
    sockaddr_storage ss{};
    socklen_t len;
    // Only IPv6 text contains a colon, which picks the address family. The caller must have made
    // the socket with the same family, or bind fails.
    if (addr.find(':') != std::string::npos) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr);
      len = sizeof(sockaddr_in6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, addr.c_str(), &s4->sin_addr);
      len = sizeof(sockaddr_in);
    }
    const int one = 1;
    // Lets bind succeed while old connections on the same address and port are still in TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && listen(fd_, 16) == 0;
    if (ok_) accepter_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters: stop_ ends all loops, then the accept thread is joined, since it appends to
  // conns_ without a lock, and only then can conns_ be walked. The listening socket is closed
  // last, when no thread polls it any more.
  ~FixtureServer() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : conns_) t.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  void route(const std::string& path, Route r) {
    std::lock_guard<std::mutex> l(mu_);
    routes_[path] = std::move(r);
  }
  // An unknown path reads as 0. The lookup inserts that zero entry, which leaves total()
  // unchanged.
  int count(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    return counts_[path];
  }
  // Sums the requests of all paths, including those answered with 404. A connection that closes
  // before sending a request line is counted too, under the empty path.
  int total() {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& [p, c] : counts_) n += c;
    return n;
  }
  int connections() {
    std::lock_guard<std::mutex> l(mu_);
    return connections_;
  }
  // Connections that ended (the client went away) among the trickled ones.
  int trickleEnded() const { return trickleEnded_; }

 private:
  // The 50 ms poll timeout bounds how long the destructor waits for this thread, as a blocking
  // accept would not notice stop_.
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Counted on accept, before anything is read, so a client that connects and sends nothing
        // still shows up in connections().
        ++connections_;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  // Answers one request on its own thread and closes the connection. The request is read up to the
  // blank line that ends the header, counted under its path, and then answered from the route
  // table, or with a 404 if the path has no route.
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    // For "GET /page HTTP/1.1" the spaces are at 3 and 9, so five characters from position 4 give
    // "/page". Without any space the path is empty.
    const std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    Route r{404, "", "missing", false};
    {
      std::lock_guard<std::mutex> l(mu_);
      // Counting comes before the route lookup, so paths without a route are counted as well. The
      // route is copied out under the lock, which is free again during the slow sending.
      ++counts_[path];
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n" + r.headers;
    if (r.trickle) {
      // The promised length of a million bytes cannot be reached at one byte a second within the
      // test, so the client never sees a complete body and only its own deadline can end the load.
      head += "Content-Length: 1000000\r\nContent-Type: text/html\r\n\r\n";
      // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
      // and end the whole test process.
      send(c, head.data(), head.size(), MSG_NOSIGNAL);
      while (!stop_) {
        pollfd p{c, POLLIN, 0};
        // The timeout is also the pacing: a second without any event leads to the next byte. The
        // loop checks stop_ once per round, so shutdown can take about a second here.
        if (poll(&p, 1, 1000) > 0) {  // the client closed
          ++trickleEnded_;
          break;
        }
        // A failed send is the second way to learn that the client is gone. Both branches leave
        // the loop at once, so a connection is counted once.
        if (send(c, "<", 1, MSG_NOSIGNAL) <= 0) {
          ++trickleEnded_;
          break;
        }
      }
    } else {
      // Content-Length tells the client where the body ends without relying on the close.
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\nContent-Type: text/html\r\n\r\n" + r.body;
      send(c, head.data(), head.size(), MSG_NOSIGNAL);
    }
    close(c);
  }

  int fd_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> conns_;
  // Guards routes_, counts_ and connections_, which the test thread and the server threads share.
  // Routes can therefore be added while the server is already accepting.
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> counts_;
  int connections_ = 0;
  std::atomic<int> trickleEnded_{0};
};

// Names of the test resolve to fixed addresses; anything else has none.
class TableResolver : public HostResolver {
 public:
  // Keys must be lower case, because the host is lowered before the lookup.
  std::map<QString, QList<QHostAddress>> names;
  QCoro::Task<QList<QHostAddress>> resolve(QString host, QDeadlineTimer) override {
    QHostAddress literal;
    // An address literal resolves to itself, so URLs with a literal host also yield an address for
    // the guard to judge.
    if (literal.setAddress(host)) co_return QList<QHostAddress>{literal};
    const auto it = names.find(host.toLower());
    co_return it == names.end() ? QList<QHostAddress>{} : it->second;
  }
};

// Leaves the enclosing lambda with the message of the first failed check. It fits only functions
// returning std::string, where an empty string stands for success; the test compares that result
// outside the namespace.
#define CHECK(cond, what) \
  if (!(cond)) return std::string(what)

}  // namespace

TEST(LinkPreviewNetns, PagesFromThePeerAndNothingFromOwnNetworks) {
  // Creating namespaces and interfaces needs root, so other users get a skip instead of a failure.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Netns peer("lpv");
  const std::string err = torvane::testkit::in_private_netns([&]() -> std::string {
    // the app's side 198.18.0.1, the fixture server 198.18.0.2
    CHECK(run({"ip", "link", "add", "lpa0", "type", "veth", "peer", "name", "lpb0", "netns", peer.name()}) == 0,
          "veth");
    // The /24 puts both ends of the veth pair on one subnet, so each reaches the other without a
    // further route.
    CHECK(run({"ip", "addr", "add", "198.18.0.1/24", "dev", "lpa0"}) == 0, "addr");
    CHECK(run({"ip", "link", "set", "lpa0", "up"}) == 0, "up");
    CHECK(peer.exec({"ip", "addr", "add", "198.18.0.2/24", "dev", "lpb0"}) == 0, "peer addr");
    CHECK(peer.exec({"ip", "link", "set", "lpb0", "up"}) == 0, "peer up");
    // addresses of this device's own networks, every one with a fixture listening
    const std::string ula = torvane::app::ulaForVid(4242).toStdString();
    const std::string overlay4 = torvane::app::overlayAddressFor(4242).toStdString();
    // The index in this list ties everything together: own[i] is the address, owned[i] its
    // fixture, own<i>.test its name, and /to-own<i> and /to-name<i> the redirects to it.
    const std::vector<std::string> own = {"127.0.0.1",  "10.1.0.1", "192.168.1.1", "169.254.1.1",
                                          "100.64.1.1", "::1",      ula,           overlay4};
    for (const auto& a : own) {
      // The loopback addresses belong to lo already; adding them again would fail.
      if (a == "127.0.0.1" || a == "::1") continue;
      const bool v6 = a.find(':') != std::string::npos;
      // Host prefixes make only the single address local, so no wider route is added for its
      // range.
      CHECK(run({"ip", "addr", "add", a + (v6 ? "/128" : "/32"), "dev", "lo", v6 ? "nodad" : "noprefixroute"}) == 0,
            "own addr " + a);
    }

    int argc = 0;
    QCoreApplication app(argc, nullptr);

    FixtureServer web(peer.socket_in(AF_INET, SOCK_STREAM, 0), "198.18.0.2", 80);
    CHECK(web.ok(), "web fixture");
    // The servers are held by pointer because their threads capture this and their mutex cannot be
    // moved, so they must stay in place as the vector grows.
    std::vector<std::unique_ptr<FixtureServer>> owned;
    for (const auto& a : own) {
      owned.push_back(std::make_unique<FixtureServer>(socket(a.find(':') != std::string::npos ? AF_INET6 : AF_INET,
                                                             SOCK_STREAM, 0),
                                                      a, 80));
      CHECK(owned.back()->ok(), "fixture on " + a);
      // The page has a valid title, so a load that got through would produce a card and the later
      // checks for no card would fail.
      owned.back()->route("/", {200, "", "<title>Own network</title>", false});
    }

    auto resolver = std::make_shared<TableResolver>();
    resolver->names[QStringLiteral("site.test")] = {QHostAddress(QStringLiteral("198.18.0.2"))};
    // a name with one good and one refused address is refused as a whole
    resolver->names[QStringLiteral("mixed.test")] = {QHostAddress(QStringLiteral("198.18.0.2")),
                                                     QHostAddress(QStringLiteral("10.1.0.1"))};
    for (size_t i = 0; i < own.size(); ++i)
      resolver->names[QStringLiteral("own%1.test").arg(i)] = {QHostAddress(QString::fromStdString(own[i]))};

    web.route("/page", {200, "",
                        "<meta property=\"og:title\" content=\"A &amp; B\">"
                        "<meta property=\"og:image\" content=\"/pic.png\">",
                        false});
    web.route("/plain", {200, "", "<title>\n Plain   title </title>", false});
    web.route("/empty-og", {200, "", "<meta property=\"og:title\" content=\"\"><title>T</title>", false});
    // 140000 spaces push the title beyond 131072 bytes, which is 128 KiB.
    web.route("/late", {200, "", std::string(140000, ' ') + "<title>Late</title>", false});
    // The chain /r1, /r2, /r3, /plain takes exactly three redirects and mixes relative and
    // absolute targets with three status codes.
    web.route("/r1", {302, "Location: /r2\r\n", "", false});
    web.route("/r2", {301, "Location: http://site.test/r3\r\n", "", false});
    web.route("/r3", {307, "Location: /plain\r\n", "", false});
    // This chain needs four redirects to reach /plain, so /f4 is the last path that may be
    // requested.
    web.route("/f1", {302, "Location: /f2\r\n", "", false});
    web.route("/f2", {302, "Location: /f3\r\n", "", false});
    web.route("/f3", {302, "Location: /f4\r\n", "", false});
    web.route("/f4", {302, "Location: /plain\r\n", "", false});
    web.route("/file-image",
              {200, "", "<title>F</title><meta property=\"og:image\" content=\"file:///etc/passwd\">", false});
    web.route("/slow", {200, "", "", true});
    for (size_t i = 0; i < own.size(); ++i) {
      // A URL needs brackets around an IPv6 literal, since its colons would otherwise read as a
      // port separator.
      const std::string host = own[i].find(':') != std::string::npos ? "[" + own[i] + "]" : own[i];
      // The first hop is an allowed host and only the target is refused, so these routes show that
      // the guard is applied to redirect targets as well.
      web.route("/to-own" + std::to_string(i), {302, "Location: http://" + host + "/\r\n", "", false});
      web.route("/to-name" + std::to_string(i),
                {302, "Location: http://own" + std::to_string(i) + ".test/\r\n", "", false});
    }

    GuardedHttpFetcher fetcher(resolver, underlayAsPublic());
    // waitFor runs the event loop until the load is done, which makes each load synchronous. The
    // fixtures answer from their own threads meanwhile.
    auto load = [&](const char* url, int deadlineMs = kPreviewDeadlineMs) {
      return QCoro::waitFor(loadLinkMeta(QString::fromUtf8(url), fetcher, VideoSiteHosts{}, deadlineMs));
    };

    // pages from the peer
    auto m = load("http://site.test/page");
    CHECK(m && m->title == QStringLiteral("A & B") && m->image == QStringLiteral("http://site.test/pic.png") &&
              m->host == QStringLiteral("site.test"),
          "og page");
    m = load("http://SITE.test/plain");
    CHECK(m && m->title == QStringLiteral("Plain title"), "title element");
    CHECK(!load("http://site.test/empty-og"), "empty og:title gives no card");
    CHECK(!load("http://site.test/late"), "a title after 128 KiB gives no card");
    CHECK(!load("http://site.test/nothing"), "404");
    CHECK(web.count("/nothing") == 1, "404 asked once");
    // three redirects are followed, a fourth is not
    m = load("http://site.test/r1");
    CHECK(m && m->title == QStringLiteral("Plain title"), "three redirects");
    // Earlier loads have already asked for /plain, so the check below compares with this count
    // rather than with zero.
    const int plainBefore = web.count("/plain");
    CHECK(!load("http://site.test/f1"), "four redirects");
    CHECK(web.count("/f4") == 1 && web.count("/plain") == plainBefore, "the fourth redirect is not followed");
    // a file: picture is not fetched (and the card keeps its title)
    const QByteArray picture =
        QCoro::waitFor(fetcher.get(QUrl(QStringLiteral("file:///etc/passwd")), QDeadlineTimer(1000))).value_or("none");
    // The fallback "none" stands for a fetch that gave no value; the contents of the file would
    // differ from it.
    CHECK(picture == "none", "file: picture");
    m = load("http://site.test/file-image");
    CHECK(m && m->image == QStringLiteral("file:///etc/passwd"), "file image kept as text only");

    // a trickle is given up by the deadline, and the connection is closed
    CHECK(!load("http://site.test/slow", 2500), "trickle");
    // The server notices the close on its own thread, some time after the load has returned, so
    // this waits up to 10 seconds in steps of 100 ms.
    for (int i = 0; i < 100 && web.trickleEnded() == 0; ++i) usleep(100000);
    CHECK(web.trickleEnded() == 1, "trickle connection closed");

    // nothing at all reaches this device's own networks: by literal, by name, by redirect
    const int webBefore = web.total();
    for (size_t i = 0; i < own.size(); ++i) {
      const std::string host = own[i].find(':') != std::string::npos ? "[" + own[i] + "]" : own[i];
      CHECK(!load(("http://" + host + "/").c_str()), "literal " + own[i]);
      CHECK(!load(("https://own" + std::to_string(i) + ".test/").c_str()), "name " + own[i]);
      CHECK(!load(("http://site.test/to-own" + std::to_string(i)).c_str()), "redirect " + own[i]);
      CHECK(!load(("http://site.test/to-name" + std::to_string(i)).c_str()), "redirect by name " + own[i]);
    }
    CHECK(!load("http://mixed.test/plain"), "mixed name");
    // Connections are checked instead of requests, so even a bare connect without a request fails
    // the test.
    for (size_t i = 0; i < own.size(); ++i) CHECK(owned[i]->connections() == 0, "a connection reached " + own[i]);
    // Eight own addresses with two redirect paths each make 16 further requests. The mixed name
    // adds none, although one of its two addresses is this very server.
    CHECK(web.total() == webBefore + 2 * static_cast<int>(own.size()), "only the redirects were asked");

    // the same fixtures answer when the guard lets them through: the refusal is the guard's
    GuardedHttpFetcher open(resolver, AddressGuard(std::vector<Subnet>{}));
    for (size_t i = 0; i < own.size(); ++i) {
      // Same names and same fixtures with an empty refused list. Without this control, the zero
      // counts above could also come from fixtures that were unreachable.
      const auto got = QCoro::waitFor(loadLinkMeta(QStringLiteral("http://own%1.test/").arg(i), open, {}));
      CHECK(got && got->title == QStringLiteral("Own network"), "open guard " + own[i]);
      CHECK(owned[i]->total() > 0, "open guard reached " + own[i]);
    }
    return {};
  });
  EXPECT_EQ(err, "");
}

// The app side's own non-loopback addresses (the one of its link to the peer and two more on
// that link, one of them IPv6) each carry a fixture listening only there: no literal, name or redirect reaches
// them, while the peer next to them still answers.
TEST(AppLocalPreviews, TheDevicesOwnInterfaceAddressesAreRefused) {
  // Changing interfaces and namespaces needs root here too.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Netns peer("lpo");
  const std::string err = torvane::testkit::in_private_netns([&]() -> std::string {
    CHECK(run({"ip", "link", "add", "loa0", "type", "veth", "peer", "name", "lob0", "netns", peer.name()}) == 0,
          "veth");
    CHECK(run({"ip", "addr", "add", "198.18.5.1/24", "dev", "loa0"}) == 0, "addr");
    CHECK(run({"ip", "link", "set", "loa0", "up"}) == 0, "up");
    CHECK(peer.exec({"ip", "addr", "add", "198.18.5.2/24", "dev", "lob0"}) == 0, "peer addr");
    CHECK(peer.exec({"ip", "link", "set", "lob0", "up"}) == 0, "peer up");
    CHECK(run({"ip", "addr", "add", "198.19.7.7/32", "dev", "loa0"}) == 0, "second addr");
    // nodad skips duplicate address detection. Until that has finished the address is tentative
    // and the fixture could not bind to it.
    CHECK(run({"ip", "-6", "addr", "add", "2001:db8:5::1/128", "dev", "loa0", "nodad"}) == 0, "v6 addr");

    int argc = 0;
    QCoreApplication app(argc, nullptr);
    FixtureServer web(peer.socket_in(AF_INET, SOCK_STREAM, 0), "198.18.5.2", 80);
    CHECK(web.ok(), "web fixture");
    web.route("/plain", {200, "", "<title>Peer</title>", false});
    // The index again links each address to its fixture in mine, its name me<i>.test and its two
    // redirect paths on the peer.
    const std::vector<std::string> own = {"198.18.5.1", "198.19.7.7", "2001:db8:5::1"};
    std::vector<std::unique_ptr<FixtureServer>> mine;
    auto resolver = std::make_shared<TableResolver>();
    resolver->names[QStringLiteral("site.test")] = {QHostAddress(QStringLiteral("198.18.5.2"))};
    for (size_t i = 0; i < own.size(); ++i) {
      const bool v6 = own[i].find(':') != std::string::npos;
      mine.push_back(std::make_unique<FixtureServer>(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0), own[i], 80));
      CHECK(mine.back()->ok(), "fixture on " + own[i]);
      mine.back()->route("/", {200, "", "<title>This device</title>", false});
      resolver->names[QStringLiteral("me%1.test").arg(i)] = {QHostAddress(QString::fromStdString(own[i]))};
      const std::string host = v6 ? "[" + own[i] + "]" : own[i];
      web.route("/to-me" + std::to_string(i), {302, "Location: http://" + host + "/\r\n", "", false});
      web.route("/to-name" + std::to_string(i),
                {302, "Location: http://me" + std::to_string(i) + ".test/\r\n", "", false});
    }
    GuardedHttpFetcher fetcher(resolver, underlayAsPublic());
    // The fetcher is a parameter so that the same URLs can be loaded under different guards.
    auto load = [&](const std::string& url, PreviewFetcher& f) {
      return QCoro::waitFor(loadLinkMeta(QString::fromStdString(url), f, VideoSiteHosts{}));
    };
    auto m = load("http://site.test/plain", fetcher);
    // Shows that the link, the resolver and the peer work, so the refusals below are not just a
    // dead network.
    CHECK(m && m->title == QStringLiteral("Peer"), "the peer answers");
    // The real guard: the peer is on a special-purpose range and on this device's own link.
    GuardedHttpFetcher real(resolver, AddressGuard());
    CHECK(!load("http://site.test/plain", real), "the real guard refuses the peer");
    CHECK(!AddressGuard(std::vector<Subnet>{}, {}, &AddressGuard::interfaceSubnets)
               .allowed(QHostAddress(QStringLiteral("198.18.5.77"))),
          "a neighbour on the link");
    CHECK(AddressGuard(std::vector<Subnet>{}, {}, &AddressGuard::interfaceSubnets)
              .allowed(QHostAddress(QStringLiteral("198.18.6.2"))),
          "off the link");
    for (size_t i = 0; i < own.size(); ++i) {
      const std::string host = own[i].find(':') != std::string::npos ? "[" + own[i] + "]" : own[i];
      CHECK(!load("http://" + host + "/", fetcher), "literal " + own[i]);
      CHECK(!load("http://me" + std::to_string(i) + ".test/", fetcher), "name " + own[i]);
      CHECK(!load("http://site.test/to-me" + std::to_string(i), fetcher), "redirect " + own[i]);
      CHECK(!load("http://site.test/to-name" + std::to_string(i), fetcher), "redirect by name " + own[i]);
      // Checked after all four ways to this address have been tried, and before the open guard
      // below makes connections on purpose.
      CHECK(mine[i]->connections() == 0, "a connection reached " + own[i]);
    }
    // the fixtures do answer without the guard: the refusal is the guard's
    GuardedHttpFetcher open(resolver, AddressGuard(std::vector<Subnet>{}));
    for (size_t i = 0; i < own.size(); ++i) {
      // The names lead to the same addresses as before; only the guard has changed.
      m = load("http://me" + std::to_string(i) + ".test/", open);
      CHECK(m && m->title == QStringLiteral("This device"), "open guard " + own[i]);
    }
    return {};
  });
  EXPECT_EQ(err, "");
}
