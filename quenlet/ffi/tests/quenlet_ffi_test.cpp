// The native library's exports called the way a hostile caller would: arguments nested past the
// reader's limit, an identity key others can read, addresses that are browser options. Every
// call runs in a forked child, so a crash shows as the child's death instead of the test's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <string>

#include "common/fs_util.h"
#include "common/json_reader.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "quenlet/ffi/quenlet_ffi.h"

namespace {

using torvane::testkit::run_in_child;
using torvane::testkit::TempDir;
using Export = char* (*)(const char*);

constexpr int kLimit = torvane::json::Reader::kMaxDepth;

// The export's reply from a child, with its exit status; the child's standard error goes to
// `stderr_file` when given.
torvane::testkit::ChildResult callInChild(Export fn, const std::string& arg, const std::string& stderr_file = {}) {
  return run_in_child([&] {
    if (!stderr_file.empty()) {
      const int fd = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, 2);
    }
    char* out = fn(arg.c_str());
    std::string text = out ? out : "";
    qo_free_string(out);
    std::fflush(stderr);
    return text;
  });
}

std::string readText(const std::string& path) {
  auto r = torvane::read_file(path);
  return r ? *r : std::string();
}

// `{"<key>":` and then arrays down to `depth` levels in all (the object counts as one).
std::string nestedUnder(const std::string& prefix, const std::string& key, int depth) {
  return "{" + prefix + "\"" + key + "\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(QuenletHostile, NestingAtTheLimitAndPast) {
  TempDir dir;
  const std::string key = dir.path() + "/id.key";
  const std::string withKey = "\"identity_key_path\":\"" + key + "\",";
  struct Case {
    const char* name;
    Export fn;
    std::string prefix;  // keys before the nested one
    std::string key;
  };
  const Case cases[] = {
      {"register_device", qo_register_device, withKey, "candidates"},
      {"sign_relay_serving", qo_sign_relay_serving, withKey, "cert_fp"},
      {"open_browser", qo_open_browser, "", "url"},
      {"oidc_login", qo_oidc_login, "", "provider"},
  };
  const std::string tooDeep = "argument JSON nests deeper than " + std::to_string(kLimit) + " levels";
  ::unsetenv("TORVANE_COORD_URL");
  for (const Case& c : cases) {
    for (int depth : {kLimit, kLimit + 1, 100001}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(depth));
      const auto r = callInChild(c.fn, nestedUnder(c.prefix, c.key, depth));
      ASSERT_EQ(r.status, 0) << "the child died: " << r.output;
      const auto reply = nlohmann::json::parse(r.output, nullptr, false);
      ASSERT_TRUE(reply.is_object()) << r.output;
      EXPECT_EQ(reply.value("ok", true), c.fn == qo_sign_relay_serving && depth <= kLimit) << r.output;
      if (depth > kLimit) {
        EXPECT_EQ(reply.value("error", ""), tooDeep);
      } else {
        EXPECT_NE(reply.value("error", ""), tooDeep);
      }
    }
  }
  // At the limit registration got as far as the (absent) coordination server.
  const auto r = callInChild(qo_register_device, nestedUnder(withKey, "candidates", kLimit));
  EXPECT_NE(r.output.find("TORVANE_COORD_URL"), std::string::npos) << r.output;
}

TEST(QuenletHostile, IdentityKeyReadableByOthersIsTightened) {
  TempDir dir;
  const std::string key = dir.path() + "/id.key";
  ASSERT_TRUE(torvane::write_file_atomic(key, std::string(32, '\x11'), 0644));
  const std::string err = dir.path() + "/stderr";
  const std::string arg = "{\"identity_key_path\":\"" + key + "\",\"account_id\":1,\"virtual_id\":2}";
  auto r = callInChild(qo_sign_relay_serving, arg, err);
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(nlohmann::json::parse(r.output).value("ok", false)) << r.output;
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(readText(err).find("identity key " + key + " had mode 0644; tightened to 0600"), std::string::npos)
      << readText(err);
  // The same key signs on; a key already private is left without a word.
  const std::string first = nlohmann::json::parse(r.output).value("identity_public_key", "");
  r = callInChild(qo_sign_relay_serving, arg, err);
  EXPECT_EQ(nlohmann::json::parse(r.output).value("identity_public_key", "x"), first);
  EXPECT_EQ(readText(err), "");
}

TEST(QuenletHostile, BrowserGetsOnlyWebAddressesAfterDashes) {
  TempDir dir;
  const std::string args = dir.path() + "/args";
  const std::string browser = dir.path() + "/browser.sh";
  {
    FILE* f = std::fopen(browser.c_str(), "w");
    ASSERT_TRUE(f);
    std::fprintf(f, "#!/bin/sh\nfor a; do echo \"[$a]\"; done > '%s.tmp' && mv '%s.tmp' '%s'\n", args.c_str(),
                 args.c_str(), args.c_str());
    std::fclose(f);
    ::chmod(browser.c_str(), 0755);
  }
  ::setenv("BROWSER", browser.c_str(), 1);
  const char* refused[] = {"--remote-debugging-port=9222",
                           "-new-window",
                           "file:///etc/passwd",
                           "javascript:alert(1)",
                           "https://example.test/a b",
                           "https://example.test/\n--x",
                           "http:"};
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    const auto r = callInChild(qo_open_browser, nlohmann::json{{"url", url}}.dump());
    ASSERT_EQ(r.status, 0);
    const auto reply = nlohmann::json::parse(r.output);
    EXPECT_FALSE(reply.value("ok", true));
    EXPECT_EQ(reply.value("error", ""), "not an http or https address");
  }
  EXPECT_FALSE(::access(args.c_str(), F_OK) == 0) << "a refused address reached the browser";

  const auto r = callInChild(qo_open_browser, R"({"url":"HTTPS://example.test/x?a=1"})");
  EXPECT_TRUE(nlohmann::json::parse(r.output).value("ok", false)) << r.output;
  // The browser runs detached: its record appears when it has run.
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::access(args.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < by) ::usleep(20000);
  EXPECT_EQ(readText(args), "[--]\n[HTTPS://example.test/x?a=1]\n");
  ::unsetenv("BROWSER");
}

}  // namespace
