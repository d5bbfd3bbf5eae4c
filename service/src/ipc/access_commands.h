#pragma once
// set_folder_acl and set_guest_caps: the parse and store steps that fill the access tables,
// and their log lines.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/ip_addr.h"
#include "service/src/access_tables.h"
#include "service/src/ipc/records.h"

namespace torvane::service {

// Dotted-quad IPv4 or standard IPv6 text; anything else is left out without a message.
std::vector<std::pair<IpAddr, uint32_t>> parse_guest_accounts(const std::vector<FolderAclAddr>& addr_accounts);
// Dotted-quad IPv4 only.
std::vector<std::pair<Ipv4Addr, uint32_t>> parse_guest_caps(const std::vector<GuestCapEntry>& caps);

// Each builds a new table (later entries of a key replace earlier ones) and puts it in place.
void store_guest_accounts(AccessTables& tables, const std::vector<std::pair<IpAddr, uint32_t>>& pairs);
void store_share_acl(AccessTables& tables, const std::vector<FolderAclEntry>& acl);
void store_file_grants(AccessTables& tables, const std::vector<FileAclEntry>& files);
void store_room_shares(AccessTables& tables, const std::vector<RoomShareEntry>& rooms);
void store_guest_caps(AccessTables& tables, const std::vector<std::pair<Ipv4Addr, uint32_t>>& pairs);

std::string folder_acl_log_line(size_t guests, size_t shares, size_t file_accounts, size_t rooms);
std::string guest_caps_log_line(const std::vector<std::pair<Ipv4Addr, uint32_t>>& pairs);

}  // namespace torvane::service
