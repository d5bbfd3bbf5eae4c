#include "app/chat/host/chat_http.h"

#include "app/chat/host/peer_json.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>
#include <sstream>
#include <zlib.h>

namespace torvane::app::chat {

namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

constexpr int kRequestArrivalMs = 30000;
constexpr uint32_t kHeadLimit = 64 * 1024;
constexpr uint64_t kMaxReplyBody = 256ull * 1024 * 1024;

// Feeds bytes to a Beast parser; false on a parse error.
template <class Parser>
bool feed(Parser& p, QByteArray& pending, boost::system::error_code& ec) {
  while (!pending.isEmpty() && !p.is_done()) {
    const size_t used = p.put(asio::buffer(pending.constData(), static_cast<size_t>(pending.size())), ec);
    if (ec == http::error::need_more) {
      ec = {};
      pending.remove(0, static_cast<qsizetype>(used));
      return true;
    }
    if (ec) return false;
    pending.remove(0, static_cast<qsizetype>(used));
    if (used == 0) break;
  }
  return true;
}

}  // namespace

QString HostRequest::header(const char* name) const {
  auto it = headers.find(name);
  return it == headers.end() ? QString() : QString::fromStdString(it->second);
}

HostReply HostReply::json(const std::string& text, int status) {
  return HostReply{status, "application/json; charset=utf-8", QByteArray::fromStdString(text), {}, {}, false};
}
HostReply HostReply::json(std::shared_ptr<const QByteArray> text) {
  return HostReply{200, "application/json; charset=utf-8", {}, std::move(text), {}, false};
}
HostReply HostReply::gzipJson(std::shared_ptr<const QByteArray> gz) {
  HostReply r = json(std::move(gz));
  r.contentEncoding = "gzip";
  return r;
}
HostReply HostReply::text(int status, const QString& text) {
  return HostReply{status, "text/plain; charset=utf-8", text.toUtf8(), {}, {}, false};
}
HostReply HostReply::jsonError(int status, const QString& error) {
  // Error objects keep the plain-text content type.
  const std::string body = nlohmann::json{{"error", error.toStdString()}}.dump();
  return HostReply{status, "text/plain; charset=utf-8", QByteArray::fromStdString(body), {}, {}, false};
}
HostReply HostReply::streamedReply() {
  HostReply r;
  r.streamed = true;
  return r;
}
HostReply HostReply::notFound() { return HostReply{404, "text/plain; charset=utf-8", {}, {}, {}, false}; }

// ---- server side ---------------------------------------------------------------------------

namespace {
// This thread's held closes: connections whose whole reply is out, closed once the holds go.
struct HeldCloses {
  int holds = 0;
  std::vector<std::weak_ptr<HostConnection>> parked;
  static HeldCloses& here() {
    thread_local HeldCloses h;
    return h;
  }
};
}  // namespace

struct HostConnection::Parse {
  http::request_parser<http::buffer_body> parser;
  QByteArray pending;
  QTimer arrival;
};

namespace {
// What may follow a request without counting as more: the line end some clients add.
bool onlyLineEnds(const QByteArray& extra) {
  return extra.size() <= 2 && std::all_of(extra.begin(), extra.end(), [](char c) { return c == '\r' || c == '\n'; });
}

// Feeds bytes to a parser of a buffer body, handing body bytes to `sink`; false on a parse error.
// With `headOnly`, stops once the head is in (the body waits for its plan).
template <class Parser, class Sink>
bool feedBody(Parser& p, QByteArray& pending, boost::system::error_code& ec, Sink&& sink, bool headOnly = false) {
  static thread_local char buf[64 * 1024];
  while (!pending.isEmpty() && !p.is_done() && !(headOnly && p.is_header_done())) {
    auto& b = p.get().body();
    b.data = buf;
    b.size = sizeof buf;
    b.more = true;
    const size_t used = p.put(asio::buffer(pending.constData(), static_cast<size_t>(pending.size())), ec);
    pending.remove(0, static_cast<qsizetype>(used));
    const size_t got = sizeof buf - p.get().body().size;
    if (got > 0) sink(buf, got);
    if (ec == http::error::need_buffer) {
      ec = {};
      continue;
    }
    if (ec == http::error::need_more) {
      ec = {};
      return true;
    }
    if (ec) return false;
    if (used == 0 && got == 0) break;
  }
  return true;
}
}  // namespace

std::shared_ptr<HostConnection> HostConnection::serve(QTcpSocket* socket, Handler handler, HostLimits limits) {
  std::shared_ptr<HostConnection> c(new HostConnection(socket, std::move(handler), limits));
  c->self_ = c;
  socket->setReadBufferSize(limits.readBuffer);
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [w = std::weak_ptr<HostConnection>(c)] {
    if (auto s = w.lock()) s->onReadable();
  });
  QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [w = std::weak_ptr<HostConnection>(c)] {
    if (auto s = w.lock()) s->onBytesWritten();
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [w = std::weak_ptr<HostConnection>(c)] {
    if (auto s = w.lock()) s->onDisconnected();
  });
  c->parse_->arrival.setSingleShot(true);
  QObject::connect(&c->parse_->arrival, &QTimer::timeout, socket, [w = std::weak_ptr<HostConnection>(c)] {
    auto s = w.lock();
    if (!s || s->started_) return;
    s->started_ = true;
    s->writeReply(HostReply::text(408, QStringLiteral("request timed out")));
  });
  c->parse_->arrival.start(limits.requestArrivalMs);
  c->writeIdle_.setSingleShot(true);
  c->writeIdle_.setInterval(limits.writeIdleMs);
  QObject::connect(&c->writeIdle_, &QTimer::timeout, socket, [w = std::weak_ptr<HostConnection>(c)] {
    if (auto s = w.lock()) s->abort();
  });
  c->peerCheck_.setInterval(1000);
  c->peerCheck_.setTimerType(Qt::VeryCoarseTimer);
  QObject::connect(&c->peerCheck_, &QTimer::timeout, socket, [w = std::weak_ptr<HostConnection>(c)] {
    if (auto s = w.lock()) s->checkPeer();
  });
  c->bodyIdle_.setSingleShot(true);
  c->bodyIdle_.setInterval(limits.bodyIdleMs);
  QObject::connect(&c->bodyIdle_, &QTimer::timeout, socket, [w = std::weak_ptr<HostConnection>(c)] {
    auto s = w.lock();
    if (!s || !s->body_stream_ || s->body_stream_->done_) return;
    s->body_stream_->finish(QStringLiteral("the sender stalled"));
    s->abort();
  });
  if (socket->bytesAvailable() > 0) c->onReadable();
  return c;
}

