// The exit NAT's kernel stack on its own, with hand-made TCP segments: a run of segments goes in
// as one super-packet (the stack acknowledges it as one), and what the stack sends comes out of
// a super-packet as valid segments (checksums, sequence numbers) that add up to what was sent.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/unique_fd.h"
#include "quenlet/src/usernat/platform/kernel_stack.h"
#include "quenlet/tests/support/netns_scope.h"
#include "quenlet/tests/support/packet_builder.h"
#include "quenlet/tests/support/wg_interop.h"

namespace torvane::quenlet::testing {
namespace {

using namespace std::chrono_literals;
using usernat::platform::KernelStack;
namespace off = quenlet::platform;

constexpr uint8_t kPeer[4] = {100, 64, 0, 7}, kDst[4] = {198, 51, 100, 10};
constexpr uint16_t kPeerPort = 40000, kDstPort = 80, kMss = 1200;
constexpr uint8_t kSyn = 0x02, kAck = 0x10;

// The peer's segment: IPv4 with DF, TCP (with an MSS option on a SYN), checksums complete.
std::vector<uint8_t> segment(uint32_t seq, uint32_t ack, uint8_t flags, size_t payload, uint8_t fill = 0) {
  const size_t thl = (flags & kSyn) ? 24 : 20;
  std::vector<uint8_t> p(20 + thl + payload, fill);
  std::fill(p.begin(), p.begin() + long(20 + thl), 0);
  p[0] = 0x45;
  put16(&p[2], uint16_t(p.size()));
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  std::copy(kPeer, kPeer + 4, &p[12]);
  std::copy(kDst, kDst + 4, &p[16]);
  put16(&p[10], uint16_t(~off::checksum_fold(off::checksum_sum(p.data(), 20, 0))));
  uint8_t* t = &p[20];
  put16(t, kPeerPort);
  put16(t + 2, kDstPort);
  put32(t + 4, seq);
  put32(t + 8, ack);
  t[12] = uint8_t((thl / 4) << 4);
  t[13] = flags;
  put16(t + 14, 65535);
  if (flags & kSyn) {
    t[20] = 2;
    t[21] = 4;
    put16(t + 22, kMss);
  }
  uint64_t sum = off::pseudo_header_sum(kPeer, kDst, 4, 6, thl + payload);
  put16(t + 16, uint16_t(~off::checksum_fold(off::checksum_sum(t, thl + payload, sum))));
  return p;
}

struct Seen {
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  size_t payload = 0;
  bool checksums_ok = false;
  std::vector<uint8_t> data;
};

// One of the stack's segments to the peer; nothing for anything else the device sends (IPv6
// neighbour traffic and the like).
std::optional<Seen> parse(std::span<const uint8_t> p) {
  Seen s;
  if (p.size() < 40 || p[0] != 0x45 || p[9] != 6 || !std::equal(kPeer, kPeer + 4, &p[16])) return std::nullopt;
  if (be16(&p[2]) != p.size()) return s;
  const uint8_t* t = &p[20];
  const size_t l4 = p.size() - 20, thl = size_t(t[12] >> 4) * 4;
  s.seq = be32(t + 4);
  s.ack = be32(t + 8);
  s.flags = t[13];
  s.payload = l4 - thl;
  s.data.assign(t + thl, t + l4);
  // Checked with the plain reference sum, not the code that wrote them.
  s.checksums_ok = ref_ip_residue(p) == 0 && ref_l4_residue(p) == 0 && std::equal(kDst, kDst + 4, &p[12]);
  return s;
}

class StackReader {
 public:
  explicit StackReader(const KernelStack& s) : s_(s) {}
  // Every read within `wait` (each read's segments in one group).
  std::vector<std::vector<Seen>> reads(std::chrono::milliseconds wait) {
    std::vector<std::vector<Seen>> out;
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      if (!s_.read_segments(buf_, arena_, segs_)) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      std::vector<Seen> mine;
      for (auto p : segs_)
        if (auto s = parse(p)) mine.push_back(std::move(*s));
      if (!mine.empty()) out.push_back(std::move(mine));
    }
    return out;
  }

