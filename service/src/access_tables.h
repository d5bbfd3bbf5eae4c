#pragma once
// The service's guest and share access tables, each a hash map behind a lock of its own:
// written whole by the IPC commands set_folder_acl and set_guest_caps, read by the share
// server and the data plane's guest filter. Beside them what set_peers publishes: the
// secondary overlay IPv4 addresses on the adapter, the cross-mesh address map and the own
// account's peers. The service makes one for its run and hands it to the share server (as
// its ShareAccessTables) and to the data plane (the guest capability table). All start
// empty; nothing saves them.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "common/ip_addr.h"
#include "common/keyed_hash.h"
#include "quenlet/src/wireguard/inbound_filter.h"
#include "talk/src/webdav/front_hooks.h"

namespace torvane::service {

// Every table and set is made with fresh random hash keys (KeyedHash's default).
using AccountSet = std::unordered_set<uint32_t, KeyedHash>;
using PathSet = std::unordered_set<std::string, KeyedHash>;

struct RoomShare {
  std::string room, host, device, parent;
  AccountSet accounts;
};

using GuestAccountTable = std::unordered_map<IpAddr, uint32_t, KeyedHash>;     // address -> account
using ShareAclTable = std::unordered_map<std::string, AccountSet, KeyedHash>;  // share -> accounts
using FileGrantTable = std::unordered_map<uint32_t, PathSet, KeyedHash>;       // account -> paths
using RoomShareTable = std::unordered_map<std::string, RoomShare, KeyedHash>;  // share -> record
using GuestCapMasks = quenlet::GuestCapTable::Masks;                           // IPv4 (host order) -> mask
using Ipv4Set = std::unordered_set<uint32_t, KeyedHash>;                       // host byte order
// For each peer of another account, its overlay IPv6 address and the IPv4 address
// (`my_source_ipv4`) this device shows it as its own.
using CrossMeshMap = std::map<Ipv6Addr, Ipv4Addr>;
// The overlay addresses (IPv4 and IPv6) of the peers of this device's own account: the peers
// of the last set_peers that carry no `my_source_ipv4`.
using OwnPeerAddresses = std::set<IpAddr>;

class AccessTables final : public talk::ShareAccessTables {
 public:
  // Writers: the new table is built before; the lock is held only for the exchange.
  void replace_guest_accounts(GuestAccountTable t);
  void replace_share_acl(ShareAclTable t);
  void replace_file_grants(FileGrantTable t);
  void replace_room_shares(RoomShareTable t);
  void replace_guest_caps(GuestCapMasks t);
  void publish_secondary_ipv4(const std::set<Ipv4Addr>& addrs);
  void replace_cross_mesh_map(CrossMeshMap map);
  void replace_own_account_peers(OwnPeerAddresses addrs);

  // The capability table the data plane's guest filter reads.
  quenlet::GuestCapLookupPtr guest_caps() const { return guest_caps_; }

  // The share server's lookups; each holds its table's lock for the one lookup. An
  // IPv4-mapped IPv6 address is looked up as IPv4.
  std::optional<uint32_t> account_for_address(const IpAddr& addr) const override;
  bool is_secondary_address(const Ipv4Addr& addr) const override;
  std::optional<Ipv4Addr> cross_mesh_source(const Ipv6Addr& peer) const override;
  bool is_own_account_peer(const IpAddr& addr) const override;
  bool share_acl_holds(const std::string& share, uint32_t account) const override;
  bool file_granted(uint32_t account, const std::string& key) const override;
  std::optional<talk::RoomShareRecord> room_share(const std::string& share) const override;
  std::vector<std::pair<std::string, talk::RoomShareRecord>> room_shares() const override;

  // Copies of whole tables (diagnostics and tests).
  GuestAccountTable guest_accounts_snapshot() const { return guest_accounts_.get(); }
  ShareAclTable share_acl_snapshot() const { return share_acl_.get(); }
  FileGrantTable file_grants_snapshot() const { return file_grants_.get(); }
  RoomShareTable room_shares_snapshot() const { return room_shares_.get(); }
  GuestCapMasks guest_caps_snapshot() const { return guest_caps_->snapshot(); }
  std::set<Ipv4Addr> published_secondary_ipv4() const;
  CrossMeshMap cross_mesh_map_snapshot() const { return cross_mesh_.get(); }

 private:
  Guarded<GuestAccountTable> guest_accounts_;
  Guarded<ShareAclTable> share_acl_;
  Guarded<FileGrantTable> file_grants_;
  Guarded<RoomShareTable> room_shares_;
  Guarded<Ipv4Set> secondary_ipv4_;
  Guarded<CrossMeshMap> cross_mesh_;
  Guarded<OwnPeerAddresses> own_peers_;
  const std::shared_ptr<quenlet::GuestCapTable> guest_caps_ = std::make_shared<quenlet::GuestCapTable>();
};
using AccessTablesPtr = std::shared_ptr<AccessTables>;

}  // namespace torvane::service
