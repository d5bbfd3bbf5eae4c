// The whole sign-in road with the built program: the real torvane_service and the coordination
// stand-in in a network namespace of their own, the window offscreen driven by the UI script
// hook, and a browser (BROWSER) that follows the sign-in's redirect and starts the program with
// the return link, which hands it to the running one. It ends at the home shell with the tunnel
// active and the session saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/testing/child_process.h"
#include "common/testing/netns.h"
#include "common/testing/temp_dir.h"
#include "service/tests/support/proc_harness.h"

using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kBuild = TORVANE_BINARY_DIR;
const std::string kCoord = std::string(TORVANE_SOURCE_DIR) + "/standins/coord/coord_standin.py";

TEST(AppSignInProgram, BrowserSignInEndsAtTheHomeShellConnectedWithTheSessionSaved) {
  Netns ns("tvsi");
  TempDir dir;
  const std::string d = dir.path();
  for (const char* sub : {"/bin", "/support", "/data", "/config", "/run", "/pd", "/tls", "/shots"})
    fs::create_directories(d + sub);
  ::chmod((d + "/run").c_str(), 0700);
  fs::copy_file(kBuild + "/app/torvane", d + "/bin/torvane");
  fs::copy_file(kBuild + "/service/torvane_service", d + "/bin/torvane_service");
  fs::copy_file(kBuild + "/quenlet/ffi/libquenlet.so", d + "/bin/libquenlet.so");

  Child coord = Child::start({"python3", kCoord, "--tls-dir", d + "/tls", "--host", "127.0.0.1"}, {}, d + "/coord.txt",
                             &ns);
  ASSERT_TRUE(wait_until([&] { return read_text(d + "/coord.txt").find("listening ") != std::string::npos; }, 20s))
      << read_text(d + "/coord.txt");
  const std::string out = read_text(d + "/coord.txt");
  const std::string url = "https://127.0.0.1:" + std::to_string(std::stoi(out.substr(out.find("listening ") + 10)));
  const std::string ca = d + "/tls/ca.pem";

  Child svc = Child::start({d + "/bin/torvane_service", "--console"},
                           {{"ProgramData", d + "/pd"},
                            {"TORVANE_STUN_SERVERS", ""},
                            {"TORVANE_EXIT_PROBE_TARGET", "127.0.0.1"}},
                           d + "/svc.txt", &ns);
  ASSERT_TRUE(wait_until([&] { return ipc_call(&ns, "{}", 17900, 200ms).has_value(); }, 20s))
      << read_text(d + "/svc.txt");

  // The browser: follows the sign-in page's redirect and opens the return link with the program.
  std::ofstream(d + "/bin/browser") << "#!/bin/sh\n"
                                    << "link=$(curl -sS --cacert '" << ca
                                    << "' -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                                    << "echo \"browser: $link\" >> '" << d << "/browser.txt'\n"
                                    << "exec '" << d << "/bin/torvane' \"$link\"\n";
  ::chmod((d + "/bin/browser").c_str(), 0755);
  std::ofstream(d + "/script") << "wait loginScreen\n"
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
                                  "quit\n";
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
  const std::string why = read_text(d + "/app.txt") + "\nbrowser:\n" + read_text(d + "/browser.txt") + "\nlog:\n" +
                          read_text(d + "/support/qo_client.log");
  ASSERT_TRUE(code) << why;
  EXPECT_EQ(*code, 0) << why;
  EXPECT_NE(read_text(d + "/browser.txt").find("torvane://oauth/done?"), std::string::npos) << why;
  EXPECT_TRUE(fs::exists(d + "/support/qo_session.json")) << why;
  EXPECT_TRUE(fs::exists(d + "/shots/signedin.png"));
  const std::pair<const char*, const char*> shots[] = {{"signedin", "signin_home_connected"},
                                                       {"devices", "home_devices_live"},
                                                       {"landing_off", "landing_live_off"},
                                                       {"landing_on", "landing_live_on"},
                                                       {"chat_app", "chat_app_en"},
                                                       {"shares", "share_app_en"},
                                                       {"backup", "backup_app_en"}};
  for (const auto& [shot, kept] : shots) {
    EXPECT_TRUE(fs::exists(d + "/shots/" + shot + ".png")) << shot;
    if (const char* keep = std::getenv("TORVANE_SHOTS"); keep && *keep && fs::exists(d + "/shots/" + shot + ".png")) {
      fs::create_directories(keep);
      fs::copy_file(d + "/shots/" + shot + ".png", std::string(keep) + "/" + kept + ".png",
                    fs::copy_options::overwrite_existing);
    }
  }

  svc.signal(SIGTERM);
  svc.wait(15s);
  coord.signal(SIGTERM);
  coord.wait(5s);
}

}  // namespace
