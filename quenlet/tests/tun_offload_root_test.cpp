// Super-packets through our data plane and wireguard-go (no offloads of its own, so the
// system behind it checks every checksum): a UDP super-packet put on our adapter arrives as
// datagrams of the segment size, and bulk TCP both ways (IPv4, IPv6) arrives byte for byte.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/unique_fd.h"
#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/src/tun/platform/tun_offload.h"
#include "quenlet/tests/support/packet_builder.h"
#include "quenlet/tests/support/plane_and_go.h"

namespace torvane::quenlet::testing {
namespace {

using namespace std::chrono_literals;
using platform::OffloadHeader;

// Sends one UDP super-packet and then bulk TCP through a tunnel between two network namespaces,
// and compares what arrives with a repeating byte pattern. The fixture builds the pair of tunnel
// ends for each test and proves the path with a ping before the body runs. The tests open sockets
// inside one namespace or the other and drive them from the test's own threads. The pattern
// repeats after 251 bytes, a prime, so data shifted by a whole segment or by a power of two does
// not match it.
uint8_t pattern(size_t i) { return uint8_t(i % 251); }

class TunOffloadRoot : public ::testing::Test {
 protected:
  // Both the skip and the failing ping assertion end the set-up early, and gtest then leaves out
  // the test body, so the bodies may use pg_ without checking it.
  void SetUp() override {
    if (!can_make_namespaces() || !have_program("wireguard-go") || !have_program("wg"))
      GTEST_SKIP() << "needs root, ip, wireguard-go, wg";
    set_stun_servers({});
    pg_.emplace("q");
    pg_->ours.dp->set_peers({pg_->peer()}, 1);
    // ping returns 0 when at least one reply came, so one packet lost while the tunnel is starting
    // does not fail the set-up.
    ASSERT_EQ(pg_->ns.run_a("ping -c 2 -i 0.2 -W 2 100.64.0.20"), 0);
  }
  // Optional so that nothing is built before the skip checks have passed; a skipped test leaves it
  // empty.
  std::optional<PlaneAndGo> pg_;
};

// A socket of `family` made in `ns` (it stays there).
UniqueFd socket_in(const std::string& ns, int family, int type) {
  int fd = -1;
  // A socket belongs to the namespace of the thread that creates it, so just the creation runs
  // there. Binding, connecting and reading can then be done from the test's thread.
  in_netns(ns, [&] { fd = ::socket(family, type | SOCK_CLOEXEC, 0); });
  UniqueFd f(fd);
  // Ten seconds each way, which also bounds accept and connect: a lost packet gives a failed call
  // and not a test that hangs.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return f;
}

// A colon in the text selects IPv6. The storage is large enough for both families, so `len`
// returns the size of the one filled in, which bind and connect need.
sockaddr_storage address(const std::string& ip, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  return ss;
}

TEST_F(TunOffloadRoot, UdpSuperPacketLeavesAsSegmentSizedDatagrams) {
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {{"100.64.0.1", "100.64.0.20"}, {PlaneAndGo::kOurUla, PlaneAndGo::kTheirUla}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    const bool v6 = std::string(c.to).find(':') != std::string::npos;
    const int family = v6 ? AF_INET6 : AF_INET;
    UniqueFd rx = socket_in(pg_->ns.b(), family, SOCK_DGRAM);
    socklen_t alen;
    auto bind_to = address(c.to, 7000, alen);
    ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr*>(&bind_to), alen), 0);

    // 9 segments of 1000 bytes and one of 333, checksum left to the offload.
    const size_t seg = 1000, payload = 9 * seg + 333;
    L4 l{17, 6000, 7000, 0, 8};
    auto pkt = v6 ? ipv6_packet(c.from, c.to, l) : ipv4_packet(c.from, c.to, l);
    // Offset of the UDP header: 40 bytes of IPv6 header, or 20 of IPv4 without options.
    const size_t l4 = v6 ? 40 : 20;
    for (size_t i = 0; i < payload; ++i) pkt.push_back(pattern(i));
    // The IPv6 length field leaves out its own 40-byte header and the IPv4 one counts all: 9341
    // against 9361 for the 9333 payload bytes.
    if (v6) {
      put16(&pkt[4], uint16_t(pkt.size() - 40));
    } else {
      put16(&pkt[2], uint16_t(pkt.size()));
      put16(&pkt[10], ref_ip_residue(pkt));
    }
    put16(&pkt[l4 + 4], uint16_t(pkt.size() - l4));
    // The pseudo-header is both addresses, a zero, the protocol and the UDP length, here 9341 or
    // 0x247D. IPv6 defines wider fields, but their upper bytes are zero and do not change the sum.
    std::vector<uint8_t> pseudo(pkt.begin() + (v6 ? 8 : 12), pkt.begin() + (v6 ? 40 : 20));
    pseudo.insert(pseudo.end(), {0, 17, uint8_t((pkt.size() - l4) >> 8), uint8_t(pkt.size() - l4)});
    // For offload the field holds the folded pseudo-header sum without the final complement,
    // because whoever completes it sums the datagram with this field included and complements the
    // result.
    put16(&pkt[l4 + 6], uint16_t(~ref_checksum_fold(ref_checksum_add(0, pseudo))));

