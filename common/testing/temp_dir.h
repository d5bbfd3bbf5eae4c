#pragma once
// Test support: a fresh folder under /tmp, removed with everything in it at the end of the scope.
#include <string>
#include <string_view>

namespace torvane::testkit {

class TempDir {
 public:
  // Named "/tmp/<tag>-XXXXXX"; throws when the folder cannot be made.
  explicit TempDir(std::string_view tag = "torvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace torvane::testkit
