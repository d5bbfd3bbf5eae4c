/*
 * Keeps one relay session alive from a thread of its own. relay_tcp443_start builds the TLS
 * configuration, the outgoing queue and the handle, then runs a loop that dials, writes the hello,
 * pumps frames until the session ends, and sleeps before the next dial. A dial goes through name
 * lookup, TCP connect, TLS and the HTTP upgrade, and any step's error ends that attempt. Queue,
 * stop flag and connected flag are shared pointers held by both thread and handle, so they stay
 * valid whichever ends first.
 */
#include "quenlet/src/wireguard/relay/relay_tcp443.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <iostream>
#include <thread>

#include "quenlet/src/wireguard/relay/relay_frames.h"

namespace torvane::quenlet {

using namespace std::chrono_literals;

namespace {

std::string lower(std::string s) {
  // The cast matters: tolower on a negative char is undefined.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

IoResult<std::vector<SocketAddr>> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  // Without a socket type the lookup may list the same address once per type; no family is set, so
  // IPv4 and IPv6 addresses both come back.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string p = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return IoError{IoKind::NotFound, "relay domain did not resolve"};
    return IoError{IoKind::Other, ::gai_strerror(rc)};
  }
  std::vector<SocketAddr> out;
  for (addrinfo* a = res; a; a = a->ai_next)
    if (auto s = SocketAddr::from_sockaddr(a->ai_addr, a->ai_addrlen)) out.push_back(*s);
  ::freeaddrinfo(res);
  // A successful result thus holds at least one address, which relay_tcp443_dial relies on when it
  // dereferences its last error.
  if (out.empty()) return IoError{IoKind::NotFound, "relay domain did not resolve"};
  return out;
}

// Accepts IP literals as they are; other names need 1 to 253 characters and labels of at most 63.
// "a..b" fails at the second dot because the label count is still 0, while one trailing dot
// passes.
bool valid_server_name(const std::string& h) {
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1) return true;
  if (h.empty() || h.size() > 253) return false;
  size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (!label) return false;
      label = 0;
      continue;
    }
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') || ++label > 63) return false;
  }
  return true;
}

void relay_tcp443_thread(std::string host, uint16_t port, std::string path, TlsConfig cfg, RelayFrameQueuePtr queue,
                         std::vector<uint8_t> hello, RelayFrameHandler handler, LogSink log,
                         std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> connected) {
  auto delay = std::chrono::milliseconds(1s);
  DialFailureLog failures;
  while (!stop->load()) {
    auto dial = relay_tcp443_dial(cfg, host, port, path);
    if (auto* e = std::get_if<IoError>(&dial)) {
      if (auto line = failures.failure(host, port, e->text, DialFailureLog::Clock::now()); line && log) log(*line);
    } else {
      RelayDial& d = std::get<RelayDial>(dial);
      // The stop flag may have been raised during the dial; leaving here drops the new stream
      // unused.
      if (stop->load()) break;
      // Frames queued for an earlier session are dropped. The hello goes straight to the stream,
      // so it precedes whatever is queued from now on.
      queue->clear();
      (void)d.stream->write_all(hello);
      connected->store(true);
      if (log) log("relay_tcp443: session established with " + host + ":" + std::to_string(port) + " (pin verified)");
      auto started = std::chrono::steady_clock::now();
      // An exception that left the thread function would terminate the process, so one from the
      // handler costs just this session.
      try {
        relay_tcp443_pump(*d.stream, std::move(d.leftover), *queue, *stop,
                          [&](std::vector<uint8_t> f) { handler(f, *queue); });
      } catch (...) {
        std::cerr << "relay_tcp443: frame handler panicked — dropping connection, reconnecting\n";
      }
      connected->store(false);
      d.stream.reset();
      // Only a session that lasted a minute resets the delay; a relay that accepts and soon drops
      // connections keeps facing growing pauses. The next sleep then uses 1 s, and the one after
      // it 2 s.
      if (std::chrono::steady_clock::now() - started >= 60s) delay = 1s;
    }
    if (stop->load()) break;
    if (sleep_unless_stopped(relay_backoff_jitter(delay), *stop)) break;
    delay = relay_backoff_double(delay);
  }
  connected->store(false);
}

}  // namespace

