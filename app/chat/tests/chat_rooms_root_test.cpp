// Rooms across accounts over real HTTP: three chat services in one namespace, each calling from
// its own overlay address. A hosts the room; B is A's other device, serving as a bot; C and D
// belong to other accounts and join by invite. The coordination server is the in-memory fake.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/attachments/attach_gate.h"
#include "app/chat/chat_app_wiring.h"
#include "app/core/app_shell.h"
#include "app/core/deep_link.h"
#include "app/core/platform/link_channel.h"
#include "app/chat/host/host_member_mount.h"
#include "app/chat/host/public_host.h"
#include "app/chat/host/chat_host_server.h"
#include "app/core/coordinator_client.h"
#include "app/chat/tests/support/chat_test_util.h"
#include "app/chat/tests/support/fake_mounter.h"
#include "app/chat/tests/support/fake_room_coord.h"
#include "app/core/overlay_address.h"
#include "app/share/folder_acl.h"
#include "app/share/room_shares.h"
#include "app/tests/support/app_test_support.h"
#include "common/testing/netns.h"

namespace torvane::app::chat::testing {
namespace {

using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

constexpr int64_t kA = 7001, kB = 7002, kC = 9001, kD = 9003;
constexpr int64_t kAcctA = 1, kAcctC = 2, kAcctD = 3;
constexpr quint16 kPort = 29820, kSharePort = 29800;

// Creating a network namespace and giving its loopback new addresses needs root privileges, so the
// cases that do this skip themselves when this is false. The label case at the end touches no
// network and runs for any user.
bool isRoot() { return geteuid() == 0; }

// One namespace whose loopback carries the three devices' overlay addresses.
struct Net {
  // The namespace comes first, and the constructor body then runs the ip command inside it, so the
  // addresses exist in the namespace and not on the machine's own loopback.
  torvane::testkit::Netns ns{"crm"};
  // Adds one /128 for each of the four vids, so kD has an address too. With nodad the kernel skips
  // duplicate address detection. An address still in that phase is tentative and cannot be bound
  // yet, which would make a bind straight after this fail.
  Net() {
    for (int64_t v : {kA, kB, kC, kD})
      ns.exec({"ip", "addr", "add", ulaForVid(static_cast<uint64_t>(v)).toStdString() + "/128", "dev", "lo", "nodad"});
  }
};

// One device: its storage, its share side and its ChatService. The service does not exist in a
// usable form until start() has run, and it accepts calls from other devices only after serve().
// The gate, publicRoot and memberMount fields are looked at once inside start(), so a case has to
// set them before that call.
struct Device : ChatFixture, RoomShareSide {
  // Held by reference and shared by the devices of a scene, so what one device does on the
  // coordination server is seen by the others. The scene declares it before the devices, so it
  // outlives them.
  FakeRoomCoord& coord;
  int64_t account;
  // The account hook hands out a copy of this list on each call, so a case can change it after
  // start() and the service sees the change at its next look. The bind case marks a device as
  // shared from another account this way.
  std::vector<RemoteDevice> devices;
  AttachGate* gate = nullptr;
  std::optional<QString> publicRoot;  // the root of member folders, when this device has one
  HostMemberMount* memberMount = nullptr;

  // ChatFixture is the first base, so its support directory is ready when RoomShareSide is built
  // from that path. Swapping the two bases would break this. The e-mail is also recorded for the
  // account; A and B share an account and write the same value.
  Device(FakeRoomCoord& c, int64_t v, int64_t acct, const QString& mail)
      : RoomShareSide(support.path()), coord(c), account(acct) {
    vid = v;
    email = mail;
    coord.emails[acct] = mail;
  }
  // Builds a fresh service over this device's directory and binds the account. It may be called
  // again to act as an app restart: what is on disk stays, while references to the earlier service
  // end with it.
  ChatService& start() {
    FakeChatEnv e = env();
    // Runs before the assignments below, so where both set the same hook or setting, the value
    // given here in start() is the one that stands.
    plug(e, coord, vid, account);
    e.settings.serverPort = kPort;
    e.settings.shareServerPort = kSharePort;
    // All devices live on one loopback, so the host can tell them apart just by the source address
    // of a call. Without a fixed source the kernel would pick one itself, and a call from C could
    // look like one from another device.
    e.settings.callSource = QHostAddress(ulaForVid(static_cast<uint64_t>(vid)));
    // Retries of a failed room bind come every 200 ms here, so a case that idles for 500 ms lets
    // about two of them fail before the other device comes up.
    e.settings.roomBindRetryMs = 200;
    // Four waits fit between five tries, which agrees with the "1/5" the join case looks for.
    // Together they add up to 20 + 40 + 80 + 100 = 240 ms, so even a join that uses them all stays
    // quick.
    e.settings.joinRetryWaitsMs = {20, 40, 80, 100};
    e.files->defaultProjectRoot = [this] { return std::optional<QString>(path(QStringLiteral("rooms"))); };
    e.files->profileDir = [this] { return path(QStringLiteral("home")); };
    e.files->cacheDir = [this] { return path(QStringLiteral("cache")); };
    // This hook, like the two for publicRoot and memberMount further down, is installed just when
    // the case supplied something. Otherwise whatever env() and plug() left in place stays in
    // force.
    if (gate) e.system->attachGate = [this] { return gate; };
    e.account->devices = [this] { return devices; };
    if (publicRoot) e.files->publicHostRoot = [this] { return publicRoot; };
    if (memberMount) e.system->hostMemberMount = [this] { return memberMount; };
    // The lambda is a coroutine and reads its captured this through the stored closure, so the
    // function object has to live until the task is done. The second argument is kAcctA whichever
    // device asks.
    e.coord->fetchDevices = [this](int64_t acct) -> QCoro::Task<std::optional<std::vector<RemoteDevice>>> {
      co_return coord.devicesSharedWith(acct, kAcctA);
    };
    // The new service is constructed before the assignment destroys the old one, so on a restart
    // both exist for a moment. The account is bound afterwards, when the old service is gone.
    svc = std::make_unique<ChatService>(e);
    runTask(svc->bindAccount(account));
    return *svc;
  }
  ChatRooms& rooms() { return svc->rooms(); }
  // A room held here, with its folder made.
  QString newRoom(const QString& title) {
    const QString id = runTask(svc->host().createThreadReturningId({}, 0, {}, std::nullopt, true, title));
    // Creating the room and giving it a folder are separate steps. The pass is run here so that
    // callers can ask for the room's share folder or attachment folder straight away.
    runTask(svc->folders().attachPendingRoomFolders());
    return id;
  }
  // Opens the device's port. Until a case calls this, other devices find nothing listening at the
  // address, which is how a case plays a device that is switched off even though its service has
  // started.
  void serve() { runTask(svc->host().ensureServerForOverlay(QString())); }
};

// The namespace, the coordination server and the host A every case starts from; B is A's
// other device (listed on A), for the cases that need it.
struct Scene {
  // The order of these members matters. The namespace must exist before it is entered, and the
  // devices come after the entry so that their sockets are made inside it. Destruction runs
  // backwards, so the devices go first and the namespace last.
  Net net;
  torvane::testing::EnterNetns in{net.ns};
  FakeRoomCoord coord;
  Device a{coord, kA, kAcctA, QStringLiteral("kim@example.com")};
  Device b{coord, kB, kAcctA, QStringLiteral("kim@example.com")};
  // Each device of account A lists the other one, never itself. Neither is started here, because
  // some cases must first write a config file, set a hook or keep one of them down.
  Scene() {
    RemoteDevice bDev;
    bDev.virtualId = kB;
    bDev.deviceName = QStringLiteral("laptop");
    bDev.lastSeenAgoSecs = 5;
    a.devices = {bDev};
    RemoteDevice aDev;
    aDev.virtualId = kA;
    aDev.deviceName = QStringLiteral("desk");
    b.devices = {aDev};
  }
};

// A serving and C, a device of another account, both started.
struct MemberScene : Scene {
  Device c{coord, kC, kAcctC, QStringLiteral("lee@other.com")};
  MemberScene() {
    // C's device is registered with the coordination server before either service starts. C is
    // started but not served, so a case that needs C to accept calls opens its port itself.
    coord.deviceOf[kAcctC] = kC;
    a.start();
    c.start();
    a.serve();
  }
};

// The vid picks who is calling; the target is A in every case. Calls made this way skip the
// caller's own ChatService, so they show what the host itself accepts or refuses rather than what
// a well-behaved client would send.
HttpCall from(int64_t vid, const QString& method, const QString& target, const QByteArray& body = "{}") {
  HttpCall c;
  c.host = ulaForVid(static_cast<uint64_t>(kA));
  c.port = kPort;
  c.method = method;
  c.target = target;
  c.source = QHostAddress(ulaForVid(static_cast<uint64_t>(vid)));
  c.connectTimeoutMs = 3000;
  c.replyTimeoutMs = 10000;
  // The body is attached to a POST alone, so the default "{}" is dropped for a GET. A case that
  // uploads raw bytes overwrites jsonBody afterwards, since it is sent as it stands.
  if (method == QLatin1String("POST")) c.jsonBody = body;
  return c;
}

HttpCallResult call(HttpCall c) { return runTask(httpCall(std::move(c))); }

// A's share server: GET /<share>/<path> for the files A's folder access store grants the
// caller's account (the service's check, reduced to the file grants).
QCoro::Task<HostReply> serveShareFile(HostRequest req, RoomShareSide* side, std::map<int64_t, int64_t> accountOfVid) {
  const auto vid = vidFromOverlayAddress(req.peer);
  // The caller is known by its overlay address alone. An address that is no overlay address, or a
  // vid missing from the map, becomes account 0, which then has no more rights than the store
  // holds for account 0.
  const int64_t acct = vid && accountOfVid.count(static_cast<int64_t>(*vid)) ? accountOfVid.at(*vid) : 0;
  // The path is split before it is percent-decoded, so an encoded slash cannot move the border
  // between share and file. "/Team-share/sub/report.txt" gives share "Team-share" and file
  // "sub/report.txt", while "/a%2Fb/c" gives share "a/b" and file "c".
  const QStringList parts = req.path.mid(1).split(QLatin1Char('/'));
  const QString share = QUrl::fromPercentEncoding(parts.value(0).toUtf8());
  const QString rel = QUrl::fromPercentEncoding(parts.mid(1).join(QLatin1Char('/')).toUtf8());
  // The grant is checked before the disk is touched. A caller without a grant gets 403 whether or
  // not the file exists; 404 is left for a granted file whose share is unknown or which cannot be
  // opened.
  const auto* files = side->acl->files().find(acct);
  if (!files || !files->contains(FolderAclStore::fileKey(share, rel))) co_return HostReply::text(403, QString());
  for (const ShareFolder& f : side->shares) {
    if (f.name() != share) continue;
    QFile file(f.path + QLatin1Char('/') + rel);
    if (!file.open(QIODevice::ReadOnly)) break;
    HostReply r;
    r.contentType = "application/octet-stream";
    r.body = file.readAll();
    co_return r;
  }
  co_return HostReply::notFound();
}

struct ShareServer {
  QTcpServer server;
  std::vector<std::weak_ptr<HostConnection>> conns;  // each connection keeps itself alive
  // The map is copied into the handlers, but the share side is kept as a pointer, so it has to
  // outlive this server. Because the handler looks at it on each request, a grant withdrawn later
  // takes effect at the next download.
  ShareServer(RoomShareSide& side, std::map<int64_t, int64_t> accountOfVid) {
    EXPECT_TRUE(server.listen(QHostAddress(ulaForVid(kA)), kSharePort));
    RoomShareSide* sp = &side;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this, sp, accountOfVid] {
      // One newConnection signal may stand for several waiting sockets, so the queue is emptied in
      // a loop.
      while (QTcpSocket* s = server.nextPendingConnection()) {
        // QTcpServer makes itself the parent of the sockets it hands out and would delete them
        // with itself. The parent is cleared so that the connection object alone decides how long
        // its socket lives.
        s->setParent(nullptr);
        conns.push_back(HostConnection::serve(s, [sp, accountOfVid](HostRequest req) {
          return serveShareFile(std::move(req), sp, accountOfVid);
        }));
      }
    });
  }
  // Ends the connections that are still open before the server member is destroyed. A connection
  // that has already finished no longer locks and is passed over.
  ~ShareServer() {
    for (auto& w : conns)
      if (auto c = w.lock()) c->abort();
  }
};

