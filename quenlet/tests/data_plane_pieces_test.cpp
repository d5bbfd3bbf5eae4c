// Pieces of the data plane that stand alone: the STUN codec and queries, the dual-stack and
// NAT64 mappings, batched UDP over loopback, the batching switch, and the utility operations.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "quenlet/src/ice/candidate_gatherer.h"
#include "quenlet/src/net64.h"
#include "quenlet/src/tun/packet_queues.h"
#include "quenlet/src/wireguard/data_plane_utils.h"
#include "quenlet/src/wireguard/udp_batch.h"
#include "common/testing/loopback.h"
#include "quenlet/tests/support/packet_builder.h"

namespace torvane::quenlet {
namespace {

using namespace std::chrono_literals;

// Turns a binding request into a response by overwriting its type and length, so the cookie and
// transaction id that stun_binding_request wrote stay in place. The length covers `attrs` alone,
// big-endian, which holds because the request is taken to be a bare header. An id left at its
// default gives a reply that matches no particular request.
std::vector<uint8_t> stun_response(uint16_t type, std::vector<uint8_t> attrs, const StunTransactionId& id = {}) {
  std::vector<uint8_t> m = stun_binding_request(id);
  m[0] = uint8_t(type >> 8);
  m[1] = uint8_t(type);
  m[2] = uint8_t(attrs.size() >> 8);
  m[3] = uint8_t(attrs.size());
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

const std::vector<uint8_t> kMapped192 = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x2C, 0x84, 0xE1, 0x12, 0xA6, 0x43};

TEST(Stun, ParserCases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::string want;  // address text or error text
  };
  // The first attribute states a length of 3 but takes 4 value bytes, the last being padding. A
  // parser that steps by the stated length alone starts the next attribute one byte early and
  // misses the address.
  auto odd = std::vector<uint8_t>{0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0};
  odd.insert(odd.end(), kMapped192.begin(), kMapped192.end());
  // The header now claims 16 attribute bytes while 12 follow.
  auto announced_more = stun_response(0x0101, kMapped192);
  announced_more[3] += 4;
  // Byte 4 is the first byte of the cookie; type, length and attributes stay valid, so the cookie
  // check alone must reject this message.
  auto not_stun = stun_response(0x0101, kMapped192);
  not_stun[4] = 0;
  // Every id byte is non-zero and different, so leaving the id out of the IPv6 mask, or shifting
  // it, would change the parsed address.
  StunTransactionId id;
  for (int i = 0; i < 12; ++i) id[i] = uint8_t(i + 1);
  // IPv6 2001:db8::1 port 3478, XORed with cookie and transaction id.
  std::vector<uint8_t> v6 = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x2C, 0x84};
  uint8_t addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The IPv6 mask is the 4 cookie bytes followed by the 12 id bytes. The last address byte, for
  // example, goes out as 1 ^ 12 = 13.
  uint8_t pad[16] = {0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) pad[4 + i] = id[i];
  for (int i = 0; i < 16; ++i) v6.push_back(addr[i] ^ pad[i]);
  // The short message is one byte under the 20-byte header. The error response carries a valid
  // address, so it must be refused for its type (0x0111 = 273). An unknown address family counts
  // as no address, not as a malformed message.
  const Case cases[] = {
      {"ipv4", stun_response(0x0101, kMapped192), "192.0.2.1:3478"},
      {"after an odd attribute", stun_response(0x0101, odd), "192.0.2.1:3478"},
      {"ipv6", stun_response(0x0101, v6, id), "[2001:db8::1]:3478"},
      {"short", std::vector<uint8_t>(19, 0), "TooShort"},
      {"announces more", announced_more, "TooShort"},
      {"no cookie", not_stun, "NotAStunMessage"},
      {"error response", stun_response(0x0111, kMapped192), "UnexpectedMessageType(273)"},
      {"no attributes", stun_response(0x0101, {}), "NoMappedAddress"},
      {"other family", stun_response(0x0101, {0x00, 0x20, 0x00, 0x08, 0x00, 0x03, 0, 0, 0, 0, 0, 0}),
       "NoMappedAddress"},
  };
  // Both outcomes of the parser are reduced to text, so one column of the table can hold an
  // address or an error.
  for (const auto& c : cases) {
    auto r = parse_stun_binding_response(c.msg.data(), c.msg.size());
    std::string got = std::holds_alternative<SocketAddr>(r) ? std::get<SocketAddr>(r).to_string()
                                                            : std::get<StunParseError>(r).text();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A STUN server on loopback answering each request with a script of replies.
class FakeStun {
 public:
  enum Mode { Answer, WrongIdThenAnswer, Error, Silent };
  // The port is known and the socket set up before the thread starts, so host_port() can be used
  // as soon as the constructor returns.
  explicit FakeStun(Mode m) : mode_(m) {
    fd_ = testkit::bind_loopback(SOCK_DGRAM, port_).release();
    // Without this time-out the thread could sit in recvfrom for good and the destructor's join
    // would hang; with it, run() looks at stop_ about every 100 ms.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    t_ = std::thread([this] { run(); });
  }
  // The socket is closed after the join, because run() uses the descriptor until it returns.
  ~FakeStun() {
    stop_ = true;
    t_.join();
    ::close(fd_);
  }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    while (!stop_) {
      uint8_t b[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // Covers the time-out (n is -1) as well as datagrams shorter than a STUN header, whose id
      // could not be read. Silent still takes requests off the socket, so the client sees no reply
      // at all.
      if (n < 20 || mode_ == Silent) continue;
      StunTransactionId id = stun_transaction_id(b);
      auto send = [&](const std::vector<uint8_t>& m) {
        ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      };
      if (mode_ == WrongIdThenAnswer)
        send(stun_response(0x0101, {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0, 0, 1, 1, 1, 1}));
      send(stun_response(mode_ == Error ? 0x0111 : 0x0101, kMapped192, id));
    }
  }
  Mode mode_;
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// The family follows the dual-stack mode at the time of the call: the Net64 test gets an IPv6
// socket while the mode is on and a non-IPv6 one after turning it off.
UdpSocketPtr loopback_socket() { return udp_bind_for_path(0).value(); }

TEST(Stun, QueriesAndGathering) {
  auto sock = loopback_socket();
  FakeStun ok(FakeStun::WrongIdThenAnswer), err(FakeStun::Error), silent(FakeStun::Silent);
  auto r = stun_binding_query(*sock, ok.host_port(), 1500ms);
  ASSERT_TRUE(std::holds_alternative<SocketAddr>(r)) << std::get<GatherError>(r).text();
  EXPECT_EQ(std::get<SocketAddr>(r).to_string(), "192.0.2.1:3478");  // the answer with the wrong id was passed over
  auto e = stun_binding_query(*sock, err.host_port(), 1500ms);
  EXPECT_EQ(std::get<GatherError>(e).text(), "candidate_gatherer: UnexpectedMessageType(273)");
  auto t0 = std::chrono::steady_clock::now();
  // A server that reads but never replies must use up the whole wait, which the elapsed time
  // checks, and end in the time-out error, not an io error.
  auto to = stun_binding_query(*sock, silent.host_port(), 300ms);
  EXPECT_EQ(std::get<GatherError>(to).text(), "candidate_gatherer: no response from STUN server (timeout)");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  auto noport = stun_binding_query(*sock, "127.0.0.1", 300ms);
  EXPECT_EQ(std::get<GatherError>(noport).text(), "candidate_gatherer: io error: invalid socket address");
  // The resolver's own refusal (an unknown service name; the host is numeric, nothing is looked up).
  auto unresolved = resolve_host_port("127.0.0.1:notaport");
  ASSERT_FALSE(unresolved);
  EXPECT_FALSE(unresolved.error().empty());
  // The expected text is built from the resolver's own message, since its wording depends on the
  // system.
  auto badport = stun_binding_query(*sock, "127.0.0.1:notaport", 300ms);
  EXPECT_EQ(std::get<GatherError>(badport).text(), "candidate_gatherer: io error: " + unresolved.error());

  std::vector<std::string> lines;
  // The failing server comes first: gathering must log it, go on to the next and return that
  // answer. The server that succeeds adds no line, hence exactly one.
  set_stun_servers({err.host_port(), ok.host_port()});
  auto got = gather_reflexive_address(*sock, [&](std::string_view l) { lines.emplace_back(l); });
  // The server list outlives this test, so it is emptied before the assertions below, which may
  // return early.
  set_stun_servers({});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->to_string(), "192.0.2.1:3478");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "data_plane: stun " + err.host_port() + " failed: candidate_gatherer: UnexpectedMessageType(273)");
}

// The mode and the prefix are process-wide, so the steps depend on their order: off, on without a
// prefix, on with a prefix, then both reset for the tests that follow.
TEST(Net64, MappingsOffAndOn) {
  auto v4 = *SocketAddr::parse("198.51.100.7:51820");
  EXPECT_EQ(nat64_map_target(v4), v4);  // dual-stack mode off
  set_dual_stack_mode(true);
  EXPECT_EQ(nat64_map_target(v4).to_string(), "[::ffff:198.51.100.7]:51820");
  EXPECT_EQ(nat64_sockaddr(*SocketAddr::parse("[::ffff:198.51.100.7]:51820")), v4);
  Nat64Prefix wk = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  nat64_set_prefix_for_tests(wk);
  auto stun = *SocketAddr::parse("198.51.100.7:3478");
  EXPECT_EQ(nat64_map_target(stun).to_string(), "[64:ff9b::c633:6407]:3478");
  EXPECT_EQ(nat64_sockaddr(*SocketAddr::parse("[64:ff9b::c633:6407]:3478")), stun);
  // An IPv6 address outside the prefix must pass unchanged in both directions.
  auto other6 = *SocketAddr::parse("[2001:db8::5]:1");
  EXPECT_EQ(nat64_map_target(other6), other6);
  EXPECT_EQ(nat64_sockaddr(other6), other6);
  // A dual-stack socket on [::] reaches IPv4 through mapped addresses.
  auto sock = loopback_socket();
  EXPECT_TRUE(socket_is_ipv6(*sock));
  nat64_set_prefix_for_tests(std::nullopt);
  set_dual_stack_mode(false);
  EXPECT_FALSE(nat64_detect());  // off: nothing, no network activity
  EXPECT_FALSE(socket_is_ipv6(*loopback_socket()));
}

TEST(UdpBatch, SwitchValues) {
  struct Case {
    std::optional<std::string> v;
    bool on;
  };
  // Only off, 0, no and false switch batching off, whatever their case or surrounding white space.
  // Anything else leaves it on: unset, empty, an unknown word such as "disabled", or a byte that
  // is not valid text.
  const Case cases[] = {{std::nullopt, true}, {" Off ", false}, {"0", false}, {"NO", false},  {"false", false},
                        {"disabled", true},   {"1", true},      {"", true},   {"\xff", true}, {"\toff\n", false}};
  for (const auto& c : cases) EXPECT_EQ(udp_batch_value_enabled(c.v), c.on) << (c.v ? *c.v : "unset");
}

TEST(UdpBatch, SegmentedSendAndCoalescedReceiveOverLoopback) {
  auto tx = loopback_socket();
  auto gro = loopback_socket();
  auto plain = loopback_socket();
  // The first of the pair reports segmented sending, the second coalesced receiving. Both are
  // asserted, so the test fails on a system that lacks them. `plain` is left unconfigured on
  // purpose.
  ASSERT_TRUE(configure_udp_batching(*gro).second);
  ASSERT_TRUE(configure_udp_batching(*tx).first);
  // Bounds each receive at one second, so a lost datagram fails the test instead of hanging it.
  timeval tv{1, 0};
  ::setsockopt(gro->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(plain->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // 4800 bytes cut at 1400 give three full segments and one of 600.
  std::vector<uint8_t> buf(3 * 1400 + 600);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i / 1400);
  auto to = [](const UdpSocketPtr& s) { return SocketAddr::v4(*parse_ipv4("127.0.0.1"), s->local_addr()->port); };

  ASSERT_EQ(send_segmented(*tx, true, to(gro), buf.data(), buf.size(), 1400), 0);
  std::vector<uint8_t> in(65535);
  int err = 0;
  // One receive returns the whole run. Only the segment size is reported, so a caller cuts every
  // 1400 bytes and takes what is left as the last datagram.
  auto r = recv_coalesced(*gro, true, in.data(), in.size(), &err);
  ASSERT_TRUE(r) << err;
  EXPECT_EQ(r->length, buf.size());
  EXPECT_EQ(r->segment, 1400u);  // four segments, the last of 600 bytes

  // A receiver without coalescing sees the four datagrams.
  ASSERT_EQ(send_segmented(*tx, true, to(plain), buf.data(), buf.size(), 1400), 0);
  std::vector<size_t> sizes;
  for (int i = 0; i < 4; ++i) {
    auto p = recv_coalesced(*plain, false, in.data(), in.size(), &err);
    ASSERT_TRUE(p);
    sizes.push_back(p->length);
    EXPECT_EQ(p->segment, p->length);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1400, 1400, 1400, 600}));
  // Without segmentation the same buffer leaves one datagram at a time.
  ASSERT_EQ(send_segmented(*tx, false, to(plain), buf.data(), 2800, 1400), 0);
  // 2800 bytes leave as two datagrams; the first is read here and the second stays queued, which
  // matters to no later step.
  EXPECT_EQ(recv_coalesced(*plain, false, in.data(), in.size(), &err)->length, 1400u);
  EXPECT_EQ(send_segmented(*tx, true, to(plain), buf.data(), 10, 0), 0);  // segment 0 sends nothing
}

