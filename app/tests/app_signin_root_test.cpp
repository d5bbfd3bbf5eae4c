// The whole sign-in road with the built program: the real torvane_service and the coordination
// stand-in in a network namespace of their own, the window offscreen driven by the UI script
// hook, and a browser (BROWSER) that follows the sign-in's redirect and starts the program with
// the return link, which hands it to the running one. It ends at the home shell with the tunnel
// active and the session saved; the same road in English and Japanese shows no Korean text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QImage>
#include <QString>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "common/testing/checkout.h"
#include "common/testing/child_process.h"
#include "common/testing/netns.h"
#include "common/testing/temp_dir.h"
#include "service/tests/support/proc_harness.h"

using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kBuild = torvane::testkit::binary_dir();
const std::string kCoord = torvane::testkit::source_dir() + "/standins/coord/coord_standin.py";

// The built programs in a namespace of their own: the coordination stand-in, the service, and a
// browser (BROWSER) that follows the sign-in's redirect and starts the program with the return
// link, which hands it to the running one.
struct SignInRig {
  Netns ns;
  TempDir dir;
  const std::string d = dir.path();
  std::string url;
  std::string ca;
  Child coord;
  Child svc;

  bool keepState = false;

  explicit SignInRig(const char* tag) : ns(tag) {}
  ~SignInRig() {
    svc.signal(SIGTERM);
    svc.wait(15s);
    coord.signal(SIGTERM);
    coord.wait(5s);
  }

  void start() {
    for (const char* sub : {"/bin", "/support", "/data", "/config", "/run", "/pd", "/tls", "/shots"})
      fs::create_directories(d + sub);
    ::chmod((d + "/run").c_str(), 0700);
    fs::copy_file(kBuild + "/app/torvane", d + "/bin/torvane");
    fs::copy_file(kBuild + "/service/torvane_service", d + "/bin/torvane_service");
    fs::copy_file(kBuild + "/quenlet/ffi/libquenlet.so", d + "/bin/libquenlet.so");

    ASSERT_NO_FATAL_FAILURE(startCoord());

    svc = Child::start({d + "/bin/torvane_service", "--console"},
                       {{"ProgramData", d + "/pd"},
                        {"TORVANE_STUN_SERVERS", ""},
                        {"TORVANE_PORT_MAPPING", "off"},
                        {"TORVANE_EXIT_PROBE_TARGET", "127.0.0.1"}},
                       d + "/svc.txt", &ns);
    ASSERT_TRUE(wait_until([&] { return ipc_call(&ns, "{}", 17900, 200ms).has_value(); }, 120s))
        << "the service took no IPC call within 120 s\n"
        << read_text(d + "/svc.txt");

    // The browser: follows the sign-in page's redirect and opens the return link with the program.
    std::ofstream(d + "/bin/browser") << "#!/bin/sh\n"
                                      << "link=$(curl -sS --cacert '" << ca
                                      << "' -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                                      << "echo \"browser: $link\" >> '" << d << "/browser.txt'\n"
                                      << "exec '" << d << "/bin/torvane' \"$link\"\n";
    ::chmod((d + "/bin/browser").c_str(), 0755);
  }

  // The stand-in, keeping its state under coord-state/ when `keepState` is set.
  void startCoord() {
    std::vector<std::string> argv = {"python3", kCoord, "--tls-dir", d + "/tls", "--host", "127.0.0.1"};
    if (keepState) argv.insert(argv.end(), {"--state-dir", d + "/coord-state"});
    fs::remove(d + "/coord.txt");
    coord = Child::start(argv, {}, d + "/coord.txt", &ns);
    // It makes its certificates with openssl first: seconds on a loaded machine.
    ASSERT_TRUE(wait_until([&] { return read_text(d + "/coord.txt").find("listening ") != std::string::npos; }, 120s))
        << "the coordination stand-in was not listening within 120 s\n"
        << read_text(d + "/coord.txt");
    const std::string out = read_text(d + "/coord.txt");
    url = "https://127.0.0.1:" + std::to_string(std::stoi(out.substr(out.find("listening ") + 10)));
    ca = d + "/tls/ca.pem";
  }

  // The stand-in ended and started again, with what it kept (or, `forget`, nothing).
  void restartCoord(bool forget) {
    coord.signal(SIGTERM);
    ASSERT_TRUE(coord.wait(30s));
    if (forget) fs::remove_all(d + "/coord-state");
    ASSERT_NO_FATAL_FAILURE(startCoord());
  }

