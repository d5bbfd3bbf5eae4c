/*
 * Fetches a web link and turns the answer into preview metadata without contacting refused
 * addresses. loadLinkMeta sets one deadline and asks a fetcher for either the page or, for a
 * recognised video link, its oEmbed answer. GuardedHttpFetcher::get then works hop by hop: resolve
 * the host, check every address, and run an Exchange against a checked address, repeating this for
 * each redirect. Lookup and Exchange wrap Qt's signals for the coroutines: each sets done before
 * emitting finished, so callers test done before awaiting.
 */
#include "app/ui/chat/core/preview_fetch.h"

#include <QCoroSignal>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QPointer>
#include <QSslSocket>
#include <QTimer>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

namespace torvane::app::ui {

namespace http = boost::beast::http;

bool isWebScheme(const QUrl& url) {
  const QString s = url.scheme().toLower();
  return s == QLatin1String("http") || s == QLatin1String("https");
}

// Ranges that name this machine, a private or link-local network, or a multicast group. Each
// string becomes a network address and a prefix length, the pair isInSubnet takes.
std::vector<Subnet> AddressGuard::defaultRefused() {
  std::vector<Subnet> out;
  for (const char* s :
       {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10", "0.0.0.0/8",
        "224.0.0.0/4", "::1/128", "::/128", "fe80::/10", "ff00::/8", "fc00::/7"}) {
    const auto p = QHostAddress::parseSubnet(QString::fromLatin1(s));
    out.push_back({p.first, p.second});
  }
  return out;
}

QList<QHostAddress> AddressGuard::interfaceAddresses() { return QNetworkInterface::allAddresses(); }

namespace {

// IPv4-mapped IPv6 as IPv4, and no interface scope: the bare address.
QHostAddress plain(const QHostAddress& address) {
  bool mapped = false;
  const quint32 v4 = address.toIPv4Address(&mapped);
  if (mapped) return QHostAddress(v4);
  QHostAddress a = address;
  a.setScopeId(QString());
  return a;
}

}  // namespace

bool AddressGuard::allowed(const QHostAddress& address) const {
  if (address.isNull()) return false;
  const QHostAddress a = plain(address);
  for (const auto& s : refused_)
    if (a.isInSubnet(s.net, s.prefix)) return false;
  // The fixed ranges can't cover a public address assigned to this machine, so its own addresses
  // are compared too. They are read on every call, and both sides go through plain so that a scope
  // id can't hide a match.
  if (own_) {
    for (const QHostAddress& mine : own_())
      if (plain(mine) == a) return false;
  }
  return true;
}

namespace {

// One answer of the system's resolver, or an empty list when the deadline came first.
class Lookup : public QObject {
  Q_OBJECT
 public:
  void start(const QString& host, QDeadlineTimer deadline) {
    id_ = QHostInfo::lookupHost(host, this, [this](const QHostInfo& info) { finish(info.addresses()); });
    timer_.setSingleShot(true);
    // The timeout aborts the lookup and finishes with an empty list, which get treats as a
    // failure.
    connect(&timer_, &QTimer::timeout, this, [this] {
      QHostInfo::abortHostLookup(id_);
      finish({});
    });
    timer_.start(std::max<qint64>(0, deadline.remainingTime()));
  }
  bool done = false;
  QList<QHostAddress> addresses;

 signals:
  void finished();

 private:
  void finish(QList<QHostAddress> a) {
    // The answer and the timeout can both get here; the first one wins, and finished is emitted
    // once.
    if (done) return;
    done = true;
    timer_.stop();
    addresses = std::move(a);
    emit finished();
  }
  int id_ = -1;
  QTimer timer_;
};

// One GET on one connection to an address already checked.
class Exchange : public QObject {
  Q_OBJECT
 public:
  Exchange(QUrl url, QHostAddress address, const PreviewHttpOptions& o, QDeadlineTimer deadline)
      : url_(std::move(url)), address_(std::move(address)), o_(o), deadline_(deadline) {
    parser_.header_limit(64 * 1024);
    // The parser's own limit would turn a long page into an error. The cap is tooBig instead,
    // which ends the exchange successfully with the part already read.
    parser_.body_limit(boost::none);
  }