 private:
  const KernelStack& s_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(off::kMaxSuperPacket), arena_;
  std::vector<std::span<const uint8_t>> segs_;
};

TEST(UsernatStackRoot, SuperPacketsInAndOut) {
  if (!can_make_namespaces()) GTEST_SKIP() << "needs root";
  NetnsScope ns("stk");
  auto made = KernelStack::create();
  ASSERT_TRUE(made) << made.error();
  const KernelStack& stack = **made;
  ASSERT_TRUE(stack.offloads());
  StackReader reader(stack);

  // The handshake, answered for the destination the peer asked for.
  const uint32_t isn = 1000;
  ASSERT_TRUE(stack.write_packet(segment(isn, 0, kSyn, 0)));
  auto first = reader.reads(200ms);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].size(), 1u);
  const Seen synack = first[0][0];
  ASSERT_TRUE(synack.checksums_ok);
  ASSERT_EQ(synack.flags, kSyn | kAck);
  ASSERT_EQ(synack.ack, isn + 1);
  uint32_t seq = isn + 1;
  const uint32_t their = synack.seq + 1;
  ASSERT_TRUE(stack.write_packet(segment(seq, their, kAck, 0)));
  std::optional<KernelStack::Accepted> conn;
  for (int i = 0; i < 100 && !conn; ++i) {
    for (int l : stack.listeners())
      if (!conn) conn = stack.accept_one(l);
    if (!conn) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(conn && conn->fd >= 0);
  UniqueFd fd(conn->fd);
  EXPECT_EQ(conn->local.to_string(), "198.51.100.10:80");
  EXPECT_EQ(conn->peer.to_string(), "100.64.0.7:40000");

  // Twenty segments in one write: acknowledged together, and the bytes arrive whole.
  std::vector<std::vector<uint8_t>> run;
  for (int i = 0; i < 20; ++i) run.push_back(segment(seq + uint32_t(i) * kMss, their, kAck, kMss, uint8_t(i)));
  EXPECT_EQ(stack.write_packets(run), 1u);
  auto acks = reader.reads(200ms);
  size_t n_acks = 0;
  uint32_t last_ack = 0;
  for (const auto& r : acks) {
    for (const auto& s : r) {
      EXPECT_TRUE(s.checksums_ok);
      ++n_acks;
      last_ack = s.ack;
    }
  }
  seq += 20 * kMss;
  EXPECT_EQ(last_ack, seq);
  EXPECT_LE(n_acks, 2u);
  std::vector<uint8_t> got(20 * kMss + 1);
  size_t have = 0;
  while (have < 20 * kMss) {
    ssize_t n = ::recv(fd.get(), got.data() + have, got.size() - have, 0);
    ASSERT_GT(n, 0);
    have += size_t(n);
  }
  ASSERT_EQ(have, 20u * kMss);
  for (size_t i = 0; i < have; ++i) ASSERT_EQ(got[i], uint8_t(i / kMss)) << i;

  // 40 segments' worth from the stack's side (within the peer's window): read as super-packets
  // and cut into valid segments of the peer's MSS, in sequence, all of it.
  std::vector<uint8_t> data(40 * kMss);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  ASSERT_EQ(::send(fd.get(), data.data(), data.size(), 0), ssize_t(data.size()));
  uint32_t next = their;
  size_t bytes = 0, biggest_read = 0;
  for (int round = 0; round < 40 && bytes < data.size(); ++round) {
    for (const auto& r : reader.reads(50ms)) {
      biggest_read = std::max(biggest_read, r.size());
      for (const auto& s : r) {
        EXPECT_TRUE(s.checksums_ok);
        EXPECT_LE(s.payload, kMss);
        EXPECT_EQ(s.seq, next);
        if (bytes + s.payload <= data.size()) {
          EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), data.begin() + long(bytes))) << "at " << bytes;
        }
        next += uint32_t(s.payload);
        bytes += s.payload;
      }
    }
    ASSERT_TRUE(stack.write_packet(segment(seq, next, kAck, 0)));  // the congestion window opens
  }
  EXPECT_EQ(bytes, data.size());
  EXPECT_GT(biggest_read, 1u);
}

}  // namespace
}  // namespace torvane::quenlet::testing
