// The shares section's path tests on fixture folders, its lists and tile units, Stop with the
// service's refusal, and the sweep of provisional room shares whose folders are gone.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app/chat/rooms/room_folder.h"
#include "app/core/app_error.h"
#include "app/core/i18n.h"
#include "app/tests/support/app_test_support.h"
#include "app/ui/shares/core/share_section_logic.h"
#include "common/testing/temp_dir.h"

using namespace torvane::app;
using namespace torvane::app::ui;
using namespace torvane::testing;

namespace {

// Checks the rules that sort shared folders into account, room, ghost and own ones, then Stop and
// the ghost sweep. The path rules run on a temp dir, because the result can depend on what exists
// on disk as well as on the share list and the set of current rooms. For Stop and the sweep,
// recording callbacks take the place of the service. This helper makes the shares they work on, by
// default a user's own and not received.
ShareFolder share(const QString& path, const QString& origin = QStringLiteral("user"), bool received = false) {
  ShareFolder f;
  f.path = path;
  f.origin = origin;
  f.received = received;
  return f;
}

// The folder must already exist, as opening a file does not create it; closing is left to the
// destructor.
void touch(const QString& file) {
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

// A finished task for callbacks that have nothing to await.
QCoro::Task<void> none() { co_return; }

}  // namespace

// An own device counts as a folder peer even with no capabilities, unless the address compared is
// its own. One shared from another account needs the right capability.
TEST(SharePaths, FolderPeers) {
  const auto dev = [](std::optional<int64_t> from, int64_t caps, std::optional<int64_t> seen) {
    RemoteDevice d;
    d.sharedFromAccount = from;
    d.sharedCapabilities = caps;
    d.lastSeenAgoSecs = seen;
    return d;
  };
  // The overlay address comes from the device's virtual id; compare against its own.
  RemoteDevice own = dev(std::nullopt, 0, 10);
  own.virtualId = 5;
  // 9 and 8 differ in the lowest bit alone, and 9 passes where 8 does not.
  RemoteDevice guestFolders = dev(2002, 9, 46);
  guestFolders.virtualId = 6;
  RemoteDevice guestOther = dev(2002, 8, 1);
  guestOther.virtualId = 7;
  EXPECT_TRUE(isFolderPeer(own, QStringLiteral("100.64.9.9")));
  EXPECT_FALSE(isFolderPeer(own, own.overlayAddress()));
  EXPECT_TRUE(isFolderPeer(guestFolders, QString()));
  EXPECT_FALSE(isFolderPeer(guestOther, QString()));
  EXPECT_TRUE(isOnlinePeer(own));
  // 46 seconds since last seen is too long, 10 is recent enough, and no value at all counts as
  // offline.
  EXPECT_FALSE(isOnlinePeer(guestFolders));
  EXPECT_FALSE(isOnlinePeer(dev(std::nullopt, 0, std::nullopt)));
}

TEST(SharePaths, AccountRoomAndGhostFolders) {
  // The last path part decides: it needs a name without spaces before the @ and a domain ending of
  // at least two letters, after either kind of slash. A folder below an account folder is not one
  // itself.
  const struct {
    const char* path;
    bool account;
  } names[] = {{"/srv/ann@example.com", true},     {"/srv/ann@example.c", false},
               {"/srv/a b@x.org", false},          {"/srv/@x.org", false},
               {"/srv/ann@x.co.kr", true},         {"C:\\s\\bob@mail.net", true},
               {"/srv/ann@example.com/sub", false}};
  for (const auto& c : names) EXPECT_EQ(isAccountFolderPath(c.path), c.account) << c.path;

  TempDir dir;
  const QString root = QString::fromStdString(dir.path());
  for (const char* d : {"/room", "/room/room-share", "/notes", "/plain", "/kor"}) QDir().mkpath(root + d);
  touch(root + "/notes/main.md");
  touch(root + QStringLiteral("/kor/방문서.md"));
  // Room folders are held in normalized form, the form they are compared in.
  const RoomFolderSet rooms = {chat::normalizePathForCompare(root + "/current")};
  // plain-share is not created on disk; its entry in the share list alone makes plain a room, in
  // either letter case.
  const std::vector<ShareFolder> shares = {share(root + "/plain/plain-share")};
  const struct {
    QString path;
    bool room;
  } rows[] = {{root + "/room", true},
              {root + "/room/", true},
              {root + "/notes", true},
              {root + "/kor", true},
              {root + "/plain", true},
              {root + "/PLAIN", true},
              {root + "/current", true},
              {root + "/missing", false},
              {"/", false},
              {"", false}};
  for (const auto& r : rows) EXPECT_EQ(isRoomFolderPath(r.path, shares, rooms), r.room) << s(r.path);
  EXPECT_FALSE(isRoomFolderPath(root + "/plain", {}, {}));

  // Ghosts: gone from the disk, beside a current room folder.
  EXPECT_TRUE(isGhostRoomShare(root + "/new_room-1", rooms));
  // new_room-1 may be swept, while Final, equally gone from the disk, may not: the name decides.
  EXPECT_TRUE(isSweepableGhostShare(root + "/new_room-1", rooms));
  EXPECT_TRUE(isGhostRoomShare(root + "/Final", rooms));
  EXPECT_FALSE(isSweepableGhostShare(root + "/Final", rooms));
  EXPECT_FALSE(isGhostRoomShare(root + "/room", rooms));                  // still there
  EXPECT_FALSE(isGhostRoomShare(root + "/current", rooms));               // a current room
  EXPECT_FALSE(isGhostRoomShare(root + "/elsewhere/new_room-1", rooms));  // not beside a room
  // Without a known room there is nothing to be beside.
  EXPECT_FALSE(isGhostRoomShare(root + "/new_room-1", {}));
}

// Of four shares, the list of own ones keeps the existing folder shared by the user; the room's,
// the received and the missing one drop out on the way.
TEST(ShareSection, ListsAndUnits) {
  TempDir dir;
  const QString root = QString::fromStdString(dir.path());
  const RoomFolderSet rooms = {chat::normalizePathForCompare(root + "/current")};
  const std::vector<ShareFolder> all = {share(root), share(root + "/r", "room"), share(root + "/in", "user", true),
                                        share(root + "/gone")};
  const auto visible = visibleShares(all);
  EXPECT_EQ(visible.size(), 3u);
  const auto mine = myShares(visible, rooms);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(s(mine[0].path), s(root));
  i18n::setCurrentLang(AppLang::en);
  EXPECT_EQ(s(sharedFoldersUnit(1)), "folder");
  EXPECT_EQ(s(sharedFoldersUnit(0)), "folders");
  EXPECT_EQ(s(receivedDevicesUnit(2)), "devices");
  EXPECT_EQ(s(onlineUnit(0)), "/ 0 online");
  i18n::setCurrentLang(AppLang::ja);
  EXPECT_EQ(s(onlineUnit(3)), "/ 3 オンライン");
  i18n::setCurrentLang(AppLang::en);
}

TEST(ShareSection, StopAndTheGhostSweep) {
  i18n::setCurrentLang(AppLang::en);
  TempDir dir;
  const QString root = QString::fromStdString(dir.path());
  std::vector<QString> removed, logs;
  std::vector<std::pair<QString, bool>> toasts;
  int refreshes = 0;
  bool busyDuring = false;
  // The callback needs the logic, which is itself built from env, so the pointer is filled in
  // afterwards, before the first call.
  ShareSectionLogic* self = nullptr;
  ShareSectionEnv env;
  env.removeShare = [&](QString path) -> QCoro::Task<void> {
    removed.push_back(path);
    // Sampled during the call, since busy is off again once remove is done.
    busyDuring = self->busy();
    // The lambda is no coroutine, so this leaves the call itself, before there is a task to await.
    if (path.endsWith(QLatin1String("gone"))) throw AppError(QStringLiteral("no such shared folder"));
    return none();
  };
  env.refreshShares = [&]() -> QCoro::Task<void> {
    ++refreshes;
    return none();
  };
  env.roomFolders = [&] { return RoomFolderSet{chat::normalizePathForCompare(root + "/current")}; };
  env.log = [&](QString l) { logs.push_back(l); };
  env.toast = [&](QString m, bool e) { toasts.emplace_back(m, e); };
  ShareSectionLogic logic(env);
  self = &logic;

  runTask(logic.remove(share(root + "/docs")));
  runTask(logic.remove(share(root + "/gone")));
  // An account folder is not stopped: no third call and no third toast follow.
  runTask(logic.remove(share(root + "/ann@example.com")));
  EXPECT_TRUE(busyDuring);
  EXPECT_FALSE(logic.busy());
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(s(toasts[0].first), "Stopped sharing docs");
  EXPECT_FALSE(toasts[0].second);
  EXPECT_EQ(s(toasts[1].first), "Stop failed: no such shared folder");
  EXPECT_TRUE(toasts[1].second);
  EXPECT_EQ(removed.size(), 2u);

  removed.clear();
  // Three missing folders beside the current room: one is unregistered, Final is kept for its name
  // and the last is refused by the fake.
  const std::vector<ShareFolder> visible = {share(root + "/new_room-1"), share(root + "/Final"),
                                            share(root + "/new_room-gone")};
  runTask(logic.sweepGhostShares(visible));
  runTask(logic.sweepGhostShares(visible));  // each path once
  // The refused path is not tried again in the second sweep either.
  EXPECT_EQ(removed, (std::vector<QString>{root + "/new_room-1", root + "/new_room-gone"}));
  // The counter is not reset, so this covers the Stops and both sweeps together.
  EXPECT_EQ(refreshes, 1);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(s(logs[0]), s("§6bd.9 ghost room share unregistered: " + root + "/new_room-1"));
  EXPECT_EQ(s(logs[1]),
            s("§6bd.9 ghost room share unregister failed (" + root + "/new_room-gone): no such shared folder"));
  EXPECT_FALSE(logic.sweeping());
}
