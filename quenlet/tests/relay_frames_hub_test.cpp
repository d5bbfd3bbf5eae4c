// Relay frames (building, parsing, cutting a stream), the wake-up of a stream's thread by its
// queue, and the relay hub's admission, forwarding, allowlist replacement and expiry.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "quenlet/src/wireguard/relay/relay_frames.h"
#include "quenlet/src/wireguard/relay/relay_hub.h"
#include "quenlet/src/wireguard/relay/relay_queue.h"

namespace torvane::quenlet {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

RelayKey relay_key(uint8_t b) {
  RelayKey k;
  k.fill(b);
  return k;
}

Bytes header(uint8_t type, uint32_t len) {
  return {type, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
}

TEST(RelayFrames, ParseKeyedAndHelloShapes) {
  Bytes dg = {1, 2, 3};
  Bytes d = build_deliver_frame(relay_key(7), dg);
  ASSERT_EQ(d.size(), 40u);
  auto p = parse_deliver_frame(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key, relay_key(7));
  EXPECT_EQ(Bytes(p->datagram.begin(), p->datagram.end()), dg);
  EXPECT_FALSE(parse_send_frame(d));  // wrong type

  struct Case {
    const char* name;
    Bytes frame;
    bool deliver;
  };
  Bytes short_len = d;
  short_len[4] -= 1;  // length field one less than the frame minus 5
  Bytes empty_dg = build_deliver_frame(relay_key(1), {});
  Bytes under32 = header(kFrameDeliver, 31);
  under32.resize(36);
  const Case cases[] = {
      {"length one short", short_len, false},
      {"empty datagram", empty_dg, true},
      {"key shorter than 32", under32, false},
      {"header only", header(kFrameDeliver, 0), false},
      {"four bytes", Bytes{kFrameDeliver, 0, 0, 0}, false},
      {"nothing", Bytes{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_deliver_frame(c.frame).has_value(), c.deliver) << c.name;

  Bytes hello = build_hello_frame(relay_key(9));
  ASSERT_EQ(hello.size(), 37u);
  EXPECT_EQ(parse_hello_frame(hello), relay_key(9));
  Bytes long_hello = hello;
  long_hello.push_back(0);
  EXPECT_FALSE(parse_hello_frame(long_hello));
  Bytes bad_len = hello;
  bad_len[4] = 33;
  EXPECT_FALSE(parse_hello_frame(bad_len));
}

TEST(RelayFrames, CuttingAStream) {
  std::vector<Bytes> got;
  auto on = [&](Bytes f) { got.push_back(std::move(f)); };

  // Two frames and part of a third: two calls, the rest waits.
  Bytes a = build_send_frame(relay_key(1), Bytes(10, 0xaa)), b = build_hello_frame(relay_key(2)),
        c = build_send_frame(relay_key(3), Bytes(100, 1));
  Bytes buf = a;
  buf.insert(buf.end(), b.begin(), b.end());
  buf.insert(buf.end(), c.begin(), c.begin() + 50);
  EXPECT_TRUE(cut_relay_frames(buf, on));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  EXPECT_EQ(buf.size(), 50u);
  buf.insert(buf.end(), c.begin() + 50, c.end());
  EXPECT_TRUE(cut_relay_frames(buf, on));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], c);
  EXPECT_TRUE(buf.empty());

  // The largest payload is accepted; one more byte breaks the stream.
  got.clear();
  Bytes max = header(kFrameSend, 65536);
  max.resize(5 + 65536);
  EXPECT_TRUE(cut_relay_frames(max, on));
  EXPECT_EQ(got.size(), 1u);
  Bytes over = header(kFrameSend, 65537);
  EXPECT_FALSE(cut_relay_frames(over, on));
  Bytes huge = header(kFrameSend, 0xffffffff);
  EXPECT_FALSE(cut_relay_frames(huge, on));
  EXPECT_EQ(got.size(), 1u);

  // Unknown types pass through whole; a bare header of four bytes waits.
  got.clear();
  Bytes odd = header(0x10, 0);
  EXPECT_TRUE(cut_relay_frames(odd, on));
  EXPECT_EQ(got.size(), 1u);
  Bytes four = {kFrameSend, 0, 0, 0};
  EXPECT_TRUE(cut_relay_frames(four, on));
  EXPECT_EQ(four.size(), 4u);
}

// A bound UDP socket on loopback that reads what the hub sends.
struct UdpPeer {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SocketAddr addr;
  UdpPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    addr = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&a), l);
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { ::close(fd); }
  Bytes recv() {
    Bytes b(70000);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
};

struct HubFixture {
  RelayHub hub;
  RelayFrameQueuePtr local = std::make_shared<RelayFrameQueue>(4);
  HubInstant t0 = HubInstant(1000s);
  // own: 1, 2 (relay device 9 is own too); grant: device 1 may reach peers 5 and 6.
  HubFixture() {
    hub.attach_local(relay_key(9), local);
    RelayAllowlist l;
    l.own = {relay_key(1), relay_key(2), relay_key(9)};
    l.grants[relay_key(1)] = {relay_key(5), relay_key(6)};
    EXPECT_TRUE(hub.replace_allowlist(l));
    EXPECT_FALSE(hub.replace_allowlist(l));
  }
  static RelayFrameQueuePtr queue() { return std::make_shared<RelayFrameQueue>(8); }
};

// A stream's thread waits on its socket and its queue at once. The waits that must end early use
// a 60 s time-out, so a lost wake-up fails the test instead of passing late.
TEST(RelayQueue, WakesTheStreamThread) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  RelayFrameQueue q(4);
  EXPECT_EQ(relay_stream_wait(sp[0], false, q, 0ms), RelayWake::TimedOut);
  EXPECT_EQ(relay_stream_wait(sp[0], true, q, 60s), RelayWake::Readable);  // the TLS layer holds bytes

