// The relay certificate and pin, the TCP 443 relay client against the relay TLS server on
// loopback (upgrade, frames through the hub, the benign page, pin refusal, the connection
// cap), the self-dial verdicts and the client's back-off and failure lines.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/hex.h"
#include "common/testing/loopback.h"
#include "quenlet/tests/support/relay_tls_keys.h"
#include "quenlet/src/wireguard/relay/relay_frames.h"
#include "quenlet/src/wireguard/relay/relay_tcp443.h"
#include "quenlet/src/wireguard/relay/relay_tls.h"
#include "quenlet/src/wireguard/relay/relay_tls_server.h"

namespace torvane::quenlet {
namespace {

using relay_testing::cert;
using relay_testing::eventually;
using relay_testing::key;

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Returns whatever the command printed; its exit status is dropped. If popen fails, the loop and
// pclose are skipped and the result is an empty string, so the searches for expected text fail
// rather than crash. Callers add 2>&1 so that a tool's error text can show up in the failure
// message.
std::string run_shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  return out;
}

TEST(RelayCert, FingerprintTextAndGeneration) {
  const std::string fp(64, 'a');
  struct Case {
    std::string text;
    bool valid;
  };
  // A fingerprint is 64 hex digits for 32 bytes. Blanks around it and upper case are accepted,
  // while one digit too few, one too many or a single non-hex character makes the whole text
  // invalid.
  const Case cases[] = {
      {fp, true},
      {"  " + std::string(64, 'F') + "\t\n", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cert_fp(c.text).has_value(), c.valid) << c.text;
  // Four digits plus sixty make the required 64. Digits pair up with the high half first, so
  // "00ff11" gives the bytes 0x00, 0xff, 0x11.
  CertFp mixed = *parse_cert_fp("00ff" + std::string(60, '1'));
  EXPECT_EQ(mixed[0], 0x00);
  EXPECT_EQ(mixed[1], 0xff);
  EXPECT_EQ(mixed[2], 0x11);

  const RelayCert& c = cert();
  EXPECT_EQ(c.cert_fp, cert_fp_sha256(c.cert_der));
  // A second generation has to yield a fresh key and certificate. The tests below rely on this
  // when they need a valid certificate that is not the one the server holds.
  RelayCert other = relay_cert_generate().value();
  EXPECT_NE(other.cert_fp, c.cert_fp);
  EXPECT_NE(other.key_der, c.key_der);
  EXPECT_TRUE(std::holds_alternative<TlsConfig>(relay_tls_server_config(c.cert_der, c.key_der)));
  // A key that is not the certificate's is refused.
  EXPECT_TRUE(std::holds_alternative<IoError>(relay_tls_server_config(c.cert_der, other.key_der)));

  // The openssl tool agrees on the fingerprint and reads the certificate as the relay makes it.
  char dir[] = "/tmp/relay_cert_XXXXXX";
  // mkdtemp writes the chosen name over the XXXXXX, which is why dir is a writable array and not a
  // pointer to a literal.
  ASSERT_TRUE(::mkdtemp(dir));
  std::string path = std::string(dir) + "/c.der";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // openssl opens the file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(c.cert_der.data()), std::streamsize(c.cert_der.size()));
  std::string tool = run_shell("openssl x509 -inform DER -in " + path + " -noout -fingerprint -sha256 2>&1");
  std::string expected;
  std::string hex = hex_encode(c.cert_fp);
  // openssl prints a fingerprint as upper-case pairs joined by colons, so "00ff11" has to become
  // "00:FF:11" before it can be searched for. The first pair gets no colon.
  for (size_t i = 0; i < hex.size(); i += 2) expected += (i ? ":" : "") + hex.substr(i, 2);
  // The cast keeps toupper within its defined range, since a negative char would be undefined
  // behaviour.
  for (char& ch : expected) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_NE(tool.find(expected), std::string::npos) << tool;
  std::string text = run_shell("openssl x509 -inform DER -in " + path + " -noout -text 2>&1");
  EXPECT_NE(text.find("prime256v1"), std::string::npos);
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("DNS:localhost"), std::string::npos);
  std::filesystem::remove_all(dir);

  PinnedServerVerifier v(c.cert_fp);
  EXPECT_TRUE(v.verify_end_certificate(c.cert_der));
  Bytes flipped = c.cert_der;
  // The end of a DER certificate belongs to its signature. Flipping one bit there leaves names and
  // key as they were, so the refusal shows that the pin covers the whole encoding.
  flipped.back() ^= 1;
  EXPECT_FALSE(v.verify_end_certificate(flipped));
  EXPECT_NE(v.debug().find("PinnedServerVerifier"), std::string::npos);
}

TEST(RelayTlsServer, UpgradeTokenAndBenignPage) {
  struct Case {
    const char* head;
    std::optional<std::string> token;
  };
  // The rules in order: no header gives nullopt; the name matches in any case and the value is
  // trimmed; bare newlines are accepted; an empty value gives "" and not nullopt; a longer name or
  // a blank before the colon does not match; the first of two headers wins; a byte that is not
  // valid UTF-8 becomes U+FFFD, which is EF BF BD.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x", std::nullopt},
      {"GET /qo-relay HTTP/1.1\r\nuPgRaDe:   qo-relay  \r\nHost: x", "qo-relay"},
      {"GET / HTTP/1.1\nUpgrade: websocket", "websocket"},
      {"GET / HTTP/1.1\r\nUpgrade:  \r\n", ""},
      {"GET / HTTP/1.1\r\nUpgrades: x\r\nUpgrade : y", std::nullopt},
      {"GET / HTTP/1.1\r\nUpgrade: a\r\nUpgrade: b", "a"},
      {"GET / HTTP/1.1\r\nUpgrade: \xff", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_upgrade_token(c.head), c.token) << c.head;
  std::string page = relay_benign_page();
  // The 4 skips the blank line itself, so the difference below is the body alone. It has to equal
  // the Content-Length in the head, or a client would wait for missing bytes or cut the page
  // short.
  size_t body = page.find("\r\n\r\n") + 4;
  EXPECT_EQ(page.size() - body, 146u);
  EXPECT_NE(page.find("Content-Length: 146\r\n"), std::string::npos);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(page.rfind("HTTP/1.1 404 Not Found\r\nServer: nginx\r\n", 0), 0u);
}

// A relay server on loopback with its own hub, and clients against it.
struct ServerFixture {
  // Members are destroyed in reverse order, so the server goes first, while the hub, the mutex and
  // the lines its sink writes to still exist. Keep server last when adding members.
  RelayHubRef hub = std::make_shared<Guarded<RelayHub>>();
  std::mutex log_mu;
  std::vector<std::string> lines;
  std::unique_ptr<RelayTlsServerHandle> server;

