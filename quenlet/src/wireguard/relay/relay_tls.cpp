/*
 * Makes and checks relay certificates, runs TLS over TCP sockets, and dials the device's own
 * endpoint to decide whether to report it. A fingerprint enters relay_tls_client_config, whose
 * context asks the pinned verifier instead of checking a chain; tcp_connect yields a socket that
 * gets time-outs and then passes to TlsStream::create. Socket and TLS failures travel as IoError,
 * and grade_self_dial_error reads its kind and its text, so the wording of messages is part of the
 * logic. relay_pool_report turns the probe's verdict into a shared flag.
 */
#include "quenlet/src/wireguard/relay/relay_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/hex.h"

namespace torvane::quenlet {

namespace {

// Takes the oldest queued error, usually nearest the cause, and drops the rest so that a later
// failure does not report stale text.
std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;

// i2d_X509 first measures, then fills the buffer, moving p past the bytes written. A failure gives
// an empty vector, which verify_end_certificate refuses and relay_cert_generate reports.
std::vector<uint8_t> der_of(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  uint8_t* p = out.data();
  i2d_X509(x, &p);
  return out;
}

// Replaces OpenSSL's whole chain check, so issuer, dates and host name play no part and the pin
// alone decides. The error code set on refusal becomes the connection's verify result, which
// TlsStream::error_of looks for.
int pinned_verify_cb(X509_STORE_CTX* sctx, void* arg) {
  const auto* v = static_cast<const PinnedServerVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (leaf && v->verify_end_certificate(der_of(leaf))) {
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Only "http/1.1" is spoken; a client that offers protocols but not this one is refused.
int alpn_select_cb(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                   void*) {
  // Wire form is a length byte and the name, 1 + 8 = 9 bytes; sizeof also counts the closing NUL,
  // hence the minus one. It is static because the selected pointer refers into it after the
  // return.
  static const unsigned char ours[] = "\x08http/1.1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

bool is_ip_literal(const std::string& h) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// A socket BIO that writes with MSG_NOSIGNAL: a peer that went away gives EPIPE, not a signal.
int nosig_write(BIO* b, const char* d, int n) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  errno = 0;
  ssize_t r = ::send(fd, d, size_t(n), MSG_NOSIGNAL);
  BIO_clear_retry_flags(b);
  // The retry flag makes SSL_get_error answer WANT_WRITE instead of SYSCALL, so an expired send
  // time-out (EAGAIN) ends as WouldBlock in error_of.
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
  return int(r);
}

int nosig_read(BIO* b, char* d, int n) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  // Zeroed so that error_of can tell end of stream, where recv returns 0 and leaves errno alone,
  // from a socket error.
  errno = 0;
  ssize_t r = ::recv(fd, d, size_t(n), 0);
  BIO_clear_retry_flags(b);
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
  return int(r);
}

// OpenSSL flushes during the handshake and takes 0 or less as failure, so flush must answer 1
// although nothing is buffered here.
long nosig_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int nosig_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* nosig_method() {
  // Built once, even if several threads arrive together, and kept until exit because live BIOs
  // point at it. No destroy hook is set: freeing a BIO leaves the socket for ~TlsStream to close.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE");
    BIO_meth_set_write(bm, nosig_write);
    BIO_meth_set_read(bm, nosig_read);
    BIO_meth_set_ctrl(bm, nosig_ctrl);
    BIO_meth_set_create(bm, nosig_create);
    return bm;
  }();
  return m;
}

}  // namespace

// EAGAIN becomes WouldBlock because an expired SO_RCVTIMEO or SO_SNDTIMEO appears that way. Codes
// without a case, such as EHOSTUNREACH, stay Other and differ by text alone.
IoError io_error_from_errno(int err) {
  IoKind k = IoKind::Other;
  switch (err) {
    case ECONNREFUSED: k = IoKind::ConnectionRefused; break;
    case ECONNRESET: k = IoKind::ConnectionReset; break;
    case ECONNABORTED: k = IoKind::ConnectionAborted; break;
    case EAGAIN: k = IoKind::WouldBlock; break;
    case ETIMEDOUT: k = IoKind::TimedOut; break;
    case EINTR: k = IoKind::Interrupted; break;
    case EINVAL: k = IoKind::InvalidInput; break;
    default: break;
  }
  return {k, os_error_text(err)};
}

bool is_timeout(const IoError& e) { return e.kind == IoKind::WouldBlock || e.kind == IoKind::TimedOut; }

// --- certificate ---------------------------------------------------------------------

CertFp cert_fp_sha256(std::span<const uint8_t> bytes) {
  CertFp out{};
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

std::optional<CertFp> parse_cert_fp(std::string_view t) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  if (t.size() != 64) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  CertFp fp{};
  // "a7" gives hi = 10 and lo = 7, so 10 << 4 | 7 = 167. One bad digit rejects the whole text.
  for (size_t i = 0; i < 32; ++i) {
    int hi = nib(t[2 * i]), lo = nib(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    fp[i] = uint8_t(hi << 4 | lo);
  }
  return fp;
}

// Builds a P-256 key and a certificate signed with it, then exports both as DER. The steps are
// chained through ok, so the first failure skips the later ones.
Result<RelayCert> relay_cert_generate() {
  auto fail = [](const std::string& why) { return torvane::fail("relay_tls: cert generation failed: " + why); };
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(ssl_error_text());
  X509Ptr x(X509_new());
  if (!x) return fail(ssl_error_text());
  uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(ssl_error_text());
  // A first byte of 0x80 or more would need an extra zero byte in DER to stay positive; masking
  // turns 0xff into 0x7f and keeps the serial within eight bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x.get());
  // Version value 2 means X.509 v3, which extensions need. Validity starts 86400 s, one day, back
  // to tolerate slow clocks. The name must be filled in before it is copied as issuer.
  ok = ok && X509_set_version(x.get(), 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400) &&
       X509_gmtime_adj(X509_getm_notAfter(x.get()), 3650L * 86400) &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("torvane relay"), -1,
                                  -1, 0) == 1 &&
       X509_set_issuer_name(x.get(), name) == 1 && X509_set_pubkey(x.get(), key.get()) == 1;
  if (ok) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
    ok = ext && X509_add_ext(x.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
  }
  // Signed last, since the signature covers the fields and the extension set above.
  ok = ok && X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return fail(ssl_error_text());
  RelayCert c;
  c.cert_der = der_of(x.get());
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  if (!p8 || c.cert_der.empty()) {
    PKCS8_PRIV_KEY_INFO_free(p8);
    return fail(ssl_error_text());
  }
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  if (n > 0) {
    c.key_der.resize(size_t(n));
    uint8_t* p = c.key_der.data();
    i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (c.key_der.empty()) return fail(ssl_error_text());
  // Hashed from the exact bytes handed out, signature included; a client hashes the DER it gets in
  // the handshake, so one changed byte would break the pin.
  c.cert_fp = cert_fp_sha256(c.cert_der);
  return c;
}

bool PinnedServerVerifier::verify_end_certificate(std::span<const uint8_t> der) const {
  if (der.empty()) return false;
  return cert_fp_sha256(der) == pin_;
}

std::string PinnedServerVerifier::debug() const {
  return "PinnedServerVerifier { pin: " + hex_encode(pin_) + ", supported: default provider }";
}

// --- configurations ----------------------------------------------------------------------

IoResult<TlsConfig> relay_tls_client_config(const CertFp& pin) {
  // Entries left in this thread's error queue would otherwise be reported as this call's failure.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return IoError{IoKind::Other, ssl_error_text()};
  TlsConfig cfg;
  cfg.ctx.reset(raw, SSL_CTX_free);
  // The context gets a raw pointer to this object. An SSL keeps its SSL_CTX alive but not the
  // verifier, so a copy of the TlsConfig has to outlive the client handshakes made from it.
  cfg.verifier = std::make_shared<const PinnedServerVerifier>(pin);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(raw, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Without this mode a client would carry on after the callback has refused the certificate.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // The verifier lives as long as the configuration that points at it.
  SSL_CTX_set_cert_verify_callback(raw, pinned_verify_cb, const_cast<PinnedServerVerifier*>(cfg.verifier.get()));
  static const unsigned char alpn[] = "\x08http/1.1";
  if (SSL_CTX_set_alpn_protos(raw, alpn, sizeof alpn - 1) != 0) return IoError{IoKind::Other, ssl_error_text()};
  return cfg;
}

IoResult<TlsConfig> relay_tls_server_config(std::span<const uint8_t> cert_der, std::span<const uint8_t> key_der) {
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return IoError{IoKind::Other, ssl_error_text()};
  TlsConfig cfg;
  cfg.ctx.reset(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(raw, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const uint8_t* p = cert_der.data();
  X509Ptr x(d2i_X509(nullptr, &p, long(cert_der.size())));
  const uint8_t* k = key_der.data();
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &k, long(key_der.size())));
  // The context takes its own references, so x and key can be released on return. The last check
  // refuses a key that does not belong to the certificate now, not at the first handshake.
  if (!x || !key || SSL_CTX_use_certificate(raw, x.get()) != 1 || SSL_CTX_use_PrivateKey(raw, key.get()) != 1 ||
      SSL_CTX_check_private_key(raw) != 1)
    return IoError{IoKind::Other, ssl_error_text()};
  SSL_CTX_set_alpn_select_cb(raw, alpn_select_cb, nullptr);
  return cfg;
}

// --- sockets -------------------------------------------------------------------------

IoResult<int> tcp_connect(const SocketAddr& to, std::chrono::milliseconds timeout) {
  sockaddr_storage ss;
  socklen_t len = to.to_sockaddr(ss);
  // Non-blocking for the connect alone, as a blocking one could not be held to the timeout. The
  // flag comes off again before the descriptor goes to the caller, who then owns it.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return io_error_from_errno(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return io_error_from_errno(e);
    }
    pollfd pf{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&pf, 1, int(timeout.count()));
    while (r < 0 && errno == EINTR);
    if (r == 0) {
      ::close(fd);
      return IoError{IoKind::TimedOut, "connection timed out"};
    }
    // A failed connect also makes the socket writable, so the outcome has to be fetched from
    // SO_ERROR; 0 means connected.
    int err = 0;
    socklen_t el = sizeof err;
    if (r < 0)
      err = errno;
    else
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err) {
      ::close(fd);
      return io_error_from_errno(err);
    }
  }
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::optional<IoError> set_socket_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write) {
  auto tv = [](std::chrono::milliseconds d) {
    timeval t{};
    // 1500 ms gives 1 s and 500000 µs. To the kernel a zero duration means no time-out at all.
    t.tv_sec = d.count() / 1000;
    t.tv_usec = (d.count() % 1000) * 1000;
    return t;
  };
  timeval r = tv(read), w = tv(write);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0)
    return io_error_from_errno(errno);
  return std::nullopt;
}

