// Guest rooms and the public host over the real tunnel (support/overlay_pair: OverlayGroup):
// devices of different accounts, each namespace with the real torvane_service and a headless
// app core registered with the coordination stand-in. The chat services run in this program,
// each with the device list the stand-in gives its account; the host's chat server listens on
// its overlay ULA inside its namespace, and callers reach it through the tunnel, known to the
// host only by the overlay address their packets come from. Invites go through the in-memory
// coordination fake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/host/chat_host_server.h"
#include "app/chat/host/public_host.h"
#include "app/chat/tests/support/chat_test_util.h"
#include "app/chat/tests/support/fake_room_coord.h"
#include "app/core/coordinator_client.h"
#include "app/core/overlay_address.h"
#include "app/core/service_client.h"
#include "app/share/folder_acl_push.h"
#include "app/tests/support/app_test_support.h"
#include "app/tests/support/overlay_pair.h"

namespace torvane::app::chat::testing {
namespace {

using torvane::testing::EnterNetns;
using torvane::testing::OverlayDevice;
using torvane::testing::OverlayGroup;
using torvane::testing::runTask;
using torvane::testing::wait_until;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;
using nlohmann::json;

bool canRun() { return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

// The stand-in's e-mail of an account.
QString accountEmail(int64_t account) { return QStringLiteral("user%1@example.test").arg(account); }

// A chat service for one device of the group, its device list read from the stand-in.
struct TunnelChat : ChatFixture, RoomShareSide {
  OverlayGroup& group;
  OverlayDevice& dev;
  FakeRoomCoord& coord;
  int64_t account;
  std::optional<RemoteDevice> self;
  std::vector<RemoteDevice> others;
  std::optional<QString> publicRoot;
  std::function<void(FakeChatEnv&)> adjust;

  TunnelChat(OverlayGroup& g, size_t i, FakeRoomCoord& c, int64_t acct)
      : RoomShareSide(support.path()), group(g), dev(g[i]), coord(c), account(acct) {
    vid = static_cast<int64_t>(dev.vid());
    email = accountEmail(acct);
    coord.emails[acct] = email;
  }
  QString ula() const { return ulaForVid(dev.vid()); }
  void refreshDevices() {
    self.reset();
    others.clear();
    for (const json& j : group.devicesOf(account)) {
      const RemoteDevice d = RemoteDevice::fromJson(j);
      if (d.virtualId == dev.vid())
        self = d;
      else
        others.push_back(d);
    }
  }
  ChatService& start() {
    refreshDevices();
    FakeChatEnv e = env();
    plug(e, coord, vid, account);
    e.account->selfDevice = [this] { return self; };
    e.account->devices = [this] { return others; };
    e.coord->fetchDevices = [this](int64_t) -> QCoro::Task<std::optional<std::vector<RemoteDevice>>> {
      co_return others;
    };
    e.settings.callSource = QHostAddress(ula());
    // The test drives the polls; nothing retries behind its back.
    e.settings.guestPollMs = 3'600'000;
    e.settings.roomBindRetryMs = 3'600'000;
    // A served poll must not miss a host that answers slowly on a busy machine (both chat
    // servers share this program's event loop); a host that is down refuses at once.
    e.settings.guestMetaTimeoutSecs = 60;
    e.settings.joinRetryWaitsMs = {200, 400, 800, 1000};
    e.files->defaultProjectRoot = [this] { return std::optional<QString>(path(QStringLiteral("rooms"))); };
    e.files->profileDir = [this] { return path(QStringLiteral("home")); };
    e.files->cacheDir = [this] { return path(QStringLiteral("cache")); };
    if (publicRoot) e.files->publicHostRoot = [this] { return publicRoot; };
    if (adjust) adjust(e);
    svc = std::make_unique<ChatService>(e);
    runTask(svc->bindAccount(account));
    return *svc;
  }
  void serve() { runTask(svc->host().ensureServerForOverlay(QString())); }
};

// What curl inside `from`'s namespace gets for `method` on `url`: the status (0 when no answer
// came) and the body. Run beside the event loop, so a server of this program can answer.
struct Reply {
  int status = 0;
  QByteArray body;
};
Reply guestCurlFrom(const OverlayDevice& from, const QString& method, const QString& url, const QByteArray& body = {}) {
  QStringList args = {"netns", "exec", QString::fromStdString(from.ns->name())};
  args << QStringLiteral("/usr/bin/curl -sS -g --path-as-is -m 60 -H").split(' ') << "Depth: 1";
  args << "-w"
       << "\n%{http_code}"
       << "-X" << method;
  if (!body.isEmpty())
    args << "-H"
         << "Content-Type: application/json"
         << "--data-binary" << QString::fromUtf8(body);
  args << url;
  QProcess p;
  p.start(QStringLiteral("ip"), args);
  if (!waitWithEvents([&] { return p.state() == QProcess::NotRunning; }, torvane::testing::kSettle)) {
    ADD_FAILURE() << "curl " << args.join(' ').toStdString() << " did not end";
    p.kill();
    p.waitForFinished();
  }
  const QByteArray out = p.readAllStandardOutput();
  const qsizetype nl = out.lastIndexOf('\n');
  if (nl < 0) return {};
  return {out.mid(nl + 1).toInt(), out.left(nl)};
}

QString chatUrl(const TunnelChat& host, const QString& target) {
  return QStringLiteral("http://[%1]:9820%2").arg(host.ula(), target);
}

// A grant of `owner`'s device to `grantee`'s account, as the coordination server records it,
// then the devices' new peer lists: the owner's service has the grant's guest rights.
void grant(OverlayGroup& g, const TunnelChat& owner, int64_t grantee, int caps, const char* origin, int grants) {
  g.coord().control("/test/share", {{"owner_vid", owner.dev.vid()},
                                    {"grantee_account_id", grantee},
                                    {"capabilities", caps},
                                    {"origin", origin}});
  ASSERT_FALSE(owner.dev.waitGuestGrants(grants).empty()) << owner.dev.serviceLog();
}

// C, a member of another account, polls A's room over the tunnel: the host down and back, the
// member removed and served again.
TEST(GuestRoomsTunnel, ThePollMarksTheHostDownOrTheMemberRemovedAndClearsWhenServed) {
  if (!canRun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  torvane::testing::ensureQtApp();
  constexpr int64_t kAcctA = 1, kAcctC = 2;
  OverlayGroup g({kAcctA, kAcctC});
  ASSERT_TRUE(g.ok()) << g.why();
  FakeRoomCoord coord;
  TunnelChat a(g, 0, coord, kAcctA), c(g, 1, coord, kAcctC);
  grant(g, a, kAcctC, 16, "room", 1);
  coord.deviceOf[kAcctC] = c.dev.vid();

  // This thread lives in C's namespace; A's server is opened in A's.
  EnterNetns inC(*c.dev.ns);
  ASSERT_TRUE(inC.ok());
  auto onA = [&](auto f) -> decltype(auto) {
    EnterNetns inA(*a.dev.ns);
    EXPECT_TRUE(inA.ok());
    return f();
  };
  ASSERT_TRUE(wait_until(
      [&] {
        a.refreshDevices();
        c.refreshDevices();
        return a.self && !a.self->crossMeshPeers.empty() && !c.others.empty();
      },
      torvane::testing::kSettle))
      << "A's cross-mesh peer and C's view of A in the stand-in's device lists";
  ChatService& A = onA([&]() -> ChatService& {
    ChatService& s = a.start();
    a.serve();
    return s;
  });
  ChatService& C = c.start();
  ASSERT_TRUE(A.host().boundAddrs().contains(a.ula())) << A.host().boundAddrs().join(' ').toStdString();
  // C reaches A's chat server through the tunnel.
  ASSERT_TRUE(waitWithEvents([&] { return guestCurlFrom(c.dev, "GET", chatUrl(a, "/roommeta?id=x")).status != 0; },
                             torvane::testing::kSettle))
      << a.dev.serviceLog() << c.dev.serviceLog();

  const QString room = runTask(A.host().createThreadReturningId({}, 0, {}, std::nullopt, true, QStringLiteral("Team")));
  const RoomInvite inv = runTask(A.rooms().createRoomInvite(room));
  ASSERT_EQ(runTask(C.rooms().redeemInvite(inv.code)), QStringLiteral("Team")) << c.logs.join('\n').toStdString();
  ASSERT_TRUE(A.store().find(room)->members.contains(c.email));
  ASSERT_TRUE(waitWithEvents([&] { return C.store().find(room) && !C.store().find(room)->messages.empty(); },
                             torvane::testing::kSettle))
      << "the room's messages on C";
  int64_t now = 1'900'000'000;
  fakesOf(C).system->clock = [&now] { return now; };
  C.store().setCurrentId(std::nullopt);
  auto shell = [&] { return C.store().find(room); };
  // A pass of C's own (the one the redeem started) would make ours return without asking.
  auto poll = [&] {
    ASSERT_TRUE(waitWithEvents([&] { return !C.rooms().guestPassRunning(); }, torvane::testing::kSettle))
        << "C's running guest pass to end";
    runTask(C.rooms().refreshGuestRooms());
  };
  auto linesWith = [&](const QString& part) { return c.logs.filter(part).size(); };

  // Served: the new title arrives and the answer is stamped (from a clean slate: the redeem's
  // own pass may have missed the host while the tunnel was still coming up).
  runTask(A.store().renameThread(room, QStringLiteral("Team Q3")));
  ASSERT_TRUE(waitWithEvents([&] { return !C.rooms().guestPassRunning(); }, torvane::testing::kSettle))
      << "C's running guest pass to end";
  runTask(C.rooms().retryGuestRoomNow(room));
  EXPECT_EQ(shell()->title, QStringLiteral("Team Q3"));
  EXPECT_EQ(shell()->guestHostOk, now * 1000);
  EXPECT_EQ(C.rooms().guestFailureCount(room), 0);

  // A's chat host stops: the mark comes with the second failure, not the first.
  runTask(A.host().stopServer());
  for (const auto& [n, wait] : {std::pair{1, 10}, {2, 20}, {3, 40}}) {
    SCOPED_TRACE(n);
    poll();
    ASSERT_EQ(C.rooms().guestFailureCount(room), n);
    EXPECT_EQ(C.rooms().guestNextTry(room), now + wait);
    EXPECT_EQ(shell()->guestHostDown, n >= 2);
    EXPECT_EQ(C.guestHostDownFor(room), n >= 2);
    now += wait;
  }
  // It serves again: the next poll clears the mark.
  onA([&] { a.serve(); });
  poll();
  EXPECT_EQ(C.rooms().guestFailureCount(room), 0);
  EXPECT_FALSE(C.guestHostDownFor(room));
  EXPECT_EQ(shell()->guestHostOk, now * 1000);

  // A removes C from the room: one removal, stamped once, however often C asks.
  ASSERT_TRUE(onA([&] { return runTask(A.rooms().removeRoomMember(room, c.email)); }));
  const Reply meta = guestCurlFrom(c.dev, "GET", chatUrl(a, "/roommeta?id=" + room));
  EXPECT_EQ(meta.status, 403);
  EXPECT_EQ(meta.body, QByteArray("removed-from-room"));
  poll();
  const int64_t removedAt = now * 1000;
  EXPECT_TRUE(shell()->guestRemoved);
  EXPECT_TRUE(shell()->guestHostGone);
  EXPECT_EQ(shell()->guestRemovedAt, removedAt);
  now += 30;
  poll();
  EXPECT_TRUE(shell()->guestRemoved);
  EXPECT_EQ(shell()->guestRemovedAt, removedAt);
  EXPECT_EQ(linesWith(QStringLiteral("§6bz-84 guest room ") + room), 1);
  EXPECT_EQ(linesWith(QStringLiteral("§5: guest room %1 — host answers 403").arg(room)), 1);

  // A takes C back: served again, the lock is cleared.
  onA([&] { runTask(A.rooms().addRoomMember(room, c.email, kAcctC)); });
  poll();
  EXPECT_FALSE(shell()->guestRemoved);
  EXPECT_FALSE(shell()->guestHostGone);
  EXPECT_EQ(shell()->guestRemovedAt, 0);
  EXPECT_EQ(linesWith(QStringLiteral("§6bz-77 guest room ") + room), 1);
  runTask(A.host().stopServer());
}

// What `from` gets from `host`'s share server over the tunnel, as curlFrom.
Reply shareAsk(const OverlayDevice& from, const TunnelChat& host, const QString& method, const QString& path) {
  return guestCurlFrom(from, method, QStringLiteral("http://[%1]:9800%2").arg(host.ula(), path));
}

// The chat's share side on the host's real service: shares registered and listed over IPC, the
// access lists pushed as the app pushes them. This thread must be in the host's namespace.
void wireRealShares(TunnelChat& h, const ServiceClient& client, std::vector<ShareFolder>& shares, FolderAclPush& push) {
  h.adjust = [&h, &client, &shares, &push](FakeChatEnv& e) {
    e.service->shareFolders = [&shares] { return shares; };
    e.service->refreshShares = [&client, &shares]() -> QCoro::Task<void> { shares = co_await client.shareList(); };
    e.service->registerShareAs = [&client, &shares](QString path, QString origin) -> QCoro::Task<void> {
      co_await client.shareRegister(path, QString(), QString(), origin);
      shares = co_await client.shareList();
    };
    e.service->registerShare = [reg = e.service->registerShareAs](QString path) {
      return reg(path, QStringLiteral("app"));
    };
    e.service->removeShare = [&client, &shares](QString path) -> QCoro::Task<void> {
      co_await client.shareRemove(path);
      shares = co_await client.shareList();
    };
    e.service->pushFolderAcl = [&h, &client, &push]() -> QCoro::Task<void> {
      AddrAccounts addrs;
      for (const DeviceShareGrant& g : h.self->shares)
        if (g.granteeAccountId != 0) addrs.emplace_back(g.addr, g.granteeAccountId);
      co_await push.push(client, addrs, *h.acl, h.registry);
    };
  };
}

// H is a public host with M1 and M2, AI grantees of two other accounts, and H2, H's own other
// device. M1's calls land in a store in M1's member folder, shared at H's service with M1's
// account alone; M2 reaches nothing of M1's; the private folder stays out of the share server.
TEST(PublicHostTunnel, EachMemberIsServedFromItsOwnFolderAndReachesNothingOfAnother) {
  if (!canRun()) GTEST_SKIP() << "needs root and /dev/net/tun";
  torvane::testing::ensureQtApp();
  constexpr int64_t kAcctH = 1, kAcctM1 = 2, kAcctM2 = 3;
  OverlayGroup g({kAcctH, kAcctM1, kAcctM2, kAcctH});
  ASSERT_TRUE(g.ok()) << g.why();
  FakeRoomCoord coord;
  TunnelChat h(g, 0, coord, kAcctH);
  OverlayDevice &m1 = g[1], &m2 = g[2], &h2 = g[3];
  grant(g, h, kAcctM1, 8 | 1, "share", 1);
  grant(g, h, kAcctM2, 8 | 1, "share", 2);

  EnterNetns inH(*h.dev.ns);
  ASSERT_TRUE(inH.ok());
  ASSERT_TRUE(wait_until(
      [&] {
        h.refreshDevices();
        return h.self && h.self->crossMeshPeers.size() == 2 && h.self->shares.size() == 2;
      },
      torvane::testing::kSettle))
      << "H's two cross-mesh peers and shares in the stand-in's device list";
  const ServiceClient client;
  std::vector<ShareFolder> shares;
  FolderAclPush push;
  wireRealShares(h, client, shares, push);
  const QString root = h.path(QStringLiteral("members"));
  h.publicRoot = root;
  ChatService& H = h.start();
  H.store().changeSettings([](ChatSettings& s) { s.publicHost = true; });
  h.serve();
  ASSERT_TRUE(waitWithEvents([&] { return guestCurlFrom(m1, "GET", chatUrl(h, "/memberdir")).status != 0; },
                             torvane::testing::kSettle))
      << h.dev.serviceLog() << m1.serviceLog();
  auto json200 = [](const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body.toStdString();
    const json j = json::parse(r.body.toStdString(), nullptr, false);
    return r.status == 200 && j.is_object() ? j : json::object();
  };

  // M1's room and message land in M1's store in M1's member folder, not in H's own store.
  const QString m1Mail = accountEmail(kAcctM1), m1Dir = root + QLatin1Char('/') + m1Mail;
  const json made = json200(guestCurlFrom(m1, "POST", chatUrl(h, "/new"), R"({"room":true,"title":"Plan"})"));
  const QString room = QString::fromStdString(made.value("id", std::string()));
  ASSERT_FALSE(room.isEmpty());
  EXPECT_FALSE(H.store().find(room));
  const QString roomFile = MemberFolder::chatDirFor(m1Dir) + QStringLiteral("/chat_threads/") + room + ".json";
  EXPECT_TRUE(QFile::exists(roomFile));
  json200(guestCurlFrom(m1, "POST", chatUrl(h, "/message?id=" + room),
                        R"({"text":"hello","sender":"user1@example.test"})"));
  ASSERT_TRUE(H.publicHostSide().guestStores().count(kAcctM1));
  ChatService* m1Store = H.publicHostSide().guestStores().at(kAcctM1).get();
  ASSERT_TRUE(m1Store->store().find(room));
  EXPECT_EQ(m1Store->store().find(room)->messages.back().sender, m1Mail);
  EXPECT_EQ(json200(guestCurlFrom(m1, "GET", chatUrl(h, "/memberdir"))),
            json({{"share", m1Mail.toStdString()}, {"path", m1Dir.toStdString()}}));
  const json landed = json200(guestCurlFrom(m1, "POST", chatUrl(h, "/upload?name=notes.txt"), "private notes"));
  const QString file = QString::fromStdString(landed.value("path", std::string()));
  ASSERT_TRUE(file.startsWith(MemberFolder::myAiAttachDirFor(m1Dir) + QLatin1Char('/'))) << file.toStdString();

  // At H's service: the member folder is a share, open to M1's account and closed to H's own.
  bool listed = false;
  for (const ShareFolder& s : runTask(client.shareList())) listed |= s.path == m1Dir;
  EXPECT_TRUE(listed);
  EXPECT_EQ(h.acl->allowed(m1Mail).sorted(), (std::vector<int64_t>{kAcctM1, 4294967295}));
  const QString share = QStringLiteral("/") + QUrl::toPercentEncoding(m1Mail);
  const QString fileRel = share + QLatin1Char('/') + QUrl::toPercentEncoding(QDir(m1Dir).relativeFilePath(file), "/");
  EXPECT_EQ(shareAsk(m1, h, "GET", fileRel).body, QByteArray("private notes"));
  const Reply m1List = shareAsk(m1, h, "PROPFIND", share + "/");
  EXPECT_EQ(m1List.status, 207) << m1List.body.toStdString();
  EXPECT_FALSE(m1List.body.contains(".torvane")) << m1List.body.toStdString();
  // The private folder is out of reach, whatever the way in.
  const QStringList privatePaths = {share + "/.torvane/", share + "/.torvane/chat/chat_threads/" + room + ".json",
                                    share + "/%2Etorvane/chat/chat_config.json", share + "/My%20AI/../.torvane/chat/"};
  for (const QString& p : privatePaths) {
    SCOPED_TRACE(p.toStdString());
    for (const char* method : {"GET", "PROPFIND"}) {
      const Reply r = shareAsk(m1, h, method, p);
      EXPECT_TRUE(r.status == 403 || r.status == 404) << method << " " << r.status;
      EXPECT_FALSE(r.body.contains("Plan")) << r.body.toStdString();
    }
  }
  for (const OverlayDevice* other : {&m2, &h2}) {
    EXPECT_EQ(shareAsk(*other, h, "GET", fileRel).status, 404);
    EXPECT_FALSE(shareAsk(*other, h, "PROPFIND", "/").body.contains(m1Mail.toUtf8()));
  }

  // M2 with the real curl: its own folder only; M1's rooms and attachments are refused, read nothing.
  const json m2Member = json200(guestCurlFrom(m2, "GET", chatUrl(h, "/memberdir")));
  EXPECT_EQ(m2Member, json({{"share", accountEmail(kAcctM2).toStdString()},
                            {"path", (root + QLatin1Char('/') + accountEmail(kAcctM2)).toStdString()}}));
  EXPECT_FALSE(guestCurlFrom(m2, "GET", chatUrl(h, "/threads")).body.contains(room.toUtf8()));
  const QString enc = QUrl::toPercentEncoding(file);
  const std::tuple<QString, int, QByteArray> refused[] = {
      {"/thread?id=" + room, 403, "removed-from-room"},
      {"/roommeta?id=" + room, 403, "removed-from-room"},
      {"/file?path=" + enc + "&id=" + room, 403, "removed-from-room"},
      {"/file?path=" + enc, 404, ""},
      {"/file?path=" + QUrl::toPercentEncoding(MemberFolder::chatDirFor(m1Dir) + "/chat_config.json"), 404, ""},
      {"/thread?id=../" + m1Mail + "/.torvane/chat/chat_threads/" + room, 404, ""},
      {"/thread?id=" + QUrl::toPercentEncoding(".." + room), 404, ""},
  };
  const QByteArray before = readText(roomFile);
  for (const auto& [target, status, body] : refused) {
    SCOPED_TRACE(target.toStdString());
    const Reply r = guestCurlFrom(m2, "GET", chatUrl(h, target));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
  }
  EXPECT_EQ(readText(roomFile), before);
  EXPECT_EQ(m1Store->store().find(room)->messages.back().sender, m1Mail);
  ASSERT_TRUE(H.publicHostSide().guestStores().count(kAcctM2));
  EXPECT_EQ(H.publicHostSide().guestStores().at(kAcctM2)->store().threads().size(), 0u);
  runTask(H.host().stopServer());
}

}  // namespace
}  // namespace torvane::app::chat::testing
