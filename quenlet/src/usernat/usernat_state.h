#pragma once
// The exit NAT's state, owned by its loop thread, and the steps of one loop pass that the TCP
// and UDP flow files provide.
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/keyed_hash.h"
#include "common/log_sink.h"
#include "common/owned_thread.h"
#include "quenlet/src/usernat/platform/kernel_stack.h"
#include "quenlet/src/usernat/usernat.h"
#include "quenlet/src/usernat/usernat_flow_threads.h"
#include "quenlet/src/usernat/usernat_packet.h"
#include "quenlet/src/usernat/usernat_tcp_flow.h"
#include "quenlet/src/usernat/usernat_udp_flow.h"

namespace torvane::quenlet::usernat {

using Clock = std::chrono::steady_clock;

struct IpHash {
  KeyedHash h;
  size_t operator()(const IpAddr& a) const { return h(a); }
};

class UsernatState {
 public:
  std::unique_ptr<platform::KernelStack> stack;
  UniqueFd epfd;
  WakerPtr waker = std::make_shared<Waker>();  // flow events, room in a writer queue, stop
  EventQueuePtr events = std::make_shared<EventQueue>(waker);
  PacketSender reply;                                            // the UDP answers, to the pump
  std::shared_ptr<Waker> pump_wake = std::make_shared<Waker>();  // wakes the pump for them
  std::vector<Packet> inbox;                                     // packets taken off the channel in one pass
  std::vector<std::vector<uint8_t>> to_stack;                    // the pass's TCP packets, into the stack together
  std::vector<FlowKey> to_start;                                 // flows the pass opened, their threads not started
  // Buffers for reads of the peers' connections, shared with the writers that give them back.
  FlowBufferPoolPtr read_buffers = std::make_shared<FlowBufferPool>();
  Clock::time_point start = Clock::now();
  std::unordered_map<FlowKey, TcpFlow, FlowKeyHash> tcp;
  std::unordered_map<FlowKey, UdpFlow, FlowKeyHash> udp;
  std::unordered_map<int, FlowKey> by_fd;
  std::unordered_map<IpAddr, size_t, IpHash> per_peer;
  std::vector<FlowKey> dirty;
  std::vector<FlowKey> paused;  // flows that stopped reading their peer for a full writer queue
  FlowThreadsPtr threads = std::make_shared<FlowThreads>(kMaxFlowThreads);
  // Removed TCP flows whose reader thread still runs (a connect being abandoned).
  std::shared_ptr<std::atomic<size_t>> lingering = std::make_shared<std::atomic<size_t>>(0);
  LogSink log;
  UsernatSettings settings;
  uint64_t taken = 0;
  size_t refused = 0;
  OwnedThread pump;
  std::set<IpAddr> own;
  Clock::time_point own_at{}, last_check{}, last_limit_log{}, last_fd_log{};
  bool limit_logged = false, fd_logged = false;
  size_t fd_room = fd_room_for_flows();  // descriptors the flows may hold

  // A TCP flow holds two descriptors (the peer's connection and the host's), a UDP flow one;
  // a removed flow keeps its host descriptors until its reader ends.
  size_t flow_fds() const { return (tcp.size() + lingering->load()) * 2 + udp.size(); }
  // What the open-file limit leaves for flows once the rest of the service has its share.
  static size_t fd_room_for_flows();

  void line(const std::string& s) const {
    if (log) log(s);
  }
  ~UsernatState();
};

// Refusals of a new flow: its destination, the peer's and the NAT's limits.
bool may_open(UsernatState& st, const IpAddr& src, const IpAddr& dst, size_t fds, Clock::time_point now);
void count_open(UsernatState& st, const IpAddr& src);
void count_close(UsernatState& st, const IpAddr& src);
SocketAddr sock_of(const IpAddr& ip, uint16_t port);

// TCP (usernat_tcp_flow.cpp).
void tcp_rule(UsernatState& st, Packet& pkt, const PeerPacket& pp, Clock::time_point now);
void start_pending_flows(UsernatState& st);
void service_tcp(UsernatState& st, const FlowKey& key);
void adopt_connection(UsernatState& st, const platform::KernelStack::Accepted& a);
void tcp_event(UsernatState& st, FlowEvent& e);
void reap_unaccepted(UsernatState& st, Clock::time_point now);
// Removes every flow as the NAT goes: connections shut down, writers let go.
void drop_all_tcp(UsernatState& st);

// UDP (usernat_udp_flow.cpp).
void udp_rule(UsernatState& st, std::span<const uint8_t> pkt, const PeerPacket& pp, Clock::time_point now);
void udp_answer(UsernatState& st, const FlowEvent& e, Clock::time_point now);
void retire_idle_udp(UsernatState& st, Clock::time_point now);
void drop_all_udp(UsernatState& st);

}  // namespace torvane::quenlet::usernat