  void begin() {
    connect(&socket_, &QSslSocket::readyRead, this, &Exchange::onReadable);
    connect(&socket_, &QSslSocket::disconnected, this, &Exchange::onClosed);
    connect(&socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
      if (e == QAbstractSocket::RemoteHostClosedError)
        onClosed();
      else
        fail();
    });
    // step_ limits one phase at a time: connecting (with the TLS handshake for https), then
    // waiting for the head. overall_ runs to the shared deadline and is what bounds a slow body.
    step_.setSingleShot(true);
    connect(&step_, &QTimer::timeout, this, &Exchange::fail);
    overall_.setSingleShot(true);
    connect(&overall_, &QTimer::timeout, this, &Exchange::fail);
    overall_.start(std::max<qint64>(0, deadline_.remainingTime()));
    step_.start(o_.connectMs);
    const bool tls = url_.scheme().toLower() == QLatin1String("https");
    const quint16 port = static_cast<quint16>(url_.port(tls ? o_.httpsPort : o_.httpPort));
    if (tls) {
      socket_.setSslConfiguration(o_.tls);
      // Set at the TCP connection, before the handshake, so a failed handshake still counts as
      // reached and get tries no further address.
      connect(&socket_, &QSslSocket::connected, this, [this] { connected = true; });
      connect(&socket_, &QSslSocket::encrypted, this, &Exchange::sendRequest);
      // The checked address is dialled; the certificate must name the link's host.
      socket_.connectToHostEncrypted(address_.toString(), port, url_.host());
    } else {
      connect(&socket_, &QSslSocket::connected, this, [this] {
        connected = true;
        sendRequest();
      });
      socket_.connectToHost(address_, port);
    }
  }

  bool done = false;
  bool connected = false;
  bool ok = false;  // a whole head (and body, up to the cap) came
  int status = 0;
  QByteArray body;
  QString location;

 signals:
  void finished();

 private:
  void sendRequest() {
    step_.start(o_.headMs);
    http::request<http::empty_body> req;
    req.version(11);
    req.method(http::verb::get);
    QString target = url_.path(QUrl::FullyEncoded);
    if (target.isEmpty()) target = QStringLiteral("/");
    if (url_.hasQuery()) target += QLatin1Char('?') + url_.query(QUrl::FullyEncoded);
    req.target(target.toStdString());
    QString host = url_.host(QUrl::FullyEncoded);
    // An IPv6 literal needs brackets here, or its colons would read as the port separator. The
    // port is added only when the link names one.
    if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
    if (url_.port() > 0) host += QLatin1Char(':') + QString::number(url_.port());
    req.set(http::field::host, host.toStdString());
    req.set(http::field::user_agent, o_.userAgent.toStdString());
    req.set(http::field::accept, "*/*");
    req.set(http::field::connection, "close");
    std::ostringstream out;
    out << req;
    const std::string head = out.str();
    socket_.write(head.data(), static_cast<qint64>(head.size()));
  }

  // Puts what arrived into the parser; false on a malformed answer.
  bool feed() {
    pending_ += socket_.readAll();
    while (!pending_.isEmpty() && !parser_.is_done()) {
      boost::system::error_code ec;
      const size_t used = parser_.put(boost::asio::buffer(pending_.constData(), static_cast<size_t>(pending_.size())),
                                      ec);
      // Unused bytes stay at the front of pending_. When half a header line arrives, the parser
      // asks for more and the next read is appended to it.
      pending_.remove(0, static_cast<qsizetype>(used));
      if (ec == http::error::need_more) return true;
      if (ec) return false;
      if (used == 0) break;
    }
    return true;
  }

  void onReadable() {
    if (done) return;
    if (!feed()) return fail();
    if (parser_.is_header_done()) step_.stop();
    // Ends at a complete message or once the body reaches the cap, without waiting for the server
    // to close.
    if (parser_.is_done() || (parser_.is_header_done() && tooBig())) finish();
  }

  bool tooBig() const { return static_cast<qsizetype>(parser_.get().body().size()) >= o_.maxBody; }

  void onClosed() {
    if (done) return;
    if (!feed()) return fail();
    // A body sent without a length ends when the connection closes, and put_eof marks it complete.
    // One shorter than its declared length stays unfinished and fails below.
    if (parser_.is_header_done() && !parser_.is_done()) {
      boost::system::error_code ec;
      parser_.put_eof(ec);
    }
    if (parser_.is_done())
      finish();
    else
      fail();
  }

  void finish() {
    if (done) return;
    const auto& res = parser_.get();
    status = static_cast<int>(res.result_int());
    // The last read may overshoot the cap, so the surplus is cut off.
    body = QByteArray::fromStdString(res.body()).left(o_.maxBody);
    const auto loc = res.find(http::field::location);
    if (loc != res.end())
      location = QString::fromUtf8(loc->value().data(), static_cast<qsizetype>(loc->value().size()));
    // Any parsed answer counts, a 404 included; get judges the status.
    ok = true;
    end();
  }

