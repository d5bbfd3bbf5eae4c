#pragma once
// Test support: the service in a private network namespace backing up a generated tree to a
// WebDAV target there (Apache, rclone or the service's own share server), driven over IPC.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "dav_servers.h"
#include "proc_harness.h"

namespace torvane::testing {

enum class BackupTargetKind { Apache, Rclone, Own };

class BackupRun {
 public:
  BackupRun(BackupTargetKind kind, const std::string& tag);
  ~BackupRun();
  const std::string& dir() const { return dir_.path(); }
  std::string source() const { return dir_.path() + "/src"; }
  // The folder of the root "Docs" on the target.
  std::string landed() const;
  bool start_target();
  void stop_target();
  // Starts the service; the data folder is dir/pd/Torvane.
  void start_service();
  Child& service() { return svc_; }
  nlohmann::json call(const std::string& request);
  nlohmann::json status() { return call(R"({"cmd":"get_backup_status"})"); }
  // set_backup_config for the one root "Docs" (id "d1") on the target.
  nlohmann::json configure();
  std::string log() const;
  const Netns& ns() const { return *ns_; }

 private:
  BackupTargetKind kind_;
  TempDir dir_;
  std::unique_ptr<Netns> ns_;
  std::unique_ptr<DavServer> dav_;
  Child svc_;
};

// Writes `size` bytes of a fixed pattern that differs from block to block.
void write_pattern_file(const std::string& path, size_t size, uint32_t seed);
// Byte equality of two files, read in blocks.
bool same_bytes(const std::string& a, const std::string& b);

}  // namespace torvane::testing
