#pragma once
// The device's own IPv4 addresses (the underlay) and the watch that notices when they change,
// so that the tunnel can find its peers again after a move between networks.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/ip_addr.h"
#include "common/log_sink.h"
#include "common/owned_thread.h"
#include "service/src/service_shared.h"

namespace torvane::service {

// The table's order: the address's 32 bits in network order read as a little-endian number,
// so the first octet is the least significant.
struct LocalAddressOrder {
  bool operator()(const Ipv4Addr& a, const Ipv4Addr& b) const {
    for (int i = 3; i >= 0; --i)
      if (a.octets[i] != b.octets[i]) return a.octets[i] < b.octets[i];
    return false;
  }
};
using LocalAddressTable = std::set<Ipv4Addr, LocalAddressOrder>;

// The addresses kept from a listing: all but 100.64.0.0/10, 169.254.0.0/16, 127.0.0.0/8 and
// 0.0.0.0; duplicates once.
LocalAddressTable filter_local_addresses(const std::vector<Ipv4Addr>& addresses);

// Every interface's IPv4 addresses, filtered; empty when the system cannot list them.
LocalAddressTable local_address_table();

// Called on every change seen, from a watch thread, with no lock of the watch held.
using NetworkChangedFn = std::function<void(const ServiceSharedPtr&)>;

struct NetWatchOptions {
  std::chrono::milliseconds poll_interval{15'000};
  std::chrono::milliseconds event_retry{2'000};  // after a failed netlink subscription
  std::function<LocalAddressTable()> read_table = local_address_table;
  LogSink log;  // default: the service log
};

// The running watch: its two threads, stopped and waited for (up to 3 s each) when it goes.
class NetWatch {
 public:
  NetWatch(OwnedThread poll, OwnedThread events, LogSink log);
  ~NetWatch();
  NetWatch(const NetWatch&) = delete;
  NetWatch& operator=(const NetWatch&) = delete;

 private:
  OwnedThread poll_, events_;
  LogSink log_;
};

// Reads the table once and starts two unnamed threads: the poll loop, then the address-event
// loop (rtnetlink IPv4 address notifications). Each compares the fresh table with the last one
// seen by either thread and, on a difference, logs and calls `on_change`. A thread the system
// refuses is logged and left out.
std::unique_ptr<NetWatch> start_net_watch(ServiceSharedPtr shared, NetworkChangedFn on_change,
                                          NetWatchOptions options = {});

}  // namespace torvane::service
