// AppState against a recording stand-in of the service's IPC port, the coordination stand-in
// and the real native library: one sync tick's order of calls, the empty-list rule, a failed
// device list, guest rights re-sent after a refusal and a service restart, talk jobs, an
// unconfirmed disconnect, the installer rule, the session file and the identity vault.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "common/testing/checkout.h"
#include "app/core/app_error.h"
#include "app/core/app_state.h"
#include "app/core/i18n.h"
#include "app/core/identity_vault.h"
#include "app/core/parked_shares.h"
#include "app/core/platform/service_instance.h"
#include "app/core/session.h"
#include "support/app_state_access.h"
#include "support/fake_chat_link.h"
#include "support/app_test_support.h"

using namespace torvane::app;
using namespace torvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using Access = torvane::app::AppStateTestAccess;

namespace {

QString q(const std::string& v) { return QString::fromStdString(v); }

const QString kLibDir = QString::fromStdString(torvane::testkit::binary_dir() + "/quenlet/ffi/");

QCoro::Task<void> done() { co_return; }

json candidate(int last, int port = 51820) { return {{"addr_type", 0}, {"port", port}, {"addr", {198, 18, 0, last}}}; }

class AppStateTest : public ::testing::Test {
 protected:
  AppStateTest() {
    qputenv("TORVANE_COORD_URL", coord_.baseUrl().toUtf8());
    qputenv("TORVANE_COORD_CA", coord_.caFile().toUtf8());
    ipc_ = std::make_unique<FakeIpcServer>([this](const std::string& text) { return answer(text); });
    IpcEndpoint ep;
    ep.port = ipc_->port();
    // The connection is made at once, but a starved event loop may see the limit's timer first:
    // the send would then be given up as never connected.
    ep.connectTimeoutMs = 60000;
    client_ = std::make_unique<ServiceClient>(ep);
    CoordinatorSettings cs;
    cs.baseUrl = coord_.baseUrl();
    cs.caFile = coord_.caFile();
    cc_ = std::make_unique<CoordinatorClient>(cs);
    QDir().mkpath(q(dir_.path() + "/support"));
    QDir().mkpath(q(dir_.path() + "/tmp"));
  }
  ~AppStateTest() override {
    if (st_) waitWithEvents([&] { return st_->detachedRunning() == 0; }, 20s);
  }

  AppState& state(int retryMs = 3600000) {
    AppStateEnv env;
    env.service = client_.get();
    env.coord = cc_.get();
    const QString support = q(dir_.path() + "/support");
    env.supportDir = [support] { return std::optional<QString>(support); };
    env.nativeLibraryPath = kLibDir + "libquenlet.so";
    env.runServiceInstaller = [this] {
      record("installer");
      return done();
    };
    env.installPolls = 2;
    env.installPollMs = 10;
    env.syncPeriodMs = 3600000;  // the test drives the ticks
    env.livenessPeriodMs = retryMs;
    env.tempDir = q(dir_.path() + "/tmp");
    env.log = [this](QString line) {
      std::lock_guard<std::mutex> l(mu_);
      logs_.push_back(s(line));
    };
    env.serviceInstance = [this] {
      std::lock_guard<std::mutex> l(mu_);
      return q(instance_);
    };
    chat_.onServesAsAiHost = [] { return false; };
    chat_.onRefreshRoomShareAccounts = [this] {
      recordHook("chat.refreshRoomShareAccounts");
      return 0;
    };
    chat_.onReconcileRoomBotReach = [this] { recordHook("chat.reconcileRoomBotReach"); };
    chat_.onBindAccount = [this](std::optional<int64_t>) {
      recordHook("chat.bindAccount");
      return done();
    };
    chat_.onEnsureServerForOverlay = [this](QString) { recordHook("chat.ensureServerForOverlay"); };
    chat_.onSyncAccountHost = [this] { recordHook("chat.syncAccountHost"); };
    env.chat = &chat_;
    env.pushFolderAcl = [this](AddrAccounts) {
      recordHook("folder_acl.push");
      return done();
    };
    st_ = std::make_unique<AppState>(*client_, *cc_, std::move(env));
    return *st_;
  }

