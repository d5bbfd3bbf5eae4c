// A host H and a device M of another account over the real tunnel (support/overlay_pair): both
// real services, H's chat and M's chat in this program, each made in its device's namespace
// (sockets stay where they were made; this thread then sits in M's namespace). H's folders are
// served by H's service, which H's chat reaches through H's IPC. M borrows H's AI: it mounts its
// member folder on H with rclone and keeps its room folders there. As a guest bot M moves its
// stage files to the room's share on H.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <nlohmann/json.hpp>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/rooms/chat_rooms.h"
#include "app/chat/chat_service.h"
#include "app/chat/host/host_member_mount.h"
#include "app/chat/host/public_host.h"
#include "app/chat/rooms/room_folder.h"
#include "app/chat/tests/support/chat_test_util.h"
#include "app/chat/tests/support/fake_room_coord.h"
#include "app/core/overlay_address.h"
#include "app/share/net_drive.h"
#include "app/share/platform/rclone_drive_mounter.h"
#include "app/tests/support/app_test_support.h"
#include "app/tests/support/overlay_pair.h"

namespace torvane::app::chat::testing {
namespace {

using torvane::testing::EnterNetns;
using torvane::testing::OverlayDevice;
using torvane::testing::OverlayPair;
using torvane::testing::read_text;
using torvane::testing::run_program;
using torvane::testing::runTask;
using torvane::testing::wait_until;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

constexpr int64_t kMember = 2002;
const QString kMemberMail = QStringLiteral("lee@other.com");

bool canRun() {
  return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0 && access("/dev/fuse", R_OK | W_OK) == 0 &&
         run_program({"sh", "-c", "command -v rclone >/dev/null"}) == 0;
}

// Grants M's account `caps` on H and returns the address H's service then knows M's account
// by (the one the stand-in leased), once H's service holds `grants` grants.
QString grant(OverlayPair& pair, int64_t caps, int grants) {
  pair.control("/test/share", {{"owner_vid", pair.a.vid()}, {"grantee_account_id", kMember}, {"capabilities", caps}});
  return QString::fromStdString(pair.a.waitGuestGrants(grants));
}

// Whether the device's tunnel carries its ULA (the chat host listens on it).
bool hasUla(const OverlayDevice& d) {
  const std::string ula = ulaDisplayForVid(d.vid()).toStdString();
  return wait_until(
      [&] {
        return d.ns->exec({"sh", "-c", "ip -6 -o addr | grep -q ' " + ula + "/'"}) == 0;
      },
      torvane::testing::kSettle);
}

// Whether a TCP connection to host:port opens from this thread's namespace within `limit`.
bool opens(const QString& host, quint16 port, std::chrono::milliseconds limit) {
  return waitWithEvents(
      [&] {
        QTcpSocket s;
        s.connectToHost(host, port);
        waitWithEvents(
            [&] {
              return s.state() != QAbstractSocket::HostLookupState && s.state() != QAbstractSocket::ConnectingState;
            },
            10s);
        return s.state() == QAbstractSocket::ConnectedState;
      },
      limit);
}

// H's chat: share registrations and access lists go to H's real service by its IPC (made in
// H's namespace whatever namespace this thread is in). M is known by the grant's address.
struct HostChat : ChatFixture {
  OverlayDevice& dev;
  FakeRoomCoord coord;
  FolderAclStore acl;
  RoomShareRegistry registry;
  std::vector<ShareFolder> shares;
  QString grantAddr;
  int64_t grantCaps = 0;
  uint64_t memberVid = 0;

