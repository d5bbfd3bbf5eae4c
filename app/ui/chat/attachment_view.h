#pragma once
// One attachment of a message: its local copy, the picture or the file row, the fetch from the
// room's host or the sharing device, and the opening of the local copy. The view is
// AttachmentView.qml.
#include <QCoroTask>
#include <QObject>
#include <QQmlParserStatus>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

#include "app/ui/chat/core/attachment_rules.h"

namespace torvane::app::ui {

struct ChatSectionEnv;

// What the view reads and calls; every piece can be replaced. Owned by the engine's
// ChatScreenEnvs (the app's composition's, a test's TestCore's).
struct AttachmentViewEnv {
  // The trusted folders, own shares and cached copies; `own`: the message was written here.
  std::function<attach::ResolveEnv(qint64 originVid)> resolveEnv;
  std::function<std::optional<QString>(QString attachment)> findCached;
  std::function<QCoro::Task<std::optional<QString>>(QString attachment, std::optional<QString> threadId)> fetch;
  std::function<bool()> remoteClient;
  std::function<bool(QString threadId)> guestRoom;
  std::function<bool(QString threadId)> hostDown;
  // Opens a file: address with the desktop's handler; false when nothing took it.
  std::function<QCoro::Task<bool>(QUrl)> open;
  // The app's own, on the chat of `section`.
  static AttachmentViewEnv appDefaults(const ChatSectionEnv& section);
};

class AttachmentViewState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString attachment READ attachment WRITE setAttachment NOTIFY attachmentChanged)
  Q_PROPERTY(QString threadId MEMBER threadId_ NOTIFY attachmentChanged)
  Q_PROPERTY(double originVid READ originVid WRITE setOriginVid NOTIFY attachmentChanged)
  Q_PROPERTY(QString name READ name NOTIFY attachmentChanged)
  Q_PROPERTY(bool isImage READ isImage NOTIFY attachmentChanged)
  Q_PROPERTY(QString localPath READ localPath NOTIFY localPathChanged)
  Q_PROPERTY(QUrl localUrl READ localUrl NOTIFY localPathChanged)
  Q_PROPERTY(bool hasLocal READ hasLocal NOTIFY localPathChanged)
  Q_PROPERTY(bool pictureDecodes READ pictureDecodes NOTIFY localPathChanged)
  Q_PROPERTY(bool downloading READ downloading NOTIFY downloadingChanged)
  // The viewer's tooltips.
  Q_PROPERTY(QString openExternallyText READ openExternallyText CONSTANT)
  Q_PROPERTY(QString closeText READ closeText CONSTANT)

 public:
  explicit AttachmentViewState(QObject* parent = nullptr);
  ~AttachmentViewState() override;
  void classBegin() override;
  void componentComplete() override {}

  QString attachment() const { return attachment_; }
  void setAttachment(const QString& a);
  double originVid() const { return static_cast<double>(originVid_); }
  void setOriginVid(double v);
  QString name() const { return attach::attachmentName(attachment_); }
  bool isImage() const { return attach::isImageName(name()); }
  QString localPath() const { return localPath_.value_or(QString()); }
  QUrl localUrl() const { return localPath_ ? QUrl::fromLocalFile(*localPath_) : QUrl(); }
  bool hasLocal() const { return localPath_.has_value(); }
  // The local copy of an image that QImageReader can read.
  bool pictureDecodes() const;
  bool downloading() const { return downloading_; }
  QString openExternallyText() const;
  QString closeText() const;

  // A tap on the row: open the local copy, else fetch it.
  Q_INVOKABLE void tap();
  Q_INVOKABLE void openFile();

 signals:
  void attachmentChanged();
  void localPathChanged();
  void downloadingChanged();
  void snack(const QString& text);

 private:
  void resolve();
  QCoro::Task<void> download();
  QCoro::Task<void> openLocal(QString path);

  const AttachmentViewEnv* env_ = nullptr;  // the engine's
  QString attachment_;
  QString threadId_;
  qint64 originVid_ = 0;
  std::optional<QString> localPath_;
  bool downloading_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace torvane::app::ui
