#pragma once
// Test support: a real WebDAV server on 127.0.0.1:9800 inside a test's network namespace,
// Apache with mod_dav_fs or `rclone serve webdav`, serving a folder of the test; started and
// stopped by pid.
#include <string>

#include "proc_harness.h"

namespace torvane::testing {

class DavServer {
 public:
  enum class Kind { Apache, Rclone };
  // `dir` is the test's folder (made readable for Apache's worker account); the server
  // serves dir/dav.
  DavServer(Kind kind, const Netns& ns, const std::string& dir);
  ~DavServer();
  DavServer(const DavServer&) = delete;
  DavServer& operator=(const DavServer&) = delete;
  // Starts the server and waits until 9800 accepts; false when it did not come up.
  bool start();
  void stop();
  const std::string& served() const { return served_; }
  static const char* name(Kind kind) { return kind == Kind::Apache ? "apache" : "rclone"; }

 private:
  Kind kind_;
  const Netns& ns_;
  std::string dir_, served_;
  Child child_;
  bool running_ = false;
};

}  // namespace torvane::testing