TEST(RoomsAcrossAccounts, InviteJoinShareReferenceAndRemoval) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  MemberScene scene;
  FakeRoomCoord& coord = scene.coord;
  Device &a = scene.a, &c = scene.c;
  ChatService &A = *a.svc, &C = *c.svc;
  c.serve();
  ASSERT_TRUE(A.host().serving());

  const QString room = a.newRoom(QStringLiteral("Team"));
  const auto sharePath = runTask(A.rooms().ensureRoomShareFolder(room));
  ASSERT_TRUE(sharePath);
  // The length is given because the text holds a zero byte: 9 + 1 + 7 + 1 = 18 bytes. Without it
  // QByteArray would stop at the zero and the case would no longer show that binary content
  // arrives whole.
  const QByteArray bytes("quarterly\0numbers\n", 18);
  writeText(*sharePath + QStringLiteral("/report.txt"), bytes);

  // C redeems A's eight-digit code while the coordination server does not list the room yet.
  const RoomInvite inv = runTask(A.rooms().createRoomInvite(room));
  ASSERT_TRUE(inv.central);
  coord.notListedAnswers = 1;
  QStringList steps;
  // Each step is flattened to a line such as "connect done" or "connect retry 1/5", so that one
  // contains() check can find the retry caused by the single not-listed answer set above.
  const auto title = runTask(C.rooms().redeemInvite(inv.code, [&](const JoinStep& s) {
    steps << joinStageName(s.stage) + (s.done    ? QStringLiteral(" done")
                                       : s.retry ? QStringLiteral(" retry ") + *s.retry
                                                 : QString());
  }));
  EXPECT_EQ(title, QStringLiteral("Team"));
  EXPECT_TRUE(steps.contains(QStringLiteral("connect retry 1/5")));  // refused once: not listed
  EXPECT_FALSE(C.rooms().takeJoinMemberWarning());
  const ChatThread* hostRoom = A.store().find(room);
  ASSERT_TRUE(hostRoom);
  EXPECT_TRUE(hostRoom->members.contains(QStringLiteral("lee@other.com")));
  EXPECT_EQ(hostRoom->memberAccounts.at(QStringLiteral("lee@other.com")), kAcctC);
  EXPECT_TRUE(hostRoom->hasBot(kC));
  ASSERT_EQ(C.rooms().guestBindings().size(), 1u);
  EXPECT_EQ(C.rooms().guestBindings()[0].hostVid, kA);
  EXPECT_TRUE(readText(c.storeDir(kAcctC) + QStringLiteral("/guest_rooms.json")).contains(room.toUtf8()));
  // The join tail brings the room's messages over.
  EXPECT_TRUE(waitWithEvents([&] { return C.store().find(room) && !C.store().find(room)->messages.empty(); }, 5s));
  EXPECT_TRUE(C.store().isGuestRoom(room));

  // A's message with a share reference opens the file to C; C fetches it byte for byte.
  const auto ref = A.rooms().shareRefForLocalPath(*sharePath + QStringLiteral("/report.txt"));
  ASSERT_TRUE(ref);
  EXPECT_EQ(A.rooms().localPathForShareRef(*ref), *sharePath + QStringLiteral("/report.txt"));
  // The message is put straight into A's store instead of being sent, so nothing on the sending
  // path opens the file for the members. That is why grantShareRefs has to be called by hand
  // below.
  ChatMessage m(ChatRole::user, QStringLiteral("see the file"), nowSecs());
  m.attachments = {ref->uri()};
  testEdit(
      A.store(), room, [&](ChatThread& t) { t.messages.push_back(m); }, kInMemory);
  const QStringList problems = runTask(A.rooms().grantShareRefs(room, {*ref}));
  EXPECT_FALSE(problems.isEmpty());  // the room grant carries no folder bit: said, and granted anyway
  ShareServer shareServer(a, {{kC, kAcctC}});
  const QString target = c.path(QStringLiteral("cache/report.txt"));
  // The reference is written to its text form and parsed again, as it would be when it reaches C
  // inside a message, so the round trip is covered together with the download.
  EXPECT_EQ(runTask(C.rooms().downloadShareRef(*ShareRef::parse(ref->uri()), target)), target);
  EXPECT_EQ(readText(target), bytes);
  EXPECT_FALSE(QFile::exists(target + QStringLiteral(".part")));

  // A removes C: the grant is released, the file and the room are shut, a re-join is refused.
  ASSERT_TRUE(runTask(A.rooms().removeRoomMember(room, QStringLiteral("lee@other.com"))));
  // The removal returns before the release has to be seen at the coordination server, hence the
  // wait. The record reads account/host/room, so it starts with "2/7001/" here.
  EXPECT_TRUE(waitWithEvents([&] { return !coord.released.isEmpty(); }, 5s));
  EXPECT_EQ(coord.released.front(), QStringLiteral("%1/%2/%3").arg(kAcctC).arg(kA).arg(room));
  EXPECT_FALSE(A.store().find(room)->hasBot(kC));
  // Asked with a plain HTTP call from C's address, so the 403 comes from A's own check and does
  // not depend on what C's service has noticed about the removal.
  const HttpCallResult gone = call(from(kC, QStringLiteral("GET"), QStringLiteral("/thread?id=") + room));
  EXPECT_EQ(gone.status, 403);
  EXPECT_THROW(runTask(C.rooms().downloadShareRef(*ref, c.path(QStringLiteral("cache/again.txt")))), AppError);
  EXPECT_FALSE(QFile::exists(c.path(QStringLiteral("cache/again.txt"))));
  EXPECT_THROW(runTask(C.rooms().redeemInvite(inv.code)), JoinError);
  // The join by room id is tried next to the join by code above. Both ways back in must fail, and
  // the member list is checked afterwards to show that neither left a trace.
  const HttpCallResult rejoin = call(from(kC, QStringLiteral("POST"), QStringLiteral("/join"),
                                          QByteArray("{\"room_id\":\"") + room.toUtf8() + "\"}"));
  EXPECT_EQ(rejoin.status, 403);
  EXPECT_FALSE(A.store().find(room)->members.contains(QStringLiteral("lee@other.com")));
  runTask(C.host().stopServer());
  runTask(A.host().stopServer());
}

// An invite link handed over by a second start of C's app joins A's room through C's chat, the
// way the app wires it; the joined room then takes C's renames to A.
TEST(RoomsAcrossAccounts, AnInviteLinkHandedOverJoinsTheRoomAndRenamesReachItsHost) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  MemberScene scene;
  Device &a = scene.a, &c = scene.c;
  ChatService &A = *a.svc, &C = *c.svc;
  const QString room = a.newRoom(QStringLiteral("Team"));
  const RoomInvite inv = runTask(A.rooms().createRoomInvite(room));

  AppShell shell;
  shell.setContentReady(true);
  QStringList messages;
  // The join asks its user something before going on. The dialog is answered with yes inside the
  // signal itself, so no part of the case has to wait for a person.
  QObject::connect(&shell, &AppShell::dialogRequested,
                   [&](int id, QString, QString, QString, QString) { shell.answerDialog(id, true); });
  // Messages are kept as tone number, space, text. The check near the end for a leading "0 " is
  // therefore a check of the tone, independent of the wording.
  QObject::connect(&shell, &AppShell::messageRequested,
                   [&](QString text, int tone) { messages << QString::number(tone) + QLatin1Char(' ') + text; });
  OidcDeepLinkEnv oenv;
  oenv.supportDir = [&c] { return std::optional<QString>(c.support.path()); };
  oenv.log = [](QString) {};
  OidcDeepLink oidc(oenv);
  DeepLinkEnv env;
  env.web = WebSettings{};
  env.log = [&c](QString l) { c.logs << l; };
  env.accountId = [] { return std::optional<int64_t>(kAcctC); };
  env.registerScheme = [] { return std::optional<QString>(); };
  env.resumeLogin = [](OidcDoneResult) -> QCoro::Task<void> { co_return; };
  env.oidc = &oidc;
  env.shell = &shell;
  // The chat hooks have to be in env before the handler is constructed from it on the next line.
  wireChatIntoDeepLinks(env, C);
  DeepLinkHandler handler(env);
  const QString socket = c.path(QStringLiteral("link.sock"));
  // Two channels on the same socket path play two starts of the app within one process. The first
  // claim makes its owner the primary, and the handler listens on that one; the second claim finds
  // the path taken, passes its link on and reports handedOver.
  LinkChannel first(socket);
  ASSERT_EQ(first.claim(QString()), LinkChannel::Role::primary);
  handler.start(std::nullopt, &first);
  LinkChannel second(socket);
  ASSERT_EQ(second.claim(QStringLiteral("torvane://join/") + inv.code), LinkChannel::Role::handedOver);
  // This counts redeems that have ended, whatever their outcome, so the binding and the member
  // list are checked separately afterwards. The logs are printed on a timeout.
  ASSERT_TRUE(waitWithEvents([&] { return handler.redeemsEnded() == 1; }, 30s)) << c.logs.join('\n').toStdString();
  ASSERT_EQ(C.rooms().guestBindings().size(), 1u) << messages.join('\n').toStdString();
  EXPECT_EQ(C.rooms().guestBindings()[0].hostVid, kA);
  EXPECT_TRUE(A.store().find(room)->members.contains(QStringLiteral("lee@other.com")));
  ASSERT_FALSE(messages.isEmpty());
  EXPECT_FALSE(messages.last().contains(QStringLiteral("not available"))) << messages.last().toStdString();
  EXPECT_TRUE(messages.last().startsWith(QStringLiteral("0 "))) << messages.last().toStdString();

  // A rename in the guest room goes to A, and A's next copy keeps it.
  ASSERT_TRUE(waitWithEvents([&] { return C.store().find(room) != nullptr; }, 10s));
  // A's title is compared directly after the task with no wait in between, so the guest store's
  // rename has to finish its call to the host before the task ends.
  runTask(C.store().renameThread(room, QStringLiteral("Team Q4")));
  EXPECT_EQ(A.store().find(room)->title, QStringLiteral("Team Q4")) << c.logs.join('\n').toStdString();
  // A pass already under way would make the refresh return without asking the host. Waiting it out
  // ensures that the copy compared below was really fetched after the rename.
  ASSERT_TRUE(waitWithEvents([&] { return !C.rooms().guestPassRunning(); }, 20s));
  runTask(C.rooms().refreshGuestRooms());
  EXPECT_EQ(C.store().find(room)->title, QStringLiteral("Team Q4"));
  runTask(A.host().stopServer());
}

