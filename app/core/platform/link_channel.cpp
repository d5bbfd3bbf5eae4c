#include "app/core/platform/link_channel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <unistd.h>

namespace torvane::app {

namespace {
constexpr qint64 kMaxLink = 65536;
constexpr int kHandOverMs = 3000;
}  // namespace

QString LinkChannel::socketPath(const QString& supportDir) {
  const QString digest = QString::fromLatin1(
      QCryptographicHash::hash(QDir(supportDir).absolutePath().toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
  const QString name = QStringLiteral("torvane-") + digest + QStringLiteral(".sock");
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  const QString folder = !runtime.isEmpty() && QDir(runtime).exists() ? runtime : supportDir;
  const QString path = QDir(folder).filePath(name);
  // A socket address holds at most 107 bytes; a longer path falls back to the temporary folder.
  if (path.toUtf8().size() <= 100) return path;
  return QDir(QDir::tempPath()).filePath(QStringLiteral("torvane-%1-").arg(::getuid()) + name);
}

LinkChannel::LinkChannel(QString socketPath, QObject* parent) : QObject(parent), path_(std::move(socketPath)) {}

LinkChannel::~LinkChannel() = default;

LinkChannel::Role LinkChannel::claim(const QString& link) {
  {
    QLocalSocket other;
    other.connectToServer(path_, QIODevice::WriteOnly);
    if (other.waitForConnected(kHandOverMs)) {
      other.write(link.toUtf8() + '\n');
      bool sent = other.waitForBytesWritten(kHandOverMs) || other.bytesToWrite() == 0;
      other.disconnectFromServer();
      if (other.state() != QLocalSocket::UnconnectedState) other.waitForDisconnected(kHandOverMs);
      if (sent) return Role::handedOver;
    }
  }
  // No one answers on the socket: what is left of an earlier run goes.
  QLocalServer::removeServer(path_);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path_)) {
    server_.reset();
    return Role::alone;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, this, &LinkChannel::onConnection);
  return Role::primary;
}

void LinkChannel::onConnection() {
  while (QLocalSocket* s = server_->nextPendingConnection()) {
    QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    auto buffer = std::make_shared<QByteArray>();
    auto take = [this, s, buffer] {
      buffer->append(s->readAll());
      qsizetype nl;
      while ((nl = buffer->indexOf('\n')) >= 0) {
        emit linkReceived(QString::fromUtf8(buffer->left(nl)).trimmed());
        buffer->remove(0, nl + 1);
      }
      if (buffer->size() > kMaxLink) s->abort();
    };
    QObject::connect(s, &QLocalSocket::readyRead, this, take);
    take();
  }
}

}  // namespace torvane::app