// Packets for the adapter go by flow over the writers' pipes: each flow's packets to one pipe
// in the order pushed, the fragments of one datagram beside each other whatever their ports
// say, many flows over every pipe, and anything unparsable to the first.
TEST(AdapterPipes, FlowsKeepTheirPipeAndOrder) {
  using testing::ipv4_packet;
  using testing::ipv6_packet;
  using testing::L4;
  AdapterPipes pipes(4, 4096);
  std::vector<PacketBytes> batch;
  std::vector<std::pair<size_t, uint16_t>> sent;  // pipe, flow
  for (int round = 0; round < 3; ++round)
    for (uint16_t flow = 0; flow < 64; ++flow) {
      L4 l;
      // The flows mix UDP with TCP and IPv4 with IPv6, and within each kind differ in the source
      // port alone, so they can spread over the pipes only if the ports count.
      l.proto = flow % 3 == 0 ? 17 : 6;
      l.sport = uint16_t(40000 + flow);
      auto p = flow % 2 ? ipv4_packet("100.64.0.1", "100.64.0.2", l) : ipv6_packet("fd00::1", "fd00::2", l);
      p.push_back(uint8_t(round));  // the packet's place in its flow
      p.push_back(uint8_t(flow));
      // The pipe is asked for before the packet is moved into the batch, as `p` is not usable
      // afterwards.
      sent.emplace_back(pipes.pipe_of(p), flow);
      batch.push_back(std::move(p));
    }
  pipes.push_all(batch);
  EXPECT_TRUE(batch.empty());
  std::set<size_t> used;
  std::map<uint16_t, size_t> pipe_of_flow;
  for (const auto& [pipe, flow] : sent) {
    used.insert(pipe);
    // emplace keeps the pipe seen in round 0, so later rounds are compared with it.
    auto [it, fresh] = pipe_of_flow.emplace(flow, pipe);
    EXPECT_EQ(it->second, pipe) << "flow " << flow;
  }
  EXPECT_EQ(used.size(), 4u);
  for (size_t w = 0; w < pipes.writers(); ++w) {
    std::vector<PacketBytes> got;
    pipes.take_all(w, got, 0ms);
    // Each flow's counter starts at 0, so its packets must come out as rounds 0, 1, 2; packets of
    // other flows may lie between them.
    std::map<uint16_t, int> next_round;
    for (const auto& p : got) {
      const uint16_t flow = p.back();
      EXPECT_EQ(pipe_of_flow.at(flow), w);
      EXPECT_EQ(p[p.size() - 2], next_round[flow]++) << "flow " << flow;
    }
  }
  L4 a, b;
  b.sport = 1;
  // 0x2000 is a first fragment with more to follow, 0x0010 a last one at offset 16 * 8 = 128
  // bytes. Later fragments carry no port numbers, so the choice must rest on what all fragments
  // share.
  EXPECT_EQ(pipes.pipe_of(ipv4_packet("100.64.0.1", "100.64.0.2", a, 0x2000)),
            pipes.pipe_of(ipv4_packet("100.64.0.1", "100.64.0.2", b, 0x0010)));
  EXPECT_EQ(pipes.pipe_of(PacketBytes{}), 0u);
  EXPECT_EQ(pipes.pipe_of(PacketBytes{0x45, 0}), 0u);
  // Version 1 is neither IPv4 nor IPv6; the packet must still arrive at pipe 0 and not be dropped.
  pipes.push(PacketBytes{0x10});
  std::vector<PacketBytes> got;
  pipes.take_all(0, got, 0ms);
  EXPECT_EQ(got.size(), 1u);
}

