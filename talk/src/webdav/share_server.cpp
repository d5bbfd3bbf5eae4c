/*
 * Opens the listening socket and serves each accepted connection as a coroutine on one io_context,
 * run by a single thread. webdav_serve builds the runtime and starts server_task, which binds,
 * reports the port through Settle and then loops on accept; requests go to front_handler, and
 * blocking work goes to a BlockingPool. ShareServer wraps this in a thread of its own, with a
 * mutex guarding the port and the io_context pointer that stop() uses. share_server_thread runs
 * the same body on the calling thread without those hooks.
 */
#include "talk/src/webdav/share_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/log_throttle.h"
#include "talk/src/talk_log.h"
#include "talk/src/webdav/arrival_check.h"
#include "talk/src/webdav/blocking_pool.h"
#include "talk/src/webdav/front_handler.h"
#include "talk/src/webdav/http_connection.h"

namespace torvane::talk {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int kSocketBuffer = 16 * 1024 * 1024;
constexpr int kBacklog = 1024;
// What a connection may have queued and not yet sent. The listener's large buffers keep the
// overlay's speed for data in flight; what waits behind it is bounded, so a client that takes
// its answer slowly holds little of the machine's TCP memory. The first few connections open at
// once get enough to keep a fast reader fed between two wakes of the server, every one after
// them the floor: together at most 64 MiB, and 256 KiB for each further connection.
constexpr size_t kRoomyConnections = 16;
constexpr int kUnsentRoomy = 4 << 20;
constexpr int kUnsentFloor = 256 << 10;

// The count excludes the connection being set up: with 0 to 15 open it gets 4 MiB, with 16 or more
// 256 KiB. The choice is made at accept and does not change when others close.
int unsent_limit(size_t open_connections) { return open_connections < kRoomyConnections ? kUnsentRoomy : kUnsentFloor; }

// Call it straight after the failed call, before anything else can overwrite errno.
boost::system::error_code last_error() { return boost::system::error_code(errno, boost::system::system_category()); }

// Splits at the last colon, since an IPv6 address contains colons itself: "[::]:9800" gives host
// "::" and port 9800. A host name is not resolved; it must be a literal address.
std::optional<tcp::endpoint> parse_endpoint(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  unsigned long port = std::strtoul(text.c_str() + colon + 1, nullptr, 10);
  // Checked before the cast, which would otherwise wrap 65536 to 0.
  if (port > 65535) return std::nullopt;
  return tcp::endpoint(addr, static_cast<uint16_t>(port));
}

// Passes on the first result only, so webdav_serve can report failure at its end without undoing a
// port already reported. It has no lock and is used from the server thread alone. An empty
// function is allowed.
struct Settle {
  std::function<void(std::optional<uint16_t>)> fn;
  bool done = false;
  void operator()(std::optional<uint16_t> port) {
    if (!done && fn) fn(port);
    done = true;
  }
};

// Answers a connection over the cap without reading it, and closes it.
asio::awaitable<void> refuse_busy(tcp::socket sock) {
  static const char kBusy[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  boost::system::error_code ec;
  // The length leaves out the terminating NUL. Errors land in ec, as a client that has already
  // gone needs no further handling.
  co_await asio::async_write(sock, asio::buffer(kBusy, sizeof kBusy - 1),
                             asio::redirect_error(asio::use_awaitable, ec));
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// Whether the connection comes from this machine: from loopback, or from one of its own
// addresses (the overlay's among them). Any local account can make such a connection.
bool local_peer(const tcp::socket& sock) {
  boost::system::error_code ec;
  asio::ip::address a = sock.remote_endpoint(ec).address();
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_loopback()) return true;
  asio::ip::address l = sock.local_endpoint(ec).address();
  if (!ec && l.is_v6() && l.to_v6().is_v4_mapped()) l = asio::ip::make_address_v4(asio::ip::v4_mapped, l.to_v6());
  // Equal addresses mean the machine dialled itself. The interface look-up covers a connection
  // that uses two different addresses of this machine, and still runs when the local endpoint
  // could not be read.
  return (!ec && a == l) || !interface_holding(a).empty();
}

// A connection from this machine is served once its caller's account is known (the look-up
// asks the kernel, so it runs on a blocking-work thread).
asio::awaitable<void> serve_local_connection(tcp::socket sock, RequestHandler handler, ConnectionInfo info,
                                             HttpLimits limits, BlockingPool& pool, LoopbackCallerCheck check) {
  // The socket stays in this coroutine while the check runs, which keeps the descriptor open; it
  // may be moved on only after the await. Other connections continue meanwhile.
  const int fd = sock.native_handle();
  info.loopback_refused = co_await pool.run([&check, fd] { return check(fd); });
  co_await serve_http_connection(std::move(sock), std::move(handler), std::move(info), limits);
}

// The reference parameters must outlive this coroutine; webdav_serve holds or receives them for
// the whole run. Each failure before the accept loop is logged and settled as no port.
asio::awaitable<void> server_task(std::string requested, ServedSharesPtr served, const ShareServerOptions& options,
                                  BlockingPool& pool, Settle& settle, tcp::acceptor*& acceptor_out) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<tcp::endpoint> ep = parse_endpoint(requested);
  if (!ep) {
    talk_log("webdav: listen " + requested + " failed: invalid socket address syntax");
    settle(std::nullopt);
    co_return;
  }
  ListenerResult l = bind_webdav_listener(*ep);
  if (l.error) {
    talk_log("webdav: listen " + requested + " failed: " + l.error.message());
    settle(std::nullopt);
    co_return;
  }
  std::string bound = requested;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  bool v6 = false;
  if (getsockname(l.fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    tcp::endpoint b;
    memcpy(b.data(), &ss, len);
    b.resize(len);
    bound = endpoint_text(b);
    v6 = b.address().is_v6();
  } else {
    v6 = ep->address().is_v6();
  }
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), l.fd, ec);
  // On failure the acceptor has not taken the descriptor, so it is closed by hand; after success
  // the acceptor owns it.
  if (ec) {
    ::close(l.fd);
    talk_log("webdav: from_tcp " + bound + " failed: " + ec.message());
    settle(std::nullopt);
    co_return;
  }
  acceptor_out = &acceptor;
  talk_log("webdav: serving on " + bound + " (requested " + requested + ")");
  // Settled only now that the socket listens, so a client told the port can connect at once and
  // wait in the backlog.
  settle(acceptor.local_endpoint(ec).port());

