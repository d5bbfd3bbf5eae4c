#pragma once
// The add-share form's Share: the path judged and resolved, registered, and for a NAS that
// asks for an account, once more with the account and password the dialog gives.
#include <QCoroTask>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "app/ui/shares/core/share_paths.h"

namespace torvane::app::ui {

struct NasCredentials {
  QString user;
  QString pass;
};

struct ShareAddEnv {
  std::function<QCoro::Task<void>(QString path, QString user, QString pass)> registerShare;
  std::function<QString(QString path)> resolve;  // the network drive resolution
  std::function<std::vector<ShareFolder>()> shares;
  std::function<RoomFolderSet()> roomFolders;
  // The credentials dialog for the path; none when cancelled or dismissed.
  std::function<QCoro::Task<std::optional<NasCredentials>>(QString path)> askCredentials;
  std::function<void(bool busy)> onBusy;
  std::function<void(QString message, bool error)> toast;
};

// A room's output share folder: named after its parent folder, followed by "-share".
bool isRoomSharePath(const QString& path);
// The refusal text for a room's folder or output folder, else none.
std::optional<QString> unsharableReason(const QString& path, const std::vector<ShareFolder>& shares,
                                        const RoomFolderSet& rooms);
QString shareErrorText(const QString& error, const QString& path);

// True when the folder was registered (the form then clears its field).
QCoro::Task<bool> shareAdd(const ShareAddEnv& env, QString input);

}  // namespace torvane::app::ui