std::optional<std::string> DialFailureLog::failure(const std::string& host, uint16_t port, const std::string& error,
                                                   Clock::time_point now) {
  // Failures at 0, 20, 40 and 61 s give two lines: the first at once, the second at 61 s ending in
  // "(2 more since last log)".
  if (last_ && now - *last_ < 60s) {
    if (suppressed_ < UINT32_MAX) ++suppressed_;
    return std::nullopt;
  }
  std::string low = lower(error);
  // The kind of failure is judged from the error text alone, so rewording the TLS layer's messages
  // can change which line is logged.
  bool pin = low.find("fingerprint") != std::string::npos || low.find("certificate") != std::string::npos;
  std::string suffix = suppressed_ ? " (" + std::to_string(suppressed_) + " more since last log)" : "";
  std::string where = host + ":" + std::to_string(port);
  last_ = now;
  suppressed_ = 0;
  if (pin)
    return "relay_tcp443: PIN MISMATCH dialing " + where +
           " — the endpoint presented another certificate; not our relay device (" + error + ")" + suffix;
  return "relay_tcp443: dial to " + where + " failed (" + error + ")" + suffix;
}

std::chrono::milliseconds relay_backoff_double(std::chrono::milliseconds d) {
  // The cap turns 16 s into 30 s rather than 32 s, and 30 s stays 30 s.
  return std::min(d * 2, std::chrono::milliseconds(30s));
}

std::chrono::milliseconds relay_backoff_jitter(std::chrono::milliseconds d) {
  uint32_t r = 0;
  // Without random bytes the delay simply gets no jitter.
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = 0;
  return d + std::chrono::milliseconds(r % 1000);
}

// Checks the flag before each slice and once more at the end: 250 ms becomes 100, 100 and 50 ms. A
// zero delay just returns the flag.
bool sleep_unless_stopped(std::chrono::milliseconds delay, const std::atomic<bool>& stop) {
  auto left = delay;
  while (left > 0ms) {
    if (stop.load()) return true;
    auto slice = std::min(left, std::chrono::milliseconds(100));
    std::this_thread::sleep_for(slice);
    left -= slice;
  }
  return stop.load();
}

IoResult<RelayDial> relay_tcp443_dial(const TlsConfig& cfg, const std::string& host, uint16_t port,
                                      const std::string& path) {
  auto addrs = resolve(host, port);
  if (auto* e = std::get_if<IoError>(&addrs)) return *e;
  std::optional<IoError> last;
  int fd = -1;
  // Addresses are tried in lookup order and the first that connects is used; if none does, the
  // caller gets the error of the last one.
  for (const auto& a : std::get<std::vector<SocketAddr>>(addrs)) {
    auto c = tcp_connect(a, 10s);
    if (auto* e = std::get_if<IoError>(&c)) {
      last = *e;
      continue;
    }
    fd = std::get<int>(c);
    break;
  }
  if (fd < 0) return *last;
  set_no_delay(fd);
  // These longer time-outs cover the TLS set-up and the upgrade exchange; the short read time-out
  // is set once the relay has answered.
  if (auto e = set_socket_timeouts(fd, 10s, 10s)) {
    ::close(fd);
    return *e;
  }
  if (!valid_server_name(host)) {
    ::close(fd);
    return IoError{IoKind::InvalidInput, "invalid relay domain for SNI"};
  }
  // Error returns above close fd themselves; from this call on it is in the hands of the
  // TlsStream.
  auto created = TlsStream::create(cfg, fd, TlsStream::Role::Client, host);
  if (auto* e = std::get_if<IoError>(&created)) return *e;
  RelayDial d;
  d.stream = std::move(std::get<std::unique_ptr<TlsStream>>(created));
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nConnection: Upgrade\r\nUpgrade: qo-relay\r\n\r\n";
  if (auto e = d.stream->write_all(req)) return *e;
  auto ans = read_upgrade_response(*d.stream);
  if (auto* e = std::get_if<IoError>(&ans)) return *e;
  auto& [ok, leftover] = std::get<0>(ans);
  if (!ok) return IoError{IoKind::ConnectionRefused, "relay did not answer 101 Upgrade"};
  // The pump needs short reads so that it gets back to its outgoing queue and the stop flag.
  if (auto e = d.stream->set_timeouts(kRelayReadTimeout, 10s)) return *e;
  d.leftover = std::move(leftover);
  return d;
}

