#pragma once
// Helpers of the talk tests: temporary folders, files with chosen times, frames in memory.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/testing/temp_dir.h"
#include "talk/src/sync_protocol.h"

namespace torvane::talk::testing_util {

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
class ScratchDir {
  torvane::testkit::TempDir owner_;

 public:
  explicit ScratchDir(const char* tag = "talk") : owner_(std::string("tvt-") + tag), path(owner_.path()) {}
  const std::string path;
};

// Writes a file (creating folders) and sets its modification time when `mtime` is not 0.
void put_file(const std::string& path, std::string_view contents, int64_t mtime = 0);
std::string slurp(const std::string& path);

// Frame bytes as a peer writes them.
std::string frame_bytes(uint8_t tag, std::string_view payload);
std::string file_frame(std::string_view path, uint64_t mtime, std::string_view contents);

// Reads a fixed input, records what is written.
class ScriptStream : public SyncStream {
 public:
  explicit ScriptStream(std::string input) : in_(std::move(input)) {}
  IoResult<size_t> read_some(char* buf, size_t n) override;
  IoStatus write_all(const char* data, size_t n) override;
  const std::string& written() const { return out_; }

 private:
  std::string in_;
  size_t pos_ = 0;
  std::string out_;
};

// A listener on 127.0.0.1 with a free port.
struct LoopbackListener {
  UniqueFd fd;
  uint16_t port = 0;
  LoopbackListener();
  UniqueFd accept_one() const;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace torvane::talk::testing_util
