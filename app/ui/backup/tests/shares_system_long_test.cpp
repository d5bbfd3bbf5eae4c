// The shares and backup sections' controllers against real services. Two devices over the real
// tunnel (support/overlay_pair): B shares two folders; on A the mount list finds them, Connect
// mounts B's share server with rclone, files read and written through the mount match B's disk,
// also when Disconnect follows at once; the backup section picks B's share from the network and
// backs a tree up into it. The shares section registers, refuses and stops folders, sets their
// access, and attaches a NAS folder served by smbd.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "common/testing/checkout.h"
#include "app/core/app_state.h"
#include "app/core/overlay_address.h"
#include "app/core/service_client.h"
#include "app/share/backup_engine.h"
#include "app/share/folder_acl.h"
#include "app/share/folder_acl_push.h"
#include "app/share/net_drive.h"
#include "app/share/room_shares.h"
#include "app/share/platform/rclone_drive_mounter.h"
#include "app/tests/support/app_state_access.h"
#include "app/tests/support/app_test_support.h"
#include "app/tests/support/overlay_pair.h"
#include "app/ui/backup/backup_controller.h"
#include "app/ui/backup/backup_query.h"
#include "app/ui/backup/backup_target_scan.h"
#include "app/ui/shares/mount_list_controller.h"
#include "app/ui/shares/share_section_controller.h"

using namespace torvane::app;
using namespace torvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

QByteArray sha(const QString& path) { return fileSha256(path); }

void writeRandom(const QString& path, qint64 bytes) { ASSERT_TRUE(writeRandomFile(path, bytes)) << path.toStdString(); }

// Every file under `root` by its path below it, with its digest.
std::map<QString, QByteArray> tree(const QString& root) {
  std::map<QString, QByteArray> out;
  QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString p = it.next();
    out[QDir(root).relativeFilePath(p)] = sha(p);
  }
  return out;
}

QString cardStatus(const ui::MountListController& c, const QString& key) {
  for (const QVariant& v : c.cards()->rows()) {
    const QVariantMap m = v.toMap();
    if (m.value(QStringLiteral("key")).toString() == key) return m.value(QStringLiteral("status")).toString();
  }
  return {};
}

QVariantMap card(const ui::MountListController& c, const QString& key) {
  for (const QVariant& v : c.cards()->rows())
    if (v.toMap().value(QStringLiteral("key")).toString() == key) return v.toMap();
  return {};
}

}  // namespace