  explicit ServerFixture(RelayTlsServerLimits limits = {}) {
    RelayAllowlist l;
    // The tests register clients under keys 1 and 2, so both go on the allowlist before the server
    // starts taking connections.
    l.own = {key(1), key(2)};
    hub->lock()->replace_allowlist(l);
    // Port 0 lets the kernel pick a free port, which port() reads back, so test runs side by side
    // do not collide.
    auto s = relay_tls_server_start(*SocketAddr::parse("127.0.0.1:0"), cert().cert_der, cert().key_der, hub, nullptr,
                                    sink(), limits);
    // If the start failed, the variant holds another type and std::get throws, so the test ends
    // here and not later on a null server.
    server = std::move(std::get<std::unique_ptr<RelayTlsServerHandle>>(s));
  }
  LogSink sink() {
    return [this](std::string_view l) {
      // Lines can arrive while the test thread is searching them in logged(), so both sides take
      // log_mu. The view is copied into a string because it need not outlive the call.
      std::lock_guard lk(log_mu);
      lines.emplace_back(l);
    };
  }
  uint16_t port() const { return server->local_addr().port; }
  bool logged(const std::string& part) {
    std::lock_guard lk(log_mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  size_t registered() { return hub->lock()->registrations().size(); }
  // A raw TLS client (pinned to the server) that sends `request` and reads until the end.
  std::string fetch(const std::string& request) {
    auto cfg = std::get<TlsConfig>(relay_tls_client_config(cert().cert_fp));
    int fd = std::get<int>(tcp_connect(server->local_addr(), 2s));
    // Bounds each read and write at 5 seconds, so a silent server makes the test fail instead of
    // hang.
    set_socket_timeouts(fd, 5s, 5s);
    auto s = std::move(std::get<std::unique_ptr<TlsStream>>(TlsStream::create(cfg, fd, TlsStream::Role::Client,
                                                                              "localhost")));
    if (s->write_all(request)) return "write failed";
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      auto r = s->read(buf, sizeof buf);
      // An error and a zero-length read both end the loop, and the bytes received so far are
      // returned. A cut-off answer therefore shows up as a mismatch in the caller's comparison.
      if (std::holds_alternative<IoError>(r) || std::get<size_t>(r) == 0) break;
      out.append(reinterpret_cast<char*>(buf), std::get<size_t>(r));
    }
    return out;
  }
};

TEST(RelayTcp443, ClientsMeetThroughTheServerHub) {
  ServerFixture f;
  EXPECT_TRUE(eventually([&] { return f.logged("relay_tls_server: 443 disguise listening on 127.0.0.1:"); }));
  EXPECT_EQ(f.fetch("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), relay_benign_page());
  // An Upgrade header with an empty value is treated like a plain request and gets the same page,
  // byte for byte.
  EXPECT_EQ(f.fetch("GET / HTTP/1.1\r\nUpgrade: \r\n\r\n"), relay_benign_page());

  // Client 1 and client 2 register with their Hello; a Send of one arrives as Deliver at the other.
  struct Client {
    // Guards frames, which the client's handler fills while the test reads. The handle is the last
    // member and so is destroyed first, which stops the client before the frames and the mutex go
    // away.
    std::mutex mu;
    std::vector<Bytes> frames;
    RelayTcp443HandlePtr h;
  };
  std::vector<std::string> client_lines;
  std::mutex cl_mu;
  LogSink clog = [&](std::string_view l) {
    std::lock_guard lk(cl_mu);
    client_lines.emplace_back(l);
  };
  // The handler keeps a reference to c, so a Client must stay in place for as long as its handle
  // lives. Frames come as a view and are copied out.
  auto start = [&](Client& c, uint8_t k) {
    auto r = relay_tcp443_start(
        "127.0.0.1", f.port(), "/qo-relay", cert().cert_fp, build_hello_frame(key(k)),
        [&c](std::span<const uint8_t> fr, RelayFrameQueue&) {
          std::lock_guard lk(c.mu);
          c.frames.emplace_back(fr.begin(), fr.end());
        },
        clog);
    c.h = std::get<RelayTcp443HandlePtr>(r);
  };
  // Declared after the log lines, their mutex and the server fixture, so both clients are gone
  // before anything they use is destroyed.
  Client c1, c2;
  start(c1, 1);
  start(c2, 2);
  // A connected client does not prove that the server has handled its Hello. Waiting for two
  // registrations makes sure key 2 can be reached before the Send below names it.
  ASSERT_TRUE(eventually([&] { return c1.h->connected() && c2.h->connected() && f.registered() == 2; }));
  EXPECT_EQ(c1.h->address(), "127.0.0.1:" + std::to_string(f.port()));
  Bytes dg(1400, 0x5a);
  ASSERT_TRUE(c1.h->enqueue(build_send_frame(key(2), dg)));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(c2.mu);
    return !c2.frames.empty();
  }));
  {
    std::lock_guard lk(c2.mu);
    // The Send carried the receiver's key, 2, but the Deliver carries the sender's key, 1, with
    // the 1400 payload bytes unchanged.
    EXPECT_EQ(c2.frames[0], build_deliver_frame(key(1), dg));
  }
  EXPECT_TRUE(f.logged("entered the relay stream (101 qo-relay)"));
  {
    std::lock_guard lk(cl_mu);
    ASSERT_FALSE(client_lines.empty());
    // Either client may have logged first. Both dial the same address, so the expected text is the
    // same for both.
    EXPECT_EQ(client_lines[0],
              "relay_tcp443: session established with 127.0.0.1:" + std::to_string(f.port()) + " (pin verified)");
  }
  // Releasing a handle stops its client; the server forgets its registration.
  c1.h.reset();
  EXPECT_TRUE(eventually([&] { return f.registered() == 1; }));
  EXPECT_TRUE(eventually([&] { return f.logged(" closed after "); }));
  // Stopping the server waits for its connections: the other session is gone with it.
  f.server.reset();
  // Checked at once and without polling, because the reset has to return only after the
  // connections have ended.
  EXPECT_EQ(f.registered(), 0u);
}

// The last reference to a handle that holds its client thread stops and joins it; a thread
// taken out is its new owner's to release.
TEST(RelayTcp443, ReleaseJoinsTheClientThreadUnlessTakenOut) {
  uint16_t port;
  testkit::bind_loopback(SOCK_STREAM, port);  // closed again: dials are refused and the client backs off
  auto start = [&](std::weak_ptr<int>& seen) {
    // The token shows whether the handler is still alive. Once start returns, the strong
    // references left are those in copies of the handler, so seen expires when the last copy is
    // destroyed.
    auto token = std::make_shared<int>(0);
    seen = token;
    auto r = relay_tcp443_start("127.0.0.1", port, "/qo-relay", cert().cert_fp, {},
                                [token](std::span<const uint8_t>, RelayFrameQueue&) {}, {});
    return std::get<RelayTcp443HandlePtr>(r);
  };
  std::weak_ptr<int> seen;
  auto held = start(seen);
  EXPECT_FALSE(seen.expired());  // the running client holds its handler
  held.reset();
  // No polling here: the token must be gone as soon as reset returns, which holds only if reset
  // waited for the client thread.
  EXPECT_TRUE(seen.expired());

  auto taken = start(seen);
  OwnedThread thread = taken->take_thread();
  taken.reset();  // raises the stop flag only
  // The flag was raised by the reset above, so the thread has to end within the 3 seconds allowed.
  // After that its handler, and with it the token, must be gone.
  EXPECT_TRUE(thread.release(std::chrono::seconds(3)));
  EXPECT_TRUE(seen.expired());
}

TEST(RelayTcp443, AnotherCertificateIsRefusedWithThePinLine) {
  ServerFixture f;
  RelayCert other = relay_cert_generate().value();
  // The server presents cert() while this client pins another certificate, so the refusal comes
  // from the client's side of the handshake. No session forms, and the hub registers nobody.
  auto cfg = std::get<TlsConfig>(relay_tls_client_config(other.cert_fp));
  auto d = relay_tcp443_dial(cfg, "127.0.0.1", f.port(), "/qo-relay");
  ASSERT_TRUE(std::holds_alternative<IoError>(d));
  const IoError& e = std::get<IoError>(d);
  EXPECT_EQ(e.text, kPinMismatchText);
  DialFailureLog log;
  // A fresh log prints its first failure at once. The error text selects the wording: the pin text
  // gives the PIN MISMATCH line, while an ordinary error gives the "failed (...)" line tested
  // further down.
  auto line = log.failure("127.0.0.1", f.port(), e.text, DialFailureLog::Clock::now());
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "relay_tcp443: PIN MISMATCH dialing 127.0.0.1:" + std::to_string(f.port()) +
                       " — the endpoint presented another certificate; not our relay device (" + kPinMismatchText +
                       ")");
  EXPECT_EQ(f.registered(), 0u);