  void record(const std::string& e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(e);
  }
  // A step of the app itself: the coordinator calls made before it are put first.
  void recordHook(const std::string& e) {
    if (mergeCoord_) drainCoord();
    record(e);
  }
  void drainCoord() {
    for (const json& r : coord_.takeRequests())
      record("coord " + r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  }
  std::string answer(const std::string& text) {
    const json req = json::parse(text, nullptr, false);
    const std::string cmd = req.is_object() ? req.value("cmd", "") : "";
    if (mergeCoord_) drainCoord();
    std::function<std::string(const json&)> custom;
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back("ipc " + cmd);
      bodies_.push_back(req);
      auto it = custom_.find(cmd);
      if (it != custom_.end()) custom = it->second;
    }
    if (custom) return custom(req);
    if (cmd == "get_status")
      return R"({"registered":true,"virtual_id":null,"tunnel_active":true,"address":"100.64.0.1",)"
             R"("service_version":28,"vpn_consume_vid":null,"exit_capability_available":true,"peers":[]})";
    if (cmd == "get_wg_info")
      return R"({"ok":true,"wg_public_key":")" + std::string(64, 'a') +
             R"(","candidates":["198.18.0.2:51820","[fd00::1]:51820"],"udp_port":51820,)"
             R"("reachability_grade":2,"relay_443_port":0,"relay_443_cert_fp":""})";
    if (cmd == "start_tunnel") return R"({"ok":true,"address":"100.64.0.1"})";
    if (cmd == "share_list") return R"({"ok":true,"shares":[]})";
    return R"({"ok":true})";
  }
  void answerWith(const std::string& cmd, std::function<std::string(const json&)> f) {
    std::lock_guard<std::mutex> l(mu_);
    if (f)
      custom_[cmd] = std::move(f);
    else
      custom_.erase(cmd);
  }
  std::vector<std::string> takeEvents() {
    std::lock_guard<std::mutex> l(mu_);
    auto out = std::move(events_);
    events_.clear();
    bodies_.clear();
    return out;
  }
  std::vector<json> bodiesOf(const std::string& cmd) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<json> out;
    for (const json& b : bodies_)
      if (b.value("cmd", "") == cmd) out.push_back(b);
    return out;
  }
  size_t count(const std::vector<std::string>& ev, const std::string& e) {
    return static_cast<size_t>(std::count(ev.begin(), ev.end(), e));
  }
  void settle() {
    ASSERT_TRUE(waitWithEvents([&] { return st_->detachedRunning() == 0; }, 20s));
  }
  void tick() {
    runTask(st_->syncTick());
    settle();
  }

  // Registers this device through the native library and the stand-in, with a second own
  // device and a grant to another account whose device becomes a cross-mesh peer.
  void registerWithPeers() {
    AppState& st = state();
    runTask(st.registerDevice());
    settle();
    ASSERT_EQ(st.registration(), RegistrationState::registered) << s(st.error().value_or(""));
    vid_ = *st.virtualId();
    acct_ = *st.accountId();
    coord_.control("/test/device",
                   {{"account_id", acct_}, {"wg_public_key", std::string(64, 'b')}, {"candidates", {candidate(3)}}});
    coord_.control("/test/device",
                   {{"account_id", 2002}, {"wg_public_key", std::string(64, 'c')}, {"candidates", {candidate(4)}}});
    coord_.control("/test/share", {{"owner_vid", vid_}, {"grantee_account_id", 2002}, {"capabilities", 9}});
    tick();
    ASSERT_EQ(st.devices().size(), 1u);
    takeEvents();
    coord_.takeRequests();
  }

  CoordStandin coord_;
  TempDir dir_;
  std::unique_ptr<FakeIpcServer> ipc_;
  std::unique_ptr<ServiceClient> client_;
  std::unique_ptr<CoordinatorClient> cc_;
  FakeChatLink chat_;
  std::unique_ptr<AppState> st_;
  std::mutex mu_;
  std::vector<std::string> events_, logs_;
  std::vector<json> bodies_;
  std::map<std::string, std::function<std::string(const json&)>> custom_;
  std::string instance_ = "1";
  bool mergeCoord_ = false;
  uint64_t vid_ = 0;
  int64_t acct_ = 0;
};

}  // namespace

