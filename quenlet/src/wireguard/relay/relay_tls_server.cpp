/*
 * Accepts TLS connections and either turns them into relay sessions or answers with a fixed 404
 * page. relay_tls_server_start binds the socket and fills one Shared; the listener thread passes
 * sockets through Admission and gives each admitted one its own thread, which reads the request
 * head and, given an upgrade token, moves frames between the stream and the hub. An admitted id
 * must be matched by leave once its connection is over. Threads end by polling the shared stop
 * flag, so their waits are kept short.
 */
#include "quenlet/src/wireguard/relay/relay_tls_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "common/owned_thread.h"
#include "common/unique_fd.h"
#include "common/thread_util.h"
#include "quenlet/src/wireguard/relay/relay_frames.h"

namespace torvane::quenlet {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBenignBody =
    "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not Found</h1></center>\r\n"
    "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";

// Shared by the servers of the process, so ids do not repeat between them. They grow, which
// Admission's search for the oldest relies on.
std::atomic<uint64_t> g_connection_ids{0};

// How long a stopping listener waits for its connections, all together.
constexpr auto kConnReleaseBound = 3s;

// One throttle for the two scanner lines of every server of the process.
std::mutex g_throttle_mu;
std::optional<SteadyClock::time_point> g_throttle_last;

// A true answer uses up the slot, so ask just before logging. After a line at 0 s, a call at 59 s
// is refused and one at 60 s allowed; refusals do not extend the wait.
bool throttle_allows() {
  std::lock_guard lk(g_throttle_mu);
  auto now = SteadyClock::now();
  if (g_throttle_last && now - *g_throttle_last < 60s) return false;
  g_throttle_last = now;
  return true;
}

// Who holds the server's slots: a few per source address, and the room kept for connections
// that named an allowlisted key ("proven") taken back from the oldest of the others.
class Admission {
 public:
  explicit Admission(const RelayTlsServerLimits& l) : limits_(l) {}

  // A slot for connection `id` from `source` on `fd`; false when it is to be closed at once.
  // Makes room by shutting the oldest unproven connection down when the unproven ones hold
  // every slot but the kept ones, or every slot is taken. The slot keeps its own descriptor of
  // the socket, so a shut-down never meets a number the connection has closed.
  bool admit(uint64_t id, const std::string& source, int fd) {
    UniqueFd mine_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!mine_fd) return false;
    std::lock_guard lk(mu_);
    // operator[] creates a zero entry for a new address, so the refusals below erase it again;
    // otherwise refused addresses would pile up in the map.
    size_t& mine = per_source_[source];
    if (mine >= limits_.per_source) {
      if (mine == 0) per_source_.erase(source);
      return false;
    }
    // With 100 connections and 20 reserved the cap is 80. The inner min stops the unsigned
    // subtraction from wrapping when reserved is larger, and the outer max leaves at least one
    // slot for newcomers.
    const size_t unproven_cap = std::max<size_t>(limits_.max_connections -
                                                     std::min(limits_.reserved, limits_.max_connections),
                                                 1);
    if (held_ >= limits_.max_connections || unproven_ >= unproven_cap) {
      // Evicted entries are still in the map but already counted out, so they are skipped. If the
      // rest are proven, the newcomer is refused.
      auto oldest = std::find_if(conns_.begin(), conns_.end(),
                                 [](const auto& c) { return !c.second.proven && !c.second.evicted; });
      if (oldest == conns_.end()) {
        if (mine == 0) per_source_.erase(source);
        return false;
      }
      // Counted out now, while the entry and its per-source count stay until the connection's own
      // thread calls leave. The shutdown wakes that thread from a blocking read.
      oldest->second.evicted = true;
      --held_;
      --unproven_;
      ::shutdown(oldest->second.fd.get(), SHUT_RDWR);
    }
    ++mine;
    ++held_;
    ++unproven_;
    conns_.emplace(id, Entry{source, std::move(mine_fd)});
    return true;
  }
  void prove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    // A repeated call or an evicted entry must not lower unproven_ a second time.
    if (it == conns_.end() || it->second.proven || it->second.evicted) return;
    it->second.proven = true;
    --unproven_;
  }
  void leave(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    // An evicted connection was taken off held_ and unproven_ in admit, but its per-source count
    // is still due. Erasing the entry closes the duplicate descriptor.
    if (!it->second.evicted) {
      --held_;
      if (!it->second.proven) --unproven_;
    }
    auto src = per_source_.find(it->second.source);
    if (src != per_source_.end() && --src->second == 0) per_source_.erase(src);
    conns_.erase(it);
  }

 private:
  struct Entry {
    std::string source;
    UniqueFd fd;
    bool proven = false, evicted = false;
  };
  const RelayTlsServerLimits limits_;
  std::mutex mu_;
  std::map<uint64_t, Entry> conns_;  // ids grow: the first unproven one is the oldest
  std::map<std::string, size_t> per_source_;
  size_t held_ = 0;      // connections not shut down for room
  size_t unproven_ = 0;  // of those, without an accepted Hello
};

