#pragma once
// The TCP 443 relay client: a TLS connection to a relay, opened with an HTTP/1.1 upgrade to
// "/qo-relay" and then carrying relay frames both ways. One unnamed thread per client dials,
// pumps the session, and redials with back-off; the server must present the pinned
// certificate. Log lines start with "relay_tcp443:".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/log_sink.h"
#include "common/owned_thread.h"
#include "quenlet/src/wireguard/relay/relay_queue.h"
#include "quenlet/src/wireguard/relay/relay_tls.h"

namespace torvane::quenlet {

// Called on the client thread with each complete frame (header included) and the sink for
// answers (this client's outgoing queue; a full queue drops them). Must return promptly; an
// exception ends the session.
using RelayFrameHandler = std::function<void(std::span<const uint8_t> frame, RelayFrameQueue& reply)>;

// The data plane's handle of one running client. Releasing the last reference stops it and,
// while the handle still holds the client thread, waits for that thread (a bounded wait; none
// on the thread itself). An owner that takes the thread out releases it itself, and the
// handle's end then never waits, whatever lock its last holder has.
class RelayTcp443Handle {
 public:
  RelayTcp443Handle(RelayFrameQueuePtr outgoing, std::string address, const CertFp& pin)
      : outgoing_(std::move(outgoing)), address_(std::move(address)), pin_(pin) {}
  ~RelayTcp443Handle() {
    stop_->store(true);
    thread_.release();
  }
  RelayTcp443Handle(const RelayTcp443Handle&) = delete;
  RelayTcp443Handle& operator=(const RelayTcp443Handle&) = delete;

  // A copy on the outgoing queue; false (dropped) when it is full or closed.
  bool enqueue(std::span<const uint8_t> frame) { return outgoing_->try_push({frame.begin(), frame.end()}); }
  bool enqueue(std::vector<uint8_t> frame) { return outgoing_->try_push(std::move(frame)); }
  bool connected() const { return connected_->load(); }
  const std::string& address() const { return address_; }
  const CertFp& pin() const { return pin_; }

  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
  const std::shared_ptr<std::atomic<bool>>& connected_flag() const { return connected_; }
  const RelayFrameQueuePtr& outgoing() const { return outgoing_; }

  // The client thread; its release (or a stop request) raises the stop flag.
  void hold_thread(OwnedThread t) { thread_ = std::move(t); }
  OwnedThread take_thread() { return std::move(thread_); }

 private:
  RelayFrameQueuePtr outgoing_;
  std::string address_;
  CertFp pin_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  OwnedThread thread_;
};
using RelayTcp443HandlePtr = std::shared_ptr<RelayTcp443Handle>;

// Starts a client thread (held by the handle) that dials host:port at once. Errors: building
// the TLS configuration, or the thread that could not be started.
IoResult<RelayTcp443HandlePtr> relay_tcp443_start(const std::string& host, uint16_t port, const std::string& path,
                                                  const CertFp& pin, std::vector<uint8_t> hello,
                                                  RelayFrameHandler handler, LogSink log);

// An established, upgraded stream and the bytes that came after the upgrade answer.
struct RelayDial {
  std::unique_ptr<TlsStream> stream;
  std::vector<uint8_t> leftover;
};
IoResult<RelayDial> relay_tcp443_dial(const TlsConfig& cfg, const std::string& host, uint16_t port,
                                      const std::string& path);

// Moves frames both ways until the stream breaks or `stop` is set: queued frames are written
// whole, reads wait at most the stream's read time-out.
void relay_tcp443_pump(TlsStream& stream, std::vector<uint8_t> leftover, RelayFrameQueue& outgoing,
                       const std::atomic<bool>& stop, const std::function<void(std::vector<uint8_t>)>& on_frame);

// 1, 2, 4, ... 30 s.
std::chrono::milliseconds relay_backoff_double(std::chrono::milliseconds delay);
// The delay plus 0 to 999 ms from the system's random source.
std::chrono::milliseconds relay_backoff_jitter(std::chrono::milliseconds delay);
// Sleeps in slices of at most 100 ms; true when `stop` was seen.
bool sleep_unless_stopped(std::chrono::milliseconds delay, const std::atomic<bool>& stop);

// The dial-failure lines of one client: at most one a minute, the failures in between counted
// into the next line's suffix.
class DialFailureLog {
 public:
  using Clock = std::chrono::steady_clock;
  // The line to log now, or none.
  std::optional<std::string> failure(const std::string& host, uint16_t port, const std::string& error,
                                     Clock::time_point now);
  uint32_t suppressed() const { return suppressed_; }

 private:
  std::optional<Clock::time_point> last_;
  uint32_t suppressed_ = 0;
};

}  // namespace torvane::quenlet
