#pragma once
// The records carried inside IPC requests, with their readers: peers, relay candidates and
// grants, guest capabilities, the four access lists and the backup settings. Also the relay
// allow-list built from set_relay_allowlist, and the element loops of the backup settings
// file reader.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "quenlet/src/wireguard/relay/relay_allowlist.h"

namespace torvane::service {

struct PeerConfig {
  uint32_t virtual_id = 0;
  std::string wg_public_key;
  std::vector<std::string> endpoints;
  std::string ipv4;
  std::string my_source_ipv4;
  bool live = true;
  bool operator==(const PeerConfig&) const = default;
};

struct RelayCandidate {
  uint8_t transport_mode = 0;
  std::string address;
  std::string cert_fp;
  bool operator==(const RelayCandidate&) const = default;
};

struct RelayAllowGrant {
  std::string device_key;
  std::vector<std::string> peer_keys;
  bool operator==(const RelayAllowGrant&) const = default;
};

struct GuestCapEntry {
  std::string addr;
  uint32_t capabilities = 0;
  bool operator==(const GuestCapEntry&) const = default;
};

struct FolderAclAddr {
  std::string addr;
  uint32_t account = 0;
  bool operator==(const FolderAclAddr&) const = default;
};

struct FolderAclEntry {
  std::string share;
  std::vector<uint32_t> accounts;
  bool operator==(const FolderAclEntry&) const = default;
};

struct FileAclEntry {
  uint32_t account = 0;
  std::vector<std::string> paths;
  bool operator==(const FileAclEntry&) const = default;
};

struct RoomShareEntry {
  std::string share;
  std::string room;
  std::string host;
  std::string device;
  std::vector<uint32_t> accounts;
  std::string parent;
  bool operator==(const RoomShareEntry&) const = default;
};

struct RootConfig {
  std::string id;
  std::string name;
  std::string path;
  std::vector<std::string> excludes;
  bool operator==(const RootConfig&) const = default;
};

struct BackupConfig {
  bool enabled = false;
  std::string target_host;
  std::string target_share;
  std::string target_label;
  std::string my_device;
  std::vector<RootConfig> roots;
  bool operator==(const BackupConfig&) const = default;
};

// Key tables for the JSON readers (json::read_value finds them).
const json::RecordFields<PeerConfig>& json_record_fields(const PeerConfig*);
const json::RecordFields<RelayCandidate>& json_record_fields(const RelayCandidate*);
const json::RecordFields<RelayAllowGrant>& json_record_fields(const RelayAllowGrant*);
const json::RecordFields<GuestCapEntry>& json_record_fields(const GuestCapEntry*);
const json::RecordFields<FolderAclAddr>& json_record_fields(const FolderAclAddr*);
const json::RecordFields<FolderAclEntry>& json_record_fields(const FolderAclEntry*);
const json::RecordFields<FileAclEntry>& json_record_fields(const FileAclEntry*);
const json::RecordFields<RoomShareEntry>& json_record_fields(const RoomShareEntry*);
const json::RecordFields<RootConfig>& json_record_fields(const RootConfig*);
const json::RecordFields<BackupConfig>& json_record_fields(const BackupConfig*);

using RelayKey = quenlet::RelayKey;
using RelayAllowlist = quenlet::RelayAllowlist;

// A device key: 64 hexadecimal digits (either case) after trimming Unicode white space;
// 32 zero bytes are no key.
std::optional<RelayKey> parse_device_key(std::string_view text);

// The allow-list of set_relay_allowlist; texts that are not keys are left out silently, and
// a grant whose device key is not a key is skipped whole.
RelayAllowlist build_relay_allowlist(const std::vector<std::string>& own, const std::vector<RelayAllowGrant>& grants);

// Element loops of the backup settings file reader. The cursor stands just behind the opening
// bracket of an array; the closing bracket is left for the caller. `first`: no element read yet.
json::Status read_roots_seq(json::Reader& reader, bool first, std::vector<RootConfig>& out);
json::Status read_excludes_seq(json::Reader& reader, bool first, std::vector<std::string>& out);

}  // namespace torvane::service
