// Service start and stop steps of the share server, and the share server's view of the
// service's access tables.
#include "service/src/share_hooks.h"

#include "common/access_tables.h"
#include "common/cross_mesh_map.h"
#include "service/src/data_dirs.h"
#include "service/src/service_hooks.h"

namespace torvane::service {

namespace {

class ServiceShareAccess : public talk::ShareAccessTables {
 public:
  std::optional<uint32_t> account_for_address(const IpAddr& addr) const override {
    return access::guest_account_of(addr);
  }
  bool is_secondary_address(const Ipv4Addr& addr) const override {
    return access::published_secondary_ipv4_contains(addr.to_u32());
  }
  std::optional<Ipv4Addr> cross_mesh_source(const Ipv6Addr& peer) const override {
    return access::cross_mesh_source_ipv4(peer);
  }
  bool is_own_account_peer(const IpAddr& addr) const override { return access::is_own_account_peer(addr); }
  bool share_acl_holds(const std::string& share, uint32_t account) const override {
    return access::share_acl_holds(share, account);
  }
  bool file_granted(uint32_t account, const std::string& key) const override {
    return access::file_granted(account, key);
  }
  std::optional<talk::RoomShareRecord> room_share(const std::string& share) const override {
    std::optional<access::RoomShare> r = access::room_share_of(share);
    if (!r) return std::nullopt;
    return record(*r);
  }
  std::vector<std::pair<std::string, talk::RoomShareRecord>> room_shares() const override {
    std::vector<std::pair<std::string, talk::RoomShareRecord>> out;
    for (const auto& [name, r] : access::room_shares_snapshot()) out.emplace_back(name, record(r));
    return out;
  }

 private:
  static talk::RoomShareRecord record(const access::RoomShare& r) {
    return {r.room, r.host, r.device, r.parent, std::set<uint32_t>(r.accounts.begin(), r.accounts.end())};
  }
};

}  // namespace

talk::ShareAccessTablesPtr service_share_access() {
  static const talk::ShareAccessTablesPtr tables = std::make_shared<ServiceShareAccess>();
  return tables;
}

talk::ShareRegistry& service_share_registry() {
  return talk::share_registry(service_data_dir(), service_share_access());
}

void service_share_restore() { talk::share_restore_all(service_share_registry()); }

void service_share_stop() { talk::share_server_stop(service_share_registry()); }

}  // namespace torvane::service
