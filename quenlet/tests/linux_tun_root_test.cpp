// The TUN adapter layer inside a private namespace: acquisition and reuse of "Torvane", the
// busy session, and real traffic (a ping answered through try-receive and send).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quenlet/src/tun/platform/ip_helper.h"
#include "quenlet/src/tun/platform/linux_tun.h"
#include "support/netns_scope.h"

using namespace torvane;
using namespace torvane::quenlet::platform;
using torvane::quenlet::testing::NetnsScope;

namespace {

// Unwraps a result for steps the rest of a test depends on. Index 0 is the value; the other
// alternative is a TunError, whose text becomes the exception message, and gtest reports that as a
// failure of the running test.
template <class T>
T take(TunResult<T> r) {
  if (r.index() != 0) throw std::runtime_error(std::get<TunError>(r).text());
  return std::get<0>(std::move(r));
}

class LinuxTunTest : public ::testing::Test {
 protected:
  void SetUp() override { ns_ = std::make_unique<NetnsScope>("tun"); }
  // grep -c still prints 0 when nothing matches, so stoi has a number to parse after the device is
  // deleted.
  int tun_count() { return std::stoi(ns_->output("sh -c 'ls /sys/class/net | grep -c Torvane'")); }
  std::unique_ptr<NetnsScope> ns_;
  std::vector<std::string> log_;
  // Captures this and copies the text, since a string_view may not outlive the call. log_ must
  // stay alive as long as the sink is in use.
  LogSink sink_ = [this](std::string_view s) { log_.emplace_back(s); };
};

TEST_F(LinuxTunTest, CreatedOnceThenReusedWithItsGuid) {
  ASSERT_TRUE(tun_driver_available());
  // The Windows path has no role in finding the device here; it is just expected back unchanged in
  // library_path.
  auto a = take(acquire_adapter("C:\\app\\wintun.dll", sink_));
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(a->name, "Torvane");
  EXPECT_EQ(a->guid, kAdapterGuid);
  EXPECT_EQ(a->library_path, "C:\\app\\wintun.dll");
  EXPECT_EQ(a->luid, *luid_of_name("Torvane"));
  a.reset();  // the device is persistent: it stays
  auto b = take(open_or_create_adapter("", kAdapterName, kTunnelType, random_guid()));
  EXPECT_EQ(b->guid, kAdapterGuid);  // opened, not created: the given GUID plays no part
  EXPECT_EQ(tun_count(), 1);
  EXPECT_EQ(to_string(kAdapterGuid), "{7F1B3C52-9A4E-4D6B-8E2A-5C0F1D9B7E31}");
  // Dropping the handle leaves the device in place, so removing it takes an explicit delete.
  ASSERT_TRUE(delete_adapter("Torvane"));
  EXPECT_EQ(tun_count(), 0);
}

TEST_F(LinuxTunTest, NameTakenByAnotherKindOfDevice) {
  // A veth holds the name, so there is no TUN device to open and creating one fails with error 17,
  // EEXIST. The fresh GUID of the retry does not free the name, so the retry fails the same way:
  // one log line for the first failure, and an error as the result.
  ASSERT_EQ(ns_->run("ip link add Torvane type veth peer name tvpeer"), 0);
  auto r = acquire_adapter("", sink_);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<TunError>(r).text(), "windows_wintun: adapter error: Failed to create adapter (os error 17)");
  ASSERT_EQ(log_.size(), 1u);
  // The three escaped bytes are a UTF-8 em dash. The space after them matters, because a hex
  // escape would swallow following hex digits.
  EXPECT_EQ(log_[0],
            "start_tunnel: adapter create with fixed GUID failed (windows_wintun: adapter error: Failed to create "
            "adapter (os error 17)) \xE2\x80\x94 retrying with a fresh GUID");
}

TEST_F(LinuxTunTest, SecondSessionIsBusyUntilTheFirstIsReleased) {
  auto a = take(acquire_adapter("", sink_));
  auto s1 = take(start_adapter_session(a));
  // s1 is still held here, so the second start on the same adapter must fail with EBUSY (16),
  // which busy() recognises.
  auto busy = start_adapter_session(a);
  ASSERT_EQ(busy.index(), 1u);
  EXPECT_TRUE(std::get<TunError>(busy).busy());
  EXPECT_EQ(std::get<TunError>(busy).text(), "windows_wintun: session error: Device or resource busy (os error 16)");
  // Drain what the kernel sent on its own (IPv6 solicitations); then the queue is empty.
  TunReceive rx;
  // The bound keeps a steady flow of kernel packets from looping forever. An empty queue shows as
  // neither a packet nor an error.
  for (int i = 0; i < 100; ++i) {
    rx = tun_try_receive(*s1);
    if (!rx.packet) break;
  }
  EXPECT_FALSE(rx.packet);
  EXPECT_FALSE(rx.error);
  s1.reset();
  auto s2 = start_adapter_session(a);
  ASSERT_EQ(s2.index(), 0u);
  std::get<0>(s2).reset();

  // A parked adapter whose device went away: a session error that is not busy.
  auto del = delete_adapter("Torvane");
  ASSERT_TRUE(del) << del.error();
  auto gone = start_adapter_session(a);
  ASSERT_EQ(gone.index(), 1u);
  EXPECT_FALSE(std::get<TunError>(gone).busy());
}

