// UDP flows of the exit NAT: one connected socket per conversation, its answers read on a flow
// thread.
#include <sys/socket.h>

#include <cerrno>

#include "quenlet/src/usernat/usernat_state.h"

namespace torvane::quenlet::usernat {

using namespace std::chrono_literals;

void udp_flow_reader(const EventQueuePtr& events, const std::shared_ptr<std::atomic<bool>>& stop,
                     const std::shared_ptr<UdpSocket>& sock, const FlowKey& key) {
  constexpr size_t kRead = 65535;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kRead]);  // uninitialised, like the TCP reader's
  while (!stop->load()) {
    ssize_t n = ::recv(sock->fd(), buf.get(), kRead, 0);
    if (n < 0) {
      // The half-second receive timeout lands here too, so a quiet socket still gets its stop flag
      // checked.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    // A shut-down socket also reads as 0; end() sets the flag before the shutdown, so the loop
    // condition then ends the thread. Empty datagrams are not passed on.
    if (n == 0) continue;
    if (!events->send(FlowEvent{FlowEvent::UdpAnswer, key, FlowBytes(buf.get(), buf.get() + n)})) break;
  }
}

void udp_rule(UsernatState& st, std::span<const uint8_t> pkt, const PeerPacket& pp, Clock::time_point now) {
  auto dg = parse_udp(pkt, pp);
  if (!dg) return;
  std::vector<uint8_t> payload(dg->payload.begin(), dg->payload.end());
  if (dg->dst_port == 53) clamp_dns_edns_payload(payload);
  FlowKey key{sock_of(pp.src, dg->src_port), sock_of(pp.dst, dg->dst_port), Transport::Udp};
  auto it = st.udp.find(key);
  if (it == st.udp.end()) {
    if (!may_open(st, pp.src, pp.dst, 1, now)) return;
    st.line("usernat: UDP flow " + key.src.to_string() + " -> " + key.dst.to_string());
    const bool v4 = key.dst.is_v4();
    int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    auto sock = std::make_shared<UdpSocket>(fd);
    SocketAddr any = v4 ? SocketAddr::v4(Ipv4Addr{}, 0) : SocketAddr::v6(Ipv6Addr{}, 0);
    sockaddr_storage ss{};
    socklen_t len = any.to_sockaddr(ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    len = key.dst.to_sockaddr(ss);
    // Connecting makes the kernel deliver only datagrams that come from key.dst.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    timeval tv{0, 500000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The lambda holds its own references, so the socket outlives the map entry while the reader
    // runs.
    if (!st.threads->start([ev = st.events, stop, sock, key] { udp_flow_reader(ev, stop, sock, key); })) {
      ++st.refused;
      st.line("usernat: no thread for UDP flow " + key.src.to_string() + " -> " + key.dst.to_string() +
              " — flow dropped");
      return;
    }
    // Counted only once the reader runs, so the early returns above leave nothing to undo.
    count_open(st, pp.src);
    it = st.udp.emplace(key, UdpFlow{sock, stop, now}).first;
  }
  it->second.last = now;
  (void)::send(it->second.sock->fd(), payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void udp_answer(UsernatState& st, const FlowEvent& e, Clock::time_point now) {
  // An answer may arrive after its flow was retired; it is still sent, but reopens nothing.
  if (auto it = st.udp.find(e.key); it != st.udp.end()) it->second.last = now;
  if (auto p = build_udp_answer(e.key, e.data)) st.reply.send(std::move(*p));
}

void retire_idle_udp(UsernatState& st, Clock::time_point now) {
  size_t n = 0;
  for (auto it = st.udp.begin(); it != st.udp.end();) {
    if (now - it->second.last >= 60s) {
      it->second.end();
      // Must precede the erase, which invalidates it->first.
      count_close(st, it->first.src.ip);
      it = st.udp.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  if (n) st.line("usernat: retired " + std::to_string(n) + " idle UDP flow(s)");
}

void drop_all_udp(UsernatState& st) {
  // Clearing alone would leave the readers running on their own references.
  for (auto& [k, f] : st.udp) f.end();
  st.udp.clear();
}

}  // namespace torvane::quenlet::usernat