void HostConnection::onBytesWritten() {
  if (stream_ && stream_->started()) {
    // A streamed reply waits for the route between chunks: only unsent bytes count as idle.
    if (socket_->bytesToWrite() == 0) {
      writeIdle_.stop();
    } else {
      writeIdle_.start();
    }
    if (socket_->bytesToWrite() < limits_.writeWindow) emit stream_->drained();
    return;
  }
  if (!body_) {
    // No reply is going out (an interim 100 Continue was written, or the reply is all in the
    // socket): only bytes the peer has not taken count as idle, not a body still coming in.
    if (socket_->bytesToWrite() == 0) {
      writeIdle_.stop();
    } else {
      writeIdle_.start();
    }
    return;
  }
  writeIdle_.start();
  pump();
}

void HostConnection::onDisconnected() {
  // The reply (if any) went out or the peer left; a running route keeps its own reference.
  if (!started_) parse_->arrival.stop();
  writeIdle_.stop();
  bodyIdle_.stop();
  if (body_stream_ && !body_stream_->done_ && rawLeft_) {
    // What arrived before the close is still the body's.
    takeRaw(*rawLeft_);
    body_stream_->finish(QStringLiteral("the sender went away"));
  } else if (body_stream_ && !body_stream_->done_) {
    // What arrived before the close is still the body's.
    parse_->pending += socket_->readAll();
    boost::system::error_code ec;
    auto body = body_stream_;
    feedBody(parse_->parser, parse_->pending, ec, [&](const char* d, size_t n) { body->push(d, n); });
    body->finish(parse_->parser.is_done() ? std::nullopt
                                          : std::optional<QString>(QStringLiteral("the sender went away")));
  }
  if (stream_) {
    const auto err = socket_->error();
    std::optional<QString> why;
    if (!stream_->ended() && err != QAbstractSocket::UnknownSocketError) why = socket_->errorString();
    stream_->peerGone(why);
  }
  self_.reset();
}

HostConnection::HostConnection(QTcpSocket* socket, Handler handler, HostLimits limits)
    : socket_(socket), handler_(std::move(handler)), limits_(limits), parse_(std::make_unique<Parse>()) {
  parse_->parser.header_limit(kHeadLimit);
  parse_->parser.body_limit(boost::none);  // bounded below, by the plan
  parse_->parser.eager(false);             // the head first, on its own
}

HostConnection::~HostConnection() {
  if (socket_) {
    socket_->disconnect();
    socket_->abort();
    socket_->deleteLater();
  }
}

void HostConnection::pauseReading() {
  if (pausedRead_ || !socket_) return;
  // The socket's read notifier (a child of its engine); without one reading goes on as it was.
  for (QSocketNotifier* n : socket_->findChildren<QSocketNotifier*>()) {
    if (n->type() == QSocketNotifier::Read && n->isEnabled()) {
      pausedRead_ = n;
      break;
    }
  }
  if (!pausedRead_) return;
  pausedRead_->setEnabled(false);
  peerCheck_.start();
}

void HostConnection::resumeReading() {
  peerCheck_.stop();
  QPointer<QSocketNotifier> n = pausedRead_;
  pausedRead_.clear();
  if (n) n->setEnabled(true);
}

