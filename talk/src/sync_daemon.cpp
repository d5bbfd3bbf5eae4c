/*
 * Runs the sync loop of one device: each tick sweeps the jobs and then pulls files from the
 * configured sync peers, while one listener thread per listen address accepts callers. An accepted
 * caller passes the address check, then takes a slot, then gets a thread that serves the exchange
 * and sweeps again if files arrived. All these threads work on one Shared object, whose mutex
 * guards the slot counts and the thread table. Everything winds down through one stop flag that is
 * polled in short slices, and the listeners are ended before the exchanges they started.
 */
#include "talk/src/sync_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "common/fs_util.h"
#include "common/log_throttle.h"
#include "common/owned_thread.h"
#include "common/text_util.h"
#include "talk/src/job_documents.h"
#include "talk/src/sync_protocol.h"
#include "talk/src/talk_log.h"
#include "talk/src/timeutil.h"
#include "talk/src/tombstones.h"

namespace torvane::talk {

namespace {

// Longest sleep or poll before the stop flag is looked at again.
constexpr auto kSlice = std::chrono::milliseconds(200);
// Also the pause before a listener starts over after a clock error.
constexpr auto kBindRetry = std::chrono::seconds(3);
// How long the end of the daemon waits for the inbound exchanges it stopped.
constexpr auto kStopWait = std::chrono::seconds(1);

// State common to the daemon loop, the listeners and the exchange threads. Each thread holds its
// own SharedPtr, so an exchange that outlasts the stop wait still has valid state. `config` is not
// written after construction and is therefore read without `mu`.
struct Shared {
  TalkConfig config;
  SweepHook hook;
  DaemonStopFlag stop;
  std::shared_ptr<ConnectedPeers> peers;
  SyncLimits limits;
  std::shared_ptr<SyncBudget> budget;
  LogThrottle refusals;

  // Inbound exchanges: the slots they hold and their threads (ended ones are joined at the
  // next accept and at the end).
  std::mutex mu;
  // Equals the sum of the counts in `per_source`; take_slot and give_slot change both under one
  // lock.
  size_t inbound = 0;
  std::map<IpAddr, size_t> per_source;
  uint64_t next_id = 0;
  std::map<uint64_t, OwnedThread> threads;
  // Ids of exchanges that have finished but whose OwnedThread still sits in `threads`; a thread
  // cannot join itself, so it leaves its id here for another to collect.
  std::vector<uint64_t> ended;

  // Moves the config and the hook out of `a`, so the caller must read them from here afterwards.
  // The single budget is handed to every exchange, inbound or outbound, so they draw on the same
  // manifest memory.
  Shared(TalkDaemonArgs& a)
      : config(std::move(a.config)),
        hook(std::move(a.hook)),
        stop(a.stop),
        peers(a.peers),
        limits(a.limits),
        budget(std::make_shared<SyncBudget>(a.limits.manifest_memory)),
        refusals([](std::string_view line) { talk_log(line); }, a.limits.refusal_lines_every) {}

