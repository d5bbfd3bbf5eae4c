/*
 * Lets mkdtemp fill in the six X's of the template in place, then deletes that tree on
 * destruction, ignoring errors.
 */
#include "common/testing/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace torvane::testkit {

TempDir::TempDir(std::string_view tag) {
  std::string t = "/tmp/" + std::string(tag) + "-XXXXXX";
  if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp " + t);
  path_ = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace torvane::testkit