void relay_tcp443_pump(TlsStream& stream, std::vector<uint8_t> leftover, RelayFrameQueue& outgoing,
                       const std::atomic<bool>& stop, const std::function<void(std::vector<uint8_t>)>& on_frame) {
  std::vector<uint8_t> rx = std::move(leftover);
  // The leftover bytes have already been taken off the stream, so no poll would announce them;
  // frames in them must be cut before the first wait.
  if (!cut_relay_frames(rx, on_frame)) return;
  std::vector<uint8_t> buf(64 * 1024);
  std::vector<uint8_t> out;
  while (!stop.load()) {
    // Clearing comes before draining: a frame pushed after the drain finds the queue empty and
    // raises the descriptor again. In the reverse order its signal could be wiped and the frame
    // would wait for the time-out.
    outgoing.clear_wake();
    while (outgoing.take_into(out, kRelayWriteBatch))
      if (stream.write_all(out)) return;
    // Queued frames leave at once instead of after the read's time-out.
    RelayWake w = relay_stream_wait(stream.fd(), stream.has_pending(), outgoing, kRelayReadTimeout);
    if (w != RelayWake::Readable) continue;
    auto r = stream.read(buf.data(), buf.size());
    if (auto* e = std::get_if<IoError>(&r)) {
      // A readable socket may hold only part of a TLS record, so a read that times out does not
      // end the session.
      if (is_timeout(*e)) continue;
      return;
    }
    size_t n = std::get<size_t>(r);
    if (n == 0) return;
    // Bytes are appended to rx because a frame may be spread over several reads.
    rx.insert(rx.end(), buf.begin(), buf.begin() + ptrdiff_t(n));
    if (!cut_relay_frames(rx, on_frame)) return;
  }
}

IoResult<RelayTcp443HandlePtr> relay_tcp443_start(const std::string& host, uint16_t port, const std::string& path,
                                                  const CertFp& pin, std::vector<uint8_t> hello,
                                                  RelayFrameHandler handler, LogSink log) {
  auto cfg = relay_tls_client_config(pin);
  if (auto* e = std::get_if<IoError>(&cfg)) return *e;
  auto queue = std::make_shared<RelayFrameQueue>(kRelayQueueFrames);
  auto h = std::make_shared<RelayTcp443Handle>(queue, host + ":" + std::to_string(port), pin);
  try {
    // The thread captures the queue and both flags but not the handle; holding the handle would
    // keep its last reference alive and its destructor would never stop the thread.
    h->hold_thread(OwnedThread("", [host, port, path, tls = std::get<TlsConfig>(cfg), queue, hello = std::move(hello),
                                    handler = std::move(handler), log = std::move(log), stop = h->stop_flag(),
                                    connected = h->connected_flag()](std::stop_token token) mutable {
      // Turns a stop request on the thread into the flag that the loop, the sleep and the pump
      // check; if the request came first, the callback runs right here.
      std::stop_callback on_stop(token, [stop] { stop->store(true); });
      relay_tcp443_thread(host, port, path, std::move(tls), queue, std::move(hello), std::move(handler), std::move(log),
                          stop, connected);
    }));
  } catch (const std::exception& e) {
    return IoError{IoKind::Other, std::string("relay client thread could not start: ") + e.what()};
  }
  return h;
}

}  // namespace torvane::quenlet