  // Server names: neither a DNS name nor an IP literal is refused before any TLS.
  auto good = std::get<TlsConfig>(relay_tls_client_config(cert().cert_fp));
  // The same dial with the right pin succeeds, so the refusal above was due to the pin and not to
  // the address or path.
  EXPECT_TRUE(std::holds_alternative<RelayDial>(relay_tcp443_dial(good, "127.0.0.1", f.port(), "/qo-relay")));
}

TEST(RelayTcp443, FailureLinesBackOffAndJitter) {
  DialFailureLog log;
  // The log takes the time as an argument, so made-up time points cover a minute without any
  // sleeping.
  auto t0 = DialFailureLog::Clock::time_point(1000s);
  int lines = 0;
  // The ten failures fall at 0, 5, ... 45 seconds. The first is printed and the other nine are
  // only counted; the one at 60 seconds is printed again and reports those 9.
  for (int i = 0; i < 10; ++i)
    if (auto l = log.failure("h", 443, "connection refused", t0 + i * 5s)) {
      ++lines;
      EXPECT_EQ(*l, "relay_tcp443: dial to h:443 failed (connection refused)");
    }
  EXPECT_EQ(lines, 1);
  auto next = log.failure("h", 443, "connection refused", t0 + 60s);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "relay_tcp443: dial to h:443 failed (connection refused) (9 more since last log)");

  std::vector<int> seq;
  auto d = std::chrono::milliseconds(1s);
  // Each round records the delay and then doubles it. After 16 comes 32, which is cut to 30, and
  // from there the delay stays at 30.
  for (int i = 0; i < 7; ++i, d = relay_backoff_double(d)) seq.push_back(int(d.count() / 1000));
  EXPECT_EQ(seq, (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));
  // Jitter is random, hence the repeated draws. It may only lengthen the wait: for 2 seconds the
  // result lies from 2 up to, but not including, 3.
  for (int i = 0; i < 50; ++i) {
    auto j = relay_backoff_jitter(2s);
    EXPECT_GE(j, 2s);
    EXPECT_LT(j, 3s);
  }
  std::atomic<bool> stop{true};
  // With the flag already set, the call has to report the stop straight away and not sleep its 10
  // seconds.
  EXPECT_TRUE(sleep_unless_stopped(10s, stop));
}

