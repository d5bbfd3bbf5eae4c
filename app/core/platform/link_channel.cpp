/*
 * Keeps one listener per support folder and passes the links of later starts to it. claim() first
 * tries to reach a socket at the path given to the constructor, and listens there itself when
 * nothing took the link. Connections accepted afterwards go through onConnection(), which cuts the
 * byte stream at newlines and emits linkReceived for every line. Both ends compare the peer's uid
 * with their own before a link passes. The folder descriptor opened in claim() must outlive the
 * server, because a long address runs through it.
 */
#include "app/core/platform/link_channel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/owner_only.h"

namespace torvane::app {

namespace {
constexpr qint64 kMaxLink = 65536;
constexpr int kHandOverMs = 3000;

// The process at the other end of a connected local socket runs as this user.
bool peerIsMe(const QLocalSocket& s) {
  return owner_only::peerUid(static_cast<int>(s.socketDescriptor())) == static_cast<long>(::getuid());
}

}  // namespace

// The first 16 hex digits of the digest keep the name at 29 bytes however long the support path
// is.
QString LinkChannel::socketPath(const QString& supportDir) {
  const QString digest = QString::fromLatin1(
      QCryptographicHash::hash(QDir(supportDir).absolutePath().toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
  const QString name = QStringLiteral("torvane-") + digest + QStringLiteral(".sock");
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  const QString folder = !runtime.isEmpty() && QDir(runtime).exists() ? runtime : supportDir;
  return QDir(folder).filePath(name);
}

LinkChannel::LinkChannel(QString socketPath, QObject* parent) : QObject(parent), path_(std::move(socketPath)) {}

LinkChannel::~LinkChannel() {
  // The server goes before the descriptor: closing it removes the socket file, whose address may
  // run through /proc/self/fd.
  server_.reset();
  if (folderFd_ >= 0) ::close(folderFd_);
}

LinkChannel::Role LinkChannel::claim(const QString& link) {
  // A folder that is not this user's alone could hold anyone's socket: no channel then.
  const QString folder = QFileInfo(path_).absolutePath();
  if (!owner_only::ownFolder(folder)) return Role::alone;
  folderFd_ = ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // Checks the folder that was really opened, not the path again. The mask 077 lets mode 0700 pass
  // and refuses 0750.
  if (folderFd_ < 0 || ::fstat(folderFd_, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077)) {
    return Role::alone;
  }
  // A socket address holds at most 107 bytes: a longer path is reached through the open folder.
  const QString address = QFile::encodeName(path_).size() <= 100
                              ? path_
                              : QStringLiteral("/proc/self/fd/%1/").arg(folderFd_) + QFileInfo(path_).fileName();
  {
    QLocalSocket other;
    other.connectToServer(address, QIODevice::WriteOnly);
    if (other.waitForConnected(kHandOverMs) && !peerIsMe(other)) return Role::alone;
    if (other.state() == QLocalSocket::ConnectedState) {
      other.write(link.toUtf8() + '\n');
      bool sent = other.waitForBytesWritten(kHandOverMs) || other.bytesToWrite() == 0;
      other.disconnectFromServer();
      if (other.state() != QLocalSocket::UnconnectedState) other.waitForDisconnected(kHandOverMs);
      if (sent) return Role::handedOver;
    }
  }
  // No one answers on the socket: what is left of an earlier run goes.
  QLocalServer::removeServer(address);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(address)) {
    server_.reset();
    return Role::alone;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, this, &LinkChannel::onConnection);
  return Role::primary;
}

void LinkChannel::onConnection() {
  // One signal can stand for several waiting connections, so the queue is emptied.
  while (QLocalSocket* s = server_->nextPendingConnection()) {
    QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    if (!peerIsMe(*s)) {
      s->abort();
      continue;
    }
    auto buffer = std::make_shared<QByteArray>();
    auto take = [this, s, buffer] {
      buffer->append(s->readAll());
      qsizetype nl;
      // A read may end inside a link: "a\nb" emits "a" and keeps "b" for the next read.
      while ((nl = buffer->indexOf('\n')) >= 0) {
        emit linkReceived(QString::fromUtf8(buffer->left(nl)).trimmed());
        buffer->remove(0, nl + 1);
      }
      // The limit counts only the unfinished rest, since complete lines are already gone.
      if (buffer->size() > kMaxLink) s->abort();
    };
    QObject::connect(s, &QLocalSocket::readyRead, this, take);
    // Bytes that came before the connect above raise no new readyRead.
    take();
  }
}

}  // namespace torvane::app