  explicit HostChat(OverlayDevice& d)
      : dev(d),
        acl([this] { return std::optional<QString>(support.path()); },
            [](QString) -> QCoro::Task<void> { co_return; }) {
    vid = static_cast<int64_t>(d.vid());
  }
  void refreshShares() {
    shares.clear();
    const nlohmann::json r = dev.call(R"({"cmd":"share_list"})");
    if (r.contains("shares"))
      for (const nlohmann::json& s : r["shares"]) shares.push_back(ShareFolder::fromJson(s));
  }
  void shareRegister(const QString& path, const QString& origin) {
    const nlohmann::json r = dev.call(nlohmann::json{
        {"cmd", "share_register"},
        {"path", path.toStdString()},
        {"peers", "account"},
        {"origin", origin.toStdString()}}.dump());
    if (!r.value("ok", false)) throw std::runtime_error("share_register: " + r.dump());
    refreshShares();
  }
  void pushAcl() {
    nlohmann::ordered_json r;
    r["cmd"] = "set_folder_acl";
    r["addr_accounts"] = nlohmann::ordered_json::array({{{"addr", grantAddr.toStdString()}, {"account", kMember}}});
    r["acl"] = acl.aclPayload();
    r["files"] = acl.fileAclPayload();
    r["rooms"] = registry.payload();
    const nlohmann::json reply = dev.call(r.dump());
    if (!reply.value("ok", false)) throw std::runtime_error("set_folder_acl: " + reply.dump());
  }
  ChatService& start(std::optional<QString> publicRoot) {
    FakeChatEnv e = env();
    e.account->accountId = [] { return std::optional<int64_t>(OverlayPair::kAccount); };
    e.account->devices = [] { return std::vector<RemoteDevice>{}; };
    e.account->selfDevice = [this] {
      RemoteDevice self;
      self.virtualId = static_cast<uint64_t>(vid);
      self.shares = {{grantAddr, grantCaps, kMember, kMemberMail}};
      CrossMeshPeer peer;
      peer.virtualId = memberVid;
      peer.peerIpv4 = grantAddr;
      self.crossMeshPeers = {peer};
      return std::optional<RemoteDevice>(self);
    };
    e.service->shareFolders = [this] { return shares; };
    e.service->registerShare = [this](QString p) -> QCoro::Task<void> {
      shareRegister(p, QStringLiteral("app"));
      co_return;
    };
    e.service->registerShareAs = [this](QString p, QString origin) -> QCoro::Task<void> {
      shareRegister(p, origin);
      co_return;
    };
    e.service->removeShare = [this](QString p) -> QCoro::Task<void> {
      dev.call(nlohmann::json{{"cmd", "share_remove"}, {"path", p.toStdString()}}.dump());
      refreshShares();
      co_return;
    };
    e.service->refreshShares = [this]() -> QCoro::Task<void> {
      refreshShares();
      co_return;
    };
    e.service->pushFolderAcl = [this]() -> QCoro::Task<void> {
      co_await acl.load();
      pushAcl();
    };
    e.service->folderAcl = [this] { return &acl; };
    e.service->roomShares = [this] { return &registry; };
    *e.coord = coord.hooks();
    e.files->defaultProjectRoot = [this] { return std::optional<QString>(path(QStringLiteral("rooms"))); };
    e.files->profileDir = [this] { return path(QStringLiteral("home")); };
    e.files->cacheDir = [this] { return path(QStringLiteral("cache")); };
    if (publicRoot) e.files->publicHostRoot = [publicRoot] { return publicRoot; };
    svc = std::make_unique<ChatService>(e);
    runTask(svc->bindAccount(OverlayPair::kAccount));
    if (publicRoot) svc->store().changeSettings([](ChatSettings& s) { s.publicHost = true; });
    refreshShares();
    runTask(svc->host().ensureServerForOverlay(QString()));
    if (!svc->host().boundAddrs().contains(ulaForVid(static_cast<uint64_t>(vid))))
      throw std::runtime_error("chat host not on the ULA: " + svc->host().boundAddrs().join(' ').toStdString());
    return *svc;
  }
};

// M's chat: H is a device of another account; M's own share side stays in memory.
struct MemberChat : ChatFixture, RoomShareSide {
  FakeRoomCoord coord;
  RemoteDevice hostDev;
  HostMemberMount* mount = nullptr;