  void fail() {
    if (done) return;
    end();
  }

  void end() {
    // Must precede abort, whose disconnected signal would otherwise re-enter onClosed.
    done = true;
    step_.stop();
    overall_.stop();
    socket_.abort();
    emit finished();
  }

  QUrl url_;
  QHostAddress address_;
  // Held by reference: the options must outlive the exchange. get passes the fetcher's own member,
  // so the fetcher must live until its coroutine ends.
  const PreviewHttpOptions& o_;
  QDeadlineTimer deadline_;
  QSslSocket socket_;
  QTimer step_, overall_;
  http::response_parser<http::string_body> parser_;
  QByteArray pending_;
};

bool isRedirect(int status) {
  // Other 3xx codes, such as 304, fall through to the status check in get and yield nothing.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

QCoro::Task<QList<QHostAddress>> SystemResolver::resolve(QString host, QDeadlineTimer deadline) {
  QHostAddress literal;
  // A literal address skips the lookup but not the guard, which get applies to whatever is
  // returned.
  if (literal.setAddress(host)) co_return QList<QHostAddress>{literal};
  auto lookup = std::make_unique<Lookup>();
  lookup->start(host, deadline);
  if (!lookup->done) co_await qCoro(lookup.get(), &Lookup::finished);
  co_return lookup->addresses;
}

GuardedHttpFetcher::GuardedHttpFetcher(std::shared_ptr<HostResolver> resolver, AddressGuard guard,
                                       PreviewHttpOptions options)
    : resolver_(std::move(resolver)), guard_(std::move(guard)), options_(std::move(options)) {}

QCoro::Task<std::optional<QByteArray>> GuardedHttpFetcher::get(QUrl url, QDeadlineTimer deadline) {
  QUrl cur = std::move(url);
  for (int hop = 0;; ++hop) {
    // Checked on every hop, so a redirect to another scheme ends the fetch.
    if (!cur.isValid() || !isWebScheme(cur) || cur.host().isEmpty() || deadline.hasExpired()) co_return std::nullopt;
    QString host = cur.host();
    if (host.startsWith(QLatin1Char('['))) host = host.mid(1, host.size() - 2);
    const QList<QHostAddress> addresses = co_await resolver_->resolve(host, deadline);
    if (addresses.isEmpty() || deadline.hasExpired()) co_return std::nullopt;
    // One refused address among several rejects the whole host, before any connection is opened.
    for (const auto& a : addresses)
      if (!guard_.allowed(a)) co_return std::nullopt;
    std::unique_ptr<Exchange> ex;
    for (const auto& a : addresses) {
      ex = std::make_unique<Exchange>(cur, a, options_, deadline);
      ex->begin();
      if (!ex->done) co_await qCoro(ex.get(), &Exchange::finished);
      // The next address is tried only if this one never connected and time remains.
      if (ex->connected || deadline.hasExpired()) break;
    }
    if (!ex->ok) co_return std::nullopt;
    if (isRedirect(ex->status) && !ex->location.isEmpty()) {
      // With maxRedirects at 3, hops 0 to 2 may redirect; a redirect from hop 3, the fourth
      // request, gives up.
      if (hop >= options_.maxRedirects) co_return std::nullopt;
      // A relative Location such as /b keeps the current scheme and host. The new URL then passes
      // through all the checks above again.
      cur = cur.resolved(QUrl(ex->location));
      continue;
    }
    if (ex->status != 200) co_return std::nullopt;
    co_return ex->body;
  }
}

QCoro::Task<std::optional<LinkMeta>> loadLinkMeta(QString address, PreviewFetcher& fetcher, VideoSiteHosts hosts,
                                                  int deadlineMs) {
  const QUrl url(address, QUrl::TolerantMode);
  if (!url.isValid() || !isWebScheme(url)) co_return std::nullopt;
  // One deadline covers lookups, connections and redirects together; it doesn't restart per hop.
  const QDeadlineTimer deadline(deadlineMs);
  if (const auto id = youtubeId(url, hosts)) {
    // A failed fetch isn't returned early here: metaFromOembed gets the empty optional along with
    // the id.
    const auto body = co_await fetcher.get(oembedUrl(address, hosts), deadline);
    co_return metaFromOembed(address, body, *id, hosts);
  }
  const auto body = co_await fetcher.get(url, deadline);
  if (!body) co_return std::nullopt;
  co_return metaFromPage(url, QString::fromUtf8(*body));
}

}  // namespace torvane::app::ui

#include "preview_fetch.moc"
