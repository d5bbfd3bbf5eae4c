// Orders that an agent wrote under names of its own, run by the device's app: two real services
// of a talk project in two network namespaces, and the headless app core on the second device
// that runs its pending jobs as the sync tick would; the results travel back to the first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/testing/checkout.h"
#include "service/tests/support/talk_devices.h"

using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kHeadless = torvane::testkit::binary_dir() + "/app/app_core_headless";

void writeOrder(const std::string& jobs, const std::string& id, const std::string& from) {
  fs::create_directories(jobs + "/" + id);
  std::ofstream(jobs + "/" + id + "/order.md")
      << "---\njob: " << id << "\nfrom: " << from << "\nto: [pc-b]\nkind: run\n---\n# 목표 (한 줄)\nCheck the disk.\n";
}

}  // namespace

TEST(AppTalkJobs, AgentNamedOrdersAreRunByTheAppAndAnswered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  TalkDevice a, b;
  join_talk_devices(a, b, "atka", "atkb");
  a.start();
  b.start();
  add_talk_address_b(b);
  const std::string listenA = "[" + kTalkA + "]:9101", listenB = "[" + kTalkB + "]:9101";
  ASSERT_EQ(a.call(talk_register_req(a.root(), "central", "pc-a", "pc-b", listenA, listenB)), json({{"ok", true}}));
  // The job's command names its own folder: its verdict is the job's name.
  ASSERT_EQ(b.call(talk_register_req(b.root(), "peripheral", "pc-b", "pc-a", listenB, listenA, "basename {job}")),
            json({{"ok", true}}));

  // Two orders from the first device (one with a backslash in its name), and one an agent on
  // the second wrote with a backslash and a colon.
  const std::string agent = "디스크 점검-Agent.1", slashed = "a\\b", local = "a\\b:c";
  writeOrder(a.jobs(), agent, "pc-a");
  writeOrder(a.jobs(), slashed, "pc-a");
  writeOrder(b.jobs(), local, "agent");
  ASSERT_TRUE(wait_until([&] { return b.has(agent + "/order.md") && b.has(slashed + "/order.md"); }, 60s)) << b.log();

  TempDir support;
  Child app = Child::start({kHeadless, "--talk-jobs"}, {{"TORVANE_SUPPORT_DIR", support.path()}},
                           support.path() + "/out.txt", b.ns.get());
  const auto code = app.wait(120s);
  ASSERT_EQ(code, std::optional<int>(0)) << read_text(support.path() + "/out.txt");

  for (const std::string& id : {agent, slashed, local}) {
    const std::string result = read_text(b.jobs() + "/" + id + "/results/pc-b/0001.md");
    EXPECT_NE(result.find("status: ok"), std::string::npos) << id << "\n" << result;
    EXPECT_NE(result.find("verdict: " + id), std::string::npos) << id << "\n" << result;
  }
  EXPECT_EQ(b.call({{"cmd", "talk_pending"}})["job"], "");

  // The first device reads the answers of its orders.
  ASSERT_TRUE(wait_until(
      [&] { return a.has(agent + "/results/pc-b/0001.md") && a.has(slashed + "/results/pc-b/0001.md"); }, 60s))
      << a.log();
  json status = a.call({{"cmd", "talk_status"}, {"root", ""}});
  for (const json& item : status["jobs"]) {
    ASSERT_TRUE(item["id"] == agent || item["id"] == slashed) << status;
    EXPECT_EQ(item["reported"], json::array({{{"device", "pc-b"}, {"status", "ok"}, {"verdict", item["id"]}}}));
  }
  EXPECT_EQ(status["jobs"].size(), 2u) << status;
  // A name with a colon stays on its device: the exchange sends no path that holds one.
  EXPECT_FALSE(a.has(local));
  a.stop();
  b.stop();
}