// One per server, kept alive by the listener and the connection threads through shared_ptr, so a
// thread that outlasts the handle still finds its state.
struct Shared {
  TlsConfig cfg;
  RelayTlsServerLimits limits;
  std::unique_ptr<Admission> admission;
  RelayHubRef hub;
  UdpBindPtr udp;
  LogSink log;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<size_t>> active;
  void line(const std::string& s) const {
    if (log) log(s);
  }
};

std::string trim(std::string_view s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && blank(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The request head; the error texts are the connection's log reasons.
IoResult<std::pair<std::string, std::vector<uint8_t>>> read_request_head(TlsStream& s, const std::atomic<bool>& stop,
                                                                         std::chrono::milliseconds within) {
  // One deadline for the whole head, so a client sending a byte at a time cannot renew it. The
  // first read also runs the handshake, which therefore counts too. A read time-out loops back to
  // check the stop flag and the deadline.
  auto deadline = SteadyClock::now() + within;
  std::vector<uint8_t> buf;
  buf.reserve(256);
  uint8_t chunk[512];
  for (;;) {
    if (stop.load()) return IoError{IoKind::Interrupted, "server stopping"};
    if (SteadyClock::now() >= deadline) return IoError{IoKind::TimedOut, "request head deadline"};
    auto r = s.read(chunk, sizeof chunk);
    if (auto* e = std::get_if<IoError>(&r)) {
      if (is_timeout(*e)) continue;
      return *e;
    }
    size_t n = std::get<size_t>(r);
    if (n == 0) return IoError{IoKind::UnexpectedEof, "closed before request head"};
    buf.insert(buf.end(), chunk, chunk + n);
    if (buf.size() < 4) continue;
    static const uint8_t crlf2[] = {'\r', '\n', '\r', '\n'};
    auto it = std::search(buf.begin(), buf.end(), crlf2, crlf2 + 4);
    if (it == buf.end()) {
      if (buf.size() > 16384) return IoError{IoKind::InvalidData, "request header too large"};
      continue;
    }
    // The head excludes the blank line. Bytes after it may already be relay frames, so they are
    // handed on instead of dropped.
    std::string head(buf.begin(), it);
    return std::pair{std::move(head), std::vector<uint8_t>(it + 4, buf.end())};
  }
}

// key has meaning only while registered is true. The queue is handed to the hub at registration,
// and the session thread empties it into the stream.
struct ServerSession {
  bool registered = false;
  RelayKey key{};
  uint64_t id = 0;
  RelayFrameQueuePtr queue;
};

void on_server_frame(const Shared& sh, ServerSession& ss, std::span<const uint8_t> f) {
  // Comes before f[0] is read. Short, unknown or unparsable frames are ignored here and do not end
  // the session.
  if (f.size() < kRelayHeader) return;
  switch (f[0]) {
    case kFrameHello: {
      auto key = parse_hello_frame(f);
      if (!key) return;
      auto hub = sh.hub->lock();
      if (hub->register_tcp(*key, ss.id, ss.queue, HubClock::now())) {
        // Runs under the hub lock, so the lock order is hub, then Admission; Admission must not
        // call into the hub.
        if (!ss.registered) sh.admission->prove(ss.id);
        ss.registered = true;
        ss.key = *key;
      }
      return;
    }
    case kFrameSend: {
      if (!ss.registered) return;
      // Parsed before the hub lock is taken, to hold it briefly. The sender passed on is the
      // session's registered key, not something read from this frame.
      auto send = parse_send_frame(f);
      if (!send) return;
      auto hub = sh.hub->lock();
      hub->forward(ss.key, send->key, send->datagram, sh.udp.get());
      return;
    }
    case kFrameTouch: {
      if (!ss.registered) return;
      auto hub = sh.hub->lock();
      hub->touch_key(ss.key, HubClock::now());
      return;
    }
    default: return;
  }
}

// Only complete frames count as activity; a session that has not named an allowlisted key
// within the Hello deadline ends.
void relay_server_session(const Shared& sh, TlsStream& s, std::vector<uint8_t> leftover, ServerSession& ss) {
  bool framed = false;
  auto on_frame = [&](std::vector<uint8_t> f) {
    framed = true;
    on_server_frame(sh, ss, f);
  };
  std::vector<uint8_t> rx = std::move(leftover);
  // Frames that came along with the head are handled at once; otherwise they would wait for the
  // client's next bytes.
  if (!cut_relay_frames(rx, on_frame)) return;
  const auto started = SteadyClock::now();
  auto last_frame = started;
  // Idle time runs from the last read that completed a frame, the Hello deadline from the
  // session's start, so a client that sends frames but does not register is still cut off.
  auto quiet = [&] {
    auto now = SteadyClock::now();
    return now - last_frame > sh.limits.idle || (!ss.registered && now - started >= sh.limits.hello_deadline);
  };
  std::vector<uint8_t> buf(64 * 1024);
  std::vector<uint8_t> out;
  while (!sh.stop->load()) {
    // Cleared before the queue is emptied, so a wake raised meanwhile survives until the wait
    // below.
    ss.queue->clear_wake();
    while (ss.queue->take_into(out, kRelayWriteBatch))
      if (s.write_all(out)) return;
    if (quiet()) return;
    // Bytes already inside the TLS layer do not make the socket readable, so has_pending is passed
    // along; waiting on the descriptor alone could stall.
    RelayWake w = relay_stream_wait(s.fd(), s.has_pending(), *ss.queue, kRelayReadTimeout);
    if (w != RelayWake::Readable) continue;
    auto r = s.read(buf.data(), buf.size());
    if (auto* e = std::get_if<IoError>(&r)) {
      if (is_timeout(*e)) continue;
      return;
    }
    size_t n = std::get<size_t>(r);
    if (n == 0) return;
    rx.insert(rx.end(), buf.begin(), buf.begin() + ptrdiff_t(n));
    framed = false;
    if (!cut_relay_frames(rx, on_frame)) return;
    if (framed) last_frame = SteadyClock::now();
  }
}

void relay_tls_server_conn(const Shared& sh, int fd, uint64_t id) {
  std::string peer = "?";
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) == 0)
    if (auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), sl)) peer = a->to_string();
  // TlsStream needs a blocking socket; the 1 s read time-out set below is what lets
  // read_request_head look at the stop flag.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  set_no_delay(fd);
  (void)set_socket_timeouts(fd, 1s, 10s);
  auto created = TlsStream::create(sh.cfg, fd, TlsStream::Role::Server);
  // create has already closed fd when it fails.
  if (std::holds_alternative<IoError>(created)) return;
  auto& stream = *std::get<std::unique_ptr<TlsStream>>(created);
  const std::string who = "relay_tls_server: conn " + std::to_string(id) + " from " + peer;

  auto head = read_request_head(stream, *sh.stop, sh.limits.head_deadline);
  if (auto* e = std::get_if<IoError>(&head)) {
    if (throttle_allows()) sh.line(who + " never entered the relay stream (" + e->text + ")");
    return;
  }
  auto& [text, leftover] = std::get<0>(head);
  auto token = find_upgrade_token(text);
  // A non-empty token is accepted whatever its text and echoed in the answer; an empty one gets
  // the page, like a missing header.
  if (token && !token->empty()) {
    sh.line(who + " entered the relay stream (101 " + *token + ")");
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " + *token + "\r\n\r\n";
    if (stream.write_all(answer)) return;
    (void)stream.set_timeouts(kRelayReadTimeout, 10s);
    ServerSession session;
    session.id = id;
    session.queue = std::make_shared<RelayFrameQueue>(kRelayQueueFrames);
    auto started = SteadyClock::now();
    // Both exits close the queue and unregister the key, so the hub does not keep a registration
    // for a finished session. The exception then goes on to the thread's handler in
    // relay_tls_server_listen.
    try {
      relay_server_session(sh, stream, std::move(leftover), session);
    } catch (...) {
      session.queue->close();
      if (session.registered) {
        auto hub = sh.hub->lock();
        hub->unregister_tcp(session.key, id);
      }
      throw;
    }
    session.queue->close();
    if (session.registered) {
      auto hub = sh.hub->lock();
      hub->unregister_tcp(session.key, id);
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - started).count();
    sh.line(who + " closed after " + std::to_string(secs) + "s");
    return;
  }
  if (throttle_allows()) sh.line(who + " was a non-upgrade request — answered the benign page");
  (void)stream.write_all(relay_benign_page());
}