TEST(TwoDevices, MountAndBackupOverTheTunnel) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs root, /dev/net/tun and FUSE";
  ensureQtApp();
  OverlayPair pair;
  ASSERT_TRUE(pair.ok()) << pair.why();
  OverlayDevice &a = pair.a, &b = pair.b;
  const QString ipA = overlayAddressFor(a.vid()), ipB = overlayAddressFor(b.vid());
  ASSERT_TRUE(a.pings(ipB.toStdString(), false)) << a.serviceLog();

  // B shares two folders, one named in Korean with a space.
  const QString bDir = QString::fromStdString(b.dir.path());
  const QString photos = bDir + QStringLiteral("/Photos"), minutes = bDir + QString::fromUtf8("/회의 자료");
  ASSERT_TRUE(QDir().mkpath(photos + QStringLiteral("/many")) && QDir().mkpath(minutes));
  writeRandom(photos + QStringLiteral("/big.bin"), 200 << 20);
  for (int i = 0; i < 500; ++i) writeRandom(photos + QStringLiteral("/many/s%1.bin").arg(i), 1000 + i * 37);
  for (const QString& p : {photos, minutes})
    ASSERT_EQ(b.call(json{{"cmd", "share_register"}, {"path", p.toStdString()}}.dump()), json({{"ok", true}}))
        << b.serviceLog();

  EnterNetns inside(*a.ns);
  ASSERT_TRUE(inside.ok());
  const ServiceClient client;
  AppStateEnv env;
  env.service = &client;
  const QString support = QString::fromStdString(a.dir.path()) + QStringLiteral("/test-support");
  QDir().mkpath(support);
  env.supportDir = [support] { return std::optional<QString>(support); };
  CoordinatorClient coord(CoordinatorSettings{});
  AppState state(client, coord, std::move(env));
  RemoteDevice devB;
  devB.virtualId = b.vid();
  devB.deviceName = QStringLiteral("B-PC");
  devB.lastSeenAgoSecs = 0;
  AppStateTestAccess::devices(state) = {devB};
  AppStateTestAccess::myOverlayIp(state) = ipA;

  // The mount list: B's card finds both shares over the tunnel.
  const QString tmp = QString::fromStdString(a.dir.path());
  RcloneMounterEnv menv;
  menv.baseFolder = tmp + QStringLiteral("/mounts");
  menv.cacheBase = tmp + QStringLiteral("/mount-cache");
  menv.commandMs = 180000;
  RcloneDriveMounter mounter(menv);
  struct Teardown {
    RcloneDriveMounter& m;
    ~Teardown() {
      for (const DavMount& d : runTask(m.mounts())) run_program({"fusermount3", "-u", "-z", d.folder.toStdString()});
    }
  } teardown{mounter};
  ui::MountListEnv lenv;
  lenv.state = &state;
  lenv.mounter = &mounter;
  lenv.section = [] { return 2; };
  lenv.foreground = [] { return true; };
  lenv.copy = [](QString) {};
  lenv.probeMs = 2000;
  ui::MountListController list(lenv, nullptr);
  list.reevaluate(true);
  ASSERT_TRUE(waitWithEvents([&] { return cardStatus(list, ipB).startsWith(QStringLiteral("2 shared folders · ")); },
                             60s))
      << cardStatus(list, ipB).toStdString();
  const QString status = cardStatus(list, ipB);
  EXPECT_TRUE(status.contains(QStringLiteral("Photos")) && status.contains(QString::fromUtf8("회의 자료")))
      << status.toStdString();

  // Connect: B's files read back byte-identical through the mount.
  list.connectDevice(ipB);
  ASSERT_TRUE(waitWithEvents([&] { return card(list, ipB).value(QStringLiteral("connected")).toBool(); }, 200s))
      << card(list, ipB).value(QStringLiteral("error")).toString().toStdString();
  std::vector<DavMount> mounted = runTask(mounter.mounts());
  ASSERT_EQ(mounted.size(), 1u);
  const QString root = mounted[0].folder;
  EXPECT_EQ(tree(root + QStringLiteral("/Photos")), tree(photos));

  // Files written into the mount land byte-identical on B's disk, with Disconnect at once.
  const QString out = root + QString::fromUtf8("/회의 자료/보낸 것");
  ASSERT_TRUE(QDir().mkpath(out));
  writeRandom(out + QStringLiteral("/large.bin"), 200 << 20);
  for (int i = 0; i < 500; ++i) writeRandom(out + QStringLiteral("/n%1.txt").arg(i), 500 + i);
  const std::map<QString, QByteArray> written = tree(out);
  ASSERT_EQ(written.size(), 501u);
  list.disconnectDevice(ipB);
  ASSERT_TRUE(waitWithEvents([&] { return !card(list, ipB).value(QStringLiteral("connected")).toBool(); }, 200s));
  EXPECT_TRUE(runTask(mounter.mounts()).empty());
  EXPECT_EQ(tree(minutes + QString::fromUtf8("/보낸 것")), written);

  // A file held open keeps the mount, the card says why; once closed Disconnect succeeds.
  list.connectDevice(ipB);
  ASSERT_TRUE(waitWithEvents([&] { return card(list, ipB).value(QStringLiteral("connected")).toBool(); }, 200s));
  mounted = runTask(mounter.mounts());
  ASSERT_EQ(mounted.size(), 1u);
  const int held = ::open(QFile::encodeName(mounted[0].folder + QStringLiteral("/Photos/big.bin")).constData(),
                          O_RDONLY);
  ASSERT_GE(held, 0);
  list.disconnectDevice(ipB);
  ASSERT_TRUE(waitWithEvents(
      [&] { return card(list, ipB).value(QStringLiteral("error")).toString().startsWith("Disconnect failed: "); },
      200s));
  EXPECT_TRUE(card(list, ipB).value(QStringLiteral("connected")).toBool());
  ::close(held);
  list.disconnectDevice(ipB);
  ASSERT_TRUE(waitWithEvents([&] { return !card(list, ipB).value(QStringLiteral("connected")).toBool(); }, 200s));

  // The backup section: the target dialog finds B with its shares; the chosen share keeps the
  // switch and folders; switched on, the tree lands in B's folder and the search follows A's disk.
  const QString source = tmp + QString::fromUtf8("/사진 모음");
  ASSERT_TRUE(QDir().mkpath(source + QString::fromUtf8("/2024/여름")) && QDir().mkpath(source + "/docs"));
  writeRandom(source + QString::fromUtf8("/2024/여름/바다.jpg"), 300000);
  writeRandom(source + QStringLiteral("/docs/plan.txt"), 2000);
  writeRandom(source + QStringLiteral("/top.bin"), 70000);
  BackupController backup(IpcEndpoint{}, 2000, 5000);
  backup.setLocalHostName([] { return QStringLiteral("Laptop"); });
  backup.setDevicesSource([&] { return std::vector<RemoteDevice>{devB}; },
                          [&] { return std::optional<uint64_t>(a.vid()); });
  std::vector<QString> phases;
  QObject::connect(&backup, &BackupController::statusChanged, [&] {
    if (phases.empty() || phases.back() != backup.phase()) phases.push_back(backup.phase());
  });
  ASSERT_TRUE(waitWithEvents([&] { return backup.hasStatus(); }, 20s)) << backup.loadError().toStdString();
  backup.offerRoot(source);
  ASSERT_TRUE(waitWithEvents([&] { return !backup.busy() && backup.roots()->count() == 1; }, 20s));
  EXPECT_FALSE(backup.runnable());
  backup.pickTarget();
  ASSERT_TRUE(waitWithEvents([&] { return !backup.targetScan()->scanning(); }, 60s));
  const QVariantList own = backup.targetScan()->ownTargets()->rows();
  ASSERT_EQ(own.size(), 1);
  backup.targetScan()->select(0);
  const QStringList shares = backup.targetScan()->selectedShares();
  ASSERT_EQ(std::set<QString>(shares.begin(), shares.end()),
            (std::set<QString>{QStringLiteral("Photos"), QString::fromUtf8("회의 자료")}));
  backup.chooseTargetShare(int(shares.indexOf(QStringLiteral("Photos"))));
  ASSERT_TRUE(waitWithEvents([&] { return !backup.busy() && backup.targetShare() == QStringLiteral("Photos"); }, 20s));
  EXPECT_EQ(backup.targetHost(), ulaForVid(b.vid()));
  EXPECT_EQ(backup.targetLabel(), QStringLiteral("B-PC"));
  EXPECT_EQ(backup.cfg().myDevice, QStringLiteral("Laptop"));
  EXPECT_FALSE(backup.enabled());
  EXPECT_EQ(backup.roots()->count(), 1);
  EXPECT_FALSE(backup.runnable()) << "switched off";

  backup.setAutoBackup(true);
  const QString landed = photos + QString::fromUtf8("/Laptop/사진 모음");
  ASSERT_TRUE(waitWithEvents(
      [&] { return backup.phase() == QStringLiteral("watching") && tree(landed) == tree(source); }, 120s))
      << backup.lastError().toStdString() << "\n"
      << a.serviceLog();
  EXPECT_TRUE(backup.enabled());
  EXPECT_TRUE(backup.runnable());
  std::cout << "phases seen:";
  for (const QString& p : phases) std::cout << " " << p.toStdString();
  std::cout << "\n";

  // An edit follows; a file deleted on A reads as gone in the search.
  writeRandom(source + QStringLiteral("/docs/plan.txt"), 2500);
  ASSERT_TRUE(waitWithEvents([&] { return tree(landed) == tree(source); }, 120s)) << a.serviceLog();
  ASSERT_TRUE(QFile::remove(source + QStringLiteral("/top.bin")));
  BackupQuery query(IpcEndpoint{}, 0);
  ASSERT_TRUE(waitWithEvents(
      [&] {
        query.onChanged(QStringLiteral("top"));
        waitWithEvents([&] { return query.loading(); }, 2s);
        waitWithEvents([&] { return !query.loading(); }, 10s);
        return query.count() == 1 && !query.rows()[0].toMap().value(QStringLiteral("kept")).toBool();
      },
      60s))
      << query.error().toStdString();

  // A restarted app finds B connected.
  list.connectDevice(ipB);
  ASSERT_TRUE(waitWithEvents([&] { return card(list, ipB).value(QStringLiteral("connected")).toBool(); }, 200s));
  {
    ui::MountListController again(lenv, nullptr);
    again.reevaluate(true);
    EXPECT_TRUE(waitWithEvents([&] { return card(again, ipB).value(QStringLiteral("connected")).toBool(); }, 30s));
  }
  list.disconnectDevice(ipB);
  ASSERT_TRUE(waitWithEvents([&] { return !card(list, ipB).value(QStringLiteral("connected")).toBool(); }, 200s));

  // B's service stopped: its list stays for two passes, then none; Connect ends with an error.
  b.svc.signal(SIGTERM);
  ASSERT_TRUE(b.svc.wait(20s).has_value());
  ASSERT_TRUE(waitWithEvents([&] { return cardStatus(list, ipB) == QStringLiteral("No folders shared"); }, 120s))
      << cardStatus(list, ipB).toStdString();
  list.connectDevice(ipB);
  ASSERT_TRUE(waitWithEvents(
      [&] {
        const QVariantMap m = card(list, ipB);
        return !m.value(QStringLiteral("busy")).toBool() && !m.value(QStringLiteral("error")).toString().isEmpty();
      },
      200s));
  EXPECT_FALSE(card(list, ipB).value(QStringLiteral("connected")).toBool());
  EXPECT_TRUE(runTask(mounter.mounts()).empty());
}

