#pragma once
// One UDP flow of the exit NAT: a connected socket of this host per conversation, its answers
// read by a flow thread and handed to the loop.
#include <chrono>
#include <memory>

#include "quenlet/src/socket_addr.h"
#include "quenlet/src/usernat/usernat_flow_events.h"

namespace torvane::quenlet::usernat {

struct UdpFlow {
  std::shared_ptr<UdpSocket> sock;
  std::shared_ptr<std::atomic<bool>> stop;
  std::chrono::steady_clock::time_point last;
  // Ends the reader at once: the flag, then a wake-up of its blocked receive.
  void end() const {
    stop->store(true);
    sock->shut_down();
  }
};

// The reader thread's body: answers of `sock` to the loop until `stop`.
void udp_flow_reader(const EventQueuePtr& events, const std::shared_ptr<std::atomic<bool>>& stop,
                     const std::shared_ptr<UdpSocket>& sock, const FlowKey& key);

}  // namespace torvane::quenlet::usernat
