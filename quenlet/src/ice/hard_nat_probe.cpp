/*
 * Sends one prepared datagram over many port combinations in the hope that one fits a NAT mapping.
 * The burst goes from one socket to a shuffled list of ports, with a pace and a time limit, and
 * reads nothing itself. The punch goes from many sockets to one target, then sweeps them: what
 * arrives goes to ops.deliver, and ops.peer_uses tells whether the peer has taken that socket. The
 * winner is then read on the same thread until the peer gives it up or stop is set. The shared
 * busy flag is cleared when the burst ends or the punch's search is over.
 */
#include "quenlet/src/ice/hard_nat_probe.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unordered_set>

#include "quenlet/src/net64.h"

namespace torvane::quenlet {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string attempt_text(uint32_t attempt) {
  return std::to_string(attempt) + "/" + std::to_string(kHardNatMaxAttempts);
}

std::string vid_prefix(uint32_t vid) { return "data_plane: hard-nat punch vid " + std::to_string(vid); }

// Reads the flags first, so that only O_NONBLOCK changes and the others survive.
bool set_nonblocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK) == 0;
}

void log_to(const LogSink& log, const std::string& line) {
  if (log) log(line);
}

// Receives one datagram; the source in the form the peer table keeps.
std::optional<SocketAddr> receive(const UdpSocket& s, std::vector<uint8_t>& buf, size_t& len, int& err) {
  sockaddr_storage from{};
  socklen_t fl = sizeof from;
  ssize_t n = ::recvfrom(s.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n < 0) {
    err = errno;
    return std::nullopt;
  }
  len = size_t(n);
  auto src = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), fl);
  // Here the datagram is already consumed. The special error lets callers tell an unusable source
  // from an empty queue.
  if (!src) err = EAFNOSUPPORT;
  return src;
}

}  // namespace

void hard_nat_shuffle(std::vector<uint16_t>& ports) {
  if (ports.size() < 2) return;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Xorshift can't leave zero, so the state begins at 1 and a seed from the clock gets its lowest
  // bit set.
  uint64_t state = 1;
  if (since.count() >= 0)
    state = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000) | 1;
  for (size_t i = ports.size(); i >= 2; --i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Picks from the first i entries, the current one included; after the swap, position i - 1 is
    // final.
    size_t j = size_t(state % i);
    std::swap(ports[i - 1], ports[j]);
  }
}

// With centre 40000, width 1024 and budget 256 the window is 39488 to 40512; 64 of its ports are
// kept and 192 come from the full range.
std::vector<uint16_t> hard_nat_port_order(uint16_t centre, uint16_t width, size_t budget) {
  const int half = width / 2;
  int low = std::max(0, int(centre) - half);
  low = std::max(low, 1024);
  int high = std::min(65535, int(centre) + half);
  // A low centre can put the upper end below 1024: centre 500 gives 1012, which is raised to 1024
  // and leaves a window of one port.
  high = std::max(high, low);

  std::vector<uint16_t> window;
  // The counter is an int because a uint16_t would wrap after 65535 and the loop would not end.
  for (int p = low; p <= high; ++p) window.push_back(uint16_t(p));
  hard_nat_shuffle(window);
  // Cutting after the shuffle keeps a random sample of the window, not its lowest ports.
  window.resize(std::min(window.size(), budget / 4));

  std::vector<uint16_t> list = window;
  std::unordered_set<uint16_t> taken(window.begin(), window.end());
  std::vector<uint16_t> all;
  all.reserve(65535 - 1024 + 1);
  for (int p = 1024; p <= 65535; ++p) all.push_back(uint16_t(p));
  hard_nat_shuffle(all);
  for (uint16_t p : all) {
    if (list.size() >= budget) break;
    // Ports already taken from the window are passed over, so the list holds no duplicates.
    if (taken.insert(p).second) list.push_back(p);
  }
  // Until now the window's ports stand in front; this spreads them over the whole burst.
  hard_nat_shuffle(list);
  return list;
}

BurstResult hard_nat_burst(const UdpBind& sock, const IpAddr& ip, const std::vector<uint16_t>& ports,
                           const std::vector<uint8_t>& datagram, SteadyClock::duration limit, uint32_t rate) {
  BurstResult r;
  const auto start = SteadyClock::now();
  // A rate of 100 gives 10 ms per port, so 256 ports need about 2.56 s, well inside the 5 s of
  // kBurstLimit.
  const auto interval = rate ? std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(1)) / rate
                             : SteadyClock::duration::zero();
  // Taken once, so the whole burst is mapped by the same NAT64 state.
  const Nat64Snapshot nat = nat64_snapshot();
  for (size_t i = 0; i < ports.size(); ++i) {
    if (SteadyClock::now() - start >= limit) {
      r.stopped_early = true;
      break;
    }
    SocketAddr dest{ip, ports[i]};
    sock.send_to(datagram.data(), datagram.size(), nat.map(dest));
    ++r.sent;
    // Due times count from the start, not from the previous send, so delays don't add up; a late
    // loop skips the sleep and catches up.
    auto next = start + interval * long(i + 1);
    if (next > SteadyClock::now()) std::this_thread::sleep_until(next);
  }
  r.elapsed = SteadyClock::now() - start;
  return r;
}

void hard_nat_burst_thread(BurstJob job) {
  auto ports = hard_nat_port_order(job.target.port, kBurstWindow, kBurstBudget);
  auto r = hard_nat_burst(*job.socket, job.target.ip, ports, job.datagram, kBurstLimit, kBurstRate);
  log_to(job.log, "data_plane: hard-nat burst vid " + std::to_string(job.virtual_id) + " → " +
                      to_string(job.target.ip) + " (" + std::to_string(r.sent) + " ports, " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed).count()) +
                      " ms, attempt " + attempt_text(job.attempt) + (r.stopped_early ? ", budget hit" : "") + ")");
  if (job.busy) job.busy->store(false);
}

