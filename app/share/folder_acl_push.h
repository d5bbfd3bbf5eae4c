#pragma once
// Sends the folder access lists and the room shares to the service as set_folder_acl, only
// when the overlay address owners or either revision changed since the last send.
#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/app_state.h"
#include "app/core/service_client.h"
#include "app/share/folder_acl.h"
#include "app/share/room_shares.h"

namespace torvane::app {

class FolderAclPush {
 public:
  // "<addr>=<account>,..." then "|rev" and the store's revision, "|room" and the registry's.
  static QString signature(const AddrAccounts& addrAccounts, int64_t storeRevision, int64_t roomRevision);

  // Loads the store, then sends when the signature differs from the last one sent; true when
  // it sent. A failed send throws and is tried again by the next push.
  QCoro::Task<bool> push(const ServiceClient& client, const AddrAccounts& addrAccounts, FolderAclStore& store,
                         const RoomShareRegistry& rooms);
  // The next push sends whatever it finds (the service may have lost what it had).
  void forget() { lastSent_.reset(); }

 private:
  std::optional<QString> lastSent_;
};

// Plugs the share stores' push into AppState: `acl` and `rooms`, sent through `client`. With
// `shares` (this device's shares), older lower-cased file keys take their files' case first.
void wireFolderAclPush(AppStateEnv& env, const ServiceClient& client, FolderAclStore& acl,
                       const RoomShareRegistry& rooms, std::function<std::vector<ShareFolder>()> shares = {});

}  // namespace torvane::app
