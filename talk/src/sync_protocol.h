#pragma once
// The talk sync exchange: both sides list their files (MANIFEST frames), then each sends what
// the other lacks or holds in an older state (FILE frames, then END) and writes what it gets.
// Frames: 1-byte tag, 4-byte big-endian length, payload of at most MAX_FRAME bytes.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "talk/src/sync_files.h"
#include "talk/src/talk_io.h"

namespace torvane::talk {

constexpr uint32_t MAX_FRAME = 268435456;

enum class FrameTag : uint8_t { MANIFEST = 1, FILE = 2, END = 3 };

// A byte stream in both directions (a socket in the service, memory in tests).
class SyncStream {
 public:
  virtual ~SyncStream() = default;
  // Reads up to `n` bytes; 0 at the end of the stream.
  virtual IoResult<size_t> read_some(char* buf, size_t n) = 0;
  virtual IoStatus write_all(const char* data, size_t n) = 0;
};

// What all running exchanges may hold together of the manifests they compare; an exchange
// whose share would pass the limit fails instead.
class SyncBudget {
 public:
  explicit SyncBudget(uint64_t limit) : limit_(limit) {}
  SyncBudget(const SyncBudget&) = delete;
  SyncBudget& operator=(const SyncBudget&) = delete;
  // Takes `n` bytes; false (taking nothing) when they would pass the limit.
  bool take(uint64_t n);
  void give(uint64_t n) { held_ -= n; }
  uint64_t held() const { return held_.load(); }
  uint64_t limit() const { return limit_; }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
};

// The bounds of one exchange.
struct ExchangeLimits {
  std::chrono::milliseconds io_timeout{30000};  // one read or write
  std::chrono::milliseconds deadline{300000};   // the whole exchange, from its start
  std::shared_ptr<SyncBudget> budget;           // null: this exchange alone is bounded
  std::stop_token stop;                         // a stop request ends the exchange
};

// A connected socket; a read or write that waits past the I/O time-out fails with "timed out",
// one past the exchange's deadline with "exchange deadline passed", one during a stop with
// "stopped". Does not own the descriptor.
class SocketStream : public SyncStream {
 public:
  explicit SocketStream(int fd, const ExchangeLimits& limits = {});
  IoResult<size_t> read_some(char* buf, size_t n) override;
  IoStatus write_all(const char* data, size_t n) override;

 private:
  IoStatus wait_ready(short events) const;
  int fd_;
  std::chrono::milliseconds io_timeout_;
  std::chrono::steady_clock::time_point deadline_;
  std::stop_token stop_;
};

// Reads exactly `n` bytes; the end of the stream before that is "unexpected end of stream".
IoStatus read_exact(SyncStream& s, char* buf, size_t n);

struct FrameHeader {
  uint8_t tag = 0;
  uint32_t length = 0;
};
struct Frame {
  uint8_t tag = 0;
  std::string payload;
};

// Reads a frame header; a length over MAX_FRAME fails with "frame exceeds MAX_FRAME".
IoResult<FrameHeader> read_frame_header(SyncStream& s);
// Reads one whole frame (memory grows with the bytes that really arrive).
IoResult<Frame> read_frame(SyncStream& s);
IoStatus write_frame(SyncStream& s, uint8_t tag, std::string_view payload);

// True: leave the path (relative to the sync root) alone, neither send nor write it.
using SyncFilter = std::function<bool(std::string_view path)>;

// One exchange over a connected stream; returns the number of files received and written.
// `refuse_received`, when set, leaves further received paths alone (sending is unchanged).
// The peer's manifest is read as it arrives and only its entries for paths of our own
// manifest are kept (the only ones the exchange compares); what is kept, with our own
// manifest, is taken from `budget` when there is one.
IoResult<uint64_t> sync_exchange(SyncStream& s, const std::string& root, bool dialer, const SyncFilter& filter,
                                 const SyncFilter& refuse_received = {}, SyncBudget* budget = nullptr);

// Connects to `peer` ("host:port", "[v6]:port"; first resolved address only; 10 s connect
// time-out) and runs the exchange as the dialing side within `limits`.
IoResult<uint64_t> sync_dial(const std::string& peer, const std::string& root, const SyncFilter& filter,
                             const SyncFilter& refuse_received = {}, const ExchangeLimits& limits = {});

// Runs the exchange as the accepting side on an accepted connection, which it closes.
IoResult<uint64_t> serve_sync_exchange(UniqueFd conn, const std::string& root, const SyncFilter& filter,
                                       const SyncFilter& refuse_received = {}, const ExchangeLimits& limits = {});

// Socket addresses of a "host:port" / "[v6]:port" text, in resolver order.
IoResult<std::vector<sockaddr_storage>> resolve_socket_addresses(const std::string& text);

// True when a received path must never be written: empty, absolute, holding ":" or NUL, or
// with an empty, "." or ".." component (split at "/" and at "\").
bool is_unsafe_sync_path(std::string_view path);

}  // namespace torvane::talk
