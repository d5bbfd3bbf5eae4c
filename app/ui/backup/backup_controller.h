#pragma once
// The backup section's state: the service's backup status read every 2 s (one read open at a
// time, each with a reply deadline), whole settings sent under `busy`, the status texts and the
// folder operations' checks.
#include <QObject>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "app/core/service_client.h"
#include "app/share/backup_settings.h"

namespace torvane::app {

// The long and the short status texts, in the current language.
QString backupPhaseLine(const BackupStatus& status);
QString backupPhaseShort(const BackupStatus& status);
// `base`, else base2 .. base99, the first no root of `cfg` is named; all taken: `base`.
QString backupUniqueName(const BackupConfig& cfg, const QString& base);

class BackupController : public QObject {
  Q_OBJECT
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
  // One map per root: id, name, path, volume, state, detail.
  Q_PROPERTY(QVariantList roots READ roots NOTIFY statusChanged)

 public:
  explicit BackupController(QObject* parent = nullptr);
  BackupController(IpcEndpoint endpoint, int intervalMs, int deadlineMs, QObject* parent = nullptr);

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
  QVariantList roots() const;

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

  // Sends `config` whole, then reads the status again; `busy` meanwhile.
  QCoro::Task<void> apply(BackupConfig config);
  void setDrivesSource(std::function<QStringList()> source) { drives_ = std::move(source); }
  void setClock(std::function<qint64()> nowMs) { nowMs_ = std::move(nowMs); }

 signals:
  void busyChanged();
  void loadErrorChanged();
  void statusChanged();
  void toast(const QString& text, bool error);
  void readSettled(quint64 seq);

 private:
  quint64 startRead(bool timerRead);
  QCoro::Task<void> callStatus(quint64 seq, quint64 epoch, bool timerRead);
  void settle(quint64 seq, const nlohmann::json* reply, const QString& error);
  void setBusy(bool b);
  void setLoadError(const QString& e);

  IpcEndpoint ep_;
  int deadlineMs_;
  QTimer timer_;
  std::optional<BackupStatus> status_;
  QString loadError_;
  bool busy_ = false;
  bool timerReadOpen_ = false;
  quint64 seq_ = 0;
  // Advanced when a settings change starts and when it ends: reads begun before are stale.
  quint64 epoch_ = 0;
  std::set<quint64> unsettled_;
  std::function<QStringList()> drives_;
  std::function<qint64()> nowMs_;
};

}  // namespace torvane::app