void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// --- TLS streams -----------------------------------------------------------------------

IoResult<std::unique_ptr<TlsStream>> TlsStream::create(const TlsConfig& cfg, int fd, Role role,
                                                       const std::string& server_name) {
  // Takes over fd whatever the outcome: failures close it and success leaves it to the destructor,
  // so callers must not close it afterwards. The handshake does not run here; the state set below
  // makes the first read or write run it.
  ERR_clear_error();
  SSL* ssl = SSL_new(cfg.ctx.get());
  if (!ssl) {
    ::close(fd);
    return IoError{IoKind::Other, ssl_error_text()};
  }
  BIO* bio = BIO_new(nosig_method());
  if (!bio) {
    SSL_free(ssl);
    ::close(fd);
    return IoError{IoKind::Other, ssl_error_text()};
  }
  BIO_set_data(bio, reinterpret_cast<void*>(intptr_t(fd)));
  SSL_set_bio(ssl, bio, bio);
  if (role == Role::Client) {
    SSL_set_connect_state(ssl);
    if (!server_name.empty() && !is_ip_literal(server_name)) SSL_set_tlsext_host_name(ssl, server_name.c_str());
  } else {
    SSL_set_accept_state(ssl);
  }
  return std::unique_ptr<TlsStream>(new TlsStream(ssl, fd));
}

