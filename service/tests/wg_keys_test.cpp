// The key and port files: creation (rights, once only, also under concurrent first use),
// lenient reading of the port, the failure cases, and the public key against `wg pubkey`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "service/src/wg_keys.h"
#include "support/proc_harness.h"

using namespace torvane;
using namespace torvane::service;
using torvane::testing::TempDir;

namespace {

// Binary mode keeps key bytes as they are. A file that cannot be opened reads as an empty string.
std::string read_all(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void write_all(const std::string& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}
// Keeps the nine permission bits only. `st` starts zeroed, so a failed stat gives 0 and cannot
// match an expected mode.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The sink holds a pointer to this object, which must therefore outlive it. The lock is needed
// because the concurrent test logs from eight threads into the same `lines`.
struct Logged {
  std::mutex mu;
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](std::string_view s) {
      std::lock_guard<std::mutex> l(mu);
      lines.emplace_back(s);
    };
  }
};

class WgKeysTest : public ::testing::Test {
 protected:
  // Neither level exists at the start, so a test that skips make_folder also covers the creation
  // of the folder. "pd" doubles as the ProgramData directory in the last test.
  std::string folder() const { return dir_.path() + "/pd/Torvane"; }
  std::string key_path() const { return folder() + "/wg_private.key"; }
  std::string port_path() const { return folder() + "/wg_port"; }
  void make_folder() { std::filesystem::create_directories(folder()); }
  TempDir dir_;
  Logged log_;
};

TEST_F(WgKeysTest, KeyCreatedOnceWithNarrowRights) {
  auto first = wg_keys_in(folder(), log_.sink());
  ASSERT_TRUE(first.key) << first.error;
  // The file holds the raw key bytes, with no text encoding around them.
  EXPECT_EQ(read_all(key_path()), std::string(first.key->begin(), first.key->end()));
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  auto second = wg_keys_in(folder(), log_.sink());
  ASSERT_TRUE(second.key);
  EXPECT_EQ(*second.key, *first.key);
  // One line after two calls: the second call loaded the stored key and generated nothing.
  EXPECT_EQ(log_.lines, std::vector<std::string>{"wg_keys: generated a new WireGuard keypair"});
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);

  // The public key of the stored bytes equals what the wg tool derives from the same file.
  auto pub = quenlet::wg_public_key_of(*first.key);
  // `wg pubkey` works on base64 text, so the raw file is encoded on the way in and the answer
  // decoded to bare hex on the way out. The tool has to be on the PATH.
  std::string cmd = "base64 -w0 " + key_path() + " | wg pubkey | base64 -d | od -An -tx1 -v | tr -d ' \\n'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  // A 32-byte key gives 64 hex digits, well within the 127 that can be read; the zeroed tail is
  // not compared.
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string mine;
  for (uint8_t b : pub) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    mine += h;
  }
  EXPECT_EQ(std::string(buf, n), mine);
}

TEST_F(WgKeysTest, ExistingKeyFiles) {
  make_folder();
  std::string forty(40, '\0');
  // Distinct bytes 1 to 40 show which part of an overlong file is taken: the first 32, the rest
  // being ignored.
  for (int i = 0; i < 40; ++i) forty[i] = static_cast<char>(i + 1);
  write_all(key_path(), forty);
  auto r = wg_keys_in(folder(), log_.sink());
  ASSERT_TRUE(r.key) << r.error;
  EXPECT_EQ(std::string(r.key->begin(), r.key->end()), forty.substr(0, 32));

  // One byte short is an error, not a reason to generate a new key, which would silently change
  // the identity of the device.
  write_all(key_path(), std::string(31, 'k'));
  auto shortr = wg_keys_in(folder(), log_.sink());
  EXPECT_FALSE(shortr.key);
  EXPECT_EQ(shortr.error, "failed to fill whole buffer");
  EXPECT_EQ(read_all(key_path()), std::string(31, 'k'));  // not replaced
  EXPECT_TRUE(log_.lines.empty());

  // A folder that cannot be made.
  write_all(dir_.path() + "/file", "x");
  // "file" is a regular file, so no directory can be created beneath it and both loaders must
  // report failure.
  EXPECT_FALSE(wg_keys_in(dir_.path() + "/file/Torvane", log_.sink()).key);
  EXPECT_FALSE(load_or_assign_wg_port_in(dir_.path() + "/file/Torvane", log_.sink()).port);
}