  MemberChat(const OverlayDevice& m, const OverlayDevice& h) : RoomShareSide(support.path()) {
    vid = static_cast<int64_t>(m.vid());
    email = kMemberMail;
    hostDev.virtualId = h.vid();
    hostDev.deviceName = QStringLiteral("desk");
    hostDev.ipv4 = overlayAddressFor(h.vid());
    hostDev.sharedFromAccount = OverlayPair::kAccount;
    hostDev.sharedCapabilities = 8;
    hostDev.lastSeenAgoSecs = 1;
  }
  ChatService& start() {
    FakeChatEnv e = env();
    plug(e, coord, vid, kMember);
    e.account->devices = [this] { return std::vector<RemoteDevice>{hostDev}; };
    e.files->profileDir = [this] { return path(QStringLiteral("home")); };
    e.files->cacheDir = [this] { return path(QStringLiteral("cache")); };
    if (mount) e.system->hostMemberMount = [this] { return mount; };
    svc = std::make_unique<ChatService>(e);
    runTask(svc->bindAccount(kMember));
    return *svc;
  }
};

QByteArray bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The pair, H's chat and H's ULA every case starts from; M's account is granted by each case.
class TunnelScene : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canRun()) GTEST_SKIP() << "needs root, /dev/net/tun, FUSE and rclone";
    torvane::testing::ensureQtApp();
    pair = std::make_unique<OverlayPair>(kMember);
    ASSERT_TRUE(pair->ok()) << pair->why();
    hostUla = ulaForVid(pair->a.vid());
    h = std::make_unique<HostChat>(pair->a);
    h->memberVid = pair->b.vid();
  }
  void TearDown() override {
    if (h && h->svc) runTask(h->svc->host().stopServer());
  }
  // Grants M's account `caps` on H, then starts H's chat host in H's namespace.
  void startHost(int64_t caps, std::optional<QString> publicRoot) {
    h->grantCaps = caps;
    h->grantAddr = grant(*pair, caps, 1);
    ASSERT_FALSE(h->grantAddr.isEmpty()) << pair->a.serviceLog();
    EnterNetns inH(*pair->a.ns);
    ASSERT_TRUE(inH.ok());
    ASSERT_TRUE(hasUla(pair->a)) << "H's ULA on its tunnel: " << pair->a.serviceLog();
    h->start(std::move(publicRoot));
  }
  std::unique_ptr<OverlayPair> pair;
  QString hostUla;
  std::unique_ptr<HostChat> h;
};
class MemberMountTunnel : public TunnelScene {};
class RoomPushTunnel : public TunnelScene {};
class FileGrant : public TunnelScene {};

// M borrows H's AI on H, a public host. While H's share server is closed to M's account (an AI
// grant opens only the chat port) the mount fails, and calls without force ask nothing again;
// once a file grant opens it, a forced call mounts M's member folder at H's ULA with rclone, and
// a room made on M gets its folder there, on H's disk.
TEST_F(MemberMountTunnel, ABorrowerMountsItsMemberFolderOnTheHostOverTheTunnel) {
  const QString root = h->path(QStringLiteral("members"));
  ASSERT_NO_FATAL_FAILURE(startHost(8, root));

  EnterNetns inM(*pair->b.ns);
  ASSERT_TRUE(inM.ok());
  MemberChat m(pair->b, pair->a);
  const QString tmp = QString::fromStdString(pair->b.dir.path());
  RcloneMounterEnv menv;
  menv.baseFolder = tmp + QStringLiteral("/mounts");
  menv.cacheBase = tmp + QStringLiteral("/mount-cache");
  auto mounter = std::make_shared<RcloneDriveMounter>(menv);
  struct Unmount {
    QString base;
    ~Unmount() {
      for (const MountEntry& e : readMountinfo())
        if (e.mountPoint.startsWith(base)) run_program({"fusermount3", "-u", "-z", e.mountPoint.toStdString()});
    }
  } unmount{menv.baseFolder + QLatin1Char('/')};
  HostMemberMount mount(mounter);
  m.mount = &mount;
  writeText(m.storeDir(kMember) + QStringLiteral("/chat_config.json"),
            QByteArray("{\"remoteHostVid\":") + QByteArray::number(static_cast<qint64>(pair->a.vid())) +
                ",\"borrowedEngine\":true}");
  ChatService& M = m.start();
  ASSERT_TRUE(opens(hostUla, 9820, torvane::testing::kSettle)) << "H's chat port from M: " << pair->a.serviceLog();

  // The member folder is made and shared on H, but its share server is closed to M's account.
  EXPECT_FALSE(runTask(M.ensureHostMemberDir()));
  EXPECT_TRUE(M.hostMemberDirUnreachable());
  EXPECT_TRUE(mount.lastError.value_or(QString()).startsWith(QStringLiteral("rclone mount: Cannot reach ")))
      << mount.lastError.value_or(QString()).toStdString();
  const QString memberDir = root + QLatin1Char('/') + kMemberMail;
  EXPECT_TRUE(std::any_of(h->shares.begin(), h->shares.end(),
                          [&](const ShareFolder& s) { return s.path == memberDir; }));
  EXPECT_EQ(h->acl.allowed(kMemberMail).sorted(), (std::vector<int64_t>{kMember, 4294967295}));
  // Without force nothing is asked or mounted again.
  EXPECT_FALSE(runTask(M.ensureHostMemberDir()));
  EXPECT_EQ(m.logs.filter(QStringLiteral("remoteCall GET /memberdir -> 200")).size(), 1);
  EXPECT_EQ(m.logs.filter(QStringLiteral("§6bz-121 host member folder mount failed: http://[")).size(), 1);
  EXPECT_TRUE(runTask(mounter->mounts()).empty());

  // A file grant opens H's share server; the forced call mounts the folder.
  h->grantCaps = 9;
  ASSERT_EQ(grant(*pair, 9, 2), h->grantAddr) << pair->a.serviceLog();
  ASSERT_TRUE(opens(hostUla, 9800, torvane::testing::kSettle)) << "H's share port from M: " << pair->a.serviceLog();
  const auto dir = runTask(M.ensureHostMemberDir(true));
  ASSERT_TRUE(dir) << mount.lastError.value_or(QString()).toStdString() << "\n" << pair->a.serviceLog();
  // The member's share alone, from H's ULA; the root, which lists no share of the app's, is not
  // mounted.
  std::vector<MountEntry> mounted;
  for (const MountEntry& e : readMountinfo())
    if (e.mountPoint.startsWith(unmount.base)) mounted.push_back(e);
  ASSERT_EQ(mounted.size(), 1u);
  EXPECT_EQ(mounted[0].source, davShareDeviceName(hostUla, kMemberMail));
  EXPECT_EQ(mounted[0].mountPoint, *dir);
  EXPECT_TRUE(runTask(mounter->mounts()).empty());
  EXPECT_FALSE(M.hostMemberDirUnreachable());
  EXPECT_EQ(m.logs.filter(QStringLiteral("§6bz-121 host member folder mounted: http://[")).size(), 1);
  // Nothing of H's private folder shows through the mount.
  EXPECT_FALSE(QFileInfo::exists(*dir + QStringLiteral("/.torvane")));

  // A room made on M gets its folder in the mount, which is M's member folder on H.
  runTask(M.store().newRoom(QStringLiteral("Ops")));
  const ChatThread* room = M.store().currentRoom();
  ASSERT_TRUE(room && room->folder) << m.logs.join('\n').toStdString();
  EXPECT_TRUE(room->folder->startsWith(*dir + QLatin1Char('/'))) << room->folder->toStdString();
  const QString onHost = memberDir + QLatin1Char('/') + baseName(*room->folder);
  EXPECT_TRUE(waitWithEvents([&] { return QFileInfo(onHost).isDir(); }, torvane::testing::kSettle))
      << "the room's folder on H's disk: " << onHost.toStdString();
}

