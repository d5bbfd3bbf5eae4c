#pragma once
// The TCP/IP stack under the exit NAT on Linux: the kernel's own, behind a private TUN device
// of the NAT. Packets written into the device are delivered, whatever their destination, to
// one transparent listening socket per family (policy routing plus an nftables tproxy rule),
// so every accepted connection keeps the peer's address and the original destination; what
// the kernel sends back to the peers comes out of the device again. Every rule and route lives
// in tables of this stack alone and is removed when it is destroyed.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "quenlet/src/socket_addr.h"
#include "quenlet/src/tun/platform/linux_tun.h"

namespace torvane::quenlet::usernat::platform {

// Settings of every connection of the stack.
inline constexpr int kTcpBufferBytes = 1 << 20;
inline constexpr unsigned kTcpUserTimeoutMs = 60000;
inline constexpr int kTcpKeepAliveSeconds = 15;
inline constexpr int kStackMtu = 1280;

class KernelStack {
 public:
  struct Accepted {
    int fd = -1;
    SocketAddr peer;   // the peer-side address and port
    SocketAddr local;  // the destination the peer asked for
  };

  // Makes the device, its rules, routes and nft table, and the listeners. IPv6 is optional:
  // when it cannot be set up the stack serves IPv4 alone and `v6_error` says why.
  static Result<std::unique_ptr<KernelStack>> create();
  ~KernelStack();
  KernelStack(const KernelStack&) = delete;
  KernelStack& operator=(const KernelStack&) = delete;

  const std::string& device() const { return dev_; }
  const std::string& v6_error() const { return v6_error_; }
  bool serves_v6() const { return listen6_ >= 0; }
  int device_fd() const { return tun_ ? tun_->fd() : -1; }
  // Whether the device hands over and takes super-packets.
  bool offloads() const { return tun_ && tun_->offloads() != 0; }
  // The listening sockets (one or two).
  std::vector<int> listeners() const;

  // One packet into the stack; false when the device refused it.
  bool write_packet(std::span<const uint8_t> pkt) const;
  // Packets into the stack in their order; with offloads, runs of one TCP flow go in as
  // super-packets (the packets' first segments are changed in place). The writes the device took.
  size_t write_packets(std::vector<std::vector<uint8_t>>& pkts) const;
  // What the stack sent, one read without waiting, as plain IP packets (a super-packet cut into
  // its segments, checksums complete) in `out`, pointing into `buf` or `arena`; false when
  // nothing was ready. `buf` must hold quenlet::platform::kMaxSuperPacket bytes.
  bool read_segments(std::vector<uint8_t>& buf, std::vector<uint8_t>& arena,
                     std::vector<std::span<const uint8_t>>& out) const;
  // The next connection waiting on `listener`, without waiting.
  std::optional<Accepted> accept_one(int listener) const;

 private:
  KernelStack() = default;
  Status setup();
  Status setup_v6();
  void teardown();

  std::string dev_, table_;
  unsigned id_ = 0;
  uint32_t rule_pref_ = 0, table_in_ = 0, table_out_ = 0, mark_ = 0;
  quenlet::platform::TunSessionPtr tun_;
  int listen4_ = -1, listen6_ = -1;
  uint16_t port4_ = 0, port6_ = 0;
  bool rules4_ = false, rules6_ = false, nft_ = false;
  std::string v6_error_;
};

// Runs a program with its arguments (no shell), feeding `input` on its standard input; the
// exit status, or -1 when it could not run. Standard output and error go to `out`.
int run_tool(const std::vector<std::string>& argv, const std::string& input = "", std::string* out = nullptr);

}  // namespace torvane::quenlet::usernat::platform
