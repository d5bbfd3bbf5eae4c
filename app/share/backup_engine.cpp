/*
 * Asks another device's share server over WebDAV which shares it has, and turns the XML reply into
 * plain names. The public coroutines go through propfind, which runs one request with its timers
 * and ends in either a status with a body or an AppError. propfindShares hands a 207 body to
 * shareNamesFromBody, and listShares builds on that by treating any other status as an error.
 */
#include "app/share/backup_engine.h"

#include <QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include "app/core/app_error.h"

namespace torvane::app::BackupEngine {

namespace {

QString utf8Strict(const QByteArray& bytes) {
  // Stateless makes a sequence cut off at the end of the bytes an error too, instead of keeping it
  // for a next call.
  QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString out = dec.decode(bytes);
  if (dec.hasError()) throw AppError(QStringLiteral("the listing is not UTF-8"));
  return out;
}

QString percentDecoded(const QString& text) {
  // Checked by hand because fromPercentEncoding reports no errors: "a%2" throws here, while
  // "a%20b" goes on and becomes "a b".
  const QByteArray raw = text.toUtf8();
  for (qsizetype i = 0; i < raw.size(); ++i)
    if (raw[i] == '%' && (i + 2 >= raw.size() || !isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
                          !isxdigit(static_cast<unsigned char>(raw[i + 2]))))
      throw AppError(QStringLiteral("malformed percent escape in ") + text);
  return utf8Strict(QByteArray::fromPercentEncoding(raw));
}

}  // namespace

QStringList shareNamesFromBody(const QByteArray& body) {
  static const QRegularExpression href(QStringLiteral("<D:href>([^<]*)</D:href>"));
  QStringList out;
  const QString text = utf8Strict(body);
  for (auto it = href.globalMatch(text); it.hasNext();) {
    QString h = it.next().captured(1).trimmed();
    if (h.isEmpty() || h == QLatin1String("/")) continue;
    while (h.startsWith(QLatin1Char('/'))) h.remove(0, 1);
    while (h.endsWith(QLatin1Char('/'))) h.chop(1);
    // A slash left inside means a deeper path, not a share: "/docs/" gives "docs", "/docs/old/" is
    // skipped.
    if (h.isEmpty() || h.contains(QLatin1Char('/'))) continue;
    out << percentDecoded(h);
  }
  return out;
}

namespace {

struct Answer {
  int code = 0;
  QByteArray body;
};

// One PROPFIND of `path` within `limits`; throws AppError when the device did not answer in time
// or sent more than the cap.
QCoro::Task<Answer> propfind(QString host, QString path, QByteArray depth, ShareListLimits limits) {
  // An IPv6 host needs brackets to keep its colons apart from the port's: fd00::1 becomes
  // [fd00::1]:9800.
  const QString authority = (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host) +
                            QLatin1Char(':') + QString::number(limits.port);
  QNetworkAccessManager nam;
  QNetworkRequest req(QUrl(QStringLiteral("http://") + authority + path));
  req.setRawHeader("Depth", depth);
  QNetworkReply* reply = nam.sendCustomRequest(req, "PROPFIND");
  QByteArray body;
  QString failure;
  QTimer headers, total;
  headers.setSingleShot(true);
  total.setSingleShot(true);
  auto stop = [&](const QString& why) {
    // The first reason is kept; abort() then makes the reply finish, which ends the wait below.
    if (failure.isEmpty()) failure = why;
    reply->abort();
  };
  QObject::connect(&headers, &QTimer::timeout, reply,
                   [&] { stop(QStringLiteral("no response within the time limit")); });
  QObject::connect(&total, &QTimer::timeout, reply, [&] { stop(QStringLiteral("the listing took too long")); });
  // Once the response headers are in, only the total limit still runs.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, &headers, [&] { headers.stop(); });
  QObject::connect(reply, &QNetworkReply::readyRead, &total, [&] {
    body += reply->readAll();
    if (body.size() > limits.maxBytes) stop(QStringLiteral("the listing is too large"));
  });
  headers.start(limits.headersMs);
  total.start(limits.totalMs);
  // A reply that has already finished will not signal again, so waiting for it would never end.
  if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
  headers.stop();
  total.stop();
  // Picks up bytes that no readyRead delivered, so the cap is tested once more; a body of exactly
  // maxBytes passes.
  if (failure.isEmpty()) body += reply->readAll();
  if (failure.isEmpty() && body.size() > limits.maxBytes) failure = QStringLiteral("the listing is too large");
  const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  reply->deleteLater();
  // Qt reports statuses such as 404 as errors as well, so they are returned before error() is
  // looked at. Code 0 means that no HTTP status came, and falls through to the error text.
  if (failure.isEmpty() && code != 0 && code != 207) co_return Answer{code, {}};
  if (failure.isEmpty() && reply->error() != QNetworkReply::NoError) failure = reply->errorString();
  if (!failure.isEmpty()) throw AppError(failure);
  co_return Answer{code, body};
}

}  // namespace

QCoro::Task<ShareListing> propfindShares(QString host, ShareListLimits limits) {
  QString root = QStringLiteral("/");
  QByteArray depth = "1";
  const Answer a = co_await propfind(std::move(host), std::move(root), std::move(depth), limits);
  co_return ShareListing{a.code, a.code == 207 ? shareNamesFromBody(a.body) : QStringList()};
}

QCoro::Task<int> probeShare(QString host, QString share, ShareListLimits limits) {
  // Encoding the name keeps it one path segment: "a b" is asked for as "/a%20b/".
  QString path = QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(share)) + QLatin1Char('/');
  QByteArray depth = "0";
  const Answer a = co_await propfind(std::move(host), std::move(path), std::move(depth), limits);
  co_return a.code;
}

QCoro::Task<QStringList> listShares(QString host, ShareListLimits limits) {
  const ShareListing got = co_await propfindShares(std::move(host), limits);
  if (got.status != 207) throw AppError(QStringLiteral("HTTP ") + QString::number(got.status));
  co_return got.names;
}

}  // namespace torvane::app::BackupEngine
