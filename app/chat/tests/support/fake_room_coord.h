#pragma once
// A coordination server in memory for room tests: single-use tokens and codes, the grants a
// redeem makes (shown to the sharing device as share grants and cross-mesh peers), joined rooms,
// releases, and answers the test scripts.
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/chat_service.h"

namespace torvane::app::chat::testing {

struct FakeRoomCoord {
  struct Invite {
    int64_t vid = 0;
    int64_t owner = 0;
    QString room;
    int64_t caps = 16;
  };
  struct Grant {
    int64_t ownerVid = 0;
    int64_t grantee = 0;
    int64_t caps = 0;
    QString room;
  };
  std::map<QString, Invite> tokens, codes;
  std::vector<Grant> grants;
  std::map<int64_t, QString> emails;     // account -> e-mail
  std::map<int64_t, uint64_t> deviceOf;  // account -> its device's vid
  QStringList released;                  // "account/vid/room"
  QStringList revokedCodes;
  int redeemCodeCalls = 0, redeemTokenCalls = 0;
  int notListedAnswers = 0;  // the next n joined-room lists leave every room out
  int nextCode = 40000000;

  // The devices shared with `grantee` (its room hosts, all of `ownerAccount`), as its device list shows them.
  std::vector<RemoteDevice> devicesSharedWith(int64_t grantee, int64_t ownerAccount) const {
    std::vector<RemoteDevice> out;
    for (const auto& g : grants) {
      if (g.grantee != grantee) continue;
      RemoteDevice d;
      d.virtualId = static_cast<uint64_t>(g.ownerVid);
      d.deviceName = QStringLiteral("host-%1").arg(g.ownerVid);
      d.sharedFromAccount = ownerAccount;
      d.sharedCapabilities = g.caps;
      d.sharedOrigin = QStringLiteral("room");
      out.push_back(d);
    }
    return out;
  }
  // The grants `ownerVid` gives, as its own device entry shows them.
  std::vector<DeviceShareGrant> sharesOf(int64_t ownerVid) const {
    std::vector<DeviceShareGrant> out;
    for (const Grant& g : grants) {
      if (g.ownerVid != ownerVid) continue;
      DeviceShareGrant d;
      d.addr = peerAddr(g.grantee);
      d.capabilities = g.caps;
      d.granteeAccountId = g.grantee;
      d.granteeEmail = emails.count(g.grantee) ? emails.at(g.grantee) : QString();
      out.push_back(d);
    }
    return out;
  }
  std::vector<CrossMeshPeer> peersOf(int64_t ownerVid) const {
    std::vector<CrossMeshPeer> out;
    for (const Grant& g : grants) {
      if (g.ownerVid != ownerVid || !deviceOf.count(g.grantee)) continue;
      // As the coordination server leases them per pair: the grant's address is this device's
      // own address toward the grantee, the grantee's address is another one.
      CrossMeshPeer p;
      p.virtualId = deviceOf.at(g.grantee);
      p.mySourceIpv4 = peerAddr(g.grantee);
      p.peerIpv4 = QStringLiteral("100.91.%1.%2").arg(g.grantee / 256).arg(g.grantee % 256);
      out.push_back(p);
    }
    return out;
  }
  static QString peerAddr(int64_t account) {
    return QStringLiteral("100.90.%1.%2").arg(account / 256).arg(account % 256);
  }

