/*
 * Carries out one IPC request and produces the bytes of its reply. ipc_handle parses the body,
 * run_command picks the handler in Run by the type of the command, and the handler calls the
 * subsystem concerned and wraps the outcome as a Response, with failures becoming Response::Error.
 * The handlers keep no state themselves; they work on the ServiceShared passed in. The peer rows
 * of status replies circulate: SetPeers prepares a stock, GetStatus takes rows from it, and
 * ipc_handle returns them once the reply is written.
 */
#include "service/src/ipc/dispatcher.h"

#include <sys/stat.h>

#include <filesystem>

#include "service/src/backup/config.h"
#include "service/src/data_dirs.h"
#include "service/src/share_hooks.h"
#include "service/src/ipc/access_commands.h"
#include "service/src/ipc/ipc_server.h"
#include "service/src/ipc/subsystems.h"
#include "service/src/log.h"
#include "service/src/service_entry.h"
#include "talk/src/share_registry.h"

namespace torvane::service {

namespace {

constexpr const char* kNoTalkHost = "this device does not run the talk host";

Response ok_or_error(const Status& st) {
  if (!st) return Response::Error{st.error()};
  return Response::Ok{};
}

// One command, one line: the GUI's control characters are written escaped and an over-long
// line is cut.
std::string gui_line(std::string_view line) {
  // The prefix length is taken off the limit below, so that prefix and escaped text together stay
  // within kLogLineMaxBytes.
  static constexpr std::string_view kPrefix = "GUI: ";
  return std::string(kPrefix) + escape_log_text(line, kLogLineMaxBytes - kPrefix.size());
}

// Indexed by the phase number of the backup engine's snapshot, so the order must follow that
// numbering: 3 reads "uploading". GetBackupStatus shows a number of 5 or more as "off"; a new name
// here needs that bound raised too.
const char* const kPhases[] = {"off", "watching", "scanning", "uploading", "waiting_target"};

// Follows symbolic links, so a dangling link counts as absent, as does a path that stat cannot
// reach for lack of permission.
bool path_exists(const std::string& root, const std::string& rel) {
  std::filesystem::path p = std::filesystem::path(root) / rel;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// std::visit needs an overload for each command type and the same return type from all of them, so
// a new command does not compile until it is handled here. The requests arrive as non-const
// references, which lets handlers move strings and lists out of them.
struct Run {
  ServiceShared& shared;

  talk::ShareRegistry& shares() { return service_share_registry(shared); }

  Response operator()(Request::StartTunnel& r) {
    StartResult s = start_tunnel(shared, r.virtual_id, r.wintun_dll_path, r.my_ipv4);
    // The missing address marks the failure; the error text is then logged with the virtual id and
    // also returned to the caller.
    if (!s.address) {
      shared.log("start_tunnel: FAILED for vid " + std::to_string(r.virtual_id) + ": " + s.error);
      return Response::Error{s.error};
    }
    return Response::TunnelStarted{to_string(*s.address)};
  }
  Response operator()(Request::StopTunnel&) {
    stop_tunnel(shared);
    return Response::Ok{};
  }
  Response operator()(Request::GetStatus&) {
    // The rows taken here are handed to tunnel_status; the snapshot's peers then move into the
    // reply, from which ipc_handle gives them back to the stock.
    TunnelStatusSnapshot t = tunnel_status(shared, reply_stock().take_rows());
    ExitStateSnapshot x = tunnel_exit_state(shared);
    Response::Status s;
    s.virtual_id = t.virtual_id;
    s.tunnel_active = t.tunnel_active;
    s.address = std::move(t.address);
    s.error = std::move(t.error);
    s.service_version = SERVICE_VERSION;
    s.exit_gateway_enabled = x.exit_gateway_enabled;
    s.vpn_consume_vid = x.vpn_consume_vid;
    s.exit_capability_available = true;
    s.peers = std::move(t.peers);
    return s;
  }
  Response operator()(Request::Log& r) {
    shared.log(gui_line(r.line));
    return Response::Ok{};
  }
  Response operator()(Request::GetWgInfo&) {
    auto info = wg_info(shared);
    if (!info) return Response::Error{info.error()};
    Response::WgInfo w;
    w.wg_public_key = std::move(info->wg_public_key);
    w.candidates = std::move(info->candidates);
    w.reachability_grade = info->reachability_grade;
    // When no relay information is available the two relay fields keep their defaults; that is not
    // an error for the command.
    if (auto relay = relay_serving_info(shared)) {
      w.relay_443_port = relay->external_port;
      w.relay_443_cert_fp = std::move(relay->cert_fp);
    }
    w.udp_port = wg_info_udp_port();
    return w;
  }
  Response operator()(Request::SetPeers& r) {
    // Done before set_peers and whether or not that succeeds. For 12 peers it prepares 13 rows.
    reply_stock().prepare_status(r.peers.size() + 1);  // the peers and the device's own row
    return ok_or_error(set_peers(shared, r.peers));
  }
  // Changes nothing but still answers Ok, so a client that sends the command does not see a
  // failure.
  Response operator()(Request::SetFolderShareAddrs& r) {
    shared.log("set_folder_share_addrs(deprecated): " + std::to_string(r.addrs.size()) + " addrs ignored");
    return Response::Ok{};
  }
  Response operator()(Request::SetFolderAcl& r) {
    // The guest count in the log is taken after parsing, while the other three are the list sizes
    // as received: 5 addresses of which one cannot be parsed are logged as 4 guests. All four
    // tables are replaced on each request, so a list left empty clears its table.
    auto pairs = parse_guest_accounts(r.addr_accounts);
    shared.log(folder_acl_log_line(pairs.size(), r.acl.size(), r.files.size(), r.rooms.size()));
    AccessTables& tables = *shared.access;
    store_guest_accounts(tables, pairs);
    store_share_acl(tables, r.acl);
    store_file_grants(tables, r.files);
    store_room_shares(tables, r.rooms);
    return Response::Ok{};
  }
  Response operator()(Request::SetGuestCaps& r) {
    auto pairs = parse_guest_caps(r.caps);
    shared.log(guest_caps_log_line(pairs));
    store_guest_caps(*shared.access, pairs);
    return Response::Ok{};
  }
  Response operator()(Request::GetBackupStatus&) {
    Response::BackupStatus b;
    b.config = load_saved_backup_config();
    // Without an engine the answer comes from the saved configuration alone: phase "off", the
    // number of configured roots, and defaults in the remaining fields.
    if (!backup_engine::created(shared)) {
      b.phase = "off";
      b.roots = b.config.roots.size();
      return b;
    }
    backup_engine::StatusSnapshot s = backup_engine::status_snapshot(shared);
    b.phase = kPhases[s.phase < 5 ? s.phase : 0];
    b.watching = s.watching;
    b.roots = s.roots;
    b.indexed = s.indexed;
    b.pending = s.pending;
    b.last_upload_ms = s.last_upload_ms;
    b.last_error = std::move(s.last_error);
    b.current = std::move(s.current);
    b.uploaded = s.uploaded;
    b.root_states = std::move(s.root_states);
    return b;
  }
  Response operator()(Request::SetBackupConfig& r) {
    // The order matters: a configuration is checked before it is saved and saved before it is
    // sent. Each failure returns at once, so the engine is not given settings that were rejected
    // or could not be stored.
    if (auto st = backup_engine::available(shared); !st) return Response::Error{st.error()};
    if (auto st = backup_engine::check_config(r.config); !st) return Response::Error{st.error()};
    if (auto st = backup_engine::save_config(r.config); !st)
      return Response::Error{"백업 설정 저장 실패: " + st.error()};
    // c refers to r.config, which send_config takes over by move, so the log line has to be built
    // before that call.
    const BackupConfig& c = r.config;
    shared.log("backup: 설정 변경 — " + std::string(c.enabled ? "켜짐" : "꺼짐") + " · 폴더 " +
               std::to_string(c.roots.size()) + "개 · 대상 " + (c.target_label.empty() ? "(없음)" : c.target_label));
    backup_engine::send_config(shared, std::move(r.config));
    return Response::Ok{};
  }
  Response operator()(Request::BackupNow&) {
    if (auto st = backup_engine::available(shared); !st) return Response::Error{st.error()};
    backup_engine::request_now(shared);
    return Response::Ok{};
  }
  Response operator()(Request::QueryBackupIndex& r) {
    Response::BackupIndex idx;
    idx.rows = backup_engine::query_index(r.query, r.limit);
    BackupConfig cfg = load_saved_backup_config();
    for (BackupIndexRow& row : idx.rows) {
      // Stays false for a row whose root is no longer in the saved configuration. Otherwise the
      // first root with the row's id decides, and the search ends there.
      row.source_exists = false;
      for (const RootConfig& root : cfg.roots) {
        if (root.id != row.root) continue;
        row.source_exists = path_exists(root.path, row.path);
        break;
      }
    }
    return idx;
  }
  Response operator()(Request::SetRelayCandidates& r) {
    return ok_or_error(tunnel_set_relay_candidates(shared, std::move(r.candidates)));
  }
  Response operator()(Request::SetRelayAllowlist& r) {
    RelayAllowlist table = build_relay_allowlist(r.own, r.grants);
    // The sizes are read now because the table is moved away in the next call.
    size_t own = table.own.size(), granted = table.grants.size();
    auto changed = tunnel_set_relay_allowlist(shared, std::move(table));
    if (!changed) return Response::Error{changed.error()};
    // The result holds a flag as well as a possible error; a list that changed nothing is answered
    // with Ok but not logged.
    if (*changed)
      shared.log("set_relay_allowlist: " + std::to_string(own) + " own device(s), " + std::to_string(granted) +
                 " shared device(s)");
    return Response::Ok{};
  }
  Response operator()(Request::SetExitGateway& r) { return ok_or_error(tunnel_set_exit_gateway(shared, r.enabled)); }
  Response operator()(Request::SetVpnConsume& r) {
    return ok_or_error(tunnel_set_vpn_consume(shared, r.exit_virtual_id));
  }
  // There is nothing to install: GetStatus reports the capability as available in every reply, and
  // this answers false without touching the service.
  Response operator()(Request::InstallExitCapability&) { return Response::RestartInfo{false}; }
  Response operator()(Request::NetworkChanged&) {
    tunnel_network_changed(shared);
    return Response::Ok{};
  }
  Response operator()(Request::TalkStatus& r) {
    if (!talk_host::available()) return Response::Error{kNoTalkHost};
    auto out = talk_host::status(r.root);
    if (!out) return Response::Error{out.error()};
    return std::move(*out);
  }
  Response operator()(Request::TalkPublish& r) {
    if (!talk_host::available()) return Response::Error{kNoTalkHost};
    auto job = talk_host::publish(r);
    if (!job) return Response::Error{job.error()};
    return Response::JobCreated{std::move(*job)};
  }
  Response operator()(Request::TalkRegister& r) {
    if (!talk_host::available()) return Response::Error{kNoTalkHost};
    return ok_or_error(talk_host::register_project(r));
  }
  Response operator()(Request::ShareList&) {
    Response::ShareListReply out;
    out.shares = talk::share_list(shares());
    return out;
  }
  Response operator()(Request::ShareRegister& r) {
    // Strings and lists are moved out of the request, which is not used again after this handler.
    talk::ShareRegisterArgs a;
    a.path = std::move(r.path);
    a.peers_json_unused = std::move(r.peers);
    a.listen = std::move(r.listen);
    a.user = std::move(r.user);
    a.pass = std::move(r.pass);
    a.origin = std::move(r.origin);
    return ok_or_error(talk::share_register(shares(), a));
  }
  Response operator()(Request::ShareRemove& r) { return ok_or_error(talk::share_remove(shares(), r.path)); }
  Response operator()(Request::TalkUnregister&) {
    if (!talk_host::available()) return Response::Error{kNoTalkHost};
    talk_host::unregister_project();
    return Response::Ok{};
  }
  Response operator()(Request::TalkPending&) {
    if (!talk_host::available()) return Response::Error{kNoTalkHost};
    auto p = talk_host::pending();
    // No waiting job is a normal answer, sent as an empty PendingJob. Both branches are spelled as
    // Response because the conditional operator needs a common type.
    return p ? Response(std::move(*p)) : Response(Response::PendingJob{});
  }
  Response operator()(Request::TalkSubmitResult& r) {
    if (!talk_host::available()) return Response::Error{kNoTalkHost};
    return ok_or_error(talk_host::submit_result(r));
  }
  Response operator()(Request::TalkFollowup& r) {
    if (!talk_host::available()) return Response::Error{kNoTalkHost};
    return ok_or_error(talk_host::followup(r));
  }
  Response operator()(Request::TalkClose& r) {
    if (!talk_host::available()) return Response::Error{kNoTalkHost};
    return ok_or_error(talk_host::close(r));
  }
  Response operator()(Request::TalkRoomDeleted& r) {
    if (!talk_host::available()) return Response::Error{kNoTalkHost};
    uint64_t n = talk_host::room_deleted(r.thread);
    // A deletion that published nothing is not logged, but the client gets Ok either way.
    if (n != 0) shared.log("talk: 방 " + r.thread + " 삭제 — tombstone " + std::to_string(n) + "건 발행");
    return Response::Ok{};
  }
};

}  // namespace

// Takes the request by value, so the handlers move from this copy and not from an object the
// caller still uses.
Response run_command(Request request, ServiceShared& shared) { return std::visit(Run{shared}, request.command); }

// A body that cannot be parsed gets an error reply and no command is run.
std::string ipc_handle(std::string_view body, ServiceShared& shared) {
  auto req = parse_request(body);
  if (!req) return response_bytes(Response::Error{"malformed request: " + req.error()});
  Response r = run_command(std::move(*req), shared);
  // The reply must be serialized before the rows are moved out of it; the other way round the
  // status would go out without its peers.
  std::string out = response_bytes(r);
  if (auto* status = std::get_if<Response::Status>(&r.v)) reply_stock().give_rows(std::move(status->peers));
  return out;
}

}  // namespace torvane::service
