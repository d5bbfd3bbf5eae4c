/*
 * Runs a copy of the service as a child inside its own network namespace and talks to it over IPC
 * on port 17900. SetUp returns only once the service has answered and the tunnel has started, so a
 * test body can send peer lists at once, built with peer() and key_of(). Effects are then read
 * from the service log or from the namespace's addresses.
 */
#pragma once
// The real service in a private network namespace with its tunnel started, for set_peers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/testing/checkout.h"
#include "proc_harness.h"

namespace torvane::testing::set_peers {

using namespace std::chrono_literals;

inline const std::string kBinary = torvane::testkit::binary_dir() + "/service/torvane_service";
inline const std::string kStart = R"({"cmd":"start_tunnel","virtual_id":4213,"wintun_dll_path":"w"})";

inline std::string sh_out(const std::string& cmd) {
  std::string out;
  run_program({"sh", "-c", cmd}, &out);
  return out;
}

// Gives 64 hex digits, distinct for each `i`: 8 from the number, 54 of "c", then "40". For 4213
// the key starts with "00001075".
inline std::string key_of(uint32_t i) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", i);
  return std::string(buf) + std::string(54, 'c') + "40";
}

// The strings are spliced in without JSON escaping, so they must not hold quotes or backslashes.
inline std::string peer(uint32_t vid, const std::string& my_source, const std::string& endpoint = "127.0.0.1:9") {
  return R"({"virtual_id":)" + std::to_string(vid) + R"(,"wg_public_key":")" + key_of(vid) + R"(","endpoints":[")" +
         endpoint + R"("],"ipv4":"","my_source_ipv4":")" + my_source + R"(","live":false})";
}

class SetPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
    ns_ = std::make_unique<Netns>("tvp");
    std::filesystem::copy_file(kBinary, dir_.path() + "/torvane_service");
    child_ = Child::start({dir_.path() + "/torvane_service", "--console"},
                          {{"ProgramData", dir_.path() + "/pd"},
                           {"TORVANE_STUN_SERVERS", ""},
                           {"TORVANE_PORT_MAPPING", "off"},
                           {"TORVANE_EXIT_PROBE_TARGET", ""}},
                          dir_.path() + "/out.txt", ns_.get());
    ASSERT_TRUE(wait_until([&] { return ipc_call(ns_.get(), "{}", 17900, 200ms).has_value(); }, 20s))
        << "the service did not answer on 17900 within 20 s";
    ASSERT_EQ(call(kStart), R"({"ok":true,"address":"100.64.16.117"})");
  }
  void TearDown() override {
    // TearDown also runs after a skip, when no child was started.
    if (child_.pid() > 0) {
      child_.signal(SIGKILL);
      child_.wait(10s);
    }
  }
  std::string call(const std::string& body, std::chrono::milliseconds timeout = 60s) {
    return ipc_call(ns_.get(), body, 17900, timeout).value_or("<no reply>");
  }
  std::string log() const { return read_text(dir_.path() + "/vesk_service.log"); }
  bool logged(const std::string& piece) const {
    return wait_until([&] { return log().find(piece) != std::string::npos; }, 10s);
  }
  std::string addresses() const { return sh_out("ip -n " + ns_->name() + " -4 -o addr show"); }

  TempDir dir_;
  std::unique_ptr<Netns> ns_;
  Child child_;
};

}  // namespace torvane::testing::set_peers