// C, a member of another account, polls A's room: unreachable, removed, refused and served again.
TEST(GuestRooms, ThePollMarksAHostThatIsDownOrRemovedTheMemberAndClearsWhenItServes) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  MemberScene scene;
  Device &a = scene.a, &c = scene.c;
  ChatService &A = *a.svc, &C = *c.svc;
  // C's clock is this variable, read by reference, so minutes of back-off pass without sleeping.
  // It counts seconds, while the stamps in the room are milliseconds; that is why they are
  // compared with now * 1000.
  int64_t now = 1'900'000'000;
  fakesOf(C).system->clock = [&now] { return now; };
  const QString room = a.newRoom(QStringLiteral("Team"));
  const RoomInvite inv = runTask(A.rooms().createRoomInvite(room));
  ASSERT_EQ(runTask(C.rooms().redeemInvite(inv.code)), QStringLiteral("Team"));
  ASSERT_TRUE(C.rooms().guestPollRunning());
  ASSERT_TRUE(waitWithEvents([&] { return C.store().find(room) && !C.store().find(room)->messages.empty(); }, 5s));
  // With no room on screen, the poll is free to bring the host's title into the shell. The
  // opposite case, with the room selected, is tried further down.
  C.store().setCurrentId(std::nullopt);
  // Looks the room up afresh on each use rather than holding a pointer across polls that may
  // change the store.
  auto shell = [&] { return C.store().find(room); };
  // A pass of C's own (the one the redeem started) would make ours return without asking.
  auto poll = [&] {
    // An ASSERT inside a lambda leaves just the lambda. If this wait fails, the refresh is skipped
    // and the failure recorded, but the case itself runs on.
    ASSERT_TRUE(waitWithEvents([&] { return !C.rooms().guestPassRunning(); }, 20s));
    runTask(C.rooms().refreshGuestRooms());
  };
  auto linesWith = [&](const QString& part) { return c.logs.filter(part).size(); };

  // Served: the new title reaches the shell and its binding; the last answer is stamped.
  runTask(A.store().renameThread(room, QStringLiteral("Team Q3")));
  poll();
  EXPECT_EQ(shell()->title, QStringLiteral("Team Q3"));
  EXPECT_EQ(C.rooms().guestBindings()[0].title, QStringLiteral("Team Q3"));
  EXPECT_EQ(shell()->guestHostOk, now * 1000);
  EXPECT_GE(shell()->msgs, 1);
  // The room on screen keeps its title (its watch keeps it current); a room in English stays so.
  C.store().setCurrentId(room);
  testEdit(
      C.store(), room, [](ChatThread& t) { t.dirLang = QStringLiteral("en"); }, kInMemory);
  runTask(A.store().renameThread(room, QStringLiteral("Team Q4")));
  poll();
  EXPECT_EQ(shell()->title, QStringLiteral("Team Q3"));
  EXPECT_EQ(C.rooms().guestBindings()[0].title, QStringLiteral("Team Q4"));
  EXPECT_EQ(shell()->dirLang, QStringLiteral("en"));
  C.store().setCurrentId(std::nullopt);

  // A stops: the back-off grows to 120 s, the mark comes with the second failure, and the
  // failures 1, 5, 20 and 40 are logged.
  runTask(A.host().stopServer());
  // The wait doubles from 10 s and is capped: 10, 20, 40, 80, then 120 instead of 160. From the
  // sixth failure on, the loop uses 120 throughout.
  const int64_t backoffs[] = {10, 20, 40, 80, 120, 120};
  for (int n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    poll();
    ASSERT_EQ(C.rooms().guestFailureCount(room), n);
    const int64_t wait = n <= 6 ? backoffs[n - 1] : 120;
    EXPECT_EQ(C.rooms().guestNextTry(room), now + wait);
    // One failure alone does not mark the host as down, so a single lost answer does not alarm the
    // user. Both the mark in the room and the service's own answer must turn at n = 2.
    EXPECT_EQ(shell()->guestHostDown, n >= 2);
    EXPECT_EQ(C.guestHostDownFor(room), n >= 2);
    poll();  // not due yet: nothing asked
    ASSERT_EQ(C.rooms().guestFailureCount(room), n);
    // Moves the clock exactly to the time of the next try, which shows that a try is due at that
    // second and not one later. Over the 40 rounds this adds 390 s for the first six and 34 * 120
    // = 4080 s for the rest.
    now += wait;
  }
  // The whole filtered list is compared, so a line for any failure other than the four named here
  // would fail the case just as a missing one would.
  QStringList want;
  for (const auto& [n, wait] : {std::pair{1, 10}, {5, 120}, {20, 120}, {40, 120}})
    want << QStringLiteral("§6bz-122 guest room %1 — host unreachable x%2, next try in %3s").arg(room).arg(n).arg(wait);
  EXPECT_EQ(c.logs.filter(QStringLiteral("§6bz-122 guest room ")), want);
  // The stamp still shows the start time although the clock has moved on by 4470 s: a failed poll
  // must not touch the time of the last answer.
  EXPECT_EQ(shell()->guestHostOk, 1'900'000'000LL * 1000);

  // A serves again; the user's Retry asks at once and clears the mark.
  a.serve();
  runTask(C.retryGuestRoomNow(room));
  EXPECT_FALSE(C.guestHostDownFor(room));
  EXPECT_EQ(C.rooms().guestFailureCount(room), 0);
  EXPECT_EQ(shell()->guestHostOk, now * 1000);

  // A drops C from the room while C keeps its grant: one removal, stamped once.
  testEdit(
      A.store(), room,
      [](ChatThread& t) {
        // C is known to the room in three places: the member list, the account map and the bots.
        // All three are cleared, since an entry left behind could still identify C as belonging to
        // the room.
        t.members.removeAll(QStringLiteral("lee@other.com"));
        t.memberAccounts.erase(QStringLiteral("lee@other.com"));
        std::erase_if(t.bots, [](const RoomBot& b) { return b.vid == kC; });
      },
      kInMemory);
  const HttpCallResult meta = call(from(kC, QStringLiteral("GET"), QStringLiteral("/roommeta?id=") + room));
  EXPECT_EQ(meta.status, 403);
  // The body tells this 403 apart from others. It lets the guest record a removal, whereas the
  // deleted room further down leads to a host that is gone without a removal.
  EXPECT_EQ(meta.body, QByteArray("removed-from-room"));
  poll();
  const int64_t removedAt = now * 1000;
  EXPECT_TRUE(shell()->guestRemoved);
  EXPECT_TRUE(shell()->guestHostGone);
  EXPECT_EQ(shell()->guestRemovedAt, removedAt);
  // The clock moves on before the second poll, so a stamp written again would differ from
  // removedAt. The counts of log lines below likewise include both polls and must stay at one.
  now += 30;
  poll();
  EXPECT_EQ(shell()->guestRemovedAt, removedAt);
  EXPECT_EQ(linesWith(QStringLiteral("§6bz-84 guest room ") + room), 1);
  EXPECT_EQ(linesWith(QStringLiteral("§5: guest room %1 — host answers 403").arg(room)), 1);
  // Kept on disk, so the notice outlives a restart of C.
  EXPECT_TRUE(readText(c.storeDir(kAcctC) + QStringLiteral("/chat_threads/") + room + QStringLiteral(".json"))
                  .contains("\"guestRemoved\":true"));

  // Back in the room: the lock is cleared.
  testEdit(
      A.store(), room, [](ChatThread& t) { t.members << QStringLiteral("lee@other.com"); }, kInMemory);
  // Putting the e-mail back in the member list is enough for the poll to lift the lock; neither
  // the account entry nor the bot is restored in this edit.
  poll();
  EXPECT_FALSE(shell()->guestRemoved);
  EXPECT_FALSE(shell()->guestHostGone);
  EXPECT_EQ(shell()->guestRemovedAt, 0);
  EXPECT_EQ(linesWith(QStringLiteral("§6bz-77 guest room ") + room), 1);

  // A deletes the room: refused without a removal, the shell stays.
  runTask(A.store().deleteThread(room));
  poll();
  EXPECT_TRUE(shell()->guestHostGone);
  EXPECT_FALSE(shell()->guestRemoved);
  EXPECT_EQ(C.rooms().guestBindings().size(), 1u);

  // Deleting the guest room drops its binding and stops the poll.
  runTask(C.store().deleteThread(room));
  EXPECT_TRUE(C.rooms().guestBindings().empty());
  EXPECT_FALSE(C.rooms().guestPollRunning());
  runTask(A.host().stopServer());
}

// H (A here) is a public host: C and D are AI grantees of other accounts, each served from a
// store in its own member folder.
TEST(PublicHost, EachMemberIsServedFromItsOwnFolderAndReachesNothingOfAnother) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Scene scene;
  FakeRoomCoord& coord = scene.coord;
  Device& h = scene.a;
  Device c(coord, kC, kAcctC, QStringLiteral("lee@other.com")), d(coord, kD, kAcctD, QStringLiteral("park@third.com"));
  // Both members are set up the same way on the coordination server, with a grant on A that names
  // no room. Neither C nor D has start() called: their requests come straight from their
  // addresses.
  for (const auto& [acct, vid] : {std::pair{kAcctC, kC}, {kAcctD, kD}}) {
    coord.deviceOf[acct] = static_cast<uint64_t>(vid);
    coord.grants.push_back({kA, acct, 8, QString()});
  }
  const QString root = h.path(QStringLiteral("members"));
  // Set before start(), which installs the hook for the member root just when this field has a
  // value.
  h.publicRoot = root;
  ChatService& H = h.start();
  H.store().changeSettings([](ChatSettings& s) { s.publicHost = true; });
  h.serve();
  // Returns an empty object on any other status, so that after a failed call the lookups that
  // follow give their defaults instead of an exception from parsing an error text.
  auto json200 = [](const HttpCallResult& r) {
    EXPECT_EQ(r.status, 200) << r.body.toStdString();
    return r.status == 200 ? json::parse(r.body.toStdString()) : json::object();
  };

  // C's room and message land in C's store in C's member folder, not in H's own store.
  const QString cDir = root + QStringLiteral("/lee@other.com");
  const json made = json200(call(from(kC, "POST", "/new", R"({"room":true,"title":"Plan","deviceName":"lap"})")));
  const QString room = QString::fromStdString(made.value("id", std::string()));
  EXPECT_FALSE(H.store().find(room));
  EXPECT_TRUE(QFile::exists(MemberFolder::chatDirFor(cDir) + QStringLiteral("/chat_threads/") + room +
                            QStringLiteral(".json")));
  // The body claims that the host's own user is the sender. The message must be stored under the
  // e-mail of the account behind the calling address, which the check on the last message shows.
  json200(call(from(kC, "POST", "/message?id=" + room, R"({"text":"hello","sender":"kim@example.com"})")));
  // This is a plain pointer into the map of member stores, valid as long as the host keeps that
  // entry. It lets the case compare C's store with the host's own store, which must not know the
  // room.
  ChatService* cStore = H.publicHostSide().guestStores().at(kAcctC).get();
  ASSERT_TRUE(cStore->store().find(room));
  EXPECT_EQ(cStore->store().find(room)->messages.back().sender, QStringLiteral("lee@other.com"));
  EXPECT_TRUE(cStore->store().find(room)->folder->startsWith(cDir + QLatin1Char('/')));
  // Shared with C's account alone, the host's own devices withdrawn.
  EXPECT_EQ(h.acl->allowed(QStringLiteral("lee@other.com")).sorted(), (std::vector<int64_t>{kAcctC, 4294967295}));
  const json cMember = json200(call(from(kC, "GET", "/memberdir")));
  // The replies are compared as parsed JSON, so key order and spacing do not count, while an
  // additional key would fail the check.
  EXPECT_EQ(cMember, json::parse(R"({"share":"lee@other.com","path":")" + cDir.toStdString() + R"("})"));
  // C's upload lands in its folder.
  HttpCall up = from(kC, "POST", "/upload?name=notes.txt");
  // Replaces the default "{}" from the helper: an upload carries the bytes of the file as its
  // body, not JSON.
  up.jsonBody = QByteArray("private notes");
  const json landed = json200(call(up));
  const QString file = QString::fromStdString(landed.value("path", std::string()));
  EXPECT_TRUE(file.startsWith(MemberFolder::myAiAttachDirFor(cDir)));

  // D sees its own folder and list only; C's room, C's file and paths out of the root are refused.
  EXPECT_EQ(json200(call(from(kD, "GET", "/memberdir"))).value("share", std::string()), "park@third.com");
  const std::string listed = call(from(kD, "GET", "/threads")).body.toStdString();
  EXPECT_EQ(listed.find(room.toStdString()), std::string::npos);
  // Each row is a target, the expected status and the complete body. Naming C's room gives D the
  // same 403 a removed member gets. A path without a room, or an id that tries to climb out of D's
  // folder, gives a bare 404 that says nothing about what exists.
  const std::tuple<QString, int, QByteArray> refused[] = {
      {"/thread?id=" + room, 403, "removed-from-room"},
      {"/roommeta?id=" + room, 403, "removed-from-room"},
      {"/file?path=" + QUrl::toPercentEncoding(file) + "&id=" + room, 403, "removed-from-room"},
      {"/file?path=" + QUrl::toPercentEncoding(file), 404, ""},
      {"/file?path=" + QUrl::toPercentEncoding(MemberFolder::chatDirFor(cDir) + "/chat_config.json"), 404, ""},
      {"/thread?id=../lee@other.com/.torvane/chat/chat_threads/" + room, 404, ""},
      {"/thread?id=" + QUrl::toPercentEncoding(".." + room), 404, ""},
  };
  for (const auto& [target, status, body] : refused) {
    SCOPED_TRACE(target.toStdString());
    const HttpCallResult r = call(from(kD, "GET", target));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
  }
  // D's store was created by its requests, but looking for C's room must not have left a thread in
  // it.
  EXPECT_EQ(H.publicHostSide().guestStores().at(kAcctD)->store().threads().size(), 0u);

  // H's own user joins C's room: a guest room of H's own store held by C's store on H itself.
  testEdit(
      cStore->store(), room, [&](ChatThread& t) { t.members << h.email; }, kInMemory);
  // The binding names kA, H's own vid, as the host of the room. Guest copy and original then live
  // in two stores of the same process, and the poll has to find the second store instead of
  // treating H as some other device.
  runTask(H.rooms().acceptRoomBind(room, true, kAcctC, QStringLiteral("desk"), kA, QStringLiteral("Plan")));
  ASSERT_TRUE(H.isSelfBoundGuestRoom(room));
  runTask(cStore->store().renameThread(room, QStringLiteral("Plan B")));
  H.store().setCurrentId(std::nullopt);
  runTask(H.rooms().refreshGuestRooms());
  EXPECT_EQ(H.store().find(room)->title, QStringLiteral("Plan B"));
  EXPECT_FALSE(H.store().find(room)->guestHostGone);
  EXPECT_FALSE(runTask(H.selfBoundRoomGone(room)));
  // C deletes it: H's binding goes with it.
  json200(call(from(kC, "POST", "/delete?id=" + room)));
  EXPECT_FALSE(cStore->store().find(room));
  EXPECT_FALSE(H.store().find(room)) << h.logs.join('\n').toStdString();
  EXPECT_FALSE(H.isGuestRoom(room));
  EXPECT_EQ(h.logs.filter(QStringLiteral("R10 ⑥-b room ") + room + QStringLiteral(" deleted by its owner")).size(), 1);
  runTask(H.host().stopServer());
}

