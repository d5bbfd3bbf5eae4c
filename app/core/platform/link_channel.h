#pragma once
// The stream of links that reach the running app: one instance per support folder listens on a
// local socket that only this user can open; a second start hands its link to it and ends.
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <memory>

namespace torvane::app {

class LinkChannel : public QObject {
  Q_OBJECT
 public:
  enum class Role { primary, handedOver, alone };

  // The socket for `supportDir`: in $XDG_RUNTIME_DIR (this user's own folder) when set, else in
  // the support folder itself, named by a digest of the folder's path. The folder must be this
  // user's alone; no link is ever handed to a socket of another user.
  static QString socketPath(const QString& supportDir);

  explicit LinkChannel(QString socketPath, QObject* parent = nullptr);
  ~LinkChannel() override;

  // When another instance listens: gives it `link` (may be empty: the other one only shows its
  // window) and returns handedOver. Else listens and returns primary; alone when it cannot.
  Role claim(const QString& link);
  bool listening() const { return server_ && server_->isListening(); }

 signals:
  // A link handed over by a later start; an empty one asks only for the window.
  void linkReceived(QString link);

 private:
  void onConnection();
  QString path_;
  int folderFd_ = -1;  // the socket's folder, held open while its address goes through it
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace torvane::app