  // A frame pushed by another thread while the taker waits.
  std::thread pusher([&] {
    std::this_thread::sleep_for(20ms);
    q.try_push({1});
  });
  EXPECT_EQ(relay_stream_wait(sp[0], false, q, 60s), RelayWake::Queued);
  pusher.join();
  // Cleared and taken: quiet again; a second frame into the emptied queue wakes it again.
  q.try_push({2});
  q.clear_wake();
  while (q.try_pop()) {
  }
  EXPECT_EQ(relay_stream_wait(sp[0], false, q, 0ms), RelayWake::TimedOut);
  q.try_push({3});
  EXPECT_EQ(relay_stream_wait(sp[0], false, q, 60s), RelayWake::Queued);
  q.clear_wake();
  q.try_pop();

  // Bytes on the socket come first; closing the queue wakes the taker too.
  ASSERT_EQ(::write(sp[1], "x", 1), 1);
  EXPECT_EQ(relay_stream_wait(sp[0], false, q, 60s), RelayWake::Readable);
  char c;
  ASSERT_EQ(::read(sp[0], &c, 1), 1);
  q.close();
  EXPECT_EQ(relay_stream_wait(sp[0], false, q, 60s), RelayWake::Queued);
  ::close(sp[0]);
  ::close(sp[1]);
}

// Queued frames are taken whole and in order into one buffer, up to the first frame that reaches
// the limit; the rest waits for the next take.
TEST(RelayQueue, TakesWholeFramesIntoOneWrite) {
  RelayFrameQueue q(8);
  Bytes out = {7};
  EXPECT_FALSE(q.take_into(out, 100));
  EXPECT_TRUE(out.empty());
  const Bytes f1(60, 1), f2(50, 2), f3(10, 3);
  for (const auto& f : {f1, f2, f3}) ASSERT_TRUE(q.try_push(f));
  ASSERT_TRUE(q.take_into(out, 100));
  Bytes want = f1;
  want.insert(want.end(), f2.begin(), f2.end());
  EXPECT_EQ(out, want);
  ASSERT_TRUE(q.take_into(out, 100));
  EXPECT_EQ(out, f3);
  EXPECT_FALSE(q.take_into(out, 100));
  EXPECT_EQ(q.size(), 0u);
}

TEST(RelayHub, NothingBeforeTheFirstAllowlist) {
  RelayHub hub;
  auto q = HubFixture::queue();
  EXPECT_FALSE(hub.register_udp(relay_key(1), *SocketAddr::parse("198.18.0.1:1"), HubInstant(1s)));
  EXPECT_FALSE(hub.register_tcp(relay_key(1), 1, q, HubInstant(1s)));
  EXPECT_FALSE(hub.forward(relay_key(1), relay_key(2), Bytes{1}, nullptr));
  EXPECT_EQ(hub.refused(), 1u);
  EXPECT_TRUE(hub.registrations().empty());
}

