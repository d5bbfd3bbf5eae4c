#pragma once
// The one door from the share server to the service's access tables: the lookups that caller
// identification, the access rules, the root list and the folder pages make. The service owns
// the tables and hands an implementation in; each call is one lookup under the table's own
// lock, so no call holds two tables at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/ip_addr.h"

namespace torvane::talk {

// See ShareServerOptions::loopback_caller.
using LoopbackCallerCheck = std::function<std::optional<std::string>(int fd)>;

// Account numbers with a meaning of their own in a share's account set.
inline constexpr uint32_t kAnyGuestAccount = 0;                 // admits every guest
inline constexpr uint32_t kHiddenFromOwnAccount = 4294967295u;  // hides the share from the owner

struct RoomShareRecord {
  std::string room, host, device, parent;
  std::set<uint32_t> accounts;
};

class ShareAccessTables {
 public:
  virtual ~ShareAccessTables() = default;
  // address_account_table: the account whose devices reach this device at `addr`.
  virtual std::optional<uint32_t> account_for_address(const IpAddr& addr) const = 0;
  // secondary_address_set: this device's secondary overlay IPv4 addresses.
  virtual bool is_secondary_address(const Ipv4Addr& addr) const = 0;
  // cross_mesh_address_map: this device's secondary IPv4 address for a peer of another account.
  virtual std::optional<Ipv4Addr> cross_mesh_source(const Ipv6Addr& peer) const = 0;
  // The overlay addresses (IPv4 and IPv6) of the peers of this device's own account.
  virtual bool is_own_account_peer(const IpAddr& addr) const = 0;
  // share_acl_table: the share's account set, when it has one.
  virtual bool share_acl_holds(const std::string& share, uint32_t account) const = 0;
  // file_grant_table: whether the account's set holds the key.
  virtual bool file_granted(uint32_t account, const std::string& key) const = 0;
  // room_share_table: one record, and every record with its share name.
  virtual std::optional<RoomShareRecord> room_share(const std::string& share) const = 0;
  virtual std::vector<std::pair<std::string, RoomShareRecord>> room_shares() const = 0;
};
using ShareAccessTablesPtr = std::shared_ptr<const ShareAccessTables>;

// Tables that are all empty (a server started without the service's tables).
ShareAccessTablesPtr empty_share_access_tables();

}  // namespace torvane::talk
