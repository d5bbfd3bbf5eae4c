#pragma once
// Copies one file to the backup target, a WebDAV share on another device (port 9800): the
// missing folders of its destination are made with MKCOL requests written by hand (one
// connection each, status line read), then the file goes up with one streamed PUT over
// libcurl. Every request has a whole deadline: a folder request `folder_timeout_ms` for its
// exchange, a PUT `put_base_seconds` plus the time its size takes at `put_min_rate` (so a
// large file on a slow link still arrives, while a target trickling its answer cannot hold
// the worker), and a PUT with no progress for `stall_seconds` is given up sooner. The abort
// check (new settings, the service stopping) ends a request under way.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "service/src/backup/scan.h"

namespace torvane::service {

constexpr uint16_t kBackupTargetPort = 9800;

struct UploadTarget {
  std::string host, share, device, label;
  uint16_t port = kBackupTargetPort;
};

struct UploadLimits {
  int folder_timeout_ms = 20000;  // connect, then the whole exchange of a folder request
  int connect_timeout_ms = 20000;
  int stall_seconds = 60;              // a PUT with no progress for this long is given up
  int put_base_seconds = 300;          // the whole PUT: this, plus its size at put_min_rate
  uint64_t put_min_rate = 256 * 1024;  // bytes per second
};

struct UploadOutcome {
  enum class Kind {
    Uploaded,
    Failed,            // the target cannot be reached (name, connection)
    TransferFailed,    // reached, but this file's exchange broke off (bad reply, stall, reset)
    HttpStatus,        // the share refused with a status that is not a success
    FileError,         // the local file cannot be read, or changed size
    PermissionDenied,  // reading the local file was refused
    Cancelled,         // the abort check asked the request to end
  };
  Kind kind = Kind::Uploaded;
  std::string text;
  uint16_t status = 0;
  bool operator==(const UploadOutcome&) const = default;
};

class Uploader {
 public:
  explicit Uploader(UploadTarget target, UploadLimits limits = {});
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  const UploadTarget& target() const { return target_; }
  const std::set<std::string>& created_folders() const { return created_; }
  // The "[host]:port" or "host:port" text of the Host header and the URL.
  std::string address_text() const;
  // Where the file goes on the share: share/device/root/rel, in NFC.
  std::string destination(std::string_view root_name, std::string_view rel_path) const;

  UploadOutcome put(std::string_view root_name, const PendingFile& file);
  // Asked about every 100 ms while a request is under way; true ends it with Cancelled.
  void set_abort(std::function<bool()> abort) { abort_ = std::move(abort); }
  bool aborted() const { return abort_ && abort_(); }

 private:
  UploadOutcome make_folder(const std::string& prefix);

  UploadTarget target_;
  UploadLimits limits_;
  std::function<bool()> abort_;
  std::set<std::string> created_;
  void* curl_ = nullptr;
};

std::unique_ptr<Uploader> new_uploader(UploadTarget target, UploadLimits limits = {});
UploadOutcome upload_file_put(Uploader& uploader, std::string_view root_name, const PendingFile& file);

std::string safe_folder_name(std::string_view name);
std::string url_encode_path(std::string_view text);
// Opens `file` for reading below its root folder without following any link, as a regular
// file; -1 with errno set otherwise (ELOOP for a link, EISDIR/EINVAL for other kinds).
int open_below_root(const PendingFile& file);

}  // namespace torvane::service