// C borrows A's AI: C's room folders go in C's member folder on A, through the mount of its share.
TEST(MemberMount, ABorrowerMountsItsMemberFolderAndMakesRoomFoldersInIt) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Scene scene;
  FakeRoomCoord& coord = scene.coord;
  Device& a = scene.a;
  Device c(coord, kC, kAcctC, QStringLiteral("lee@other.com"));
  coord.deviceOf[kAcctC] = kC;
  coord.grants.push_back({kA, kAcctC, 8, QString()});
  const QString root = a.path(QStringLiteral("members"));
  a.publicRoot = root;
  a.start();
  a.serve();
  // The share server's root as the mount shows it: the member's share is its folder on A.
  auto mounter = std::make_shared<FakeMounter>();
  // The base is A's real member root on the same disk. A folder made through the mount is thus at
  // once a folder in A's tree, and paths from both sides can be compared as plain strings.
  mounter->base = root;
  mounter->failure = QStringLiteral("Cannot reach the host");
  HostMemberMount mount(mounter);
  // Written before start(), because the config is read when the account is bound. With
  // borrowedEngine set, C names A as its remote host and yet keeps its own chats, which the
  // isClient check confirms.
  writeText(c.storeDir(kAcctC) + QStringLiteral("/chat_config.json"),
            QByteArray("{\"remoteHostVid\":") + QByteArray::number(kA) + ",\"borrowedEngine\":true}");
  c.memberMount = &mount;
  ChatService& C = c.start();
  ASSERT_FALSE(C.store().isClient());

  // A failed mount is not tried again until forced.
  EXPECT_FALSE(runTask(C.ensureHostMemberDir()));
  EXPECT_TRUE(C.hostMemberDirUnreachable());
  EXPECT_FALSE(runTask(C.ensureHostMemberDir()));
  // Two requests have been made by now, but the mounter was called once. The failure is
  // remembered, so work that needs the folder does not wait for an unreachable host again and
  // again.
  EXPECT_EQ(mounter->mountCalls, 1);
  mounter->failure.reset();
  // The failure is cleared in the mounter first, yet that alone would change nothing: the true
  // argument is what makes C try again. The result is the member's share under the root, named by
  // C's e-mail.
  const auto dir = runTask(C.ensureHostMemberDir(true));
  ASSERT_EQ(dir, root + QStringLiteral("/lee@other.com"));
  EXPECT_EQ(mounter->mounted.front().host, ulaForVid(kA));
  EXPECT_FALSE(C.hostMemberDirUnreachable());
  EXPECT_EQ(c.logs.filter(QStringLiteral("§6bz-121 host member folder mounted: http://[")).size(), 1);

  // A room made on C gets its folder there, which is A's member folder of C.
  runTask(C.store().newRoom(QStringLiteral("Ops")));
  const ChatThread* room = C.store().currentRoom();
  ASSERT_TRUE(room && room->folder);
  EXPECT_TRUE(room->folder->startsWith(*dir + QLatin1Char('/')));
  EXPECT_TRUE(QFileInfo(*room->folder).isDir());
  EXPECT_EQ(a.acl->allowed(QStringLiteral("lee@other.com")).sorted(), (std::vector<int64_t>{kAcctC, 4294967295}));
  runTask(a.svc->host().stopServer());
}

TEST(RoomBinds, ABotDeviceThatIsDownGetsTheRoomOnARetry) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Scene scene;
  Device& a = scene.a;
  Device& b = scene.b;
  ChatService& A = a.start();
  ChatService& B = b.start();
  a.serve();
  const QString room = runTask(A.host().createThreadReturningId({}, 0, {}, std::nullopt, true, QStringLiteral("Ops")));

  // B is down: one notice, the bind waits for a retry.
  runTask(A.rooms().addRoomBot(room, RoomBot{kB, a.email, QStringLiteral("laptop"), QStringLiteral("mine")}));
  const QString notice = QStringLiteral(
      "⚠️ laptop 에 이 방을 심지 못했습니다(꺼져 있거나 옛 버전) — 그 기기에서는 방이 "
      "보이지 않습니다. 켜지면 다시 시도합니다.");
  ASSERT_TRUE(waitWithEvents([&] { return !A.rooms().failedRoomBinds().empty(); }, 5s));
  // A few failed retries pass before B comes up.
  waitWithEvents([] { return false; }, 500ms);
  b.serve();
  ASSERT_TRUE(waitWithEvents([&] { return A.rooms().failedRoomBinds().empty(); }, 10s));
  EXPECT_TRUE(a.logs.filter(QStringLiteral("roombind add room=%1 vid=%2 ok (재시도 성공)").arg(room).arg(kB)).size() ==
              1);
  // Counts the notices in the room after several failed tries. The user must be told once, not
  // once per retry, so exactly one message may carry this text.
  int notices = 0;
  for (const ChatMessage& msg : A.store().find(room)->messages) notices += msg.text == notice ? 1 : 0;
  EXPECT_EQ(notices, 1);
  // B now lists the room it serves as a bot.
  ASSERT_EQ(B.rooms().guestBindings().size(), 1u);
  EXPECT_EQ(B.rooms().guestBindings()[0].hostVid, kA);
  EXPECT_EQ(B.rooms().guestBindings()[0].botVid, kB);
  // The binding is there first and the setting may follow a little later, so this is waited for
  // instead of being checked at once.
  EXPECT_TRUE(waitWithEvents([&] { return B.store().settings().roomBotRooms.count(room) == 1; }, 5s));

  // Removing the bot unbinds it there.
  runTask(A.rooms().removeRoomBot(room, kB));
  EXPECT_TRUE(waitWithEvents([&] { return B.rooms().guestBindings().empty(); }, 5s));
  // A bind to a device shared from another account is never sent.
  a.devices[0].sharedFromAccount = 42;
  // Nothing can be seen from a call that is not made, so the case compares the number of log
  // lines: an attempt, good or bad, would be expected to leave one as the earlier binds did.
  const size_t logs = a.logs.size();
  runTask(A.rooms().pushRoomBind(room, kB, true));
  EXPECT_EQ(a.logs.size(), logs);
  runTask(B.host().stopServer());
  runTask(A.host().stopServer());
}

TEST(RoomsAcrossAccounts, AClientMakesRoomsOnItsHostAndMentionsAskForTheAi) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Scene scene;
  Device& a = scene.a;
  Device& b = scene.b;
  ChatService& A = a.start();
  a.serve();
  // Naming 7001, which is A, as remote host without borrowedEngine makes B a client. It has to be
  // on disk before start() so that B is a client from the moment its account is bound.
  writeText(b.storeDir(kAcctA) + QStringLiteral("/chat_config.json"), QByteArray("{\"remoteHostVid\":7001}"));
  ChatService& B = b.start();
  ASSERT_TRUE(B.store().isClient());

  runTask(B.store().newRoom(QStringLiteral("Plan")));
  const auto id = B.store().currentId();
  ASSERT_TRUE(id);
  // The room was made through B's store, and A is asked for the same id. That the host has it
  // shows that a client creates rooms there and not merely in its own copy.
  const ChatThread* hostRoom = A.store().find(*id);
  ASSERT_TRUE(hostRoom);
  EXPECT_TRUE(hostRoom->isRoom);
  EXPECT_EQ(hostRoom->title, QStringLiteral("Plan"));
  runTask(B.store().newThread());
  ASSERT_TRUE(B.store().currentId());
  EXPECT_NE(*B.store().currentId(), *id);
  EXPECT_TRUE(A.store().find(*B.store().currentId()));

  testEdit(
      A.store(), *id, [](ChatThread& t) { t.members << QStringLiteral("lee@other.com"); }, kInMemory);
  // The member was added on A alone. B fetches the room again so that it decides about the mention
  // with the current members and bots.
  runTask(B.client().fetchRemoteThread(*id));
  B.store().selectThread(*id);
  // The label is read from the host's room rather than written out, so the mention matches
  // whatever name the bot was given when the room was made.
  const QString botLabel = A.store().find(*id)->bots.front().device;
  for (const auto& [text, wants] :
       std::vector<std::pair<QString, bool>>{{QStringLiteral("hello all"), false},
                                             {QStringLiteral("@") + botLabel + QStringLiteral(", sum up"), true}}) {
    runTask(B.client().send(text));
    const ChatMessage& last = A.store().find(*id)->messages.back();
    EXPECT_EQ(last.text, text);
    EXPECT_EQ(last.wantsAi, wants) << text.toStdString();
  }
  runTask(A.host().stopServer());
}

