#pragma once
// The share server: one listener on port 9800 (dual-stack where possible) on a thread of its
// own, which runs every connection as a task of a single-threaded runtime.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "talk/src/webdav/front_hooks.h"
#include "talk/src/webdav/http_connection.h"
#include "talk/src/webdav/served_shares.h"

namespace boost::asio {
class io_context;
}

namespace torvane::talk {

// A listening socket (non-blocking, close-on-exec, SO_REUSEADDR, 16 MiB buffers, backlog
// 1024), dual-stack when asked; the file descriptor or the system error.
struct ListenerResult {
  int fd = -1;
  boost::system::error_code error;
};
ListenerResult make_listener_socket(const boost::asio::ip::tcp::endpoint& ep, bool dual_stack);
// For 0.0.0.0 first the dual-stack [::] socket, then the address itself.
ListenerResult bind_webdav_listener(const boost::asio::ip::tcp::endpoint& ep);
// "[::]:9800", "0.0.0.0:9800".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

struct ShareServerOptions {
  ShareAccessTablesPtr access;  // null: empty tables
  HttpLimits limits;
  // Whether an accepted connection (its descriptor) may be served; empty: it arrived on the
  // tunnel adapter or runs loopback to loopback.
  std::function<bool(int fd)> arrival_check;
  // Whether the local account behind a loopback connection (its descriptor) may act as the
  // owner: nothing when it may, else why not (for the log). Empty: every loopback caller is.
  LoopbackCallerCheck loopback_caller;
};

class ShareServer {
 public:
  // Starts the server thread, which serves until the process ends (or stop()).
  static std::unique_ptr<ShareServer> start(ServedSharesPtr served, std::string requested,
                                            ShareServerOptions options = {});
  ~ShareServer();
  // Ends the server and waits for its thread (tests; the service never stops it).
  void stop();
  // The bound port once the server listens; nullopt when it could not start (or on time-out).
  std::optional<uint16_t> wait_bound(std::chrono::milliseconds timeout);

 private:
  ShareServer() = default;
  void run();

  ServedSharesPtr served_;
  std::string requested_;
  ShareServerOptions options_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool settled_ = false;
  std::optional<uint16_t> port_;
  boost::asio::io_context* io_ = nullptr;
  bool stop_requested_ = false;
};

// The server thread's body for the service: serves 0.0.0.0:9800 until the process ends.
void share_server_thread(ServedSharesPtr served, ShareServerOptions options);

}  // namespace torvane::talk
