// The borrowed-inference proxy: a caller's request under /v1/messages goes on to the Anthropic
// API signed with the host user's own Claude Code sign-in, and the answer streams back as it
// comes, compressed or not, without the caller ever seeing the credential.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <QCoroSignal>

#include "app/chat/host/chat_host.h"
#include "app/chat/host/chat_host_ai.h"
#include "app/chat/host/chat_host_server.h"
#include "app/chat/chat_service.h"

namespace torvane::app::chat {

namespace http = boost::beast::http;

namespace {

// Turns a checked caller request into a fresh HTTP/1.1 request and relays the answer piece by
// piece. proxyAnthropic refuses by path, method, query, token, stream and base address, in that
// order, then builds the request bytes and hands them to an Upstream. There the bytes read from
// the socket pass through pending_ and the parser to the caller's stream, and reading pauses while
// that stream's backlog is large. A run ends in finish() or fail(), which set done before emitting
// finished; the coroutine then uses error and headSent to choose between a JSON error and cutting
// the stream off.
constexpr int kHeadTimeoutMs = 600000;  // a long answer that is not streamed comes whole
// Ten minutes, restarted when the head goes out and at each body piece passed on, so a long stream
// lasts as long as it keeps moving.
constexpr int kIdleTimeoutMs = 600000;
// Tested before a read, not after it, so one read can still carry the backlog past this size.
constexpr qint64 kCallerWindow = 1024 * 1024;

HostReply proxyError(int status, const QString& message) {
  const nlohmann::ordered_json body = {{"error", {{"type", "proxy_error"}, {"message", message.toStdString()}}}};
  return HostReply::json(body.dump(), status);
}

bool equalsIgnoringCase(const std::string& a, const char* b) { return boost::beast::iequals(a, b); }

// Request headers passed on: only what the messages API reads (the body's type and coding, the
// API version and betas, the client's name). The framing, the caller's credentials, cookies,
// proxy and forwarding headers and this host's loopback key never leave.
bool forwardedRequestHeader(const std::string& name) {
  for (const char* n : {"content-type", "accept", "accept-encoding", "accept-language", "user-agent", "x-app"}) {
    if (equalsIgnoringCase(name, n)) return true;
  }
  for (const char* prefix : {"anthropic-", "x-stainless-"}) {
    // The name must be longer than the prefix: "anthropic-version" passes, a bare "anthropic-"
    // does not.
    const size_t n = std::char_traits<char>::length(prefix);
    if (name.size() > n && boost::beast::iequals(std::string_view(name).substr(0, n), prefix)) return true;
  }
  return false;
}

// The message paths the proxy exists for.
bool messagePath(const QString& rawPath) {
  return rawPath == QLatin1String("/v1/messages") || rawPath == QLatin1String("/v1/messages/count_tokens");
}

// A query as it may go on: visible ASCII without "#".
bool plainQuery(const QString& query) {
  // The query is pasted into the request line, where a space or line break would end the target
  // early. An empty query passes, since all_of holds for an empty range.
  return std::all_of(query.begin(), query.end(), [](QChar c) {
    const ushort u = c.unicode();
    return u > 0x20 && u < 0x7F && u != '#';
  });
}

// These headers describe framing that the parser has already undone. Content-encoding is not among
// them, because a compressed body goes on still compressed and the caller needs the header to
// decode it.
bool droppedResponseHeader(const std::string& name) {
  for (const char* n : {"transfer-encoding", "connection", "content-length"}) {
    if (equalsIgnoringCase(name, n)) return true;
  }
  return false;
}

bool plainSegment(const QString& seg) {
  if (seg.isEmpty() || seg == QLatin1String(".") || seg == QLatin1String("..")) return false;
  for (const QChar c : seg) {
    const ushort u = c.unicode();
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
                    u == '-' || u == '.' || u == '~';
    if (!ok) return false;  // "%" (encoded dots and slashes), "\" and the rest
  }
  return true;
}

// One request to the API over TLS; the answer's head and body go to the caller's stream as
// they arrive. `finished` fires once.
class Upstream : public QObject {
  Q_OBJECT
 public:
  Upstream(QUrl base, QList<QSslCertificate> cas, QByteArray request, bool head, std::shared_ptr<HostStream> out)
      : base_(std::move(base)), request_(std::move(request)), out_(std::move(out)) {
    parser_.header_limit(64 * 1024);
    // The parser's default limit would cut off a large answer. No limit is needed because
    // forward() empties the body after each piece.
    parser_.body_limit(boost::none);
    // Without eager, put() stops after the header even when body bytes follow in the same buffer.
    parser_.eager(true);
    if (head) parser_.skip(true);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    if (!cas.isEmpty()) conf.addCaCertificates(cas);
    socket_.setSslConfiguration(conf);
    // Bounds what Qt buffers while onReadable declines to read, so a slow caller in the end slows
    // the API's sending too.
    socket_.setReadBufferSize(256 * 1024);
  }

