#pragma once
// The account's AI host: applying a choice of host, keeping this device's choice and the
// account's in step on every sync tick, and the labels that show the chosen host.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <optional>

#include "app/core/coordinator_client.h"

namespace torvane::app::chat {

class ChatService;

class ChatHostChoice : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString remoteHostLabel READ remoteHostLabel NOTIFY labelsChanged)
  Q_PROPERTY(QString remoteHostRoomLabel READ remoteHostRoomLabel NOTIFY labelsChanged)
  Q_PROPERTY(QString remoteHostDisplayAddress READ displayAddressText NOTIFY labelsChanged)
  Q_PROPERTY(QString hostRevokedNotice READ hostRevokedNotice NOTIFY labelsChanged)

 public:
  explicit ChatHostChoice(ChatService& owner);

  QCoro::Task<void> setRemoteHostDevice(int64_t vid, QString name, QString address, bool borrowed = false,
                                        QString pickedBy = QStringLiteral("user"));
  QCoro::Task<void> syncAccountHost();
  QCoro::Task<void> _reloadFromHost();

  // The vid of the account's AI host: 0 when none is marked, none while the device list is unknown.
  std::optional<int64_t> accountAiHostVid() const;
  bool _isSelectableHostDevice(int64_t vid) const;
  // Publishes the account's AI host; the same vid is not sent again within 120 s unless forced.
  QCoro::Task<bool> _putAccountAiHost(int64_t vid, bool force = false);

  std::optional<RemoteDevice> hostDevice() const;
  std::optional<QString> remoteHostDisplayAddress() const;
  QString remoteHostLabel() const;
  QString remoteHostRoomLabel() const;
  QString hostRevokedNotice() const { return hostRevokedNotice_; }
  void setHostRevokedNotice(const QString& text);
  Q_INVOKABLE void clearHostRevokedNotice() { setHostRevokedNotice({}); }
  void reset();

  // Seconds for the 120 s spacing (unset: the chat's clock).
  std::function<int64_t()> clock;

 signals:
  void labelsChanged();

 private:
  QString displayAddressText() const { return remoteHostDisplayAddress().value_or(QString()); }
  void log(const QString& line) const;
  ChatService& svc_;
  bool syncing_ = false;
  bool accountHostChecked_ = false;
  QString hostRevokedNotice_;
  std::optional<int64_t> lastPutVid_;
  int64_t lastPutAt_ = 0;
};

}  // namespace torvane::app::chat
