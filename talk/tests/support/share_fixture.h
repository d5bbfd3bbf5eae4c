#pragma once
// A share registry of its own with its server on a free loopback port, over temporary folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "talk/src/share_registry_detail.h"

namespace tvd_test {

// A temporary folder (common/testing) seen as a path.
class TempDir {
  torvane::testkit::TempDir owner_;

 public:
  explicit TempDir(const std::string& tag = "share") : owner_("tvd_" + tag), path(owner_.path()) {}
  std::filesystem::path path;
  std::string str() const { return path.string(); }
};

// The whole file ("" when it cannot be read).
std::string slurp(const std::filesystem::path& p);

// Captures talk_log lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& part) const;
  size_t count(const std::string& part) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs a program; its exit code (or -1), output in `out` (stdout and stderr).
// `input` goes to its standard input; `cwd` is its folder when not empty.
int run_command(const std::vector<std::string>& argv, std::string* out = nullptr, int timeout_s = 120,
                const std::string& input = "", const std::string& cwd = "");

// A raw HTTP client over TCP to 127.0.0.1 (or `addr`).
class Client {
 public:
  explicit Client(uint16_t port, const std::string& addr = "127.0.0.1");
  ~Client();
  bool ok() const { return connected_; }
  // Sends what the server takes (it may answer and close before a long body is through).
  void send(const std::string& s);
  // Reads until `until` appears (or the peer closes, or the time is up).
  std::string read(const std::string& until = "", int timeout_ms = 5000);
  bool closed() const { return closed_; }
  void clear() { got_.clear(); }

 private:
  int fd_;
  bool connected_ = false, closed_ = false;
  std::string got_;
};

// The answer without its Date line (for byte-exact comparisons).
std::string without_date(const std::string& answer);

class ShareServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Registers `folder` (must exist) and returns its URL "http://127.0.0.1:port/name/".
  std::string share(const std::string& folder);
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<TempDir> data_;
  std::unique_ptr<torvane::talk::ShareRegistry> reg_;
  uint16_t port_ = 0;
};

}  // namespace tvd_test