// M is a bot of H's room: its stage files reach the room's share on H and leave the stage, a
// dot-folder stays; with the share read-only on H the next file stays, counted as left.
TEST_F(RoomPushTunnel, AGuestBotsStageFilesReachTheRoomShareOverTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(startHost(16, std::nullopt));
  QString id, sharePath;
  {
    EnterNetns inH(*pair->a.ns);
    ChatService& H = *h->svc;
    id = runTask(H.host().createThreadReturningId({}, 0, {}, std::nullopt, true, QStringLiteral("Plan")));
    runTask(H.folders().attachPendingRoomFolders());
    const ChatThread* t = H.store().find(id);
    ASSERT_TRUE(t && t->folder);
    testEdit(H.store(), id, [&](ChatThread& th) {
      th.members << kMemberMail;
      th.bots.push_back(RoomBot{static_cast<int64_t>(pair->b.vid()), kMemberMail, QStringLiteral("lap")});
    });
    const auto made = runTask(H.rooms().ensureRoomShareFolder(id));
    ASSERT_TRUE(made) << h->logs.join('\n').toStdString();
    sharePath = *made;
  }
  const auto served = std::find_if(h->shares.begin(), h->shares.end(),
                                   [&](const ShareFolder& s) { return s.path == sharePath; });
  ASSERT_NE(served, h->shares.end());
  const QString shareName = served->name();

  EnterNetns inM(*pair->b.ns);
  ASSERT_TRUE(inM.ok());
  MemberChat m(pair->b, pair->a);
  m.hostDev.sharedCapabilities = 16;
  ChatService& M = m.start();
  ASSERT_TRUE(opens(hostUla, 9820, torvane::testing::kSettle)) << "H's chat port from M: " << pair->a.serviceLog();
  runTask(M.rooms().acceptRoomBind(id, true, OverlayPair::kAccount, QStringLiteral("desk"),
                                   static_cast<int64_t>(pair->a.vid()), QStringLiteral("Plan")));
  ASSERT_TRUE(M.rooms().bindingFor(id));
  const QString stage = M.folders().defaultGuestBotFolder(id);
  writeText(stage + QStringLiteral("/report.md"), "# report\n");
  writeText(stage + QLatin1Char('/') + shareName + QStringLiteral("/sub/data.csv"), "a,b\n1,2\n");
  writeText(stage + QStringLiteral("/.talk/state.json"), "{}");
  const QString pushed = QStringLiteral("§0d 7f room ") + id + QStringLiteral(" push -> ") + shareName;

  runTask(M.pushGuestRoomOutputs(id));
  EXPECT_EQ(m.logs.filter(pushed + QStringLiteral(": pushed=2 left=0")).size(), 1) << m.logs.join('\n').toStdString();
  EXPECT_EQ(bytes(sharePath + QStringLiteral("/report.md")), "# report\n");
  EXPECT_EQ(bytes(sharePath + QStringLiteral("/sub/data.csv")), "a,b\n1,2\n");
  EXPECT_FALSE(QFileInfo::exists(stage + QStringLiteral("/report.md")));
  EXPECT_FALSE(QFileInfo::exists(stage + QLatin1Char('/') + shareName));
  EXPECT_TRUE(QFileInfo::exists(stage + QStringLiteral("/.talk/state.json")));

  // The share read-only on H's disk, as H's service sees it (it runs in a mount namespace of
  // its own).
  const std::string ro = sharePath.toStdString(), svcPid = std::to_string(pair->a.svc.pid());
  ASSERT_EQ(run_program({"nsenter", "-t", svcPid, "-m", "mount", "--bind", ro, ro}), 0);
  struct Unbind {
    std::string pid, at;
    ~Unbind() { run_program({"nsenter", "-t", pid, "-m", "umount", at}); }
  } unbind{svcPid, ro};
  ASSERT_EQ(run_program({"nsenter", "-t", svcPid, "-m", "mount", "-o", "remount,bind,ro", ro}), 0);
  writeText(stage + QStringLiteral("/late.txt"), "late\n");
  runTask(M.pushGuestRoomOutputs(id));
  EXPECT_EQ(m.logs.filter(pushed + QStringLiteral(": pushed=0 left=1")).size(), 1) << m.logs.join('\n').toStdString();
  EXPECT_TRUE(QFileInfo::exists(stage + QStringLiteral("/late.txt")));
  EXPECT_FALSE(QFileInfo::exists(sharePath + QStringLiteral("/late.txt")));
}

}  // namespace
}  // namespace torvane::app::chat::testing