void relay_tls_server_listen(std::shared_ptr<Shared> sh, int lfd, std::string local) {
  sh->line("relay_tls_server: 443 disguise listening on " + local);
  // The connection threads, reaped as new ones come and waited for when the listener stops.
  std::vector<OwnedThread> conns;
  while (!sh->stop->load()) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&from), &fl, SOCK_CLOEXEC);
    if (fd < 0) {
      // Waits for the next connection; the stop flag is looked at every 200 ms.
      pollfd p{lfd, POLLIN, 0};
      (void)::poll(&p, 1, 200);
      continue;
    }
    auto src = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), fl);
    uint64_t id = g_connection_ids.fetch_add(1) + 1;
    // Admission comes before the TLS work and the thread, so a refused connection costs neither.
    // It holds a duplicate, so fd is still closed here.
    if (!src || !sh->admission->admit(id, to_string(src->ip), fd)) {
      ::close(fd);
      continue;
    }
    // Raised before the thread starts, so the thread's decrement cannot come first and wrap the
    // counter below zero.
    sh->active->fetch_add(1);
    std::erase_if(conns, [](const OwnedThread& t) { return !t.running(); });
    try {
      conns.emplace_back("qo-relay-443-conn", [sh, fd, id](std::stop_token) {
        try {
          relay_tls_server_conn(*sh, fd, id);
        } catch (...) {
          sh->line("relay_tls_server: connection handler panicked — dropped (relay stays up)");
        }
        // Runs after the stream has closed fd, also after an exception. Admission's duplicate
        // keeps the socket open until this call erases the entry.
        sh->admission->leave(id);
        sh->active->fetch_sub(1);
      });
    } catch (...) {
      // No thread took the connection over, so its slot, count and descriptor are given back here.
      sh->admission->leave(id);
      sh->active->fetch_sub(1);
      ::close(fd);
      sh->line("relay_tls_server: conn " + std::to_string(id) + " dropped: no thread could be started");
    }
  }
  ::close(lfd);
  // Connections see the stop flag within their read timeout; one stuck in a write is let go.
  const auto deadline = SteadyClock::now() + kConnReleaseBound;
  // The bound is shared: if the first thread takes 2 of the 3 seconds, 1 is left for the others.
  for (auto& t : conns) t.release(time_left(deadline), sh->log);
}

}  // namespace