  // Pulls use the default token, which can never signal a stop; inbound exchanges pass the token
  // of their thread.
  ExchangeLimits exchange_limits(std::stop_token st = {}) const {
    return ExchangeLimits{limits.io_timeout, limits.exchange_deadline, budget, std::move(st)};
  }
  // Moves the finished threads out under the lock and leaves releasing them to the caller, so that
  // `mu` is not held meanwhile.
  std::vector<OwnedThread> take_ended() {
    std::vector<OwnedThread> out;
    std::lock_guard<std::mutex> lk(mu);
    for (uint64_t id : ended) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;
      out.push_back(std::move(it->second));
      threads.erase(it);
    }
    ended.clear();
    return out;
  }
};
using SharedPtr = std::shared_ptr<Shared>;

bool stopping(const Shared& s) { return s.stop->load(); }

// Waits `total` in slices, ending early when the flag is set.
void wait_sliced(const Shared& s, std::chrono::milliseconds total) {
  auto end = std::chrono::steady_clock::now() + total;
  while (!stopping(s)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    // The last sleep is cut to what remains: a wait of 500 ms sleeps about 200, 200 and 100 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
  }
}

// The paths and the role are captured by value, so the filter does not depend on `c` staying
// alive.
SyncFilter reserved_filter(const TalkConfig& c) {
  std::string jobs = jobs_dir(c.root), archive = archive_dir(c.root);
  bool central = c.role == TalkRole::Central;
  return [jobs, archive, central](std::string_view p) { return is_reserved_talk_entry(jobs, archive, central, p); };
}

// Matches entries below the folder, not the bare name: the prefix with its slash is 12 characters.
// A shorter path just compares unequal, since substr clips at the end.
bool is_tombstone_path(std::string_view p) { return p.substr(0, 12) == ".tombstones/"; }

// Tombstones come from the central device only: the central one takes none from others, a
// peripheral one only from its sync peers (the devices it pulls from).
SyncFilter tombstone_filter(const TalkConfig& c, const std::optional<IpAddr>& peer) {
  bool accept = false;
  if (c.role == TalkRole::Peripheral && peer) {
    // A peer written as a name is compared by its first resolved address, the same choice
    // first_ip_of makes for the pull, so both sides of the comparison agree.
    for (const std::string& sp : c.sync_peers) {
      auto ip = literal_ip_of(sp);
      if (!ip) {
        auto addrs = resolve_socket_addresses(sp);
        if (addrs && !addrs->empty()) {
          const sockaddr_storage& ss = addrs->front();
          if (ss.ss_family == AF_INET)
            ip = IpAddr(from_in_addr(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr));
          else
            ip = IpAddr(from_in6_addr(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr));
        }
      }
      // `peer` comes without IPv4-in-IPv6 mapping, so the configured address must be unmapped too
      // or equal hosts would differ.
      if (ip && unmapped(*ip) == *peer) accept = true;
    }
  }
  // An empty filter holds nothing back; the other one returns true for the paths to leave out.
  if (accept) return {};
  return [](std::string_view p) { return is_tombstone_path(p); };
}

void log_lines(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) talk_log(l);
}

// Only the first result counts, so a host with several addresses is known by that one alone, in
// the allowed list as well.
std::optional<IpAddr> first_ip_of(const std::string& text) {
  auto addrs = resolve_socket_addresses(text);
  if (!addrs || addrs->empty()) return std::nullopt;
  const sockaddr_storage& ss = addrs->front();
  if (ss.ss_family == AF_INET) return IpAddr(from_in_addr(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr));
  return unmapped(IpAddr(from_in6_addr(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr)));
}

// Gives nullopt when the socket has no readable peer or is of another family; the listener refuses
// such a caller.
std::optional<IpAddr> peer_ip(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) return IpAddr(from_in_addr(reinterpret_cast<sockaddr_in*>(&ss)->sin_addr));
  if (ss.ss_family == AF_INET6) return unmapped(IpAddr(from_in6_addr(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)));
  return std::nullopt;
}

// Returns the number of files pulled from all peers. One that fails is logged and skipped, so it
// does not keep the others from being tried. The stop flag is checked between peers.
uint64_t pull_sync_peers(const Shared& s) {
  uint64_t total = 0;
  std::string jobs = jobs_dir(s.config.root);
  SyncFilter filter = reserved_filter(s.config);
  for (const std::string& peer : s.config.sync_peers) {
    if (stopping(s)) return total;
    // Without an address the pull still goes ahead, but tombstones are filtered out and the peer
    // is not recorded as connected.
    auto ip = first_ip_of(peer);
    auto r = sync_dial(peer, jobs, filter, tombstone_filter(s.config, ip), s.exchange_limits());
    if (!r) {
      talk_log("sync: " + peer + " unreachable (" + r.error().message + ")");
      continue;
    }
    if (ip) s.peers->record(*ip);
    total += *r;
    if (*r != 0) talk_log("sync: pulled " + std::to_string(*r) + " file(s) from " + peer);
  }
  return total;
}

