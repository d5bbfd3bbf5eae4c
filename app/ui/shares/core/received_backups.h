#pragma once
// Backups that phones sent into the shared folders: <share>/[<account>/]<device>/<category>/...,
// and those the account's computers sent: <share>/<device name>/<backed-up folder>/...
#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "app/ui/shares/core/share_paths.h"

namespace torvane::app::ui {

struct DeviceBackup {
  QString device;
  QString share;  // the share's name, "/" and the account folder when found one level deeper
  QString path;
  std::vector<std::pair<QString, int64_t>> counts;  // category label -> files, in category order
  int64_t bytes = 0;
  std::optional<QDateTime> latest;
};

// A room's folder or its "-share" folder: never a device or account folder.
bool isRoomDir(const QString& path);
// `devices`: the names of the account's devices; a folder so named counts each of its folders (the
// folders a computer backs up) under that folder's name.
QCoro::Task<std::optional<DeviceBackup>> summarizeDevice(QString account, QString share, QString dir,
                                                         QStringList devices = {});
// Every device backup of the shares' folders, newest first.
QCoro::Task<std::vector<DeviceBackup>> scanReceivedBackups(std::vector<ShareFolder> shares, QStringList devices = {});

}  // namespace torvane::app::ui
