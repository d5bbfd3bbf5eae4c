/*
 * Finds which devices can take a backup and lets one of their shares be chosen. The device list is
 * first narrowed to candidates; scan then probes them all side by side, and the last probe to end
 * publishes the results in one go. From these come the two lists of rows, own and shared, and the
 * selection, which answer turns into a host, share and label. results_ is unset while a scan runs
 * and an empty vector when it found nothing.
 */
#include "app/ui/backup/backup_target_scan.h"

#include <memory>

#include "app/core/detached.h"
#include "app/core/i18n.h"
#include "app/core/overlay_address.h"

namespace torvane::app {

std::vector<RemoteDevice> backupTargetCandidates(const std::vector<RemoteDevice>& devices,
                                                 std::optional<uint64_t> myVid) {
  std::vector<RemoteDevice> out;
  for (const RemoteDevice& d : devices) {
    // With myVid unset no device is left out as this one.
    if (myVid && d.virtualId == *myVid) continue;
    if (d.sharedFromAccount && (d.sharedCapabilities & 1) == 0) continue;
    if (d.isMobileDevice()) continue;
    // A device never seen is dropped; one seen 45 seconds ago stays, one seen 46 seconds ago does
    // not.
    if (!d.lastSeenAgoSecs || *d.lastSeenAgoSecs >= 46) continue;
    out.push_back(d);
  }
  return out;
}

// The first address that lists ends the search, even with an empty list; nullopt means that none
// did. The parameters are taken by value because the coroutine can outlive its caller's variables.
QCoro::Task<std::optional<ShareProbe>> probeShares(RemoteDevice d, ShareLister lister) {
  QStringList hosts{ulaForVid(d.virtualId), d.dialAddress()};
  hosts.removeDuplicates();  // another account's device is dialled at its ULA alone
  for (const QString& host : hosts) {
    if (host.isEmpty()) continue;
    try {
      QStringList shares = co_await lister(host);
      co_return ShareProbe{host, std::move(shares)};
    } catch (...) {
      // This address does not list: the next one.
      logToAppLog(QStringLiteral("backup: ") + host + QStringLiteral(" lists no shares: ") +
                  errorText(std::current_exception()));
    }
  }
  co_return std::nullopt;
}

QString backupDeviceName(const RemoteDevice& d) {
  if (!d.deviceName.isEmpty()) return d.deviceName;
  const QString vid = QString::number(d.virtualId);
  return i18n::tr(QStringLiteral("기기 ") + vid, QStringLiteral("device ") + vid,
                  {QStringLiteral("设备 ") + vid, QStringLiteral("裝置 ") + vid, QStringLiteral("機器 ") + vid});
}

BackupTargetScan::BackupTargetScan(std::vector<RemoteDevice> candidates, ShareLister lister, QObject* parent)
    : QObject(parent), candidates_(std::move(candidates)), lister_(std::move(lister)) {
  // Connected before any outside listener can be, and Qt calls direct slots in the order of
  // connection, so both row lists are already refilled when others hear resultsChanged.
  connect(this, &BackupTargetScan::resultsChanged, this, [this] {
    own_.set(targets(true));
    shared_.set(targets(false));
  });
}

void BackupTargetScan::scan() {
  // The selection is an index into results_, so both are reset before either signal lets a
  // listener read them.
  results_.reset();
  selected_ = -1;
  emit resultsChanged();
  emit selectionChanged();
  const quint64 seq = ++scanSeq_;
  struct Round {
    std::vector<std::optional<ShareProbe>> probes;
    size_t left = 0;
  };
  auto round = std::make_shared<Round>();
  round->probes.resize(candidates_.size());
  // Set to the full count before any probe starts: a probe that ends without suspending would
  // otherwise reach zero too early.
  round->left = candidates_.size();
  QPointer<BackupTargetScan> self(this);
  // Does nothing when the object is gone or a later scan has started; probes of the earlier round
  // still run to their end. The copied devices keep the indexes of `probes` valid, and results
  // follow candidate order, not the order of the replies.
  auto finish = [self, seq, round, devices = candidates_] {
    if (!self || self->scanSeq_ != seq) return;
    std::vector<BackupTarget> found;
    for (size_t i = 0; i < devices.size(); ++i)
      if (round->probes[i] && !round->probes[i]->shares.isEmpty())
        found.push_back({devices[i], round->probes[i]->host, round->probes[i]->shares});
    self->results_ = std::move(found);
    emit self->resultsChanged();
  };
  // Without candidates no probe would count down to zero, and results_ would stay unset as if
  // still scanning.
  if (candidates_.empty()) {
    finish();
    return;
  }
  // The coroutine lambda captures nothing and gets all it needs as parameters, which are copied
  // into its frame; captures would die with the temporary lambda at its first suspension.
  for (size_t i = 0; i < candidates_.size(); ++i)
    detach(
        [](RemoteDevice d, ShareLister lister, std::shared_ptr<Round> r, size_t at,
           std::function<void()> done) -> QCoro::Task<void> {
          r->probes[at] = co_await probeShares(std::move(d), std::move(lister));
          // probeShares catches a failing lister and returns nullopt, so an unreachable device is
          // counted down too.
          if (--r->left == 0) done();
        }(candidates_[i], lister_, round, i, finish),
        QStringLiteral("backup target probe"));
}

// An index out of range clears the selection, and so does any index while results_ is unset. Thus
// selected_ >= 0 implies a valid entry, which the methods below rely on when they dereference
// results_ unchecked.
void BackupTargetScan::select(int index) {
  const int n = results_ ? static_cast<int>(results_->size()) : 0;
  const int next = index >= 0 && index < n ? index : -1;
  if (next == selected_) return;
  selected_ = next;
  emit selectionChanged();
}

QString BackupTargetScan::selectedHeading() const {
  if (selected_ < 0) return {};
  const QString n = backupDeviceName((*results_)[selected_].device);
  return i18n::tr(n + QStringLiteral(" › 폴더 고르기"), n + QStringLiteral(" › choose a folder"),
                  {n + QStringLiteral(" › 选择文件夹"), n + QStringLiteral(" › 選擇資料夾"),
                   n + QStringLiteral(" › フォルダを選ぶ")});
}

QStringList BackupTargetScan::selectedShares() const {
  return selected_ < 0 ? QStringList() : (*results_)[selected_].shares;
}

// The host is the address that listed the shares, so it is known to have answered. Without a
// selection, or with a share index out of range, the map is empty.
QVariantMap BackupTargetScan::answer(int shareIndex) const {
  if (selected_ < 0) return {};
  const BackupTarget& t = (*results_)[selected_];
  if (shareIndex < 0 || shareIndex >= t.shares.size()) return {};
  return {{QStringLiteral("host"), t.host},
          {QStringLiteral("share"), t.shares[shareIndex]},
          {QStringLiteral("label"), backupDeviceName(t.device)}};
}

QVariantList BackupTargetScan::targets(bool own) const {
  QVariantList out;
  if (!results_) return out;
  for (size_t i = 0; i < results_->size(); ++i) {
    const BackupTarget& t = (*results_)[i];
    // Skips the other group: a device with sharedFromAccount set is not an own one.
    if (t.device.sharedFromAccount.has_value() == own) continue;
    const QString e = t.device.sharedFromEmail;
    const QString subtitle = own ? i18n::tr(QStringLiteral("켜져 있음"), QStringLiteral("Online"),
                                            {QStringLiteral("在线"), QStringLiteral("在線"),
                                             QStringLiteral("オンライン")})
                                 : i18n::tr(QStringLiteral("켜져 있음 · ") + e + QStringLiteral("님이 공유"),
                                            QStringLiteral("Online · shared by ") + e,
                                            {QStringLiteral("在线 · ") + e + QStringLiteral(" 共享"),
                                             QStringLiteral("在線 · ") + e + QStringLiteral(" 共享"),
                                             QStringLiteral("オンライン · ") + e + QStringLiteral(" が共有")});
    const qsizetype c = t.shares.size();
    const QString n = QString::number(c);
    const QString count = i18n::tr(QStringLiteral("폴더 ") + n + QStringLiteral("개 ›"),
                                   n + (c == 1 ? QStringLiteral(" folder ›") : QStringLiteral(" folders ›")),
                                   {n + QStringLiteral(" 个文件夹 ›"), n + QStringLiteral(" 個資料夾 ›"),
                                    QStringLiteral("フォルダ ") + n + QStringLiteral(" 個 ›")});
    // targetIndex is the position in results_, as select expects, not the row in this list: with
    // own, shared, own the own rows carry 0 and 2, the shared one 1.
    out.push_back(QVariantMap{{QStringLiteral("targetIndex"), static_cast<int>(i)},
                              {QStringLiteral("name"), backupDeviceName(t.device)},
                              {QStringLiteral("subtitle"), subtitle},
                              {QStringLiteral("count"), count},
                              {QStringLiteral("own"), own}});
  }
  return out;
}

}  // namespace torvane::app
