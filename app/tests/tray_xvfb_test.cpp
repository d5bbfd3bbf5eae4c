// The tray icon in a real system tray: Xvfb with trayer, the tray controller over
// QSystemTrayIcon (tray_probe); the icon is embedded in the tray and a left click on it asks
// for the main window.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QString>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/testing/checkout.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "support/app_test_support.h"

using namespace torvane::testing;
using namespace std::chrono_literals;

namespace {

class TrayXvfbTest : public ::testing::Test {
 protected:
  ~TrayXvfbTest() override { stopChildren({&probe_, &trayer_, &xvfb_}); }
  // A display number nobody uses, the `skip`th free one from this process's own start.
  static std::string freeDisplay(int skip) {
    for (int n = 100 + getpid() % 400;; ++n)
      if (!std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") &&
          !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) && skip-- == 0)
        return ":" + std::to_string(n);
  }
  // Xvfb on a display of its own: another run may take the same free number between the look
  // and the start, so the server counts as up only when the display's lock names its pid, and
  // the next free number is tried when it ends instead.
  bool startXvfb(const std::string& log) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      display_ = freeDisplay(attempt);
      xvfb_ = Child::start({"Xvfb", display_, "-screen", "0", "800x600x24", "-nolisten", "tcp"}, {}, log);
      const std::string lock = "/tmp/.X" + display_.substr(1) + "-lock";
      bool ended = false;
      const bool up = waitWithEvents(
          [&] {
            if (xvfb_.wait(0ms)) return ended = true;
            const std::string text = read_text(lock);
            const size_t digit = text.find_first_not_of(' ');
            return digit != std::string::npos && std::atoi(text.c_str() + digit) == xvfb_.pid() && x({"xdpyinfo"}) == 0;
          },
          60s);
      if (up && !ended) return true;
      xvfb_ = Child();
      if (!ended) return false;
    }
    return false;
  }
  int x(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::vector<std::string> a = {"env", "DISPLAY=" + display_};
    a.insert(a.end(), argv.begin(), argv.end());
    return run_program(a, out);
  }

  TempDir dir_;
  std::string display_;
  Child xvfb_, trayer_, probe_;
};

TEST_F(TrayXvfbTest, IconSitsInTheTrayAndALeftClickShowsTheWindow) {
  const std::string d = dir_.path();
  ASSERT_TRUE(startXvfb(d + "/xvfb.txt")) << "Xvfb did not come up on a display of its own within 60 s\n"
                                          << read_text(d + "/xvfb.txt");
  // A busy server may refuse trayer's first connection ("cannot open display"): it is started
  // again while its panel has not shown.
  const auto startTrayer = [&] {
    return Child::start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
                         "--height", "32"},
                        {{"DISPLAY", display_}}, d + "/trayer.txt");
  };
  trayer_ = startTrayer();
  ASSERT_TRUE(waitWithEvents(
      [&] {
        if (trayer_.wait(0ms)) trayer_ = startTrayer();
        std::string tree;
        x({"xwininfo", "-root", "-tree"}, &tree);
        return tree.find("\"panel\"") != std::string::npos;
      },
      60s))
      << "trayer's panel did not show within 60 s\n"
      << read_text(d + "/trayer.txt");
  std::filesystem::create_directories(d + "/run");
  std::filesystem::permissions(d + "/run", std::filesystem::perms::owner_all);
  probe_ = Child::start({torvane::testkit::binary_dir() + "/app/tray_probe"},
                        {{"DISPLAY", display_},
                         {"QT_QPA_PLATFORM", "xcb"},
                         {"TORVANE_SUPPORT_DIR", d + "/support"},
                         {"XDG_RUNTIME_DIR", d + "/run"},
                         {"HOME", d}},
                        d + "/probe.txt");
  // The icon: a window of the program's class inside trayer's panel.
  const QRegularExpression icon(
      QStringLiteral("\\(\"tray_probe\" \"Torvane\"\\)\\s+(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"));
  QRegularExpressionMatch m;
  ASSERT_TRUE(waitWithEvents(
      [&] {
        std::string tree;
        x({"xwininfo", "-root", "-tree"}, &tree);
        m = icon.match(QString::fromStdString(tree));
        return m.hasMatch() && m.captured(1).toInt() > 1;
      },
      60s))
      << read_text(d + "/probe.txt");
  EXPECT_NE(read_text(d + "/probe.txt").find("tray available"), std::string::npos);
  // The tray may still be laying the icon out: click where it is now, again each second, until the
  // probe has heard the click.
  auto lastClick = std::chrono::steady_clock::now() - 1h;
  EXPECT_TRUE(waitWithEvents(
      [&] {
        if (read_text(d + "/probe.txt").find("show\n") != std::string::npos) return true;
        if (std::chrono::steady_clock::now() - lastClick < 1s) return false;
        lastClick = std::chrono::steady_clock::now();
        std::string tree;
        x({"xwininfo", "-root", "-tree"}, &tree);
        m = icon.match(QString::fromStdString(tree));
        if (!m.hasMatch()) return false;
        const int cx = m.captured(3).toInt() + m.captured(1).toInt() / 2;
        const int cy = m.captured(4).toInt() + m.captured(2).toInt() / 2;
        x({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "1"});
        return false;
      },
      60s))
      << read_text(d + "/probe.txt");
}

// The menu's pictures, to compare with the menu tables (TORVANE_SHOTS).
TEST_F(TrayXvfbTest, MenuScreenshots) {
  const char* shots = std::getenv("TORVANE_SHOTS");
  const std::string dir = shots && *shots ? shots : dir_.path() + "/shots";
  std::string out;
  ASSERT_EQ(run_program({"env", "QT_QPA_PLATFORM=offscreen", "HOME=" + dir_.path(),
                         torvane::testkit::binary_dir() + "/app/tray_probe", "--shots", dir},
                        &out),
            0)
      << out;
  for (const char* lang : {"ko", "en", "zhHans", "zhHant", "ja"})
    for (const char* state : {"signedin", "signedout"})
      EXPECT_GT(std::filesystem::file_size(dir + "/tray_" + state + "_" + lang + ".png"), 1000u) << state << lang;
  EXPECT_GT(std::filesystem::file_size(dir + "/tray_icons.png"), 1000u);
}

}  // namespace
