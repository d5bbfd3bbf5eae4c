#pragma once
// Where backups go: the candidate devices, each asked at the same time for its shared folders
// (its overlay IPv6 address, then its dial address), the devices that offer one, and the choice
// of a device and one of its folders.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/core/coordinator_client.h"
#include "app/ui/kit/qo_row_list.h"

namespace torvane::app {

// The share names on a host, or throws.
using ShareLister = std::function<QCoro::Task<QStringList>(QString host)>;

struct BackupTarget {
  RemoteDevice device;
  QString host;
  QStringList shares;
};

struct ShareProbe {
  QString host;
  QStringList shares;
};

// Other devices that may receive backups: own or shared for folder sharing (bit 1), not mobile,
// seen less than 46 s ago.
std::vector<RemoteDevice> backupTargetCandidates(const std::vector<RemoteDevice>& devices,
                                                 std::optional<uint64_t> myVid);
// The first address of `d` that lists (even an empty list), or nothing.
QCoro::Task<std::optional<ShareProbe>> probeShares(RemoteDevice d, ShareLister lister);
// The device's name, else "device <vid>" in the current language.
QString backupDeviceName(const RemoteDevice& d);

// The targets a scan found, one row per device.
class BackupTargets : public torvane::app::ui::QoMapRows {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by BackupTargetScan")
 public:
  enum Role {
    TargetIndexRole = Qt::UserRole + 1,  // for select()
    NameRole,
    SubtitleRole,
    CountRole,
    OwnRole
  };
  Q_ENUM(Role)
  explicit BackupTargets(QObject* parent = nullptr) : QoMapRows(QMetaEnum::fromType<Role>(), "targetIndex", parent) {}
};

class BackupTargetScan : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by BackupController.pickTarget")
  Q_PROPERTY(bool scanning READ scanning NOTIFY resultsChanged)
  Q_PROPERTY(torvane::app::BackupTargets* ownTargets READ ownTargets CONSTANT)
  Q_PROPERTY(torvane::app::BackupTargets* sharedTargets READ sharedTargets CONSTANT)
  Q_PROPERTY(bool found READ found NOTIFY resultsChanged)
  Q_PROPERTY(int selected READ selected NOTIFY selectionChanged)
  Q_PROPERTY(QString selectedHeading READ selectedHeading NOTIFY selectionChanged)
  Q_PROPERTY(QStringList selectedShares READ selectedShares NOTIFY selectionChanged)

 public:
  BackupTargetScan(std::vector<RemoteDevice> candidates, ShareLister lister, QObject* parent = nullptr);

  bool scanning() const { return !results_.has_value(); }
  bool found() const { return results_ && !results_->empty(); }
  const std::optional<std::vector<BackupTarget>>& results() const { return results_; }
  BackupTargets* ownTargets() const { return const_cast<BackupTargets*>(&own_); }
  BackupTargets* sharedTargets() const { return const_cast<BackupTargets*>(&shared_); }
  int selected() const { return selected_; }
  QString selectedHeading() const;
  QStringList selectedShares() const;

  // A whole scan: every candidate probed at once; the found targets in the candidates' order.
  Q_INVOKABLE void scan();
  Q_INVOKABLE void select(int index);
  Q_INVOKABLE void back() { select(-1); }
  // {host, share, label} for a share of the selected target; empty without one.
  Q_INVOKABLE QVariantMap answer(int shareIndex) const;

 signals:
  void resultsChanged();
  void selectionChanged();

 private:
  QVariantList targets(bool own) const;

  std::vector<RemoteDevice> candidates_;
  ShareLister lister_;
  std::optional<std::vector<BackupTarget>> results_;
  int selected_ = -1;
  quint64 scanSeq_ = 0;
  BackupTargets own_, shared_;
};

}  // namespace torvane::app
