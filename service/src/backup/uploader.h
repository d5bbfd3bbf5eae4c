#pragma once
// Copies one file to the backup target, a WebDAV share on another device (port 9800): the
// missing folders of its destination are made with MKCOL requests written by hand (one
// connection each, status line read), then the file goes up with one streamed PUT over
// libcurl. A PUT is limited by lack of progress (no byte moved for `stall_seconds`), never by
// a total time, so a large file on a slow link still arrives.
#include <cstdint>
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
  int folder_timeout_ms = 20000;  // connect, read and write of a folder request
  int connect_timeout_ms = 20000;
  int stall_seconds = 60;  // a PUT with no progress for this long is given up
};

struct UploadOutcome {
  enum class Kind {
    Uploaded,
    Failed,            // the target cannot be reached (name, connection)
    TransferFailed,    // reached, but this file's exchange broke off (bad reply, stall, reset)
    HttpStatus,        // the share refused with a status that is not a success
    FileError,         // the local file cannot be read, or changed size
    PermissionDenied,  // reading the local file was refused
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

 private:
  UploadOutcome make_folder(const std::string& prefix);

  UploadTarget target_;
  UploadLimits limits_;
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