// A TLS server on one end of a socket pair that answers the upgrade with `answer`.
struct PairServer {
  int fds[2];
  std::thread t;
  // The TLS handshake needs both ends to act in turn, so the server end runs on its own thread.
  // The thread has its own copies of the descriptor and the answer and does not touch the object.
  PairServer(std::string answer) {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    int sfd = fds[1];
    t = std::thread([sfd, answer] {
      auto cfg = std::get<TlsConfig>(relay_tls_server_config(cert().cert_der, cert().key_der));
      // Also bounds the join in the destructor, since neither read below can block for longer than
      // 5 seconds at a time.
      set_socket_timeouts(sfd, 5s, 5s);
      auto s = std::move(std::get<std::unique_ptr<TlsStream>>(TlsStream::create(cfg, sfd, TlsStream::Role::Server)));
      uint8_t buf[1024];
      auto r = s->read(buf, sizeof buf);  // the request
      if (std::holds_alternative<IoError>(r)) return;
      s->write_all(answer);
      // Keeps the stream open after the answer. Returning here would destroy it while the client
      // may still be waiting, and a test that expects a timeout would see a closed connection.
      s->read(buf, sizeof buf);  // until the client closes
    });
  }
  // The tests declare their client stream after the PairServer, so the stream is destroyed first
  // and this join need not wait for the read timeout.
  ~PairServer() { t.join(); }
  std::unique_ptr<TlsStream> client() {
    auto cfg = std::get<TlsConfig>(relay_tls_client_config(cert().cert_fp));
    set_socket_timeouts(fds[0], 5s, 5s);
    auto s = std::move(std::get<std::unique_ptr<TlsStream>>(TlsStream::create(cfg, fds[0], TlsStream::Role::Client,
                                                                              "localhost")));
    s->write_all(std::string_view("GET /qo-relay HTTP/1.1\r\n\r\n"));
    return s;
  }
};

