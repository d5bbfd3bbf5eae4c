/*
 * Holds six process-wide lookup tables, each in a heap-allocated holder with its own mutex, and
 * answers questions about them. A writer hands over a finished table, which is exchanged whole
 * under the lock, so a lookup sees either the old contents or the new ones and not a mixture. Each
 * lookup locks one table, copies its answer out and releases, so answers from two calls may come
 * from before and after a replacement.
 */
#include "common/access_tables.h"

#include <mutex>

namespace torvane::access {

namespace {

// The members are public because the lookups below lock `mu` themselves and search `table` in
// place, which spares the full copy that snapshot() makes. Code that touches `table` directly must
// hold `mu`.
template <class T>
struct Guarded {
  std::mutex mu;
  T table;

  void replace(T t) {
    T old;
    {
      std::lock_guard<std::mutex> lk(mu);
      // `old` starts empty, so this swap empties `table` and the next one fills it from `t`.
      // Swapping moves no elements, so readers wait only briefly.
      old.swap(table);
      table.swap(t);
    }
    // `old` is freed here, outside the lock.
  }
  T snapshot() {
    std::lock_guard<std::mutex> lk(mu);
    return table;
  }
};

// Never destroyed: readers on other threads may run until the process ends.
Guarded<GuestAccountTable>& guest_accounts() {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static auto* g = new Guarded<GuestAccountTable>;
  return *g;
}
Guarded<ShareAclTable>& share_acl() {
  static auto* g = new Guarded<ShareAclTable>;
  return *g;
}
Guarded<FileGrantTable>& file_grants() {
  static auto* g = new Guarded<FileGrantTable>;
  return *g;
}
Guarded<RoomShareTable>& room_shares() {
  static auto* g = new Guarded<RoomShareTable>;
  return *g;
}
Guarded<GuestCapTable>& guest_caps() {
  static auto* g = new Guarded<GuestCapTable>;
  return *g;
}
Guarded<Ipv4Set>& published_secondary() {
  static auto* g = new Guarded<Ipv4Set>;
  return *g;
}

}  // namespace

void replace_guest_accounts(GuestAccountTable t) { guest_accounts().replace(std::move(t)); }
void replace_share_acl(ShareAclTable t) { share_acl().replace(std::move(t)); }
void replace_file_grants(FileGrantTable t) { file_grants().replace(std::move(t)); }
void replace_room_shares(RoomShareTable t) { room_shares().replace(std::move(t)); }
void replace_guest_caps(GuestCapTable t) { guest_caps().replace(std::move(t)); }
void replace_published_secondary_ipv4(Ipv4Set s) { published_secondary().replace(std::move(s)); }

std::optional<uint32_t> guest_account_of(const IpAddr& addr) {
  IpAddr key = unmapped(addr);
  auto& g = guest_accounts();
  std::lock_guard<std::mutex> lk(g.mu);
  auto it = g.table.find(key);
  if (it == g.table.end()) return std::nullopt;
  return it->second;
}

// Only the key is tested, so a share with an empty account set still counts as scoped.
bool share_acl_scoped(const std::string& share) {
  auto& g = share_acl();
  std::lock_guard<std::mutex> lk(g.mu);
  return g.table.count(share) != 0;
}

bool share_acl_holds(const std::string& share, uint32_t account) {
  auto& g = share_acl();
  std::lock_guard<std::mutex> lk(g.mu);
  auto it = g.table.find(share);
  return it != g.table.end() && it->second.count(account) != 0;
}

// Differs from share_acl_holds in the wildcard: a set {0} admits account 7 here, while
// share_acl_holds answers false. Both answer false for a share without an entry.
bool share_acl_admits(const std::string& share, uint32_t account) {
  auto& g = share_acl();
  std::lock_guard<std::mutex> lk(g.mu);
  auto it = g.table.find(share);
  return it != g.table.end() && (it->second.count(account) != 0 || it->second.count(kAccountAny) != 0);
}

bool file_granted(uint32_t account, const std::string& path) {
  auto& g = file_grants();
  std::lock_guard<std::mutex> lk(g.mu);
  auto it = g.table.find(account);
  return it != g.table.end() && it->second.count(path) != 0;
}

std::optional<RoomShare> room_share_of(const std::string& share) {
  auto& g = room_shares();
  std::lock_guard<std::mutex> lk(g.mu);
  auto it = g.table.find(share);
  if (it == g.table.end()) return std::nullopt;
  return it->second;
}

std::optional<GuestCaps> guest_caps_find(std::span<const Ipv4Addr> addrs) {
  auto& g = guest_caps();
  std::lock_guard<std::mutex> lk(g.mu);
  std::optional<GuestCaps> found;
  for (const Ipv4Addr& a : addrs) {
    auto it = g.table.find(a.to_u32());
    if (it == g.table.end()) continue;
    // `first` is fixed by the first hit, and later hits only add bits: masks 1 and 4 give 5. An
    // address listed with mask 0 still produces a result, which is distinct from nullopt.
    if (!found) found = GuestCaps{0, a};
    found->mask |= it->second;
  }
  return found;
}

bool published_secondary_ipv4_contains(uint32_t ipv4) {
  auto& g = published_secondary();
  std::lock_guard<std::mutex> lk(g.mu);
  return g.table.count(ipv4) != 0;
}

GuestAccountTable guest_accounts_snapshot() { return guest_accounts().snapshot(); }
ShareAclTable share_acl_snapshot() { return share_acl().snapshot(); }
FileGrantTable file_grants_snapshot() { return file_grants().snapshot(); }
RoomShareTable room_shares_snapshot() { return room_shares().snapshot(); }
GuestCapTable guest_caps_snapshot() { return guest_caps().snapshot(); }
Ipv4Set published_secondary_ipv4_snapshot() { return published_secondary().snapshot(); }

}  // namespace torvane::access