  FakeCoordinator hooks() {
    FakeCoordinator c;
    c.issueRoomInviteToken = [this](int64_t caps, int64_t vid, int64_t owner,
                                    QString room) -> QCoro::Task<std::optional<QString>> {
      const QString t = QStringLiteral("%1").arg(tokens.size() + 1, 64, 10, QLatin1Char('a'));
      tokens[t] = Invite{vid, owner, room, caps};
      co_return t;
    };
    c.issueRoomInviteCode = [this](int64_t vid, int64_t owner,
                                   QString room) -> QCoro::Task<std::optional<RoomInviteCode>> {
      const QString code = QString::number(nextCode++);
      codes[code] = Invite{vid, owner, room, 16};
      co_return RoomInviteCode{code, 0};
    };
    c.redeemRoomInviteToken = [this](int64_t grantee, QString token) -> QCoro::Task<std::optional<RoomRedeem>> {
      ++redeemTokenCalls;
      co_return redeem(tokens, token, grantee);
    };
    c.redeemRoomInviteCode = [this](QString code, int64_t grantee) -> QCoro::Task<std::optional<RoomRedeem>> {
      ++redeemCodeCalls;
      co_return redeem(codes, code, grantee);
    };
    c.revokeRoomInviteCode = [this](QString code, int64_t) -> QCoro::Task<bool> {
      revokedCodes.push_back(code);
      co_return codes.erase(code) > 0;
    };
    c.releaseRoomInviteGrant = [this](int64_t grantee, int64_t vid, QString room) -> QCoro::Task<bool> {
      released.push_back(QStringLiteral("%1/%2/%3").arg(grantee).arg(vid).arg(room));
      const auto before = grants.size();
      std::erase_if(grants,
                    [&](const Grant& g) { return g.grantee == grantee && g.ownerVid == vid && g.room == room; });
      co_return grants.size() != before;
    };
    c.fetchJoinedRooms = [this](int64_t grantee) -> QCoro::Task<std::optional<std::vector<JoinedRoom>>> {
      std::vector<JoinedRoom> out;
      if (notListedAnswers > 0) {
        --notListedAnswers;
        co_return out;
      }
      for (const Grant& g : grants)
        if (g.grantee == grantee && !g.room.isEmpty() && (g.caps & 16)) out.push_back({g.room, g.ownerVid, 0});
      co_return out;
    };
    return c;
  }

 private:
  std::optional<RoomRedeem> redeem(std::map<QString, Invite>& table, const QString& key, int64_t grantee) {
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    const Invite inv = it->second;
    table.erase(it);
    grants.push_back({inv.vid, grantee, inv.caps, inv.room});
    return RoomRedeem{inv.vid, inv.room, inv.owner};
  }
};

}  // namespace torvane::app::chat::testing

#include "app/share/folder_acl.h"
#include "app/share/room_shares.h"

namespace torvane::app::chat::testing {

// One device's share side for room tests: the service's share list, the folder access store,
// the room-share registry and the pushes, plugged into a chat environment.
struct RoomShareSide {
  RoomShareRegistry registry;
  std::unique_ptr<FolderAclStore> acl;
  std::vector<ShareFolder> shares;
  QStringList registered, removed;
  int pushes = 0;

  explicit RoomShareSide(const QString& folder) {
    acl = std::make_unique<FolderAclStore>([folder] { return std::optional<QString>(folder); },
                                           [](QString) -> QCoro::Task<void> { co_return; });
  }
  void plug(FakeChatEnv& e, FakeRoomCoord& coord, int64_t vid, int64_t account) {
    e.account->accountId = [account] { return std::optional<int64_t>(account); };
    e.account->selfDevice = [&coord, vid] {
      RemoteDevice self;
      self.virtualId = static_cast<uint64_t>(vid);
      self.shares = coord.sharesOf(vid);
      self.crossMeshPeers = coord.peersOf(vid);
      return std::optional<RemoteDevice>(self);
    };
    e.service->shareFolders = [this] { return shares; };
    e.service->registerShare = [this](QString p) -> QCoro::Task<void> {
      registered << p;
      ShareFolder s;
      s.path = p;
      shares.push_back(s);
      co_return;
    };
    e.service->registerShareAs = [this](QString p, QString origin) -> QCoro::Task<void> {
      registered << p;
      ShareFolder s;
      s.path = p;
      s.origin = origin;
      shares.push_back(s);
      co_return;
    };
    e.service->removeShare = [this](QString p) -> QCoro::Task<void> {
      removed << p;
      co_return;
    };
    e.service->pushFolderAcl = [this]() -> QCoro::Task<void> {
      ++pushes;
      co_return;
    };
    e.service->folderAcl = [this] { return acl.get(); };
    e.service->roomShares = [this] { return &registry; };
    *e.coord = coord.hooks();
  }
};

}  // namespace torvane::app::chat::testing