  FrontContext ctx{served, &pool, {}, options.access, std::make_shared<LogThrottle>([](std::string_view line) {
                     talk_log(line);
                   })};
  // The handler keeps its own copy of the context, and each connection's task gets a copy of the
  // handler.
  RequestHandler handler = [ctx](HttpRequest& req, const ConnectionInfo& conn) {
    return front_handler(req, ctx, conn);
  };
  // Shared, because completion callbacks can outlast this coroutine. A plain counter is enough, as
  // the runtime has one thread.
  auto open_connections = std::make_shared<size_t>(0);
  asio::steady_timer pause(ex);
  for (;;) {
    tcp::socket sock(ex);
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    if (ec) {
      // An error such as running out of descriptors would likely repeat at once; the pause keeps
      // the loop from spinning.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Connections turned away here are not added to the count, so the short 503 answers do not use
    // up the cap.
    if (*open_connections >= options.limits.max_connections) {
      asio::co_spawn(ex, refuse_busy(std::move(sock)), asio::detached);
      continue;
    }
    ConnectionInfo info;
    const int fd = sock.native_handle();
    const int unsent = unsent_limit(*open_connections);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    // The verdict travels with the connection in info; the accept loop itself turns nobody away
    // for it.
    info.arrival_ok = options.arrival_check ? options.arrival_check(fd)
                                            : connection_arrived_on_adapter(fd, kTunnelAdapterName);
    // Raised before the task starts and lowered by done when it ends, with or without an
    // exception, so a failing connection still gives its place back.
    ++*open_connections;
    auto done = [open_connections](std::exception_ptr) { --*open_connections; };
    if (options.loopback_caller && local_peer(sock))
      asio::co_spawn(ex,
                     serve_local_connection(std::move(sock), handler, info, options.limits, pool,
                                            options.loopback_caller),
                     done);
    else
      asio::co_spawn(ex, serve_http_connection(std::move(sock), handler, info, options.limits), done);
  }
  acceptor_out = nullptr;
  talk_log("webdav: stopped (" + bound + ")");
}

// Builds the runtime and serves until the server ends (or `stop` is asked through `io_out`).
void webdav_serve(const std::string& requested, ServedSharesPtr served, const ShareServerOptions& options,
                  Settle& settle, const std::function<void(asio::io_context*)>& io_out) {
  // Declared outside the block below, so the pool is destroyed while the io_context still exists.
  std::unique_ptr<asio::io_context> io;
  try {
    io = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    talk_log(std::string("webdav: runtime build failed: ") + e.what());
    settle(std::nullopt);
    return;
  }
  {
    BlockingPool pool;
    tcp::acceptor* acceptor = nullptr;
    asio::co_spawn(*io, server_task(requested, served, options, pool, settle, acceptor), asio::detached);
    // Handed out before run(), so a stop requested earlier takes effect: an io_context already
    // stopped makes run() return at once.
    if (io_out) io_out(io.get());
    io->run();
    // Withdraws the pointer before the io_context is destroyed, so stop() cannot reach a dead
    // object.
    if (io_out) io_out(nullptr);
  }
  // Counts only when nothing was settled before, for example after a stop that came ahead of the
  // bind; it releases whoever waits for the port.
  settle(std::nullopt);
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

ListenerResult make_listener_socket(const tcp::endpoint& ep, bool dual_stack) {
  ListenerResult r;
  const bool v6 = ep.address().is_v6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.error = last_error();
    return r;
  }
  // Reads the error before closing, because close may change errno.
  auto fail = [&]() {
    r.error = last_error();
    ::close(fd);
    return r;
  };
  int one = 1, zero = 0, size = kSocketBuffer;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail();
  // Both buffer sizes are set before listen so that accepted sockets inherit them and the
  // handshake can offer a window scale to match. The system may cap the sizes without an error.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) return fail();
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) return fail();
  // Must precede bind, and needs an IPv6 endpoint: on an IPv4 socket the option fails.
  if (dual_stack && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) return fail();
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return fail();
  if (::listen(fd, kBacklog) != 0) return fail();
  // A blocking socket could hold up the one thread that serves all connections.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
  r.fd = fd;
  return r;
}

