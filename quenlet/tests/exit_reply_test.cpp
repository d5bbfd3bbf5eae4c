// Reply routing of the exit NAT: which peer a reply goes to, what is logged for it and what
// leaves on the wire, over a hand-built data plane with real WireGuard sessions and loopback
// sockets standing for the peers.
#include "quenlet/src/wireguard/exit/exit_reply.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "common/testing/loopback.h"
#include "quenlet/src/net64.h"
#include "quenlet/src/wireguard/data_plane_utils.h"
#include "quenlet/src/wireguard/overlay.h"
#include "quenlet/src/wireguard/session_manager.h"
#include "quenlet/src/wireguard/udp_batch.h"
#include "quenlet/tests/support/data_plane_fixture.h"
#include "quenlet/tests/support/packet_builder.h"
#include "quenlet/tests/support/session_pair.h"

namespace torvane::quenlet::testing {
namespace {


// A peer on a loopback port; `established` completes a handshake with the exit's session so
// that replies can be encrypted.
struct LoopPeer {
  uint32_t vid;
  wg::Key priv = fresh_key();
  wg::SessionPtr far;  // the peer's own side of the session
  UniqueFd fd;
  uint16_t port = 0;
  PeerEntryPtr entry = std::make_shared<PeerEntry>();

  LoopPeer(uint32_t v, const wg::Key& exit_priv, bool established, bool with_endpoint) : vid(v) {
    fd = testkit::bind_loopback(SOCK_DGRAM, port);
    entry->virtual_id = vid;
    entry->public_key = public_of(priv);
    entry->live = true;
    entry->addresses.push_back({std::nullopt, *parse_ipv4("100.64.0." + std::to_string(vid)),
                                *parse_ipv6("fd2f:9c0a:71e4::" + std::to_string(vid))});
    entry->session = wg::session_new(exit_priv, entry->public_key, vid << 8);
    if (with_endpoint) entry->current_endpoint = SocketAddr::parse("127.0.0.1:" + std::to_string(port));
    if (!established) return;
    // The exit's side initiates, so that it may send at once.
    far = wg::session_new(priv, public_of(exit_priv), (vid << 8) + 1);
    auto init = wg::session_handshake_initiation(*entry->session);
    auto resp = wg::session_decapsulate(*far, *init, std::nullopt);
    EXPECT_EQ(resp.kind, wg::DecapKind::SendToNetwork);
    EXPECT_EQ(wg::session_decapsulate(*entry->session, resp.data, std::nullopt).kind, wg::DecapKind::Done);
  }
  // The packet that arrived on this peer's port, decrypted; empty when none came within 1 s.
  std::vector<uint8_t> received() {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return {};
    std::vector<uint8_t> b(65536);
    ssize_t n = ::recv(fd.get(), b.data(), b.size(), 0);
    if (n <= 0) return {};
    b.resize(size_t(n));
    auto d = wg::session_decapsulate(*far, b, std::nullopt);
    return d.kind == wg::DecapKind::WriteToAdapter ? d.data : std::vector<uint8_t>{};
  }
  bool nothing_received() {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 50) == 0;
  }
};

class ExitReply : public ::testing::Test {
 protected:
  void SetUp() override {
    plane_->private_key = exit_priv_;
    plane_->public_key = public_of(exit_priv_);
    plane_->log = log_.sink();
    plane_->socket = udp_bind_for_path(0).value();
    // 7 answers, 8 has no keys yet, 9 has keys but no endpoint of its own.
    for (LoopPeer* p : {&p7_, &p8_, &p9_}) plane_->peers.by_vid[p->vid] = p->entry;
    plane_->peers.reindex();
    reply_ = make_exit_reply_callback(plane_);
  }
  void record(const std::string& addr, uint32_t vid) { (*plane_->exit.source_routes.lock())[*parse_ip(addr)] = vid; }
  std::string last_line() {
    auto l = log_.snapshot();
    return l.empty() ? "" : l.back();
  }
  static std::vector<uint8_t> reply_to(const std::string& dst) {
    return dst.find(':') != std::string::npos ? ipv6_packet("2001:db8::80", dst, {.sport = 443, .dport = 40000})
                                              : ipv4_packet("198.51.100.80", dst, {.sport = 443, .dport = 40000});
  }