namespace {

std::set<QString> sharedPaths(const OverlayDevice& d) {
  std::set<QString> out;
  const json r = d.call(R"({"cmd":"share_list"})");
  if (r.contains("shares"))
    for (const json& s : r["shares"]) out.insert(QString::fromStdString(s.value("path", "")));
  return out;
}

// What `from` gets for `method` on `path` of `host`'s share server over the tunnel: the status
// code, a line feed, then the body. Asked again while no answer comes (the tunnel still coming
// up, a busy machine); "000" and curl's complaint when none came within the bound.
std::string davAsk(const OverlayDevice& from, const QString& host, const std::string& method, const std::string& path) {
  std::string got;
  wait_until(
      [&] {
        std::string out;
        run_program({"ip", "netns", "exec", from.ns->name(), "curl", "-sS", "-g", "-m", "30", "-X", method, "-H",
                     "Depth: 1", "-w", "\n%{http_code}", "http://[" + host.toStdString() + "]:9800" + path},
                    &out);
        const size_t nl = out.rfind('\n');
        got = nl == std::string::npos ? out : out.substr(nl + 1) + "\n" + out.substr(0, nl);
        return !got.starts_with("000");
      },
      kSettle);
  return got;
}

// How often `line` stands in `d`'s service log.
size_t timesLogged(const OverlayDevice& d, const std::string& line) {
  const std::string log = d.serviceLog();
  size_t n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++n;
  return n;
}

}  // namespace

