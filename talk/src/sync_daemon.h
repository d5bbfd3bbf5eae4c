#pragma once
// The talk daemon of one talk root: a tick every interval (sweep, then a pull from every sync
// peer) and one listener per `listen` address that serves the exchanges other devices start.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ip_addr.h"
#include "talk/src/config.h"
#include "talk/src/job_sweep.h"

namespace torvane::talk {

// A peer's IP address -> Unix seconds of its last sync contact.
struct ConnectedPeers {
  std::mutex mu;
  std::map<IpAddr, uint64_t> last_seen;
  void record(const IpAddr& ip);
};

using DaemonStopFlag = std::shared_ptr<std::atomic<bool>>;

// At most this many inbound exchanges run at once; further callers are turned away.
constexpr size_t kMaxInboundExchanges = 8;

// The bounds of the daemon's exchanges (tests scale them down).
struct SyncLimits {
  size_t max_inbound = kMaxInboundExchanges;
  size_t max_inbound_per_source = 2;  // of them from one address
  std::chrono::milliseconds io_timeout{30000};
  std::chrono::milliseconds exchange_deadline{300000};  // inbound and pulled alike
  // What all running exchanges may hold together of the manifests they compare.
  uint64_t manifest_memory = uint64_t{256} << 20;
  // One line per refused address and reason in this time; the others are counted.
  std::chrono::milliseconds refusal_lines_every{10000};
};

struct TalkDaemonArgs {
  TalkConfig config;
  SweepHook hook;
  std::chrono::milliseconds interval{5000};
  DaemonStopFlag stop;
  std::shared_ptr<ConnectedPeers> peers;
  SyncLimits limits;
};

// Runs until the stop flag is set; stops its listeners and inbound exchanges and waits for
// them before it returns.
void talk_daemon_loop(TalkDaemonArgs args);

// The `listen` text split at commas, pieces trimmed, empty ones dropped.
std::vector<std::string> split_listen_addresses(const std::string& listen);

// 100.64.0.0/10 or fd2f:9c0a:71e4::/48.
bool is_overlay_address(const IpAddr& ip);
// The IP address of a socket address text ("[v6]:port", "a.b.c.d:port") or of a bare address;
// host names are not looked up here.
std::optional<IpAddr> literal_ip_of(std::string_view text);
// The addresses allowed to start an exchange: overlay addresses of the sync peers (resolved)
// and of the project's devices given as addresses.
std::vector<IpAddr> allowed_sync_sources(const TalkConfig& config);

}  // namespace torvane::talk