  wg::Key exit_priv_ = fresh_key();
  LoopPeer p7_{7, exit_priv_, true, true}, p8_{8, exit_priv_, false, true}, p9_{9, exit_priv_, true, false};
  std::shared_ptr<DataPlaneShared> plane_ = std::make_shared<DataPlaneShared>();
  LogLines log_;
  usernat::ReplyCallback reply_;
};

TEST(ExitReplyPieces, DestinationAndSampling) {
  EXPECT_EQ(reply_destination(ipv4_packet("198.51.100.1", "100.64.0.7")),
            std::optional<IpAddr>(*parse_ip("100.64.0.7")));
  EXPECT_EQ(reply_destination(ipv6_packet("2001:db8::1", "fd2f:9c0a:71e4::7")),
            std::optional<IpAddr>(*parse_ip("fd2f:9c0a:71e4::7")));
  auto v4 = ipv4_packet("198.51.100.1", "100.64.0.7");
  auto v6 = ipv6_packet("2001:db8::1", "fd2f:9c0a:71e4::7");
  for (const auto& p : {std::vector<uint8_t>{}, std::vector<uint8_t>(v4.begin(), v4.begin() + 19),
                        std::vector<uint8_t>(v6.begin(), v6.begin() + 39), std::vector<uint8_t>(40, 0x50)})
    EXPECT_FALSE(reply_destination(p)) << p.size();
  for (uint64_t n : {1, 2, 3, 4, 5, 50, 100, 150}) EXPECT_TRUE(reply_sampled(n)) << n;
  for (uint64_t n : {6, 7, 49, 51, 99}) EXPECT_FALSE(reply_sampled(n)) << n;
}

// One table, in order: the reply counter runs through it, so each row's number is its place.
TEST_F(ExitReply, PeerChoiceLinesAndWhatArrives) {
  record("203.0.113.5", 7);    // an address the filter saw from peer 7, not among its entries
  record("100.64.0.8", 7);     // recorded for 7 though 8 lists it: the record wins
  record("198.51.100.2", 99);  // recorded for a peer that has left
  record("100.64.0.7", 99);
  const std::string at7 = "confirmed=127.0.0.1:" + std::to_string(p7_.port) + ", relay=false)";
  struct Row {
    const char* dst;
    const char* line;  // the sampled line this reply leaves
    LoopPeer* gets;    // the peer that decrypts it, or none
  } rows[] = {
      {"203.0.113.5", "usernat: reply #1 -> vid 7 (72 B) dst 203.0.113.5 (", &p7_},
      {"100.64.0.8", "usernat: reply #2 -> vid 7 (72 B) dst 100.64.0.8 (", &p7_},
      {"100.64.0.7", "usernat: reply #3 -> vid 7 (72 B) dst 100.64.0.7 (", &p7_},
      {"fd2f:9c0a:71e4::7", "usernat: reply #4 -> vid 7 (92 B) dst fd2f:9c0a:71e4::7 (", &p7_},
      {"198.51.100.1", "usernat: reply #5 DROPPED — no peer route for dst 198.51.100.1 (via_vid=none)", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.dst);
    auto pkt = reply_to(r.dst);
    reply_(pkt);
    std::string line = last_line();
    EXPECT_EQ(line.substr(0, std::string(r.line).size()), r.line) << line;
    if (r.gets) {
      EXPECT_EQ(line.substr(std::string(r.line).size()), at7);
      EXPECT_EQ(r.gets->received(), pkt);
    }
    for (LoopPeer* p : {&p7_, &p8_, &p9_}) EXPECT_TRUE(p->nothing_received()) << p->vid;
  }

  // Too short to have a destination: not counted, nothing logged.
  log_.clear();
  reply_(std::vector<uint8_t>(19, 0x45));
  EXPECT_TRUE(log_.snapshot().empty());

  // Reply 6 (a recorded peer that has left, no one lists the address) is past the sampled
  // ones: counted, not logged; up to 49 likewise, and 50 is logged again.
  for (int n = 6; n <= 49; ++n) reply_(reply_to("198.51.100.2"));
  EXPECT_TRUE(log_.snapshot().empty());
  reply_(reply_to("198.51.100.2"));
  EXPECT_EQ(last_line(), "usernat: reply #50 DROPPED — no peer route for dst 198.51.100.2 (via_vid=99)");
}

TEST_F(ExitReply, NoKeysAndRelayOnlyPeers) {
  // Peer 8 has no session keys yet: the first reply starts a handshake (the packet waits in the
  // session); the next one, while that handshake is under way, yields nothing and is dropped.
  reply_(reply_to("100.64.0.8"));
  EXPECT_EQ(last_line().substr(0, 41), "usernat: reply #1 -> vid 8 (148 B) dst 10");
  reply_(reply_to("100.64.0.8"));
  EXPECT_EQ(last_line(), "usernat: reply #2 for vid 8 dst 100.64.0.8 not encapsulable");

  // Peer 9 has no endpoint of its own; with a UDP relay in use the reply goes there.
  uint16_t relay_port = 0;
  UniqueFd relay = testkit::bind_loopback(SOCK_DGRAM, relay_port);
  ASSERT_TRUE(install_udp_relay(*plane_, SocketAddr::parse("127.0.0.1:" + std::to_string(relay_port))));
  reply_(reply_to("100.64.0.9"));
  EXPECT_EQ(last_line(), "usernat: reply #3 -> vid 9 (72 B) dst 100.64.0.9 (confirmed=none, relay=true)");
  pollfd p{relay.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_TRUE(p9_.nothing_received());
}

// Replies that come together leave in runs per path (one segmented send where the socket can):
// each peer gets its own, whole and in order, and the sampled lines are those of one by one.
TEST_F(ExitReply, BatchedRepliesArriveWholeAndInOrderPerPeer) {
  plane_->batch_send = configure_udp_batching(static_cast<const UdpSocket&>(*plane_->socket)).first;
  LoopPeer p10{10, exit_priv_, true, true};
  plane_->peers.by_vid[10] = p10.entry;
  plane_->peers.reindex();
  auto sized = [](const std::string& dst, size_t payload, uint8_t fill) {
    auto p = reply_to(dst);
    p.insert(p.end(), payload, fill);
    if ((p[0] >> 4) == 4)
      put16(&p[2], uint16_t(p.size()));
    else
      put16(&p[4], uint16_t(p.size() - 40));
    return p;
  };
  struct Row {
    const char* dst;
    size_t payload;
    LoopPeer* gets;  // none: dropped
  } rows[] = {
      {"100.64.0.7", 1200, &p7_},        {"100.64.0.7", 1200, &p7_},
      {"100.64.0.10", 1200, &p10},  // a run cut by a peer
      {"100.64.0.7", 1200, &p7_},        {"100.64.0.7", 300, &p7_},
      {"100.64.0.7", 1200, &p7_},      // and by a short one
      {"198.51.100.1", 100, nullptr},  // no route
      {"fd2f:9c0a:71e4::7", 1200, &p7_}, {"100.64.0.10", 50, &p10},
  };
  std::vector<std::vector<uint8_t>> pkts;
  std::vector<std::span<const uint8_t>> batch;
  for (const Row& r : rows) pkts.push_back(sized(r.dst, r.payload, uint8_t(pkts.size() + 1)));
  for (const auto& p : pkts) batch.emplace_back(p);
  make_exit_reply_batch_callback(plane_)(batch);

  for (size_t i = 0; i < std::size(rows); ++i) {
    if (!rows[i].gets) continue;
    EXPECT_EQ(rows[i].gets->received(), pkts[i]) << "row " << i;
  }
  for (LoopPeer* p : {&p7_, &p8_, &p9_, &p10}) EXPECT_TRUE(p->nothing_received()) << p->vid;
  auto lines = log_.snapshot();
  const char* want[] = {"usernat: reply #1 -> vid 7 (1272 B) dst 100.64.0.7 (",
                        "usernat: reply #2 -> vid 7 (1272 B) dst 100.64.0.7 (",
                        "usernat: reply #3 -> vid 10 (1272 B) dst 100.64.0.10 (",
                        "usernat: reply #4 -> vid 7 (1272 B) dst 100.64.0.7 (",
                        "usernat: reply #5 -> vid 7 (372 B) dst 100.64.0.7 ("};
  ASSERT_EQ(lines.size(), std::size(want)) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, std::string(want[i]).size()), want[i]);
}

}  // namespace
}  // namespace torvane::quenlet::testing