// B belongs to another account, shared with through a grant: the shares section registers and
// stops A's folders on A's real service, and a folder's access rows decide what B lists and
// reads on A's share server over the tunnel (B dials A's ULA; A knows B's account by the
// address the grant gave A toward B).
TEST(TwoDevices, SharedFoldersAndTheirAccessOverTheTunnel) {
  if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  ensureQtApp();
  OverlayPair pair(2002);
  ASSERT_TRUE(pair.ok()) << pair.why();
  OverlayDevice &a = pair.a, &b = pair.b;
  const QString ipA = overlayAddressFor(a.vid()), ipB = overlayAddressFor(b.vid());
  pair.control("/test/share", {{"owner_vid", a.vid()}, {"grantee_account_id", 2002}, {"capabilities", 1}});
  // The grant's address: the one A uses toward B, as the stand-in leased it.
  const QString grantAddr = QString::fromStdString(a.waitGuestGrants(1));
  ASSERT_FALSE(grantAddr.isEmpty()) << a.serviceLog();
  const QString ulaA = ulaForVid(a.vid());

  const QString tmp = QString::fromStdString(a.dir.path());
  const QString docs = tmp + QStringLiteral("/Docs"), priv = tmp + QStringLiteral("/Private");
  const QString room = tmp + QStringLiteral("/Plan"), dashed = room + QStringLiteral("/Plan-share");
  for (const QString& d : {docs, priv, room, dashed}) ASSERT_TRUE(QDir().mkpath(d));
  writeRandom(docs + QStringLiteral("/a.txt"), 100);
  writeRandom(room + QStringLiteral("/main.md"), 10);
  const QString support = tmp + QStringLiteral("/test-support");
  QDir().mkpath(support);
  qputenv("TORVANE_SUPPORT_DIR", support.toUtf8());
  FolderAclStore acl([support] { return std::optional<QString>(support); },
                     [](QString) -> QCoro::Task<void> { co_return; });
  RoomShareRegistry roomShares;

  EnterNetns inside(*a.ns);
  ASSERT_TRUE(inside.ok());
  const ServiceClient client;
  AppStateEnv env;
  env.service = &client;
  env.supportDir = [support] { return std::optional<QString>(support); };
  wireFolderAclPush(env, client, acl, roomShares);
  CoordinatorClient coord(CoordinatorSettings{});
  AppState state(client, coord, std::move(env));
  // Two accounts this device is shared with (from the stand-in's grant and one more), e-mails
  // out of order.
  const std::vector<DeviceShareGrant> grants = {{grantAddr, 1, 2002, QStringLiteral("zoe@example.com")},
                                                {QStringLiteral("0.0.0.0"), 1, 3003, QStringLiteral("al@example.com")}};
  AppStateTestAccess::shareGrants(state) = grants;
  RemoteDevice self;
  self.virtualId = a.vid();
  self.shares = grants;
  AppStateTestAccess::selfDevice(state) = self;
  AppStateTestAccess::myOverlayIp(state) = ipA;

  ui::ShareScreenEnv s;
  s.state = &state;
  s.acl = &acl;
  s.roomFolders = [] { return ui::RoomFolderSet{}; };
  s.open = [](QUrl) {};
  s.copy = [](QString) {};
  s.pickFolder = [](QString) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
  s.mounts = [] { return std::vector<MountEntry>{}; };
  s.log = [](QString) {};
  ui::ShareSectionController c(s, nullptr);
  auto settle = [&] { return waitWithEvents([&] { return c.running() == 0 && !c.busy(); }, kSettle); };
  auto add = [&](const QString& path) {
    c.setAddPath(path);
    c.add();
    return settle();
  };

  // Refused before anything is sent: a blank path, a room folder, a "-share" folder.
  for (const QString& p : {QStringLiteral("  "), room, dashed}) {
    ASSERT_TRUE(add(p)) << "the shares section's calls to end";
    EXPECT_TRUE(c.toastError()) << p.toStdString();
  }
  EXPECT_TRUE(sharedPaths(a).empty());
  ASSERT_TRUE(add(docs));
  EXPECT_EQ(sharedPaths(a), std::set<QString>{docs});
  ASSERT_TRUE(waitWithEvents([&] { return c.cards()->count() == 1; }, kSettle)) << "the card of the shared folder";
  EXPECT_EQ(c.foldersHeading(), QStringLiteral("Folders I share (1)"));
  const QByteArray tiles = QJsonDocument::fromVariant(QVariant(c.tiles()->rows())).toJson(QJsonDocument::Compact);
  EXPECT_TRUE(tiles.contains("\"folder\"")) << tiles.toStdString();
  ASSERT_TRUE(add(priv));
  EXPECT_EQ(sharedPaths(a), (std::set<QString>{docs, priv}));
  // No folder is open to B's account yet.
  EXPECT_FALSE(davAsk(b, ulaA, "GET", "/Docs/a.txt").starts_with("200")) << a.serviceLog();

  // The access rows set what A's share server is told about B's account. Earlier pushes may have
  // logged the same line: the push of this change is one more of it.
  const std::string scoped = "set_folder_acl: 1 guests, 1 shares scoped",
                    unscoped = "set_folder_acl: 1 guests, 0 shares scoped";
  auto aclLogged = [&](const std::string& line, size_t before) {
    return wait_until([&] { return timesLogged(a, line) > before; }, kSettle);
  };
  c.openAccess(QStringLiteral("Docs"));
  const QVariantList rows = c.accessRows()->rows();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0].toMap().value(QStringLiteral("account")).toLongLong(), 3003);
  EXPECT_EQ(rows[1].toMap().value(QStringLiteral("account")).toLongLong(), 2002);
  c.toggleAccess(2002);
  const size_t scopedBefore = timesLogged(a, scoped);
  c.applyAccess();
  ASSERT_TRUE(settle()) << "the shares section's calls to end";
  EXPECT_TRUE(aclLogged(scoped, scopedBefore)) << a.serviceLog();
  EXPECT_TRUE(acl.allowed(QStringLiteral("Docs")).contains(2002));
  // B lists Docs (not Private) and reads its file.
  const std::string listed = davAsk(b, ulaA, "PROPFIND", "/");
  EXPECT_TRUE(listed.starts_with("207\n")) << listed << a.serviceLog() << b.serviceLog();
  EXPECT_NE(listed.find("<D:href>/Docs/</D:href>"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("/Private/"), std::string::npos) << listed;
  QFile original(docs + QStringLiteral("/a.txt"));
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  EXPECT_EQ(davAsk(b, ulaA, "GET", "/Docs/a.txt"), "200\n" + original.readAll().toStdString());
  EXPECT_TRUE(davAsk(b, ulaA, "GET", "/Private/").starts_with("404\n"));
  const size_t unscopedBefore = timesLogged(a, unscoped);
  c.removeAccess(QStringLiteral("Docs"), 2002);
  ASSERT_TRUE(settle()) << "the shares section's calls to end";
  EXPECT_TRUE(acl.allowed(QStringLiteral("Docs")).empty());
  EXPECT_TRUE(aclLogged(unscoped, unscopedBefore)) << a.serviceLog();
  // The pill removed: Docs is gone from B's list and closed to it.
  const std::string after = davAsk(b, ulaA, "PROPFIND", "/");
  EXPECT_TRUE(after.starts_with("207\n")) << after;
  EXPECT_EQ(after.find("/Docs/"), std::string::npos) << after;
  EXPECT_TRUE(davAsk(b, ulaA, "GET", "/Docs/a.txt").starts_with("404\n"));

  // Stop removes a share; one removed behind the app's back reports the service's refusal.
  c.stop(priv);
  ASSERT_TRUE(settle()) << "the shares section's calls to end";
  EXPECT_EQ(sharedPaths(a), std::set<QString>{docs});
  EXPECT_FALSE(c.toastError()) << c.toastText().toStdString();
  ASSERT_EQ(a.call(json{{"cmd", "share_remove"}, {"path", docs.toStdString()}}.dump()), json({{"ok", true}}));
  c.stop(docs);
  ASSERT_TRUE(settle()) << "the shares section's calls to end";
  EXPECT_TRUE(c.toastError());
  EXPECT_TRUE(c.toastText().startsWith(QStringLiteral("Stop failed: "))) << c.toastText().toStdString();
}