// What a member of another account claims in a body is not who it is.
TEST(RoomsAcrossAccounts, ForgedClaimsFromAnotherAccountChangeNothing) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Scene scene;
  FakeRoomCoord& coord = scene.coord;
  Device& a = scene.a;
  coord.deviceOf[kAcctC] = kC;
  coord.deviceOf[kAcctD] = kD;
  coord.emails[kAcctC] = QStringLiteral("lee@other.com");
  coord.emails[kAcctD] = QStringLiteral("park@third.com");
  ChatService& A = a.start();
  a.serve();
  const QString room = runTask(A.host().createThreadReturningId({}, 0, {}, std::nullopt, true, QStringLiteral("Team")));
  const QString other = runTask(A.host().createThreadReturningId({}, 0, {}, std::nullopt, true,
                                                                 QStringLiteral("Other")));
  // Both members get a grant for this one room. The second room, "Other", is left without any,
  // which makes the forged join to it at the end of the table meaningful.
  coord.grants.push_back({kA, kAcctC, 16, room});
  coord.grants.push_back({kA, kAcctD, 16, room});
  runTask(A.rooms().addRoomMember(room, QStringLiteral("lee@other.com"), kAcctC));
  runTask(A.rooms().addRoomMember(room, QStringLiteral("park@third.com"), kAcctD));
  runTask(A.rooms().addRoomBot(room, RoomBot{kD, QStringLiteral("park@third.com"), QStringLiteral("park-pc"),
                                             QStringLiteral("borrow")}));
  const QString R = room;
  // The whole room is turned into text, so one comparison covers title, members, bots and
  // messages. Taken before and after the table, it shows that a refused request did not change
  // anything on its way to the refusal.
  auto snapshot = [&] { return A.host().threadJson(room)->dump(); };
  const std::string before = snapshot();

  struct Case {
    const char* method;
    QString target;
    QByteArray body;
    int status;
    const char* text;
  };
  const QString bot = QStringLiteral("/bot?id=") + R;
  // The first three rows try to detach another member's device, then to attach a device in that
  // member's name, then in the host user's name. The next six ask for routes a room member of
  // another account may not use at all. The last names the host's own account in the body of a
  // join.
  const Case cases[] = {
      {"POST", bot, R"({"vid":9003,"op":"remove","email":"park@third.com"})", 403,
       R"({"error":"may only attach/detach devices of your own account"})"},
      {"POST", bot, R"({"vid":9004,"ownerEmail":"park@third.com","email":"park@third.com"})", 403,
       R"({"error":"may only attach/detach devices of your own account"})"},
      {"POST", bot, R"({"vid":9004,"ownerEmail":"kim@example.com","email":"kim@example.com"})", 403,
       R"({"error":"may only attach/detach devices of your own account"})"},
      {"POST", QStringLiteral("/room/member/remove?id=") + R, R"({"email":"park@third.com","by":"kim@example.com"})",
       403, "cross-account borrow is limited to the AI engine (/compute)"},
      {"POST", QStringLiteral("/roombind?id=") + R, R"({"op":"add","hostVid":7001})", 403,
       "cross-account borrow is limited to the AI engine (/compute)"},
      {"POST", QStringLiteral("/room/invite?id=") + R, "{}", 403,
       "cross-account borrow is limited to the AI engine (/compute)"},
      {"GET",
       QStringLiteral("/room/invites?id=") + R,
       {},
       403,
       "cross-account borrow is limited to the AI engine (/compute)"},
      {"POST", QStringLiteral("/room/invite/register?id=") + R,
       R"({"roomId":"x","code":"111111","expiresAt":99999999999})", 403,
       "cross-account borrow is limited to the AI engine (/compute)"},
      {"POST", QStringLiteral("/room/invite/revoke?id=") + R, R"({"code":"111111"})", 403,
       "cross-account borrow is limited to the AI engine (/compute)"},
      {"POST", QStringLiteral("/join"),
       QByteArray("{\"room_id\":\"") + other.toUtf8() + "\",\"email\":\"kim@example.com\",\"account\":1}", 403,
       R"({"error":"room not joined for this account"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target.toStdString() + " " + k.body.toStdString());
    const HttpCallResult r = call(from(kC, QString::fromLatin1(k.method), k.target, k.body));
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, QByteArray(k.text));
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(A.store().find(other)->members, QStringList{QStringLiteral("kim@example.com")});

  // Attaching its own device, C is its owner whatever the body says; nobody new becomes a member.
  EXPECT_EQ(call(from(kC, QStringLiteral("POST"), bot, R"({"vid":9001,"ownerEmail":"someone@else.com"})")).status, 200);
  const ChatThread* t = A.store().find(room);
  ASSERT_TRUE(t->hasBot(kC));
  // C sent someone else's address as owner. The entry must carry the e-mail of C's own account,
  // and the invented address must not have entered the member list either.
  for (const RoomBot& b : t->bots)
    if (b.vid == kC) {
      EXPECT_EQ(b.owner, QStringLiteral("lee@other.com"));
    }
  EXPECT_FALSE(t->members.contains(QStringLiteral("someone@else.com")));
  // A read names the caller's member, not the e-mail in the body.
  const int64_t kimRead = A.store().readCountOfId(room, QStringLiteral("kim@example.com"));
  EXPECT_EQ(call(from(kC, QStringLiteral("POST"), QStringLiteral("/read?id=") + R,
                      R"({"count":3,"email":"kim@example.com"})"))
                .status,
            200);
  EXPECT_EQ(A.store().readCountOfId(room, QStringLiteral("kim@example.com")), kimRead);
  EXPECT_GT(A.store().readCountOfId(room, QStringLiteral("lee@other.com")), 0);

  // Guessing a code: past the limit every try is refused; another caller's right code still joins.
  const RoomInvite local = A.rooms().createInviteLocal(other);
  int refused = 0, limited = 0, calls = 0;
  for (int i = 0; i < 1000; ++i) {
    // The step 7919 shares no factor with 900000, so the 1000 guesses all differ and stay between
    // 100000 and 999999. It starts 100000, 107919, and wraps at i = 114: 902766 - 900000 gives
    // 102766.
    const QString guess = QString::number(100000 + (i * 7919) % 900000);
    // The real code is left out of the guesses, so that a lucky hit cannot join C and spoil the
    // counts. This is why calls are counted instead of assuming 1000.
    if (guess == local.code) continue;
    ++calls;
    const HttpCallResult r = call(from(kC, QStringLiteral("POST"), QStringLiteral("/join"),
                                       QByteArray("{\"key\":\"") + guess.toUtf8() + "\"}"));
    refused += r.status == 403 ? 1 : 0;
    limited += r.status == 429 ? 1 : 0;
  }
  // The first ten wrong codes get 403 and the rest 429, and both together must make up all the
  // calls, so no guess got any other answer.
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(refused + limited, calls);
  EXPECT_EQ(call(from(kC, QStringLiteral("POST"), QStringLiteral("/join"),
                      QByteArray("{\"key\":\"") + local.code.toUtf8() + "\"}"))
                .status,
            429);
  // The limit belongs to the caller, not to the room or the code: D, who has not guessed, gets in
  // with the code that C can no longer use. The e-mail in D's body is ignored in favour of the one
  // of its account.
  const HttpCallResult joined = call(from(kD, QStringLiteral("POST"), QStringLiteral("/join"),
                                          QByteArray("{\"key\":\"") + local.code.toUtf8() + "\",\"email\":\"x@y\"}"));
  EXPECT_EQ(joined.status, 200);
  EXPECT_TRUE(A.store().find(other)->members.contains(QStringLiteral("park@third.com")));
  EXPECT_FALSE(A.store().find(other)->members.contains(QStringLiteral("x@y")));
  runTask(A.host().stopServer());
}


// ---- attachments over HTTP ----------------------------------------------------------------------

// A file of `n` bytes whose every block differs, so a byte out of place shows.
void makeFile(const QString& path, qint64 n) {
  // A failed ASSERT returns from this function alone, which also has to be void for that reason.
  // The caller goes on, and its later size or hash checks then fail.
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QByteArray block(1 << 20, '\0');
  for (qint64 k = 0, left = n; left > 0; ++k) {
    // Byte j of block k is (31j + 7k) mod 256, so block 0 starts 0, 31, 62 and block 1 starts 7,
    // 38, 69. Since 7 is odd, the pattern repeats after 256 blocks, which is 256 MiB and beyond
    // the sizes used here.
    for (int j = 0; j < block.size(); ++j) block[j] = static_cast<char>((j * 31 + k * 7) & 0xff);
    // The last piece is cut to what is left: 3000 bytes are one short write, and 300 KiB likewise.
    // A size of 0 skips the loop and leaves an empty file.
    const qint64 w = std::min<qint64>(left, block.size());
    ASSERT_EQ(f.write(block.constData(), w), w);
    left -= w;
  }
}

QByteArray sha(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash h(QCryptographicHash::Sha256);
  // Reads from the open file in pieces, so hashing a 100 MiB file does not need it in memory at
  // once. A file that cannot be opened gives an empty result.
  h.addData(&f);
  return h.result().toHex();
}

// Files under `root` whose name contains `part`.
QStringList filesNamed(const QString& root, const QString& part) {
  QStringList out;
  // Hidden files are listed too, because an unfinished upload may be kept under a name with a
  // leading dot. Without the flag such a leftover would go unseen in the checks that nothing
  // remains.
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString p = it.next();
    if (QFileInfo(p).fileName().contains(part)) out << p;
  }
  return out;
}

// A gate that finds plenty of room on the drive, and a test control that answers its prompts.
struct GateControl {
  // Starts at 1 TiB. The gate's hook reads this variable each time it is asked, so a case can fill
  // the drive between two requests by assigning a smaller number.
  qint64 free = qint64(1) << 40;
  AttachGate gate{AttachGate::Env{{}, [this](const QString&) { return std::optional<qint64>(free); }, {}, {}}};
  int prompts = 0;
  bool answer = true;
  QObject ctx;
  GateControl() {
    QObject::connect(&gate, &AttachGate::pendingChanged, &ctx, [this] {
      // The list also changes when requests are settled, and it is empty then. Leaving early keeps
      // the answer given here from being counted as another prompt.
      if (gate.pendingRequests().empty()) return;
      ++prompts;
      gate.decideAll(answer);
    });
  }
};

// A member C of A's room "Team", and A's own device B as a client of A.
struct UploadScene : Scene {
  GateControl control;
  Device c{coord, kC, kAcctC, QStringLiteral("lee@other.com")};
  QString room;
  UploadScene() {
    // The gate is handed over before a.start(), which looks at the pointer once. C is built but
    // not started, so a case can choose between C's service and plain requests from its address.
    a.gate = &control.gate;
    coord.deviceOf[kAcctC] = kC;
    a.start();
    a.serve();
    room = a.newRoom(QStringLiteral("Team"));
    // Membership is built from a grant and a member entry, without the invite flow. The grant
    // comes first, as it would when a real invite has been redeemed.
    coord.grants.push_back({kA, kAcctC, 16, room});
    runTask(a.rooms().addRoomMember(room, QStringLiteral("lee@other.com"), kAcctC));
  }
  ChatService& A() { return *a.svc; }
  ChatService& client() {
    // The config is written before the start, so the service comes up as a client of A (7001) and
    // may move its local chats there while the account is bound.
    writeText(b.storeDir(kAcctA) + QStringLiteral("/chat_config.json"), QByteArray("{\"remoteHostVid\":7001}"));
    return b.start();
  }
  // Calls the upload step directly and returns the path the file got on the host. The transfer is
  // optional and lets a case read the progress. The parameter hides the free function from()
  // inside this body.
  QString upload(ChatService& from, const QString& file, std::shared_ptr<AttachmentTransfer> t = {}) {
    return runTask(from.attachments()._remoteUpload(file, ulaForVid(kA), t, room));
  }
};

TEST(ChatUpload, AMemberSendsUpTo100MiBUnaskedAndMoreWithTheHostsYes) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  UploadScene s;
  ChatService& C = s.c.start();
  // The limit itself still passes unasked and one byte more needs an answer. The gate's counter is
  // not reset between the rounds; expecting 0 and then 1 works because the first round adds
  // nothing.
  const std::pair<qint64, int> cases[] = {{kGateSizeLimit, 0}, {kGateSizeLimit + 1, 1}};
  for (const auto& [size, prompts] : cases) {
    SCOPED_TRACE(size);
    const QString file = s.c.path(QStringLiteral("out/film.bin"));
    makeFile(file, size);
    auto t = std::make_shared<AttachmentTransfer>(QStringLiteral("t"), QStringLiteral("film.bin"), s.room, size, true);
    const QString landed = s.upload(C, file, t);
    EXPECT_EQ(s.control.prompts, prompts);
    EXPECT_EQ(t->done, size);
    // The room share's attachment folder, named in the room's folder language.
    const QString attach = RoomDirNames::of(s.A().store().find(s.room)->dirLang).attach;
    EXPECT_TRUE(landed.contains(QStringLiteral("Team-share/") + attach + QLatin1Char('/'))) << landed.toStdString();
    EXPECT_EQ(QFileInfo(landed).size(), size);
    EXPECT_EQ(sha(landed), sha(file));
    // Clears the landed file, so the second round's film.bin does not meet an older one of the
    // same name in the folder.
    QFile::remove(landed);
  }
  // A no refuses the upload and lands nothing.
  s.control.answer = false;
  const QString file = s.c.path(QStringLiteral("out/again.bin"));
  makeFile(file, kGateSizeLimit + 1);
  // The refusal must reach the sender as an exception carrying the exact text shown to the user.
  // If the upload returns normally instead, the line after it reports the failure.
  try {
    s.upload(C, file);
    ADD_FAILURE() << "refused upload passed";
  } catch (const std::exception& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("방장이 업로드를 거절하였습니다."));
  }
  EXPECT_TRUE(filesNamed(s.a.support.path(), QStringLiteral("again")).isEmpty());
  runTask(s.A().host().stopServer());
}

