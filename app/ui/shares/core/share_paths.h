#pragma once
// The shares section's path and device tests. The folders of the current rooms (normalised for
// comparing, with their "-share" folders) are given by the caller, from the chat.
#include <QString>
#include <set>
#include <vector>

#include "app/core/coordinator_client.h"
#include "app/core/service_client.h"

namespace torvane::app::ui {

using RoomFolderSet = std::set<QString>;

// Another device of this account, or of an account shared with folder access.
bool isFolderPeer(const RemoteDevice& device, const QString& myOverlayIp);
// Online: seen within the last 45 s.
bool isOnlinePeer(const RemoteDevice& device);
// The share of a room folder that has gone from the disk.
bool isGhostRoomShare(const QString& path, const RoomFolderSet& rooms);
// A ghost of a provisional room folder: unregistered by the sweep.
bool isSweepableGhostShare(const QString& path, const RoomFolderSet& rooms);
// An app-managed member folder named after an e-mail address.
bool isAccountFolderPath(const QString& path);
// A room's folder: one of the current rooms, the folder of a registered "-share" share, or a
// folder that holds its "-share" folder, "main.md" or "방문서.md".
bool isRoomFolderPath(const QString& path, const std::vector<ShareFolder>& shares, const RoomFolderSet& rooms);

}  // namespace torvane::app::ui