// Internet checksum: big-endian 16-bit words are added, carries are folded back into the low half,
// and the result is inverted. An odd last byte counts as the high half of a word. For 45 00 ff ff
// the sum is 0x144ff, folded to 0x4500, returned as 0xbaff.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

TEST_F(LinuxTunTest, PingAnsweredThroughTheSession) {
  auto a = take(acquire_adapter("", sink_));
  auto s = take(start_adapter_session(a));
  ASSERT_TRUE(configure_interface(a->luid, 1280).ok());
  ASSERT_TRUE(set_primary_ipv4(a->luid, *parse_ipv4("100.64.0.1"), {}).ok());
  auto rt = replace_route(a->luid, *parse_ipv4("100.64.0.2"), 32, *parse_ipv4("100.64.0.1"), 1);
  ASSERT_TRUE(rt) << rt.error();

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread responder([&] {
    while (!stop) {
      // The 100 ms limit lets the thread notice stop even when no packet arrives.
      tun_wait_readable(*s, std::chrono::milliseconds(100));
      for (;;) {
        auto rx = tun_try_receive(*s);
        // Inside the lambda a failed ASSERT returns from the thread function alone; the test body
        // carries on and the pings go unanswered.
        ASSERT_FALSE(rx.error) << *rx.error;
        if (!rx.packet) break;
        auto p = *rx.packet;
        // The low nibble counts 32-bit words, so a first byte of 0x45 gives 5 * 4 = 20 bytes.
        size_t ihl = (p[0] & 0xf) * 4u;
        // Lets through IPv4 (version 4) carrying ICMP (protocol 1) of type 8, an echo request.
        // Other traffic, such as IPv6 solicitations, is skipped.
        if ((p[0] >> 4) != 4 || p[9] != 1 || p.size() < ihl + 8 || p[ihl] != 8) continue;
        // Swaps source (bytes 12 to 15) and destination (16 to 19), so the reply goes back to the
        // sender.
        for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
        // The checksum field has to be zero while the header is summed, or the old value would
        // enter the new one.
        p[10] = p[11] = 0;
        uint16_t c = checksum(p.data(), ihl);
        p[10] = c >> 8;
        p[11] = c & 0xff;
        p[ihl] = 0;  // echo reply
        p[ihl + 2] = p[ihl + 3] = 0;
        // The ICMP checksum covers the ICMP header and payload, without the IP header, so it is
        // computed separately.
        c = checksum(p.data() + ihl, p.size() - ihl);
        p[ihl + 2] = c >> 8;
        p[ihl + 3] = c & 0xff;
        ASSERT_TRUE(tun_send_packet(*s, p));
        ++answered;
      }
    }
  });
  std::string ping_out;
  int rc = ns_->run("ping -c 2 -i 0.2 -W 2 100.64.0.2", &ping_out);
  EXPECT_EQ(rc, 0) << ping_out << ns_->output("ip route") << ns_->output("ip addr");
  stop = true;
  responder.join();
  EXPECT_EQ(rc, 0);
  // ping exits with 0 after a single reply, so this count is what proves that both requests were
  // answered.
  EXPECT_GE(answered.load(), 2);

  std::vector<uint8_t> big(kMaxPacket + 1, 0x45);
  // One byte over the limit must come back as an error; rfind with position 0 checks that the text
  // starts with the prefix.
  auto err = tun_send_packet(*s, big);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().rfind("windows_wintun: io error: ", 0), 0u);
}

// Fractions of a millisecond are cut off: 1,999,900 ns gives 1. 4,294,967 s and 294 ms make
// exactly 0xFFFFFFFE, and one millisecond more is held there instead of reaching 0xFFFFFFFF. The
// UINT64_MAX row would overflow 64 bits if the seconds were simply multiplied by 1000.
TEST(TunWaitMillis, Clamp) {
  struct Case {
    uint64_t secs;
    uint32_t nanos;
    uint32_t ms;
  } cases[] = {
      {0, 0, 0},
      {0, 1'999'900, 1},
      {0, 500'000'000, 500},
      {4'294'967, 294'000'000, 0xFFFFFFFEu},
      {4'294'967, 295'000'000, 0xFFFFFFFEu},
      {UINT64_MAX, 999'999'999, 0xFFFFFFFEu},
  };
  for (auto c : cases) EXPECT_EQ(tun_wait_millis(c.secs, c.nanos), c.ms) << c.secs << "s " << c.nanos;
}

}  // namespace
