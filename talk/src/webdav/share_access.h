#pragma once
// Who a share request comes from, and whether that caller may use the share it names.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ip_addr.h"
#include "talk/src/webdav/front_hooks.h"

namespace torvane::talk {

struct CallerIdentity {
  enum class Kind { Owner, Guest, Refused };
  Kind kind = Kind::Refused;
  uint32_t account = 0;  // Guest
};

// The caller of a connection from its local (dialled) and peer address. Loopback callers,
// peers of the own account and this device itself are the owner; a guest is known by the
// address it dialled or, over IPv6, by its own overlay address; everyone else is refused.
CallerIdentity identify_caller(const ShareAccessTables& t, const IpAddr& local, const IpAddr& peer);

enum class RoomAccess { Member, NotMember, NotRoomShare };
RoomAccess room_share_access(const ShareAccessTables& t, uint32_t account, const std::string& share);

bool share_acl_admits(const ShareAccessTables& t, uint32_t account, const std::string& share);
bool share_hidden_from_owner(const ShareAccessTables& t, const std::string& share);
// "share/piece/piece": the relative path split at "/", empty and "." pieces left out. Letter
// case is kept and a backslash is an ordinary character (names on this system are so).
std::string file_grant_key(const std::string& share, std::string_view relative_path);
bool file_grant_allows(const ShareAccessTables& t, uint32_t account, const std::string& share,
                       std::string_view relative_path);
bool is_read_only_method(std::string_view method);

// Whether the caller (never Refused) may use the share with this method and relative path.
bool decide_share_access(const ShareAccessTables& t, const CallerIdentity& caller, const std::string& share,
                         std::string_view method, std::string_view relative_path);

}  // namespace torvane::talk