void HostConnection::checkPeer() {
  const qintptr fd = socket_ ? socket_->socketDescriptor() : -1;
  if (fd >= 0) {
    char c = 0;
    const ssize_t n = ::recv(static_cast<int>(fd), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  }
  // The peer left, broke off or sent more.
  resumeReading();
}

void HostConnection::abort() {
  peerCheck_.stop();
  writeIdle_.stop();
  bodyIdle_.stop();
  if (body_stream_ && !body_stream_->done_) body_stream_->finish(QStringLiteral("connection aborted"));
  if (stream_) stream_->peerGone(QStringLiteral("connection aborted"));
  if (socket_ && socket_->state() != QAbstractSocket::UnconnectedState) {
    // A reset, not a close behind the unsent reply: the system keeps nothing for this peer.
    const linger hard{1, 0};
    if (socket_->socketDescriptor() >= 0) {
      ::setsockopt(static_cast<int>(socket_->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    socket_->abort();
  }
  self_.reset();
}

std::optional<HostReply> HostConnection::headRefusal() {
  const auto& msg = parse_->parser.get();
  size_t hosts = 0;
  for (const auto& f : msg) {
    if (f.name() == http::field::host) ++hosts;
  }
  if (hosts > 1) return HostReply::text(400, QStringLiteral("repeated Host header"));
  std::string codings;
  size_t encodings = 0;
  for (const auto& f : msg) {
    if (f.name() != http::field::transfer_encoding) continue;
    ++encodings;
    codings = std::string(f.value());
  }
  if (encodings == 0) return std::nullopt;
  std::string c;
  for (char ch : codings) {
    if (ch != ' ' && ch != '\t') c += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  }
  // Only a body in plain chunks is taken; any other coding is not one this host speaks.
  if (encodings > 1 || c != "chunked") return HostReply::text(501, QStringLiteral("transfer coding not supported"));
  return std::nullopt;
}

void HostConnection::onReadable() {
  if (!socket_) return;
  if (replying_) {
    // The answer is out or going out: nothing more is read.
    socket_->readAll();
    return;
  }
  if (started_ && !body_stream_) {
    // The request is complete: a peer that sends more is not one of ours.
    if (!onlyLineEnds(socket_->readAll())) abort();
    return;
  }
  if (body_stream_) {
    readStreamedBody();
    return;
  }
  readRequest();
}

void HostConnection::readStreamedBody() {
  if (body_stream_->done_) {
    if (!onlyLineEnds(socket_->readAll())) abort();
    return;
  }
  // No further ahead than the route reads.
  if (body_stream_->queued_.size() >= kBodyAhead) {
    heldBack_ = true;
    return;
  }
  if (rawLeft_) {
    takeRaw(kBodyAhead - body_stream_->queued_.size() + 4096);
    return;
  }
  const QByteArray more = socket_->read(kBodyAhead - body_stream_->queued_.size() + 4096);
  // A sender that trickles a byte now and then makes no progress: only a real piece (or the
  // route holding the body back) restarts the idle limit.
  if (!more.isEmpty() &&
      body_stream_->received_ + parse_->pending.size() + more.size() - progressMark_ >= kMinBodyProgress) {
    progressMark_ = body_stream_->received_ + parse_->pending.size() + more.size();
    bodyIdle_.start();
  }
  parse_->pending += more;
  boost::system::error_code ec;
  auto body = body_stream_;
  const bool fed = feedBody(parse_->parser, parse_->pending, ec, [&](const char* d, size_t n) { body->push(d, n); });
  if (!fed) {
    body->finish(QStringLiteral("bad request body"));
    return;
  }
  if (parse_->parser.is_done()) {
    bodyIdle_.stop();
    body->finish(std::nullopt);
    parse_->pending.clear();
  }
}

void HostConnection::readRequest() {
  parse_->pending += socket_->readAll();
  boost::system::error_code ec;
  bool tooBig = false;
  const bool fed = feedBody(
      parse_->parser, parse_->pending, ec,
      [&](const char* d, size_t n) {
        if (static_cast<uint64_t>(wholeBody_.size()) + n > plan_.limit) {
          tooBig = true;
          return;
        }
        wholeBody_.append(d, static_cast<qsizetype>(n));
      },
      !headChecked_);
  if (fed && !headChecked_ && parse_->parser.is_header_done()) {
    headChecked_ = true;
    if (takeHead(tooBig)) return;
  }
  endRequest(fed, tooBig);
}

bool HostConnection::takeHead(bool& tooBig) {
  if (auto refusal = headRefusal()) {
    started_ = true;
    parse_->arrival.stop();
    writeReply(*refusal);
    return true;
  }
  if (planBody()) tooBig = true;
  if (plan_.stream && !tooBig) {
    startBodyStream();
    return true;
  }
  if (!tooBig && !parse_->pending.isEmpty()) {
    // The rest of what came with the head is body.
    onReadable();
    return true;
  }
  return false;
}

bool HostConnection::planBody() {
  const auto& msg = parse_->parser.get();
  const QString method = QString::fromStdString(std::string(msg.method_string()));
  const QString target = QString::fromStdString(std::string(msg.target()));
  const QString path = QUrl(QStringLiteral("http://h") +
                            (target.startsWith(QLatin1Char('/')) ? target : QStringLiteral("/")))
                           .path(QUrl::FullyDecoded);
  if (limits_.bodyPlan) plan_ = limits_.bodyPlan(method, path, socket_->peerAddress());
  const auto length = parse_->parser.content_length();
  parse_->parser.eager(true);
  return !plan_.stream && length && *length > plan_.limit;
}

void HostConnection::startBodyStream() {
  parse_->arrival.stop();
  started_ = true;
  body_stream_ = std::make_shared<HostBody>();
  body_stream_->conn_ = weak_from_this();
  if (const auto length = parse_->parser.content_length()) {
    body_stream_->length_ = *length;
    rawLeft_ = static_cast<qint64>(*length);
  }
  if (parse_->parser.is_done()) body_stream_->done_ = true;
  bodyIdle_.start();
  dispatch();
  // What came with the head goes to the body now.
  if (!parse_->pending.isEmpty() || socket_->bytesAvailable() > 0)
    QTimer::singleShot(0, socket_, [w = weak_from_this()] {
      if (auto s = w.lock()) s->onReadable();
    });
}

void HostConnection::endRequest(bool fed, bool tooBig) {
  if (tooBig) {
    started_ = true;
    parse_->arrival.stop();
    writeReply(HostReply::jsonError(413, QStringLiteral("request body too large")));
    return;
  }
  if (!fed) {
    started_ = true;
    parse_->arrival.stop();
    writeReply(HostReply::text(400, QStringLiteral("bad request")));
    return;
  }
  if (!parse_->parser.is_done()) return;
  started_ = true;
  parse_->arrival.stop();
  if (!onlyLineEnds(parse_->pending)) {
    abort();
    return;
  }
  parse_->pending.clear();
  dispatch();
}

void HostConnection::dispatch() {
  auto& msg = parse_->parser.get();
  HostRequest req;
  req.method = QString::fromStdString(std::string(msg.method_string()));
  const QString target = QString::fromStdString(std::string(msg.target()));
  req.rawTarget = target;
  const QUrl url(QStringLiteral("http://h") + (target.startsWith(QLatin1Char('/')) ? target : QStringLiteral("/")));
  req.path = url.path(QUrl::FullyDecoded);
  req.query = QUrlQuery(url);
  for (const auto& f : msg) {
    std::string name(f.name_string());
    for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (!req.headers.emplace(name, std::string(f.value())).second) req.repeated.insert(name);
    req.rawHeaders.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  if (body_stream_) {
    req.bodyStream = body_stream_;
    const QString expect = req.header("expect").trimmed();
    body_stream_->continueAsked_ = expect.compare(QLatin1String("100-continue"), Qt::CaseInsensitive) == 0;
  } else {
    req.body = std::move(wholeBody_);
    wholeBody_ = QByteArray();
  }
  req.peer = socket_->peerAddress();
  req.local = socket_->localAddress();
  stream_ = std::make_shared<HostStream>();
  stream_->socket_ = socket_;
  stream_->conn_ = weak_from_this();
  req.stream = stream_;
  respond(std::move(req));
  // A route that did not answer at once: nothing is read while it works on a whole request.
  if (!body_stream_ && !replying_ && !stream_->started()) pauseReading();
}

void HostConnection::bodyPulled() {
  if (!body_stream_ || body_stream_->done_ || !socket_) return;
  if (body_stream_->continueAsked_) {
    body_stream_->continueAsked_ = false;
    if (!replying_) socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (heldBack_) {
    // The wait was the route's, not the sender's.
    heldBack_ = false;
    progressMark_ = body_stream_->received_;
    bodyIdle_.start();
  }
  if (!parse_->pending.isEmpty() || socket_->bytesAvailable() > 0) onReadable();
}

void HostConnection::takeRaw(qint64 max) {
  auto body = body_stream_;
  const qint64 want = std::min(max, *rawLeft_);
  qint64 got = 0;
  if (!parse_->pending.isEmpty()) {
    const qint64 n = std::min<qint64>(want, parse_->pending.size());
    body->push(parse_->pending.constData(), static_cast<size_t>(n));
    parse_->pending.remove(0, static_cast<qsizetype>(n));
    got = n;
  }
  if (got < want && socket_) got += body->readFrom(socket_, want - got);
  *rawLeft_ -= got;
  // A sender that trickles a byte now and then makes no progress: only a real piece restarts
  // the idle limit.
  if (got > 0 && body->received_ - progressMark_ >= kMinBodyProgress) {
    progressMark_ = body->received_;
    bodyIdle_.start();
  }
  if (*rawLeft_ == 0) {
    bodyIdle_.stop();
    body->finish(std::nullopt);
  }
}

// ---- streamed request bodies -------------------------------------------------------------------

void HostBody::makeRoom() {
  if (!queued_.isEmpty()) return;
  if (spare_.isDetached() && spare_.capacity() >= kBodyAhead) {
    queued_ = std::move(spare_);
    spare_ = QByteArray();
    queued_.truncate(0);
  } else if (queued_.capacity() < kBodyAhead) {
    queued_.reserve(kBodyAhead + 64 * 1024);
  }
}

void HostBody::push(const char* data, size_t n) {
  makeRoom();
  queued_.append(data, static_cast<qsizetype>(n));
  received_ += static_cast<qint64>(n);
  emit changed();
}

qint64 HostBody::readFrom(QIODevice* from, qint64 max) {
  max = std::min(max, from->bytesAvailable());
  if (max <= 0) return 0;
  makeRoom();
  const qsizetype at = queued_.size();
  queued_.resize(at + static_cast<qsizetype>(max));
  const qint64 n = std::max<qint64>(0, from->read(queued_.data() + at, max));
  queued_.resize(at + static_cast<qsizetype>(n));
  if (n > 0) {
    received_ += n;
    emit changed();
  }
  return n;
}

void HostBody::finish(std::optional<QString> error) {
  if (done_) return;
  done_ = true;
  error_ = std::move(error);
  emit changed();
}

QCoro::Task<QByteArray> HostBody::next() {
  QPointer<HostBody> self(this);
  auto keep = conn_.lock();
  while (self && queued_.isEmpty() && !done_) {
    if (keep) keep->bodyPulled();
    if (!queued_.isEmpty() || done_) break;
    co_await nextEmission(this, &HostBody::changed);
  }
  if (!self) throw HostBodyError("the request went away");
  if (!queued_.isEmpty()) {
    QByteArray out = std::move(queued_);
    queued_ = QByteArray();
    spare_ = out;  // its memory takes the next read-ahead once the route has let it go
    // Room again: read on.
    if (auto c = conn_.lock())
      QTimer::singleShot(0, this, [w = conn_] {
        if (auto s = w.lock()) s->bodyPulled();
      });
    co_return out;
  }
  if (error_) throw HostBodyError(error_->toStdString());
  co_return QByteArray();
}

QCoro::Task<bool> HostBody::drain(qint64 limit) {
  const qint64 start = received_ - queued_.size();
  try {
    while (true) {
      const QByteArray piece = co_await next();
      if (piece.isEmpty()) co_return true;
      if (received_ - start > limit) co_return false;
    }
  } catch (const HostBodyError&) {
    co_return false;  // the body broke off: the caller answers for it
  }
  co_return false;
}

QCoro::Task<void> HostConnection::respond(HostRequest req) {
  auto keep = shared_from_this();
  HostReply reply;
  try {
    reply = co_await handler_(std::move(req));
  } catch (const std::exception& e) {
    reply = HostReply::text(500, QString::fromUtf8(e.what()));
  } catch (...) {
    reply = HostReply::text(500, QStringLiteral("internal error"));
  }
  if (stream_ && (reply.streamed || stream_->started())) {
    // The route answered through its stream; one that failed midway just ends it.
    if (!stream_->started()) {
      writeReply(HostReply::text(500, QStringLiteral("stream not started")));
      co_return;
    }
    stream_->end();
    co_return;
  }
  writeReply(reply);
}

void HostConnection::writeReply(const HostReply& reply) {
  bodyIdle_.stop();
  if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
    resumeReading();
    self_.reset();
    return;
  }
  body_ = reply.shared ? reply.shared : std::make_shared<const QByteArray>(reply.body);
  http::response<http::empty_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(reply.status));
  res.set(http::field::server, "torvane-chat");
  res.set(http::field::connection, "close");
  res.set(http::field::content_type, reply.contentType.toStdString());
  if (!reply.contentEncoding.isEmpty()) res.set(http::field::content_encoding, reply.contentEncoding.toStdString());
  res.content_length(static_cast<uint64_t>(body_->size()));
  std::ostringstream out;
  out << res.base();
  head_ = QByteArray::fromStdString(out.str());
  sent_ = 0;
  replying_ = true;
  if (sendWhole()) return;
  resumeReading();
  if (body_->size() <= 64 * 1024) {
    // A small reply leaves in one write.
    head_ = head_.mid(sent_) + body_->mid(std::max<qint64>(0, sent_ - head_.size()));
    body_ = std::make_shared<const QByteArray>();
    sent_ = 0;
  }
  writeIdle_.start();
  pump();
}

bool HostConnection::sendWhole() {
  // Past the socket's own buffer: a reply the system takes at once (most do) needs no write
  // notifier and no idle timer, and a held request's reading stays off until the close.
  const qintptr fd = socket_->socketDescriptor();
  if (fd < 0 || socket_->bytesToWrite() > 0) return false;
  iovec parts[2];
  parts[0] = {head_.data(), static_cast<size_t>(head_.size())};
  parts[1] = {const_cast<char*>(body_->constData()), static_cast<size_t>(body_->size())};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = body_->isEmpty() ? 1 : 2;
  const ssize_t n = ::sendmsg(static_cast<int>(fd), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) sent_ = n;
  if (sent_ < head_.size() + body_->size()) return false;
  body_.reset();
  head_.clear();
  if (HeldCloses::here().holds > 0) {
    HeldCloses::here().parked.push_back(weak_from_this());
    return true;
  }
  closeSent();
  return true;
}

void HostConnection::closeSent() {
  peerCheck_.stop();
  if (!socket_) return;
  socket_->disconnectFromHost();
  if (socket_ && socket_->state() == QAbstractSocket::UnconnectedState) self_.reset();
}

namespace {
// Closes the parked connections from `from` on, a few milliseconds' worth per pass of the loop.
void closeParked(std::shared_ptr<std::vector<std::weak_ptr<HostConnection>>> list, size_t from) {
  constexpr qint64 kPassNs = 4'000'000;
  QElapsedTimer pass;
  pass.start();
  size_t i = from;
  while (i < list->size()) {
    if (auto c = (*list)[i++].lock()) c->closeSent();
    if (pass.nsecsElapsed() >= kPassNs) break;
  }
  if (i < list->size()) QTimer::singleShot(0, [list, i] { closeParked(list, i); });
}
}  // namespace

std::shared_ptr<const void> HostConnection::holdCloses() {
  ++HeldCloses::here().holds;
  static const char token = 0;
  return std::shared_ptr<const void>(&token, [](const void*) {
    HeldCloses& h = HeldCloses::here();
    if (--h.holds > 0 || h.parked.empty()) return;
    auto list = std::make_shared<std::vector<std::weak_ptr<HostConnection>>>(std::exchange(h.parked, {}));
    // From the loop: the last hold may go inside what a connection is doing.
    QTimer::singleShot(0, [list] { closeParked(list, 0); });
  });
}

void HostConnection::pump() {
  if (!body_ || !socket_ || socket_->state() != QAbstractSocket::ConnectedState) return;
  const qint64 total = head_.size() + body_->size();
  while (sent_ < total) {
    const qint64 room = limits_.writeWindow - socket_->bytesToWrite();
    if (room <= 0) return;  // more once the peer has taken some
    const bool inHead = sent_ < head_.size();
    const char* at = inHead ? head_.constData() + sent_ : body_->constData() + (sent_ - head_.size());
    const qint64 left = inHead ? head_.size() - sent_ : total - sent_;
    const qint64 n = socket_->write(at, std::min(left, room));
    if (n <= 0) {
      abort();
      return;
    }
    sent_ += n;
  }
  body_.reset();
  head_.clear();
  // What the window holds leaves in this pass, so the close below mostly comes at once too.
  socket_->flush();
  // Closes once everything is written; `disconnected` then lets the connection go.
  if (socket_) socket_->disconnectFromHost();
  if (socket_ && socket_->state() == QAbstractSocket::UnconnectedState) self_.reset();
}

// ---- streamed replies ----------------------------------------------------------------------

bool HostStream::open() const { return !fired_ && socket_ && socket_->state() == QAbstractSocket::ConnectedState; }

qint64 HostStream::backlog() const { return socket_ ? socket_->bytesToWrite() : 0; }

bool HostStream::windowFull() const {
  const auto c = conn_.lock();
  return c && backlog() >= c->limits_.writeWindow;
}

bool HostStream::begin(int status, const Headers& headers, std::optional<qint64> length) {
  if (started_ || !open()) return false;
  started_ = true;
  if (auto c = conn_.lock()) c->resumeReading();
  sized_ = length.has_value();
  http::response<http::empty_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  for (const auto& [k, v] : headers) res.insert(k, v);
  res.set(http::field::connection, "close");
  if (sized_) {
    res.content_length(static_cast<uint64_t>(*length));
  } else {
    res.set(http::field::transfer_encoding, "chunked");
  }
  std::ostringstream out;
  out << res.base();
  const std::string head = out.str();
  if (auto c = conn_.lock()) {
    c->replying_ = true;
    c->writeIdle_.start();
  }
  return socket_->write(head.data(), static_cast<qint64>(head.size())) == static_cast<qint64>(head.size());
}

bool HostStream::write(const QByteArray& bytes) {
  if (!started_ || ended_ || !open()) return false;
  if (bytes.isEmpty()) return true;
  if (sized_) {
    if (auto c = conn_.lock(); c && !c->writeIdle_.isActive()) c->writeIdle_.start();
    return socket_->write(bytes) == bytes.size();
  }
  QByteArray chunk = QByteArray::number(bytes.size(), 16) + "\r\n";
  chunk += bytes;
  chunk += "\r\n";
  if (auto c = conn_.lock(); c && !c->writeIdle_.isActive()) c->writeIdle_.start();
  return socket_->write(chunk) == chunk.size();
}

QCoro::Task<bool> HostStream::sendFile(int fd, qint64 offset, qint64 length) {
  QPointer<HostStream> self(this);
  if (!started_ || ended_ || !sized_ || !open()) co_return false;
  // The head (and whatever else was written) leaves through the socket's own buffer first.
  while (self && open() && socket_->bytesToWrite() > 0) {
    socket_->flush();
    if (socket_->bytesToWrite() == 0) break;
    co_await nextEmission(this, &HostStream::drained);
  }
  if (!self || !open()) co_return false;
  const qint64 window = [&] {
    const auto c = conn_.lock();
    return c ? c->limits_.writeWindow : 256 * 1024;
  }();
  const int sock = static_cast<int>(socket_->socketDescriptor());
  // Wakes the send when the socket takes more; off while not waiting, and at once when the
  // connection goes (its descriptor is closed after that).
  auto writable = std::make_unique<QSocketNotifier>(static_cast<qintptr>(sock), QSocketNotifier::Write);
  writable->setEnabled(false);
  QSocketNotifier* w = writable.get();
  QObject::connect(w, &QSocketNotifier::activated, this, [this, w] {
    w->setEnabled(false);
    emit drained();
  });
  QObject::connect(this, &HostStream::finished, w, [w] { w->setEnabled(false); });
  auto idle = [this](bool on) {
    if (auto c = conn_.lock()) on ? c->writeIdle_.start() : c->writeIdle_.stop();
  };
  idle(true);
  qint64 sent = 0;
  int burst = 0;
  bool ok = true;
  while (sent < length) {
    if (!self || !open()) {
      ok = false;
      break;
    }
    off_t at = static_cast<off_t>(offset + sent);
    const ssize_t n = ::sendfile(sock, fd, &at, static_cast<size_t>(std::min(window, length - sent)));
    if (n > 0) {
      sent += n;
      idle(true);  // progress: the idle limit counts from here
      if (++burst < 8) continue;
      // A few windows per pass, then the loop's other work has its turn.
      burst = 0;
      QTimer::singleShot(0, this, [this] { emit drained(); });
      co_await nextEmission(this, &HostStream::drained);
      continue;
    }
    if (n == 0) {  // the file is shorter than the length announced
      ok = false;
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ok = false;
      break;
    }
    burst = 0;
    w->setEnabled(true);
    co_await nextEmission(this, &HostStream::drained);
    w->setEnabled(false);
  }
  if (self && ok) idle(false);
  co_return ok&& self;
}

void HostStream::end() {
  if (ended_) return;
  ended_ = true;
  if (started_ && socket_ && socket_->state() == QAbstractSocket::ConnectedState) {
    if (!sized_) socket_->write("0\r\n\r\n");
    socket_->disconnectFromHost();
  }
  if (!fired_) {
    fired_ = true;
    emit finished(std::nullopt);
  }
}

void HostStream::abort() {
  if (auto c = conn_.lock()) c->abort();
}

void HostStream::peerGone(std::optional<QString> error) {
  if (fired_) return;
  fired_ = true;
  emit finished(std::move(error));
  emit drained();
}

// ---- gzip ------------------------------------------------------------------------------------

QByteArray gzipBytes(const QByteArray& bytes, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  QByteArray out;
  out.resize(static_cast<qsizetype>(deflateBound(&z, static_cast<uLong>(bytes.size()))) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const auto used = static_cast<qsizetype>(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  out.resize(used);
  return out;
}

std::optional<QByteArray> gunzipBytes(const QByteArray& bytes, qsizetype limit) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
  z.avail_in = static_cast<uInt>(bytes.size());
  QByteArray out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, static_cast<qsizetype>(sizeof buf - z.avail_out));
    if (out.size() > limit) {
      rc = Z_MEM_ERROR;
      break;
    }
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      rc = Z_DATA_ERROR;  // cut short
      break;
    }
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// ---- client side ---------------------------------------------------------------------------

RemoteHttpException::RemoteHttpException(int status, QString b)
    : std::runtime_error(QStringLiteral("AI 호스트 오류 %1: %2").arg(status).arg(b).toStdString()),
      statusCode(status),
      body(std::move(b)) {}

namespace {

// One exchange driven by the socket's signals; `finished` fires exactly once.
class ClientExchange : public QObject {
  Q_OBJECT
 public:
  explicit ClientExchange(HttpCall call) : call_(std::move(call)) {
    parser_.header_limit(kHeadLimit);
    parser_.body_limit(boost::none);  // bounded below: whole bodies by their limit
    limit_ = call_.bodyLimit ? static_cast<uint64_t>(std::max<qint64>(0, *call_.bodyLimit)) : kMaxReplyBody;
    parser_.eager(true);
  }

  void begin() {
    connect(&socket_, &QTcpSocket::connected, this, &ClientExchange::onConnected);
    connect(&socket_, &QTcpSocket::readyRead, this, &ClientExchange::onReadable);
    connect(&socket_, &QTcpSocket::disconnected, this, &ClientExchange::onClosed);
    connect(&socket_, &QTcpSocket::bytesWritten, this, &ClientExchange::sendBody);
    connect(&socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
      if (e == QAbstractSocket::RemoteHostClosedError) {
        onClosed();
        return;
      }
      fail(socket_.errorString());
    });
    if (call_.abort) {
      call_.abort->now = [this] { fail(QStringLiteral("call broken off")); };
      if (call_.abort->requested) {
        QTimer::singleShot(0, this, [this] { fail(QStringLiteral("call broken off")); });
        return;
      }
    }
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this,
            [this] { fail(connected_ ? QStringLiteral("reply timed out") : QStringLiteral("connect timed out")); });
    gap_.setSingleShot(true);
    connect(&gap_, &QTimer::timeout, this, [this] { fail(QStringLiteral("reply body timed out")); });
    QHostAddress addr;
    if (!addr.setAddress(call_.host)) {
      QTimer::singleShot(0, this, [this] { fail(QStringLiteral("not an address: ") + call_.host); });
      return;
    }
    if (!call_.source.isNull() && !socket_.bind(call_.source)) {
      QTimer::singleShot(0, this, [this] { fail(QStringLiteral("cannot bind the source address")); });
      return;
    }
    timer_.start(call_.connectTimeoutMs);
    // Chat hosts are reached on overlay and loopback addresses, never through a proxy; asking
    // the system's proxy setup for each call costs a round on its one shared thread.
    socket_.setProxy(QNetworkProxy::NoProxy);
    if (call_.onStart) {
      QPointer<ClientExchange> self(this);
      // Deferred: the caller may close from inside one of the exchange's own callbacks.
      call_.onStart([self] {
        QTimer::singleShot(0, self, [self] {
          if (self) self->fail(QStringLiteral("closed by the caller"));
        });
      });
    }
    socket_.connectToHost(addr, call_.port);
  }

  ~ClientExchange() override {
    if (call_.abort) call_.abort->now = nullptr;
  }

  bool done = false;
  bool gzipped = false;  // the body is to be inflated, to at most `limit()` bytes
  uint64_t limit() const { return limit_; }
  std::optional<QString> error;
  std::exception_ptr thrown;
  HttpCallResult result;

 signals:
  void finished();

 private:
  void onConnected() {
    connected_ = true;
    timer_.start(call_.replyTimeoutMs);
    http::request<http::string_body> req;
    req.version(11);
    req.method_string(call_.method.toStdString());
    req.target(call_.target.toStdString());
    const bool v6 = call_.host.contains(QLatin1Char(':'));
    req.set(http::field::host,
            ((v6 ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2")).arg(call_.host).arg(call_.port)).toStdString());
    req.set(http::field::connection, "close");
    for (const auto& [k, v] : call_.headers) req.set(k, v);
    if (call_.acceptGzip && !call_.headers.count("accept-encoding")) req.set(http::field::accept_encoding, "gzip");
    if (call_.bodySource) {
      req.set(http::field::content_type, call_.bodyType.toStdString());
      req.content_length(static_cast<uint64_t>(call_.bodyLength));
      std::ostringstream out;
      out << req.base();
      const std::string head = out.str();
      socket_.write(head.data(), static_cast<qint64>(head.size()));
      bodyLeft_ = call_.bodyLength;
      sendBody();
      return;
    }
    if (call_.jsonBody) {
      req.set(http::field::content_type, "application/json; charset=utf-8");
      req.body().assign(call_.jsonBody->constData(), static_cast<size_t>(call_.jsonBody->size()));
    }
    req.prepare_payload();
    std::ostringstream out;
    out << req;
    const std::string bytes = out.str();
    socket_.write(bytes.data(), static_cast<qint64>(bytes.size()));
  }

  // Hands the socket the next pieces of a streamed body, no more than a window ahead.
  void sendBody() {
    if (done || !call_.bodySource || bodyLeft_ <= 0 || headSeen_) return;
    constexpr qint64 kWindow = 512 * 1024;
    while (!done && bodyLeft_ > 0 && socket_.bytesToWrite() < kWindow) {
      QByteArray piece;
      try {
        piece = call_.bodySource(std::min<qint64>(bodyLeft_, 256 * 1024));
      } catch (...) {
        thrown = std::current_exception();
        fail(QStringLiteral("request body failed"));
        return;
      }
      if (done) return;
      if (piece.isEmpty()) {
        fail(QStringLiteral("request body ended early"));
        return;
      }
      piece.truncate(static_cast<qsizetype>(std::min<qint64>(piece.size(), bodyLeft_)));
      bodyLeft_ -= piece.size();
      socket_.write(piece);
    }
  }

  void onReadable() {
    if (done) return;
    pending_ += socket_.readAll();
    if (!feedReply()) return;
    if (parser_.is_header_done() && !headSeen_) {
      headSeen_ = true;
      // A sink's body and a streamed one have an idle limit between their pieces; a whole reply
      // stays under the call's deadline to its last byte.
      if (streamed()) {
        timer_.stop();
        gap_.start(gapMs());
      }
      if (call_.onHead) call_.onHead(static_cast<int>(parser_.get().result_int()));
      if (done) return;
      if (const auto n = parser_.content_length(); n && call_.onLength) call_.onLength(static_cast<qint64>(*n));
      if (done) return;
      // A head that came before the body was sent is the answer; the rest of ours is not needed.
      if (!pending_.isEmpty() && !feedReply()) return;
    }
    deliverBody();
    if (parser_.is_done()) finish();
  }

  // Parses what is pending into the result or the sink; false when the exchange ended.
  bool feedReply() {
    boost::system::error_code ec;
    bool over = false;
    const bool ok = feedBody(parser_, pending_, ec, [&](const char* d, size_t n) {
      if (done) return;
      if (call_.onBody) gap_.start(gapMs());
      if (call_.bodySink && parser_.get().result_int() == 200) {
        gap_.start(gapMs());
        try {
          call_.bodySink(d, n);
        } catch (...) {
          thrown = std::current_exception();
          fail(QStringLiteral("reply body failed"));
        }
        return;
      }
      if (static_cast<uint64_t>(result.body.size()) + n > limit_) {
        over = true;
        return;
      }
      result.body.append(d, static_cast<qsizetype>(n));
    });
    if (done) return false;
    if (over) {
      fail(QStringLiteral("bad reply: body too large"));
      return false;
    }
    if (!ok) {
      fail(QStringLiteral("bad reply: ") + QString::fromStdString(ec.message()));
      return false;
    }
    return true;
  }

  // The reply's new bytes to the caller's piece handler, once the head is in.
  void deliverBody() {
    if (!call_.onBody || !headSeen_) return;
    if (result.body.size() <= delivered_) return;
    const QByteArray piece = result.body.mid(delivered_);
    delivered_ = result.body.size();
    call_.onBody(piece);
  }

  void onClosed() {
    if (done) return;
    pending_ += socket_.readAll();
    if (!feedReply()) return;
    if (!parser_.is_done() && parser_.is_header_done()) {
      boost::system::error_code ec;
      parser_.put_eof(ec);
    }
    if (parser_.is_done()) {
      if (!headSeen_ && call_.onHead) call_.onHead(static_cast<int>(parser_.get().result_int()));
      headSeen_ = true;
      deliverBody();
      finish();
    } else {
      fail(QStringLiteral("connection closed before the reply"));
    }
  }

  void finish() {
    if (done) return;
    done = true;
    timer_.stop();
    gap_.stop();
    result.status = static_cast<int>(parser_.get().result_int());
    result.wireBytes = result.body.size();
    socket_.abort();
    const auto enc = parser_.get().find(http::field::content_encoding);
    // Inflated by httpCall (a large body on a pool thread).
    gzipped = call_.acceptGzip && enc != parser_.get().end() && boost::beast::iequals(enc->value(), "gzip");
    emit finished();
  }

  void fail(const QString& why) {
    if (done) return;
    done = true;
    timer_.stop();
    gap_.stop();
    error = why;
    result.status = headSeen_ ? static_cast<int>(parser_.get().result_int()) : 0;
    socket_.abort();
    emit finished();
  }

  // A reply read piece by piece: into the sink, or handed on as it comes.
  bool streamed() const { return call_.bodySink || call_.onBody; }
  int gapMs() const { return call_.bodySink && call_.bodyGapMs > 0 ? call_.bodyGapMs : call_.replyTimeoutMs; }

  HttpCall call_;
  uint64_t limit_ = kMaxReplyBody;
  QTcpSocket socket_;
  QTimer timer_;
  QTimer gap_;
  http::response_parser<http::buffer_body> parser_;
  QByteArray pending_;
  qint64 bodyLeft_ = 0;
  bool connected_ = false;
  bool headSeen_ = false;
  qsizetype delivered_ = 0;
};

}  // namespace

QCoro::Task<HttpCallResult> httpCall(HttpCall call) {
  auto ex = std::make_unique<ClientExchange>(std::move(call));
  ex->begin();
  if (!ex->done) co_await qCoro(ex.get(), &ClientExchange::finished);
  if (ex->thrown) std::rethrow_exception(ex->thrown);
  if (ex->error) throw HostCallError(ex->error->toStdString());
  HttpCallResult r = std::move(ex->result);
  if (ex->gzipped) {
    // Inflated here while it stays small (replies keep their order); a body that grows past
    // that is inflated again on a pool thread, as a small gzip body may hold many megabytes.
    constexpr qsizetype kInflateHere = 1024 * 1024;
    const auto limit = static_cast<qsizetype>(ex->limit());
    ex.reset();
    std::optional<QByteArray> plain = gunzipBytes(r.body, std::min(limit, kInflateHere));
    if (!plain && limit > kInflateHere) {
      std::function<std::optional<QByteArray>()> inflate = [gz = std::move(r.body), limit] {
        return gunzipBytes(gz, limit);
      };
      plain = co_await offLoop<std::optional<QByteArray>>(std::move(inflate));
    }
    if (!plain) throw HostCallError("bad reply: broken gzip body");
    r.body = std::move(*plain);
  }
  co_return r;
}

bool constantTimeEqual(const QByteArray& a, const QByteArray& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (qsizetype i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace torvane::app::chat

#include "chat_http.moc"