TlsStream::~TlsStream() {
  // OpenSSL forbids SSL_shutdown after a fatal error, hence the flag. Otherwise one call sends
  // close_notify without waiting for the peer's, which needs the descriptor still open.
  if (!broken_) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ::close(fd_);
}

IoError TlsStream::error_of(int ret) {
  int saved = errno;
  int e = SSL_get_error(ssl_, ret);
  switch (e) {
    // A timed-out socket call ends here and leaves broken_ alone, so a read can be tried again.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: ERR_clear_error(); return {IoKind::WouldBlock, os_error_text(EAGAIN)};
    case SSL_ERROR_ZERO_RETURN: broken_ = true; return {IoKind::UnexpectedEof, "unexpected end of file"};
    case SSL_ERROR_SYSCALL:
      broken_ = true;
      ERR_clear_error();
      if (saved == 0) return {IoKind::UnexpectedEof, "unexpected end of file"};
      return io_error_from_errno(saved);
    default:
      broken_ = true;
      // The verify result tells whether the pin caused the handshake failure. kPinMismatchText
      // contains "fingerprint", which grade_self_dial_error searches for.
      if (SSL_get_verify_result(ssl_) == X509_V_ERR_APPLICATION_VERIFICATION) {
        ERR_clear_error();
        return {IoKind::InvalidData, kPinMismatchText};
      }
      return {IoKind::InvalidData, ssl_error_text()};
  }
}

