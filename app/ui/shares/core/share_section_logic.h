#pragma once
// What the shares section does besides drawing: which shares it lists, its tiles' texts, Stop
// and the sweep of provisional room shares whose folders are gone.
#include <QCoroTask>
#include <QString>
#include <functional>
#include <set>
#include <vector>

#include "app/ui/shares/core/share_paths.h"

namespace torvane::app::ui {

struct ShareSectionEnv {
  std::function<QCoro::Task<void>(QString path)> removeShare;  // throws the service's refusal
  std::function<QCoro::Task<void>()> refreshShares;
  std::function<RoomFolderSet()> roomFolders;
  std::function<void(QString line)> log;
  std::function<void(QString message, bool error)> toast;
};

// Without the received ones.
std::vector<ShareFolder> visibleShares(const std::vector<ShareFolder>& all);
// The user's own, without ghost room shares: the cards.
std::vector<ShareFolder> myShares(const std::vector<ShareFolder>& visible, const RoomFolderSet& rooms);

QString sharedFoldersUnit(int n);
QString receivedDevicesUnit(int n);
QString onlineUnit(int total);

class ShareSectionLogic {
 public:
  explicit ShareSectionLogic(ShareSectionEnv env) : env_(std::move(env)) {}

  bool busy() const { return busy_; }
  void setBusy(bool b) { busy_ = b; }
  bool sweeping() const { return sweeping_; }

  // Stop: nothing for an account folder; else the toast "Stopped sharing {name}" or
  // "Stop failed: {error}". Busy while it runs.
  QCoro::Task<void> remove(ShareFolder share);
  // Each sweepable ghost is handed over once in this object's life.
  QCoro::Task<void> sweepGhostShares(std::vector<ShareFolder> visible);

 private:
  ShareSectionEnv env_;
  bool busy_ = false;
  bool sweeping_ = false;
  std::set<QString> swept_;
};

}  // namespace torvane::app::ui
