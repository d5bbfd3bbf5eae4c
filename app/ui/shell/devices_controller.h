#pragma once
// The devices section's rules: this device's tiles, the account's own devices and those shared
// with it, notices of newly shared devices, the VPN exit choice, exit sharing with its install
// question, remote desktop and copying addresses. Lists are plain rows for QML.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "app/share/new_share_notice.h"

namespace torvane::app {
class AppState;
struct RemoteDevice;
namespace ui {

class DevicesController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList ownDevices READ ownDevices NOTIFY changed)
  Q_PROPERTY(QVariantList sharedDevices READ sharedDevices NOTIFY changed)
  Q_PROPERTY(QVariantList notices READ notices NOTIFY changed)
  Q_PROPERTY(QVariantList exits READ exits NOTIFY changed)
  Q_PROPERTY(QVariantMap tiles READ tiles NOTIFY changed)
  Q_PROPERTY(QString conflictBody READ conflictBody NOTIFY changed)
  Q_PROPERTY(QString ownIpv6 READ ownIpv6 NOTIFY changed)
  Q_PROPERTY(QString address READ address NOTIFY changed)
  Q_PROPERTY(bool vpnOn READ vpnOn NOTIFY changed)
  Q_PROPERTY(bool vpnBusy READ vpnBusy NOTIFY changed)
  Q_PROPERTY(bool offPending READ offPending NOTIFY changed)
  Q_PROPERTY(bool shareAsExit READ shareAsExit NOTIFY changed)
  Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
  Q_PROPERTY(bool seenLoaded READ seenLoaded NOTIFY changed)
 public:
  explicit DevicesController(QObject* parent = nullptr) : DevicesController(nullptr, parent) {}
  DevicesController(AppState* state, QObject* parent);

  QVariantList ownDevices() const;
  QVariantList sharedDevices() const;
  QVariantList notices() const;
  QVariantList exits() const;
  QVariantMap tiles() const;
  QString conflictBody() const;
  QString ownIpv6() const;
  QString address() const;
  bool vpnOn() const;
  bool vpnBusy() const { return vpnBusy_; }
  bool offPending() const { return pendingVpn_ && *pendingVpn_ < 0; }
  bool shareAsExit() const;
  bool canRetry() const;
  bool seenLoaded() const { return seen_.has_value(); }

  // A virtual id as QML carries it (decimal text); empty turns VPN mode off.
  Q_INVOKABLE void setVpnMode(const QString& vid);
  Q_INVOKABLE void toggleShareAsExit();
  Q_INVOKABLE void answerInstall(bool install);
  Q_INVOKABLE void openRemote(const QString& vid);
  Q_INVOKABLE void copyAddress(const QString& text);
  Q_INVOKABLE void dismiss(const QString& vid);
  Q_INVOKABLE void retry();

  QCoro::Task<void> loadSeenShared();
  QCoro::Task<void> setVpnModeTask(std::optional<uint64_t> vid);
  QCoro::Task<void> openRemoteTask(uint64_t vid);
  QCoro::Task<void> answerInstallTask(bool install);

 signals:
  void changed();
  void installDialogRequested();
  void installResult(QString message);
  void toast(QString text, bool error);  // also shown in the window's message bar

 private:
  void onChanged();
  // A floating message on the success or the danger colour.
  void showToast(const QString& text, bool error);
  std::vector<const RemoteDevice*> listed() const;
  std::vector<const RemoteDevice*> own() const;
  std::vector<const RemoteDevice*> sharedWithMe() const;
  std::vector<const RemoteDevice*> newShared() const;

  AppState* state_;
  bool installDialogShown_ = false;
  std::optional<VidSet> seen_;
  std::optional<int64_t> pendingVpn_;
  bool vpnBusy_ = false;
};

}  // namespace ui
}  // namespace torvane::app