TEST(DataPlaneUtils, PendingInitiationGivesCopyThenItselfThenNothing) {
  PeerEntry p;
  auto t = DpClock::now();
  // Time is passed in, so the schedule is checked without sleeping: nothing at 500 ms, a copy at
  // exactly 1 s with the original kept, the original itself at 2 s.
  store_pending_initiation(p, {1, 2, 3}, t);
  EXPECT_FALSE(take_pending_initiation(p, t + 500ms));
  EXPECT_EQ(take_pending_initiation(p, t + 1s), (wg::Bytes{1, 2, 3}));
  EXPECT_TRUE(p.pending_initiation);
  EXPECT_EQ(take_pending_initiation(p, t + 2s), (wg::Bytes{1, 2, 3}));
  EXPECT_FALSE(p.pending_initiation);
  EXPECT_FALSE(take_pending_initiation(p, t + 3s));
  store_pending_initiation(p, {1}, t);
  // Once the peer has an endpoint, a due initiation is discarded, not handed out.
  p.current_endpoint = SocketAddr::parse("198.18.0.1:1");
  EXPECT_FALSE(take_pending_initiation(p, t + 1s));
  EXPECT_FALSE(p.pending_initiation);
}

TEST(DataPlaneUtils, VerdictsAndGates) {
  auto eps = [](std::vector<std::string> t) {
    std::vector<SocketAddr> v;
    for (auto& s : t) v.push_back(*SocketAddr::parse(s));
    return v;
  };
  // The verdict compares the port of the private endpoint with that of the public one: 51820 kept
  // is Easy, 51820 turned into 60211 is Hard. Without a private endpoint there is nothing to
  // compare.
  EXPECT_EQ(peer_nat_verdict(eps({"192.168.1.4:51820", "203.0.113.9:51820"})), NatVerdict::Easy);
  EXPECT_EQ(peer_nat_verdict(eps({"192.168.1.4:51820", "203.0.113.9:60211"})), NatVerdict::Hard);
  EXPECT_EQ(peer_nat_verdict(eps({"203.0.113.9:60211"})), NatVerdict::None);

  auto now = DpClock::now();
  auto m1 = *SocketAddr::parse("203.0.113.1:1000"), m2 = *SocketAddr::parse("203.0.113.1:2000");
  auto srv = *SocketAddr::parse("198.51.100.1:3478");
  // Two observations inside the 95 s window are needed: equal mappings give Easy, different ones
  // Hard. In the last case the one 100 s old drops out and a single one decides nothing.
  EXPECT_EQ(self_nat_verdict({{srv, m1, now}}, now, 95s), NatVerdict::None);
  EXPECT_EQ(self_nat_verdict({{srv, m1, now}, {srv, m1, now - 10s}}, now, 95s), NatVerdict::Easy);
  EXPECT_EQ(self_nat_verdict({{srv, m1, now}, {srv, m2, now - 10s}}, now, 95s), NatVerdict::Hard);
  EXPECT_EQ(self_nat_verdict({{srv, m1, now}, {srv, m2, now - 100s}}, now, 95s), NatVerdict::None);

  struct G {
    uint32_t n;
    std::optional<std::chrono::seconds> ago;
    bool open;
  };
  // The required pause grows with the count: after 3 tries 20 s is enough and 14 s is not, after 5
  // tries 20 s is too short and 60 s enough. At 9 the gate is closed even with no previous time.
  for (const auto& g : {G{0, std::nullopt, true}, G{3, 20s, true}, G{3, 14s, false}, G{5, 20s, false}, G{5, 60s, true},
                        G{9, std::nullopt, false}}) {
    std::optional<DpInstant> last;
    if (g.ago) last = now - *g.ago;
    // The two gates open for mirrored verdicts but follow the same table of counts and pauses.
    EXPECT_EQ(burst_gate(NatVerdict::Easy, NatVerdict::Hard, g.n, last, now), g.open) << g.n;
    EXPECT_EQ(punch_gate(NatVerdict::Hard, NatVerdict::Easy, g.n, last, now), g.open) << g.n;
  }
  EXPECT_FALSE(burst_gate(NatVerdict::Hard, NatVerdict::Hard, 0, std::nullopt, now));
  EXPECT_FALSE(punch_gate(NatVerdict::None, NatVerdict::Easy, 0, std::nullopt, now));

  // The limit is inclusive: 94 s is not blocked, 95 s is. When the first time is absent, the
  // second one is measured instead.
  EXPECT_FALSE(is_udp_blocked(now - 94s, now, now));
  EXPECT_TRUE(is_udp_blocked(now - 95s, now, now));
  EXPECT_TRUE(is_udp_blocked(std::nullopt, now - 95s, now));
  EXPECT_EQ(path_label({PeerPath<SocketAddr>::Direct, m1}), "direct 203.0.113.1:1000");
  EXPECT_EQ(path_label({PeerPath<SocketAddr>::Relay, {}}), "relay");
}