// Takes over the connection. When nothing arrived there is nothing new to sweep; otherwise the
// sweep runs here at once instead of waiting for the next tick.
void inbound_reconcile(const Shared& s, UniqueFd conn, const IpAddr& from, std::stop_token stop) try {
  std::string jobs = jobs_dir(s.config.root);
  auto r = serve_sync_exchange(std::move(conn), jobs, reserved_filter(s.config), tombstone_filter(s.config, from),
                               s.exchange_limits(std::move(stop)));
  if (!r) {
    talk_log("sync: inbound reconcile failed: " + r.error().message);
    return;
  }
  if (*r == 0) return;
  talk_log("sync: received " + std::to_string(*r) + " file(s), ticking");
  log_lines(job_sweep(s.config, s.hook));
} catch (const ClockError&) {
  // A clock before 1970 ends the exchange; nothing can be logged with a stamp.
}

// A refused caller's line, one per address and reason in the throttle's time.
void log_refusal(Shared& s, const std::string& who, const std::string& reason) {
  // The key joins reason and address, so one caller refused for two reasons gets a line for each.
  s.refusals.log(reason + "/" + who, "sync: refused " + who + " (" + reason + ")", [&](uint64_t n) {
    return "sync: " + std::to_string(n) + " more connections of " + who + " refused in the meantime";
  });
}

// Takes a slot for an exchange from `from`; the reason of the refusal otherwise.
std::optional<std::string> take_slot(Shared& s, const IpAddr& from) {
  std::lock_guard<std::mutex> lk(s.mu);
  // The total is checked before the per-source count is looked up, so a full daemon adds no entry
  // for the caller. With a per-source limit of 2, a third exchange from one address is refused
  // even while the total has room.
  if (s.inbound >= s.limits.max_inbound) return std::to_string(s.limits.max_inbound) + " exchanges already running";
  size_t& mine = s.per_source[from];
  if (mine >= s.limits.max_inbound_per_source) {
    if (mine == 0) s.per_source.erase(from);
    return std::to_string(mine) + " exchanges of it already running";
  }
  ++mine;
  ++s.inbound;
  return std::nullopt;
}

// Must run exactly once for each successful take_slot. Dropping an entry that reaches zero keeps
// the map to addresses with running exchanges.
void give_slot(Shared& s, const IpAddr& from) {
  std::lock_guard<std::mutex> lk(s.mu);
  --s.inbound;
  auto it = s.per_source.find(from);
  if (it != s.per_source.end() && --it->second == 0) s.per_source.erase(it);
}

// Starts the exchange of an accepted caller on a thread of its own, holding its slot.
void start_inbound(const SharedPtr& s, UniqueFd conn, const IpAddr& from) {
  // Finished threads are collected here, before `mu` is taken below, because take_ended locks the
  // same non-recursive mutex.
  for (OwnedThread& t : s->take_ended()) t.release();
  // Held until the thread is in the table. An exchange that ends at once blocks in Done until
  // then; otherwise its id could be collected before the entry existed and the entry would stay
  // behind.
  std::lock_guard<std::mutex> lk(s->mu);
  const uint64_t id = s->next_id++;
  s->threads.emplace(id, OwnedThread("", [s, conn = std::move(conn), from, id](std::stop_token st) mutable {
                       struct Done {  // also when the exchange ends by an exception
                         Shared& s;
                         const IpAddr& from;
                         uint64_t id;
                         ~Done() {
                           // give_slot locks and unlocks `mu` itself, so it has to come before the
                           // lock on the next line.
                           give_slot(s, from);
                           std::lock_guard<std::mutex> lk(s.mu);
                           s.ended.push_back(id);
                         }
                       } done{*s, from, id};
                       inbound_reconcile(*s, std::move(conn), from, std::move(st));
                     }));
}

// Returns a listener on the first address that can be bound, or the error of the last one tried.
// The check for an empty list ensures that `last` has been set by then.
IoResult<UniqueFd> bind_listener(const std::string& text) {
  auto addrs = resolve_socket_addresses(text);
  if (!addrs) return addrs.error();
  if (addrs->empty()) return io_error(IoErrorKind::InvalidInput, "could not resolve to any addresses");
  IoError last;
  for (const sockaddr_storage& ss : *addrs) {
    UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      last = os_error(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 socket from also claiming the IPv4 port, so separate IPv4 and IPv6 listen
    // addresses can use the same port number.
    if (ss.ss_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    socklen_t len = ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 128) != 0) {
      last = os_error(errno);
      continue;
    }
    return fd;
  }
  return last;
}

