// The NAT-PMP client against a scripted gateway on loopback: the request it sends, the answer
// checks, a granted port other than the one asked for, and the removal request.
#include "quenlet/src/natpmp.h"
#include "common/testing/loopback.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

namespace torvane::quenlet {
namespace {

using namespace std::chrono_literals;

// Answers one request with what `reply` makes of it (nothing when it returns empty).
class FakeGateway {
 public:
  // Binds the socket before the thread starts, so port() can be read at once and a request sent
  // before the thread reaches recvfrom waits in the socket buffer. release() hands over the
  // descriptor, which the destructor closes. The thread serves a single datagram and then ends.
  explicit FakeGateway(std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> reply) {
    fd_ = testkit::bind_loopback(SOCK_DGRAM, port_).release();
    th_ = std::thread([this, reply] {
      uint8_t buf[64];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // A receive that ends without data leaves got_ empty and sends no answer.
      if (n <= 0) return;
      got_.assign(buf, buf + n);
      auto r = reply(got_);
      if (!r.empty()) ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    });
  }
  ~FakeGateway() {
    ::shutdown(fd_, SHUT_RDWR);
    // The join comes before the close, so the descriptor stays valid while the thread may still
    // use it.
    if (th_.joinable()) th_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Waits for the thread to end before got_ is read, so the two never touch it at once. It blocks
  // until a datagram has arrived, so call it after the client has sent its request.
  const std::vector<uint8_t>& request() {
    if (th_.joinable()) th_.join();
    return got_;
  }

 private:
  int fd_;
  uint16_t port_;
  std::thread th_;
  std::vector<uint8_t> got_;
};

// Builds a mapping answer with big-endian fields: 61000 is 0xee48, so a[10] is 0xee and a[11] is
// 0x48. All other bytes stay zero. len must be at least 4, and below 12 the external port is left
// out.
std::vector<uint8_t> natpmp_answer(uint8_t opcode, uint16_t result, uint16_t external, size_t len = 16) {
  std::vector<uint8_t> a(len, 0);
  a[1] = opcode;
  a[2] = uint8_t(result >> 8);
  a[3] = uint8_t(result);
  if (len >= 12) {
    a[10] = uint8_t(external >> 8);
    a[11] = uint8_t(external);
  }
  return a;
}

const Ipv4Addr kLoopback{{127, 0, 0, 1}};

TEST(NatPmp, RequestCarriesPortsAndLifetime) {
  FakeGateway gw([](const auto& req) { return natpmp_answer(129, 0, 51820); });
  auto r = natpmp_request(kLoopback, gw.port(), MapProtocol::Udp, 51820, 51820, kNatPmpLifetime, 1500ms);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.external_port, 51820);
  // Port 51820 is 0xca6c and appears twice, as internal and as suggested external port. The last
  // four bytes, 0x1c20, are the lifetime of 7200 seconds.
  EXPECT_EQ(gw.request(), (std::vector<uint8_t>{0, 1, 0, 0, 0xca, 0x6c, 0xca, 0x6c, 0, 0, 0x1c, 0x20}));
}

TEST(NatPmp, RemovalAsksForLifetimeZero) {
  FakeGateway gw([](const auto& req) { return natpmp_answer(130, 0, 0); });
  EXPECT_TRUE(natpmp_request(kLoopback, gw.port(), MapProtocol::Tcp, 40123, 0, 0, 1500ms).ok);
  // Opcode 2 is TCP, and 40123 is 0x9cbb. The external port and the lifetime are both zero.
  EXPECT_EQ(gw.request(), (std::vector<uint8_t>{0, 2, 0, 0, 0x9c, 0xbb, 0, 0, 0, 0, 0, 0}));
}

TEST(NatPmp, AnswerChecks) {
  // An answer counts only with result 0, full length and the request's opcode plus 128: 129 for
  // UDP, 130 for TCP. The 12-byte row does carry the port in its last two bytes and is still
  // refused.
  struct Case {
    const char* what;
    MapProtocol proto;
    std::vector<uint8_t> reply;
    bool ok;
    uint16_t port;
  } cases[] = {
      {"another port granted", MapProtocol::Udp, natpmp_answer(129, 0, 61000), true, 61000},
      {"tcp", MapProtocol::Tcp, natpmp_answer(130, 0, 443), true, 443},
      {"not authorised", MapProtocol::Udp, natpmp_answer(129, 2, 51820), false, 0},
      {"12 bytes", MapProtocol::Udp, natpmp_answer(129, 0, 51820, 12), false, 0},
      {"opcode of the other protocol", MapProtocol::Udp, natpmp_answer(130, 0, 51820), false, 0},
      {"request echoed", MapProtocol::Udp, natpmp_answer(1, 0, 51820), false, 0},
  };
  for (const auto& c : cases) {
    // The lambda refers to the loop's case. That holds because gw is destroyed, and its thread
    // joined, before the next iteration.
    FakeGateway gw([&](const auto&) { return c.reply; });
    auto r = natpmp_request(kLoopback, gw.port(), c.proto, 51820, 51820, kNatPmpLifetime, 1500ms);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(r.external_port, c.port) << c.what;
    }
  }
}

TEST(NatPmp, SilentGatewayFailsAfterTheWait) {
  FakeGateway gw([](const auto&) { return std::vector<uint8_t>{}; });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(natpmp_request(kLoopback, gw.port(), MapProtocol::Udp, 1, 1, 60, 300ms).ok);
  // The bound sits 10 ms under the 300 ms wait, which leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
}

}  // namespace
}  // namespace torvane::quenlet