// The calls of one sync tick, in order: the awaited steps exactly, the sends started without
// waiting between the device list and set_peers, and the chat's steps in their order.
TEST_F(AppStateTest, OneSyncTickInOrder) {
  registerWithPeers();
  AppState& st = *st_;
  {
    std::lock_guard<std::mutex> l(mu_);
    instance_ = "2";  // a new run of the service: the guest rights go out again
  }
  mergeCoord_ = true;
  const size_t connBefore = ipc_->connections();
  tick();
  drainCoord();
  mergeCoord_ = false;
  const size_t connections = ipc_->connections() - connBefore;
  const std::vector<std::string> ev = takeEvents();
  std::string table;
  for (const auto& e : ev) table += "  " + e + "\n";

  const std::vector<std::string> awaited = {"coord POST /v1/presence",  "ipc get_wg_info", "coord GET /v1/devices",
                                            "chat.bindAccount",         "ipc set_peers",   "coord GET /v1/relay-pool",
                                            "ipc set_relay_candidates", "ipc get_wg_info", "ipc get_status",
                                            "ipc talk_pending",         "ipc share_list"};
  std::vector<std::string> seen;
  for (const auto& e : ev)
    if (std::find(awaited.begin(), awaited.end(), e) != awaited.end()) seen.push_back(e);
  EXPECT_EQ(seen, awaited) << table;
  auto pos = [&](const std::string& e) { return static_cast<long>(std::find(ev.begin(), ev.end(), e) - ev.begin()); };
  const long devicesAt = pos("coord GET /v1/devices"), peersAt = pos("ipc set_peers");
  for (const char* e :
       {"ipc set_guest_caps", "ipc set_relay_allowlist", "chat.refreshRoomShareAccounts", "chat.reconcileRoomBotReach",
        "folder_acl.push", "chat.ensureServerForOverlay", "chat.syncAccountHost"}) {
    EXPECT_EQ(count(ev, e), 1u) << e << "\n" << table;
    EXPECT_GT(pos(e), devicesAt) << e << "\n" << table;
    EXPECT_LT(pos(e), peersAt) << e << "\n" << table;
  }
  EXPECT_LT(pos("chat.refreshRoomShareAccounts"), pos("chat.reconcileRoomBotReach"));
  EXPECT_LT(pos("chat.reconcileRoomBotReach"), pos("folder_acl.push"));
  EXPECT_LT(pos("folder_acl.push"), pos("chat.bindAccount"));
  EXPECT_LT(pos("chat.bindAccount"), pos("chat.ensureServerForOverlay"));
  EXPECT_LT(pos("chat.ensureServerForOverlay"), pos("chat.syncAccountHost"));
  EXPECT_EQ(count(ev, "ipc start_tunnel"), 0u) << table;  // the address did not change
  EXPECT_EQ(connections, 9u) << table;
  std::cout << "one sync tick (" << connections << " IPC connections):\n" << table;

  // What was derived: the other own device as a live peer, the grantee's device as a cross-mesh
  // peer, the grant as guest rights and as an AI-host address.
  EXPECT_EQ(s(st.myOverlayIp()), s(st.selfDevice()->ipv4));
  ASSERT_EQ(st.aiHostAddrs().size(), 1);
  EXPECT_EQ(st.addrAccounts().size(), 1u);
  EXPECT_EQ(st.addrAccounts()[0].second, 2002);
}

// Guest rights: unchanged ones are not sent again; a refused send is repeated by the next
// tick; a new run of the service gets them again.
TEST_F(AppStateTest, GuestRightsAreSentUntilTheServiceTookThem) {
  registerWithPeers();
  tick();
  EXPECT_EQ(count(takeEvents(), "ipc set_guest_caps"), 0u);

  coord_.control("/test/share", {{"owner_vid", vid_}, {"grantee_account_id", 2002}, {"capabilities", 1}});
  answerWith("set_guest_caps", [](const json&) { return std::string(R"({"ok":false,"error":"busy"})"); });
  tick();
  EXPECT_EQ(count(takeEvents(), "ipc set_guest_caps"), 1u);
  answerWith("set_guest_caps", nullptr);
  tick();
  EXPECT_EQ(count(takeEvents(), "ipc set_guest_caps"), 1u);  // refused last time: sent again
  tick();
  EXPECT_EQ(count(takeEvents(), "ipc set_guest_caps"), 0u);

  {
    std::lock_guard<std::mutex> l(mu_);
    instance_ = "2";  // the service was restarted
  }
  tick();
  EXPECT_EQ(count(takeEvents(), "ipc set_guest_caps"), 1u);

  // A service found missing (connection refused) counts as a restart too.
  IpcEndpoint gone;
  gone.port = unusedLoopbackPort();
  ServiceClient missing(gone);
  st_->env().service = &missing;
  tick();
  st_->env().service = client_.get();
  tick();
  EXPECT_EQ(count(takeEvents(), "ipc set_guest_caps"), 1u);
}

// An empty device list waits two ticks and is sent on the third; a failed fetch changes
// nothing at all.
TEST_F(AppStateTest, EmptyListIsHeldBackAndAFailedFetchChangesNothing) {
  registerWithPeers();
  AppState& st = *st_;
  const QString overlay = st.myOverlayIp();
  const json selfOnly = {{"devices",
                          {{{"virtual_id", vid_},
                            {"wg_public_key", std::string(64, 'a')},
                            {"candidates", json::array()},
                            {"ipv4", s(overlay)}}}}};

  coord_.control("/test/script", {{"path", "/v1/devices"}, {"status", 500}, {"body", "{}"}});
  tick();
  auto ev = takeEvents();
  EXPECT_EQ(count(ev, "ipc set_peers") + count(ev, "ipc set_guest_caps") + count(ev, "ipc start_tunnel"), 0u);
  EXPECT_EQ(st.devices().size(), 1u);
  EXPECT_EQ(s(st.myOverlayIp()), s(overlay));
  EXPECT_EQ(st.shareGrants().size(), 1u);

  coord_.control("/test/script", {{"path", "/v1/devices"}, {"body", selfOnly.dump()}, {"times", 3}});
  for (int i = 1; i <= 3; ++i) {
    tick();
    const auto e = takeEvents();
    EXPECT_EQ(count(e, "ipc set_peers"), i == 3 ? 1u : 0u) << "tick " << i;
    EXPECT_EQ(st.devices().size(), i == 3 ? 0u : 1u) << "tick " << i;
  }
  // Back to a non-empty list: sent at once.
  tick();
  EXPECT_EQ(count(takeEvents(), "ipc set_peers"), 1u);
  EXPECT_EQ(st.devices().size(), 1u);
}

