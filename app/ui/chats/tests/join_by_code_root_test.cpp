// Joining a room by code through the join dialog's state, end to end: the room's host serves in
// a network namespace of its own on its overlay address on a veth, the joining device calls
// from the other side, and the coordination server (the in-memory fake) issues the code and
// shows the host to the joiner only when told. The stage rows with their retry notes, a failure
// at "Finding the host" with Try again, Hide before a success, and the member warning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QSignalSpy>

#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/tests/support/fake_room_coord.h"
#include "app/chat/tests/support/host_net.h"
#include "app/core/app_shell.h"
#include "app/core/i18n.h"
#include "app/core/overlay_address.h"
#include "app/tests/support/app_test_support.h"
#include "app/ui/chats/chat_list_env.h"
#include "app/ui/chats/join_dialog.h"
#include "app/ui/shell/shell_nav.h"

namespace torvane::app::ui {
namespace {

using namespace torvane::app::chat::testing;

using chat::testing::ChatFixture;
using chat::testing::FakeRoomCoord;
using chat::testing::HostNet;
using chat::testing::kClientVid;
using chat::testing::kHostVid;
using chat::testing::RoomShareSide;
using torvane::testing::EnterNetns;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

constexpr int64_t kAcctHost = 1, kAcctGuest = 2;

struct Device : ChatFixture, RoomShareSide {
  FakeRoomCoord& coord;
  int64_t account;
  int hiddenLooks = 0;      // the next device lists leave the host out
  bool neverShown = false;  // every list leaves it out
  Device(FakeRoomCoord& c, int64_t v, int64_t acct, const QString& mail)
      : RoomShareSide(support.path()), coord(c), account(acct) {
    vid = v;
    email = mail;
    coord.emails[acct] = mail;
  }
  chat::ChatService& start() {
    chat::testing::FakeChatEnv e = env();
    plug(e, coord, vid, account);
    e.settings.callSource = QHostAddress(ulaForVid(static_cast<uint64_t>(vid)));
    e.settings.joinRetryWaitsMs = {10, 20, 40, 50};
    e.files->defaultProjectRoot = [this] { return std::optional<QString>(path(QStringLiteral("rooms"))); };
    e.coord->fetchDevices = [this](int64_t acct) -> QCoro::Task<std::optional<std::vector<RemoteDevice>>> {
      std::vector<RemoteDevice> out;
      if (neverShown || hiddenLooks-- > 0) co_return out;
      for (const auto& g : coord.grants) {
        if (g.grantee != acct) continue;
        RemoteDevice d;
        d.virtualId = static_cast<uint64_t>(g.ownerVid);
        d.deviceName = QStringLiteral("host-desk");
        d.sharedFromAccount = kAcctHost;
        d.sharedCapabilities = g.caps;
        d.sharedOrigin = QStringLiteral("room");
        out.push_back(d);
      }
      co_return out;
    };
    svc = std::make_unique<chat::ChatService>(e);
    runTask(svc->bindAccount(account));
    return *svc;
  }
};

struct Scene {
  HostNet net{{}};
  FakeRoomCoord coord;
  Device host{coord, kHostVid, kAcctHost, QStringLiteral("kim@example.com")};
  Device guest{coord, kClientVid, kAcctGuest, QStringLiteral("lee@other.com")};
  QString room;
  QStringList messages;
  QList<int> tones;
  ChatListEnv env = ChatListEnv::appDefaults();  // what the dialogs are made on
  ShellNav nav{nullptr};                         // where a finished join selects My Projects
  Scene(bool serve = true) {
    i18n::setCurrentLang(AppLang::en);
    coord.deviceOf[kAcctGuest] = kClientVid;
    chat::ChatService& h = host.start();
    guest.start();
    room = runTask(h.host().createThreadReturningId({}, 0, {}, std::nullopt, true, QStringLiteral("Team")));
    if (serve) {
      EnterNetns in(net.host);
      runTask(h.host().ensureServerForOverlay(QString()));
    }
    env.service = [this]() -> chat::ChatService& { return *guest.svc; };
    env.message = [this](const QString& text, int tone) {
      messages << text;
      tones << tone;
    };
    nav.reset();
  }
  ~Scene() { runTask(host.svc->host().stopServer()); }
  QString code() { return runTask(host.svc->rooms().createRoomInvite(room)).code; }
};

// Every view of the rows a dialog showed: "label:state:sub".
struct Rows {
  QStringList seen;
  explicit Rows(JoinDialog& d) {
    JoinStageRows* stages = d.stages();
    auto look = [this, stages](int from, int to) {
      for (int i = from; i <= to; ++i) {
        const QVariantMap m = stages->get(i);
        const QString row = m[QStringLiteral("label")].toString() + QLatin1Char(':') +
                            m[QStringLiteral("stageState")].toString() + QLatin1Char(':') +
                            m[QStringLiteral("sub")].toString();
        if (!seen.contains(row)) seen << row;
      }
    };
    QObject::connect(stages, &QAbstractItemModel::dataChanged, &d,
                     [look](const QModelIndex& from, const QModelIndex& to) { look(from.row(), to.row()); });
    QObject::connect(stages, &QAbstractItemModel::modelReset, &d, [look, stages] { look(0, stages->count() - 1); });
  }
};

bool isRoot() { return geteuid() == 0; }

TEST(JoinDialogEndToEnd, LateHostThenSuccessSelectsMyProjects) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Scene s;
  s.guest.hiddenLooks = 2;  // the host's share reaches the coordination server late
  const QString code = s.code();
  EnterNetns in(s.net.client);
  JoinDialog d(s.env, s.nav);
  Rows rows(d);
  QSignalSpy selects(&s.nav, &ShellNav::selectRequested);
  d.run(code);
  ASSERT_TRUE(waitWithEvents([&] { return d.closed(); }, 8s)) << d.error().toStdString();
  EXPECT_TRUE(rows.seen.contains("Checking the code:2:The code is valid"));
  EXPECT_TRUE(rows.seen.contains("Finding the host:1:Waiting for access to propagate (1/15)"));
  EXPECT_TRUE(rows.seen.contains("Finding the host:1:Waiting for access to propagate (2/15)"));
  EXPECT_TRUE(rows.seen.contains("Finding the host:2:host-desk"));
  ASSERT_EQ(selects.size(), 1);
  EXPECT_EQ(selects[0][0].toInt(), 1);
  EXPECT_EQ(s.nav.listTab(), ShellNav::Pelsune);
  ASSERT_EQ(s.messages.size(), 1);
  EXPECT_TRUE(QRegularExpression(R"(^Joined "Team" · \d+\.\ds$)").match(s.messages[0]).hasMatch())
      << s.messages[0].toStdString();
  EXPECT_EQ(s.tones[0], AppShell::normal);
  EXPECT_TRUE(s.guest.svc->store().isGuestRoom(s.room));
}

TEST(JoinDialogEndToEnd, HostNeverSharedFailsAtFindingTheHostAndTriesAgain) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Scene s;
  s.guest.neverShown = true;
  const QString code = s.code();
  EnterNetns in(s.net.client);
  JoinDialog d(s.env, s.nav);
  d.run(code);
  ASSERT_TRUE(waitWithEvents([&] { return !d.busy(); }, 8s));
  EXPECT_EQ(d.error(), "Cannot reach the room host yet (permission still propagating). Try again shortly.");
  const QVariantList st = d.stages()->rows();
  EXPECT_EQ(st[0].toMap()["stageState"].toInt(), 2);
  EXPECT_EQ(st[1].toMap()["stageState"].toInt(), 3);
  EXPECT_EQ(st[2].toMap()["stageState"].toInt(), 0);
  EXPECT_EQ(d.actions(), (QStringList{"Close", "Try again"}));
  // Try again starts over from an empty view; the used code is refused at once now.
  Rows rows(d);
  d.act(1, code);
  ASSERT_TRUE(waitWithEvents([&] { return !d.busy(); }, 8s));
  ASSERT_FALSE(rows.seen.isEmpty());
  EXPECT_EQ(rows.seen.first(), "Checking the code:0:");
  EXPECT_FALSE(rows.seen.contains("Finding the host:3:"));  // the old rows went
  EXPECT_EQ(d.stages()->get(0)["stageState"].toInt(), 3);
  EXPECT_EQ(d.error(), "Invalid or expired invite. Ask the inviter for a new code.");
  EXPECT_TRUE(s.messages.isEmpty());
}