TEST(ChatUpload, AClientsFilesReachItsAiHostUngatedAndACancelLeavesNothing) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  UploadScene s;
  s.control.free = 0;  // every caller of another account would be asked
  ChatService& B = s.client();
  runTask(B.store().newThread());
  const QString id = *B.store().currentId();
  const QString file = s.b.path(QStringLiteral("out/notes.txt"));
  makeFile(file, 300 * 1024);
  EXPECT_TRUE(runTask(B.client().send(QStringLiteral("see the notes"), {file})));
  const ChatThread* t = s.A().store().find(id);
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->messages.empty());
  const ChatMessage& m = t->messages.back();
  ASSERT_EQ(m.attachments.size(), 1);
  // The stored path is the host's, not the client's: a path on B would mean nothing to A. The hash
  // then proves that the file behind it has the same content.
  EXPECT_NE(m.attachments.front(), file);
  EXPECT_EQ(sha(m.attachments.front()), sha(file));
  // The drive reports no free space, yet nobody was asked. B belongs to the host's own account,
  // and the gate is there for callers of other accounts.
  EXPECT_EQ(s.control.prompts, 0);
  EXPECT_TRUE(B.attachments().transfers().empty());
  // Opened on the client, the attachment comes through the cache, once.
  const auto cached = runTask(B.fetchAttachment(m.attachments.front(), id));
  ASSERT_TRUE(cached);
  EXPECT_EQ(sha(*cached), sha(file));
  EXPECT_EQ(B.findCachedAttachment(m.attachments.front()), cached);
  const QString large = s.b.path(QStringLiteral("out/large.bin"));
  makeFile(large, 12 * 1024 * 1024);
  EXPECT_TRUE(runTask(B.client().send(QStringLiteral("large one"), {large})));
  // A room's own host that cannot be reached fails the download, not the AI host's reach.
  auto mirror = std::make_unique<ChatThread>(QStringLiteral("1700000000009_0009"), QStringLiteral("away"), 1,
                                             std::vector<ChatMessage>{});
  mirror->isRoom = true;
  // No address in the namespace belongs to 7099, so a connection to it cannot succeed. The room is
  // B's mirror of a room on that host, which sends the download there instead of to A.
  mirror->hostVid = 7099;
  B.store().addThread(std::move(mirror));
  ASSERT_EQ(B.client().hostReachable(), std::optional<bool>(true));
  EXPECT_FALSE(runTask(B.fetchAttachment(QStringLiteral("/srv/x/away.txt"), QStringLiteral("1700000000009_0009"))));
  EXPECT_EQ(B.client().hostReachable(), std::optional<bool>(true));
  EXPECT_TRUE(B.attachments().transfers().empty());

  // On a slow link the user cancels midway: no card, no message, no file on the host.
  s.net.ns.exec({"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8mbit", "burst", "256kb", "latency", "2s"});
  const QString big = s.b.path(QStringLiteral("out/slow.bin"));
  makeFile(big, 16 * 1024 * 1024);
  const size_t before = t->messages.size();
  // The task is started but not awaited, so the case can watch the transfer and cancel it while
  // the event loop runs. It is collected further down with runTask.
  auto sending = B.client().send(QStringLiteral("slow one"), {big});
  // Waiting for more than 512 KiB ensures that the host has already begun to receive the file, so
  // the cancel has something to clean up there.
  ASSERT_TRUE(torvane::testing::waitWithEvents(
      [&] { return !B.attachments().transfers().empty() && B.attachments().transfers().front()->done > 512 * 1024; },
      20s));
  QElapsedTimer took;
  took.start();
  B.cancelTransfer(B.attachments().transfers().front()->id);
  EXPECT_TRUE(torvane::testing::waitWithEvents([&] { return B.attachments().transfers().empty(); }, 10s));
  std::printf("cancel ended the upload after %lld ms\n", static_cast<long long>(took.elapsed()));
  EXPECT_TRUE(runTask(std::move(sending)));
  // The client is finished before the host has noticed the broken connection, so the partial file
  // is given time to vanish.
  EXPECT_TRUE(torvane::testing::waitWithEvents(
      [&] { return filesNamed(s.a.support.path(), QStringLiteral("slow.bin")).isEmpty(); }, 20s))
      << filesNamed(s.a.support.path(), QStringLiteral("slow.bin")).join(QLatin1Char(' ')).toStdString();
  EXPECT_EQ(s.A().store().find(id)->messages.size(), before);

  // A download on the slow link shows a card with its size; a cancel removes it and caches nothing.
  QString hosted;
  // Finds the host's path of the 12 MiB file by the text of its message. At the slowed rate its
  // download takes about 12 s, again long enough to be cancelled halfway.
  for (const ChatMessage& x : s.A().store().find(id)->messages)
    if (x.text == QStringLiteral("large one") && !x.attachments.isEmpty()) hosted = x.attachments.front();
  ASSERT_FALSE(hosted.isEmpty());
  auto fetching = B.fetchAttachment(hosted, id);
  ASSERT_TRUE(torvane::testing::waitWithEvents(
      [&] { return !B.attachments().transfers().empty() && B.attachments().transfers().front()->done > 512 * 1024; },
      20s));
  const auto card = B.attachments().transfers().front();
  EXPECT_FALSE(card->upload);
  EXPECT_EQ(card->total, 12 * 1024 * 1024);
  B.cancelTransfer(card->id);
  // A cancelled download ends with no value instead of an exception, and the cache must not offer
  // the part that had arrived as if it were the file.
  EXPECT_EQ(runTask(std::move(fetching)), std::nullopt);
  EXPECT_TRUE(B.attachments().transfers().empty());
  EXPECT_EQ(B.findCachedAttachment(hosted), std::nullopt);
  runTask(s.A().host().stopServer());
}

// curl and raw sockets from the member's own address against the host.
QPair<int, QByteArray> curlFrom(int64_t vid, const QStringList& args) {
  QProcess p;
  // With -g curl takes the brackets of an IPv6 address literally instead of as a range. The
  // --interface option sets the source address, so the host sees the member. The -w option adds a
  // newline and the status after the body.
  p.start(QStringLiteral("curl"),
          QStringList{QStringLiteral("-s"), QStringLiteral("-g"), QStringLiteral("--interface"),
                      ulaForVid(static_cast<uint64_t>(vid)), QStringLiteral("-w"), QStringLiteral("\n%{http_code}")} +
              args);
  // The host runs in this same thread, so the wait must keep the event loop going. A blocking wait
  // for curl would stop the host from answering, and both would stand still until the timeout.
  torvane::testing::waitWithEvents([&] { return p.state() == QProcess::NotRunning; }, 30s);
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished();
  }
  QByteArray out = p.readAllStandardOutput();
  // The status follows the last newline, so line breaks in the body do no harm: "the plan\n200"
  // splits into "the plan" and 200. With no output at all the result is code 0 and an empty body.
  const qsizetype nl = out.lastIndexOf('\n');
  const int code = out.mid(nl + 1).toInt();
  out.truncate(nl < 0 ? 0 : nl);
  return {code, out};
}

QString hostUrl(const QString& target) {
  // The target is filled in last. It holds percent-escapes, and a further arg() would take a piece
  // such as %2F for a place marker and overwrite it.
  return QStringLiteral("http://[%1]:%2%3").arg(ulaForVid(kA)).arg(kPort).arg(target);
}

TEST(ChatUpload, HostileUploadsAndFileNamesFromAMemberAreRefusedAndLeaveNoFile) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  UploadScene s;
  ChatService& A = s.A();
  // Shortens the time a body may stand still to 800 ms, so the case does not have to sit through
  // the usual limit.
  A.host().hostLimits.bodyIdleMs = 800;
  s.c.start();
  const QString R = QString::fromLatin1(QUrl::toPercentEncoding(s.room));
  const QString data = s.c.path(QStringLiteral("out/d.bin"));
  makeFile(data, 3000);
  const QString up = QStringLiteral("/upload?name=evil.bin&id=") + R;

  // Senders that stall mid-body, or crawl, are cut off; others are served meanwhile.
  std::vector<std::unique_ptr<QTcpSocket>> slow;
  for (int i = 0; i < 21; ++i) {
    auto sock = std::make_unique<QTcpSocket>();
    sock->bind(QHostAddress(ulaForVid(kC)));
    sock->connectToHost(QHostAddress(ulaForVid(kA)), kPort);
    // This blocks without running the host's event loop. The connection is still made, because the
    // kernel completes the handshake for a listening socket by itself.
    ASSERT_TRUE(sock->waitForConnected(5000));
    const QByteArray head = QStringLiteral(
                                "POST /upload?name=stall%1.bin&id=%2 HTTP/1.1\r\nHost: [%3]:%4\r\n"
                                "Content-Length: 100000\r\n\r\n")
                                .arg(i)
                                .arg(R, ulaForVid(kA))
                                .arg(kPort)
                                .toUtf8();
    // Each sender announces 100000 bytes and stops far short of that, the first after 4000 and the
    // others after 10. The sockets stay in the vector, so it is the host that has to close them.
    sock->write(head + QByteArray(i == 0 ? 4000 : 10, 'x'));
    slow.push_back(std::move(sock));
  }
  // Asked while the 21 stalled uploads are still open, by the same member, to show that they do
  // not use up what the host needs to serve others.
  const HttpCallResult served = call(from(kC, QStringLiteral("GET"), QStringLiteral("/thread?id=") + s.room));
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(torvane::testing::waitWithEvents(
      [&] {
        return std::all_of(slow.begin(), slow.end(),
                           [](const auto& k) { return k->state() == QAbstractSocket::UnconnectedState; });
      },
      20s));
  EXPECT_TRUE(torvane::testing::waitWithEvents(
      [&] { return filesNamed(s.a.support.path(), QStringLiteral("stall")).isEmpty(); }, 10s));

  // Whatever the gate says, a member's upload has a length, and no more than it.
  struct Case {
    QStringList args;
    int status;
  };
  s.control.free = kGateDiskReserve - 1;  // from now on every upload of C needs a yes
  QString token;
  {
    // The gate is asked for 1000 bytes and answers yes through the test control. The token it
    // hands back stands for that size, and the table below tries to use it for a file of 3000.
    const auto g = curlFrom(kC, {QStringLiteral("-X"), QStringLiteral("POST"),
                                 hostUrl(QStringLiteral("/upload/gate?name=evil.bin&size=1000&id=") + R)});
    ASSERT_EQ(g.first, 200);
    token = QString::fromStdString(nlohmann::json::parse(g.second.toStdString()).value("token", ""));
    ASSERT_EQ(token.size(), 32);
  }
  // The file has 3000 bytes. A chunked body has no length and gets 411; without a token it is 413;
  // with the token for 1000 bytes it is 413 as well. The last row repeats the one before, so a
  // first refusal must not open the way for a second try.
  const Case cases[] = {
      {{QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"), QStringLiteral("--data-binary"),
        QLatin1Char('@') + data, hostUrl(up)},
       411},
      {{QStringLiteral("--data-binary"), QLatin1Char('@') + data, hostUrl(up)}, 413},
      {{QStringLiteral("--data-binary"), QLatin1Char('@') + data, hostUrl(up + QStringLiteral("&token=") + token)},
       413},
      {{QStringLiteral("--data-binary"), QLatin1Char('@') + data, hostUrl(up + QStringLiteral("&token=") + token)},
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
    EXPECT_EQ(curlFrom(kC, c.args).first, c.status);
  }
  // Approved, but the drive has no room for it: refused before a byte lands.
  const auto g = curlFrom(kC, {QStringLiteral("-X"), QStringLiteral("POST"),
                               hostUrl(QStringLiteral("/upload/gate?name=evil.bin&size=3000&id=") + R)});
  ASSERT_EQ(g.first, 200);
  // The drive shrinks to 2000 bytes between the yes and the upload of 3000. An approval therefore
  // does not replace the check made when the bytes arrive, and the error names the disk and not
  // the gate.
  s.control.free = 2000;
  const QString fresh = QString::fromStdString(nlohmann::json::parse(g.second.toStdString()).value("token", ""));
  const auto full = curlFrom(kC, {QStringLiteral("--data-binary"), QLatin1Char('@') + data,
                                  hostUrl(up + QStringLiteral("&token=") + fresh)});
  EXPECT_EQ(full.first, 413);
  EXPECT_EQ(full.second, QByteArray(R"({"error":"not enough free space on the host"})"));
  EXPECT_TRUE(filesNamed(s.a.support.path(), QStringLiteral("evil")).isEmpty());

  // Files: only the room's own, known in this room, and never through a link out of it.
  const QString secret = s.a.path(QStringLiteral("chat/engine_credentials.json"));
  writeText(secret, "token");
  const auto att = runTask(A.attachments().roomAttachmentDir(s.room));
  ASSERT_TRUE(att);
  const QString inside = *att + QStringLiteral("/plan.txt");
  writeText(inside, "the plan");
  const QString link = *att + QStringLiteral("/link.txt");
  // The link lies inside the room's attachment folder but leads to the secret, so its own path
  // looks right and just its target is outside.
  QFile::link(secret, link);
  const QString other = s.a.newRoom(QStringLiteral("Other"));
  const auto otherAtt = runTask(A.attachments().roomAttachmentDir(other));
  const QString otherFile = *otherAtt + QStringLiteral("/other.txt");
  writeText(otherFile, "not yours");
  // All the odd paths are listed in a message of the room first. They are then known in the room,
  // so a refusal has to come from where the path leads and not from its being unknown.
  for (const auto& [roomId, paths] :
       std::vector<std::pair<QString, QStringList>>{{s.room, {inside, link, secret, QStringLiteral("..")}},
                                                    {other, {otherFile}}}) {
    ChatMessage m(ChatRole::user, QStringLiteral("files"), nowSecs());
    m.attachments = paths;
    testEdit(
        A.store(), roomId, [&](ChatThread& t) { t.messages.push_back(m); }, kInMemory);
  }
  auto file = [&](const QString& path, const QString& roomId) {
    return curlFrom(kC, {hostUrl(QStringLiteral("/file?path=") + QString::fromLatin1(QUrl::toPercentEncoding(path)) +
                                 QStringLiteral("&id=") + QString::fromLatin1(QUrl::toPercentEncoding(roomId)))});
  };
  EXPECT_EQ(file(inside, s.room), qMakePair(200, QByteArray("the plan")));
  // Within C's own room each bad path gives 404, the same as a file that does not exist. The one
  // 403 comes from asking in a room C is not a member of, even though that file is listed there.
  for (const auto& [path, roomId, status] :
       std::vector<std::tuple<QString, QString, int>>{{QStringLiteral(".."), s.room, 404},
                                                      {link, s.room, 404},
                                                      {secret, s.room, 404},
                                                      {otherFile, s.room, 404},
                                                      {otherFile, other, 403},
                                                      {*att + QStringLiteral("/../") + QStringLiteral("plan.txt"),
                                                       s.room, 404}}) {
    SCOPED_TRACE(path.toStdString());
    EXPECT_EQ(file(path, roomId).first, status);
  }
  // A member's message names no host file beyond the room's.
  const QByteArray body = QByteArray("{\"text\":\"look\",\"attachments\":[\"") + secret.toUtf8() + "\",\"" +
                          inside.toUtf8() + "\"]}";
  ASSERT_EQ(call(from(kC, QStringLiteral("POST"), QStringLiteral("/message?id=") + s.room, body)).status, 200);
  const ChatThread* t = A.store().find(s.room);
  // Searched from the end by text, since other messages may have been added to the room before or
  // after this one.
  const auto it = std::find_if(t->messages.rbegin(), t->messages.rend(),
                               [](const ChatMessage& m) { return m.text == QStringLiteral("look"); });
  ASSERT_NE(it, t->messages.rend());
  EXPECT_EQ(it->attachments, QStringList{inside});
  runTask(A.host().stopServer());
}


