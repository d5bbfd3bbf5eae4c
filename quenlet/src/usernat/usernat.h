#pragma once
// The NAT of the exit gateway: takes internet-bound packets from peers off a channel and
// forwards their flows from this host's own sockets (TCP through the stack of
// platform/kernel_stack.h, UDP through one connected socket per conversation), handing every
// reply packet back through a callback on a pump thread of its own. Runs on the exit NAT
// thread (exit_gateway.h).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/log_sink.h"
#include "common/owned_thread.h"

namespace torvane::quenlet::usernat {

using Packet = std::vector<uint8_t>;

// Unbounded multi-producer, single-consumer packet queue. A send after the receiver is gone
// drops the packet; the receiver sees the queue closed once every sender is gone.
class PacketQueue;

class PacketSender {
 public:
  PacketSender() = default;
  explicit PacketSender(std::shared_ptr<PacketQueue> q);
  PacketSender(const PacketSender& o);
  PacketSender& operator=(const PacketSender& o);
  PacketSender(PacketSender&& o) noexcept;
  PacketSender& operator=(PacketSender&& o) noexcept;
  ~PacketSender();

  // Queues the packet without waiting; false (packet dropped) when the receiver is gone or
  // this sender is empty.
  bool send(Packet p) const;
  // Several packets in their order with one wake-up; false (all dropped) as for `send`.
  // `ps` comes back holding the buffers the receiver gave back, for reuse.
  bool send_all(std::vector<Packet>& ps) const;
  // Packets waiting to be taken.
  size_t queued() const;
  // Writes the receiver's wake descriptor (as an arriving packet would), so that it looks at
  // its stop flag.
  void wake_receiver() const;
  bool valid() const { return q_ != nullptr; }
  void reset();

 private:
  std::shared_ptr<PacketQueue> q_;
};

class PacketReceiver {
 public:
  PacketReceiver() = default;
  explicit PacketReceiver(std::shared_ptr<PacketQueue> q);
  PacketReceiver(PacketReceiver&& o) noexcept = default;
  PacketReceiver& operator=(PacketReceiver&& o) noexcept;
  PacketReceiver(const PacketReceiver&) = delete;
  PacketReceiver& operator=(const PacketReceiver&) = delete;
  ~PacketReceiver();

  // Moves every queued packet to the end of `out` at once; how many there were.
  size_t take_all(std::vector<Packet>& out);
  // Buffers of packets the receiver is done with, for the senders to reuse (a bounded number
  // is kept). Empties `spent`.
  void give_back(std::vector<Packet>& spent);
  // An eventfd written when a packet arrives in an empty queue (-1: none).
  void set_wake_fd(int fd);
  // True when every sender is gone and nothing is left to take.
  bool closed() const;
  void reset();

 private:
  std::shared_ptr<PacketQueue> q_;
};

struct PacketChannel {
  PacketSender sender;
  PacketReceiver receiver;
};
PacketChannel make_packet_channel();

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Called with each reply packet (a complete IP packet for a peer); ownership passes.
using ReplyCallback = std::function<void(Packet)>;
// Called with the reply packets that were ready together, in their order; they are valid for
// the call only.
using ReplyBatchCallback = std::function<void(std::span<const std::span<const uint8_t>>)>;
// A batch callback that hands each packet of the batch to `per_packet`.
ReplyBatchCallback reply_each(ReplyCallback per_packet);

// What the data plane keeps while the exit gateway is on: the packet channel's sending end
// and the NAT thread's stop flag. Destroying it stops the NAT.
// Stops the NAT as it goes (the flag, then the channel) and waits for its thread, up to 3 s;
// a thread still running then is let go with a line to `log`.
struct UsernatHandle {
  PacketSender sender;
  StopFlag stop;
  OwnedThread thread;
  LogSink log;

  UsernatHandle() = default;
  UsernatHandle(PacketSender s, StopFlag f, OwnedThread t = {}, LogSink l = {})
      : sender(std::move(s)), stop(std::move(f)), thread(std::move(t)), log(std::move(l)) {}
  UsernatHandle(UsernatHandle&&) noexcept = default;
  UsernatHandle& operator=(UsernatHandle&& o) noexcept;
  UsernatHandle(const UsernatHandle&) = delete;
  UsernatHandle& operator=(const UsernatHandle&) = delete;
  ~UsernatHandle();
};

// Sets the handle's stop flag and wakes the NAT's loop through its wake descriptor; the NAT
// thread ends at once.
void usernat_request_stop(UsernatHandle& h);

// Puts one packet on the NAT's queue without waiting; dropped silently when the NAT is gone.
void forward_packet_to_channel(const PacketSender& sender, Packet p);

// The NAT's state, owned by the NAT thread for its whole life.
class UsernatState;
struct UsernatStateDeleter {
  void operator()(UsernatState* s) const;
};
using UsernatStatePtr = std::unique_ptr<UsernatState, UsernatStateDeleter>;

// Times of one NAT (tests shorten them).
struct UsernatSettings {
  // A TCP flow whose connection the stack has not accepted by then is retired, and its host
  // connect gives up by then.
  std::chrono::milliseconds tcp_open_deadline{30000};
  // How often idle UDP flows and unaccepted TCP flows are looked at.
  std::chrono::milliseconds housekeeping{5000};
};

// Builds the NAT from the reply callback and the log sink. The replies leave on a pump thread
// of the NAT: what the stack sent, read straight off its device, and the UDP answers.
UsernatStatePtr usernat_start(ReplyBatchCallback reply, LogSink log, UsernatSettings settings = {});

// Passes until `stop` is seen set at the start of a pass: each pass takes every waiting
// packet off `rx` without blocking (the TCP ones go into the stack together). When there was
// nothing to do it sleeps on its descriptors (the channel's wake descriptor among them) until
// something arrives or the next look at idle flows is due.
void usernat_loop(UsernatState& st, PacketReceiver& rx, const StopFlag& stop);

// Packets taken off the channel since the start (tests and the final log line).
uint64_t usernat_packets_taken(const UsernatState& st);

// Limits of one NAT. A flow over a limit is not opened (its packet is dropped), and neither is
// one the process's open-file limit leaves no room for (512 descriptors stay for the rest of
// the service); a flow whose thread cannot start is dropped alone. A TCP flow that is removed
// while its host connect runs abandons the connect at once, and holds its place among the
// descriptors until its thread has ended.
inline constexpr size_t kMaxFlowsPerPeer = 1024;      // TCP and UDP flows of one peer-side address
inline constexpr size_t kMaxFlows = 4096;             // all flows of the NAT
inline constexpr size_t kMaxFlowThreads = 6144;       // all flow threads of the NAT
inline constexpr size_t kWriterQueueBytes = 1 << 20;  // peer bytes waiting for a host connection
inline constexpr int64_t kReaderPauseBytes = 524288;  // host bytes outstanding before the reader waits

struct UsernatCounts {
  size_t tcp_flows = 0, udp_flows = 0;
  size_t flow_threads = 0;  // flow threads of this NAT still running
  size_t refused = 0;       // flows refused by a limit or a destination rule
  bool tcp_stack = false;   // the TCP stack came up
  size_t lingering = 0;     // removed TCP flows whose thread has not ended yet
};
UsernatCounts usernat_counts(const UsernatState& st);

}  // namespace torvane::quenlet::usernat
