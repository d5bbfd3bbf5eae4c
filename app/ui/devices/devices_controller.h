#pragma once
// The devices section's rules: this device's tiles, the account's own devices and those shared
// with it, notices of newly shared devices, the VPN exit choice, exit sharing with its install
// question, remote desktop and copying addresses. The device lists, the notices and the exit
// choices are list models.
#include <QColor>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "app/share/new_share_notice.h"
#include "app/ui/kit/qo_row_list.h"

namespace torvane::app {
class AppShell;
class AppState;
struct RemoteDevice;
namespace ui {

// One device of a list as its card shows it; own devices fill the addresses and the exit, shared
// ones who shared them and what.
struct DeviceRow {
  QString vid, label, stateLabel;
  QColor stateColor;
  QString ipv6, ipv4;
  bool canExit = false, isExit = false;
  QString sharedBy, chip;
  bool remote = false;
  bool operator==(const DeviceRow&) const = default;
};

class DeviceRows : public torvane::app::ui::QoRowList {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by DevicesController")
 public:
  enum Role {
    VidRole = Qt::UserRole + 1,
    LabelRole,
    StateLabelRole,
    StateColorRole,
    Ipv6Role,
    Ipv4Role,
    CanExitRole,
    IsExitRole,
    SharedByRole,
    ChipRole,
    RemoteRole
  };
  Q_ENUM(Role)
  using QoRowList::QoRowList;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override { return roleNamesOf(QMetaEnum::fromType<Role>()); }
  // New rows: the same devices in the same order change in place, others reset the list.
  void set(std::vector<DeviceRow> rows);

 private:
  std::vector<DeviceRow> rows_;
};

// The notices of devices newly shared with this account, until dismissed.
class DeviceNoticeRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by DevicesController")
 public:
  enum Role { VidRole = Qt::UserRole + 1, MessageRole, Ipv6Role, RemoteRole };
  Q_ENUM(Role)
  explicit DeviceNoticeRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "vid", parent) {}
};

// The VPN mode card's exits, one per device that offers itself as one.
class ExitChoiceRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by DevicesController")
 public:
  enum Role { VidRole = Qt::UserRole + 1, LabelRole, SelectedRole, PendingRole };
  Q_ENUM(Role)
  explicit ExitChoiceRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "vid", parent) {}
};

class DevicesController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(torvane::app::ui::DeviceRows* ownDevices READ ownDevices CONSTANT)
  Q_PROPERTY(torvane::app::ui::DeviceRows* sharedDevices READ sharedDevices CONSTANT)
  Q_PROPERTY(torvane::app::ui::DeviceNoticeRows* notices READ notices CONSTANT)
  Q_PROPERTY(torvane::app::ui::ExitChoiceRows* exits READ exits CONSTANT)
  Q_PROPERTY(QVariantMap tiles READ tiles NOTIFY devicesChanged)
  Q_PROPERTY(QString conflictBody READ conflictBody NOTIFY devicesChanged)
  Q_PROPERTY(QString ownIpv6 READ ownIpv6 NOTIFY devicesChanged)
  Q_PROPERTY(QString address READ address NOTIFY devicesChanged)
  Q_PROPERTY(bool vpnOn READ vpnOn NOTIFY vpnChanged)
  Q_PROPERTY(bool vpnBusy READ vpnBusy NOTIFY vpnChanged)
  Q_PROPERTY(bool offPending READ offPending NOTIFY vpnChanged)
  Q_PROPERTY(bool shareAsExit READ shareAsExit NOTIFY vpnChanged)
  Q_PROPERTY(bool canRetry READ canRetry NOTIFY vpnChanged)
  Q_PROPERTY(bool seenLoaded READ seenLoaded NOTIFY seenLoadedChanged)
 public:
  // Made by QML: the state and the shell are the engine's Torvane.Core ones (classBegin).
  explicit DevicesController(QObject* parent = nullptr) : QObject(parent) {}
  DevicesController(AppState& state, AppShell& shell, QObject* parent);
  void classBegin() override;
  void componentComplete() override {}

  DeviceRows* ownDevices() { return &ownRows_; }
  DeviceRows* sharedDevices() { return &sharedRows_; }
  DeviceNoticeRows* notices() { return &noticeRows_; }
  ExitChoiceRows* exits() { return &exitRows_; }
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
  // The device rows, the tiles and this device's addresses.
  void devicesChanged();
  // The VPN mode, exit sharing and the retry.
  void vpnChanged();
  // The seen shared devices were read.
  void seenLoadedChanged();
  void installDialogRequested();
  void installResult(QString message);
  void toast(QString text, bool error);  // also shown in the window's message bar

 private:
  void onChanged();
  void emitAll();
  void refreshRows();
  std::vector<DeviceRow> ownRows() const;
  std::vector<DeviceRow> sharedRows() const;
  QVariantList noticeRows() const;
  QVariantList exitRows() const;
  // A floating message on the success or the danger colour.
  void showToast(const QString& text, bool error);
  std::vector<const RemoteDevice*> listed() const;
  std::vector<const RemoteDevice*> own() const;
  std::vector<const RemoteDevice*> sharedWithMe() const;
  std::vector<const RemoteDevice*> newShared() const;

  void start();

  AppState* state_ = nullptr;
  AppShell* shell_ = nullptr;
  bool installDialogShown_ = false;
  std::optional<VidSet> seen_;
  std::optional<int64_t> pendingVpn_;
  bool vpnBusy_ = false;
  DeviceRows ownRows_{this};
  DeviceRows sharedRows_{this};
  DeviceNoticeRows noticeRows_{this};
  ExitChoiceRows exitRows_{this};
};

}  // namespace ui
}  // namespace torvane::app