// A disconnect the service did not confirm stays pending and is retried until it is.
TEST_F(AppStateTest, UnconfirmedDisconnectStaysPending) {
  AppState& st = state(50);
  Access::virtualId(st) = 5;
  Access::registration(st) = RegistrationState::registered;
  runTask(st.ensureTunnelStarted());
  ASSERT_EQ(st.tunnelState(), TunnelState::active);
  EXPECT_EQ(ipc_->requests().back(), R"({"cmd":"start_tunnel","virtual_id":5,"wintun_dll_path":"","my_ipv4":""})");
  answerWith("stop_tunnel", [](const json&) { return std::string("not json"); });
  runTask(st.disconnect());
  EXPECT_TRUE(st.disconnectPending());
  EXPECT_EQ(st.tunnelState(), TunnelState::active);
  EXPECT_NE(s(st.tunnelStatusLabel()), "Network adapter not created");
  ASSERT_TRUE(waitWithEvents([&] { return count(takeEvents(), "ipc stop_tunnel") > 0; }, 5s));  // retried
  answerWith("stop_tunnel", nullptr);
  ASSERT_TRUE(waitWithEvents([&] { return st.tunnelState() == TunnelState::notStarted; }, 5s));
  EXPECT_FALSE(st.disconnectPending());
  EXPECT_FALSE(st.vpnConsumeVid().has_value());
}

// The installer runs once per run for a wrong service version; a missing service shows
// serviceNotRunning.
TEST_F(AppStateTest, InstallerRunsOnceAndMissingServiceIsShown) {
  AppState& st = state();
  answerWith("get_status", [](const json&) { return std::string(R"({"service_version":27,"tunnel_active":false})"); });
  runTask(st.ensureServiceUpToDate());
  runTask(st.ensureServiceUpToDate());
  EXPECT_EQ(count(takeEvents(), "installer"), 1u);

  IpcEndpoint gone;
  gone.port = unusedLoopbackPort();
  ServiceClient missing(gone);
  st.env().service = &missing;
  Access::virtualId(st) = 9;
  runTask(st.ensureTunnelStarted());
  EXPECT_EQ(st.tunnelState(), TunnelState::serviceNotRunning);
  settle();
  EXPECT_EQ(count(takeEvents(), "installer"), 0u);  // already tried in this run
  i18n::setCurrentLang(AppLang::en);
  EXPECT_EQ(s(st.tunnelStatusLabel()),
            "Setting up the Torvane service — approve the Windows permission prompt if one appears");
  runTask(st.retryTunnel());
  settle();
  EXPECT_EQ(count(takeEvents(), "installer"), 1u);
  st.env().service = client_.get();
}