// Retries the bind until it works or the flag is set, then accepts callers until the flag is set.
void serve_listen_address(const SharedPtr& s, const std::string& address) {
  UniqueFd listener;
  for (uint64_t attempt = 0; !listener.valid();) {
    if (stopping(*s)) return;
    auto b = bind_listener(address);
    if (b) {
      listener = std::move(*b);
      break;
    }
    ++attempt;
    // With a retry every 3 seconds, attempts 1, 100, 200 and so on are logged, roughly one line in
    // five minutes.
    if (attempt == 1 || attempt % 100 == 0) {
      std::string hint = b.error().os_error == EADDRINUSE
                             ? "already served here (another .talk root with the same `listen`?)"
                             : "adapter not up yet?";
      talk_log("talk daemon: waiting to bind " + address + " (" + b.error().message + ") — " + hint + " [attempt " +
               std::to_string(attempt) + "]");
    }
    wait_sliced(*s, kBindRetry);
  }
  ::fcntl(listener.get(), F_SETFL, ::fcntl(listener.get(), F_GETFL) | O_NONBLOCK);
  talk_log("talk daemon: serving syncs on " + address);
  while (!stopping(*s)) {
    struct pollfd p {
      listener.get(), POLLIN, 0
    };
    // A timeout and an interrupted poll both lead back to the flag check. The listener is
    // non-blocking because a caller may vanish between poll and accept4, which would otherwise
    // block and miss the flag.
    if (::poll(&p, 1, static_cast<int>(kSlice.count())) <= 0) continue;
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        talk_log("talk daemon: accept error: " + errno_text(errno));
      continue;
    }
    UniqueFd conn(c);
    auto from = peer_ip(conn.get());
    // Only the project's own devices, by their overlay addresses, may reconcile with us.
    std::vector<IpAddr> allowed = allowed_sync_sources(s->config);
    if (!from || std::find(allowed.begin(), allowed.end(), *from) == allowed.end()) {
      log_refusal(*s, from ? to_string(*from) : std::string("unknown caller"),
                  "not an overlay address of a sync peer or device of this project");
      continue;
    }
    // Recorded before the slot is asked for, so an allowed peer counts as seen even when it is
    // turned away for lack of a slot.
    s->peers->record(*from);
    if (auto refused = take_slot(*s, *from)) {
      log_refusal(*s, to_string(*from), *refused);
      continue;
    }
    try {
      start_inbound(s, std::move(conn), *from);
    } catch (const std::exception& e) {
      // The thread never ran, so no Done exists to return the slot taken above.
      give_slot(*s, *from);
      talk_log(std::string("talk daemon: cannot start an inbound exchange: ") + e.what());
    }
  }
}

// A clock error unwinds serve_listen_address and closes its socket, so the address is bound afresh
// after the pause. A normal return means the daemon is stopping.
void sync_listener(SharedPtr s, std::string address) {
  while (!stopping(*s)) {
    try {
      serve_listen_address(s, address);
      return;
    } catch (const ClockError&) {
      wait_sliced(*s, kBindRetry);  // the clock reads before 1970: try again later
    }
  }
}

}  // namespace

// Keeps just the latest time per address. The pull loop and the listeners both call it, hence the
// lock.
void ConnectedPeers::record(const IpAddr& ip) {
  uint64_t now = now_unix_secs();
  std::lock_guard<std::mutex> lk(mu);
  last_seen[ip] = now;
}

// Blank pieces are dropped: "a:1, ,b:2" gives "a:1" and "b:2". A blank text gives an empty list,
// and the daemon then only pulls.
std::vector<std::string> split_listen_addresses(const std::string& listen) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t comma = listen.find(',', pos);
    std::string_view piece = trim_unicode_space(std::string_view(listen).substr(pos, comma == std::string::npos
                                                                                         ? std::string::npos
                                                                                         : comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string::npos) return out;
    pos = comma + 1;
  }
}

