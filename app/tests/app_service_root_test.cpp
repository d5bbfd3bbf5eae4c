// The app's IPC client against the real torvane_service, run in a private network namespace
// (its own 127.0.0.1:17900): every request text is one the service reads, and the replies go
// through the client's readers and failure rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/core/app_error.h"
#include "app/core/app_log.h"
#include "app/core/service_client.h"
#include "support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Runs `f` and reduces its outcome to one comparable string: "none" when nothing was thrown,
// "socket" for an IPC socket error, otherwise the exception's text. Handlers are tried in order,
// so the socket case must stay ahead of the broader ones.
template <class F>
std::string failure(F&& f) {
  try {
    f();
    return "none";
  } catch (const IpcSocketError&) {
    return "socket";
  } catch (const AppError& e) {
    return s(e.message());
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

// Walks one client through the service's life: absent, running, then stopped. The order matters,
// since the first checks need the port closed and the last one reads the log that all the earlier
// commands could have written to.
TEST(AppServiceIpc, EveryCommandAgainstTheRealService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  TempDir dir;
  Netns ns("tva");
  // The service runs from a copy in the temporary directory, and its log is read from beside that
  // copy further down.
  std::filesystem::copy_file(service_binary(), dir.path() + "/torvane_service");
  std::filesystem::create_directories(dir.path() + "/pd");
  std::filesystem::create_directories(dir.path() + "/share");
  ServiceClient client;  // the real endpoint: 127.0.0.1:17900
  // From here on the test's own connections use the namespace's loopback, so this has to come
  // before the first client call.
  EnterNetns inside(ns);
  ASSERT_TRUE(inside.ok());

  // No service yet: the rules of a refused connection.
  EXPECT_FALSE(runTask(client.isServiceRunning()));
  EXPECT_EQ(failure([&] { runTask(client.getWgInfo()); }), "socket");
  // An empty list also stands for an unreachable service, so it proves nothing about shares until
  // the service is known to be up.
  EXPECT_TRUE(runTask(client.shareList()).empty());

  Child svc = Child::start({dir.path() + "/torvane_service", "--console"},
                           {{"ProgramData", dir.path() + "/pd"}, {"TORVANE_STUN_SERVERS", ""}}, dir.path() + "/out.txt",
                           &ns);
  // The port opens some time after the process starts, hence the polling. It is an ASSERT because
  // everything below needs a live service.
  ASSERT_TRUE(waitWithEvents([&] { return runTask(client.isServiceRunning()); }, 10s));

  TunnelStatus st = runTask(client.getStatus());
  EXPECT_FALSE(st.tunnelActive);
  EXPECT_GT(st.serviceVersion, 0);
  EXPECT_TRUE(st.peers.empty());
  WgInfo wg = runTask(client.getWgInfo());
  // A WireGuard key is 32 bytes, which makes 64 hex digits; the made-up peer keys below have the
  // same length.
  EXPECT_EQ(wg.wgPublicKey.size(), 64);

  AppLog log([] { return std::optional<QString>(); }, &client);
  runTask(log.log("hello from the app"));
  const std::string logFile = dir.path() + "/vesk_service.log";
  // The line travels through the service before it reaches the file, so the file is polled rather
  // than read once.
  EXPECT_TRUE(waitWithEvents([&] { return read_text(logFile).find("GUI: hello from the app") != std::string::npos; },
                             5s))
      << read_text(logFile);

  // Commands that need a running tunnel: the service's refusal, raised or swallowed per command.
  EXPECT_EQ(failure([&] { runTask(client.setVpnConsume(std::nullopt)); }),
            "set_vpn_consume failed: tunnel not started");
  EXPECT_EQ(failure([&] { runTask(client.setExitGateway(true)); }), "set_exit_gateway failed: tunnel not started");
  // "none" shows only that no exception reached the caller, not that the service accepted the
  // command.
  EXPECT_EQ(failure([&] { runTask(client.setRelayCandidates(ordered_json::array())); }), "none");
  ordered_json allow = ordered_json::object();
  allow["own"] = {std::string(64, 'a')};
  allow["grants"] = ordered_json::array();
  EXPECT_EQ(failure([&] { runTask(client.setRelayAllowlist(allow)); }), "none");
  EXPECT_EQ(failure([&] { runTask(client.stopTunnel()); }), "none");
  const std::string setPeers = failure([&] {
    runTask(client.setPeers({PeerConfig{9, QString(64, 'b'), {"198.18.0.9:51820"}, "100.64.0.9", "100.64.0.1", true}}));
  });
  // Any outcome passes except a complaint about the request's form, as this checks the encoding
  // and not the tunnel.
  EXPECT_EQ(setPeers.find("malformed"), std::string::npos) << setPeers;

  ordered_json cap = ordered_json::object();
  cap["addr"] = "100.64.0.2";
  cap["capabilities"] = 1;
  EXPECT_EQ(failure([&] { runTask(client.setGuestCaps(ordered_json::array({cap}))); }), "none");
  EXPECT_EQ(failure([&] {
              runTask(client.setFolderAcl(ordered_json::array(), ordered_json::array(), ordered_json::array(),
                                          ordered_json::array()));
            }),
            "none");
  EXPECT_FALSE(runTask(client.installExitCapability()));

  // Shares end to end.
  const QString folder = QString::fromStdString(dir.path() + "/share");
  runTask(client.shareRegister(folder, "", "", "user"));
  auto shares = runTask(client.shareList());
  ASSERT_EQ(shares.size(), 1u);
  // The expected name is the last component of the registered path: ".../share" gives "share".
  EXPECT_EQ(s(shares[0].name()), "share");
  EXPECT_EQ(s(shares[0].origin), "user");
  try {
    runTask(client.shareRegister(QString::fromStdString(dir.path() + "/missing"), "", "", "user"));
    // Reached only when registering a missing folder did not throw.
    ADD_FAILURE();
  } catch (const ShareRegisterException& e) {
    EXPECT_FALSE(e.error().isEmpty());
  }
  // No value means the folder was removed; a refusal comes back as text, as the repeated removal
  // below shows.
  EXPECT_FALSE(runTask(client.shareRemove(folder)).has_value());
  EXPECT_TRUE(runTask(client.shareList()).empty());
  // Gone behind the app's back: the refusal comes back to be shown.
  EXPECT_EQ(s(runTask(client.shareRemove(folder)).value_or("")), "no such shared folder");

  // Talk and backup commands: read by the service (no "malformed request"), answered per the rules.
  const std::string talk = failure([&] { runTask(client.talkStatus("/nowhere")); });
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(talk.rfind("TalkProjectMissing: ", 0), 0u) << talk;
  EXPECT_FALSE(runTask(client.talkPending()));
  EXPECT_EQ(failure([&] { runTask(client.talkSubmitResult("j", "done", "", "")); }), "none");
  // The braced list is built first, so all four commands have run before the first result is
  // checked.
  for (const std::string& f :
       {failure([&] { runTask(client.talkRoomDeleted("t1")); }),
        failure([&] { runTask(client.talkRegister("/r", "ro", "d", "p", "", "", "")); }),
        failure([&] { runTask(client.backupNow()); }), failure([&] { runTask(client.queryBackupIndex("x")); })})
    EXPECT_EQ(f.find("malformed"), std::string::npos) << f;
  json backup = runTask(client.getBackupStatus());
  EXPECT_TRUE(backup.contains("phase"));
  ordered_json cfg = ordered_json::object();
  cfg["enabled"] = false;
  cfg["roots"] = ordered_json::array();
  const std::string setBackup = failure([&] { runTask(client.setBackupConfig(cfg)); });
  EXPECT_EQ(setBackup.find("malformed"), std::string::npos) << setBackup;

  // The service is ended and waited for before its log is searched, so the text is final. That
  // search also covers commands whose errors the client swallows.
  svc.signal(SIGTERM);
  EXPECT_TRUE(svc.wait(10s).has_value());
  EXPECT_EQ(read_text(logFile).find("malformed request"), std::string::npos);
}
