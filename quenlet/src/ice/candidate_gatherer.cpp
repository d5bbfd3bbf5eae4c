/*
 * Learns the address under which a STUN server sees a UDP socket by sending the Binding request
 * from that very socket. gather_reflexive_address hands the configured servers one by one to
 * stun_binding_query, which resolves the name, sends a single request and reads until an answer,
 * an error or the deadline; parse_stun_binding_response then undoes the XOR on the address. The
 * server list is shared by the whole process and filled on first use, unless set_stun_servers came
 * first. A query reads the socket itself and drops datagrams that don't belong to it, so it must
 * run while nobody else depends on that socket's input.
 */
#include "quenlet/src/ice/candidate_gatherer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "quenlet/src/net64.h"
#include "quenlet/src/wireguard/crypto.h"

namespace torvane::quenlet {

namespace {

// Network byte order: the bytes 0x01 0x11 give 273. The caller makes sure that two bytes are
// readable.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

const uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

std::mutex g_servers_mu;
// Empty optional means that no list was chosen yet. An empty vector is a valid choice, asks no
// server and is not replaced by the defaults.
std::optional<std::vector<std::string>> g_servers;

// A variable that is set but blank gives an empty list, not the built-in servers.
std::vector<std::string> default_servers() {
  if (const char* env = std::getenv("TORVANE_STUN_SERVERS")) {
    std::vector<std::string> out;
    std::string s(env), cur;
    // The added comma closes the last entry too, so no flush is needed after the loop: "a:1, b:2"
    // gives "a:1" and "b:2".
    for (char c : s + ",") {
      if (c == ',') {
        size_t b = cur.find_first_not_of(" \t"), e = cur.find_last_not_of(" \t");
        // An entry of blanks only has no first character to find and is skipped.
        if (b != std::string::npos) out.push_back(cur.substr(b, e - b + 1));
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }
  return {"stun.l.google.com:19302", "stun.cloudflare.com:3478"};
}

}  // namespace

StunTransactionId new_transaction_id() {
  StunTransactionId id;
  wg::random_bytes(id.data(), id.size());
  return id;
}

std::vector<uint8_t> stun_binding_request(const StunTransactionId& id) {
  // The length field in bytes 2 and 3 stays zero because the request carries no attributes after
  // its 20-byte header.
  std::vector<uint8_t> r(20, 0);
  r[1] = 0x01;
  std::memcpy(r.data() + 4, kCookie, 4);
  std::memcpy(r.data() + 8, id.data(), 12);
  return r;
}

std::string StunParseError::text() const {
  switch (kind) {
    case StunParseErrorKind::TooShort: return "TooShort";
    case StunParseErrorKind::NotAStunMessage: return "NotAStunMessage";
    case StunParseErrorKind::UnexpectedMessageType: return "UnexpectedMessageType(" + std::to_string(type) + ")";
    case StunParseErrorKind::NoMappedAddress: return "NoMappedAddress";
  }
  return "";
}

// Checks the header, then walks the attributes until the first XOR-MAPPED-ADDRESS (0x0020). Each
// length is checked before the bytes it covers are read.
std::variant<SocketAddr, StunParseError> parse_stun_binding_response(const uint8_t* d, size_t len) {
  using K = StunParseErrorKind;
  if (len < 20) return StunParseError{K::TooShort};
  if (std::memcmp(d + 4, kCookie, 4) != 0) return StunParseError{K::NotAStunMessage};
  uint16_t type = be16(d);
  if (type != 0x0101) return StunParseError{K::UnexpectedMessageType, type};
  // The length field doesn't count the header: a value of 12 makes a message of 32 bytes.
  size_t total = 20 + size_t(be16(d + 2));
  if (len < total) return StunParseError{K::TooShort};
  // Guarantees a whole attribute header for the first round of the loop; the check at the loop's
  // end does so for later rounds.
  if (total - 20 < 4) return StunParseError{K::NoMappedAddress};
  size_t h = 20;
  for (;;) {
    size_t v = h + 4;
    uint16_t atype = be16(d + h);
    size_t vlen = be16(d + h + 2);
    if (v + vlen > len) return StunParseError{K::TooShort};
    if (atype == 0x0020) {
      if (vlen < 4) return StunParseError{K::TooShort};
      // The port is XORed with the upper half of the cookie: 0x3326 on the wire is port 0x1234.
      uint16_t port = be16(d + v + 2) ^ 0x2112;
      uint8_t family = d[v + 1];
      if (family == 1) {
        if (vlen < 8) return StunParseError{K::TooShort};
        Ipv4Addr a;
        // The bytes E1 12 A6 43 decode to 192.0.2.1.
        for (int i = 0; i < 4; ++i) a.octets[i] = d[v + 4 + i] ^ kCookie[i];
        return SocketAddr::v4(a, port);
      }
      if (family == 2) {
        if (vlen < 20) return StunParseError{K::TooShort};
        Ipv6Addr a;
        // The IPv6 mask is the cookie followed by the transaction id, which lie side by side in
        // bytes 4 to 19 of the message.
        for (int i = 0; i < 16; ++i) a.bytes[i] = d[v + 4 + i] ^ d[4 + i];
        return SocketAddr::v6(a, port);
      }
      return StunParseError{K::NoMappedAddress};
    }
    // Values are padded to a multiple of four, so a length of 5 moves on by 8. The offset grows by
    // at least 4 each round, which ends the loop.
    h = v + ((vlen + 3) & ~size_t(3));
    if (h + 4 > total) return StunParseError{K::NoMappedAddress};
  }
}

bool is_stun_binding_success(const uint8_t* d, size_t len) {
  return len >= 20 && d[0] == 0x01 && d[1] == 0x01 && std::memcmp(d + 4, kCookie, 4) == 0;
}

StunTransactionId stun_transaction_id(const uint8_t* d) {
  StunTransactionId id;
  std::memcpy(id.data(), d + 8, 12);
  return id;
}

std::string GatherError::text() const {
  switch (kind) {
    case Kind::Io: return "candidate_gatherer: io error: " + io;
    case Kind::Stun: return "candidate_gatherer: " + stun.text();
    case Kind::Timeout: return "candidate_gatherer: no response from STUN server (timeout)";
  }
  return "";
}

Result<std::vector<SocketAddr>> resolve_host_port(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // Brackets keep the colons of an IPv6 address apart from the port: "[2001:db8::1]:3478" gives
    // "2001:db8::1" and "3478".
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') {
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return fail("invalid socket address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing an address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(gai_strerror(rc));
  std::vector<SocketAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next)
    if (auto a = SocketAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen)) out.push_back(*a);
  ::freeaddrinfo(res);
  return out;
}

std::variant<SocketAddr, GatherError> stun_binding_query(const UdpSocket& sock, const std::string& server,
                                                         std::chrono::nanoseconds timeout) {
  using K = GatherError::Kind;
  auto resolved = resolve_host_port(server);
  if (!resolved) return GatherError{K::Io, resolved.error()};
  const std::vector<SocketAddr>& addrs = *resolved;
  if (addrs.empty()) return GatherError{K::Io, "stun_server resolved to no address"};
  // The first IPv4 address wins; without one, the resolver's first choice stays.
  SocketAddr chosen = addrs.front();
  for (const auto& a : addrs)
    if (a.is_v4()) {
      chosen = a;
      break;
    }
  // The server's address and a reply's source both pass through nat64_sockaddr, so they are
  // compared in the same form.
  SocketAddr expected = nat64_sockaddr(chosen);
  StunTransactionId id = new_transaction_id();
  auto req = stun_binding_request(id);
  SocketAddr target = nat64_active() ? nat64_map_target(chosen) : chosen;
  if (!sock.send_to(req.data(), req.size(), target)) return GatherError{K::Io, os_error_text(errno)};

  // Fixed once, so stray datagrams and interrupted reads can't prolong the wait; each round sets
  // the socket timeout to what is left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t buf[512];
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return GatherError{K::Timeout, {}};
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    // A zero SO_RCVTIMEO would mean waiting without limit, so a rest below one microsecond is
    // rounded up.
    if (us < 1) us = 1;
    timeval tv{time_t(us / 1000000), suseconds_t(us % 1000000)};
    if (::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      return GatherError{K::Io, os_error_text(errno)};
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ssize_t n = ::recvfrom(sock.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0) {
      int e = errno;
      // A refused or reset port ends the query at once, without using up the rest of the time, and
      // is reported as a timeout.
      if (e == ECONNREFUSED || e == ECONNRESET || e == EAGAIN || e == ETIMEDOUT) return GatherError{K::Timeout, {}};
      if (e == EINTR) continue;
      return GatherError{K::Io, os_error_text(e)};
    }
    auto from = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), sl);
    if (!from || !(nat64_sockaddr(*from) == expected)) continue;
    // Only the answer to this query counts; anything else from the server is left unread.
    if (n >= 20 && std::memcmp(buf + 8, id.data(), 12) != 0) continue;
    // A datagram from the server shorter than 20 bytes has no id to compare; it gets here and ends
    // the query as TooShort.
    auto parsed = parse_stun_binding_response(buf, size_t(n));
    if (auto* a = std::get_if<SocketAddr>(&parsed)) return *a;
    GatherError g{K::Stun, {}};
    g.stun = std::get<StunParseError>(parsed);
    return g;
  }
}

// Returns a copy, so callers can go through slow queries without holding the lock.
std::vector<std::string> stun_servers() {
  std::lock_guard lk(g_servers_mu);
  if (!g_servers) g_servers = default_servers();
  return *g_servers;
}

void set_stun_servers(std::vector<std::string> servers) {
  std::lock_guard lk(g_servers_mu);
  g_servers = std::move(servers);
}

std::optional<SocketAddr> gather_reflexive_address(const UdpSocket& sock, const LogSink& log) {
  for (const auto& server : stun_servers()) {
    // The call blocks: two silent servers cost about 3 s, plus the time for resolving their names.
    auto r = stun_binding_query(sock, server, std::chrono::milliseconds(1500));
    if (auto* a = std::get_if<SocketAddr>(&r)) return *a;
    if (log) log("data_plane: stun " + server + " failed: " + std::get<GatherError>(r).text());
  }
  return std::nullopt;
}

}  // namespace torvane::quenlet