  void begin() {
    // The request carries the bearer token, so it is written only once the TLS handshake has
    // succeeded.
    connect(&socket_, &QSslSocket::encrypted, this, [this] { socket_.write(request_); });
    connect(&socket_, &QSslSocket::readyRead, this, &Upstream::onReadable);
    connect(&socket_, &QSslSocket::disconnected, this, &Upstream::onClosed);
    connect(&socket_, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
      fail(errors.isEmpty() ? QStringLiteral("TLS error") : errors.first().errorString());
    });
    connect(&socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
      // A close by the API can be the normal end of an answer without a length, so onClosed
      // decides whether it was complete. The disconnected signal may lead there as well; done
      // makes the second call do nothing.
      if (e == QAbstractSocket::RemoteHostClosedError) {
        onClosed();
        return;
      }
      fail(socket_.errorString());
    });
    // Restarts reading after a pause: readyRead is not emitted again for bytes that already sit in
    // the socket's buffer.
    connect(out_.get(), &HostStream::drained, this, &Upstream::onReadable);
    connect(out_.get(), &HostStream::finished, this, [this](std::optional<QString> why) {
      if (why) fail(QStringLiteral("caller went away"));
    });
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { fail(QStringLiteral("Anthropic API timed out")); });
    timer_.start(kHeadTimeoutMs);
    socket_.connectToHostEncrypted(base_.host(), static_cast<quint16>(base_.port(443)));
  }

  // Lets the coroutine see that the run ended inside begin(), before it could wait for the signal.
  bool done = false;
  bool headSent = false;
  // Set by fail() alone; empty once done means the whole answer was passed on.
  std::optional<QString> error;

 signals:
  void finished();

 private:
  void onReadable() {
    if (done) return;
    // The caller takes the answer at its own pace.
    if (out_->backlog() > kCallerWindow) return;
    pending_ += socket_.readAll();
    boost::system::error_code ec;
    while (!pending_.isEmpty() && !parser_.is_done()) {
      const size_t used = parser_.put(boost::asio::buffer(pending_.constData(), static_cast<size_t>(pending_.size())),
                                      ec);
      // Not a failure: the parser has taken what it could. The unused tail, such as half a header
      // line, stays in pending_ and is offered again together with the next bytes.
      if (ec == http::error::need_more) {
        ec = {};
        pending_.remove(0, static_cast<qsizetype>(used));
        break;
      }
      if (ec) {
        fail(QStringLiteral("bad answer: ") + QString::fromStdString(ec.message()));
        return;
      }
      pending_.remove(0, static_cast<qsizetype>(used));
      if (!forward()) return;
      // A pass that consumed nothing would repeat forever on the same bytes.
      if (used == 0) break;
    }
    if (!forward()) return;
    if (parser_.is_done()) finish();
  }

  // Sends the head once it is in, then whatever body has arrived.
  bool forward() {
    if (!parser_.is_header_done()) return true;
    if (!headSent) {
      // Set before begin() is tried, so even a failed attempt counts as a started answer and no
      // JSON error is sent after it.
      headSent = true;
      timer_.start(kIdleTimeoutMs);
      HostStream::Headers headers;
      for (const auto& f : parser_.get().base()) {
        std::string name(f.name_string());
        if (!droppedResponseHeader(name)) headers.emplace_back(std::move(name), std::string(f.value()));
      }
      if (!out_->begin(static_cast<int>(parser_.get().result_int()), headers)) {
        fail(QStringLiteral("caller went away"));
        return false;
      }
    }
    std::string& body = parser_.get().body();
    if (!body.empty()) {
      timer_.start(kIdleTimeoutMs);
      const bool ok = out_->write(QByteArray(body.data(), static_cast<qsizetype>(body.size())));
      // Makes the parser's body a passing buffer; left in place, the same bytes would be sent
      // again on the next call.
      body.clear();
      if (!ok) {
        fail(QStringLiteral("caller went away"));
        return false;
      }
    }
    return true;
  }

  void onClosed() {
    if (done) return;
    pending_ += socket_.readAll();
    onReadable();
    if (done) return;
    boost::system::error_code ec;
    // A body with neither a length nor chunking ends when the connection does, and put_eof
    // completes it. If a content-length of 1000 was announced and 400 bytes came, the parser stays
    // unfinished and the run fails below.
    if (parser_.is_header_done() && !parser_.is_done()) parser_.put_eof(ec);
    if (parser_.is_done() && forward()) {
      finish();
    } else if (!done) {
      fail(QStringLiteral("Anthropic API closed the connection"));
    }
  }

  void finish() {
    if (done) return;
    // Must come before abort(), which can emit disconnected at once and re-enter onClosed.
    done = true;
    timer_.stop();
    socket_.abort();
    emit finished();
  }

  void fail(const QString& why) {
    // The first reason is kept; later failures, including those abort() sets off, are ignored.
    if (done) return;
    done = true;
    timer_.stop();
    error = why;
    socket_.abort();
    emit finished();
  }

  QUrl base_;
  QByteArray request_;
  std::shared_ptr<HostStream> out_;
  QSslSocket socket_;
  QTimer timer_;
  http::response_parser<http::string_body> parser_;
  QByteArray pending_;
};

}  // namespace