TEST(RelayTcp443, UpgradeAnswerHeads) {
  Bytes frames = build_deliver_frame(key(3), Bytes{1, 2});
  Bytes second = build_deliver_frame(key(4), Bytes{3});
  // The two frames follow each other with nothing between them, so the pump has to find the
  // boundary from the frames themselves.
  frames.insert(frames.end(), second.begin(), second.end());
  std::string with_frames = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: qo-relay\r\n\r\n" +
                            std::string(frames.begin(), frames.end());
  {
    // Frames in the same read as the answer are handled before the pump's first read.
    PairServer srv(with_frames);
    auto s = srv.client();
    auto r = read_upgrade_response(*s);
    // The extra parentheses keep the comma in the pair type from splitting the macro's argument.
    ASSERT_TRUE((std::holds_alternative<std::pair<bool, Bytes>>(r)));
    auto& [ok, left] = std::get<0>(r);
    EXPECT_TRUE(ok);
    // What follows the blank line must be handed back whole. These bytes have already been taken
    // off the stream, so the pump can get them only through this buffer.
    EXPECT_EQ(left, frames);
    std::vector<Bytes> got;
    RelayFrameQueue q(4);
    std::atomic<bool> stop{false};
    // The short read timeout lets the pump return from a silent stream and look at stop, which the
    // other thread raises after 200 ms.
    s->set_timeouts(50ms, 1s);
    std::thread stopper([&] {
      std::this_thread::sleep_for(200ms);
      stop = true;
    });
    relay_tcp443_pump(*s, left, q, stop, [&](Bytes f) { got.push_back(std::move(f)); });
    stopper.join();
    EXPECT_EQ(got.size(), 2u);
  }
  {
    PairServer srv("HTTP/1.1 404 Not Found\r\nX: 101\r\n\r\n");
    auto s = srv.client();
    auto r = read_upgrade_response(*s);
    ASSERT_FALSE(std::holds_alternative<IoError>(r));
    EXPECT_FALSE(std::get<0>(r).first);  // "101" outside the status line does not count
  }
  {
    // 16384 bytes without a blank line still wait; more fail.
    PairServer exact(std::string(16384, 'x'));
    auto s = exact.client();
    // The server sends no more and keeps the stream open, so the expected result is a timeout. A
    // shorter limit than the usual 5 seconds keeps the wait brief.
    s->set_timeouts(300ms, 1s);
    auto r = read_upgrade_response(*s);
    ASSERT_TRUE(std::holds_alternative<IoError>(r));
    EXPECT_TRUE(is_timeout(std::get<IoError>(r))) << std::get<IoError>(r).text;
    ::shutdown(s->fd(), SHUT_RDWR);
  }
  {
    // One byte over the limit has to change the outcome from waiting for more to the size error.
    PairServer big(std::string(16385, 'x'));
    auto s = big.client();
    auto r = read_upgrade_response(*s);
    ASSERT_TRUE(std::holds_alternative<IoError>(r));
    EXPECT_EQ(std::get<IoError>(r).text, "Upgrade response header too large");
  }
}