// Talk jobs: /bin/sh on a private script, the job folder as its one argument, the verdicts.
TEST_F(AppStateTest, TalkJobsAndTheirVerdicts) {
  AppState& st = state();
  const std::string jobDir = dir_.path() + "/job dir; $(touch pwned)";
  struct Case {
    std::string id, command, status, verdict, body;
  };
  const std::string line250(250, 'x');
  const std::vector<Case> cases = {
      {"20261215-1130_00ab", "exit 3", "fail", "실패 (종료코드 3)", "# 결론 (AI 출력)\n\n"},
      {"20261215-1130_00ac", "printf '# head\\n\\n  \\n'", "ok", "완료", "# 결론 (AI 출력)\n# head\n"},
      {"20261215-1130_00ad", "echo \"$1\"; echo oops >&2", "ok", jobDir,
       "# 결론 (AI 출력)\n" + jobDir + "\n\n# stderr\noops\n"},
      {"20261215-1130_00ae", "stat -c %a \"$(dirname \"$0\")\"", "ok", "700", "# 결론 (AI 출력)\n700\n"},
      {"20261215-1130_00af", "echo " + line250, "ok", std::string(200, 'x'), "# 결론 (AI 출력)\n" + line250 + "\n"},
      {"..\\x:y", "true", "blocked", "실행 실패: Exception: not a job id of the talk host: ..\\x:y",
       "# 결론\nException: not a job id of the talk host: ..\\x:y\n"},
  };
  for (const Case& c : cases) {
    answerWith("talk_pending", [c, jobDir](const json&) {
      return json{{"ok", true}, {"job", c.id}, {"job_dir", jobDir}, {"command", c.command}}.dump();
    });
    takeEvents();
    runTask(st.runPendingTalkJob());
    const auto sent = bodiesOf("talk_submit_result");
    ASSERT_EQ(sent.size(), 1u) << c.id;
    EXPECT_EQ(sent[0].value("job", ""), c.id);
    EXPECT_EQ(sent[0].value("status", ""), c.status) << c.id;
    EXPECT_EQ(sent[0].value("verdict", ""), c.verdict) << c.id;
    EXPECT_EQ(sent[0].value("body", ""), c.body) << c.id;
  }
  EXPECT_TRUE(QDir(q(dir_.path() + "/tmp")).isEmpty());  // scripts and folders removed
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// Talk link: a missing project forgets the root and its file.
TEST_F(AppStateTest, TalkRootIsForgottenWhenTheServiceHasNoProject) {
  AppState& st = state();
  runTask(st.registerTalkProject({"claude -p {job}", "dev", "", "proj", "worker", q(dir_.path() + "/talk"), ""}));
  EXPECT_EQ(s(st.talkRoot().value_or("")), dir_.path() + "/talk");
  EXPECT_TRUE(st.talkProject().has_value());
  const std::string file = dir_.path() + "/support/qo_talk_root.txt";
  EXPECT_EQ(read_text(file), dir_.path() + "/talk");
  answerWith("talk_status", [](const json&) { return std::string(R"({"ok":false,"error":"no project"})"); });
  runTask(st.refreshTalk());
  EXPECT_FALSE(st.talkRoot().has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Stop: the service's refusal reaches the caller after the fresh list; an accepted removal and
// a service that is not listening complete normally.
TEST_F(AppStateTest, RemoveShareRefusalReachesTheCaller) {
  AppState& st = state();
  runTask(st.removeShare("/srv/a"));
  answerWith("share_remove", [](const json&) { return std::string(R"({"ok":false,"error":"not shared: /srv/b"})"); });
  takeEvents();
  try {
    runTask(st.removeShare("/srv/b"));
    ADD_FAILURE() << "refusal swallowed";
  } catch (const AppError& e) {
    EXPECT_EQ(s(e.message()), "not shared: /srv/b");
  }
  EXPECT_EQ(bodiesOf("share_list").size(), 1u);
  ipc_.reset();
  runTask(st.removeShare("/srv/c"));
}

// A state destroyed while its share step waits on the service: the step ends without touching
// it (no refresh of the gone state's list follows).
TEST_F(AppStateTest, AShareStepOutlivingTheStateLeavesItAlone) {
  AppState& st = state();
  bool ended = false;
  auto settle = [&ended](QCoro::Task<void> step) -> QCoro::Task<void> {
    try {
      co_await std::move(step);
    } catch (...) {
    }
    ended = true;
  };
  QCoro::Task<void> running = settle(st.registerShare("/srv/a", {}, {}, QStringLiteral("user")));
  st_.reset();
  EXPECT_TRUE(waitWithEvents([&] { return ended; }, 20s));
  EXPECT_EQ(bodiesOf("share_register").size(), 1u);
  EXPECT_TRUE(bodiesOf("share_list").empty());
}

// The session file and the identity vault with an account switch 7 → 9 → 7.
TEST(AppSession, SessionFileAndVault) {
  TempDir dir;
  const QString d = q(dir.path());
  struct Case {
    std::string text;
    bool loads;
    std::optional<std::string> email;
  };
  const std::vector<Case> cases = {
      {R"({"session_token":"","account_id":7,"user_id":3,"role":"owner"})", true, std::nullopt},
      {R"({"session_token":"","account_id":7,"user_id":3,"role":"owner","email":"a@b"})", true, "a@b"},
      {R"({"session_token":"","account_id":"7","user_id":3,"role":"owner"})", false, std::nullopt},
      {R"({"session_token":"","account_id":7,"role":"owner"})", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.path() + "/qo_session.json") << c.text;
    auto loaded = session::loadSession(d);
    ASSERT_EQ(loaded.has_value(), c.loads) << c.text;
    if (loaded) {
      EXPECT_EQ(loaded->email ? std::optional<std::string>(s(*loaded->email)) : std::nullopt, c.email);
    }
  }
  session::saveSession(d, Session{"", 7, 3, "owner", std::nullopt});
  EXPECT_EQ(read_text(dir.path() + "/qo_session.json"),
            R"({"session_token":"","account_id":7,"user_id":3,"role":"owner"})");
  session::clearSession(d);
  EXPECT_FALSE(session::loadSession(d));

  IdentityVault vault(d);
  vault.archive(5);  // no key yet: no folder
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/identities"));
  auto put = [&](const std::string& name, const std::string& text) { std::ofstream(dir.path() + "/" + name) << text; };
  put("qo_identity_key.bin", "key7");
  put("qo_registration.json", R"({"virtual_id":1,"account_id":7})");
  vault.archive(7);
  std::filesystem::remove(dir.path() + "/qo_identity_key.bin");
  std::filesystem::remove(dir.path() + "/qo_registration.json");
  EXPECT_FALSE(vault.restore(9));
  put("qo_identity_key.bin", "key9");
  vault.archive(9);
  EXPECT_TRUE(vault.restore(7));
  EXPECT_EQ(read_text(dir.path() + "/qo_identity_key.bin"), "key7");
  EXPECT_EQ(read_text(dir.path() + "/qo_registration.json"), R"({"virtual_id":1,"account_id":7})");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/identities/7/qo_identity_key.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AppSession, StatusLabelsAndStateTexts) {
  ensureQtApp();
  AppStateEnv env;
  env.log = [](QString) {};
  env.serviceInstance = [] { return QString(); };
  const ServiceClient service;
  CoordinatorClient coord(CoordinatorSettings{});
  AppState st(service, coord, std::move(env));
  struct Case {
    RegistrationState reg;
    TunnelState tun;
    std::optional<QString> err;
    AppLang lang;
    std::string status, tunnel;
  };
  const std::vector<Case> cases = {
      {RegistrationState::idle,
       TunnelState::notStarted,
       {},
       AppLang::en,
       "Not registered",
       "Network adapter not created"},
      {RegistrationState::error, TunnelState::error, {}, AppLang::en, "Error: unknown", "Error: unknown"},
      {RegistrationState::error, TunnelState::error, QStringLiteral("x"), AppLang::ko, "오류: x", "오류: x"},
      {RegistrationState::registered,
       TunnelState::starting,
       {},
       AppLang::ja,
       "接続中...",
       "ネットワークアダプターを作成中..."},
      {RegistrationState::registered, TunnelState::active, {}, AppLang::zhHant, "已連線", "介面卡已啟用 (10.0.0.1)"},
      {RegistrationState::registered,
       TunnelState::serviceNotRunning,
       {},
       AppLang::zhHans,
       "已断开",
       "正在安装 Torvane 服务 — 如出现 Windows 权限提示请批准"},
  };
  for (const Case& c : cases) {
    Access::registration(st) = c.reg;
    Access::tunnelState(st) = c.tun;
    Access::error(st) = c.err;
    Access::tunnelError(st) = c.err;
    Access::tunnelAddress(st) = QStringLiteral("10.0.0.1");
    i18n::setCurrentLang(c.lang);
    EXPECT_EQ(s(st.statusLabel()), c.status);
    EXPECT_EQ(s(st.tunnelStatusLabel()), c.tunnel);
  }
  i18n::setCurrentLang(AppLang::en);
  EXPECT_EQ(s(stateText(TunnelState::serviceNotRunning)), "TunnelState.serviceNotRunning");
  EXPECT_EQ(s(stateText(RegistrationState::registering)), "RegistrationState.registering");
}

// The service's listener inode tells one run from the next.
TEST(AppSession, ListenerInstanceFromTheTcpTable) {
  TempDir dir;
  const std::string table = dir.path() + "/tcp";
  std::ofstream(table)
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      << "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1\n"
      << "   1: 0100007F:45EC 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 222 1\n"
      << "   2: 0100007F:45EC 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 333 1\n";
  EXPECT_EQ(s(ipcListenerInstance(17900, q(table))), "333");
  EXPECT_EQ(s(ipcListenerInstance(17901, q(table))), "");
  EXPECT_EQ(s(ipcListenerInstance(17900, q(dir.path() + "/none"))), "");
}

// The liveness tick: a live peer that drops starts a re-sync; one first seen dropped does not;
// conflicting sources are logged once.
TEST_F(AppStateTest, LivenessTickNoticesDrops) {
  AppState& st = state();
  Access::virtualId(st) = 1;
  std::string peers;
  answerWith("get_status", [&](const json&) {
    std::lock_guard<std::mutex> l(mu_);
    return R"({"tunnel_active":true,"service_version":28,"conflicting_sources":["100.64.0.9"],"peers":)" + peers + "}";
  });
  auto liveness = [&](const std::string& p) {
    {
      std::lock_guard<std::mutex> l(mu_);
      peers = p;
      logs_.clear();
    }
    runTask(st.livenessTick());
    settle();
    std::lock_guard<std::mutex> l(mu_);
    return std::count(logs_.begin(), logs_.end(), "liveness: peer(s) dropped → immediate re-sync");
  };
  EXPECT_EQ(liveness(R"([{"virtual_id":2,"state":"dropped"},{"virtual_id":3,"state":"connected"}])"), 0);
  EXPECT_EQ(st.peerLiveness().size(), 2u);
  EXPECT_EQ(s(st.conflictingSources().join(",")), "100.64.0.9");
  EXPECT_EQ(liveness(R"([{"virtual_id":2,"state":"dropped"},{"virtual_id":3,"state":"dropped"}])"), 1);
  EXPECT_EQ(liveness(R"([{"virtual_id":3,"state":"stale"}])"), 0);
  EXPECT_EQ(liveness(R"([{"virtual_id":3,"state":"dropped"}])"), 1);
  EXPECT_EQ(liveness(R"([{"virtual_id":3,"state":"dropped"}])"), 0);
  EXPECT_EQ(s(st.peerLiveness().at(3).state), "dropped");
}

// Log-out takes the app's room and project folders off the service (the user's own shares and
// received backups stay), keeps them for the account, and that account's sign-in serves again
// those whose folders still exist. Another account's sign-in gets none. No folder is deleted.
TEST_F(AppStateTest, ALogOutParksTheAppFoldersUntilTheirAccountSignsInAgain) {
  AppState& st = state();
  const std::string root = dir_.path() + "/folders";
  for (const char* sub : {"/room", "/user1001@example.test", "/mine", "/gone"})
    std::filesystem::create_directories(root + sub);
  std::mutex mu;
  std::vector<json> served = {
      {{"path", root + "/room"}, {"origin", "app"}},
      {{"path", root + "/user1001@example.test"}, {"origin", "app"}},
      {{"path", root + "/gone"}, {"origin", "app"}},
      {{"path", root + "/mine"}, {"origin", "user"}},
      {{"path", root + "/received"}, {"origin", "app"}, {"received", true}},
  };
  answerWith("share_list", [&](const json&) {
    std::lock_guard<std::mutex> l(mu);
    return json{{"ok", true}, {"shares", served}}.dump();
  });
  answerWith("share_remove", [&](const json& r) {
    std::lock_guard<std::mutex> l(mu);
    std::erase_if(served, [&](const json& s) { return s["path"] == r["path"]; });
    return std::string(R"({"ok":true})");
  });
  answerWith("share_register", [&](const json& r) {
    std::lock_guard<std::mutex> l(mu);
    served.push_back({{"path", r["path"]}, {"origin", r.value("origin", "")}});
    return std::string(R"({"ok":true})");
  });
  auto servedPaths = [&] {
    std::lock_guard<std::mutex> l(mu);
    std::set<std::string> out;
    for (const json& s : served) out.insert(s["path"].get<std::string>());
    return out;
  };
  const QString support = q(dir_.path() + "/support");
  std::vector<QString> lines;
  auto log = [&](const QString& line) { lines.push_back(line); };

  runTask(parkAppShares(st, int64_t{1001}, support, log));
  EXPECT_EQ(servedPaths(), (std::set<std::string>{root + "/mine", root + "/received"}));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/support/qo_parked_shares.json"));
  std::filesystem::remove(root + "/gone");

  struct Step {
    int64_t account;
    std::set<std::string> served;
    std::set<std::string> registered;  // in this step, with origin "app"
  } steps[] = {
      {2002, {root + "/mine", root + "/received"}, {}},
      {1001,
       {root + "/mine", root + "/received", root + "/room", root + "/user1001@example.test"},
       {root + "/room", root + "/user1001@example.test"}},
      // Given back once: a second sign-in finds nothing left to serve.
      {1001, {root + "/mine", root + "/received", root + "/room", root + "/user1001@example.test"}, {}},
  };
  for (const Step& step : steps) {
    takeEvents();
    runTask(unparkAppShares(st, step.account, support, log));
    EXPECT_EQ(servedPaths(), step.served) << step.account;
    std::set<std::string> registered;
    for (const json& b : bodiesOf("share_register")) {
      EXPECT_EQ(b.value("origin", ""), "app");
      registered.insert(b["path"].get<std::string>());
    }
    EXPECT_EQ(registered, step.registered) << step.account;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/support/qo_parked_shares.json"));
  for (const char* sub : {"/room", "/user1001@example.test", "/mine"})
    EXPECT_TRUE(std::filesystem::is_directory(root + sub)) << sub;
}

// A sync step that fails tick after tick leaves one line with its name; once it has gone well,
// its next failure is logged again.
TEST_F(AppStateTest, AFailingSyncStepIsLoggedOnceWithItsName) {
  registerWithPeers();
  answerWith("get_wg_info", [](const json&) { return std::string(R"({"ok":false,"error":"wg down"})"); });
  auto lines = [&](const std::string& step) {
    std::lock_guard<std::mutex> l(mu_);
    return std::count_if(logs_.begin(), logs_.end(),
                         [&](const std::string& line) { return line.rfind(step + " failed: ", 0) == 0; });
  };
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(lines("sync: re-registration"), 1);
  EXPECT_EQ(lines("sync: relay serving"), 1);
  {
    std::lock_guard<std::mutex> l(mu_);
    const auto it = std::find_if(logs_.begin(), logs_.end(), [](const std::string& line) {
      return line.rfind("sync: re-registration failed: ", 0) == 0;
    });
    ASSERT_NE(it, logs_.end());
    EXPECT_NE(it->find("wg down"), std::string::npos) << *it;
  }
  answerWith("get_wg_info", {});
  tick();
  answerWith("get_wg_info", [](const json&) { return std::string(R"({"ok":false,"error":"wg down"})"); });
  tick();
  EXPECT_EQ(lines("sync: re-registration"), 2);
}

// The exit gateway across a disconnect: the switch shows what the service does (off once the
// tunnel is stopped) while the user's choice is kept, and the next tunnel start turns it on
// again; a service that lost it (a restart) gets it back from the tunnel mirror.
TEST_F(AppStateTest, TheExitGatewayFollowsTheServiceAndComesBackAfterAReconnect) {
  AppState& st = state();
  Access::virtualId(st) = 5;
  st.setAccountId(9);
  Access::registration(st) = RegistrationState::registered;
  std::atomic<bool> active = false, gateway = false;  // the service's, answered on its own thread
  answerWith("start_tunnel", [&](const json&) {
    active = true;  // a new data plane: it routes for nobody
    gateway = false;
    return std::string(R"({"ok":true,"address":"100.64.0.5"})");
  });
  answerWith("stop_tunnel", [&](const json&) {
    active = false;
    gateway = false;
    return std::string(R"({"ok":true})");
  });
  answerWith("set_exit_gateway", [&](const json& r) {
    if (!active) return std::string(R"({"ok":false,"error":"tunnel not started"})");
    gateway = r.value("enabled", false);
    return std::string(R"({"ok":true})");
  });
  answerWith("get_status", [&](const json&) {
    return json{{"tunnel_active", active.load()}, {"address", "100.64.0.5"},
                {"service_version", 28},          {"exit_gateway_enabled", gateway.load()},
                {"vpn_consume_vid", nullptr},     {"exit_capability_available", true},
                {"peers", json::array()}}
        .dump();
  });
  runTask(st.connect());
  settle();
  ASSERT_EQ(st.tunnelState(), TunnelState::active);
  runTask(st.setShareAsExitNode(true));
  settle();
  EXPECT_TRUE(st.exitGatewayActive());
  EXPECT_TRUE(gateway);

  runTask(st.disconnect());
  settle();
  EXPECT_EQ(st.tunnelState(), TunnelState::notStarted);
  EXPECT_FALSE(st.exitGatewayActive());  // the service no longer routes
  EXPECT_TRUE(st.shareAsExitNode());     // the user's choice stands

  takeEvents();
  runTask(st.connect());
  settle();
  EXPECT_TRUE(gateway);
  EXPECT_TRUE(st.exitGatewayActive());
  const auto sent = bodiesOf("set_exit_gateway");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].value("enabled", false));

  // The service dropped it (a new run keeping the tunnel): the mirror restores it.
  gateway = false;
  tick();
  EXPECT_TRUE(gateway);
  EXPECT_TRUE(st.exitGatewayActive());

  // Turned off by the user: off in the service, and a reconnect leaves it off.
  runTask(st.setShareAsExitNode(false));
  settle();
  EXPECT_FALSE(gateway);
  runTask(st.disconnect());
  runTask(st.connect());
  settle();
  EXPECT_FALSE(gateway);
  EXPECT_FALSE(st.exitGatewayActive());
}

// A coordination server that lost this device: the tick that finds it missing from the list
// asks again, the refused update is followed by a fresh registration with the same key (a new
// virtual id, saved, the tunnel restarted with it); a server that refuses that too leaves the
// tunnel stopped and the status saying why, in the window's language.
TEST_F(AppStateTest, ARegistrationTheServerLostIsRegisteredAgainOrShownRefused) {
  registerWithPeers();
  AppState& st = *st_;
  const uint64_t before = vid_;
  coord_.control("/test/reset");
  coord_.control("/test/next_vid", {{"vid", 77}});
  tick();  // the device list lacks this device
  EXPECT_EQ(*st.virtualId(), before);
  tick();  // the update is refused: registered again
  ASSERT_TRUE(waitWithEvents([&] { return st.virtualId() == 77u; }, 20s));
  settle();
  EXPECT_EQ(st.registration(), RegistrationState::registered);
  EXPECT_EQ(st.tunnelState(), TunnelState::active);
  EXPECT_FALSE(st.deviceRefused());
  const auto starts = bodiesOf("start_tunnel");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts.back().value("virtual_id", 0), 77);
  std::ifstream saved(dir_.path() + "/support/qo_registration.json");
  const json file = json::parse(saved, nullptr, false);
  EXPECT_EQ(file.value("virtual_id", 0), 77) << file.dump();
  EXPECT_EQ(file.value("account_id", 0), acct_) << file.dump();

  coord_.control("/test/reset");
  coord_.control("/test/script", {{"path", "/v1/register"},
                                  {"status", 403},
                                  {"times", 5},
                                  {"body", R"({"ok":false,"status":"rejected","error":"closed"})"}});
  takeEvents();
  tick();
  tick();
  settle();
  EXPECT_TRUE(st.deviceRefused());
  EXPECT_EQ(st.registration(), RegistrationState::error);
  EXPECT_EQ(st.tunnelState(), TunnelState::notStarted);
  EXPECT_FALSE(st.syncTimersRunning());
  EXPECT_GE(count(takeEvents(), "ipc stop_tunnel"), 1u);
  const std::pair<AppLang, const char*> labels[] = {
      {AppLang::en,
       "Error: The coordination server does not know this device. Tap to register it again, or sign in again."},
      {AppLang::ja,
       "エラー: 調整サーバーはこのデバイスを認識していません。タップして再登録するか、ログインし直してください。"},
      {AppLang::zhHans, "错误: 协调服务器不认识此设备。点按以重新注册，或重新登录。"}};
  for (const auto& [lang, text] : labels) {
    i18n::setCurrentLang(lang);
    EXPECT_EQ(s(st.statusLabel()), text);
  }
  i18n::setCurrentLang(AppLang::en);
}
