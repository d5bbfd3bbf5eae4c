/*
 * Gives each IPC command a struct for its arguments and gathers those structs in one variant, so a
 * decoded request carries just the data of the command it names. The position in that variant
 * links the pieces: the name lookups go from number to name and back, and a request's own number
 * is command.index(). parse_request leads from the received bytes to either a filled Request or a
 * text to refuse with. The structs are plain data and check nothing themselves.
 */
#pragma once
// One IPC request: a JSON object tagged by its key "cmd" (or a positional array whose first
// element is the command name), decoded into one of the 31 commands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json_reader.h"
#include "common/result.h"
#include "service/src/ipc/records.h"

namespace torvane::service {

namespace request {

struct StartTunnel {
  std::string wintun_dll_path;
  uint32_t virtual_id = 0;
  std::string my_ipv4;
};
// A command without arguments still needs a type of its own, because the variant tells commands
// apart by alternative: StopTunnel is 1 and GetStatus is 2, though both are empty.
struct StopTunnel {};
struct GetStatus {};
struct Log {
  std::string line;
};
struct GetWgInfo {};
struct SetPeers {
  std::vector<PeerConfig> peers;
};
struct SetFolderShareAddrs {
  std::vector<std::string> addrs;
};
struct SetFolderAcl {
  std::vector<FolderAclAddr> addr_accounts;
  std::vector<FolderAclEntry> acl;
  std::vector<FileAclEntry> files;
  std::vector<RoomShareEntry> rooms;
};
struct SetGuestCaps {
  std::vector<GuestCapEntry> caps;
};
struct GetBackupStatus {};
struct SetBackupConfig {
  BackupConfig config;
};
struct BackupNow {};
struct QueryBackupIndex {
  std::string query;
  // Stays 200 unless it is assigned, so a request built from a query alone asks for 200.
  uint64_t limit = 200;
};
struct SetRelayCandidates {
  std::vector<RelayCandidate> candidates;
};
struct SetRelayAllowlist {
  std::vector<std::string> own;
  std::vector<RelayAllowGrant> grants;
};
struct SetExitGateway {
  bool enabled = false;
};
struct SetVpnConsume {
  // Holding nothing differs from holding 0: the optional keeps "no id" apart from every number an
  // id could be.
  std::optional<uint32_t> exit_virtual_id;
};
struct InstallExitCapability {};
struct NetworkChanged {};
struct TalkStatus {
  std::string root;
};
// `to` is one string here, whereas TalkItem in the status reply holds it as a list.
struct TalkPublish {
  std::string root, to, kind, title, command, deadline;
};
struct TalkRegister {
  std::string root, role, device, project, peers, listen, sync_peers, ai_command;
};
struct ShareList {};
struct ShareRegister {
  std::string path, peers, listen, user, pass;
  // Starts as "user" while the other texts start empty, so a registration that leaves it out still
  // carries an origin.
  std::string origin = "user";
};
struct ShareRemove {
  std::string path;
};
struct TalkUnregister {};
struct TalkPending {};
struct TalkSubmitResult {
  std::string job, status, verdict, body;
};
struct TalkFollowup {
  std::string root, job, body;
};
struct TalkClose {
  std::string root, job;
};
struct TalkRoomDeleted {
  std::string thread;
};

}  // namespace request

// The aliases let callers write Request::StartTunnel, and their order has no effect. The order
// inside Command does: inserting an alternative in the middle renumbers all that follow it, so the
// name lookups must change with it.
struct Request {
  using StartTunnel = request::StartTunnel;
  using StopTunnel = request::StopTunnel;
  using GetStatus = request::GetStatus;
  using Log = request::Log;
  using GetWgInfo = request::GetWgInfo;
  using SetPeers = request::SetPeers;
  using SetFolderShareAddrs = request::SetFolderShareAddrs;
  using SetFolderAcl = request::SetFolderAcl;
  using SetGuestCaps = request::SetGuestCaps;
  using GetBackupStatus = request::GetBackupStatus;
  using SetBackupConfig = request::SetBackupConfig;
  using BackupNow = request::BackupNow;
  using QueryBackupIndex = request::QueryBackupIndex;
  using SetRelayCandidates = request::SetRelayCandidates;
  using SetRelayAllowlist = request::SetRelayAllowlist;
  using SetExitGateway = request::SetExitGateway;
  using SetVpnConsume = request::SetVpnConsume;
  using InstallExitCapability = request::InstallExitCapability;
  using NetworkChanged = request::NetworkChanged;
  using TalkStatus = request::TalkStatus;
  using TalkPublish = request::TalkPublish;
  using TalkRegister = request::TalkRegister;
  using ShareList = request::ShareList;
  using ShareRegister = request::ShareRegister;
  using ShareRemove = request::ShareRemove;
  using TalkUnregister = request::TalkUnregister;
  using TalkPending = request::TalkPending;
  using TalkSubmitResult = request::TalkSubmitResult;
  using TalkFollowup = request::TalkFollowup;
  using TalkClose = request::TalkClose;
  using TalkRoomDeleted = request::TalkRoomDeleted;

  // The alternative's index is the command's number (0-30).
  using Command =
      std::variant<StartTunnel, StopTunnel, GetStatus, Log, GetWgInfo, SetPeers, SetFolderShareAddrs, SetFolderAcl,
                   SetGuestCaps, GetBackupStatus, SetBackupConfig, BackupNow, QueryBackupIndex, SetRelayCandidates,
                   SetRelayAllowlist, SetExitGateway, SetVpnConsume, InstallExitCapability, NetworkChanged, TalkStatus,
                   TalkPublish, TalkRegister, ShareList, ShareRegister, ShareRemove, TalkUnregister, TalkPending,
                   TalkSubmitResult, TalkFollowup, TalkClose, TalkRoomDeleted>;
  // A default-constructed Request holds the first alternative, a StartTunnel with empty texts and
  // virtual_id 0, so there is no state that means "no command yet".
  Command command;
};

// Equals the number of alternatives in Request::Command and is written out by hand, so the two
// must be changed together; valid indexes run from 0 to 30.
constexpr size_t kCommandCount = 31;

// Wire name of command `index` ("start_tunnel"), and its variant name ("StartTunnel").
std::string_view request_cmd_name(size_t index);
std::string_view request_variant_name(size_t index);

// The command number of a received name (exact, case-sensitive), or nullopt.
std::optional<size_t> request_cmd_index(std::string_view name);

// Decodes one whole request, or the refusal text.
Result<Request> parse_request(std::string_view body);

}  // namespace torvane::service