TEST(RelaySelfProbe, Verdicts) {
  ServerFixture f;
  auto target = f.server->local_addr();
  auto v = relay_443_self_dial_probe(target, cert().cert_fp);
  EXPECT_EQ(v.kind, SelfDialVerdictKind::Verified) << v.reason;
  EXPECT_EQ(relay_443_verdict_text(v), "verified (own cert_fp answered)");

  // Our listener, but with another certificate than the one we pin: another server owns it.
  RelayCert other = relay_cert_generate().value();
  v = relay_443_self_dial_probe(target, other.cert_fp);
  EXPECT_EQ(v.kind, SelfDialVerdictKind::Poisoned);
  EXPECT_EQ(v.reason,
            std::string("another server owns this :443 — its certificate is not ours (") + kPinMismatchText + ")");

  // A closed port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks one. The socket is bound but not yet listening: dials
  // are refused, yet the number stays taken, and the same descriptor can start listening on it
  // later.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  auto closed = *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&a), l);
  v = relay_443_self_dial_probe(closed, cert().cert_fp);
  EXPECT_EQ(v.kind, SelfDialVerdictKind::Dead);
  // The middle of the reason is the system's error text, so only the fixed beginning and end are
  // compared.
  EXPECT_EQ(v.reason.rfind("self-dial refused ("), 0u);
  EXPECT_NE(v.reason.find(") — mapping points at nothing"), std::string::npos);

  // Something that takes the client's hello and closes.
  ::listen(fd, 4);
  // accept blocks until the probe dials, so it needs its own thread. The hello is read before
  // closing so that the peer closes during TLS, after the connection was made.
  std::thread closer([fd] {
    int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    ::close(c);
  });
  v = relay_443_self_dial_probe(closed, cert().cert_fp);
  closer.join();
  ::close(fd);
  EXPECT_EQ(v.kind, SelfDialVerdictKind::Dead) << v.reason;
  EXPECT_EQ(v.reason.rfind("connected but the peer closed on us ("), 0u) << v.reason;

  struct Case {
    IoError e;
    SelfDialVerdictKind kind;
    const char* reason;
  };
  // Timeouts and closed connections count as Dead, invalid data as Poisoned. Within invalid data
  // the text decides, in any letter case: "bad CERT" means a foreign certificate, while "wrong
  // version" means a peer that is not our listener.
  const Case cases[] = {
      {{IoKind::TimedOut, "timed out"},
       SelfDialVerdictKind::Dead,
       "connected but the peer never completed TLS (timed out)"},
      {{IoKind::ConnectionAborted, "x"}, SelfDialVerdictKind::Dead, "connected but the peer closed on us (x)"},
      {{IoKind::InvalidData, "bad CERT"},
       SelfDialVerdictKind::Poisoned,
       "another server owns this :443 — its certificate is not ours (bad CERT)"},
      {{IoKind::InvalidData, "wrong version"},
       SelfDialVerdictKind::Poisoned,
       "connected but the peer is not our listener (wrong version)"},
  };
  for (const auto& c : cases) {
    auto g = grade_self_dial_error(c.e);
    EXPECT_EQ(g.kind, c.kind) << c.reason;
    EXPECT_EQ(g.reason, c.reason);
  }

  // The report thread logs only a change of its decision.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto running = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::string> lines;
  std::mutex mu;
  LogSink sink = [&](std::string_view s) {
    std::lock_guard lk(mu);
    lines.emplace_back(s);
  };
  auto probe = relay_pool_report_start(target, cert().cert_fp, flag, sink, running);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(eventually([&] { return !running->load(); }));
  EXPECT_TRUE(probe->release());
  // Read without the mutex, since the thread that writes the lines has been released by now. The
  // probe verified the target, which agrees with the flag, so there is nothing to log.
  EXPECT_TRUE(lines.empty());  // already reporting
  // The caller raises running before each start. Left false from the first probe, it would let the
  // wait below pass at once.
  running->store(true);
  // Nothing listens on this port any more, so the verdict turns the flag from true to false, and
  // that change gives exactly one line.
  probe = relay_pool_report_start(closed, cert().cert_fp, flag, sink, running);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(eventually([&] { return !running->load(); }));
  EXPECT_TRUE(probe->release());
  EXPECT_FALSE(flag->load());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("⇒ NOT reporting 443 (pool keeps no dead/foreign endpoint)"), std::string::npos);
}

