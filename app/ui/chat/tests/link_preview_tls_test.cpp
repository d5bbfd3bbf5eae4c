// Previews over https on loopback (the guard opened for the test): the certificate must be
// trusted and name the link's host, though the socket dials the checked address.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>

#include "app/ui/chat/core/preview_fetch.h"

using namespace torvane::app::ui;

namespace {

// Every host name resolves to loopback, so good.test and other.test reach the same server without
// DNS. Only the name in the link differs, and that is what the certificate is checked against.
class LoopbackNames : public HostResolver {
 public:
  QCoro::Task<QList<QHostAddress>> resolve(QString, QDeadlineTimer) override {
    co_return QList<QHostAddress>{QHostAddress::LocalHost};
  }
};

}  // namespace

TEST(LinkPreviewTls, CertificateMustNameTheHost) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QTemporaryDir dir;
  const QString key = dir.filePath(QStringLiteral("key.pem")), cert = dir.filePath(QStringLiteral("cert.pem"));
  // Needs an openssl binary on the PATH. The certificate is self-signed, so it can serve as its
  // own authority below, and -nodes leaves the key unencrypted so QSslKey can read it without a
  // passphrase.
  ASSERT_EQ(QProcess::execute(QStringLiteral("openssl"),
                              {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                               QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
                               QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("2"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=good.test"), QStringLiteral("-addext"),
                               QStringLiteral("subjectAltName=DNS:good.test")}),
            0);
  QFile kf(key), cf(cert);
  ASSERT_TRUE(kf.open(QIODevice::ReadOnly) && cf.open(QIODevice::ReadOnly));
  const QSslCertificate certificate(cf.readAll());
  const QSslKey privateKey(kf.readAll(), QSsl::Rsa);

  QSslServer server;
  QSslConfiguration sc = QSslConfiguration::defaultConfiguration();
  sc.setLocalCertificate(certificate);
  sc.setPrivateKey(privateKey);
  // The server asks the client for no certificate; the checks under test are the client's.
  sc.setPeerVerifyMode(QSslSocket::VerifyNone);
  server.setSslConfiguration(sc);
  int requests = 0;
  QObject::connect(&server, &QSslServer::pendingConnectionAvailable, [&] {
    while (auto* s = qobject_cast<QSslSocket*>(server.nextPendingConnection())) {
      QObject::connect(s, &QSslSocket::readyRead, s, [s, &requests] {
        // peek() leaves the bytes buffered until the blank line has arrived, so a request that
        // comes in several reads is still counted and answered once.
        if (!s->peek(65536).contains("\r\n\r\n")) return;
        s->readAll();
        ++requests;
        // Content-Length matches the body: 7 for the opening tag, 6 for "Secure" and 8 for the
        // closing tag make 21.
        s->write("HTTP/1.1 200 OK\r\nContent-Length: 21\r\nConnection: close\r\n\r\n<title>Secure</title>");
        s->disconnectFromHost();
      });
      QObject::connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
    }
  });
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  const QString port = QString::number(server.serverPort());

  PreviewHttpOptions trusted;
  // Replaces the list of authorities, so this fetcher trusts the generated certificate and no
  // other.
  trusted.tls.setCaCertificates({certificate});
  GuardedHttpFetcher withCa(std::make_shared<LoopbackNames>(), AddressGuard(std::vector<Subnet>{}), trusted);
  GuardedHttpFetcher systemCas(std::make_shared<LoopbackNames>(), AddressGuard(std::vector<Subnet>{}));
  // waitFor() runs the event loop until the task ends, which lets the server on this same thread
  // accept and answer.
  auto load = [&](GuardedHttpFetcher& f, const QString& host) {
    return QCoro::waitFor(loadLinkMeta(QStringLiteral("https://") + host + QLatin1Char(':') + port + QLatin1Char('/'),
                                       f, {}));
  };

  const auto ok = load(withCa, QStringLiteral("good.test"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->title, QStringLiteral("Secure"));
  EXPECT_EQ(requests, 1);
  // the same server and certificate, reached under another name
  EXPECT_FALSE(load(withCa, QStringLiteral("other.test")));
  // a certificate no trusted authority signed
  EXPECT_FALSE(load(systemCas, QStringLiteral("good.test")));
  // Still 1: both refused loads ended before the server got a request, so nothing about the link
  // was sent to it.
  EXPECT_EQ(requests, 1);
}