TEST(ChatHostHostile, UploadNamesTricklingBodiesAndAFileSwappedForALink) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  UploadScene s;
  ChatService& A = s.A();
  A.host().hostLimits.bodyIdleMs = 800;
  const QString R = QString::fromLatin1(QUrl::toPercentEncoding(s.room));
  // The name goes into the address as given, so callers pass it already percent-encoded. This lets
  // the table send bytes such as %00 that could not be written otherwise.
  auto upload = [&](int64_t vid, const QByteArray& name, const QByteArray& body) {
    return call(from(vid, QStringLiteral("POST"),
                     QStringLiteral("/upload?id=") + R + QStringLiteral("&name=") + QString::fromLatin1(name), body));
  };
  // Names that cannot be written as sent are refused with a clear text, from members and the own device alike.
  const std::string longName(301, 'n');
  struct Bad {
    QByteArray name;
    const char* error;
  };
  const Bad bad[] = {
      {"x%00.txt", "file name has a control character"},
      {"%00", "file name has a control character"},
      {"a%0Ab.txt", "file name has a control character"},
      {QByteArray::fromStdString(longName), "file name is longer than 200 bytes"},
  };
  // Runs the list for a member of another account and for the host user's own device, since both
  // write to the same drive and get the same check.
  for (const int64_t vid : {kC, kB}) {
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.name.left(20).toStdString() + " from " + std::to_string(vid));
      const HttpCallResult r = upload(vid, b.name, "data");
      EXPECT_EQ(r.status, 400) << r.body.toStdString();
      EXPECT_EQ(r.body, QByteArray("{\"error\":\"") + b.error + "\"}");
    }
  }
  // What the reply names is what was written, for its owner only.
  for (const QByteArray& name :
       {QByteArray("plain.txt"), QByteArray("%ED%95%9C%EA%B8%80.txt"), QByteArray("a%2Fb.txt")}) {
    SCOPED_TRACE(name.toStdString());
    const HttpCallResult r = upload(kC, name, "member data");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const QString landed =
        QString::fromStdString(nlohmann::json::parse(r.body.toStdString())["path"].get<std::string>());
    EXPECT_EQ(readText(landed), "member data");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(landed).constData(), &st), 0);
    // The mask drops the bits for the file type and keeps the permissions. They must be exactly
    // 0600, so other users of the host machine cannot read what a member sent.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  // A sender that trickles a byte now and then is cut like one that stops.
  QTcpSocket trickle;
  trickle.bind(QHostAddress(ulaForVid(kC)));
  trickle.connectToHost(QHostAddress(ulaForVid(kA)), kPort);
  ASSERT_TRUE(trickle.waitForConnected(5000));
  trickle.write(
      QStringLiteral("POST /upload?name=drip.bin&id=%1 HTTP/1.1\r\nHost: [%2]:%3\r\nContent-Length: 100000\r\n\r\n")
          .arg(R, ulaForVid(kA))
          .arg(kPort)
          .toUtf8());
  QTimer drip;
  QObject::connect(&drip, &QTimer::timeout, [&] {
    if (trickle.state() == QAbstractSocket::ConnectedState) trickle.write("x");
  });
  // One byte every 200 ms falls well within the 800 ms idle limit, so a limit restarted by each
  // byte would not fire. At that rate the announced 100000 bytes would take more than five hours.
  drip.start(200);
  EXPECT_TRUE(waitWithEvents([&] { return trickle.state() == QAbstractSocket::UnconnectedState; }, 30s))
      << "a trickling upload stayed open";
  drip.stop();
  EXPECT_TRUE(waitWithEvents([&] { return filesNamed(s.a.support.path(), QStringLiteral("drip")).isEmpty(); }, 10s));

  // The name of a landed file flips between the file and a link to a host secret while a member
  // asks for it: the secret is never served.
  const QString secret = s.a.path(QStringLiteral("chat/chat_host.key"));
  writeText(secret, "HOST-SECRET");
  const auto att = runTask(A.attachments().roomAttachmentDir(s.room));
  ASSERT_TRUE(att);
  const QString name = *att + QStringLiteral("/flip.txt");
  writeText(name, "the plan");
  ChatMessage m(ChatRole::user, QStringLiteral("flip"), nowSecs());
  // The message makes the path known in the room, so requests for it get as far as opening the
  // file, which is where the swap matters.
  m.attachments = QStringList{name};
  testEdit(
      A.store(), s.room, [&](ChatThread& t) { t.messages.push_back(m); }, kInMemory);
  std::atomic<bool> stop{false};
  // The thread uses names, paths and the stop flag by reference and has to be joined before they
  // go. No ASSERT may stand between here and the join: an early return would destroy a running
  // thread and end the whole program.
  std::thread flipper([&] {
    const QByteArray target = QFile::encodeName(name), tmp = target + ".tmp", secretPath = QFile::encodeName(secret);
    // Even rounds prepare a link to the secret, odd rounds a new file with the plan. Each is
    // finished under a temporary name and then renamed over the real one. The rename is atomic, so
    // a reader finds one or the other and not a missing or half-written file. The temporary name
    // is freed first, because both ways of creating it fail if it exists.
    for (int i = 0; !stop; ++i) {
      ::unlink(tmp.constData());
      if (i % 2 == 0) {
        if (::symlink(secretPath.constData(), tmp.constData()) != 0) continue;
      } else {
        const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) continue;
        [[maybe_unused]] const ssize_t w = ::write(fd, "the plan", 8);
        ::close(fd);
      }
      ::rename(tmp.constData(), target.constData());
    }
  });
  const QString target = QStringLiteral("/file?path=") + QString::fromLatin1(QUrl::toPercentEncoding(name)) +
                         QStringLiteral("&id=") + R;
  // 3000 asks at least, and on until one was served the file (a loaded machine can leave the
  // flipper on the link for a long stretch), for a minute at most.
  int asked = 0, served = 0, leaked = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Goes on past 3000 requests just while none has been served, and then stops at the first
  // success or after 60 s. The time limit does not cut the first 3000 short.
  while (asked < 3000 || (served == 0 && std::chrono::steady_clock::now() < until)) {
    const HttpCallResult r = call(from(kC, QStringLiteral("GET"), target));
    ++asked;
    if (r.status == 200 && r.body == "the plan") ++served;
    // Looked for under any status, so the secret would be noticed in an error reply as well.
    if (r.body.contains("HOST-SECRET")) ++leaked;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(leaked, 0) << "of " << asked << " requests";
  // Without at least one proper answer, zero leaks would prove little: a host that refused every
  // request would pass too.
  EXPECT_GT(served, 0) << "of " << asked << " requests";
  std::printf("file swap race: %d of %d served the file, %d the secret\n", served, asked, leaked);
  runTask(A.host().stopServer());
}

// ---- replicas and the move to the host over HTTP -----------------------------------------------

TEST(Replicas, WhileTheHostIsStoppedTheReplicaFillsTheThread) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  UploadScene s;
  ChatService& B = s.client();
  runTask(B.store().newThread());
  const QString id = *B.store().currentId();
  EXPECT_TRUE(runTask(B.client().send(QStringLiteral("hello host"))));
  runTask(B.client().fetchRemoteThread(id));
  const QString replica = s.b.storeDir(kAcctA) + QStringLiteral("/replicas/") + id + QStringLiteral(".json");
  // The replica is written some time after the fetch, so its file is waited for. Stopping the host
  // earlier could leave the client with nothing to fall back on.
  ASSERT_TRUE(torvane::testing::waitWithEvents([&] { return QFileInfo::exists(replica); }, 10s));
  runTask(s.A().host().stopServer());
  // Starts B anew over the same directory. The reference B above ended with the old service, so
  // the rest of the case uses this one.
  ChatService& again = s.b.start();
  EXPECT_FALSE(again.store().find(id) && !again.store().find(id)->messages.empty());
  // The first attempt at the host fails, as its port is closed, and the thread is filled from the
  // replica file. The log line checked at the end has to appear once, so it really came from
  // there.
  runTask(again.client().fetchRemoteThread(id));
  const ChatThread* t = again.store().find(id);
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->messages.empty());
  EXPECT_EQ(t->messages.back().text, QStringLiteral("hello host"));
  EXPECT_EQ(s.b.logs.filter(QStringLiteral("사본으로 화면을 채움")).size(), 1);
}