// Connections that never name a key: a newcomer past the 512th takes the place of the oldest,
// so at most 512 are served at a time.
TEST(RelayTlsServer, ServesAtMost512ConnectionsAtATime) {
  RelayTlsServerLimits limits;
  limits.per_source = kRelayServerMaxConnections + 1;
  limits.reserved = 0;
  ServerFixture f(limits);
  std::vector<int> held;
  for (size_t i = 0; i < kRelayServerMaxConnections; ++i)
    held.push_back(std::get<int>(tcp_connect(f.server->local_addr(), 2s)));
  // connect returns once the kernel has completed the connection, which can be before the server
  // has counted it. Without this wait the newcomer might arrive before the server is full.
  ASSERT_TRUE(eventually([&] { return f.server->active_connections() == kRelayServerMaxConnections; }));
  // The 513th is served; the oldest is closed for it.
  set_socket_timeouts(held.front(), 5s, 5s);
  EXPECT_EQ(f.fetch("GET / HTTP/1.1\r\n\r\n"), relay_benign_page());
  char c;
  // Zero is an orderly close and a negative result covers a reset; either may end the evicted
  // connection. held is in connect order, so its front is the oldest.
  EXPECT_LE(::recv(held.front(), &c, 1, 0), 0);
  // The evicted connection's handler ends on its own thread: the count drops back once it has.
  EXPECT_TRUE(eventually([&] { return f.server->active_connections() <= kRelayServerMaxConnections; }));
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(eventually([&] { return f.server->active_connections() == 0; }));
}

}  // namespace
}  // namespace torvane::quenlet