namespace torvane::app::chat::testing {
namespace {

// A file whose share and path carry capitals, granted to M's account on H: M reads it from H's
// share server, and not the file that differs from it only in case.
TEST_F(FileGrant, AFileNamedWithCapitalsIsReadByTheGuest) {
  h->grantCaps = 1;
  h->grantAddr = grant(*pair, 1, 1);
  ASSERT_FALSE(h->grantAddr.isEmpty()) << pair->a.serviceLog();
  const QString docs = h->path(QStringLiteral("Docs"));
  writeText(docs + QStringLiteral("/Sub/Report.PDF"), "granted");
  writeText(docs + QStringLiteral("/Sub/report.pdf"), "not granted");
  h->shareRegister(docs, QStringLiteral("app"));
  ASSERT_TRUE(std::any_of(h->shares.begin(), h->shares.end(),
                          [&](const ShareFolder& s) { return s.path == docs && s.name() == QStringLiteral("Docs"); }));
  runTask(h->acl.addFile(QStringLiteral("Docs"), kMember, QStringLiteral("Sub\\.\\Report.PDF")));
  h->pushAcl();

  auto get = [&](const std::string& rel) {
    std::string out;
    run_program({"ip", "netns", "exec", pair->b.ns->name(), "curl", "-s", "-g", "--max-time", "10", "-w",
                 " %{http_code}", "http://[" + hostUla.toStdString() + "]:9800/Docs/" + rel},
                &out);
    return out;
  };
  EXPECT_TRUE(wait_until([&] { return get("Sub/Report.PDF") == "granted 200"; }, 60s)) << get("Sub/Report.PDF") << "\n"
                                                                                       << pair->a.serviceLog();
  const std::string other = get("Sub/report.pdf");
  EXPECT_TRUE(other.ends_with(" 404")) << other;  // denied, as a file that does not exist
}

}  // namespace
}  // namespace torvane::app::chat::testing
