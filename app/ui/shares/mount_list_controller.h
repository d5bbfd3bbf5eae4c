#pragma once
// The mount list of the shares section: the account's other devices (and those shared with
// folder access) with their shares, asked every 30 s while the section is shown in the
// foreground; Connect, Open and Disconnect through the drive mounter; earlier mounts found at
// start and 4 s later; failures kept on the device's card.
#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/core/coordinator_client.h"
#include "app/share/drive_mounter.h"
#include "app/ui/kit/qo_row_list.h"

namespace torvane::app {
class AppShell;
class AppState;
}  // namespace torvane::app

namespace torvane::app::ui {

struct MountListEnv {
  AppState* state = nullptr;         // null (made by QML): the engine's
  AppShell* shell = nullptr;         // null (made by QML): the engine's
  DriveMounter* mounter = nullptr;   // null: the rclone mounter under the home folder
  std::function<int()> section;      // empty: the shell's section
  std::function<bool()> foreground;  // empty: the application is active
  std::function<QCoro::Task<std::optional<QStringList>>(QString host)> listShares;  // empty: remoteShares
  std::function<void(QString)> copy;                                                // empty: the clipboard
  int probeMs = 30000;
  int restoreAgainMs = 4000;
};

// One card per other device of the account.
class MountCards : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by MountListController")
 public:
  enum Role {
    KeyRole = Qt::UserRole + 1,  // the device's overlay address
    TitleRole,
    OnlineRole,
    StatusRole,
    ConnectedRole,
    BusyRole,
    FolderRole,
    FolderNameRole,
    ErrorRole,
    ShowOpenRole,
    ShowConnectRole,
    DimRole,
    HintRole,
    ConnectLabelRole,
    OpenLabelRole,
    ConnectedLabelRole,
    DisconnectLabelRole,
    CopyLabelRole,
    RetryLabelRole
  };
  Q_ENUM(Role)
  explicit MountCards(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "key", parent) {}
};

class MountListController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(torvane::app::ui::MountCards* cards READ cards CONSTANT)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY emptyTextChanged)
  Q_PROPERTY(bool probing READ probing NOTIFY probingChanged)
  Q_PROPERTY(int running READ running NOTIFY runningChanged)

 public:
  // Made by QML: the default env, its empty parts from the engine's Torvane.Core in classBegin.
  explicit MountListController(QObject* parent = nullptr);
  MountListController(MountListEnv env, QObject* parent);
  ~MountListController() override;
  void classBegin() override;
  void componentComplete() override {}
  static void setDefaultEnv(MountListEnv env);

  MountCards* cards() const { return const_cast<MountCards*>(&cards_); }
  // The cards as maps of their roles, as they are now.
  QVariantList cardMaps() const;
  QString emptyText() const;
  bool probing() const { return probeTimer_.isActive(); }
  int running() const { return running_; }

  Q_INVOKABLE void connectDevice(const QString& key);
  Q_INVOKABLE void disconnectDevice(const QString& key);
  Q_INVOKABLE void openDevice(const QString& key);
  Q_INVOKABLE void copyPath(const QString& key);
  // The section or the foreground changed (also called on their signals).
  Q_INVOKABLE void reevaluate(bool initial = false);
  void setForeground(bool fg);

 signals:
  void emptyTextChanged();
  void probingChanged();
  void runningChanged();
  void toast(const QString& text, bool error);

 private:
  AppState& state() const { return *env_.state; }
  void startUp();
  DriveMounter& mounter() const;
  std::vector<RemoteDevice> peers() const;
  QStringList hostsFor(const RemoteDevice& dev) const;
  QString titleOf(const QString& key) const;
  bool shouldProbe() const;
  QString onlineSignature() const;
  void start(QCoro::Task<void> t);
  QCoro::Task<void> tracked(QCoro::Task<void> t);
  QCoro::Task<void> restore();
  QCoro::Task<void> syncDrives();
  QCoro::Task<void> probe();
  QCoro::Task<void> probeOne(RemoteDevice dev);
  QCoro::Task<void> doConnect(QString key);
  QCoro::Task<void> doDisconnect(QString key);
  QCoro::Task<void> doOpen(QString key);
  void onDevicesChanged();
  void refreshCards();

  MountListEnv env_;
  std::unique_ptr<DriveMounter> ownMounter_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<QString, QStringList> sharesOf_;
  std::map<QString, int> probeFailures_;
  std::set<QString> connected_, busy_, reachable_;
  std::map<QString, QString> errors_, hostFor_, folderOf_;
  bool probedOnce_ = false;
  QString probedSignature_;
  bool foreground_ = true;
  QTimer probeTimer_;
  int running_ = 0;
  MountCards cards_;
};

}  // namespace torvane::app::ui
