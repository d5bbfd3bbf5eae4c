// The talk host's daemon slot on a temporary root: start, the saved root, the active project,
// and the listen address brought to the tunnel's overlay address.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fs_util.h"
#include "service/src/ipc/subsystems.h"
#include "service/src/talk_host.h"
#include "support/proc_harness.h"

namespace torvane::service {
namespace {

using testing::TempDir;

class TalkHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ProgramData", dir_.path().c_str(), 1);
    root_ = dir_.path() + "/proj/.talk";
  }
  void TearDown() override {
    talk_daemon_supervisor();
    forget_talk_root();
  }
  void write_config(const std::string& extra) {
    ASSERT_TRUE(make_dirs(root_));
    ASSERT_TRUE(write_file_atomic(root_ + "/config.toml", "role = \"central\"\ndevice = \"pc-a\"\n" + extra));
  }
  std::string config() const { return read_file(root_ + "/config.toml").value_or("<missing>"); }

  TempDir dir_;
  std::string root_;
};

TEST_F(TalkHost, StartSavesTheRootAndServesTheProject) {
  EXPECT_EQ(active_talk_project(" ").error(), "no active talk project (register a folder, or pass a root)");
  EXPECT_EQ(talk_daemon_start(root_).error(),
            "config load: reading " + root_ + "/config.toml: No such file or directory");
  EXPECT_EQ(current_talk_root(), std::nullopt);
  write_config("");
  ASSERT_TRUE(talk_daemon_start(root_));
  EXPECT_EQ(current_talk_root(), root_);
  EXPECT_EQ(read_file(dir_.path() + "/QO/talk_root.txt").value_or("<missing>"), root_);
  EXPECT_EQ(active_talk_project("").value().device, "pc-a");
  talk_daemon_supervisor();
  EXPECT_EQ(current_talk_root(), std::nullopt);
}

TEST_F(TalkHost, EnsureListenUla) {
  ensure_listen_ula(0x12345678);  // no daemon: nothing
  write_config("");
  ensure_listen_ula(0x12345678);
  EXPECT_EQ(config(), "role = \"central\"\ndevice = \"pc-a\"\n");
  ASSERT_TRUE(talk_daemon_start(root_));
  ensure_listen_ula(0x12345678);
  EXPECT_EQ(config(), "role = \"central\"\ndevice = \"pc-a\"\nlisten = \"[fd2f:9c0a:71e4::1234:5678]:9101\"\n");
  EXPECT_EQ(current_talk_root(), root_);  // restarted on the same root

  // The same address in another text form changes nothing.
  write_config("listen = \"[FD2F:9C0A:71E4:0:0:0:1234:5678]:9101\"\n");
  const std::string same = config();
  ensure_listen_ula(0x12345678);
  EXPECT_EQ(config(), same);

  // Other entries give way to the overlay address; the port is kept.
  write_config("listen = \"0.0.0.0:9200, [fd2f:9c0a:71e4::1:1]:9200\"\n");
  ensure_listen_ula(0x12345678);
  EXPECT_EQ(config(), "role = \"central\"\ndevice = \"pc-a\"\nlisten = \"[fd2f:9c0a:71e4::1234:5678]:9200\"\n");
}

// A value of talk_register that holds a line break (or any control character) would start a
// key of the sender's choosing in config.toml: every value is refused before anything is
// written, and an accepted register writes only the keys it was sent.
class TalkSyncHostile : public TalkHost {};

TEST_F(TalkSyncHostile, RegisterRefusesControlCharactersInEveryValue) {
  const std::string injected = "\nlisten = 0.0.0.0:9102";
  struct Case {
    std::string key;
    std::string Request::TalkRegister::*field;
    std::string value;
  };
  const Case cases[] = {
      {"ai_command", &Request::TalkRegister::ai_command, "claude" + injected},
      {"device", &Request::TalkRegister::device, "pc-a" + injected},
      {"project", &Request::TalkRegister::project, "p\r"},
      {"peers", &Request::TalkRegister::peers, "pc-b,\tpc-c"},
      {"listen", &Request::TalkRegister::listen, "[fd2f:9c0a:71e4::1]:9101\x7f"},
      {"sync_peers", &Request::TalkRegister::sync_peers, "[fd2f:9c0a:71e4::2]:9101\xc2\x85x"},  // NEL
      {"root", &Request::TalkRegister::root, root_ + "\n"},
  };
  for (const Case& c : cases) {
    Request::TalkRegister r{root_, "central", "pc-a", "", "", "", "", ""};
    r.*c.field = c.value;
    EXPECT_EQ(talk_host::register_project(r).error(), c.key + " must not hold control characters") << c.key;
    EXPECT_EQ(config(), "<missing>") << c.key;
  }
  Request::TalkRegister ok{root_, "central", "pc-a", "", "", "", "", "claude -p 'a b'"};
  ASSERT_TRUE(talk_host::register_project(ok));
  EXPECT_EQ(config(), "role = \"central\"\ndevice = \"pc-a\"\nai_command = \"claude -p 'a b'\"\n");
}

}  // namespace
}  // namespace torvane::service