TEST(Replicas, AMoveOfThreeChatsCutAfterTheFirstResumesAtTheNextLoad) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  UploadScene s;
  // The chats are written into B's directory before B's service exists, as if B had kept its own
  // chats until it was made a client of A.
  const QString dir = s.b.storeDir(kAcctA) + QStringLiteral("/chat_threads/");
  const QStringList chats = {QStringLiteral("1700000000001_0001"), QStringLiteral("1700000000002_0002"),
                             QStringLiteral("1700000000003_0003")};
  for (const QString& id : chats) {
    const nlohmann::json t = {{"id", id.toStdString()},
                              {"title", "chat"},
                              {"updatedAt", 1},
                              {"seq", 1},
                              {"messages", nlohmann::json::array({{{"role", "user"}, {"text", "hi"}, {"ts", 1}}})}};
    writeText(dir + id + QStringLiteral(".json"), QByteArray::fromStdString(t.dump()));
  }
  // These two belong to no move: one is a room and the other a guide. They have to be in the
  // folder still when the three plain chats have gone.
  writeText(dir + QStringLiteral("1700000000004_0004.json"),
            R"({"id":"1700000000004_0004","title":"room","updatedAt":1,"room":true})");
  writeText(dir + QStringLiteral("1700000000005_0005.json"),
            R"({"id":"1700000000005_0005","title":"guide","updatedAt":1,"guide":true})");
  // The host goes out of reach once it holds the first chat.
  bool cut = false;
  QObject ctx;
  QObject::connect(&s.A().store(), &ChatStore::threadsChanged, &ctx, [&] {
    // The flag is set before the setting is changed, so further changes in A's store do not cut
    // again. B's service is there by then, since start() stores it before it binds the account,
    // and the move happens during that binding.
    if (cut || !s.A().store().find(chats[0]) || !s.b.svc) return;
    cut = true;
    s.b.svc->store().changeSettings([](ChatSettings& c) { c.remoteHostVid = 7099; });
  });
  s.client();
  const QString migrated = s.b.storeDir(kAcctA) + QStringLiteral("/chat_threads_migrated");
  const QString flag = s.b.storeDir(kAcctA) + QStringLiteral("/migrated_to_host.json");
  // Of five files one has moved and four remain. The flag file must be missing, because it says
  // that the move is complete and would keep the next start from going on.
  EXPECT_EQ(QDir(migrated).entryList(QDir::Files), QStringList{chats[0] + QStringLiteral(".json")});
  EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), 4);
  EXPECT_FALSE(QFileInfo::exists(flag));
  ChatService& B = s.b.start();  // the saved choice again: the host is back in reach
  EXPECT_EQ(QDir(migrated).entryList(QDir::Files).size(), 3);
  EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), 2);  // the room and the guide stay
  ASSERT_TRUE(QFileInfo::exists(flag));
  // The count covers this run alone: the first chat went over in the run that was cut, so two were
  // sent now. The notice to the user gives the same number.
  EXPECT_EQ(nlohmann::json::parse(readText(flag).toStdString())["sent"], 2);
  for (const QString& id : chats) EXPECT_TRUE(s.A().store().find(id)) << id.toStdString();
  EXPECT_FALSE(s.A().store().find(QStringLiteral("1700000000004_0004")));
  EXPECT_TRUE(B.replicas().migrationNotice().startsWith(QStringLiteral("이 기기에 있던 대화 2개를 ")));

  // From this client: a lower seq is kept by the host, a foreign id is refused.
  const QString known = chats[1];
  const int64_t hostSeq = s.A().store().find(known)->seq;
  // A copy one step behind the host's seq. The host answers 200 with "kept", so the sender can
  // treat the chat as delivered while the newer version stays.
  const QByteArray lower = QByteArray::fromStdString(
      nlohmann::json{{"id", known.toStdString()}, {"title", "old"}, {"updatedAt", 1}, {"seq", hostSeq - 1}}.dump());
  auto restore = [&](const QByteArray& body) {
    return call(from(kB, QStringLiteral("POST"), QStringLiteral("/restore"), body));
  };
  const HttpCallResult kept = restore(lower);
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, QByteArray(R"({"result":"kept"})"));
  // An id that climbs out of the folder, one that is no chat id, none at all, and a body that is
  // not an object: each must be turned down as malformed before a file name is made of it.
  for (const char* bad : {R"({"id":"../../chat_config","seq":9})", R"({"id":"x","seq":9})", R"({"seq":9})", "[1]"}) {
    EXPECT_EQ(restore(bad).status, 400) << bad;
  }
  EXPECT_FALSE(QFileInfo::exists(s.a.storeDir(kAcctA) + QStringLiteral("/chat_config.json.json")));
  runTask(s.A().host().stopServer());
}


// ---- the account's AI host ----------------------------------------------------------------------

TEST(HostChoice, FollowsTheAccountsHostUnlessTheUserPickedOne) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Net net;
  torvane::testing::EnterNetns in{net.ns};
  torvane::testing::CoordStandin standin;
  CoordinatorSettings cs;
  cs.baseUrl = standin.baseUrl();
  cs.caFile = standin.caFile();
  CoordinatorClient coord(cs);
  auto device = [](int64_t vid, const char* name, bool marked) {
    RemoteDevice d;
    d.virtualId = static_cast<uint64_t>(vid);
    d.deviceName = QString::fromLatin1(name);
    d.aiHost = marked;
    return d;
  };
  // One row per situation: what the device's config and the server say before, and what both must
  // say after one sync. Zero stands for none in the numeric fields and "" for none in the texts.
  struct Case {
    const char* pickedBy;  // "" for none
    int64_t remote;        // 0: keeps its own chats
    int64_t marked;        // the device marked as the account's AI host; 0: none
    int64_t coordBefore;   // the coordination server's record; 0: none
    int64_t remoteAfter;
    const char* pickedAfter;
    int64_t coordAfter;
  };
  const Case cases[] = {
      {"", 0, 0, 0, 0, "", kA},                        // the first device without a host claims the role
      {"", 0, 0, 7003, 0, "", 7003},                   // the server knows one: nothing is claimed
      {"user", 7002, 7003, 0, 7002, "user", 7002},     // the user's pick becomes the account's
      {"", 7002, 7002, 0, 7002, "user", 0},            // a pick saved before the field counts as the user's
      {"account", 7002, 7003, 0, 7003, "account", 0},  // follows the account's move
      {"account", 7002, 7004, 0, 7002, "account", 0},  // never a phone
      {"account", 7002, 7005, 0, 7002, "account", 0},  // never another account's device
      {"account", 7002, kA, 0, 7002, "account", 0},    // nor this device
  };
  int64_t account = 100;
  for (const Case& c : cases) {
    // Each row gets an account of its own, from 101 on. The rows share one coordination server,
    // and a record left by an earlier row would otherwise decide a later one.
    ++account;
    SCOPED_TRACE(account);
    ChatFixture fx;
    if (c.coordBefore) {
      ASSERT_TRUE(runTask(coord.setAccountAiHost(account, c.coordBefore, {})));
    }
    // The same four devices in each row; just the mark moves. 7002 and 7003 are ordinary, 7004 is
    // a phone by its system text, and 7005 is lent by another account.
    std::vector<RemoteDevice> devices = {device(7002, "desk2", c.marked == 7002),
                                         device(7003, "desk3", c.marked == 7003),
                                         device(7004, "phone", c.marked == 7004),
                                         device(7005, "lent", c.marked == 7005)};
    devices[2].osInfo = QStringLiteral("android 14");
    devices[3].sharedFromAccount = 77;
    devices[3].sharedCapabilities = 8;
    // The config is put together by hand: the first row gives "{}", the third
    // {"remoteHostVid":7002,"hostPickedBy":"user"}. The comma comes with the second field, so a
    // row that names who picked must also have a remote host.
    QByteArray config = "{";
    if (c.remote) config += "\"remoteHostVid\":" + QByteArray::number(c.remote);
    if (*c.pickedBy) config += QByteArray(",\"hostPickedBy\":\"") + c.pickedBy + "\"";
    writeText(fx.storeDir(account) + QStringLiteral("/chat_config.json"), config + "}");
    FakeChatEnv e = fx.env();
    e.account->accountId = [account] { return std::optional<int64_t>(account); };
    e.account->devices = [&devices] { return devices; };
    e.account->selfDevice = [&c] {
      RemoteDevice self;
      self.virtualId = static_cast<uint64_t>(kA);
      self.aiHost = c.marked == kA;
      return std::optional<RemoteDevice>(self);
    };
    // Only the AI-host calls reach the coordination server here.
    const FakeCoordinator all = coordinatorCalls(coord);
    e.coord->fetchAccountAiHost = all.fetchAccountAiHost;
    e.coord->setAccountAiHost = all.setAccountAiHost;
    e.settings.serverPort = kPort;
    ChatService svc(e);
    runTask(svc.bindAccount(account));
    runTask(svc.hostChoice().syncAccountHost());
    const ChatSettings& s = svc.store().settings();
    EXPECT_EQ(s.remoteHostVid.value_or(0), c.remoteAfter);
    EXPECT_EQ(s.hostPickedBy.value_or(QString()), QString::fromLatin1(c.pickedAfter));
    // The value -1 stands for no answer and 0 for an answer that names no host. The two must not
    // be mixed up, since several rows expect exactly 0.
    EXPECT_EQ(runTask(coord.fetchAccountAiHost(account)).value_or(-1), c.coordAfter);
    // True for the one row in which the account's host moved from 7002 to 7003 and the device
    // followed. The label then comes from the device list, as the config held no name.
    if (c.remoteAfter == 7003 && c.remote != 7003) {
      EXPECT_EQ(svc.hostChoice().remoteHostRoomLabel(), QStringLiteral("desk3"));
      // The same host chosen again by the user turns the account's pick into the user's, published.
      runTask(svc.hostChoice().setRemoteHostDevice(7003, QStringLiteral("desk3"), ulaForVid(7003)));
      EXPECT_EQ(svc.store().settings().hostPickedBy, QStringLiteral("user"));
      EXPECT_TRUE(torvane::testing::waitWithEvents(
          [&] { return runTask(coord.fetchAccountAiHost(account)).value_or(-1) == 7003; }, 10s));
    }
  }
}

// Uses the service the fixture has built, without binding an account or opening a port, so it
// needs neither root nor a namespace.
TEST(HostChoice, LabelsShowNameAddressOrNumber) {
  ChatFixture fx;
  ChatService& svc = *fx.svc;
  struct Case {
    std::optional<QString> name;
    std::optional<int64_t> vid;
    std::optional<QString> host;
    const char* label;
    const char* room;
  };
  // The name comes first, then the number, then the address. An address is added in brackets when
  // there is a name but no number. The long overlay address is not shown at all, and the room
  // label leaves out addresses in general, so the last two rows give it as empty.
  const Case cases[] = {
      {QStringLiteral("desk"), 7002, std::nullopt, "desk", "desk"},
      {std::nullopt, 7002, std::nullopt, "기기 #7002", "기기 #7002"},
      {QStringLiteral("desk"), std::nullopt, QStringLiteral("100.64.0.2"), "desk (100.64.0.2)", "desk"},
      {std::nullopt, std::nullopt, QStringLiteral("fd2f:9c0a:71e4::2"), "", ""},
      {std::nullopt, std::nullopt, QStringLiteral("100.64.0.3"), "100.64.0.3", ""},
  };
  for (const Case& c : cases) {
    // All three fields are written for each row, also the empty ones. Otherwise a name or number
    // from the row before would remain and decide the label.
    svc.store().changeSettings([&](ChatSettings& s) {
      s.remoteHostName = c.name;
      s.remoteHostVid = c.vid;
      s.remoteHost = c.host;
    });
    EXPECT_EQ(svc.hostChoice().remoteHostLabel(), QString::fromUtf8(c.label));
    EXPECT_EQ(svc.hostChoice().remoteHostRoomLabel(), QString::fromUtf8(c.room));
  }
}

}  // namespace
}  // namespace torvane::app::chat::testing