    // Put on our adapter as the system's own stack would hand it over.
    UniqueFd tx = socket_in(pg_->ns.a(), AF_PACKET, SOCK_RAW);  // no link header on the adapter
    // With this option the kernel takes the first bytes of each frame as the offload header.
    // Without it they would be sent as part of the packet.
    int on = 1;
    ASSERT_EQ(::setsockopt(tx.get(), SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on), 0);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(v6 ? ETH_P_IPV6 : ETH_P_IP);
    // Interface indexes are counted per namespace, so the name has to be looked up inside it; 0
    // means there is no such device.
    in_netns(pg_->ns.a(), [&] { ll.sll_ifindex = int(::if_nametoindex(pg_->ours.dev.c_str())); });
    ASSERT_GT(ll.sll_ifindex, 0);
    // For IPv4 this says headers of 28 bytes, segments of 1000, and a checksum summed from byte 20
    // and stored 6 bytes further on; for IPv6 the headers are 48 and the start is 40.
    OffloadHeader h{
        OffloadHeader::kNeedsCsum, OffloadHeader::kGsoUdpL4, uint16_t(l4 + 8), uint16_t(seg), uint16_t(l4), 6};
    std::vector<uint8_t> frame(platform::kOffloadHeaderLen);
    h.encode(frame.data());
    frame.insert(frame.end(), pkt.begin(), pkt.end());
    ASSERT_EQ(::sendto(tx.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll),
              ssize_t(frame.size()))
        << std::strerror(errno);

    // Runs on across datagrams, so a lost, repeated or reordered one shows as wrong bytes. The
    // buffer would hold the whole payload, so a super-packet that was never cut fails the size
    // check with 9333.
    size_t offset = 0;
    for (int i = 0; i < 10; ++i) {
      std::vector<uint8_t> d(65536);
      ssize_t n = ::recv(rx.get(), d.data(), d.size(), 0);
      ASSERT_EQ(n, ssize_t(i < 9 ? seg : 333)) << "datagram " << i;
      for (ssize_t k = 0; k < n; ++k) ASSERT_EQ(d[size_t(k)], pattern(offset + size_t(k))) << "datagram " << i;
      offset += size_t(n);
    }
  }
}

// `bytes` of the pattern over TCP from `from_ns` to a listener at `to`:7100 in `to_ns`.
void bulk_tcp(const std::string& from_ns, const std::string& to_ns, const std::string& to, size_t bytes) {
  const int family = to.find(':') == std::string::npos ? AF_INET : AF_INET6;
  UniqueFd listener = socket_in(to_ns, family, SOCK_STREAM);
  socklen_t alen;
  auto addr = address(to, 7100, alen);
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), alen), 0) << std::strerror(errno);
  // Listening comes before connect so that the kernel can finish the handshake from the backlog;
  // one thread can then connect first and accept afterwards.
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  UniqueFd client = socket_in(from_ns, family, SOCK_STREAM);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), alen), 0) << std::strerror(errno);
  UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn.valid());
  timeval tv{10, 0};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Sending needs its own thread: the data is larger than the socket buffers are expected to hold,
  // and send would block with nobody reading.
  std::thread sender([&] {
    std::vector<uint8_t> buf(256 * 1024);
    for (size_t off = 0; off < bytes;) {
      size_t n = std::min(buf.size(), bytes - off);
      for (size_t i = 0; i < n; ++i) buf[i] = pattern(off + i);
      // MSG_NOSIGNAL turns a broken connection into an error return, where SIGPIPE would end the
      // whole test program. A short send is fine, as the next round fills the buffer from the new
      // offset.
      ssize_t w = ::send(client.get(), buf.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += size_t(w);
    }
    ::shutdown(client.get(), SHUT_WR);
  });
  std::vector<uint8_t> buf(256 * 1024);
  size_t got = 0, bad_at = SIZE_MAX;
  for (;;) {
    ssize_t n = ::recv(conn.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    // Comparing stops at the first wrong byte but reading goes on, so the sender can finish and
    // `got` still counts the full stream.
    for (ssize_t i = 0; i < n && bad_at == SIZE_MAX; ++i)
      if (buf[size_t(i)] != pattern(got + size_t(i))) bad_at = got + size_t(i);
    got += size_t(n);
  }
  sender.join();
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(bad_at, SIZE_MAX) << "first wrong byte";
}

TEST_F(TunOffloadRoot, BulkTcpArrivesIntactBothWays) {
  const auto& ns = pg_->ns;
  struct Case {
    const char* name;
    std::string from, to, to_addr;
  } cases[] = {
      {"ours to wireguard-go, IPv4", ns.a(), ns.b(), "100.64.0.20"},
      {"wireguard-go to ours, IPv4", ns.b(), ns.a(), "100.64.0.1"},
      {"ours to wireguard-go, IPv6", ns.a(), ns.b(), PlaneAndGo::kTheirUla},
      {"wireguard-go to ours, IPv6", ns.b(), ns.a(), PlaneAndGo::kOurUla},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 8 << 20 is 8388608 bytes, or 32 full sender buffers.
    bulk_tcp(c.from, c.to, c.to_addr, 8 << 20);
  }
}

}  // namespace
}  // namespace torvane::quenlet::testing
