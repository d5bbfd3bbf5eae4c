/*
 * Ties the JSON keys of the IPC records to their struct members and does the parsing that a table
 * cannot express. Each table reaches the JSON reader through the json_record_fields overload of
 * its type. Device keys are decoded from text in one place, parse_device_key, which
 * build_relay_allowlist applies to own keys, grant devices and peers alike. The two array loops
 * work on a reader owned by the caller and leave their output empty when they fail, so a half-read
 * list is not passed on.
 */
#include "service/src/ipc/records.h"

#include "common/text_util.h"
#include "service/src/backup/config.h"

namespace torvane::service {

using json::Field;
using json::member;
using json::Presence;
using json::RecordFields;

namespace {

constexpr Presence R = Presence::Required;
constexpr Presence D = Presence::Defaulted;

constexpr Field<PeerConfig> kPeerConfig[] = {
    {"virtual_id", R, member<&PeerConfig::virtual_id>},
    {"wg_public_key", R, member<&PeerConfig::wg_public_key>},
    {"endpoints", R, member<&PeerConfig::endpoints>},
    {"ipv4", D, member<&PeerConfig::ipv4>},
    {"my_source_ipv4", D, member<&PeerConfig::my_source_ipv4>},
    {"live", D, member<&PeerConfig::live>},
};
constexpr Field<RelayCandidate> kRelayCandidate[] = {
    {"transport_mode", D, member<&RelayCandidate::transport_mode>},
    {"address", D, member<&RelayCandidate::address>},
    {"cert_fp", D, member<&RelayCandidate::cert_fp>},
};
constexpr Field<RelayAllowGrant> kRelayAllowGrant[] = {
    {"device_key", R, member<&RelayAllowGrant::device_key>},
    {"peer_keys", D, member<&RelayAllowGrant::peer_keys>},
};
constexpr Field<GuestCapEntry> kGuestCapEntry[] = {
    {"addr", R, member<&GuestCapEntry::addr>},
    {"capabilities", D, member<&GuestCapEntry::capabilities>},
};
constexpr Field<FolderAclAddr> kFolderAclAddr[] = {
    {"addr", R, member<&FolderAclAddr::addr>},
    {"account", R, member<&FolderAclAddr::account>},
};
constexpr Field<FolderAclEntry> kFolderAclEntry[] = {
    {"share", R, member<&FolderAclEntry::share>},
    {"accounts", D, member<&FolderAclEntry::accounts>},
};
constexpr Field<FileAclEntry> kFileAclEntry[] = {
    {"account", R, member<&FileAclEntry::account>},
    {"paths", D, member<&FileAclEntry::paths>},
};
constexpr Field<RoomShareEntry> kRoomShareEntry[] = {
    {"share", R, member<&RoomShareEntry::share>},       {"room", D, member<&RoomShareEntry::room>},
    {"host", D, member<&RoomShareEntry::host>},         {"device", D, member<&RoomShareEntry::device>},
    {"accounts", D, member<&RoomShareEntry::accounts>}, {"parent", D, member<&RoomShareEntry::parent>},
};
constexpr Field<RootConfig> kRootConfig[] = {
    {"id", R, member<&RootConfig::id>},
    {"name", R, member<&RootConfig::name>},
    {"path", R, member<&RootConfig::path>},
    {"excludes", D, member<&RootConfig::excludes>},
};
constexpr Field<BackupConfig> kBackupConfig[] = {
    {"enabled", D, member<&BackupConfig::enabled>},           {"target_host", D, member<&BackupConfig::target_host>},
    {"target_share", D, member<&BackupConfig::target_share>}, {"target_label", D, member<&BackupConfig::target_label>},
    {"my_device", D, member<&BackupConfig::my_device>},       {"roots", D, member<&BackupConfig::roots>},
};

}  // namespace

// The pointer parameter has no name because it only selects the overload. The static record is
// built on the first call and lives to the end of the program, so the returned reference stays
// valid. #T puts the type's name in the record: PeerConfig gives "struct PeerConfig".
#define TORVANE_RECORD(T, table)                              \
  const RecordFields<T>& json_record_fields(const T*) {       \
    static const RecordFields<T> record{"struct " #T, table}; \
    return record;                                            \
  }
TORVANE_RECORD(PeerConfig, kPeerConfig)
TORVANE_RECORD(RelayCandidate, kRelayCandidate)
TORVANE_RECORD(RelayAllowGrant, kRelayAllowGrant)
TORVANE_RECORD(GuestCapEntry, kGuestCapEntry)
TORVANE_RECORD(FolderAclAddr, kFolderAclAddr)
TORVANE_RECORD(FolderAclEntry, kFolderAclEntry)
TORVANE_RECORD(FileAclEntry, kFileAclEntry)
TORVANE_RECORD(RoomShareEntry, kRoomShareEntry)
TORVANE_RECORD(RootConfig, kRootConfig)
TORVANE_RECORD(BackupConfig, kBackupConfig)
#undef TORVANE_RECORD

std::optional<RelayKey> parse_device_key(std::string_view text) {
  // Trimming comes before the length test, so a key with a line end behind it still passes.
  std::string_view t = trim_unicode_space(text);
  // Exactly 64 bytes also keeps the index below in range: its highest value is 2 * 31 + 1 = 63.
  if (t.size() != 64) return {};
  RelayKey key{};
  bool nonzero = false;
  for (size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int h = 0; h < 2; ++h) {
      char c = t[2 * i + static_cast<size_t>(h)];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return {};
      // The first digit is the high half: "aF" gives 10, then 10 * 16 + 15 = 175.
      v = v * 16 + d;
    }
    key[i] = static_cast<uint8_t>(v);
    nonzero |= v != 0;
  }
  if (!nonzero) return {};
  return key;
}

RelayAllowlist build_relay_allowlist(const std::vector<std::string>& own, const std::vector<RelayAllowGrant>& grants) {
  RelayAllowlist table;
  for (const std::string& t : own)
    if (auto k = parse_device_key(t)) table.own.insert(*k);
  for (const RelayAllowGrant& g : grants) {
    auto device = parse_device_key(g.device_key);
    if (!device) continue;
    // The entry is made even when none of the peer texts is a key, so the device stays listed
    // without peers. Two grants for one device add to the same entry.
    auto& peers = table.grants[*device];
    for (const std::string& t : g.peer_keys)
      if (auto k = parse_device_key(t)) peers.insert(*k);
  }
  return table;
}

json::Status read_excludes_seq(json::Reader& reader, bool first, std::vector<std::string>& out) {
  out.clear();
  for (;;) {
    bool more = false;
    if (auto e = reader.array_step(first, more); !e) {
      out.clear();
      return e;
    }
    if (!more) return {};
    std::string s;
    // The type is checked before the element is consumed, so that the message can name what stands
    // there instead of a string. If describe_next fails on that value, its own error is returned
    // in place of the type error.
    if (reader.peek_ws() != '"') {
      std::string what;
      auto e = reader.describe_next(what);
      out.clear();
      if (!e) return e;
      return reader.error("invalid type: " + what + ", expected a string");
    }
    reader.bump();
    if (auto e = reader.parse_string_body(s); !e) {
      out.clear();
      return e;
    }
    out.push_back(std::move(s));
  }
}

json::Status read_roots_seq(json::Reader& reader, bool first, std::vector<RootConfig>& out) {
  out.clear();
  for (;;) {
    bool more = false;
    if (auto e = reader.array_step(first, more); !e) {
      out.clear();
      return e;
    }
    if (!more) return {};
    // The record is read straight into its place in the vector. A failure clears the whole list,
    // the records already read included.
    out.emplace_back();
    if (auto e = read_root_config(reader, out.back()); !e) {
      out.clear();
      return e;
    }
  }
}

}  // namespace torvane::service
