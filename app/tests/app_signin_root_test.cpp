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

    coord = Child::start({"python3", kCoord, "--tls-dir", d + "/tls", "--host", "127.0.0.1"}, {}, d + "/coord.txt",
                         &ns);
    // It makes its certificates with openssl first: seconds on a loaded machine.
    ASSERT_TRUE(wait_until([&] { return read_text(d + "/coord.txt").find("listening ") != std::string::npos; }, 120s))
        << "the coordination stand-in was not listening within 120 s\n"
        << read_text(d + "/coord.txt");
    const std::string out = read_text(d + "/coord.txt");
    url = "https://127.0.0.1:" + std::to_string(std::stoi(out.substr(out.find("listening ") + 10)));
    ca = d + "/tls/ca.pem";

    svc = Child::start({d + "/bin/torvane_service", "--console"},
                       {{"ProgramData", d + "/pd"},
                        {"TORVANE_STUN_SERVERS", ""},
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
