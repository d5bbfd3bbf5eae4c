// Text from outside reaches the service log escaped: an Upgrade header of an unauthenticated
// relay client (terminal controls, an OSC sequence with BEL) and a share request path with C1
// controls, each through the module's own log path into vesk_service.log.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/testing/temp_dir.h"
#include "quenlet/src/wireguard/relay/relay_tls.h"
#include "quenlet/src/wireguard/relay/relay_tls_server.h"
#include "service/src/log.h"
#include "talk/src/talk_log.h"
#include "talk/src/webdav/request_log.h"

namespace torvane::service {
namespace {

using namespace std::chrono_literals;

class ServiceLog : public ::testing::Test {
 protected:
  // One log for the process, as the service has.
  static void SetUpTestSuite() {
    static testkit::TempDir dir;
    static bool once = [] {
      log_init_in(dir.path());
      talk::talk_log_set_sink([](std::string_view text) { log_line(text); });
      return true;
    }();
    (void)once;
  }
  static std::string file() {
    EXPECT_TRUE(log_flush(5s));
    std::ifstream in(*log_file_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // True once `part` is in the file (the relay logs from its own threads).
  static bool shows(const std::string& part) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (file().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

using RelayTlsHostile = ServiceLog;
using WebdavHostile = ServiceLog;

TEST_F(RelayTlsHostile, UpgradeTokenOfAnUnknownClientIsLoggedEscaped) {
  using namespace torvane::quenlet;
  auto cert = relay_cert_generate().value();
  auto started = relay_tls_server_start(*SocketAddr::parse("127.0.0.1:0"), cert.cert_der, cert.key_der,
                                        std::make_shared<Guarded<RelayHub>>(), nullptr,
                                        [](std::string_view l) { log_line(l); });
  auto server = std::move(std::get<std::unique_ptr<RelayTlsServerHandle>>(started));
  auto cfg = std::get<TlsConfig>(relay_tls_client_config(cert.cert_fp));
  int fd = std::get<int>(tcp_connect(server->local_addr(), 2s));
  (void)set_socket_timeouts(fd, 5s, 5s);
  auto s = std::move(std::get<std::unique_ptr<TlsStream>>(TlsStream::create(cfg, fd, TlsStream::Role::Client, "x")));
  ASSERT_FALSE(s->write_all(std::string_view("GET / HTTP/1.1\r\nUpgrade: evil\x1b[2J\x1b]0;owned\x07\xc2\x9b\r\n\r\n")));
  uint8_t c;
  ASSERT_TRUE(std::holds_alternative<size_t>(s->read(&c, 1)));  // the 101
  EXPECT_TRUE(shows(R"( entered the relay stream (101 evil\x1b[2J\x1b]0;owned\x07\u009b))"
                    "\n"));
  EXPECT_EQ(file().find('\x1b'), std::string::npos);
  s.reset();
  server.reset();
}

TEST_F(WebdavHostile, RequestLogLineWithC1BytesIsEscaped) {
  talk::log_request("198.18.0.5:40000", "100.64.0.1:9800", "GET", "/share/a\x85z\xc2\x9b[2J", 404);
  EXPECT_TRUE(shows(R"(webdav: 198.18.0.5:40000 -> 100.64.0.1:9800 GET /share/a\x85z\u009b[2J => 404)"
                    "\n"));
}

}  // namespace
}  // namespace torvane::service
