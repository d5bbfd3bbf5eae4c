// Another device's shares through the mount as the app makes it, over the real tunnel: two
// devices of one account with their real services in two namespaces (the tests' overlay pair),
// B sharing a folder; on A the app's rclone mounter mounts B's share server. A large file and
// 2,000 files of 64 KiB written through the mount, timed until their bytes are on B's disk, the
// large file read back, `ls -f` of a 10,000-entry folder; beside `rclone copy` and `rclone lsf`
// to the same share server. Run as root: mount_tunnel_bench [MiB of the large file, default 1024]
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/core/overlay_address.h"
#include "app/share/platform/rclone_drive_mounter.h"
#include "app/tests/support/app_test_support.h"
#include "app/tests/support/overlay_pair.h"

using namespace torvane;
using namespace torvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double seconds(const std::function<bool()>& step) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!step()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool sh(const std::string& cmd) { return run_program({"sh", "-c", cmd}) == 0; }

// `n` files of `bytes` bytes under `dir` (or `dir` itself such a file).
bool landed(const std::string& dir, int n, uintmax_t bytes) {
  return waitWithEvents(
      [&] {
        int full = 0;
        std::error_code ec;
        if (fs::is_regular_file(dir, ec)) return n == 1 && fs::file_size(dir, ec) == bytes;
        for (const auto& e : fs::recursive_directory_iterator(dir, ec))
          if (e.is_regular_file(ec) && e.file_size(ec) == bytes) ++full;
        return full == n;
      },
      600s);
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  if (geteuid() != 0) {
    std::fprintf(stderr, "run as root\n");
    return 1;
  }
  ensureQtApp();
  OverlayPair pair;
  if (!pair.ok()) {
    std::fprintf(stderr, "the two devices did not come up: %s\n", pair.why().c_str());
    return 1;
  }
  const std::string ipB = app::overlayAddressFor(pair.b.vid()).toStdString();
  const std::string share = pair.b.dir.path() + "/share", work = pair.a.dir.path();
  fs::create_directories(share + "/many");
  for (int i = 0; i < 10000; ++i) std::ofstream(share + "/many/e" + std::to_string(i));
  if (pair.b.call(nlohmann::json{{"cmd", "share_register"}, {"path", share}}.dump()) !=
      nlohmann::json({{"ok", true}})) {
    std::fprintf(stderr, "B did not share its folder\n");
    return 1;
  }
  fs::create_directories(work + "/src/small");
  sh("head -c " + std::to_string(mib << 20) + " /dev/urandom > " + work + "/src/large.bin");
  for (int i = 0; i < 2000; ++i)
    writeRandomFile(QString::fromStdString(work + "/src/small/f" + std::to_string(i) + ".bin"), 65536);

  EnterNetns inside(*pair.a.ns);
  if (!inside.ok() || !pair.a.pings(ipB, false)) {
    std::fprintf(stderr, "A does not reach B over the tunnel\n");
    return 1;
  }
  app::RcloneMounterEnv env;
  env.baseFolder = QString::fromStdString(work + "/mnt");
  env.cacheBase = QString::fromStdString(work + "/cache");
  env.commandMs = 180000;
  app::RcloneDriveMounter m(env);
  const QString host = QString::fromStdString(ipB);
  auto mount = [&] {
    if (const auto err = runTask(m.mount(host, QStringLiteral("B")))) {
      std::fprintf(stderr, "mount failed: %s\n", qPrintable(*err));
      return std::string();
    }
    return runTask(m.mounts()).at(0).folder.toStdString();
  };
  // Unmounted once every written file is sent, with an empty cache for the next mount.
  auto unmount = [&] {
    runTask(m.unmount(host));
    fs::remove_all(work + "/cache");
  };
  std::string root = mount();
  if (root.empty()) return 1;
  const double mLarge = seconds([&] {
    return sh("cp " + work + "/src/large.bin '" + root + "/share/m.bin'") &&
           landed(share + "/m.bin", 1, static_cast<uintmax_t>(mib) << 20);
  });
  const double mSmall = seconds([&] {
    return sh("cp -r " + work + "/src/small '" + root + "/share/msmall'") && landed(share + "/msmall", 2000, 65536);
  });
  unmount();
  root = mount();
  if (root.empty()) return 1;
  const double mRead = seconds([&] { return sh("cat '" + root + "/share/m.bin' > /dev/null"); });
  const double mList = seconds([&] { return sh("ls -f '" + root + "/share/many' > /dev/null"); });
  unmount();
  const bool same = sh("cmp -s " + work + "/src/large.bin " + share + "/m.bin");

  const std::string dav = "rclone --config /dev/null --webdav-url http://" + ipB + ":9800/ ";
  const double cLarge = seconds([&] { return sh(dav + "copyto " + work + "/src/large.bin :webdav:share/c.bin"); });
  const double cSmall = seconds([&] { return sh(dav + "copy " + work + "/src/small :webdav:share/csmall"); });
  const double lsf = seconds([&] { return sh(dav + "lsf :webdav:share/many > /dev/null"); });

  std::printf("over the tunnel, one run%s\n", same ? "" : " (the large file differs on B's disk)");
  std::printf("%-28s %10s %10s %16s\n", "case", "mount s", "rclone s", "rclone/mount");
  std::printf("%-28s %10.2f %10.2f %16.2f\n", ("write " + std::to_string(mib) + " MiB file").c_str(), mLarge, cLarge,
              cLarge / mLarge);
  std::printf("%-28s %10.2f %10.2f %16.2f\n", "write 2000 x 64 KiB", mSmall, cSmall, cSmall / mSmall);
  std::printf("%-28s %10.2f %10s\n", ("read " + std::to_string(mib) + " MiB file").c_str(), mRead, "-");
  std::printf("%-28s %10.2f %10.2f %16.2f\n", "ls -f of 10,000 entries", mList, lsf, lsf / mList);
  return same ? 0 : 1;
}
