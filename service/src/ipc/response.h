#pragma once
// One IPC reply: twelve variants, each written as one flat compact JSON object with its keys
// in a fixed order (no white space, no line feed at the end).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quenlet/src/wireguard/peer_status.h"
#include "service/src/ipc/records.h"
#include "talk/src/recent_contact.h"
#include "talk/src/share_registry.h"

namespace torvane::service {

using quenlet::PeerStatus;
using quenlet::PeerTraffic;
using talk::TalkConnectedPeer;

struct BackupRootState {
  std::string id, name, state, detail;
  bool operator==(const BackupRootState&) const = default;
};

struct BackupIndexRow {
  std::string root, path;
  uint64_t size = 0;
  int64_t uploaded_ms = 0;
  std::string dest;
  bool source_exists = false;
  bool operator==(const BackupIndexRow&) const = default;
};

struct TalkReport {
  std::string device, status, verdict;
};

struct TalkThreadEntry {
  std::string author, role, status, text;
  uint64_t ts = 0;
};

struct TalkItem {
  std::string id, title, kind, from;
  std::vector<std::string> to;
  std::string deadline;
  std::vector<TalkReport> reported;
  std::vector<TalkThreadEntry> thread;
  std::vector<std::string> pending;
};

// One registered share as share_list reports it.
using ShareFolder = talk::ShareFolderRow;

struct Response {
  struct Ok {};
  struct Error {
    std::string error;
  };
  struct TunnelStarted {
    std::string address;
  };
  struct Status {
    std::optional<uint32_t> virtual_id;  // `registered` is its presence
    bool tunnel_active = false;
    std::optional<std::string> address;
    std::optional<std::string> error;
    uint32_t service_version = 0;
    bool exit_gateway_enabled = false;
    std::optional<uint32_t> vpn_consume_vid;
    bool exit_capability_available = true;
    std::vector<PeerStatus> peers;
  };
  struct WgInfo {
    std::string wg_public_key;
    std::vector<std::string> candidates;
    uint16_t udp_port = 0;
    uint8_t reachability_grade = 0;
    uint16_t relay_443_port = 0;
    std::string relay_443_cert_fp;
  };
  struct RestartInfo {
    bool restart_required = false;
  };
  struct BackupStatus {
    std::string phase;
    uint64_t watching = 0, roots = 0, indexed = 0, pending = 0;
    int64_t last_upload_ms = 0;
    std::string last_error, current;
    uint64_t uploaded = 0;
    std::vector<BackupRootState> root_states;
    BackupConfig config;
  };
  struct BackupIndex {
    std::vector<BackupIndexRow> rows;  // `total` is their number
  };
  struct TalkStatusReply {
    std::string device, role, project;
    std::vector<TalkItem> jobs, history;
    uint64_t archived = 0;
    std::vector<TalkConnectedPeer> connected;
  };
  struct JobCreated {
    std::string job;
  };
  struct ShareListReply {
    std::vector<ShareFolder> shares;
  };
  struct PendingJob {
    std::string job, job_dir, command;
  };

  using Variant = std::variant<Ok, Error, TunnelStarted, Status, WgInfo, RestartInfo, BackupStatus, BackupIndex,
                               TalkStatusReply, JobCreated, ShareListReply, PendingJob>;
  Variant v;

  template <class T>
  Response(T x) : v(std::move(x)) {}
};

// What is sent when a reply cannot be written (51 bytes).
constexpr std::string_view kSerializeFailureReply = R"({"ok":false,"error":"failed to serialize response"})";

// Appends the reply's bytes; false when a text in it is not UTF-8 (what was appended is then
// not a reply).
bool write_response(const Response& r, std::string& out);

// The bytes to send: the reply, or kSerializeFailureReply when it cannot be written. A large
// reply is written into memory from the reply stock.
std::string response_bytes(const Response& r);

// The memory of large replies, given back once a reply is sent and taken for the next one: the
// status reply of a table of many peers is megabytes, and memory the allocator hands out anew
// costs a page fault per page. At most two of each kind are kept, none under 64 KiB; one whose
// last use filled less than a quarter of it is let go.
class ReplyStock {
 public:
  std::string take_text();
  void give_text(std::string text);
  std::vector<PeerStatus> take_rows();
  void give_rows(std::vector<PeerStatus> rows);
  // Stocks memory for the status reply of a table of `peers` rows, touched already, unless a
  // spare that large is there: set_peers calls it before the table grows, so the first status
  // read after it neither waits for fresh memory nor takes its page faults.
  void prepare_status(size_t peers);

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<std::vector<PeerStatus>> rows_;
};

// The service's one stock.
ReplyStock& reply_stock();

}  // namespace torvane::service
