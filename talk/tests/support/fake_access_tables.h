/*
 * Answers access questions from maps and sets that a test fills in directly. Each override takes
 * the one mutex, looks in its own table and returns a copy, so no caller keeps a reference into a
 * table after the lock is gone. A missing key gives nullopt or false, never an error. The fields
 * are public and only the lookups lock, so a test that changes a table while lookups may be
 * running has to hold `mu` itself.
 */
#pragma once
// Access tables held in plain fields, for tests of the share server's rules and pages.
#include <map>
#include <mutex>
#include <set>

#include "talk/src/webdav/front_hooks.h"

namespace tvd_test {

struct FakeAccessTables : torvane::talk::ShareAccessTables {
  mutable std::mutex mu;
  std::map<torvane::IpAddr, uint32_t> accounts;          // address_account_table
  std::set<torvane::Ipv4Addr> secondary;                 // secondary_address_set
  std::map<torvane::Ipv6Addr, torvane::Ipv4Addr> cross;  // cross_mesh_address_map
  std::set<torvane::IpAddr> own_peers;
  std::map<std::string, std::set<uint32_t>> acl;    // share_acl_table
  std::map<uint32_t, std::set<std::string>> files;  // file_grant_table
  std::map<std::string, torvane::talk::RoomShareRecord> rooms;

  std::optional<uint32_t> account_for_address(const torvane::IpAddr& a) const override {
    std::lock_guard<std::mutex> lk(mu);
    // Entries must be stored under the unmapped address, because that is the form looked up.
    auto it = accounts.find(torvane::unmapped(a));
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  }
  bool is_secondary_address(const torvane::Ipv4Addr& a) const override {
    std::lock_guard<std::mutex> lk(mu);
    return secondary.count(a) != 0;
  }
  std::optional<torvane::Ipv4Addr> cross_mesh_source(const torvane::Ipv6Addr& p) const override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = cross.find(p);
    if (it == cross.end()) return std::nullopt;
    return it->second;
  }
  bool is_own_account_peer(const torvane::IpAddr& a) const override {
    std::lock_guard<std::mutex> lk(mu);
    return own_peers.count(torvane::unmapped(a)) != 0;
  }
  bool share_acl_holds(const std::string& share, uint32_t account) const override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = acl.find(share);
    return it != acl.end() && it->second.count(account) != 0;
  }
  bool file_granted(uint32_t account, const std::string& key) const override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = files.find(account);
    // Keyed the other way round from the ACL: account first, then the key, which must match
    // exactly.
    return it != files.end() && it->second.count(key) != 0;
  }
  std::optional<torvane::talk::RoomShareRecord> room_share(const std::string& share) const override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = rooms.find(share);
    if (it == rooms.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::pair<std::string, torvane::talk::RoomShareRecord>> room_shares() const override {
    std::lock_guard<std::mutex> lk(mu);
    // Copied under the lock, in name order because the map is sorted.
    return {rooms.begin(), rooms.end()};
  }
};

}  // namespace tvd_test
