#pragma once
// The backup section's state: the service's backup status read every 2 s (one read open at a
// time, each with a reply deadline), whole settings sent under `busy`, the status texts and the
// folder operations' checks.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <coroutine>
#include <cstdint>
#include <map>
#include <functional>
#include <optional>
#include <set>

#include "app/core/service_client.h"
#include "app/share/backup_settings.h"
#include "app/ui/backup/backup_target_scan.h"
#include "app/ui/kit/qo_row_list.h"

namespace torvane::app {

// The long and the short status texts, in the current language.
QString backupPhaseLine(const BackupStatus& status);
QString backupPhaseShort(const BackupStatus& status);
// `base`, else base2 .. base99, the first no root of `cfg` is named; all taken: `base`.
QString backupUniqueName(const BackupConfig& cfg, const QString& base);

// The folders to back up, with the engine's state of each.
class BackupRoots : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by BackupController")
 public:
  enum Role { RootIdRole = Qt::UserRole + 1, NameRole, PathRole, VolumeRole, RootStateRole, DetailRole };
  Q_ENUM(Role)
  explicit BackupRoots(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "rootId", parent) {}
};

// The drive dialog's rows, empty while it is closed.
class DriveChoiceRows : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by BackupController")
 public:
  enum Role { PathRole = Qt::UserRole + 1, NameRole };
  Q_ENUM(Role)
  explicit DriveChoiceRows(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "path", parent) {}
};