std::optional<IoError> TlsStream::write_all(std::span<const uint8_t> data) {
  if (broken_) return IoError{IoKind::ConnectionAborted, "connection broken"};
  ERR_clear_error();
  errno = 0;
  size_t done = 0;
  // An empty write just drives the handshake; a time-out here leaves the stream usable, unlike one
  // in the data write below.
  if (data.empty()) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return std::nullopt;
    return error_of(r);
  }
  int r = SSL_write_ex(ssl_, data.data(), data.size(), &done);
  if (r == 1) return std::nullopt;
  IoError err = error_of(r);
  // A write that timed out has left part of a record behind: the stream cannot go on.
  broken_ = true;
  return err;
}

IoResult<size_t> TlsStream::read(uint8_t* buf, size_t n) {
  if (broken_) return IoError{IoKind::ConnectionAborted, "connection broken"};
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  int r = SSL_read_ex(ssl_, buf, n, &got);
  if (r == 1) return got;
  // A proper close_notify is an ordinary end: it gives 0 and does not mark the stream broken, so
  // the destructor still sends its own.
  if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return size_t(0);
  }
  return error_of(r);
}

IoResult<std::pair<bool, std::vector<uint8_t>>> read_upgrade_response(TlsStream& s) {
  std::vector<uint8_t> buf;
  buf.reserve(256);
  uint8_t chunk[512];
  for (;;) {
    auto r = s.read(chunk, sizeof chunk);
    if (auto* e = std::get_if<IoError>(&r)) return *e;
    size_t n = std::get<size_t>(r);
    if (n == 0) return IoError{IoKind::UnexpectedEof, "relay closed before Upgrade response"};
    buf.insert(buf.end(), chunk, chunk + n);
    if (buf.size() >= 4) {
      static const uint8_t crlf2[] = {'\r', '\n', '\r', '\n'};
      // The whole buffer is searched again because the blank line can be split between two reads.
      // For "HTTP/1.1 101 X", the blank line and "AB", i is 14 and the leftover starts at 18.
      auto it = std::search(buf.begin(), buf.end(), crlf2, crlf2 + 4);
      if (it != buf.end()) {
        size_t i = size_t(it - buf.begin());
        std::string_view head(reinterpret_cast<const char*>(buf.data()), i);
        std::string_view status = head.substr(0, head.find('\n'));
        bool ok = status.find("101") != std::string_view::npos;
        return std::pair{ok, std::vector<uint8_t>(buf.begin() + ptrdiff_t(i + 4), buf.end())};
      }
    }
    // Checked after the search, so a head completed by this chunk still counts. A buffer of
    // exactly 16384 bytes reads once more and can reach 16896.
    if (buf.size() > 16384) return IoError{IoKind::InvalidData, "Upgrade response header too large"};
  }
}

// --- self-dial probe -----------------------------------------------------------------