TEST(JoinDialogEndToEnd, HiddenJoinStillSelectsAndTheMemberWarningShowsOnItsOwn) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  // The host does not answer its /join: the room opens with the member warning.
  Scene s(false);
  const QString code = s.code();
  EnterNetns in(s.net.client);
  JoinDialog d(s.env, s.nav);
  QSignalSpy selects(&s.nav, &ShellNav::selectRequested);
  d.run(code);
  ASSERT_TRUE(waitWithEvents([&] { return d.stages()->get(0)["stageState"].toInt() == 2; }, 8s));
  d.close();  // Hide: the join goes on without a view
  auto states = [&] {
    QStringList out;
    for (const QVariant& v : d.stages()->rows())
      out << v.toMap()["stageState"].toString() + v.toMap()["sub"].toString();
    return out;
  };
  const QStringList frozen = states();
  ASSERT_TRUE(waitWithEvents([&] { return selects.size() == 1; }, 15s));
  EXPECT_EQ(states(), frozen);
  ASSERT_EQ(s.messages.size(), 1);
  EXPECT_EQ(s.messages[0],
            "The room opened but you were not added to its member list — ask the room owner to add you.");
  EXPECT_EQ(s.tones[0], AppShell::warning);
}

}  // namespace
}  // namespace torvane::app::ui
