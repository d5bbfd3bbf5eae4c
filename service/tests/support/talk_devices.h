#pragma once
// Two devices of a talk project for system tests: two real services in two network namespaces
// joined by a veth pair on overlay addresses (each with its own data folder and its own
// 127.0.0.1:17900), driven over IPC.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/testing/netns.h"
#include "common/testing/temp_dir.h"
#include "service/tests/support/proc_harness.h"

namespace torvane::testing {

inline const std::string kTalkA = "fd2f:9c0a:71e4::1:1", kTalkB = "fd2f:9c0a:71e4::1:2";

inline void talk_ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  ASSERT_EQ(run_program(argv, &out), 0) << out;
}

// One device: its namespace, its folder (program copy, log, ProgramData, talk root).
struct TalkDevice {
  std::unique_ptr<Netns> ns;
  TempDir dir;
  Child svc;
  std::string root() const { return dir.path() + "/proj/.talk"; }
  std::string jobs() const { return root() + "/jobs"; }
  std::string log() const { return read_text(dir.path() + "/vesk_service.log"); }
  bool logged(const std::string& part) const { return log().find(part) != std::string::npos; }
  void start() {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    if (!fs::exists(dir.path() + "/torvane_service")) fs::copy_file(service_binary(), dir.path() + "/torvane_service");
    svc = Child::start({dir.path() + "/torvane_service", "--console"},
                       {{"ProgramData", dir.path() + "/pd"}, {"TORVANE_STUN_SERVERS", ""}}, dir.path() + "/out.txt",
                       ns.get());
    ASSERT_TRUE(wait_until([&] { return ipc_call(ns.get(), "{}", 17900, 200ms).has_value(); }, 10s));
    // The devices meet on plain veths, not on the tunnel adapter, so the firewall's overlay guard
    // would drop them: take the service's table away once it is loaded (the daemon's own source
    // check is what these tests look at).
    ASSERT_TRUE(wait_until([&] { return logged("firewall(console-start): Torvane adapter not present yet"); }, 15s))
        << log();
    talk_ip({"netns", "exec", ns->name(), "nft", "delete", "table", "inet", "torvane"});
  }
  void stop() {
    using namespace std::chrono_literals;
    svc.signal(SIGTERM);
    ASSERT_TRUE(svc.wait(15s).has_value());
  }
  nlohmann::json call(const nlohmann::json& req, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    auto r = ipc_call(ns.get(), req.dump(), 17900, timeout);
    return r ? nlohmann::json::parse(*r) : nlohmann::json{{"ok", false}, {"error", "<no reply>"}};
  }
  bool has(const std::string& rel) const { return std::filesystem::exists(jobs() + "/" + rel); }
  void stopIfRunning() {
    if (svc.pid() > 0) svc.signal(SIGTERM);
  }
};

// Two devices in namespaces named `tagA` and `tagB` joined by the veth "ab"/"ba"; A holds its
// address at once, B's comes with addB() (its daemon may already try to listen on it).
inline void join_talk_devices(TalkDevice& a, TalkDevice& b, const char* tagA, const char* tagB) {
  a.ns = std::make_unique<Netns>(tagA);
  b.ns = std::make_unique<Netns>(tagB);
  talk_ip({"-n", a.ns->name(), "link", "add", "ab", "type", "veth", "peer", "name", "ba", "netns", b.ns->name()});
  talk_ip({"-n", a.ns->name(), "addr", "add", kTalkA + "/112", "dev", "ab", "nodad"});
  talk_ip({"-n", a.ns->name(), "link", "set", "ab", "up"});
  talk_ip({"-n", b.ns->name(), "link", "set", "ba", "up"});
}
inline void add_talk_address_b(TalkDevice& b) {
  talk_ip({"-n", b.ns->name(), "addr", "add", kTalkB + "/112", "dev", "ba", "nodad"});
}

inline nlohmann::json talk_register_req(const std::string& root, const std::string& role, const std::string& device,
                                        const std::string& peers, const std::string& listen,
                                        const std::string& sync_peers, const std::string& ai = "") {
  return {{"cmd", "talk_register"}, {"root", root},   {"role", role},     {"device", device},
          {"project", "proj"},      {"peers", peers}, {"listen", listen}, {"sync_peers", sync_peers},
          {"ai_command", ai}};
}

}  // namespace torvane::testing