TEST(DataPlaneUtils, UdpRelaySwitchAndExitProbe) {
  DataPlaneShared s;
  auto relay = *SocketAddr::parse("198.18.3.3:443");
  // The return value says whether anything changed, so clearing a relay that was never set is
  // false.
  EXPECT_FALSE(install_udp_relay(s, std::nullopt));
  EXPECT_TRUE(install_udp_relay(s, relay));
  EXPECT_EQ(s.relay_generation.load(), 1u);
  EXPECT_EQ(s.hello_countdown.load(), 3u);
  EXPECT_TRUE(relay_session_up(s.relay.session.get()));
  // Moved off 3 so that a repeated install that restarted the countdown would show.
  s.hello_countdown = 1;
  EXPECT_FALSE(install_udp_relay(s, relay));  // same relay: nothing changes
  EXPECT_EQ(s.relay_generation.load(), 1u);
  EXPECT_EQ(s.hello_countdown.load(), 1u);
  EXPECT_TRUE(install_udp_relay(s, std::nullopt));
  EXPECT_FALSE(relay_session_up(s.relay.session.get()));

  auto pkt = build_exit_probe_packet(*parse_ipv4("100.64.0.3"), *parse_ipv4("198.51.100.53"), 0xA1B2);
  // 20 bytes of IPv4 header, 8 of UDP and 29 of DNS. The DNS id therefore starts at offset 28, and
  // the destination port ends at 23.
  ASSERT_EQ(pkt.size(), 57u);
  EXPECT_EQ(std::vector<uint8_t>(pkt.begin() + 16, pkt.begin() + 20), (std::vector<uint8_t>{198, 51, 100, 53}));
  EXPECT_EQ(pkt[28], 0xA1);  // the DNS id
  EXPECT_EQ(pkt[29], 0xB2);
  // Adds the ten 16-bit header words, checksum included, and folds the carries back in; a correct
  // header gives all ones.
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t(pkt[i] << 8 | pkt[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);  // the header checksum verifies
  EXPECT_EQ(pkt[23], 53);
  s.socket = loopback_socket();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_exit(s, *parse_ipv4("100.64.0.3"), 7, 1));  // no such peer: at once
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 750ms);       // an attempt would wait 1.5 s
  EXPECT_FALSE(s.exit.probe_reply.get());
}

}  // namespace
}  // namespace torvane::quenlet