bool is_overlay_address(const IpAddr& ip) {
  // The mask keeps the top ten bits: the first byte must be 100 and the second 64 to 127, so a
  // second byte of 128 fails.
  if (const auto* v4 = std::get_if<Ipv4Addr>(&ip)) return (v4->to_u32() & 0xFFC00000u) == 0x64400000u;
  // For IPv6 the first six bytes, a 48-bit prefix, must match.
  const auto& b = std::get<Ipv6Addr>(ip).bytes;
  return b[0] == 0xfd && b[1] == 0x2f && b[2] == 0x9c && b[3] == 0x0a && b[4] == 0x71 && b[5] == 0xe4;
}

// Reads an address with or without a port and never looks up a name; "host:9800" gives nullopt.
// The whole text is tried first, since a bare IPv6 address would otherwise be cut at its last
// colon. The port itself is not checked.
std::optional<IpAddr> literal_ip_of(std::string_view text) {
  text = trim_unicode_space(text);
  if (auto ip = parse_ip(text)) return unmapped(*ip);
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:9800" the bracket closes at index 4, so three characters from index 1 are parsed:
    // "::1".
    auto ip = parse_ipv6(text.substr(1, close - 1));
    if (!ip) return std::nullopt;
    return unmapped(IpAddr(*ip));
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, colon));
  if (!ip) return std::nullopt;
  return IpAddr(*ip);
}

// Runs for each accepted caller. Names are resolved for `sync_peers` only; an entry of `peers`
// counts only as a literal address. An empty result means that every caller is refused.
std::vector<IpAddr> allowed_sync_sources(const TalkConfig& config) {
  std::vector<IpAddr> out;
  for (const std::string& p : config.sync_peers) {
    auto ip = literal_ip_of(p);
    if (!ip) ip = first_ip_of(p);
    if (ip && is_overlay_address(*ip)) out.push_back(*ip);
  }
  for (const std::string& p : config.peers)
    if (auto ip = literal_ip_of(p); ip && is_overlay_address(*ip)) out.push_back(*ip);
  return out;
}

void talk_daemon_loop(TalkDaemonArgs args) {
  auto s = std::make_shared<Shared>(args);
  // Refers to the copy in Shared, because the config in `args` has been moved from.
  const TalkConfig& c = s->config;
  try {
    talk_log("talk daemon: " + std::string(talk_role_display(c.role)) + " role, device " + c.device + ", interval " +
             std::to_string(args.interval.count() / 1000) + "s" + (c.listen ? ", listen " + *c.listen : std::string()));
  } catch (const ClockError&) {
  }
  std::vector<OwnedThread> listeners;
  for (const std::string& a : split_listen_addresses(c.listen.value_or(""))) {
    // A listener that cannot start is logged and the rest of the daemon carries on without it.
    try {
      listeners.emplace_back("", [s, a](std::stop_token) { sync_listener(s, a); });
    } catch (const std::exception& e) {
      talk_log("talk daemon: cannot start the listener for " + a + ": " + e.what());
    }
  }
  while (!stopping(*s)) {
    try {
      // The sweep comes before the pull, so files pulled in this tick are swept by the daemon loop
      // in the next one.
      log_lines(job_sweep(c, s->hook));
      pull_sync_peers(*s);
    } catch (const ClockError&) {
      // The tick stopped at a clock before 1970; the next one tries again.
    }
    wait_sliced(*s, args.interval);
  }
  // Listeners see the flag within a slice; running exchanges are told to stop.
  for (OwnedThread& t : listeners) t.release();
  // Taken out under the lock but waited for without it: a running exchange needs `mu` in Done to
  // finish, so holding it here would stall the very threads being waited for.
  std::map<uint64_t, OwnedThread> inbound;
  {
    std::lock_guard<std::mutex> lk(s->mu);
    inbound.swap(s->threads);
  }
  // All are told to stop before any is waited for, and they share one deadline: if the first takes
  // 700 ms, about 300 ms remain for the rest together.
  for (auto& [id, t] : inbound) t.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  for (auto& [id, t] : inbound) t.release(time_left(deadline));
  try {
    talk_log("talk daemon: stopped");
  } catch (const ClockError&) {
  }
}

}  // namespace torvane::talk