// The folder is deliberately not made first, so the threads also race to create it.
TEST_F(WgKeysTest, ConcurrentFirstUseAgrees) {
  std::vector<std::thread> threads;
  std::vector<WgKeyResult> keys(8);
  std::vector<WgPortResult> ports(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only its own element of vectors sized beforehand, so the results need
      // no lock.
      keys[i] = wg_keys_in(folder(), log_.sink());
      ports[i] = load_or_assign_wg_port_in(folder(), log_.sink());
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(keys[i].key && ports[i].port);
    EXPECT_EQ(*keys[i].key, *keys[0].key);
    EXPECT_EQ(*ports[i].port, *ports[0].port);
  }
  // Sixteen calls leave one line for the key and one for the port: a thread that loses the race
  // adopts the stored value without logging.
  EXPECT_EQ(log_.lines.size(), 2u);
}

TEST_F(WgKeysTest, PortFileCases) {
  // Surrounding white space, including the three-byte U+2003, and a single plus sign are accepted.
  // Text that gives no port from 1 to 65535 is replaced by a new port, while invalid UTF-8 is an
  // error and leaves the file alone.
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    int want;                            // the port, 0: a new random one, -1: an error
  } cases[] = {
      {"51234\r\n", 51234},
      {"+443", 443},
      {" \t65535\xE2\x80\x83", 65535},
      {"0", 0},
      {"-5", 0},
      {"65536", 0},
      {"12a", 0},
      {"", 0},
      {"+", 0},
      {"++1", 0},
      {"99999999999", 0},
      {std::nullopt, 0},
      {"5\xff", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? *c.content : "<none>");
    make_folder();
    // Without this the file of the previous case would still be there for the case that wants
    // none.
    std::filesystem::remove(port_path());
    if (c.content) write_all(port_path(), *c.content);
    log_.lines.clear();
    auto r = load_or_assign_wg_port_in(folder(), log_.sink());
    if (c.want < 0) {
      EXPECT_FALSE(r.port);
      EXPECT_EQ(r.error, "stream did not contain valid UTF-8");
      EXPECT_EQ(read_all(port_path()), *c.content);
    } else if (c.want > 0) {
      ASSERT_TRUE(r.port);
      EXPECT_EQ(*r.port, c.want);
      EXPECT_TRUE(log_.lines.empty());
      EXPECT_EQ(read_all(port_path()), *c.content);
    } else {
      ASSERT_TRUE(r.port) << r.error;
      EXPECT_GE(*r.port, 49152);
      // Stored as bare decimal digits, without a line feed.
      EXPECT_EQ(read_all(port_path()), std::to_string(*r.port));
      EXPECT_EQ(log_.lines,
                std::vector<std::string>{"wg_keys: assigned per-device UDP port " + std::to_string(*r.port)});
      // A second call must read the assigned port back; a fresh random one each time would not be
      // a stable port.
      auto again = load_or_assign_wg_port_in(folder(), log_.sink());
      EXPECT_EQ(again.port, r.port);
    }
  }
}

TEST_F(WgKeysTest, UnreadablePortFileFallsBack) {
  ::setenv("ProgramData", (dir_.path() + "/pd").c_str(), 1);
  make_folder();
  std::filesystem::create_directory(port_path());  // cannot be read as a file
  // Takes no folder argument and finds the directory through ProgramData, which is why the
  // variable is set first.
  auto r = load_or_assign_wg_port();
  EXPECT_FALSE(r.port);
  EXPECT_EQ(r.error, "Is a directory (os error 21)");
  // The same failure turns into the fixed port here, and the check below shows that the obstacle
  // was not removed.
  EXPECT_EQ(wg_port_or_fallback(), kFallbackWgPort);
  EXPECT_TRUE(std::filesystem::is_directory(port_path()));
  ::unsetenv("ProgramData");
}

}  // namespace