  // A /test/ route of the stand-in with a JSON body; its answer.
  std::string control(const std::string& route, const std::string& body) {
    std::ofstream(d + "/control.json") << body;
    std::string out;
    run_program({"ip", "netns", "exec", ns.name(), "curl", "-sS", "--cacert", ca, "-X", "POST", "--data-binary",
                 "@" + d + "/control.json", url + route},
                &out);
    return out;
  }

  // Runs the program with `script` as its UI script until it quits (at most 300 s); `why` gets
  // what it printed, the browser's lines and the app log.
  std::optional<int> runApp(const std::string& script, std::string& why) {
    std::ofstream(d + "/script") << script;
    Child app = Child::start({d + "/bin/torvane"},
                             {{"QT_QPA_PLATFORM", "offscreen"},
                              {"HOME", d},
                              {"TORVANE_SUPPORT_DIR", d + "/support"},
                              {"XDG_DATA_HOME", d + "/data"},
                              {"XDG_CONFIG_HOME", d + "/config"},
                              {"XDG_RUNTIME_DIR", d + "/run"},
                              {"XDG_CURRENT_DESKTOP", ""},
                              {"DISPLAY", ""},
                              {"BROWSER", d + "/bin/browser"},
                              {"TORVANE_COORD_URL", url},
                              {"TORVANE_COORD_CA", ca},
                              {"TORVANE_QUENLET_LIB", d + "/bin/libquenlet.so"},
                              {"TORVANE_STUN_SERVERS", ""},
                              {"TORVANE_EXIT_PROBE_TARGET", "127.0.0.1"},
                              {"TORVANE_UI_SCRIPT", d + "/script"},
                              {"TORVANE_SHOTS", d + "/shots"}},
                             d + "/app.txt", &ns);
    const auto code = app.wait(300s);
    why = read_text(d + "/app.txt") + "\nbrowser:\n" + read_text(d + "/browser.txt") + "\nlog:\n" +
          read_text(d + "/support/qo_client.log");
    return code;
  }

  // Copies a shot into $TORVANE_SHOTS under the name `kept`, when that is set.
  void keepShot(const std::string& shot, const std::string& kept) const {
    const char* keep = std::getenv("TORVANE_SHOTS");
    if (!keep || !*keep || !fs::exists(d + "/shots/" + shot + ".png")) return;
    fs::create_directories(keep);
    fs::copy_file(d + "/shots/" + shot + ".png", std::string(keep) + "/" + kept + ".png",
                  fs::copy_options::overwrite_existing);
  }
};

