/*
 * Turns the two addresses of a connection into a caller and decides what that caller may do with a
 * share. identify_caller sorts the connection into owner, guest or refused; decide_share_access
 * then takes that identity and, for a guest, weighs room membership, the share's own access list
 * and single-file grants. All facts come from the ShareAccessTables passed in, and no answer is
 * cached here, so a changed table counts from the next call.
 */
#include "talk/src/webdav/share_access.h"

namespace torvane::talk {

namespace {

bool is_loopback(const IpAddr& a) {
  if (const auto* v4 = std::get_if<Ipv4Addr>(&a)) return v4->octets[0] == 127;
  const auto& b = std::get<Ipv6Addr>(a).bytes;
  for (size_t i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

// Stands in where no tables are supplied. With nothing found in any look-up, a loopback peer or a
// peer equal to the dialled address is still the owner, and everyone else is refused.
class EmptyTables : public ShareAccessTables {
 public:
  std::optional<uint32_t> account_for_address(const IpAddr&) const override { return std::nullopt; }
  bool is_secondary_address(const Ipv4Addr&) const override { return false; }
  std::optional<Ipv4Addr> cross_mesh_source(const Ipv6Addr&) const override { return std::nullopt; }
  bool is_own_account_peer(const IpAddr&) const override { return false; }
  bool share_acl_holds(const std::string&, uint32_t) const override { return false; }
  bool file_granted(uint32_t, const std::string&) const override { return false; }
  std::optional<RoomShareRecord> room_share(const std::string&) const override { return std::nullopt; }
  std::vector<std::pair<std::string, RoomShareRecord>> room_shares() const override { return {}; }
};

}  // namespace

ShareAccessTablesPtr empty_share_access_tables() {
  static const ShareAccessTablesPtr empty = std::make_shared<EmptyTables>();
  return empty;
}

CallerIdentity identify_caller(const ShareAccessTables& t, const IpAddr& local_in, const IpAddr& peer_in) {
  const IpAddr local = unmapped(local_in), peer = unmapped(peer_in);
  const CallerIdentity owner{CallerIdentity::Kind::Owner, 0}, refused{CallerIdentity::Kind::Refused, 0};
  if (is_loopback(peer)) return owner;
  // This look-up comes before the owner tests below, so a peer of the own account that dials a
  // guest's address is treated as that guest.
  if (auto account = t.account_for_address(local)) return {CallerIdentity::Kind::Guest, *account};
  if (const auto* l4 = std::get_if<Ipv4Addr>(&local); l4 && t.is_secondary_address(*l4)) return refused;
  if (const auto* p6 = std::get_if<Ipv6Addr>(&peer)) {
    // An IPv6 peer that maps to an IPv4 source is judged by that source alone: without an account
    // it is refused here and does not reach the owner test.
    if (auto v = t.cross_mesh_source(*p6)) {
      if (auto account = t.account_for_address(IpAddr(*v))) return {CallerIdentity::Kind::Guest, *account};
      return refused;
    }
  }
  // Only a caller known as the own account's is the owner: one of its peers, or this device
  // dialling one of its own addresses.
  if (peer == local || t.is_own_account_peer(peer)) return owner;
  return refused;
}

RoomAccess room_share_access(const ShareAccessTables& t, uint32_t account, const std::string& share) {
  std::optional<RoomShareRecord> rec = t.room_share(share);
  if (!rec) return RoomAccess::NotRoomShare;
  // Walks from the share up through its parents until one lists the account. Steps 0 to 7 examine
  // at most eight records, which also ends a chain of parents that loops. A parent without a
  // record means NotMember, since the share itself is a room share.
  for (int step = 0;; ++step) {
    if (rec->accounts.count(account)) return RoomAccess::Member;
    if (rec->parent.empty() || step >= 7) return RoomAccess::NotMember;
    rec = t.room_share(rec->parent);
    if (!rec) return RoomAccess::NotMember;
  }
}

bool share_acl_admits(const ShareAccessTables& t, uint32_t account, const std::string& share) {
  return t.share_acl_holds(share, account) || t.share_acl_holds(share, kAnyGuestAccount);
}

bool share_hidden_from_owner(const ShareAccessTables& t, const std::string& share) {
  return t.share_acl_holds(share, kHiddenFromOwnAccount);
}

// Share "docs" with path "a//./b/" gives "docs/a/b", so different spellings of one path reach the
// same grant.
std::string file_grant_key(const std::string& share, std::string_view rel) {
  std::string key = share + "/";
  bool first = true;
  size_t start = 0;
  for (;;) {
    size_t p = rel.find('/', start);
    std::string_view piece = rel.substr(start, p == std::string_view::npos ? p : p - start);
    if (!piece.empty() && piece != ".") {
      if (!first) key += '/';
      key += piece;
      first = false;
    }
    if (p == std::string_view::npos) return key;
    start = p + 1;
  }
}

bool file_grant_allows(const ShareAccessTables& t, uint32_t account, const std::string& share, std::string_view rel) {
  if (rel.empty()) return false;
  return t.file_granted(account, file_grant_key(share, rel));
}

bool is_read_only_method(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "PROPFIND"; }

bool decide_share_access(const ShareAccessTables& t, const CallerIdentity& caller, const std::string& share,
                         std::string_view method, std::string_view rel) {
  if (caller.kind == CallerIdentity::Kind::Owner) return !share_hidden_from_owner(t, share);
  if (caller.kind != CallerIdentity::Kind::Guest) return false;
  const uint32_t a = caller.account;
  // A lambda, so the grant is looked up only in the cases below that need it.
  auto file_rule = [&] { return is_read_only_method(method) && file_grant_allows(t, a, share, rel); };
  switch (room_share_access(t, a, share)) {
    case RoomAccess::Member: return method == "PROPFIND" ? file_rule() : true;
    case RoomAccess::NotMember: return file_rule();
    // The share's access list counts only here; for a room share it is not consulted.
    case RoomAccess::NotRoomShare: return share_acl_admits(t, a, share) || file_rule();
  }
  return false;
}

}  // namespace torvane::talk