TEST(RelayHub, PairsFollowTheAllowlist) {
  HubFixture f;
  struct Case {
    uint8_t src, dst;
    bool allowed;
  };
  const Case cases[] = {
      {1, 2, true},   // own to own
      {1, 5, true},   // grant's device to its peer
      {5, 1, true},   // and back
      {2, 5, false},  // another own device is not the grant's device
      {5, 6, false},  // two peers of the same grant
      {7, 1, false},  // unknown
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.hub.pair_allowed(relay_key(c.src), relay_key(c.dst)), c.allowed) << int(c.src) << "->" << int(c.dst);
  EXPECT_TRUE(f.hub.allowed(relay_key(5)));
  EXPECT_FALSE(f.hub.allowed(relay_key(7)));
  EXPECT_FALSE(f.hub.register_udp(relay_key(7), *SocketAddr::parse("198.18.0.7:7"), f.t0));

  // A refused pair is counted; an allowed pair to an unregistered key is not.
  EXPECT_FALSE(f.hub.forward(relay_key(5), relay_key(6), Bytes{1}, nullptr));
  EXPECT_FALSE(f.hub.forward(relay_key(1), relay_key(2), Bytes{1}, nullptr));
  EXPECT_EQ(f.hub.take_refused(), 1u);
  EXPECT_EQ(f.hub.refused(), 0u);
}

TEST(RelayHub, ForwardsOverUdpTcpAndToTheLocalSink) {
  HubFixture f;
  UdpPeer a;
  auto sock = std::make_shared<UdpSocket>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(f.hub.register_udp(relay_key(1), a.addr, f.t0));
  EXPECT_EQ(f.hub.key_for_address(a.addr), relay_key(1));
  auto q2 = HubFixture::queue();
  ASSERT_TRUE(f.hub.register_tcp(relay_key(2), 42, q2, f.t0));

  Bytes dg = {0xde, 0xad};
  ASSERT_TRUE(f.hub.forward(relay_key(2), relay_key(1), dg, sock.get()));
  EXPECT_EQ(a.recv(), build_deliver_frame(relay_key(2), dg));
  ASSERT_TRUE(f.hub.forward(relay_key(1), relay_key(2), dg, sock.get()));
  EXPECT_EQ(q2->try_pop(), build_deliver_frame(relay_key(1), dg));

  // A Send to the relay device's own key goes to the local sink, whatever is registered.
  ASSERT_TRUE(f.hub.forward(relay_key(1), relay_key(9), dg, sock.get()));
  EXPECT_EQ(f.local->try_pop(), build_deliver_frame(relay_key(1), dg));
  // A full sink drops quietly.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(f.hub.forward(relay_key(1), relay_key(9), dg, sock.get()));
  EXPECT_EQ(f.local->size(), 4u);

  // The device's own datagrams reach registered clients only.
  EXPECT_TRUE(f.hub.send_own(relay_key(2), dg, sock.get()));
  EXPECT_EQ(q2->try_pop(), build_deliver_frame(relay_key(9), dg));
  EXPECT_FALSE(f.hub.send_own(relay_key(5), dg, sock.get()));
}

// Frames gathered for one received batch leave per UDP client in runs, each frame whole and in
// order; a shorter frame ends its run, another client or a 33rd frame starts a new one, and TCP
// clients and refused pairs are not held back.
TEST(RelayHub, BatchedForwardKeepsEveryFrameInOrder) {
  HubFixture f;
  UdpPeer a, b;
  UdpSocket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(f.hub.register_udp(relay_key(1), a.addr, f.t0));
  ASSERT_TRUE(f.hub.register_udp(relay_key(2), b.addr, f.t0));
  auto q5 = HubFixture::queue();
  ASSERT_TRUE(f.hub.register_tcp(relay_key(5), 7, q5, f.t0));

  std::vector<Bytes> to_a, to_b;
  uint8_t n = 0;
  auto dg = [&n](size_t size) { return Bytes(size, ++n); };
  for (bool segmentation : {true, false}) {
    SCOPED_TRACE(segmentation);
    RelayUdpBatch batch;
    batch.udp = &sock;
    batch.segmentation = segmentation;
    auto via = [&](uint8_t src, uint8_t dst, Bytes d, std::vector<Bytes>* out) {
      EXPECT_TRUE(f.hub.forward(relay_key(src), relay_key(dst), d, &sock, &batch));
      if (out) out->push_back(build_deliver_frame(relay_key(src), d));
    };
    to_a.clear();
    to_b.clear();
    for (int i = 0; i < 3; ++i) via(2, 1, dg(100), &to_a);
    via(2, 1, dg(60), &to_a);   // ends the run
    via(2, 1, dg(100), &to_a);  // a new one
    via(1, 2, dg(100), &to_b);  // another client
    Bytes tcp = dg(100);
    via(1, 5, tcp, nullptr);
    EXPECT_EQ(q5->try_pop(), build_deliver_frame(relay_key(1), tcp));  // at once
    EXPECT_FALSE(f.hub.forward(relay_key(5), relay_key(6), dg(100), &sock, &batch));
    EXPECT_EQ(f.hub.take_refused(), 1u);
    for (int i = 0; i < 40; ++i) via(2, 1, dg(50), &to_a);
    batch.flush();
    batch.flush();  // nothing left
    for (const auto& want : to_a) EXPECT_EQ(a.recv(), want);
    for (const auto& want : to_b) EXPECT_EQ(b.recv(), want);
  }
}

