/*
 * Sets or clears the ProgramData environment variable and checks the product, service and
 * talk-root paths that are built from it.
 */
#include "service/src/data_dirs.h"

#include <gtest/gtest.h>
#include <cstdlib>

using namespace torvane::service;

TEST(DataDirs, FromProgramDataVariable) {
  // An empty value is not the same as unset: it yields the relative path "Torvane", while unset
  // falls back to /var/lib.
  struct Case {
    const char* value;  // nullptr: unset
    const char* product;
    const char* service;
  } cases[] = {
      {nullptr, "/var/lib/Torvane", "/var/lib/QO"}, {"/data/", "/data/Torvane", "/data/QO"},
      {"/data", "/data/Torvane", "/data/QO"},       {"", "Torvane", "QO"},
      {"rel/dir", "rel/dir/Torvane", "rel/dir/QO"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("ProgramData", c.value, 1);
    else
      unsetenv("ProgramData");
    EXPECT_EQ(product_data_dir(), c.product) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(service_data_dir(), c.service);
    EXPECT_EQ(talk_root_file_path(), std::string(c.service) + "/talk_root.txt");
  }
  unsetenv("ProgramData");
}