std::string relay_benign_page() {
  return "HTTP/1.1 404 Not Found\r\nServer: nginx\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(kBenignBody.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kBenignBody);
}

// Copies well-formed UTF-8 and puts U+FFFD in place of a byte that starts no valid sequence, then
// moves on by that one byte. The overlong pair C0 AF thus gives two replacements.
std::string utf8_lossy(std::string_view b) {
  std::string out;
  size_t i = 0;
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= b.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(b[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {
      // The shifted mask strips the length marker from the first byte. For C3 A9, n is 2 and the
      // mask 0x1F: 3 << 6 | 0x29 = 0xE9.
      uint32_t cp = c & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(b[i + k]) & 0x3F);
      // Smallest code point that needs n bytes, indexed by n; lower values are overlong forms.
      // Surrogates and values above 0x10FFFF are refused too.
      static const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(b.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<std::string> find_upgrade_token(std::string_view head) {
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t nl = head.find('\n', pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    // "upgrade" has seven letters, so the colon must be at index 7 and the value starts at 8;
    // "Upgrade : x" does not match. The first match wins, and an empty value comes back as an
    // empty string, not nullopt.
    if (colon == 7) {
      std::string name(line.substr(0, 7));
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (name == "upgrade") return trim(utf8_lossy(line.substr(8)));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

// The flag must be set before the join, or the listener would not end. The join also covers the
// listener's wait for its connections.
RelayTlsServerHandle::~RelayTlsServerHandle() {
  stop_->store(true);
  if (listener_.joinable()) listener_.join();
}

IoResult<std::unique_ptr<RelayTlsServerHandle>> relay_tls_server_start(const SocketAddr& bind,
                                                                       std::span<const uint8_t> cert_der,
                                                                       std::span<const uint8_t> key_der,
                                                                       RelayHubRef hub, UdpBindPtr udp, LogSink log,
                                                                       RelayTlsServerLimits limits) {
  // Done before the socket is opened, so a bad certificate or key returns with nothing to clean
  // up.
  auto cfg = relay_tls_server_config(cert_der, key_der);
  if (auto* e = std::get_if<IoError>(&cfg)) return *e;
  sockaddr_storage ss;
  socklen_t len = bind.to_sockaddr(ss);
  // Non-blocking because the listener calls accept first and polls when nothing is there; a
  // blocking accept would hide the stop flag.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return io_error_from_errno(errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    return io_error_from_errno(e);
  }
  // Reads back the bound address, which holds the real port when bind asked for port 0.
  sockaddr_storage la{};
  socklen_t ll = sizeof la;
  std::optional<SocketAddr> local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&la), &ll) == 0)
    local = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&la), ll);
  if (!local) {
    int e = errno;
    ::close(fd);
    return io_error_from_errno(e);
  }
  auto sh = std::make_shared<Shared>();
  sh->cfg = std::get<TlsConfig>(cfg);
  sh->limits = limits;
  sh->admission = std::make_unique<Admission>(limits);
  sh->hub = std::move(hub);
  sh->udp = std::move(udp);
  sh->log = std::move(log);
  sh->stop = std::make_shared<std::atomic<bool>>(false);
  sh->active = std::make_shared<std::atomic<size_t>>(0);
  std::thread listener;
  try {
    // Once the thread runs it owns fd and closes it on leaving its loop; if it cannot start, the
    // handler below closes fd.
    listener = std::thread([sh, fd, text = local->to_string()] {
      set_current_thread_name("qo-relay-443");
      relay_tls_server_listen(sh, fd, text);
    });
  } catch (const std::exception& e) {
    ::close(fd);
    return IoError{IoKind::Other, std::string("relay listener thread could not start: ") + e.what()};
  }
  return std::make_unique<RelayTlsServerHandle>(*local, sh->stop, std::move(listener), sh->active);
}

}  // namespace torvane::quenlet