bool proxyPathAllowed(const QString& rawPath) {
  static const QString kBase = QStringLiteral("/v1/messages");
  if (rawPath == kBase) return true;
  // The slash is part of the test, so "/v1/messagesx" is refused. "/v1/messages/" passes here but
  // leaves one empty segment, which plainSegment rejects.
  if (!rawPath.startsWith(kBase + QLatin1Char('/'))) return false;
  const QStringList segs = rawPath.mid(kBase.size() + 1).split(QLatin1Char('/'));
  return std::all_of(segs.begin(), segs.end(), plainSegment);
}

std::optional<QString> hostAnthropicToken(const QString& profileDir) {
  QFile f(profileDir + QStringLiteral("/.claude/.credentials.json"));
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // With exceptions turned off, malformed JSON gives a discarded value, which the object test
  // below turns into "no token". The file is read anew for each request, so a changed token is
  // used from the next one on.
  const json j = json::parse(f.readAll().toStdString(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto oauth = j.find("claudeAiOauth");
  if (oauth == j.end() || !oauth->is_object()) return std::nullopt;
  auto token = oauth->find("accessToken");
  if (token == oauth->end() || !token->is_string()) return std::nullopt;
  return QString::fromStdString(token->get<std::string>());
}

QCoro::Task<HostReply> proxyAnthropic(HostRequest req, ChatHost& svc) {
  const ChatEnv& env = svc.service().env();
  const qsizetype q = req.rawTarget.indexOf(QLatin1Char('?'));
  // For "/v1/messages?beta=true" q is 12, the path is "/v1/messages" and the query checked below
  // is "beta=true".
  const QString rawPath = q < 0 ? req.rawTarget : req.rawTarget.left(q);
  if (!proxyPathAllowed(rawPath) || !messagePath(rawPath)) {
    co_return proxyError(403, QStringLiteral("path is not forwarded: ") + rawPath);
  }
  if (req.method != QLatin1String("POST")) {
    co_return proxyError(405, QStringLiteral("method is not forwarded: ") + req.method);
  }
  if (q >= 0 && !plainQuery(req.rawTarget.mid(q + 1))) co_return proxyError(400, QStringLiteral("bad query"));
  QString profile;
  if (const auto dir = env.files().profileDir()) {
    profile = *dir;
  } else {
    profile = qEnvironmentVariable("USERPROFILE");
    if (profile.isEmpty()) profile = qEnvironmentVariable("HOME");
  }
  const std::optional<QString> token = hostAnthropicToken(profile);
  if (!token) co_return proxyError(503, QStringLiteral("host has no Claude subscription"));
  if (!req.stream) co_return proxyError(502, QStringLiteral("no stream for the answer"));

  const QUrl base(env.settings.anthropicApiBase.isEmpty() ? QStringLiteral(TORVANE_ANTHROPIC_API_BASE)
                                                          : env.settings.anthropicApiBase);
  if (base.scheme() != QLatin1String("https") || base.host().isEmpty()) {
    co_return proxyError(502, QStringLiteral("the Anthropic API address is not an https address"));
  }
  // Trailing slashes go because rawTarget starts with one: a base path of "/x/" becomes "/x" and
  // the target "/x/v1/messages".
  QString basePath = base.path();
  while (basePath.endsWith(QLatin1Char('/'))) basePath.chop(1);
  const QString target = basePath + req.rawTarget;
  QByteArray out = req.method.toUtf8() + ' ' + target.toUtf8() + " HTTP/1.1\r\n";
  const int port = base.port(443);
  out += "Host: " + base.host(QUrl::FullyEncoded).toUtf8();
  if (port != 443) out += ':' + QByteArray::number(port);
  out += "\r\n";
  for (const auto& [name, value] : req.rawHeaders) {
    if (!forwardedRequestHeader(name)) continue;
    out += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
  }
  // The caller's own authorization header is not on the forwarding list, so this is the sole one
  // sent.
  out += "authorization: Bearer " + token->toUtf8() + "\r\n";
  // Each Upstream serves a single request, and the close also marks the end of an answer that has
  // no length.
  out += "connection: close\r\n";
  // Counted afresh from the body held here, because the caller's framing headers are not
  // forwarded.
  if (!req.body.isEmpty()) out += "content-length: " + QByteArray::number(req.body.size()) + "\r\n";
  out += "\r\n";
  out += req.body;

  auto up = std::make_unique<Upstream>(base, env.settings.anthropicCaCerts, std::move(out),
                                       req.method == QLatin1String("HEAD"), req.stream);
  up->begin();
  // The signal fires once; waiting for it after the run has ended would never return.
  if (!up->done) co_await qCoro(up.get(), &Upstream::finished);
  svc.service().log(QStringLiteral("borrowed inference: %1 %2 → %3")
                        .arg(req.method, rawPath, up->error ? *up->error : QStringLiteral("answered")));
  if (up->error) {
    // Until the head is out the status is still free to choose, so the failure can be a plain 502.
    if (!up->headSent) co_return proxyError(502, *up->error);
    // The head is out: the answer is cut off.
    if (auto c = req.stream) c->abort();
    co_return HostReply::streamedReply();
  }
  co_return HostReply::streamedReply();
}

}  // namespace torvane::app::chat

#include "chat_host_proxy.moc"