class BackupController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QString loadError READ loadError NOTIFY loadErrorChanged)
  Q_PROPERTY(bool hasStatus READ hasStatus NOTIFY statusChanged)
  Q_PROPERTY(bool enabled READ enabled NOTIFY statusChanged)
  Q_PROPERTY(bool runnable READ runnable NOTIFY statusChanged)
  Q_PROPERTY(QString targetHost READ targetHost NOTIFY statusChanged)
  Q_PROPERTY(QString targetShare READ targetShare NOTIFY statusChanged)
  Q_PROPERTY(QString targetLabel READ targetLabel NOTIFY statusChanged)
  Q_PROPERTY(QString phase READ phase NOTIFY statusChanged)
  Q_PROPERTY(QString phaseLine READ phaseLine NOTIFY statusChanged)
  Q_PROPERTY(QString phaseShort READ phaseShort NOTIFY statusChanged)
  Q_PROPERTY(QString lastError READ lastError NOTIFY statusChanged)
  Q_PROPERTY(int indexed READ indexed NOTIFY statusChanged)
  Q_PROPERTY(int pending READ pending NOTIFY statusChanged)
  Q_PROPERTY(int deniedCount READ deniedCount NOTIFY statusChanged)
  Q_PROPERTY(torvane::app::BackupRoots* roots READ roots CONSTANT)
  // The target dialog: shown while targetOpen, with the scan it started (an idle one before).
  Q_PROPERTY(bool targetOpen READ targetOpen NOTIFY targetScanChanged)
  Q_PROPERTY(torvane::app::BackupTargetScan* targetScan READ targetScan NOTIFY targetScanChanged)
  // The warning or refusal asked about a folder being added: {kind, title, body}, or empty.
  Q_PROPERTY(QVariantMap verdict READ verdict NOTIFY verdictChanged)
  Q_PROPERTY(torvane::app::DriveChoiceRows* driveChoices READ driveChoices CONSTANT)
  // The root whose removal is being confirmed: {id, name}, or empty.
  Q_PROPERTY(QVariantMap removal READ removal NOTIFY removalChanged)

 public:
  // Made by QML: the devices and the host name are those of the engine's AppState (classBegin).
  explicit BackupController(QObject* parent = nullptr);
  // Made in C++: no devices until setDevicesSource.
  BackupController(IpcEndpoint endpoint, int intervalMs, int deadlineMs, QObject* parent = nullptr);
  void classBegin() override;
  void componentComplete() override {}

  bool busy() const { return busy_; }
  QString loadError() const { return loadError_; }
  bool hasStatus() const { return status_.has_value(); }
  const std::optional<BackupStatus>& status() const { return status_; }
  // The config inside the status, or the default config before the first read.
  BackupConfig cfg() const { return status_ ? status_->config : BackupConfig{}; }
  bool enabled() const { return cfg().enabled; }
  bool runnable() const { return cfg().runnable(); }
  QString targetHost() const { return cfg().targetHost; }
  QString targetShare() const { return cfg().targetShare; }
  QString targetLabel() const { return cfg().targetLabel; }
  QString phase() const { return status_ ? status_->phase : QStringLiteral("off"); }
  QString phaseLine() const { return status_ ? backupPhaseLine(*status_) : QString(); }
  QString phaseShort() const { return status_ ? backupPhaseShort(*status_) : QString(); }
  QString lastError() const { return status_ ? status_->lastError : QString(); }
  int indexed() const { return status_ ? static_cast<int>(status_->indexed) : 0; }
  int pending() const { return status_ ? static_cast<int>(status_->pending) : 0; }
  int deniedCount() const;
  BackupRoots* roots() const { return const_cast<BackupRoots*>(&roots_); }
  // The roots as maps of their roles: rootId, name, path, volume, rootState, detail.
  QVariantList rootMaps() const;
  bool targetOpen() const { return targetOpen_; }
  BackupTargetScan* targetScan() const { return scan_; }
  QVariantMap verdict() const { return verdict_; }
  DriveChoiceRows* driveChoices() { return &driveChoices_; }
  QVariantMap removal() const { return removal_; }

  // A status read unless one started by the timer is still open.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void setAutoBackup(bool on);
  Q_INVOKABLE void checkNow();
  Q_INVOKABLE void chooseTarget(const QString& host, const QString& share, const QString& label,
                                const QString& localHostName);
  // The checks before adding: {kind: "duplicate"} (toast shown), else the folder verdict
  // {kind, title, body}.
  Q_INVOKABLE QVariantMap judgeRoot(const QString& path);
  Q_INVOKABLE void addRoot(const QString& path);
  Q_INVOKABLE void removeRoot(const QString& id);
  // {path, name} per mounted volume; none: the error toast.
  Q_INVOKABLE QVariantList drives();
  Q_INVOKABLE void explainPermissions();

  // The target dialog: opened with the candidate devices, closed with or without a share.
  Q_INVOKABLE void pickTarget();
  Q_INVOKABLE void closeTarget();
  Q_INVOKABLE void chooseTargetShare(int shareIndex);
  // The folder picker, then offerRoot.
  Q_INVOKABLE void addFolder();
  // The drive dialog (or the no-drives toast); a chosen drive goes to offerRoot.
  Q_INVOKABLE void addDrive();
  Q_INVOKABLE void chooseDrive(const QString& path);
  Q_INVOKABLE void closeDrives();
  // A duplicate is refused with a toast; an ok folder is added; otherwise `verdict` asks and
  // answerVerdict adds it to the config read here.
  Q_INVOKABLE void offerRoot(const QString& path);
  Q_INVOKABLE void answerVerdict(bool yes);
  Q_INVOKABLE void askRemove(const QString& id);
  Q_INVOKABLE void answerRemove(bool yes);

  // Sends `config` whole, then reads the status again; `busy` meanwhile.
  QCoro::Task<void> apply(BackupConfig config);
  void setDrivesSource(std::function<QStringList()> source) { drives_ = std::move(source); }
  void setClock(std::function<qint64()> nowMs) { nowMs_ = std::move(nowMs); }
  // A chosen folder, or nothing when the picker was cancelled.
  void setFolderPicker(std::function<QCoro::Task<std::optional<QString>>()> picker) { picker_ = std::move(picker); }
  // The account's devices and this device's id, read when the target dialog opens.
  void setDevicesSource(std::function<std::vector<RemoteDevice>()> devices,
                        std::function<std::optional<uint64_t>()> myVid) {
    devices_ = std::move(devices);
    myVid_ = std::move(myVid);
  }
  void setShareLister(ShareLister lister) { lister_ = std::move(lister); }
  void setLocalHostName(std::function<QString()> name) { hostName_ = std::move(name); }

 signals:
  void busyChanged();
  void loadErrorChanged();
  void statusChanged();
  void toast(const QString& text, bool error);
  void readSettled(quint64 seq);
  void targetScanChanged();
  void verdictChanged();
  void removalChanged();

 private:
  quint64 startRead(bool timerRead);
  QCoro::Task<void> callStatus(quint64 seq, quint64 epoch, bool timerRead);
  void settle(quint64 seq, const nlohmann::json* reply, const QString& error);
  void finishRead(quint64 seq);
  void setBusy(bool b);
  // Resumes the change waiting for read `seq` when it settles; a controller destroyed first
  // never resumes it.
  struct ReadDone {
    BackupController* c;
    quint64 seq;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { c->readWaiters_[seq] = h; }
    void await_resume() const noexcept {}
  };
  void setLoadError(const QString& e);
  void addRootTo(const BackupConfig& base, const QString& path);
  QCoro::Task<void> pickFolder();

  IpcEndpoint ep_;
  int deadlineMs_;
  QTimer timer_;
  std::optional<BackupStatus> status_;
  BackupRoots roots_;
  QString loadError_;
  bool busy_ = false;
  bool timerReadOpen_ = false;
  quint64 seq_ = 0;
  // Advanced when a settings change starts and when it ends: reads begun before are stale.
  quint64 epoch_ = 0;
  std::set<quint64> unsettled_;
  std::map<quint64, std::coroutine_handle<>> readWaiters_;
  std::function<QStringList()> drives_;
  std::function<qint64()> nowMs_;
  std::function<QCoro::Task<std::optional<QString>>()> picker_;
  std::function<std::vector<RemoteDevice>()> devices_;
  std::function<std::optional<uint64_t>()> myVid_;
  ShareLister lister_;
  std::function<QString()> hostName_;
  void replaceScan(std::vector<RemoteDevice> candidates);
  BackupTargetScan* scan_ = nullptr;
  bool targetOpen_ = false;
  QVariantMap verdict_;
  // What answerVerdict adds: the path and the config read before the question.
  QString verdictPath_;
  BackupConfig verdictBase_;
  DriveChoiceRows driveChoices_;
  QVariantMap removal_;
};

}  // namespace torvane::app