// A NAS folder through A's real service: smbd in a second namespace serves [docs] to root. The
// add form asks for the account once; a wrong password is refused, the right one registers
// (the account trimmed) and is served on 9800; a folder in a real smbnetfs mount of the NAS
// registers as its server path; no log holds the password.
TEST(Nas, AccountAskedOnceAndThePasswordInNoLog) {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and FUSE";
  ensureQtApp();
  TempDir dir;
  const std::string d = dir.path();
  const std::string password = "Right pw-7f3";
  for (const char* sub :
       {"pd", "support", "nas/private", "nas/lock", "nas/state", "nas/cache", "nas/pid", "nas/log", "nas/share/sub"})
    std::filesystem::create_directories(d + "/" + sub);
  { std::ofstream(d + "/nas/share/sub/a.txt") << "hello from the nas\n"; }
  const std::string conf = d + "/nas/smb.conf";
  {
    std::ofstream c(conf);
    c << "[global]\n  netbios name = testnas\n  server role = standalone server\n  map to guest = never\n"
      << "  load printers = no\n  disable spoolss = yes\n  smb ports = 445\n";
    for (const char* k : {"private dir", "lock directory", "state directory", "cache directory", "pid directory"})
      c << "  " << k << " = " << d << "/nas/" << std::string(k).substr(0, std::string(k).find(' ')) << "\n";
    c << "  ncalrpc dir = " << d << "/nas/ncalrpc\n  log file = " << d << "/nas/log/log.%m\n"
      << "  passdb backend = tdbsam:" << d << "/nas/private/passdb.tdb\n"
      << "[docs]\n  path = " << d << "/nas/share\n  read only = no\n  valid users = root\n";
  }
  ASSERT_EQ(run_program({"sh", "-c", "printf '%s\\n%s\\n' \"$1\" \"$1\" | smbpasswd -c \"$2\" -s -a root >/dev/null",
                         "sh", password, conf}),
            0);
  Netns svcNs("tvna"), nasNs("tvnn");
  const std::string net = "198.18." + std::to_string(30 + getpid() % 50) + ".";
  const std::string va = "tvna" + std::to_string(getpid() % 100000), vn = "tvnn" + std::to_string(getpid() % 100000);
  ASSERT_EQ(run_program({"ip", "link", "add", va, "netns", svcNs.name(), "type", "veth", "peer", "name", vn, "netns",
                         nasNs.name()}),
            0);
  for (auto [ns, dev, addr] : {std::tuple{&svcNs, va, net + "1/24"}, std::tuple{&nasNs, vn, net + "2/24"}}) {
    ASSERT_EQ(ns->exec({"ip", "addr", "add", addr, "dev", dev}), 0);
    ASSERT_EQ(ns->exec({"ip", "link", "set", dev, "up"}), 0);
    ASSERT_EQ(ns->exec({"ip", "link", "set", "lo", "up"}), 0);
  }
  // A session of its own: smbd signals its whole process group when it ends.
  Child smbd = Child::start({"setsid", "smbd", "--foreground", "--no-process-group", "--configfile=" + conf}, {},
                            d + "/smbd.txt", &nasNs);
  ASSERT_TRUE(wait_until([&] { return svcNs.exec({"bash", "-c", "exec 3<>/dev/tcp/" + net + "2/445"}) == 0; }, 20s));
  std::filesystem::copy_file(torvane::testkit::binary_dir() + "/service/torvane_service", d + "/torvane_service");
  Child svc = Child::start({d + "/torvane_service", "--console"},
                           {{"ProgramData", d + "/pd"},
                            {"TORVANE_STUN_SERVERS", ""},
                            {"TORVANE_EXIT_PROBE_TARGET", "127.0.0.1"}},
                           d + "/svc.txt", &svcNs);
  struct Stop {
    Child &a, &b;
    ~Stop() { stopChildren({&a, &b}); }
  } stop{svc, smbd};

  EnterNetns inside(svcNs);
  ASSERT_TRUE(inside.ok());
  const ServiceClient client;
  ASSERT_TRUE(waitWithEvents([&] { return runTask(client.isServiceRunning()); }, 20s));
  const QString support = QString::fromStdString(d + "/support");
  QStringList appLog;
  AppStateEnv env;
  env.service = &client;
  env.supportDir = [support] { return std::optional<QString>(support); };
  env.log = [&](QString line) { appLog << line; };
  CoordinatorClient coord(CoordinatorSettings{});
  AppState state(client, coord, std::move(env));
  FolderAclStore acl([support] { return std::optional<QString>(support); },
                     [](QString) -> QCoro::Task<void> { co_return; });
  ui::ShareScreenEnv s;
  s.state = &state;
  s.acl = &acl;
  s.roomFolders = [] { return ui::RoomFolderSet{}; };
  s.open = [](QUrl) {};
  s.copy = [](QString) {};
  s.pickFolder = [](QString) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
  // s.mounts stays empty: the add form reads this process's mount table.
  s.log = [&](QString line) { appLog << line; };
  ui::ShareSectionController c(s, nullptr);
  std::vector<std::pair<QString, bool>> toasts;
  QObject::connect(&c, &ui::ShareSectionController::toast, [&](QString t, bool e) { toasts.emplace_back(t, e); });
  const QString nas = QStringLiteral("//%1/docs").arg(QString::fromStdString(net + "2"));
  int asked = 0;
  QObject::connect(&c, &ui::ShareSectionController::credentialsChanged, [&] {
    if (!c.credentialsPath().isEmpty()) ++asked;
  });
  auto attempt = [&](const QString& user, const QString& pass) {
    c.setShowAdd(true);
    c.setAddPath(nas);
    c.add();
    EXPECT_TRUE(waitWithEvents([&] { return !c.credentialsPath().isEmpty(); }, 60s));
    c.submitCredentials(user, pass);
    EXPECT_TRUE(waitWithEvents([&] { return c.running() == 0 && !c.busy(); }, 120s));
  };

  attempt(QStringLiteral(" root "), QStringLiteral("not it"));
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(toasts.empty());
  EXPECT_TRUE(toasts.back().second) << toasts.back().first.toStdString();
  json list = json::parse(*ipc_call(&svcNs, R"({"cmd":"share_list"})"), nullptr, false);
  EXPECT_TRUE(list["shares"].empty()) << list.dump();

  attempt(QStringLiteral(" root "), QString::fromStdString(password));
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(toasts.back().second) << toasts.back().first.toStdString();
  list = json::parse(*ipc_call(&svcNs, R"({"cmd":"share_list"})"), nullptr, false);
  ASSERT_EQ(list["shares"].size(), 1u) << list.dump();
  const std::string served = list["shares"][0].value("name", "");
  // The NAS folder is served on 9800 like any other.
  std::string body;
  EXPECT_EQ(run_program({"curl", "-s", "-m", "20", "http://127.0.0.1:9800/" + served + "/sub/a.txt"}, &body), 0);
  EXPECT_EQ(body, "hello from the nas\n");

  // A folder in a real smbnetfs mount of the NAS resolves to its server path and registers.
  const std::string mnt = d + "/smb", home = d + "/smbhome", cfg = d + "/smbnetfs.conf";
  std::filesystem::create_directories(mnt);
  std::filesystem::create_directories(home + "/.smb");
  { std::ofstream(home + "/.smb/smb.conf") << "[global]\n  client min protocol = SMB2\n  name resolve order = host\n"; }
  {
    std::ofstream(cfg) << "auth \"" << net << "2/docs\" \"root\" \"" << password << "\"\n";
    std::filesystem::permissions(cfg, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // Started from this thread, so in the service's network namespace and in this mount namespace.
  Child smbnetfs = Child::start({"setsid", "smbnetfs", mnt, "-f", "-o",
                                 "config=" + cfg + ",smb_query_browsers=false,use_libsecret=false,smb_timeout=5000"},
                                {{"HOME", home}}, d + "/smbnetfs.txt");
  struct Unmount {
    std::string at;
    Child& fs;
    ~Unmount() {
      run_program({"fusermount3", "-u", "-z", at});
      stopChildren({&fs});
    }
  } unmount{mnt, smbnetfs};
  const QString inMount = QString::fromStdString(mnt + "/" + net + "2/docs/sub");
  ASSERT_TRUE(waitWithEvents([&] { return QFile::exists(inMount + QStringLiteral("/a.txt")); }, 60s))
      << read_text(d + "/smbnetfs.txt");
  EXPECT_EQ(resolveNetworkDrive(inMount), QStringLiteral("\\\\%1\\docs\\sub").arg(QString::fromStdString(net + "2")));
  c.setShowAdd(true);
  c.setAddPath(inMount);
  c.add();
  ASSERT_TRUE(waitWithEvents([&] { return !c.credentialsPath().isEmpty() || (c.running() == 0 && !c.busy()); }, 120s));
  if (!c.credentialsPath().isEmpty()) c.submitCredentials(QStringLiteral("root"), QString::fromStdString(password));
  ASSERT_TRUE(waitWithEvents([&] { return c.running() == 0 && !c.busy(); }, 120s));
  EXPECT_FALSE(toasts.back().second) << toasts.back().first.toStdString();
  list = json::parse(*ipc_call(&svcNs, R"({"cmd":"share_list"})"), nullptr, false);
  EXPECT_EQ(list["shares"].size(), 2u) << list.dump();

  const std::string secret = "Right pw-7f3";
  EXPECT_EQ(read_text(d + "/svc.txt").find(secret), std::string::npos);
  EXPECT_EQ(read_text(d + "/vesk_service.log").find(secret), std::string::npos);
  EXPECT_FALSE(appLog.join('\n').contains(QString::fromStdString(secret)));
  EXPECT_EQ(read_text(d + "/support/qo_client.log").find(secret), std::string::npos);
}