TEST(RelayHub, RegistrationsMoveBetweenTransports) {
  HubFixture f;
  auto udp_addr = *SocketAddr::parse("198.18.0.1:5000");
  ASSERT_TRUE(f.hub.register_udp(relay_key(1), udp_addr, f.t0));
  // Over TCP now: frames go to the session, the old address maps to nothing.
  auto q = HubFixture::queue();
  ASSERT_TRUE(f.hub.register_tcp(relay_key(1), 7, q, f.t0));
  EXPECT_FALSE(f.hub.key_for_address(udp_addr));
  ASSERT_TRUE(f.hub.forward(relay_key(2), relay_key(1), Bytes{1}, nullptr));
  EXPECT_TRUE(q->try_pop());

  // A newer connection takes the key over; the older one's end leaves it alone.
  auto q_new = HubFixture::queue();
  ASSERT_TRUE(f.hub.register_tcp(relay_key(1), 8, q_new, f.t0));
  f.hub.unregister_tcp(relay_key(1), 7);
  ASSERT_TRUE(f.hub.forward(relay_key(2), relay_key(1), Bytes{2}, nullptr));
  EXPECT_FALSE(q->try_pop());
  EXPECT_TRUE(q_new->try_pop());
  f.hub.unregister_tcp(relay_key(1), 8);
  EXPECT_FALSE(f.hub.forward(relay_key(2), relay_key(1), Bytes{3}, nullptr));

  // A claimed key from another address takes the registration over (the address index follows).
  auto other = *SocketAddr::parse("198.18.0.2:6000");
  ASSERT_TRUE(f.hub.register_udp(relay_key(2), udp_addr, f.t0));
  ASSERT_TRUE(f.hub.register_udp(relay_key(2), other, f.t0));
  EXPECT_FALSE(f.hub.key_for_address(udp_addr));
  EXPECT_EQ(f.hub.key_for_address(other), relay_key(2));
  // One address, one key: a second key from the same address takes the address.
  ASSERT_TRUE(f.hub.register_udp(relay_key(1), other, f.t0));
  EXPECT_EQ(f.hub.key_for_address(other), relay_key(1));
}

TEST(RelayHub, AllowlistReplacementAndExpiry) {
  HubFixture f;
  auto a1 = *SocketAddr::parse("198.18.0.1:1"), a5 = *SocketAddr::parse("198.18.0.5:5");
  auto q = HubFixture::queue();
  ASSERT_TRUE(f.hub.register_udp(relay_key(1), a1, f.t0));
  ASSERT_TRUE(f.hub.register_udp(relay_key(5), a5, f.t0));
  ASSERT_TRUE(f.hub.register_tcp(relay_key(2), 3, q, f.t0));

  // Key 2 and the grant leave the list: their registrations end at once.
  RelayAllowlist l;
  l.own = {relay_key(1), relay_key(9)};
  EXPECT_TRUE(f.hub.replace_allowlist(l));
  EXPECT_EQ(f.hub.registrations().size(), 1u);
  EXPECT_FALSE(f.hub.key_for_address(a5));
  EXPECT_FALSE(f.hub.forward(relay_key(1), relay_key(2), Bytes{1}, nullptr));

  // Refreshed 120 s ago survives an expiry of 120 s; 121 s does not.
  f.hub.touch_address(a1, f.t0 + 10s);
  f.hub.expire(120s, f.t0 + 130s);
  EXPECT_EQ(f.hub.registrations().size(), 1u);
  f.hub.touch_key(relay_key(1), f.t0 + 10s);
  f.hub.expire(120s, f.t0 + 131s);
  EXPECT_TRUE(f.hub.registrations().empty());
  EXPECT_FALSE(f.hub.key_for_address(a1));
}

}  // namespace
}  // namespace torvane::quenlet
