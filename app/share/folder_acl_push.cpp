/*
 * Pushes the folder access lists to the service and skips a push that would repeat the last one.
 * AppState calls the pushFolderAcl hook set by wireFolderAclPush; it gathers this device's own
 * shares and hands them to pushStores, which lets the store fix its key case before
 * FolderAclPush::push compares signatures. The one memory between pushes is lastSent_, kept in a
 * static object that the push and forget hooks share.
 */
#include "app/share/folder_acl_push.h"

#include <QStringList>

namespace torvane::app {

// Two owners at store revision 3 and room revision 2 give "a=7,b=9|rev3|room2". The pairs keep the
// container's order.
QString FolderAclPush::signature(const AddrAccounts& addrAccounts, int64_t storeRevision, int64_t roomRevision) {
  QStringList pairs;
  for (const auto& [addr, account] : addrAccounts) pairs << addr + QLatin1Char('=') + QString::number(account);
  return pairs.join(QLatin1Char(',')) + QStringLiteral("|rev") + QString::number(storeRevision) +
         QStringLiteral("|room") + QString::number(roomRevision);
}

QCoro::Task<bool> FolderAclPush::push(const ServiceClient& client, const AddrAccounts& addrAccounts,
                                      FolderAclStore& store, const RoomShareRegistry& rooms) {
  // Loaded first, because the signature takes the store's revision. Nothing suspends between the
  // signature and the call below, so the payloads match the revisions compared.
  co_await store.load();
  const QString sig = signature(addrAccounts, store.revision(), rooms.revision());
  if (lastSent_ == sig) co_return false;
  nlohmann::ordered_json addrs = nlohmann::ordered_json::array();
  for (const auto& [addr, account] : addrAccounts) {
    nlohmann::ordered_json e;
    e["addr"] = addr.toStdString();
    e["account"] = account;
    addrs.push_back(std::move(e));
  }
  co_await client.setFolderAcl(store.aclPayload(), std::move(addrs), store.fileAclPayload(), rooms.payload());
  // Set after the send returned: when it throws, the old value stays and the next push does not
  // take this state for sent.
  lastSent_ = sig;
  co_return true;
}

namespace {

// Takes the address owners and shares by value, so they live in the coroutine's frame while push
// holds a reference across its suspensions.
QCoro::Task<void> pushStores(FolderAclPush& push, const ServiceClient& client, AddrAccounts addrAccounts,
                             FolderAclStore& acl, const RoomShareRegistry& rooms,
                             std::vector<std::pair<QString, QString>> shares) {
  if (!shares.empty()) co_await acl.restoreKeyCase(std::move(shares));
  co_await push.push(client, addrAccounts, acl, rooms);
}

}  // namespace

void wireFolderAclPush(AppStateEnv& env, const ServiceClient& client, FolderAclStore& acl,
                       const RoomShareRegistry& rooms, std::function<std::vector<ShareFolder>()> shares) {
  static FolderAclPush push;
  // The hooks outlive this call and keep plain pointers, so client, store and registry must live
  // as long as env may call them.
  const ServiceClient* c = &client;
  FolderAclStore* a = &acl;
  const RoomShareRegistry* r = &rooms;
  env.pushFolderAcl = [c, a, r, shares = std::move(shares)](AddrAccounts addrs) {
    std::vector<std::pair<QString, QString>> own;
    if (shares)
      for (const ShareFolder& s : shares())
        if (!s.received && !s.path.isEmpty()) own.emplace_back(s.name(), s.path);
    return pushStores(push, *c, std::move(addrs), *a, *r, std::move(own));
  };
  env.forgetFolderAcl = [] { push.forget(); };
}

}  // namespace torvane::app
