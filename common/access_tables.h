#pragma once
// The process-wide guest and share access tables, each a hash map behind a lock of its own:
// written whole by the IPC commands set_folder_acl and set_guest_caps, read by the share
// server and the data plane's guest filter. Also the published copy of the secondary overlay
// IPv4 addresses that set_peers put on the adapter. All start empty with the process and
// live until it ends; nothing saves them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/ip_addr.h"
#include "common/keyed_hash.h"

namespace torvane::access {

// Every table and set is made with fresh random hash keys (KeyedHash's default).
using AccountSet = std::unordered_set<uint32_t, KeyedHash>;
using PathSet = std::unordered_set<std::string, KeyedHash>;

struct RoomShare {
  std::string room, host, device, parent;
  AccountSet accounts;
};

using GuestAccountTable = std::unordered_map<IpAddr, uint32_t, KeyedHash>;   // address -> account
using ShareAclTable = std::unordered_map<std::string, AccountSet, KeyedHash>;  // share -> accounts
using FileGrantTable = std::unordered_map<uint32_t, PathSet, KeyedHash>;      // account -> paths
using RoomShareTable = std::unordered_map<std::string, RoomShare, KeyedHash>;  // share -> record
using GuestCapTable = std::unordered_map<uint32_t, uint32_t, KeyedHash>;      // IPv4 (host order) -> mask
using Ipv4Set = std::unordered_set<uint32_t, KeyedHash>;                       // host byte order

// Account numbers with a meaning of their own in a share's set.
constexpr uint32_t kAccountAny = 0;           // a share set holding it admits every account
constexpr uint32_t kAccountMarker = 4294967295u;

// Writers: the new table is built before; the lock is held only for the exchange.
void replace_guest_accounts(GuestAccountTable t);
void replace_share_acl(ShareAclTable t);
void replace_file_grants(FileGrantTable t);
void replace_room_shares(RoomShareTable t);
void replace_guest_caps(GuestCapTable t);
void replace_published_secondary_ipv4(Ipv4Set s);

// Readers: each holds its table's lock for the one lookup.
// The account behind a client address; an IPv4-mapped IPv6 address is looked up as IPv4.
std::optional<uint32_t> guest_account_of(const IpAddr& addr);
// Whether `share` has a set at all (is scoped).
bool share_acl_scoped(const std::string& share);
// Whether the share's set holds `account`.
bool share_acl_holds(const std::string& share, uint32_t account);
// Whether the share's set holds `account` or the account 0.
bool share_acl_admits(const std::string& share, uint32_t account);
bool file_granted(uint32_t account, const std::string& path);
std::optional<RoomShare> room_share_of(const std::string& share);
// The OR of the masks of those of `addrs` that are in the table, and the first of them that
// is; nullopt when none is.
struct GuestCaps {
  uint32_t mask = 0;
  Ipv4Addr first;
};
std::optional<GuestCaps> guest_caps_find(std::span<const Ipv4Addr> addrs);
bool published_secondary_ipv4_contains(uint32_t ipv4);

// Copies of whole tables (diagnostics and tests).
GuestAccountTable guest_accounts_snapshot();
ShareAclTable share_acl_snapshot();
FileGrantTable file_grants_snapshot();
RoomShareTable room_shares_snapshot();
GuestCapTable guest_caps_snapshot();
Ipv4Set published_secondary_ipv4_snapshot();

}  // namespace torvane::access