TEST(AppSignInProgram, BrowserSignInEndsAtTheHomeShellConnectedWithTheSessionSaved) {
  SignInRig rig("tvsi");
  ASSERT_NO_FATAL_FAILURE(rig.start());
  const std::string& d = rig.d;
  auto& ns = rig.ns;
  const std::string script =
      "wait loginScreen\n"
      "click loginProvider0\n"
      "wait homeShell\n"
      "connected\n"
      "shot signedin\n"
      // The home shell in the built program: the devices section,
      // then one tap on the landing's logo disconnects and one more
      // connects again through the real service.
      "click rail_devices\n"
      "wait devicesSection\n"
      "shot devices\n"
      "click rail_connect\n"
      "click landingLogo\n"
      "disconnected\n"
      "wait landingLogo\n"
      "shot landing_off\n"
      "click landingLogo\n"
      "connected\n"
      "shot landing_on\n"
      "click rail_myAi\n"
      "click blankNew\n"
      "wait composerInput\n"
      "shot chat_app\n"
      "click rail_cloud\n"
      "wait shareSection\n"
      "shot shares\n"
      "click rail_backup\n"
      "wait backupSection\n"
      "shot backup\n"
      // Settings: a theme card re-themes the whole window at
      // once; Log out ends at the sign-in screen, disconnected.
      "click rail_settings\n"
      "wait settingsSection\n"
      "shot settings\n"
      "click themeCard0\n"
      "shot settings_dark\n"
      "wait settingsSection\n"
      "shot settings_dark2\n"
      "click settingsLogOut\n"
      "wait loginScreen\n"
      "disconnected\n"
      "shot logged_out\n"
      "quit\n";
  std::string why;
  const auto code = rig.runApp(script, why);
  ASSERT_TRUE(code) << why;
  EXPECT_EQ(*code, 0) << why;
  EXPECT_NE(read_text(d + "/browser.txt").find("torvane://oauth/done?"), std::string::npos) << why;
  // Signed in with the session saved, then logged out from the settings: the session file is
  // gone, the theme choice kept and the service's tunnel stopped.
  EXPECT_FALSE(fs::exists(d + "/support/qo_session.json")) << why;
  EXPECT_NE(read_text(d + "/support/ui_theme_prefs.json").find("dark"), std::string::npos) << why;
  const auto status = ipc_call(&ns, R"({"cmd":"get_status"})", 17900, 2s);
  ASSERT_TRUE(status) << why;
  EXPECT_NE(status->find("\"tunnel_active\":false"), std::string::npos) << *status;
  EXPECT_TRUE(fs::exists(d + "/shots/signedin.png"));
  {
    // The rail and the section both change with the palette.
    const QImage light(QString::fromStdString(d + "/shots/settings.png"));
    const QImage dark(QString::fromStdString(d + "/shots/settings_dark.png"));
    ASSERT_FALSE(light.isNull());
    ASSERT_EQ(light.size(), dark.size());
    EXPECT_NE(light.pixel(20, light.height() - 40), dark.pixel(20, dark.height() - 40));
    EXPECT_NE(light.pixel(light.width() - 30, light.height() - 30), dark.pixel(dark.width() - 30, dark.height() - 30));
  }
  const std::pair<const char*, const char*> shots[] = {{"signedin", "signin_home_connected"},
                                                       {"devices", "home_devices_live"},
                                                       {"landing_off", "landing_live_off"},
                                                       {"landing_on", "landing_live_on"},
                                                       {"chat_app", "chat_app_en"},
                                                       {"shares", "share_app_en"},
                                                       {"backup", "backup_app_en"},
                                                       {"settings", "settings_app_en"},
                                                       {"settings_dark", "settings_app_dark_en"},
                                                       {"logged_out", "settings_logged_out_en"}};
  for (const auto& [shot, kept] : shots) {
    EXPECT_TRUE(fs::exists(d + "/shots/" + shot + ".png")) << shot;
    rig.keepShot(shot, kept);
  }
}

// The stand-in's account of `vid` in its /test/state answer, or -1.
long long accountOf(const std::string& state, long long vid) {
  const auto j = nlohmann::json::parse(state, nullptr, false);
  if (!j.is_object() || !j.contains("devices") || !j["devices"].contains(std::to_string(vid))) return -1;
  return j["devices"][std::to_string(vid)].value("account_id", -1LL);
}

long long savedVid(const std::string& d) {
  const auto j = nlohmann::json::parse(read_text(d + "/support/qo_registration.json"), nullptr, false);
  return j.is_object() ? j.value("virtual_id", -1LL) : -1;
}