// Only the IPv4 wildcard gets the dual-stack attempt; a specific address is bound as given. The
// fallback keeps the server reachable over IPv4 where IPv6 is disabled.
ListenerResult bind_webdav_listener(const tcp::endpoint& ep) {
  if (ep.address().is_v4() && ep.address().to_v4().is_unspecified()) {
    tcp::endpoint any6(asio::ip::address_v6::any(), ep.port());
    ListenerResult r = make_listener_socket(any6, true);
    if (!r.error) return r;
    talk_log("webdav: dual-stack bind " + endpoint_text(any6) + " failed (" + r.error.message() +
             "), falling back to " + endpoint_text(ep));
  }
  return make_listener_socket(ep, false);
}

// The members are filled before the thread starts, because run() reads them without the lock. It
// returns before the bind has happened; wait_bound gives the outcome.
std::unique_ptr<ShareServer> ShareServer::start(ServedSharesPtr served, std::string requested,
                                                ShareServerOptions options) {
  std::unique_ptr<ShareServer> s(new ShareServer());
  s->served_ = std::move(served);
  s->requested_ = std::move(requested);
  s->options_ = std::move(options);
  s->thread_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

void ShareServer::run() {
  Settle settle;
  settle.fn = [this](std::optional<uint16_t> port) {
    std::lock_guard<std::mutex> lk(mu_);
    port_ = port;
    settled_ = true;
    cv_.notify_all();
  };
  webdav_serve(requested_, served_, options_, settle, [this](asio::io_context* io) {
    std::lock_guard<std::mutex> lk(mu_);
    io_ = io;
    // Covers a stop() that came before the runtime existed and so had nothing to stop.
    if (io_ && stop_requested_) io_->stop();
  });
}

std::optional<uint16_t> ShareServer::wait_bound(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate handles a result that arrived before the wait began as well as spurious
  // wake-ups. After a time-out port_ is still empty, so the caller cannot tell that from a failed
  // start.
  cv_.wait_for(lk, timeout, [this] { return settled_; });
  return port_;
}

// The lock is released before the join, since the server thread takes it to withdraw io_ and would
// otherwise deadlock. A second call finds nothing to join. It must not be called from the server
// thread, which cannot join itself.
void ShareServer::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_requested_ = true;
    if (io_) io_->stop();
  }
  if (thread_.joinable()) thread_.join();
}

ShareServer::~ShareServer() {
  if (thread_.joinable()) {
    // Only servers made for tests are destroyed; the service's lives as long as the process.
    stop();
  }
}

// With no settle function and no io hook, the caller learns of a failed bind only through the log
// and the return of this function.
void share_server_thread(ServedSharesPtr served, ShareServerOptions options) {
  Settle settle;
  webdav_serve("0.0.0.0:9800", std::move(served), options, settle, nullptr);
}

}  // namespace torvane::talk
