/*
 * Holds the access tables that decide who may reach which share, file or room. A replace call
 * swaps a finished table in under that table's lock, and a lookup searches it under the same lock
 * and returns its answer by value. Locks are per table, so two lookups in a row may see one table
 * from before an update and another from after it. The guest capability masks have no lock here
 * and go to the shared table object instead.
 */
#include "service/src/access_tables.h"

namespace torvane::service {

namespace {

// Puts `t` in place under the lock; the old table is freed after, outside it.
template <class T>
void exchange(Guarded<T>& g, T t) {
  // The lock object is a local and `t` a parameter, so the lock is released first and `t`, by then
  // holding the old table, is destroyed afterwards.
  auto held = g.lock();
  held->swap(t);
}

talk::RoomShareRecord record(const RoomShare& r) {
  // The hashed account set is copied into an ordered one, so accounts 7 and 3 come out as 3, 7.
  return {r.room, r.host, r.device, r.parent, std::set<uint32_t>(r.accounts.begin(), r.accounts.end())};
}

}  // namespace

void AccessTables::replace_guest_accounts(GuestAccountTable t) { exchange(guest_accounts_, std::move(t)); }
void AccessTables::replace_share_acl(ShareAclTable t) { exchange(share_acl_, std::move(t)); }
void AccessTables::replace_file_grants(FileGrantTable t) { exchange(file_grants_, std::move(t)); }
void AccessTables::replace_room_shares(RoomShareTable t) { exchange(room_shares_, std::move(t)); }
// The pointer stays the same for the life of this object, so whoever took guest_caps() earlier
// reaches the new masks without asking again.
void AccessTables::replace_guest_caps(GuestCapMasks t) { guest_caps_->replace(std::move(t)); }
void AccessTables::replace_cross_mesh_map(CrossMeshMap map) { exchange(cross_mesh_, std::move(map)); }
void AccessTables::replace_own_account_peers(OwnPeerAddresses addrs) { exchange(own_peers_, std::move(addrs)); }

void AccessTables::publish_secondary_ipv4(const std::set<Ipv4Addr>& addrs) {
  Ipv4Set s;
  for (const Ipv4Addr& a : addrs) s.insert(a.to_u32());
  exchange(secondary_ipv4_, std::move(s));
}

std::set<Ipv4Addr> AccessTables::published_secondary_ipv4() const {
  std::set<Ipv4Addr> out;
  for (uint32_t v : secondary_ipv4_.get()) out.insert(Ipv4Addr::from_u32(v));
  return out;
}

std::optional<uint32_t> AccessTables::account_for_address(const IpAddr& addr) const {
  // Only the looked-up address is unmapped, not the table's keys, so writers must store plain IPv4
  // keys for IPv4 guests.
  const IpAddr key = unmapped(addr);
  return guest_accounts_.with([&](const GuestAccountTable& t) -> std::optional<uint32_t> {
    auto it = t.find(key);
    if (it == t.end()) return std::nullopt;
    return it->second;
  });
}

bool AccessTables::is_secondary_address(const Ipv4Addr& addr) const {
  return secondary_ipv4_.with([&](const Ipv4Set& s) { return s.count(addr.to_u32()) != 0; });
}

std::optional<Ipv4Addr> AccessTables::cross_mesh_source(const Ipv6Addr& peer) const {
  return cross_mesh_.with([&](const CrossMeshMap& m) -> std::optional<Ipv4Addr> {
    auto it = m.find(peer);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

bool AccessTables::is_own_account_peer(const IpAddr& addr) const {
  const IpAddr key = unmapped(addr);
  return own_peers_.with([&](const OwnPeerAddresses& s) { return s.count(key) != 0; });
}

bool AccessTables::share_acl_holds(const std::string& share, uint32_t account) const {
  return share_acl_.with([&](const ShareAclTable& t) {
    auto it = t.find(share);
    // An unknown share and an account not on its list both give false.
    return it != t.end() && it->second.count(account) != 0;
  });
}

bool AccessTables::file_granted(uint32_t account, const std::string& key) const {
  return file_grants_.with([&](const FileGrantTable& t) {
    auto it = t.find(account);
    // The key must match a granted path exactly: a grant for "docs" does not cover "docs/a.txt".
    return it != t.end() && it->second.count(key) != 0;
  });
}

std::optional<talk::RoomShareRecord> AccessTables::room_share(const std::string& share) const {
  return room_shares_.with([&](const RoomShareTable& t) -> std::optional<talk::RoomShareRecord> {
    auto it = t.find(share);
    if (it == t.end()) return std::nullopt;
    return record(it->second);
  });
}

std::vector<std::pair<std::string, talk::RoomShareRecord>> AccessTables::room_shares() const {
  std::vector<std::pair<std::string, talk::RoomShareRecord>> out;
  // The records are converted from a snapshot and come out in hash order, so callers can't rely on
  // their sequence.
  for (const auto& [name, r] : room_shares_snapshot()) out.emplace_back(name, record(r));
  return out;
}

}  // namespace torvane::service