// A restart of the app finds the device the stand-in kept (its stand-in restarted too) and is
// connected with its peer; a stand-in that lost the device gets it registered again with the
// saved key; one that refuses it leaves the window saying so, in its language, with no tunnel.
TEST(AppSignInProgram, ARestartIsConnectedOnlyWithARegistrationTheServerKnows) {
  SignInRig rig("tvre");
  rig.keepState = true;
  ASSERT_NO_FATAL_FAILURE(rig.start());
  const std::string& d = rig.d;
  std::string why;
  auto code = rig.runApp("wait loginScreen\nclick loginProvider0\nwait homeShell\nconnected\npeers 0\nquit\n", why);
  ASSERT_TRUE(code) << why;
  ASSERT_EQ(*code, 0) << why;
  const long long vid = savedVid(d);
  ASSERT_GT(vid, 0) << why;
  const long long account = accountOf(rig.control("/test/state", "{}"), vid);
  ASSERT_GT(account, 0);
  // Another device of the account, on a loopback endpoint.
  const std::string added = rig.control(
      "/test/device", "{\"account_id\": " + std::to_string(account) + ", \"wg_public_key\": \"" + std::string(64, 'a') +
                          "\", \"candidates\": [{\"addr_type\": 0, \"port\": 9, \"addr\": [127, 0, 0, 1]}], "
                          "\"device_name\": \"other\"}");
  ASSERT_NE(added.find("\"ok\": true"), std::string::npos) << added;
  const long long otherVid = nlohmann::json::parse(added, nullptr, false).value("virtual_id", -1LL);

  const std::string refused = R"({"path": "/v1/register", "times": 1000, "status": 403,)"
                              R"( "body": "{\"ok\": false, \"status\": \"rejected\", \"error\": \"closed\"}"})";
  const std::string refusedEnd =
      "\ndisconnected\nclick rail_devices\nwait devicesSection\nshot restart_refused_{lang}\nclick rail_connect\n"
      "wait landingLogo\nshot restart_refused_landing_{lang}\nquit\n";
  struct Case {
    const char* name;
    const char* lang;
    bool forget;  // the stand-in restarts without its state
    bool refuse;  // and refuses every registration
    std::string script;
  } cases[] = {
      {"kept", "en", false, false,
       "wait homeShell\nconnected\npeers 1\nstatus Connected\nclick rail_devices\nwait devicesSection\n"
       "shot restart_kept\nquit\n"},
      {"lost", "en", true, false,
       "wait homeShell\nconnected\nstatus Connected\nclick rail_devices\nwait devicesSection\n"
       "shot restart_lost\nquit\n"},
      {"refused", "en", true, true,
       "wait homeShell\nstatus Error: The coordination server does not know this device. Tap to register it again, "
       "or sign in again." +
           refusedEnd},
      {"refused_ja", "ja", true, true,
       "wait homeShell\nstatus エラー: 調整サーバーはこのデバイスを認識していません。タップして再登録するか、"
       "ログインし直してください。\nnohangul" +
           refusedEnd},
      {"refused_zh", "zh", true, true,
       "wait homeShell\nstatus 错误: 协调服务器不认识此设备。点按以重新注册，或重新登录。\nnohangul" + refusedEnd},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t at; (at = c.script.find("{lang}")) != std::string::npos;) c.script.replace(at, 6, c.lang);
    std::ofstream(d + "/support/locale_prefs.json") << "{\"locale\":\"" << c.lang << "\"}";
    ASSERT_NO_FATAL_FAILURE(rig.restartCoord(c.forget));
    // Numbers of its own: a device registered again is told apart from the saved one.
    if (c.forget) rig.control("/test/next_vid", "{\"vid\": " + std::to_string(vid + 40) + "}");
    if (c.refuse) rig.control("/test/script", refused);
    fs::remove(d + "/support/qo_client.log");
    code = rig.runApp(c.script, why);
    ASSERT_TRUE(code) << why;
    EXPECT_EQ(*code, 0) << why;
    const std::string log = read_text(d + "/support/qo_client.log");
    const std::string state = rig.control("/test/state", "{}");
    const long long now = savedVid(d);
    if (c.refuse) {
      EXPECT_NE(log.find("refused again"), std::string::npos) << log;
      EXPECT_EQ(log.find("start_tunnel ok"), std::string::npos) << log;
      const auto status = ipc_call(&rig.ns, R"({"cmd":"get_status"})", 17900, 2s);
      ASSERT_TRUE(status);
      EXPECT_NE(status->find("\"tunnel_active\":false"), std::string::npos) << *status;
      continue;
    }
    // The device the app has saved is one the stand-in knows in the account.
    EXPECT_EQ(accountOf(state, now), account) << state;
    if (!c.forget) {
      EXPECT_EQ(now, vid);
      // The other device is the tunnel's peer (the service keeps the tunnel after the app).
      const std::string peer = "\"virtual_id\":" + std::to_string(otherVid);
      std::optional<std::string> status;
      EXPECT_TRUE(wait_until(
          [&] {
            status = ipc_call(&rig.ns, R"({"cmd":"get_status"})", 17900, 2s);
            return status && status->find(peer) != std::string::npos;
          },
          60s))
          << status.value_or("no status") << "\n"
          << log;
    } else {
      EXPECT_EQ(now, vid + 40) << state;
      EXPECT_NE(log.find("registering it again with its key"), std::string::npos) << log;
    }
  }
  for (const char* shot :
       {"restart_kept", "restart_lost", "restart_refused_en", "restart_refused_landing_en", "restart_refused_ja",
        "restart_refused_landing_ja", "restart_refused_zh", "restart_refused_landing_zh"}) {
    EXPECT_TRUE(fs::exists(d + "/shots/" + shot + ".png")) << shot;
    rig.keepShot(shot, shot);
  }
}