SelfDialVerdict grade_self_dial_error(const IoError& e) {
  std::string low = e.text;
  for (char& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Text goes before kind: a pin mismatch arrives as InvalidData, and its wording says more than
  // that kind does.
  if (low.find("fingerprint") != std::string::npos || low.find("certificate") != std::string::npos ||
      low.find("cert") != std::string::npos)
    return {SelfDialVerdictKind::Poisoned,
            "another server owns this :443 — its certificate is not ours (" + e.text + ")"};
  switch (e.kind) {
    case IoKind::ConnectionAborted:
    case IoKind::UnexpectedEof:
      return {SelfDialVerdictKind::Dead, "connected but the peer closed on us (" + e.text + ")"};
    case IoKind::WouldBlock:
    case IoKind::TimedOut:
      return {SelfDialVerdictKind::Dead, "connected but the peer never completed TLS (" + e.text + ")"};
    default: return {SelfDialVerdictKind::Poisoned, "connected but the peer is not our listener (" + e.text + ")"};
  }
}

SelfDialVerdict relay_443_self_dial_probe(const SocketAddr& target, const CertFp& pin) {
  using namespace std::chrono_literals;
  auto fd = tcp_connect(target, 4s);
  if (auto* e = std::get_if<IoError>(&fd)) {
    // A refusal is an answer, so the mapping is taken as bad. A time-out proves little, since a
    // gateway may not route a device back to its own public address.
    if (e->kind == IoKind::ConnectionRefused || e->kind == IoKind::ConnectionReset)
      return {SelfDialVerdictKind::Dead, "self-dial refused (" + e->text + ") — mapping points at nothing"};
    return {SelfDialVerdictKind::Unproven,
            "self-dial did not connect (" + e->text + ") — gateway likely does not hairpin"};
  }
  int sock = std::get<int>(fd);
  set_no_delay(sock);
  // Set before the stream exists, since the handshake runs on this socket and could otherwise wait
  // without limit. Until create takes it over, sock is closed by hand.
  if (set_socket_timeouts(sock, 5s, 5s)) {
    ::close(sock);
    return {SelfDialVerdictKind::Unproven, "could not arm socket timeouts"};
  }
  auto cfg = relay_tls_client_config(pin);
  if (auto* e = std::get_if<IoError>(&cfg)) {
    ::close(sock);
    return {SelfDialVerdictKind::Unproven, "tls config: " + e->text};
  }
  auto stream = TlsStream::create(std::get<TlsConfig>(cfg), sock, TlsStream::Role::Client, "localhost");
  if (auto* e = std::get_if<IoError>(&stream)) return {SelfDialVerdictKind::Unproven, "tls client: " + e->text};
  auto& s = *std::get<std::unique_ptr<TlsStream>>(stream);
  if (auto e = s.write_all(std::string_view(
          "GET /qo-relay HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: qo-relay\r\n\r\n")))
    return grade_self_dial_error(*e);
  auto ans = read_upgrade_response(s);
  if (auto* e = std::get_if<IoError>(&ans)) return grade_self_dial_error(*e);
  // The outer get picks the answer from the variant, the inner one its status flag. The pin has
  // matched by now, as the handshake ran inside write_all.
  if (std::get<0>(std::get<0>(ans))) return {SelfDialVerdictKind::Verified, {}};
  return {SelfDialVerdictKind::Dead, "answered with our cert but refused the relay upgrade (not a disguise listener)"};
}

std::string relay_443_verdict_text(const SelfDialVerdict& v) {
  switch (v.kind) {
    case SelfDialVerdictKind::Verified: return "verified (own cert_fp answered)";
    case SelfDialVerdictKind::Poisoned: return "POISONED — " + v.reason;
    case SelfDialVerdictKind::Dead: return "DEAD — " + v.reason;
    case SelfDialVerdictKind::Unproven: break;
  }
  return "unproven — " + v.reason;
}

bool relay_pool_report(const SocketAddr& target, const CertFp& own_fp, std::atomic<bool>& report_443,
                       const LogSink& log) {
  SelfDialVerdict v = relay_443_self_dial_probe(target, own_fp);
  // Unproven still reports, or a gateway that does not hairpin would hide a working endpoint.
  bool report = v.kind == SelfDialVerdictKind::Verified || v.kind == SelfDialVerdictKind::Unproven;
  // One atomic step sets the flag and fetches the old decision, so overlapping probes do not log
  // one change twice. After false, a Verified result logs; a second Verified does not.
  bool before = report_443.exchange(report);
  if (before != report && log)
    log("data_plane: 443 self-dial " + target.to_string() + " — " + relay_443_verdict_text(v) + " ⇒ " +
        (report ? "reporting 443 to the relay-pool" : "NOT reporting 443 (pool keeps no dead/foreign endpoint)"));
  return report;
}

std::optional<OwnedThread> relay_pool_report_start(const SocketAddr& target, const CertFp& own_fp,
                                                   std::shared_ptr<std::atomic<bool>> report_443, LogSink log,
                                                   std::shared_ptr<std::atomic<bool>> probe_running) {
  try {
    // Captures are copies or shared pointers, so the thread does not rely on the caller's
    // references. The stop token is unused: a stop request does not cut the probe short.
    return OwnedThread("", [target, own_fp, report_443, log, probe_running](std::stop_token) {
      relay_pool_report(target, own_fp, *report_443, log);
      // Cleared after the report, so whoever sees false finds the new decision stored.
      probe_running->store(false);
    });
  } catch (const std::exception& e) {
    std::cerr << "relay_tls: self-probe thread could not start: " << e.what() << "\n";
    probe_running->store(false);
    return std::nullopt;
  }
}

}  // namespace torvane::quenlet