void hard_nat_punch(PunchJob job) {
  const std::string vid = vid_prefix(job.virtual_id);
  // A job without a stop flag ends only through the hold time or the peer.
  auto stopped = [&] { return job.stop && job.stop->load(); };

  std::vector<UdpSocketPtr> sockets;
  for (size_t i = 0; i < job.max_sockets; ++i) {
    auto s = job.ops.bind();
    // A failed bind ends the opening, and the punch goes on with the sockets it has.
    if (!s) break;
    // The sweep reads each socket until it is empty, so a blocking socket would hold up the
    // others; one that can't be switched is left out.
    if (!set_nonblocking((*s)->fd(), true)) continue;
    sockets.push_back(*s);
  }
  if (sockets.empty()) {
    log_to(job.log, vid + ": could not open any socket");
    if (job.busy) job.busy->store(false);
    return;
  }

  const SocketAddr dest = job.ops.map_target(job.target);
  // With 256 sockets at 10 ms each a spray takes about 2.56 s. Answers arriving meanwhile wait in
  // the sockets' buffers for the next sweep.
  auto spray = [&] {
    const auto began = SteadyClock::now();
    for (size_t k = 0; k < sockets.size(); ++k) {
      sockets[k]->send_to(job.datagram.data(), job.datagram.size(), dest);
      std::this_thread::sleep_until(began + kPunchSpraySpacing * long(k + 1));
    }
  };

  const auto start = SteadyClock::now();
  spray();
  log_to(job.log, vid + " → " + job.target.to_string() + " (" + std::to_string(sockets.size()) + " sockets, attempt " +
                      attempt_text(job.attempt) + ", holding " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(job.hold).count()) + "s)");
  // The first respray is timed from the end of the first spray, later ones from the start of the
  // spray before.
  auto respray_at = SteadyClock::now();

  // Large enough for any UDP payload, so nothing is cut off before delivery.
  std::vector<uint8_t> buf(65535);
  UdpSocketPtr winner;
  uint64_t received = 0, refreshes = 0;
  while (!winner && !stopped() && SteadyClock::now() - start < job.hold) {
    for (const auto& s : sockets) {
      for (;;) {
        size_t len = 0;
        int err = 0;
        auto src = receive(*s, buf, len, err);
        if (!src) {
          if (err == EAFNOSUPPORT) continue;
          break;
        }
        ++received;
        if (len > 0) job.ops.deliver(buf.data(), len, job.ops.plain(*src), s);
      }
      // Asked after this socket was drained, because delivering a datagram is what can make the
      // peer take the socket.
      if (job.ops.peer_uses(s)) {
        winner = s;
        break;
      }
    }
    if (winner) break;
    if (SteadyClock::now() - respray_at >= kPunchRespray) {
      respray_at = SteadyClock::now();
      ++refreshes;
      spray();
    }
    std::this_thread::sleep_for(kPunchSweepPause);
  }
  // Cleared before the winner is read, since that reading can last as long as the peer uses the
  // socket.
  if (job.busy) job.busy->store(false);

  // A stop request also ends up here, so the logged seconds can be fewer than the hold time.
  if (!winner) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count();
    log_to(job.log,
           vid + ": no hit in " + std::to_string(secs) + "s, " + std::to_string(sockets.size()) + " sockets closed");
    if (received == 0)
      log_to(job.log, vid + ": idle rung=" + std::to_string(job.attempt) + " refreshes=" + std::to_string(refreshes) +
                          " sockets=" + std::to_string(sockets.size()) + " — nothing reached any mapping");
    else
      log_to(job.log, vid + ": rung=" + std::to_string(job.attempt) + " took " + std::to_string(received) +
                          " inbound datagram(s) but none authenticated for us");
    return;
  }

  // Drops this job's references to the other sockets; winner holds its own, so the chosen socket
  // stays open.
  sockets.clear();
  // Blocking again, but with a 200 ms timeout: the loop neither spins nor waits long before it
  // looks at stop.
  set_nonblocking(winner->fd(), false);
  timeval tv{0, int(std::chrono::microseconds(kPunchedReadTimeout).count())};
  ::setsockopt(winner->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto checked = SteadyClock::now();
  while (!stopped()) {
    size_t len = 0;
    int err = 0;
    auto src = receive(*winner, buf, len, err);
    if (src) {
      if (len > 0) job.ops.deliver(buf.data(), len, job.ops.plain(*src), winner);
    } else if (err != EAGAIN && err != EWOULDBLOCK && err != ECONNREFUSED && err != EINTR && err != EAFNOSUPPORT) {
      log_to(job.log, "data_plane: punched socket recv error: " + os_error_text(err));
    }
    // Checked after timeouts as well as after datagrams, so neither silence nor steady traffic
    // keeps a released socket in use.
    if (SteadyClock::now() - checked >= kPunchedCheckEvery) {
      checked = SteadyClock::now();
      if (!job.ops.peer_uses(winner)) break;
    }
  }
  log_to(job.log, vid + ": punched socket released");
}

std::string punched_adopted_line(uint32_t vid, uint16_t local_port, const SocketAddr& src) {
  return vid_prefix(vid) + " adopted socket :" + std::to_string(local_port) + " for " + src.to_string();
}

std::string punched_released_line(uint32_t vid, const SocketAddr& src) {
  return vid_prefix(vid) + " released its punched socket — " + src.to_string() + " confirmed on the main socket";
}

}  // namespace torvane::quenlet