// The VPN gate switch across a disconnect, through the built program and the real service: on,
// off once the tunnel is stopped (the service no longer routes), on again after the reconnect
// without a touch, as the user chose; in English, Japanese and Chinese.
TEST(AppSignInProgram, TheGateSwitchShowsTheServiceAndComesBackAfterAReconnect) {
  for (const char* lang : {"en", "ja", "zh"}) {
    SCOPED_TRACE(lang);
    SignInRig rig("tvgate");
    ASSERT_NO_FATAL_FAILURE(rig.start());
    const std::string& d = rig.d;
    const std::string l = lang;
    std::ofstream(d + "/support/locale_prefs.json") << "{\"locale\":\"" << lang << "\"}";
    const std::string script =
        "wait loginScreen\nclick loginProvider0\nwait homeShell\nconnected\n"
        "click rail_devices\nwait devicesSection\nshot gate_off\nclick gateSwitch\nchecked gateSwitch true\nshot gate_on\n"
        "click rail_connect\nclick landingLogo\ndisconnected\n"
        "click rail_devices\nwait devicesSection\nchecked gateSwitch false\nshot gate_disconnected\n"
        "click rail_connect\nclick landingLogo\nconnected\n"
        "click rail_devices\nwait devicesSection\nchecked gateSwitch true\nshot gate_reconnected\nquit\n";
    std::string why;
    const auto code = rig.runApp(script, why);
    ASSERT_TRUE(code) << why;
    EXPECT_EQ(*code, 0) << why;
    // The service routes for others again (it keeps the tunnel after the app).
    const auto status = ipc_call(&rig.ns, R"({"cmd":"get_status"})", 17900, 2s);
    ASSERT_TRUE(status) << why;
    EXPECT_NE(status->find("\"exit_gateway_enabled\":true"), std::string::npos) << *status;
    for (const char* shot : {"gate_off", "gate_on", "gate_disconnected", "gate_reconnected"}) {
      EXPECT_TRUE(fs::exists(d + "/shots/" + shot + ".png")) << shot;
      rig.keepShot(shot, std::string(shot) + "_" + l);
    }
  }
}

// The window in a language other than Korean shows no Korean text anywhere a new user goes:
// sign-in, the nine guide chats, a new project whose AI is not installed (the set-up notice),
// backup and settings. The UI script fails on the first screen that shows Hangul and names it.
TEST(AppSignInProgram, AWindowInEnglishOrJapaneseShowsNoKoreanText) {
  for (const char* lang : {"en", "ja"}) {
    SCOPED_TRACE(lang);
    SignInRig rig("tvlang");
    ASSERT_NO_FATAL_FAILURE(rig.start());
    const std::string& d = rig.d;
    std::ofstream(d + "/support/locale_prefs.json") << "{\"locale\":\"" << lang << "\"}";
    const std::string l = lang;
    std::string script =
        "wait loginScreen\n"
        "nohangul\n"
        "shot signin\n"
        "click loginProvider0\n"
        "wait homeShell\n"
        "connected\n"
        "click rail_myAi\n";
    // Every guide chat, opened from the list.
    for (const char* guide :
         {"guide_1_start", "guide_2_ai_setup", "guide_3_ai_chat", "guide_4_pelsune", "guide_5_vezivodu",
          "guide_6_backup", "guide_7_vpn", "guide_8_remote", "guide_9_remote_pairs"})
      script += std::string("click row_") + guide + "\nwait messageList\nnohangul\n";
    script +=
        "shot guides\n"
        // A new project; its AI engine is not installed here, so the first message gets the
        // set-up notice with its two buttons.
        "click rail_projects\n"
        "click sidebarAdd\n"
        "click menuNewProject\n"
        "type newRoomName Alpha\n"
        "enter\n"
        "wait composerInput\n"
        "type composerInput hello\n"
        "click rightButton\n"
        "wait setupBanner\n"
        "nohangul\n"
        "shot room\n"
        "click rail_backup\n"
        "wait backupSection\n"
        "nohangul\n"
        "shot backup\n"
        "click rail_settings\n"
        "wait settingsSection\n"
        "nohangul\n"
        "shot settings\n"
        "quit\n";
    std::string why;
    const auto code = rig.runApp(script, why);
    ASSERT_TRUE(code) << why;
    EXPECT_EQ(*code, 0) << why;
    for (const char* shot : {"signin", "guides", "room", "backup", "settings"}) {
      EXPECT_TRUE(fs::exists(d + "/shots/" + shot + ".png")) << shot;
      rig.keepShot(shot, std::string("lang_") + l + "_" + shot);
    }
  }
}

}  // namespace
