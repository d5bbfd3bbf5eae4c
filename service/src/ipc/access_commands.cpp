/*
 * Turns the lists of set_folder_acl and set_guest_caps into lookup tables. The parse functions run
 * first, so that the caller can log how many entries were understood and then hand the same pairs
 * to the matching store function. Every store function fills a complete table of its own and hands
 * it over in one replace call. A request therefore describes the whole state: what it leaves out
 * is gone afterwards, and an empty list leaves an empty table.
 */
#include "service/src/ipc/access_commands.h"

namespace torvane::service {

std::vector<std::pair<IpAddr, uint32_t>> parse_guest_accounts(const std::vector<FolderAclAddr>& addr_accounts) {
  std::vector<std::pair<IpAddr, uint32_t>> out;
  for (const auto& e : addr_accounts)
    if (auto a = parse_ip(e.addr)) out.emplace_back(*a, e.account);
  return out;
}

std::vector<std::pair<Ipv4Addr, uint32_t>> parse_guest_caps(const std::vector<GuestCapEntry>& caps) {
  std::vector<std::pair<Ipv4Addr, uint32_t>> out;
  for (const auto& e : caps)
    if (auto a = parse_ipv4(e.addr)) out.emplace_back(*a, e.capabilities);
  return out;
}

void store_guest_accounts(AccessTables& tables, const std::vector<std::pair<IpAddr, uint32_t>>& pairs) {
  GuestAccountTable t;
  for (const auto& [addr, account] : pairs) t[addr] = account;
  tables.replace_guest_accounts(std::move(t));
}

void store_share_acl(AccessTables& tables, const std::vector<FolderAclEntry>& acl) {
  ShareAclTable t;
  // A share with an empty account list still gets a row, holding an empty set, which is not the
  // same as having no row.
  for (const auto& e : acl) t[e.share] = AccountSet(e.accounts.begin(), e.accounts.end());
  tables.replace_share_acl(std::move(t));
}

void store_file_grants(AccessTables& tables, const std::vector<FileAclEntry>& files) {
  FileGrantTable t;
  for (const auto& e : files) t[e.account] = PathSet(e.paths.begin(), e.paths.end());
  tables.replace_file_grants(std::move(t));
}

void store_room_shares(AccessTables& tables, const std::vector<RoomShareEntry>& rooms) {
  RoomShareTable t;
  for (const auto& e : rooms)
    t[e.share] = RoomShare{e.room, e.host, e.device, e.parent, AccountSet(e.accounts.begin(), e.accounts.end())};
  tables.replace_room_shares(std::move(t));
}

void store_guest_caps(AccessTables& tables, const std::vector<std::pair<Ipv4Addr, uint32_t>>& pairs) {
  GuestCapMasks t;
  for (const auto& [addr, mask] : pairs) t[addr.to_u32()] = mask;
  tables.replace_guest_caps(std::move(t));
}

std::string folder_acl_log_line(size_t guests, size_t shares, size_t file_accounts, size_t rooms) {
  return "set_folder_acl: " + std::to_string(guests) + " guests, " + std::to_string(shares) + " shares scoped, " +
         std::to_string(file_accounts) + " accounts with file grants, " + std::to_string(rooms) + " room shares";
}

// Lists the pairs as parsed, before duplicates fold: two pairs for one address read "2 grants",
// though store_guest_caps keeps one row for them. No pairs give "set_guest_caps: 0 grants []".
std::string guest_caps_log_line(const std::vector<std::pair<Ipv4Addr, uint32_t>>& pairs) {
  std::string s = "set_guest_caps: " + std::to_string(pairs.size()) + " grants [";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) s += ", ";
    s += "(" + to_string(pairs[i].first) + ", " + std::to_string(pairs[i].second) + ")";
  }
  return s + "]";
}

}  // namespace torvane::service
