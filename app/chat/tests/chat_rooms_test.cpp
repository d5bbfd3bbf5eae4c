// Rooms across accounts without a network: mentions, share references, room share folders and
// their registry, members with their grants, invites on an injected clock and how a typed key
// is routed.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTcpServer>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/host/chat_account_host.h"
#include "app/chat/chat_app_wiring.h"
#include "app/chat/rooms/guest_rooms.h"
#include "app/chat/host/host_member_mount.h"
#include "app/chat/rooms/room_share_push.h"
#include "app/chat/tests/support/fake_mounter.h"
#include "app/chat/host/public_host.h"
#include "app/chat/rooms/room_folder.h"
#include "app/chat/rooms/mentions.h"
#include "app/chat/tests/support/chat_test_util.h"
#include "app/chat/tests/support/fake_room_coord.h"
#include "app/share/folder_acl.h"
#include "app/share/room_shares.h"
#include "app/tests/support/app_state_access.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat::testing {
namespace {

using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

// ---- guest rooms --------------------------------------------------------------------------------

TEST(GuestRooms, HowThePollReadsARefusalAndHowLongItWaits) {
  // Status is judged before the body. The text removed-from-room drops the room at 404 and 403 but
  // at 500 only asks for another try, and it is matched anywhere in the body, as the row with x
  // and y around it shows. A 403 with another text and an empty 404 both mark the host as gone and
  // leave the removal action out.
  const std::tuple<int, const char*, GuestPollAction> answers[] = {
      {200, "", GuestPollAction::serveClear},
      {404, "removed-from-room", GuestPollAction::removedDrop},
      {403, "x removed-from-room y", GuestPollAction::removedDrop},
      {403, "cross-account borrow is limited to the AI engine (/compute)", GuestPollAction::markHostGone},
      {404, "", GuestPollAction::markHostGone},
      {500, "removed-from-room", GuestPollAction::retryKeep},
      {502, "", GuestPollAction::retryKeep},
  };
  for (const auto& [status, body, want] : answers) {
    SCOPED_TRACE(status);
    // Comparing the names instead of the enum values makes a failed row print a readable action.
    EXPECT_EQ(guestPollActionName(planGuestPollAction(status, QString::fromUtf8(body))), guestPollActionName(want));
  }
  // The wait doubles from 10 and stops at 120: the fourth failure gives 80, and the fifth would
  // give 160 but is cut. Failures are counted from one and the vector from zero, hence n - 1.
  const std::vector<int64_t> waits = {10, 20, 40, 80, 120, 120, 120};
  for (int n = 1; n <= 7; ++n) EXPECT_EQ(guestBackoffSecs(n), waits[n - 1]) << n;
  QList<int> logged;
  // Running to 61 shows both ends of the rule: failures 1 and 5 are logged, then multiples of
  // twenty, and 61 right after a logged one stays silent. A long outage therefore leaves few lines
  // in the log.
  for (int n = 1; n <= 61; ++n)
    if (guestFailureLogged(n)) logged << n;
  EXPECT_EQ(logged, (QList<int>{1, 5, 20, 40, 60}));
}

TEST(GuestRooms, TextsOfTheHostDownLineAndTheRemovalNotice) {
  // A QDateTime built without a zone is local time, so the clock times in the table are those of
  // the machine running the test, and the helper has to format in local time as well.
  auto at = [](int month, int day, int h, int m) {
    return QDateTime(QDate(2026, month, day), QTime(h, m)).toMSecsSinceEpoch();
  };
  // The calendar day decides the form, not the time that has passed. Two minutes across midnight
  // already bring the date in, while almost fourteen hours within one day show the time alone. The
  // last row lands on the same month and day a year later, so a comparison that left out the year
  // would wrongly give 07:03. A start of 0 means there is none and gives an empty text.
  const std::tuple<int64_t, int64_t, const char*> since[] = {
      {0, at(3, 2, 9, 0), ""},
      {at(3, 2, 10, 5), at(3, 2, 23, 59), "10:05"},
      {at(3, 1, 23, 59), at(3, 2, 0, 1), "03/01 23:59"},
      {at(3, 2, 7, 3), at(3, 2, 7, 3) + 365LL * 86400 * 1000, "03/02 07:03"},
  };
  for (const auto& [s, now, want] : since) EXPECT_EQ(hostDownSinceText(s, now), QString::fromUtf8(want)) << want;

  const std::tuple<const char*, const char*, const char*> labels[] = {
      {"desk", " kim@example.com ", "kim · device desk"},
      {"Kim", "kim@example.com", "kim"},
      {"", "kim@example.com", "kim"},
      {" desk ", "", "desk"},
      {"desk", "@example.com", "@example.com · device desk"},
      {"", "", ""},
  };
  for (const auto& [host, owner, want] : labels) {
    EXPECT_EQ(removalHostLabel(QString::fromUtf8(host), QStringLiteral("device "), QString::fromUtf8(owner)),
              QString::fromUtf8(want))
        << want;
  }

  // The notice may name another room only if the flag blank is off, there is a current thread, it
  // is a room, it is not in this set and its trimmed title is not empty. Each row after the first
  // breaks one of these conditions, so a failing row points at the condition that was lost.
  const QSet<QString> removed{QStringLiteral("r1")};
  struct Other {
    bool blank;
    std::optional<QString> current;
    bool room;
    const char* title;
    std::optional<QString> want;
  };
  const Other others[] = {
      {false, QStringLiteral("r2"), true, " Ops ", QStringLiteral("Ops")},
      {true, QStringLiteral("r2"), true, "Ops", std::nullopt},
      {false, QStringLiteral("r1"), true, "Ops", std::nullopt},
      {false, QStringLiteral("c1"), false, "Chat", std::nullopt},
      {false, std::nullopt, true, "Ops", std::nullopt},
      {false, QStringLiteral("r2"), true, "  ", std::nullopt},
  };
  for (const Other& o : others)
    EXPECT_EQ(removalOtherRoomTitle(o.blank, removed, o.current, o.room, QString::fromUtf8(o.title)), o.want);
}

TEST(GuestRooms, WhoTheHostJudgesRemovedFromARoom) {
  // The member entry has capitals and a trailing blank, and the second row below has a leading
  // blank and small letters. They match only if both sides are trimmed and compared without case.
  const std::set<int64_t> accounts{2};
  const QStringList members{QStringLiteral("Lee@Other.com ")};
  struct Case {
    bool bot;
    std::optional<int64_t> account;
    std::optional<QString> email;
    bool confirmed, removed;
  };
  // Confirmed and removed are not opposites. A bot, or a caller whose account is 0 or absent, is
  // neither, so a failure to identify somebody does not throw them out. Removal needs an
  // identified account that matches neither by number nor by address; account 3 without an address
  // meets that too.
  const Case cases[] = {
      {false, 2, std::nullopt, true, false},
      {false, 3, QStringLiteral(" lee@other.com"), true, false},
      {false, 3, QStringLiteral("park@other.com"), false, true},
      {false, 3, std::nullopt, false, true},
      {true, 3, QStringLiteral("park@other.com"), false, false},   // a bot of the room
      {false, 0, QStringLiteral("park@other.com"), false, false},  // unidentified
      {false, std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account.value_or(-1));
    EXPECT_EQ(planGuestRoomMemberConfirmed(c.account, c.email, accounts, members), c.confirmed);
    EXPECT_EQ(planGuestRoomRemoved(c.bot, c.account, c.email, accounts, members), c.removed);
  }
}

TEST(GuestRooms, ShellsComeFromTheBindingsAndBadBindingsAreDropped) {
  ChatFixture f;
  // Of the six entries two survive. An empty id, a host of 0, an id with a path that climbs and an
  // id that is an absolute path are dropped, so an id taken from this file cannot lead outside the
  // store. The fraction in 9002.7 is cut off, which gives 9002. The file is written before the
  // restart so that the new service reads it while binding.
  writeText(f.storeDir(1) + QStringLiteral("/guest_rooms.json"),
            R"([{"roomId":"1718000000001_0001","hostVid":9001,"hostName":"desk"},{"roomId":"","hostVid":9001},
                {"roomId":"1718000000002_0002","hostVid":0},{"roomId":"1718000000003_0003","hostVid":9002.7,"title":"Ops"},
                {"roomId":"../../victim","hostVid":9001},{"roomId":"/tmp/x","hostVid":9001}])");
  ChatService& s = f.restart();
  runTask(s.bindAccount(1));
  ASSERT_EQ(s.rooms().guestBindings().size(), 2u);
  const ChatThread* shell = s.store().find(QStringLiteral("1718000000001_0001"));
  ASSERT_TRUE(shell);
  // This binding has no title, so the shell gets the default one. The update time stays 0, since
  // the binding brings none.
  EXPECT_EQ(shell->title, QStringLiteral("게스트 방"));
  EXPECT_EQ(shell->updatedAt, 0);
  EXPECT_EQ(shell->guestHostVid, 9001);
  EXPECT_EQ(shell->guestHostName, QStringLiteral("desk"));
  EXPECT_EQ(s.store().find(QStringLiteral("1718000000003_0003"))->guestHostVid, 9002);
  EXPECT_TRUE(s.isGuestRoom(QStringLiteral("1718000000003_0003")));
  // Bindings read from the file are enough to start the poll; no room has to be opened first. None
  // of them counts as down yet.
  EXPECT_TRUE(s.rooms().guestPollRunning());
  EXPECT_FALSE(s.guestHostDownFor(QStringLiteral("1718000000001_0001")));
  EXPECT_EQ(s.deviceNameForVid(0), QString());
  EXPECT_THROW(runTask(s.attachGuestBot(QStringLiteral("nope"))), std::runtime_error);
}

// ---- the public host -------------------------------------------------------------------------------

TEST(MemberFolders, NamesFromEMailsAndTheirShape) {
  const std::tuple<const char*, const char*, bool> names[] = {
      {" kim@example.com ", "kim@example.com", true},
      {"a:b@example.com.", "a_b@example.com", true},
      {"kim@example.com. . ", "kim@example.com", true},
      {"x*y?\"<>|@ex.org", "x_y_____@ex.org", true},
      {"no-at.example.com", "no-at.example.com", false},
      {"two@@example.com", "two@@example.com", false},
      {"kim@localhost", "kim@localhost", false},
      {"kim@example.c.", "kim@example.c", true},
      {"kim lee@example.com", "kim lee@example.com", false},
      {"a/b@example.com", "a_b@example.com", true},
      {"tab\t@example.com", "tab_@example.com", true},
  };
  for (const auto& [mail, want, shape] : names) {
    SCOPED_TRACE(mail);
    // A name comes back even for a bad address, so it must not be used as a folder unchecked. The
    // path function has to refuse in exactly the rows where the shape test fails, which is why
    // both are compared with the same column.
    const QString n = MemberFolder::dirNameForEmail(QString::fromUtf8(mail));
    EXPECT_EQ(n, QString::fromUtf8(want));
    EXPECT_EQ(MemberFolder::isMemberDirName(n), shape);
    EXPECT_EQ(MemberFolder::pathFor(QStringLiteral("/srv/torvane/"), QString::fromUtf8(mail)).has_value(), shape);
  }
  // A 130-character address is cut to 120 characters, which no longer has the shape.
  const QString longMail = QString(118, QLatin1Char('a')) + QStringLiteral("@example.com");
  // The 118 letters leave room for two more characters, so the cut name ends in @e. Its domain has
  // no dot any more, and the long address gets no folder instead of sharing a shortened one with
  // another address.
  EXPECT_EQ(MemberFolder::dirNameForEmail(longMail).size(), 120);
  EXPECT_FALSE(MemberFolder::pathFor(QStringLiteral("/srv"), longMail));
  // A blank root gives no path even for a good address; a joined path would otherwise depend on
  // the working directory.
  EXPECT_FALSE(MemberFolder::pathFor(QStringLiteral("  "), QStringLiteral("kim@example.com")));
  const QString m = *MemberFolder::pathFor(QStringLiteral("/srv/torvane/"), QStringLiteral("kim@example.com"));
  EXPECT_EQ(m, QStringLiteral("/srv/torvane/kim@example.com"));
  // Slashes at the end of the member folder are dropped before the rest is joined, so two
  // spellings of one folder lead to the same chat directory.
  EXPECT_EQ(MemberFolder::chatDirFor(m + QStringLiteral("//")), m + QStringLiteral("/.torvane/chat"));
  EXPECT_EQ(MemberFolder::myAiAttachDirFor(m), m + QStringLiteral("/My AI/첨부"));
  EXPECT_EQ(MemberFolder::legacyAttachDirFor(m), m + QStringLiteral("/첨부"));
  EXPECT_EQ(MemberFolder::legacyCloudDirFor(m), m + QStringLiteral("/Cloud"));
}

TEST(MemberFolders, TheDefaultRootPrefersASecondVolume) {
  // The system drive is taken only when nothing else is left. Position in the list does not favour
  // the earlier entry: /mnt/b wins over /mnt/z, which comes first. Trailing slashes are ignored in
  // the comparison, so /home/ and /home are one drive and /srv is picked in the last row. An empty
  // list falls back to the system drive.
  const std::tuple<QStringList, const char*, const char*> picks[] = {
      {{"/", "/mnt/data"}, "/", "/mnt/data"},
      {{"/mnt/z", "/", "/mnt/b/"}, "/", "/mnt/b"},
      {{"/"}, "/", "/"},
      {{}, "/home", "/home"},
      {{"/home", "/srv"}, "/home/", "/srv"},
  };
  for (const auto& [drives, system, want] : picks) EXPECT_EQ(pickPublicHostDrive(drives, system), want) << want;

  // Two of the eight mounts may remain. The proc and tmpfs lines have no disk behind them, /mnt/ro
  // is read-only, and /run/netns shows a subdirectory of the device already mounted at the root.
  // The last line is device 8:17 a second time, so the earlier mount point is kept. The kernel
  // writes a blank in a mount point as \040, which has to be decoded before the path can be used.
  const QString info = QStringLiteral(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /proc rw - proc proc rw\n"
      "24 22 8:17 / /mnt/my\\040disk rw,noatime - ext4 /dev/sdb1 rw\n"
      "25 22 8:33 / /mnt/ro ro - ext4 /dev/sdc1 ro\n"
      "26 22 0:40 / /tmp rw - tmpfs tmpfs rw\n"
      "27 22 8:49 / /mnt/locked rw - xfs /dev/sdd1 rw\n"
      "28 22 8:1 /run/netns /run/netns rw - ext4 /dev/sda1 rw\n"
      "29 22 8:17 / /media/again rw - ext4 /dev/sdb1 rw\n");
  // The callback is the last filter, applied by mount point: /mnt/locked is mounted read-write and
  // is still left out because the callback rejects it.
  EXPECT_EQ(fixedDrivesFromMountinfo(info, [](const QString& mp) { return mp != QLatin1String("/mnt/locked"); }),
            (QStringList{"/", "/mnt/my disk"}));
  // The longest drive that holds the path wins, compared by whole path segments. /ho is a textual
  // prefix of /home/kim but not a parent of it.
  EXPECT_EQ(driveHolding(QStringLiteral("/home/kim"), {"/", "/home", "/ho"}), QStringLiteral("/home"));

  QTemporaryDir support;
  // Each call builds a new object over the same support directory. What an earlier object saved
  // can then reach a later one only through the file.
  auto prefs = [&](QStringList drives) {
    HostDrives d;
    d.fixedDrives = [drives] { return drives; };
    d.systemDrive = [] { return QStringLiteral("/"); };
    d.home = [] { return QStringLiteral("/home/kim"); };
    return PublicHostRootPrefs([&] { return std::optional<QString>(support.path()); }, d);
  };
  // With nothing but the system drive the folder goes under the home directory and not to /torvane
  // at the top of the drive.
  EXPECT_EQ(prefs({"/"}).current(), QStringLiteral("/home/kim/torvane"));
  PublicHostRootPrefs p = prefs({"/", "/mnt/data"});
  EXPECT_EQ(p.current(), QStringLiteral("/mnt/data/torvane"));
  p.save(QStringLiteral(" /srv/members "));
  EXPECT_EQ(readText(support.path() + QStringLiteral("/public_host_root.json")), R"({"root":"/srv/members"})");
  // A saved root beats the drives: the same drive list gave the home directory before the save.
  EXPECT_EQ(prefs({"/"}).current(), QStringLiteral("/srv/members"));
  // Saving blanks withdraws the choice, after which the drives decide again. A stored blank would
  // otherwise leave the host with no usable root.
  p.save(QStringLiteral("  "));
  EXPECT_EQ(prefs({"/", "/mnt/data"}).current(), QStringLiteral("/mnt/data/torvane"));
}

// A host with member folders under a temporary root, its share side and its grants.
struct PublicHostRig : ChatFixture, RoomShareSide {
  FakeRoomCoord coord;
  QString root;
  // Bases are built in the order they are declared, so the support directory of ChatFixture exists
  // when it is handed to RoomShareSide. Swapping the two bases would pass on a directory that is
  // not there yet.
  PublicHostRig() : RoomShareSide(support.path()) {
    root = path(QStringLiteral("members"));
    FakeChatEnv e = env();
    plug(e, coord, vid, 1);
    // The callback reads root through this on each call, so a test may change the field later, and
    // the rig has to stay where it was built.
    e.files->publicHostRoot = [this] { return std::optional<QString>(root); };
    coord.emails[2] = QStringLiteral("lee@other.com");
    coord.deviceOf[2] = 9001;
    // Account 2 gets its address, its device and a grant with capability 8 before the service is
    // built and bound. Setting them after the bind would leave its first steps without a member to
    // work on.
    coord.grants.push_back({vid, 2, 8, QString()});
    svc = std::make_unique<ChatService>(e);
    runTask(svc->bindAccount(1));
  }
  PublicHost& ph() { return svc->publicHostSide(); }
  QString member() const { return root + QStringLiteral("/lee@other.com"); }
};

TEST(PublicHost, AMemberFolderIsSharedWithTheMemberAloneAndTheOwnersWithNobody) {
  PublicHostRig rig;
  // The owner's own folder came with the load, shared with an empty list.
  const QString mine = rig.root + QStringLiteral("/kim@example.com");
  // The bind returns before the owner's folder is complete, so the test keeps the event loop going
  // until the directory appears and looks at the shares after that.
  ASSERT_TRUE(waitWithEvents([&] { return QFileInfo(mine + QStringLiteral("/My AI")).isDir(); }, 5s));
  ASSERT_EQ(rig.shares.size(), 1u);
  EXPECT_EQ(rig.shares[0].origin, QStringLiteral("user"));
  // An empty list for a share that exists opens it to no other account; the folder belongs to the
  // owner alone.
  EXPECT_TRUE(rig.acl->allowed(QStringLiteral("kim@example.com")).empty());

  // A legacy attachment folder moves into "My AI" and the thread files follow it.
  writeText(rig.member() + QStringLiteral("/첨부/a.png"), "png");
  const QString threadFile = MemberFolder::chatDirFor(rig.member()) + QStringLiteral("/chat_threads/t.json");
  // The thread file holds the attachment's old absolute path. Moving the picture without rewriting
  // this text would leave the message pointing at nothing, so the two have to change together.
  writeText(threadFile, QByteArray("{\"a\":\"") + rig.member().toUtf8() + "/첨부/a.png\"}");
  QDir().mkpath(rig.member() + QStringLiteral("/Cloud"));
  // One call does the whole preparation: it trims the address, makes the folder and its private
  // directory, opens the share to the account, moves the old attachments and deletes the empty
  // Cloud folder. The checks below take these results one by one.
  const auto folder = runTask(rig.svc->ensureMemberFolder(2, QStringLiteral(" lee@other.com ")));
  ASSERT_EQ(folder, rig.member());
  EXPECT_TRUE(QFileInfo(MemberFolder::privateDirFor(*folder)).isDir());
  EXPECT_EQ(rig.acl->allowed(QStringLiteral("lee@other.com")).sorted(), (std::vector<int64_t>{2, 4294967295}));
  EXPECT_GE(rig.pushes, 1);
  EXPECT_TRUE(QFile::exists(rig.member() + QStringLiteral("/My AI/첨부/a.png")));
  EXPECT_FALSE(QFileInfo::exists(rig.member() + QStringLiteral("/첨부")));
  EXPECT_TRUE(readText(threadFile).contains("/My AI/첨부/a.png"));
  EXPECT_FALSE(QFileInfo::exists(rig.member() + QStringLiteral("/Cloud")));
  EXPECT_EQ(rig.logs.filter(QStringLiteral("R10 ⑧ empty legacy cloud folder deleted: ")).size(), 1);
  // No folder for account 0 or an address without the shape.
  EXPECT_FALSE(runTask(rig.svc->ensureMemberFolder(0, QStringLiteral("lee@other.com"))));
  EXPECT_FALSE(runTask(rig.svc->ensureMemberFolder(3, QStringLiteral("nobody"))));

  // With the member's store open, a legacy folder that appears again waits for a later run.
  ChatService* g = runTask(rig.ph().guestStore(2, false, QStringLiteral("lee@other.com"), rig.member()));
  ASSERT_TRUE(g);
  writeText(rig.member() + QStringLiteral("/첨부/b.png"), "png");
  // The target directory is removed first, so that an existing target cannot be the reason why
  // nothing moves. Only the open store is left to explain the delay, and the log line confirms it.
  QDir(rig.member() + QStringLiteral("/My AI/첨부")).removeRecursively();
  runTask(rig.ph().migrateLegacyAttachDir(rig.member(), 2));
  EXPECT_TRUE(QFile::exists(rig.member() + QStringLiteral("/첨부/b.png")));
  EXPECT_EQ(rig.logs.filter(QStringLiteral("R10 ⑧ legacy attachments move deferred, store open: ")).size(), 1);
}

TEST(GuestStores, StoresLiveInMemberFoldersAndTheirAiOnlyInsideThem) {
  PublicHostRig rig;
  // An older guest store in the support folder moves into the member folder.
  writeText(rig.storeDir(2) + QStringLiteral("/chat_threads/1700000000000_abcd.json"),
            R"({"id":"1700000000000_abcd","title":"old","updatedAt":1,"messages":[]})");
  ASSERT_TRUE(runTask(rig.svc->ensureMemberFolder(2, QStringLiteral("lee@other.com"))));
  // The member folder has to exist before this call, which takes its path. The address is given
  // with a leading blank, and the store must report it trimmed.
  ChatService* g = runTask(rig.ph().guestStore(2, true, QStringLiteral(" lee@other.com"), rig.member()));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->guestMode());
  EXPECT_EQ(g->store().dir(), MemberFolder::chatDirFor(rig.member()));
  EXPECT_TRUE(g->store().find(QStringLiteral("1700000000000_abcd"))) << rig.logs.join('\n').toStdString();
  EXPECT_TRUE(QFileInfo(rig.storeDir(2) + QStringLiteral(".moved")).isDir());
  EXPECT_EQ(g->selfEmail(), QStringLiteral("lee@other.com"));
  EXPECT_TRUE(g->store().settings().publicHostAllowExec);
  // The same account and folder give the same store.
  EXPECT_EQ(runTask(rig.ph().guestStore(2, false, QStringLiteral("lee@other.com"), rig.member())), g);
  EXPECT_FALSE(g->store().settings().publicHostAllowExec);

  // A room made in the store gets its folder in the member folder.
  const QString made = runTask(g->host().createThreadReturningId({}, 9001, {}, std::nullopt, true,
                                                                 QStringLiteral("Ops")));
  const ChatThread* room = g->store().find(made);
  ASSERT_TRUE(room && room->folder);
  // The slash belongs to the prefix. Without it a sibling folder whose name merely begins like the
  // member's would pass too.
  EXPECT_TRUE(room->folder->startsWith(rig.member() + QLatin1Char('/')));
  EXPECT_EQ(room->owner, QStringLiteral("lee@other.com"));

  // Guard roots: shares open to the account or to all, the member folder, and room folders
  // inside it; a room that names a folder elsewhere (imported or restored) adds nothing.
  const QString open = rig.path(QStringLiteral("open")), all = rig.path(QStringLiteral("all")),
                closed = rig.path(QStringLiteral("closed"));
  // The three folders are put straight into the list of shares and differ only in whom the lists
  // below open them to.
  for (const QString& f : {open, all, closed}) {
    ShareFolder s;
    s.path = f;
    rig.shares.push_back(s);
  }
  // Account 0 in a list opens the share to everybody, so all becomes a root for account 2 although
  // that account is not named. The folder closed lists account 3 alone and must stay out.
  for (const auto& [share, account] : {std::pair{"open", 2}, {"all", 0}, {"closed", 3}}) {
    AccountSet set;
    set.insert(account);
    runTask(rig.acl->setAllowed(QString::fromLatin1(share), set));
  }
  // Two of these paths begin with the text of the member folder: one climbs out with two dots, the
  // other is a sibling with a longer name. A plain prefix test would let both in.
  const QStringList foreign = {rig.path(QStringLiteral("secret")), rig.member() + QStringLiteral("/../other@x.com"),
                               rig.member() + QStringLiteral("-evil")};
  QDir().mkpath(rig.member() + QStringLiteral("/link-parent"));
  // The link lies inside the member folder by name but leads outside it, so only a check on the
  // resolved path can refuse it.
  QFile::link(rig.path(QStringLiteral("secret")), rig.member() + QStringLiteral("/link-out"));
  QDir().mkpath(rig.path(QStringLiteral("secret")));
  int n = 0;
  for (const QString& f : foreign + QStringList{rig.member() + QStringLiteral("/link-out")}) {
    // The counter gives each thread its own id, from 1700000000001_0000 to 1700000000001_0003.
    // With one shared id the rooms would not be four separate cases.
    auto t = std::make_unique<ChatThread>(QStringLiteral("1700000000001_%1").arg(n++, 4, 16, QLatin1Char('0')),
                                          QStringLiteral("imported"), 1, std::vector<ChatMessage>{});
    t->isRoom = true;
    t->folder = f;
    g->store().addThread(std::move(t));
  }
  // The order of the roots carries no meaning, so both sides are compared as sets. The set also
  // proves the absence of the four foreign folders, since one extra root would break the equality.
  const QStringList roots = g->publicHostSide().refreshGuardRoots();
  EXPECT_EQ(QSet<QString>(roots.begin(), roots.end()), (QSet<QString>{open, all, rig.member(), *room->folder}));
  EXPECT_EQ(g->publicHostSide().guestMyAiDir(), MemberFolder::myAiDirFor(rig.member()));
  EXPECT_TRUE(rig.svc->publicHostSide().refreshGuardRoots().isEmpty());  // the owning store has none

  // Room lookup across member folders: a path in the id looks up nothing.
  EXPECT_EQ(runTask(rig.svc->guestStoreHoldingRoom(made)), g);
  EXPECT_EQ(runTask(rig.svc->guestStoreHoldingRoom(QStringLiteral("../lee@other.com/x"))), nullptr);
  EXPECT_EQ(runTask(rig.svc->guestStoreHoldingRoom(QString())), nullptr);
}

// ---- the member folder mount ---------------------------------------------------------------------

TEST(MemberMount, TextsOfTheMountAndTheHostsAnswer) {
  // Windows does not accept colons in the host part of such a path. An IPv6 address therefore
  // loses its brackets, has its colons turned into dashes, its percent sign into s, and gets the
  // suffix ipv6-literal.net. An IPv4 address stays as it is. The port follows the host after an at
  // sign, and blanks around host and share are cut.
  const std::tuple<const char*, const char*, const char*> uncs[] = {
      {"[fd2f:9c0a:71e4:0:0:0:1b:59]", " M1 ", R"(\\fd2f-9c0a-71e4-0-0-0-1b-59.ipv6-literal.net@9800\M1)"},
      {"fe80::1%eth0", "s", R"(\\fe80--1seth0.ipv6-literal.net@9800\s)"},
      {" 100.64.1.2 ", "lee@other.com", R"(\\100.64.1.2@9800\lee@other.com)"},
  };
  for (const auto& [host, share, want] : uncs)
    EXPECT_EQ(windowsDavUnc(QString::fromUtf8(host), QString::fromUtf8(share)), QString::fromUtf8(want)) << want;
  // A drive is one letter directly before a colon and a word of its own, which is why ZZ: does not
  // count. The letter is raised to upper case. Success without a letter in the output gives no
  // drive.
  const std::tuple<const char*, std::optional<QString>> drives[] = {
      {"Drive Z: is now connected to \\\\h@9800\\s.\r\n", QStringLiteral("Z:")},
      {"z:\tok", QStringLiteral("Z:")},
      {"The command completed successfully.", std::nullopt},
      {"ZZ: no", std::nullopt},
  };
  for (const auto& [out, want] : drives) EXPECT_EQ(windowsMountDrive(QString::fromUtf8(out)), want) << out;
  // An IPv6 host gets brackets, without which the port could not be told from the address. The
  // share name is encoded as one segment, so the at sign becomes %40.
  EXPECT_EQ(hostMemberDavUrl(QStringLiteral("fd2f::1"), QStringLiteral("a b@x.com")),
            QStringLiteral("http://[fd2f::1]:9800/a%20b%40x.com/"));
  EXPECT_EQ(hostMemberDavUrl(QStringLiteral("100.64.1.2"), QStringLiteral("s")),
            QStringLiteral("http://100.64.1.2:9800/s/"));
  // The share is required and a blank one counts as missing, while a missing path is tolerated and
  // becomes an empty text.
  EXPECT_FALSE(HostMemberDirInfo::fromJson(json::parse(R"({"path":"/x"})")));
  EXPECT_FALSE(HostMemberDirInfo::fromJson(json::parse(R"({"share":"  ","path":"/x"})")));
  EXPECT_EQ(HostMemberDirInfo::fromJson(json::parse(R"({"share":" s "})"))->toJson().dump(),
            R"({"share":"s","path":""})");
}

TEST(MemberMount, AFailedMountIsNotRepeatedUntilAReset) {
  QTemporaryDir dir;
  auto fake = std::make_shared<FakeMounter>();
  fake->base = dir.path();
  fake->failure = QStringLiteral("refused");
  HostMemberMount m(fake);
  QStringList logs;
  m.setLog([&](QString l) { logs << l; });
  const HostMemberDirInfo info{QStringLiteral("lee@other.com"), QStringLiteral("/srv/lee@other.com")};
  EXPECT_FALSE(runTask(m.ensure(QStringLiteral("fd2f::1"), info)));
  EXPECT_EQ(m.lastError, QStringLiteral("rclone mount: refused"));
  EXPECT_EQ(logs, QStringList{QStringLiteral("§6bz-121 host member folder mount failed: "
                                             "http://[fd2f::1]:9800/lee%40other.com/ (rclone mount: refused)")});
  // The mounter would succeed from here on, but the earlier attempt is remembered and the second
  // call ends without asking it. The count of one mount call proves that the refusal came from
  // memory.
  fake->failure.reset();
  EXPECT_FALSE(runTask(m.ensure(QStringLiteral("fd2f::1"), info)));
  EXPECT_EQ(fake->mountCalls, 1);
  // The share is not in the mounted root: the folder is not readable.
  m.reset();
  // After the reset the mount itself goes through. The call still fails because the share's folder
  // is not visible below the mount point, so a successful mount alone is not taken as a usable
  // folder.
  EXPECT_FALSE(runTask(m.ensure(QStringLiteral("fd2f::1"), info)));
  EXPECT_EQ(m.lastError,
            QStringLiteral("mounted path is not readable: ") + dir.path() + QStringLiteral("/lee@other.com"));
  QDir().mkpath(dir.path() + QStringLiteral("/lee@other.com"));
  // A folder that could not be read counts as an attempt as well, so making the directory is not
  // enough and a second reset is needed.
  m.reset();
  EXPECT_EQ(runTask(m.ensure(QStringLiteral("[fd2f::1]"), info)), dir.path() + QStringLiteral("/lee@other.com"));
  // Two mounts were recorded although the mounter was asked three times, because the first call
  // was refused. The host reaches it without brackets even when the caller passes them.
  ASSERT_EQ(fake->mounted.size(), 2u);
  EXPECT_EQ(fake->mounted.back().host.toStdString(), "fd2f::1");
  // Mounted and there: no new mount.
  EXPECT_TRUE(runTask(m.ensure(QStringLiteral("[fd2f::1]"), info)));
  EXPECT_EQ(fake->mountCalls, 3);
  // Marking the host unreachable forgets the path but sets the attempted flag, so the next ensure
  // does not run straight into another mount. A reset is needed to try again.
  m.markUnreachable(QStringLiteral("gone"));
  EXPECT_TRUE(m.attempted);
  EXPECT_FALSE(m.mountedPath);
}

// ---- the guest room output push ------------------------------------------------------------------

TEST(RoomPush, WhereAStageFileLandsInTheShare) {
  const QString stage = QStringLiteral("/home/kim/stage");
  // Leading segments that repeat the share are dropped: those ending in -share, even several in a
  // row, and the share's own name. The last segment is kept whatever its name, so a file called
  // notes-share still has a name at the target. Backslashes and doubled slashes count as one
  // separator. A dot at the start of any segment, not only the first, holds the file back.
  const std::tuple<const char*, std::vector<const char*>, bool> cases[] = {
      {"/home/kim/stage/Team-share/sub/a.txt", {"sub", "a.txt"}, false},
      {"/home/kim/stage/Team/sub/a.txt", {"sub", "a.txt"}, false},  // the share's own name
      {"/home/kim/stage/old-share/x-share/b.txt", {"b.txt"}, false},
      {"/home/kim/stage/notes-share", {"notes-share"}, false},  // one segment stays
      {"/home/kim/stage/Team-share", {"Team-share"}, false},
      {"/home/kim/stage//deep\\c.txt", {"deep", "c.txt"}, false},
      {"/home/kim/stage/.talk/job.md", {}, true},
      {"/home/kim/stage/.git/HEAD", {}, true},
      {"/home/kim/stage/sub/.env", {}, true},
      {"/home/kim/stage", {}, true},
      {"/home/kim/other/a.txt", {}, true},
  };
  for (const auto& [file, want, skipped] : cases) {
    SCOPED_TRACE(file);
    const QStringList rel = relSegments(stage, QString::fromUtf8(file));
    // An empty result means that the file is the stage itself or lies outside it. The hidden test
    // runs over the raw segments, before shareSegments drops any of them.
    const bool skip = rel.isEmpty() || std::any_of(rel.begin(), rel.end(), skipSegment);
    EXPECT_EQ(skip, skipped);
    if (skip) continue;
    QStringList w;
    for (const char* x : want) w << QString::fromUtf8(x);
    EXPECT_EQ(shareSegments(rel, QStringLiteral("Team")), w);
  }
  // Segments are encoded one by one. The number sign in c#d would otherwise start a fragment and
  // cut the name short, while the slashes between segments have to stay as they are.
  EXPECT_EQ(roomShareUri(QStringLiteral("fd2f::1"), QStringLiteral("Team share"), {"a b", "c#d"}),
            QStringLiteral("http://[fd2f::1]:9800/Team%20share/a%20b/c%23d"));
  EXPECT_EQ((RoomPushResult{1, 2, std::nullopt}).text(), QStringLiteral("pushed=1 left=2"));
  EXPECT_EQ((RoomPushResult{0, 1, QStringLiteral("timeout")}).text(), QStringLiteral("pushed=0 left=1 err=timeout"));
}

// A share server on loopback: MKCOL and PUT recorded, PUT refused while read-only.
struct DavStub {
  QTcpServer server;
  // The stub does not own its connections; it needs them only to abort those still open at the
  // end.
  std::vector<std::weak_ptr<HostConnection>> conns;
  QStringList calls;
  std::map<QString, QByteArray> files;
  bool readOnly = false;
  DavStub() {
    // No port is given, so the system picks a free one, which the test reads back through
    // serverPort.
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        // Sockets from nextPendingConnection are children of the server and would be deleted
        // together with it. Detaching them leaves their lifetime to the connection object.
        s->setParent(nullptr);
        conns.push_back(HostConnection::serve(s, [this](HostRequest req) -> QCoro::Task<HostReply> {
          // The request is recorded before it is answered, so refused uploads appear in the list
          // as well.
          calls << req.method + QLatin1Char(' ') + req.path;
          if (req.method == QLatin1String("PUT")) {
            if (readOnly) co_return HostReply::text(403, QStringLiteral("read-only"));
            files[req.path] = req.body;
            co_return HostReply::text(201, QString());
          }
          co_return HostReply::text(201, QString());
        }));
      }
    });
  }
  // The handlers write into members of the stub. Aborting the connections that are still alive
  // keeps a late request from reaching a stub that is gone.
  ~DavStub() {
    for (auto& w : conns)
      if (auto c = w.lock()) c->abort();
  }
};

TEST(RoomPush, StageFilesMoveToTheShareAndARefusedOneStays) {
  QTemporaryDir dir;
  const QString stage = dir.path() + QStringLiteral("/stage");
  // Two files can move and two are hidden. The first lies under a folder named like the share and
  // the second under a plain sub folder, so both end up in the same sub at the target.
  writeText(stage + QStringLiteral("/Team-share/sub/report.md"), "report");
  writeText(stage + QStringLiteral("/sub/more.txt"), "more");
  writeText(stage + QStringLiteral("/.talk/job.md"), "job");
  writeText(stage + QStringLiteral("/.hidden"), "h");
  DavStub dav;
  const quint16 port = dav.server.serverPort();
  // Read-only: nothing moves, the refusals are counted without an error.
  dav.readOnly = true;
  // A refusal by the server is an answer, so the two files count as left and the error stays
  // empty. The error is kept for a host that cannot be reached, as the end of this test shows.
  RoomPushResult r = runTask(pushRoomOutputs(QStringLiteral("127.0.0.1"), stage, QStringLiteral("Team-share"), port));
  EXPECT_EQ(r, (RoomPushResult{0, 2, std::nullopt}));
  EXPECT_TRUE(QFile::exists(stage + QStringLiteral("/sub/more.txt")));
  // Writable: both land at the share's root level, one MKCOL for "sub", and the stage empties.
  dav.readOnly = false;
  dav.calls.clear();
  r = runTask(pushRoomOutputs(QStringLiteral("127.0.0.1"), stage, QStringLiteral("Team-share"), port));
  EXPECT_EQ(r, (RoomPushResult{2, 0, std::nullopt}));
  EXPECT_EQ(dav.calls.filter(QStringLiteral("MKCOL")), QStringList{QStringLiteral("MKCOL /Team-share/sub")});
  EXPECT_EQ(dav.files[QStringLiteral("/Team-share/sub/report.md")], QByteArray("report"));
  EXPECT_EQ(dav.files[QStringLiteral("/Team-share/sub/more.txt")], QByteArray("more"));
  // Folders emptied by the move are deleted along with their parents up to the stage. The stage
  // itself stays, and so does the hidden job file.
  EXPECT_FALSE(QFileInfo::exists(stage + QStringLiteral("/Team-share")));
  EXPECT_FALSE(QFileInfo::exists(stage + QStringLiteral("/sub")));
  EXPECT_TRUE(QFile::exists(stage + QStringLiteral("/.talk/job.md")));
  EXPECT_TRUE(QFileInfo(stage).isDir());
  // Nothing to do: nothing asked. An unreachable host leaves the file with the error.
  dav.calls.clear();
  // The result equals a default one, with 0 pushed and 0 left, although two hidden files still lie
  // in the stage. Hidden files are not counted as left.
  EXPECT_EQ(runTask(pushRoomOutputs(QStringLiteral("127.0.0.1"), stage, QStringLiteral("Team-share"), port)),
            RoomPushResult{});
  EXPECT_TRUE(dav.calls.isEmpty());
  writeText(stage + QStringLiteral("/late.txt"), "late");
  dav.server.close();
  r = runTask(pushRoomOutputs(QStringLiteral("127.0.0.1"), stage, QStringLiteral("Team-share"), port));
  EXPECT_EQ(r.left, 1);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(QFile::exists(stage + QStringLiteral("/late.txt")));
}

// ---- mentions ---------------------------------------------------------------------------------

struct MentionCase {
  const char* text;
  std::vector<const char*> keys;  // scanMentions, in order
  int ranges;                     // MentionPaint.ranges, every mention counted
};

TEST(RoomMentions, LongestLabelFirstAndSeparatorsAroundIt) {
  // Kim comes before Kim Lee and is a prefix of it. A scan that took the first fitting entry would
  // read @Kim Lee as a mention of Kim, so the length of the label has to decide and not the place
  // in the roster.
  const std::vector<MentionTarget> roster = {{false, QStringLiteral("Kim"), QStringLiteral("p:kim@a.com"), {}},
                                             {false, QStringLiteral("Kim Lee"), QStringLiteral("p:kl@a.com"), {}},
                                             {true, QStringLiteral("desk"), QStringLiteral("b:5"),
                                              QStringLiteral("mine")}};
  // A letter directly before the at sign or after the label spoils the mention, as x@Kim and @Kimx
  // show. Quotes around it are accepted, and a comma, full stop or exclamation mark may follow,
  // but the form in round brackets does not count. A target named twice gives its key once, in the
  // order of first appearance.
  const MentionCase cases[] = {
      {"@Kim Lee, hi", {"p:kl@a.com"}, 1},
      {"@Kimx", {}, 0},
      {"x@Kim", {}, 0},
      {"@Kim, @Kim", {"p:kim@a.com"}, 2},
      {"(@Kim)", {}, 0},
      {"ask @desk!", {"b:5"}, 1},
      {"@Kim Lee", {"p:kl@a.com"}, 1},
      {"\"@Kim\" and @Kim Lee.", {"p:kim@a.com", "p:kl@a.com"}, 2},
      {"", {}, 0},
  };
  ChatThread room;
  room.isRoom = true;
  for (const MentionCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto hit = mentions::scanMentions(QString::fromUtf8(c.text), roster);
    QStringList keys;
    for (const auto& t : hit) keys << t.key;
    QStringList want;
    for (const char* k : c.keys) want << QString::fromUtf8(k);
    EXPECT_EQ(keys, want);
    // The desk is the only bot in the roster, so the shortcut has to agree with the full scan: it
    // is true exactly when the key b:5 was found.
    EXPECT_EQ(mentions::mentionsAnyBot(QString::fromUtf8(c.text), roster), want.contains(QStringLiteral("b:5")));
  }
  // The painter walks the same way over the room on screen.
  room.members = {QStringLiteral("kim@a.com"), QStringLiteral("lee@b.com")};
  // The painter keeps its roster between calls and returns whether it changed. The same room,
  // address and device a second time give false, which lets a caller skip needless repainting.
  EXPECT_TRUE(MentionPaint::setRoom(&room, QStringLiteral("kim@a.com"), 1));
  EXPECT_FALSE(MentionPaint::setRoom(&room, QStringLiteral("kim@a.com"), 1)) << "the same roster again";
  // Each range holds the start, the end just past the last character, and 1 if the mention means
  // the user. In this text @kim covers 0 to 4 and @lee 5 to 9, the latter with 0.
  const auto r = MentionPaint::ranges(QStringLiteral("@kim @lee @kim"));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (std::array<int, 3>{0, 4, 1}));
  EXPECT_EQ(r[1], (std::array<int, 3>{5, 9, 0}));
  // Clearing the room empties the stored roster, so a later test does not find mentions of this
  // one.
  EXPECT_TRUE(MentionPaint::setRoom(nullptr, std::nullopt, std::nullopt));
  EXPECT_TRUE(MentionPaint::ranges(QStringLiteral("@kim")).empty());
}

TEST(RoomMentions, RosterTagsAndUnreadMentionOfTheUser) {
  ChatThread room;
  room.isRoom = true;
  room.members = {QStringLiteral("kim@a.com"), QStringLiteral("lee@b.com")};
  // Each bot takes another way to its tag. The first belongs to the user although the address is
  // written in capitals, and its blank name is replaced by device-5. The second is owned by
  // somebody else but has the number passed as this device. The third has no owner and is another
  // device, which leaves relay.
  room.bots = {RoomBot{5, QStringLiteral("KIM@a.com"), QStringLiteral("  "), QStringLiteral("mine")},
               RoomBot{6, QStringLiteral("x@y.com"), QStringLiteral("pc"), QStringLiteral("borrow")},
               RoomBot{7, QString(), QStringLiteral("nas"), QStringLiteral("borrow")}};
  // The result lists the two members first and then the three bots, five in all. The user's
  // address matches despite its capitals.
  const auto t = mentions::roomMentionTargets(room, QStringLiteral("Kim@A.com"), 6);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].label, QStringLiteral("kim"));
  EXPECT_EQ(t[0].tag, QStringLiteral("me"));
  EXPECT_EQ(t[1].tag, QString());
  EXPECT_EQ(t[2].label, QStringLiteral("device-5"));
  EXPECT_EQ(t[2].tag, QStringLiteral("mine"));  // owned by the user
  EXPECT_EQ(t[3].tag, QStringLiteral("mine"));  // this device
  EXPECT_EQ(t[4].tag, QStringLiteral("relay"));
  EXPECT_TRUE(mentions::roomMentionTargets(ChatThread(), std::nullopt, std::nullopt).empty());

  room.messages = {ChatMessage(ChatRole::user, QStringLiteral("hi @kim"), 1),
                   ChatMessage(ChatRole::assistant, QStringLiteral("ok"), 2),
                   ChatMessage(ChatRole::system, QStringLiteral("@kim joined"), 3)};
  // Messages are counted as seen from the start of the list. One seen message leaves ok and the
  // system line unread. The system line names @kim, but such lines do not count as mentions, so
  // the answer is no.
  room.seenCount = 1;  // the mention is read, "ok" is not
  EXPECT_FALSE(mentions::unreadMentionsMe(room, QStringLiteral("kim@a.com")));
  // With nothing seen, the user message hi @kim is unread and the answer turns to yes for Kim,
  // though not for Lee or without an address.
  room.seenCount = 0;
  EXPECT_TRUE(mentions::unreadMentionsMe(room, QStringLiteral("kim@a.com")));
  EXPECT_FALSE(mentions::unreadMentionsMe(room, QStringLiteral("lee@b.com")));
  EXPECT_FALSE(mentions::unreadMentionsMe(room, std::nullopt));
}

// ---- share references ---------------------------------------------------------------------------

struct RefCase {
  const char* text;
  bool parses;
  const char* share;
  const char* path;
};

TEST(ShareRef, ParsesOnlyWhatNamesAFileInsideItsShare) {
  // The checks have to work on the decoded text: %2E%2E, an encoded slash and an encoded backslash
  // are refused just like a plain climb. Device 0, a device that is not a number, an empty share
  // and a reference without a path fail as well. A doubled slash inside the path is folded into
  // one, and a broken escape such as %ZZ is kept as written instead of failing the whole
  // reference.
  const RefCase cases[] = {
      {"vezivodu://0/docs/a.txt", false, "", ""},
      {"vezivodu://12/docs", false, "", ""},
      {"vezivodu://12//a.txt", false, "", ""},
      {"vezivodu://12/my%20docs//sub/a%20b.txt", true, "my docs", "sub/a b.txt"},
      {"vezivodu://x/docs/a.txt", false, "", ""},
      {"pelshare://12/docs/a.txt", false, "", ""},
      {"vezivodu://12/docs/..%2F..%2Fetc%2Fpasswd", false, "", ""},
      {"vezivodu://12/docs/%2E%2E/secret", false, "", ""},
      {"vezivodu://12/docs/../secret", false, "", ""},
      {"vezivodu://12/docs/./a.txt", false, "", ""},
      {"vezivodu://12/docs/a%5Cb.txt", false, "", ""},
      {"vezivodu://12/%2E%2E/x.txt", false, "", ""},
      {"vezivodu://12/docs/a%ZZ.txt", true, "docs", "a%ZZ.txt"},
      {"vezivodu://12/docs/%ED%95%9C.txt", true, "docs", "한.txt"},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = ShareRef::parse(QString::fromUtf8(c.text));
    ASSERT_EQ(r.has_value(), c.parses);
    if (!r) continue;
    // The rows that parse all name device 12, so one expected number is enough.
    EXPECT_EQ(r->vid, 12);
    EXPECT_EQ(r->share, QString::fromUtf8(c.share));
    EXPECT_EQ(r->path, QString::fromUtf8(c.path));
  }
  const ShareRef ref{12, QStringLiteral("my docs"), QStringLiteral("sub/a b.txt")};
  EXPECT_EQ(ref.uri(), QStringLiteral("vezivodu://12/my%20docs/sub/a%20b.txt"));
  // Writing a reference out and reading it back must give the same value, or an attachment stored
  // in a message would point elsewhere after a reload.
  EXPECT_EQ(ShareRef::parse(ref.uri()), ref);
  EXPECT_EQ(ref.name(), QStringLiteral("a b.txt"));
  // The device number goes into the address as hexadecimal, so 12 appears as c in the last group.
  EXPECT_EQ(ref.httpUrl(), QStringLiteral("http://[fd2f:9c0a:71e4:0:0:0:0:c]:9800/my%20docs/sub/a%20b.txt"));
  EXPECT_TRUE(ShareRef::isRef(ref.uri()));
}

TEST(ShareRef, LocalPathsOnlyUnderThisDevicesOwnShares) {
  QTemporaryDir tmp;
  const QString root = tmp.path() + QStringLiteral("/Share");
  QDir().mkpath(root + QStringLiteral("/Sub"));
  writeText(root + QStringLiteral("/Sub/x.txt"), "x");
  QFile::link(QStringLiteral("/etc"), root + QStringLiteral("/out"));
  ShareFolder own;
  own.path = root;
  // The received folder has the same share name as the device's own and stands before it in the
  // list. A lookup by name alone would stop at it, so received shares have to be passed over.
  ShareFolder recv;
  recv.path = tmp.path() + QStringLiteral("/Recv");
  recv.received = true;
  recv.rawName = QStringLiteral("Share");
  const std::vector<ShareFolder> shares = {recv, own};

  EXPECT_FALSE(shareRefForLocalPath(shares, 12, root + QStringLiteral("/../x.txt")));
  EXPECT_FALSE(shareRefForLocalPath(shares, 12, tmp.path() + QStringLiteral("/SHARE/Sub/x.txt")));  // case counts
  EXPECT_FALSE(shareRefForLocalPath(shares, 12, recv.path + QStringLiteral("/a.txt")));
  // Without a device number no reference can be built, since the parser refuses 0 as well.
  EXPECT_FALSE(shareRefForLocalPath(shares, 0, root + QStringLiteral("/Sub/x.txt")));
  const auto ref = shareRefForLocalPath(shares, 12, root + QStringLiteral("/Sub/x.txt"));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->share, QStringLiteral("Share"));
  EXPECT_EQ(ref->path, QStringLiteral("Sub/x.txt"));

  EXPECT_EQ(localPathForShareRef(shares, 12, *ref), root + QStringLiteral("/Sub/x.txt"));
  // The reference names device 12. Asked as device 13, the same share and path must not resolve to
  // a local file.
  EXPECT_FALSE(localPathForShareRef(shares, 13, *ref));
  // A link inside the share that leads out of it, and a path built around the parser.
  EXPECT_FALSE(localPathForShareRef(shares, 12, ShareRef{12, QStringLiteral("Share"), QStringLiteral("out/passwd")}));
  // This reference is built directly, so the parser's checks never ran on it. The function that
  // turns it into a local path has to test for climbing and for links by itself.
  EXPECT_FALSE(localPathForShareRef(shares, 12, ShareRef{12, QStringLiteral("Share"), QStringLiteral("Sub/../../x")}));
}

// ---- a host with members of another account --------------------------------------------------

constexpr int64_t kAccount = 1;
constexpr int64_t kLeeAccount = 55;

struct RoomsFixture : ChatFixture, RoomShareSide {
  FakeRoomCoord coord;
  // The service's clock reads this field through the callback in roomsEnv, so a test moves time by
  // changing the number. The unit is seconds.
  int64_t now = 1'700'000'000;

  RoomsFixture() : RoomShareSide(support.path()) {
    // Lee's address is known from the start but Lee has no grant yet. Tests that need the account
    // to resolve call grantLee first, and one of them relies on its absence.
    coord.emails[kLeeAccount] = QStringLiteral("lee@other.com");
    svc = std::make_unique<ChatService>(roomsEnv());
    runTask(svc->bindAccount(kAccount));
  }
  // Kept as a function of its own so that a test can build a second service over the same fixture,
  // for instance to read a file written after the first bind.
  FakeChatEnv roomsEnv() {
    FakeChatEnv e = env();
    plug(e, coord, vid, kAccount);
    e.system->clock = [this] { return now; };
    return e;
  }
  ChatRooms& rooms() { return svc->rooms(); }
  // A room held here with a folder and the given members.
  const ChatThread& room(const QString& title, const QStringList& members) {
    auto t = std::make_unique<ChatThread>(newId(), title, nowSecs(), std::vector<ChatMessage>{});
    t->isRoom = true;
    t->folder = path(QStringLiteral("rooms/") + title);
    QDir().mkpath(*t->folder);
    t->members = QStringList{email} + members;
    return svc->store().addThread(std::move(t));
  }
  // Changes a thread in memory, as the store's own edits do.
  void edit(const QString& id, const std::function<void(ChatThread&)>& change) {
    // A failed ASSERT leaves only this helper. The test that called it goes on, although it is
    // marked as failed.
    ASSERT_TRUE(testEdit(svc->store(), id, change, kInMemory));
  }
  void grantLee(int64_t caps) { coord.grants.push_back({vid, kLeeAccount, caps, {}}); }
};

TEST(RoomShareFolders, NamesAndGitignoreEntries) {
  // The share folder lies inside the room folder and repeats its name with -share added. A path
  // counts as one only if its last part fits the name of its parent, which is why Other-share
  // under Plan does not.
  EXPECT_EQ(roomShareDirPath(QStringLiteral("/r/Plan/")), QStringLiteral("/r/Plan/Plan-share"));
  EXPECT_TRUE(isRoomSharePath(QStringLiteral("/r/Plan/Plan-share")));
  EXPECT_FALSE(isRoomSharePath(QStringLiteral("/r/Plan/plan-SHARE")));  // names are case-sensitive here
  EXPECT_FALSE(isRoomSharePath(QStringLiteral("/r/Plan/Other-share")));
  EXPECT_EQ(shareWebUrl(QStringLiteral("fd::1"), QStringLiteral("my docs"), QStringLiteral("/a b//c")),
            QStringLiteral("http://[fd::1]:9800/my%20docs/a%20b/c/"));
  // The address of a file ends without a slash, unlike that of a folder above. Backslashes are
  // read as separators, and the doubled ones at the start and in the middle leave no empty
  // segments.
  EXPECT_EQ(shareFileWebUrl(QStringLiteral("fd::1"), QStringLiteral("s"), QStringLiteral("\\x\\y z.txt")),
            QStringLiteral("http://[fd::1]:9800/s/x/y%20z.txt"));

  struct Case {
    const char* before;  // nullptr: no .gitignore
    const char* after;
  };
  // An entry counts as present with or without the final slash and with blanks or a carriage
  // return around it, and the file then stays byte for byte the same. When the last line has no
  // line end, one is added first; otherwise a and b would end as bPlan-share/ and neither rule
  // would work.
  const Case cases[] = {
      {nullptr, "Plan-share/\n"},
      {"Plan-share\n", "Plan-share\n"},
      {"  Plan-share/  \r\nbuild\r\n", "  Plan-share/  \r\nbuild\r\n"},
      {"a\nb", "a\nb\nPlan-share/\n"},
      {"a\n", "a\nPlan-share/\n"},
  };
  RoomsFixture fx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before ? c.before : "(none)");
    QTemporaryDir d;
    const QString folder = d.path() + QStringLiteral("/Plan");
    // The .git directory is what makes the folder count as a repository. Each case has a directory
    // of its own, so no entry carries over from the one before.
    QDir().mkpath(folder + QStringLiteral("/.git"));
    if (c.before) writeText(folder + QStringLiteral("/.gitignore"), c.before);
    fx.rooms().ignoreRoomShareInGit(folder);
    EXPECT_EQ(readText(folder + QStringLiteral("/.gitignore")), QByteArray(c.after));
  }
  // Without a repository nothing is written.
  QTemporaryDir d;
  fx.rooms().ignoreRoomShareInGit(d.path());
  EXPECT_FALSE(QFileInfo::exists(d.path() + QStringLiteral("/.gitignore")));
}

TEST(RoomShareFolders, EnsureAdoptsRegistersOpensAndNotesUnknownMembersOnce) {
  RoomsFixture fx;
  fx.grantLee(16);
  const ChatThread& r = fx.room(QStringLiteral("Plan"),
                                {QStringLiteral("Lee@Other.com "), QStringLiteral("who@x.com")});
  // An account without a grant stays unknown.
  fx.edit(r.id, [](ChatThread& t) { t.memberAccounts[QStringLiteral("who@x.com")] = 77; });
  const QString id = r.id;
  const QString folder = *r.folder;
  // The share folder still has the name it got while the room was called new_room-3, and it has
  // content. Ensuring the folder has to rename it rather than put an empty one beside it.
  QDir().mkpath(folder + QStringLiteral("/new_room-3-share/inner"));
  // An old list opens the later share name to account 99. If it survived, that account would see
  // the room's files without being a member, so the list must end up empty.
  runTask(fx.acl->setAllowed(QStringLiteral("Plan-share"), [] {
    AccountSet s;
    s.insert(99);
    return s;
  }()));

  const auto share = runTask(fx.rooms().ensureRoomShareFolder(id));
  ASSERT_EQ(share, folder + QStringLiteral("/Plan-share"));
  EXPECT_TRUE(QFileInfo::exists(*share + QStringLiteral("/inner")));  // the provisional folder was adopted
  // The old path is taken off the service as well, or it would keep a share whose folder no longer
  // exists.
  EXPECT_EQ(fx.removed, QStringList{folder + QStringLiteral("/new_room-3-share")});
  EXPECT_EQ(fx.RoomShareSide::registered, QStringList{*share});
  const RoomShareInfo* info = fx.registry.entries().find(QStringLiteral("Plan-share"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->room, QStringLiteral("Plan"));
  EXPECT_EQ(info->host, QStringLiteral("kim"));
  // Account 77 is recorded in the room, but without a grant it does not get into the entry. Only
  // Lee, whose address matches despite capitals and a blank, has both.
  EXPECT_EQ(info->accounts.sorted(), std::vector<int64_t>{kLeeAccount});
  EXPECT_TRUE(fx.acl->allowed(QStringLiteral("Plan-share")).empty());  // the registry alone opens it

  const RoomAccounts ra = fx.rooms().roomAccounts(*fx.svc->store().find(id));
  EXPECT_EQ(ra.unresolved, QStringList{QStringLiteral("who@x.com")});
  for (int i = 0; i < 3; ++i) runTask(fx.rooms().ensureRoomShareOnJoin(id));
  int notices = 0;
  for (const ChatMessage& m : fx.svc->store().find(id)->messages)
    notices += m.role == ChatRole::system && m.text.contains(QStringLiteral("who@x.com")) ? 1 : 0;
  EXPECT_EQ(notices, 1);

  // A folder that holds both the provisional and the proper share folder is left alone.
  QDir().mkpath(folder + QStringLiteral("/new_room-4-share"));
  fx.rooms().adoptStaleRoomShareFolder(folder, *share);
  EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/new_room-4-share")));
}

TEST(RoomShareFolders, RegistryFollowsMembersAndLosesDeletedOrMovedRooms) {
  RoomsFixture fx;
  const ChatThread& never = fx.room(QStringLiteral("Never"), {QStringLiteral("lee@other.com")});
  // A refresh updates entries that exist and does not make new ones. This room is in the store
  // with a member but never had its share folder made, so the count is 0 and the registry stays
  // empty.
  EXPECT_EQ(fx.rooms().refreshRoomShareAccounts(), 0);  // never recorded: nothing added
  EXPECT_TRUE(fx.registry.entries().empty());
  (void)never;

  const QString id = fx.room(QStringLiteral("Plan"), {QStringLiteral("lee@other.com")}).id;
  ASSERT_TRUE(runTask(fx.rooms().ensureRoomShareFolder(id)));
  // Lee is a member but has no grant yet, so the entry exists with no accounts. The grant that
  // follows changes one entry, and a second refresh finds nothing to do.
  EXPECT_TRUE(fx.registry.entries().find(QStringLiteral("Plan-share"))->accounts.empty());
  fx.grantLee(16);
  EXPECT_EQ(fx.rooms().refreshRoomShareAccounts(), 1);
  EXPECT_EQ(fx.registry.entries().find(QStringLiteral("Plan-share"))->accounts.sorted(),
            std::vector<int64_t>{kLeeAccount});
  EXPECT_EQ(fx.rooms().refreshRoomShareAccounts(), 0);

  // The number of pushes is noted first because the steps above may have pushed already; only the
  // rise caused by the deletion counts.
  const int pushes = fx.pushes;
  runTask(fx.svc->store().deleteThread(id));
  EXPECT_FALSE(fx.registry.entries().find(QStringLiteral("Plan-share")));
  EXPECT_GT(fx.pushes, pushes);

  // A room whose folder is set elsewhere leaves its old entry behind at once.
  const QString moved = fx.room(QStringLiteral("Moved"), {}).id;
  ASSERT_TRUE(runTask(fx.rooms().ensureRoomShareFolder(moved)));
  ASSERT_TRUE(fx.registry.entries().find(QStringLiteral("Moved-share")));
  runTask(fx.svc->folders().setRoomFolder(moved, fx.path(QStringLiteral("elsewhere/Other")), false));
  EXPECT_FALSE(fx.registry.entries().find(QStringLiteral("Moved-share")));
}

TEST(RoomShareFolders, ReseedAfterALoadRecordsRegisteredRoomShares) {
  RoomsFixture fx;
  fx.grantLee(16);
  const QString id = fx.room(QStringLiteral("Plan"), {QStringLiteral("lee@other.com")}).id;
  const QString share = *fx.svc->store().find(id)->folder + QStringLiteral("/Plan-share");
  QDir().mkpath(share);
  ShareFolder s;
  s.path = share;
  // The registry is keyed by the folder name Plan-share, while the service calls the share
  // Plan-share-2. The room has to remember the latter, or its links would name a share the service
  // does not know.
  s.rawName = QStringLiteral("Plan-share-2");  // the service's own name for it
  fx.shares = {s};
  // An empty registry reproduces the state after a start, when the service still has the share but
  // the entries are gone.
  fx.registry = RoomShareRegistry();
  EXPECT_EQ(runTask(fx.rooms().reseedRoomShareRegistry()), 1);
  const RoomShareInfo* info = fx.registry.entries().find(QStringLiteral("Plan-share"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->accounts.sorted(), std::vector<int64_t>{kLeeAccount});
  EXPECT_EQ(fx.svc->store().find(id)->shareName, QStringLiteral("Plan-share-2"));
  EXPECT_TRUE(fx.RoomShareSide::registered.contains(share));  // registered again with the app's origin
  // Nothing new: nothing pushed again.
  const int pushes = fx.pushes;
  // With the app's origin set there is nothing left to register. The return value still counts the
  // room share it found, so 1 does not mean that something changed; the number of pushes tells
  // that.
  fx.shares.back().origin = QStringLiteral("app");
  EXPECT_EQ(runTask(fx.rooms().reseedRoomShareRegistry()), 1);
  EXPECT_EQ(fx.pushes, pushes);
}

TEST(RoomShareFolders, SharesIndexIsWrittenOncePerBody) {
  RoomsFixture fx;
  const auto p = fx.rooms().writeSharesIndex(QStringLiteral("docs → /srv/docs"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(readText(*p).startsWith("# 이 호스트의 공유 폴더 전체"));
  EXPECT_TRUE(readText(*p).endsWith("\n\ndocs → /srv/docs\n"));
  // The file is altered by hand to reveal a second write. The same body leaves the alteration in
  // place, so the comparison is made with the body last written and not with the content of the
  // file. Once the file is missing, it is written again even for the same body.
  writeText(*p, "edited");
  fx.rooms().writeSharesIndex(QStringLiteral("docs → /srv/docs"));
  EXPECT_EQ(readText(*p), QByteArray("edited"));
  QFile::remove(*p);
  fx.rooms().writeSharesIndex(QStringLiteral("docs → /srv/docs"));
  EXPECT_TRUE(readText(*p).endsWith("docs → /srv/docs\n"));
}

// ---- members and share grants ---------------------------------------------------------------------

TEST(RoomMembers, AddingRecordsAccountsAndRemovingTakesEverythingAlong) {
  RoomsFixture fx;
  fx.grantLee(16);
  const ChatThread& r = fx.room(QStringLiteral("Team"), {QStringLiteral("lee@other.com")});
  const QString id = r.id;
  // One bot is this device and the other belongs to Lee, with the address in another case.
  // Removing Lee has to take the second along and leave the first.
  fx.edit(id, [&](ChatThread& t) {
    t.bots = {RoomBot{fx.vid, fx.email, QStringLiteral("desk"), QStringLiteral("mine")},
              RoomBot{9101, QStringLiteral("Lee@other.com"), QStringLiteral("lee-pc"), QStringLiteral("borrow")}};
  });
  // The number is read after the edit above, so that only the calls to addRoomMember can change
  // it. Learning the account of a member who is already listed must not look like a change of the
  // room.
  const int64_t seq = r.seq;
  runTask(fx.rooms().addRoomMember(id, QStringLiteral(" lee@other.com "), kLeeAccount));
  EXPECT_EQ(fx.svc->store().find(id)->seq, seq);  // known member: the id only, no bump
  EXPECT_EQ(fx.svc->store().find(id)->memberAccounts.at(QStringLiteral("lee@other.com")), kLeeAccount);
  runTask(fx.rooms().addRoomMember(id, QStringLiteral("lee@other.com")));
  EXPECT_EQ(fx.svc->store().find(id)->seq, seq);

  // Nobody removes themselves, and a room of one keeps its member.
  EXPECT_FALSE(runTask(fx.rooms().removeRoomMember(id, QStringLiteral("KIM@example.com"))));
  const ChatThread& solo = fx.room(QStringLiteral("Solo"), {});
  EXPECT_FALSE(runTask(fx.rooms().removeRoomMember(solo.id, fx.email)));

  // An invite is open when Lee is removed. It has to end with the removal, or Lee could come
  // straight back with the same code.
  const RoomInvite inv = fx.rooms().createInviteLocal(id);
  ASSERT_TRUE(runTask(fx.rooms().removeRoomMember(id, QStringLiteral("  LEE@other.com "))));
  const ChatThread* t = fx.svc->store().find(id);
  EXPECT_EQ(t->members, QStringList{fx.email});
  EXPECT_TRUE(t->memberAccounts.empty());
  ASSERT_EQ(t->bots.size(), 1u);
  EXPECT_EQ(t->bots[0].vid, fx.vid);
  EXPECT_EQ(t->messages.back().text,
            QStringLiteral("ℹ️ kim 님이 lee 님을 방에서 내보냈습니다 · 기기 1대 함께 해제"));
  EXPECT_TRUE(fx.rooms().activeInvitesLocal(id).empty());
  // The release at the coordination server runs on after removeRoomMember has returned, so the
  // test waits for it. The recorded text is the account, the device and the room, joined with
  // slashes.
  EXPECT_TRUE(torvane::testing::waitWithEvents([&] { return !fx.coord.released.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(fx.coord.released.front(), QStringLiteral("%1/%2/%3").arg(kLeeAccount).arg(fx.vid).arg(id));
  (void)inv;
}

TEST(RoomMembers, ShareReferenceGrantsAndRevocations) {
  RoomsFixture fx;
  fx.grantLee(16);  // reach, but no folder bit
  const QString a = fx.room(QStringLiteral("A"), {QStringLiteral("lee@other.com"), QStringLiteral("new@x.com")}).id;
  const QString b = fx.room(QStringLiteral("B"), {QStringLiteral("lee@other.com")}).id;
  const ShareRef ref{fx.vid, QStringLiteral("Docs"), QStringLiteral("Sub/Report.pdf")};
  // Both rooms carry the same reference in a message. The grant belongs to the account and not to
  // one room, so a revocation has to look for other rooms that still show the file.
  for (const QString& id : {a, b}) {
    ChatMessage m(ChatRole::user, QStringLiteral("see"), 1);
    m.attachments = {ref.uri()};
    fx.edit(id, [&](ChatThread& t) { t.messages.push_back(m); });
  }
  const QStringList problems = runTask(fx.rooms().grantShareRefs(a, {ref}));
  EXPECT_TRUE(problems.contains(
      QStringLiteral("new@x.com: 계정을 알 수 없어 접근권을 주지 못함(그 사람이 방에 들어온 뒤 다시 첨부)")));
  EXPECT_TRUE(
      problems.contains(QStringLiteral("lee@other.com: 이 기기에 폴더 권한이 없음 — 콘솔에서 「폴더」를 켜 주세요")));
  const QString key = QStringLiteral("Docs/Sub/Report.pdf");  // names keep their case
  ASSERT_TRUE(fx.acl->files().find(kLeeAccount));
  EXPECT_TRUE(fx.acl->files().find(kLeeAccount)->contains(key));

  // Room B still shows the file to Lee: revoking it in A keeps the grant; deleting B too drops it.
  runTask(fx.rooms().revokeShareRefs(a, {kLeeAccount}));
  EXPECT_TRUE(fx.acl->files().find(kLeeAccount)->contains(key));
  runTask(fx.svc->store().deleteThread(b));
  // With room B gone no other room shows the file to Lee. The account's last file goes and the
  // whole entry with it, so the lookup gives nothing rather than an empty set.
  runTask(fx.rooms().revokeShareRefs(a, {kLeeAccount}));
  EXPECT_FALSE(fx.acl->files().find(kLeeAccount));
}

// A room read back from its file and not opened since takes its references' grants along too.
TEST(RoomMembers, DeletingARoomNotOpenedSinceTheStartDropsItsGrants) {
  RoomsFixture fx;
  fx.grantLee(16);
  const QString id = fx.room(QStringLiteral("A"), {QStringLiteral("lee@other.com")}).id;
  const ShareRef ref{fx.vid, QStringLiteral("Docs"), QStringLiteral("Report.pdf")};
  ChatMessage m(ChatRole::user, QStringLiteral("see"), 1);
  m.attachments = {ref.uri()};
  // The edit is made without kInMemory, unlike the fixture's own helper, because the message has
  // to outlast the two binds below and be found in the room's file.
  ASSERT_TRUE(testEdit(fx.svc->store(), id, [&](ChatThread& t) { t.messages.push_back(m); }));
  runTask(fx.rooms().grantShareRefs(id, {ref}));
  ASSERT_TRUE(fx.acl->files().find(kLeeAccount));
  // Binding another account and then the first one again reads the rooms anew, with their messages
  // left on disk. The check that they are not loaded matters: with loaded messages the test would
  // say nothing about the case it is for.
  runTask(fx.svc->bindAccount(kAccount + 1));
  runTask(fx.svc->bindAccount(kAccount));
  ASSERT_FALSE(fx.svc->store().find(id)->messages.loaded());
  runTask(fx.svc->store().deleteThread(id));
  EXPECT_FALSE(fx.acl->files().find(kLeeAccount));
}

// Deleting a guest room takes back what this device's references there opened to its accounts.
TEST(RoomMembers, DeletingAGuestRoomDropsTheGrantsOfItsReferences) {
  RoomsFixture fx;
  fx.grantLee(16);
  GuestRoomBinding b;
  b.roomId = QStringLiteral("1700000000001_0001");
  b.hostVid = 9001;
  b.hostAccount = kLeeAccount;
  b.title = QStringLiteral("Guest");
  // The file is written first and the account bound anew, so the shell of the guest room comes
  // from the binding just as after a start.
  writeText(fx.storeDir(kAccount) + QStringLiteral("/guest_rooms.json"), guestBindingsFileText({b}));
  runTask(fx.svc->bindAccount(kAccount + 1));
  runTask(fx.svc->bindAccount(kAccount));
  ASSERT_TRUE(fx.svc->store().find(b.roomId));
  const ShareRef ref{fx.vid, QStringLiteral("Docs"), QStringLiteral("Report.pdf")};
  ChatMessage m(ChatRole::user, QStringLiteral("see"), 1);
  m.attachments = {ref.uri()};
  // The shell starts without members or messages. Both are needed here: the members say whose
  // accounts are meant and the message shows the reference that the deletion has to find.
  fx.edit(b.roomId, [&](ChatThread& t) {
    t.members = {fx.email, QStringLiteral("lee@other.com")};
    t.messages.push_back(m);
  });
  runTask(fx.rooms().grantShareRefs(b.roomId, {ref}));
  ASSERT_TRUE(fx.acl->files().find(kLeeAccount));
  runTask(fx.svc->store().deleteThread(b.roomId));
  EXPECT_TRUE(fx.rooms().guestBindings().empty());
  EXPECT_FALSE(fx.acl->files().find(kLeeAccount));
}

TEST(RoomMembers, SendingFilesOfASharePostsReferencesAndOpensThem) {
  RoomsFixture fx;
  // With 16 alone the test before got a complaint about the missing folder right; the added bit 1
  // is what opens folders to Lee.
  fx.grantLee(16 | 1);
  const QString id = fx.room(QStringLiteral("A"), {QStringLiteral("lee@other.com"), QStringLiteral("new@x.com")}).id;
  // Without a room folder the files stay where they are (with one they are copied into it).
  fx.edit(id, [](ChatThread& t) { t.folder.reset(); });
  ShareFolder docs;
  docs.path = fx.path(QStringLiteral("Docs"));
  fx.shares.push_back(docs);
  writeText(docs.path + QStringLiteral("/r.pdf"), "pdf");
  const QString outside = fx.path(QStringLiteral("elsewhere.txt"));
  // The message goes to the selected room, so the selection has to come before the send.
  fx.svc->store().selectThread(id);
  runTask(fx.svc->client().send(QStringLiteral("files"), {docs.path + QStringLiteral("/r.pdf"), outside}));
  const ChatThread* t = fx.svc->store().find(id);
  // Sending can add notices to the room as well, so the message is looked up by its role, and the
  // last one of the user is taken.
  const ChatMessage* sent = nullptr;
  for (const ChatMessage& m : t->messages)
    if (m.role == ChatRole::user) sent = &m;
  ASSERT_TRUE(sent);
  // Only the file under one of this device's shares turns into a reference. The path outside stays
  // as it was given, and no access is opened for it.
  EXPECT_EQ(sent->attachments, (QStringList{QStringLiteral("vezivodu://%1/Docs/r.pdf").arg(fx.vid), outside}));
  EXPECT_TRUE(fx.acl->files().find(kLeeAccount)->contains(QStringLiteral("Docs/r.pdf")));
  // The member whose account is unknown is named in one notice.
  int notices = 0;
  for (const ChatMessage& m : t->messages)
    notices += m.text.startsWith(QStringLiteral("⚠️ 공유폴더 첨부 접근권: new@x.com: ")) ? 1 : 0;
  EXPECT_EQ(notices, 1);
}

// ---- invites ------------------------------------------------------------------------------------

TEST(RoomInvites, LocalInvitesOnTheClock) {
  RoomsFixture fx;
  const QString id = fx.room(QStringLiteral("Team"), {}).id;
  const RoomInvite first = fx.rooms().createInviteLocal(id);
  EXPECT_EQ(first.code.size(), 6);
  // The lowest code is 100000, so a code has six digits without leading zeros and survives being
  // read as a number.
  EXPECT_TRUE(first.code.toInt() >= 100000);
  EXPECT_EQ(first.token.size(), 48);
  EXPECT_EQ(first.expiresAt, fx.now + 600);
  // A new invite for the same room ends the one before. The file keeps both, with the first marked
  // as revoked, while the list of active invites shows only the second.
  const RoomInvite second = fx.rooms().createInviteLocal(id);
  auto active = fx.rooms().activeInvitesLocal(id);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].code, second.code);
  const auto file = InviteBook::fromFileText(readText(fx.storeDir(kAccount) + QStringLiteral("/room_invites.json")));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_TRUE(file[0].revoked);

  // Several members redeem the same code until it runs out; the token works as well.
  EXPECT_FALSE(runTask(fx.rooms().redeemInviteLocal(first.code, QStringLiteral("a@x.com"))));
  EXPECT_TRUE(runTask(fx.rooms().redeemInviteLocal(second.code, QStringLiteral("a@x.com"))));
  EXPECT_TRUE(runTask(fx.rooms().redeemInviteLocal(second.token, QStringLiteral("b@x.com"), 42)));
  EXPECT_EQ(fx.svc->store().find(id)->members.size(), 3);
  EXPECT_EQ(fx.svc->store().find(id)->memberAccounts.at(QStringLiteral("b@x.com")), 42);
  // The invite was made for 600 seconds. After 599 it still works, and one second later, when the
  // clock equals the end time, it does not: the end itself is already too late.
  fx.now += 599;
  EXPECT_TRUE(runTask(fx.rooms().redeemInviteLocal(second.code, QStringLiteral("c@x.com"))));
  fx.now += 1;
  EXPECT_FALSE(runTask(fx.rooms().redeemInviteLocal(second.code, QStringLiteral("d@x.com"))));
  EXPECT_TRUE(fx.rooms().activeInvitesLocal(id).empty());

  // The code and the token are two keys to one invite, so revoking by code has to stop the token
  // as well.
  const RoomInvite third = fx.rooms().createInviteLocal(id);
  runTask(fx.rooms().revokeInvite(id, third.code));
  EXPECT_TRUE(fx.coord.revokedCodes.empty());  // six digits: never at the coordination server
  EXPECT_FALSE(runTask(fx.rooms().redeemInviteLocal(third.token, QStringLiteral("e@x.com"))));
  EXPECT_EQ(third.link(QStringLiteral("site.test")), QStringLiteral("https://site.test/join/") + third.token);

  // The limit on failed redemptions per caller.
  JoinAttemptLimiter lim(3, 600);
  for (int i = 0; i < 3; ++i) lim.noteFailure(QStringLiteral("c"), 100);
  EXPECT_TRUE(lim.blocked(QStringLiteral("c"), 100));
  EXPECT_FALSE(lim.blocked(QStringLiteral("d"), 100));
  EXPECT_FALSE(lim.blocked(QStringLiteral("c"), 700));
}

TEST(RoomInvites, RedeemRoutingByKeyForm) {
  struct Case {
    QString input;
    InviteKeyKind kind;
  };
  // The form of the key decides who is asked. Eight digits and 64 characters belong to the
  // coordination server; 48 characters, the length of a local token, and six or seven digits go to
  // the host. A link is reduced to its last part first, and a lone slash leaves nothing.
  const Case cases[] = {
      {QStringLiteral("  https://site/join/12345678  "), InviteKeyKind::coordCode},
      {QString(64, QLatin1Char('a')), InviteKeyKind::coordToken},
      {QString(48, QLatin1Char('b')), InviteKeyKind::hostKey},
      {QStringLiteral("123456"), InviteKeyKind::hostKey},
      {QStringLiteral("1234567"), InviteKeyKind::hostKey},
      {QStringLiteral(" / "), InviteKeyKind::empty},
  };
  for (const Case& c : cases) EXPECT_EQ(inviteKeyKind(extractInviteKey(c.input)), c.kind) << c.input.toStdString();

  RoomsFixture fx;
  const QString id = fx.room(QStringLiteral("Team"), {}).id;
  // 64 hex goes to the coordination server only.
  EXPECT_THROW(runTask(fx.rooms().redeemInvite(QString(64, QLatin1Char('f')))), JoinError);
  EXPECT_EQ(fx.coord.redeemTokenCalls, 1);
  // Eight digits that the coordination server refuses are still tried here.
  RoomInvite central;
  central.roomId = id;
  central.code = QStringLiteral("87654321");
  central.central = true;
  central.expiresAt = fx.now + 600;
  fx.rooms().registerInviteLocal(central);
  EXPECT_EQ(runTask(fx.rooms().redeemInvite(QStringLiteral("https://site/join/87654321"))), QStringLiteral("Team"));
  EXPECT_EQ(fx.coord.redeemCodeCalls, 1);
  // A local token and a six-digit code go straight to the host.
  const RoomInvite local = fx.rooms().createInviteLocal(id);
  EXPECT_EQ(runTask(fx.rooms().redeemInvite(local.token)), QStringLiteral("Team"));
  EXPECT_EQ(runTask(fx.rooms().redeemInvite(local.code)), QStringLiteral("Team"));
  // The two calls are the token and the code from above. The local token and the six-digit code
  // added none, so they did not reach the coordination server.
  EXPECT_EQ(fx.coord.redeemCodeCalls + fx.coord.redeemTokenCalls, 2);
  try {
    // Local codes start at 100000, so this one cannot hit a real invite by chance. The exception
    // is caught by hand because its text is checked too.
    runTask(fx.rooms().redeemInvite(QStringLiteral("000000")));
    ADD_FAILURE() << "an unknown code joined";
  } catch (const JoinError& e) {
    EXPECT_EQ(e.text(), ChatRooms::msgInvalidInvite());
  }
  // A central code of this device's own room joins through the coordination server.
  const RoomInvite c = runTask(fx.rooms().createRoomInvite(id));
  EXPECT_TRUE(c.central);
  EXPECT_EQ(c.code.size(), 8);
  EXPECT_EQ(runTask(fx.rooms().redeemInvite(c.code)), QStringLiteral("Team"));
  runTask(fx.rooms().revokeInvite(id, c.code));
  EXPECT_EQ(fx.coord.revokedCodes, QStringList{c.code});
}

TEST(RoomInvites, ARevocationTheServerDidNotTakeKeepsTheInviteListed) {
  RoomsFixture fx;
  const QString id = fx.room(QStringLiteral("Team"), {}).id;
  const RoomInvite c = runTask(fx.rooms().createRoomInvite(id));
  ASSERT_TRUE(c.central);
  // No answer from the server: the code may still work, so the invite stays to be revoked again.
  auto revoke = fakesOf(*fx.svc).coord->revokeRoomInviteCode;
  fakesOf(*fx.svc).coord->revokeRoomInviteCode = [](QString, int64_t) -> QCoro::Task<bool> {
    throw AppError(QStringLiteral("no answer"));
    // The line is not reached, but it makes the lambda a coroutine. The exception then arrives
    // when the task is awaited, as it would from a real request, and not while the function is
    // being called.
    co_return false;
  };
  try {
    runTask(fx.rooms().revokeInvite(id, c.code));
    ADD_FAILURE() << "a revocation without an answer passed as done";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), ChatRooms::msgRevokeCentralFailed());
  }
  ASSERT_EQ(fx.rooms().activeInvitesLocal(id).size(), 1u);
  fakesOf(*fx.svc).coord->revokeRoomInviteCode = revoke;
  runTask(fx.rooms().revokeInvite(id, c.code));
  EXPECT_TRUE(fx.rooms().activeInvitesLocal(id).empty());
  EXPECT_EQ(fx.coord.revokedCodes, QStringList{c.code});
  // A member device whose room host cannot be reached is told so (nothing listens there).
  fx.svc->env().settings.serverPort = 1;
  fx.svc->store().changeSettings([](ChatSettings& st) { st.remoteHost = QStringLiteral("127.0.0.1"); });
  try {
    runTask(fx.rooms().revokeInvite(id, QStringLiteral("123456")));
    ADD_FAILURE() << "a revocation the host never got passed as done";
  } catch (const AppError& e) {
    // Only the text before the first bracket is compared, since what follows depends on the cause
    // of the failure.
    EXPECT_TRUE(e.message().startsWith(ChatRooms::msgRevokeHostFailed().section(QLatin1Char('('), 0, 0)))
        << e.message().toStdString();
  }
  // Without this reset the device would still count as a member's, and the next invite would not
  // be handled as one of its own room.
  fx.svc->store().changeSettings([](ChatSettings& st) { st.remoteHost.reset(); });
  // A code the server no longer holds (used up there) leaves the list at once.
  const RoomInvite used = runTask(fx.rooms().createRoomInvite(id));
  fx.coord.codes.erase(used.code);
  runTask(fx.rooms().revokeInvite(id, used.code));
  EXPECT_TRUE(fx.rooms().activeInvitesLocal(id).empty());
}

TEST(RoomFolderMove, TheMovedCountIsWhatWasCopiedNotWhatThePreviewSaw) {
  RoomsFixture fx;
  const ChatThread& t = fx.room(QStringLiteral("Plan"), {});
  // Both values are copies. The reference t points at the live thread, whose folder changes with
  // the move, and the old path is needed afterwards to find the backup.
  const QString id = t.id, old = *t.folder;
  for (const char* name : {"a.md", "b.md", "sub/c.md"}) {
    QDir().mkpath(QFileInfo(old + QLatin1Char('/') + QLatin1String(name)).path());
    writeText(old + QLatin1Char('/') + QLatin1String(name), "old");
  }
  const QString next = fx.path(QStringLiteral("elsewhere/Plan"));
  QDir().mkpath(next);
  // The target already holds an a.md. The preview counts all three files of the old folder, but
  // the move leaves this one as it is and copies b.md and sub/c.md, which makes 2.
  writeText(next + QStringLiteral("/a.md"), "kept");
  EXPECT_EQ(fx.svc->folders().roomMigrationPreview(id, next), 3);
  EXPECT_EQ(runTask(fx.svc->folders().setRoomFolder(id, next, true)), 2);
  EXPECT_EQ(readText(next + QStringLiteral("/a.md")), QByteArray("kept"));
  EXPECT_EQ(readText(next + QStringLiteral("/sub/c.md")), QByteArray("old"));
  EXPECT_EQ(*fx.svc->store().find(id)->folder, next);
  // The old folder is not deleted but renamed beside its former place, so the version of a.md that
  // was not copied can still be found there.
  const QStringList baks = QDir(QFileInfo(old).path()).entryList({QStringLiteral("Plan.bak-*")}, QDir::Dirs);
  EXPECT_EQ(baks.size(), 1);
  // Not moving copies nothing.
  EXPECT_EQ(runTask(fx.svc->folders().setRoomFolder(id, fx.path(QStringLiteral("third")), false)), 0);
}

TEST(RoomInvites, JoinedRoomsComeBackFromTheServerAndFromGuestRoomsJson) {
  RoomsFixture fx;
  const QString dir = fx.storeDir(kAccount);
  writeText(dir + QStringLiteral("/guest_rooms.json"),
            R"([{"roomId":"1718000000000_aaaa","hostVid":9001,"hostName":"lee-pc","title":"Kept"},)"
            R"({"roomId":"","hostVid":9001},{"roomId":"1718000000000_bbbb","hostVid":0}])");
  // The file knows one valid room and the server another one, through a grant to this account that
  // names the room. Both lists have to be joined, and neither may replace the other.
  fx.coord.grants.push_back({9002, kAccount, 16, QStringLiteral("1718000000000_cccc")});
  // The fixture's first service was bound before the file existed, so a new one is built to read
  // it at its own start.
  fx.svc = std::make_unique<ChatService>(fx.roomsEnv());
  runTask(fx.svc->bindAccount(kAccount));
  // The room from the server arrives after the bind has returned, so the test waits until the
  // second binding is there.
  EXPECT_TRUE(torvane::testing::waitWithEvents([&] { return fx.rooms().guestBindings().size() == 2; },
                                               std::chrono::seconds(5)));
  const ChatThread* kept = fx.svc->store().find(QStringLiteral("1718000000000_aaaa"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->title, QStringLiteral("Kept"));
  EXPECT_TRUE(fx.svc->store().isGuestRoom(kept->id));
  EXPECT_TRUE(fx.svc->store().isGuestRoom(QStringLiteral("1718000000000_cccc")));
  // The joined list is written back: the two unusable entries are gone, and the room from the
  // server is stored with its host 9002, so it is there at the next start even without an answer.
  const auto saved = guestBindingsFromFileText(readText(dir + QStringLiteral("/guest_rooms.json")));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1].hostVid, 9002);
  EXPECT_TRUE(fx.logs.contains(QStringLiteral("§5 guest room list restored from server: +1 room(s)")));
}

// ---- the app core runs the chat --------------------------------------------------------------

TEST(RoomsAcrossAccounts, TheAppStateFeedsTheChatAndItsSyncTickDrivesIt) {
  QTemporaryDir dir;
  // The state's service is this test's own stand-in, not one that may be running here.
  torvane::testing::FakeIpcServer ipc([](const std::string&) { return std::string(R"({"ok":true,"shares":[]})"); });
  const ServiceClient service(IpcEndpoint{QStringLiteral("127.0.0.1"), ipc.port()});
  AppStateEnv env;
  env.service = &service;
  // These callbacks hold references to the directory and the counter. Both are declared before the
  // state and so outlive it.
  env.supportDir = [&] { return std::optional<QString>(dir.path()); };
  int pushes = 0;
  env.pushFolderAcl = [&](AddrAccounts) -> QCoro::Task<void> {
    ++pushes;
    co_return;
  };
  CoordinatorClient coord(CoordinatorSettings{});
  AppState st(service, coord, std::move(env));
  st.setAccountId(5);
  st.setEmail(QStringLiteral("kim@example.com"));
  AppStateTestAccess::virtualId(st) = 7001;
  // The app's parts over the state and the client, the folders the test's own.
  auto files = std::make_shared<FakeFiles>();
  files->supportDir = [&] { return std::optional<QString>(dir.path()); };
  files->publicHostRoot = [&] { return std::optional<QString>(dir.path() + QStringLiteral("/members")); };
  FolderAclStore acl([&] { return std::optional<QString>(dir.path()); },
                     [](QString) -> QCoro::Task<void> { co_return; });
  RoomShareRegistry roomShares;
  const ChatEnv ce(std::make_shared<fake_detail::Files>(files), std::make_shared<AppChatAccount>(st),
                   std::make_shared<AppChatServiceLink>(st, acl, roomShares), std::make_shared<CoordinatorRooms>(coord),
                   std::make_shared<AppChatSystem>(nullptr, nullptr, nullptr));
  ChatService chat(ce);
  const auto link = wireChatIntoAppState(st.env(), chat, acl, roomShares);
  EXPECT_EQ(chat.selfEmail(), QStringLiteral("kim@example.com"));
  EXPECT_EQ(chat.selfVid(), 7001);
  EXPECT_EQ(chat.env().account().accountId(), std::optional<int64_t>(5));
  EXPECT_EQ(chat.selfDeviceName(), st.hostName());
  // The tick's steps reach the chat: binding the account, the room shares' accounts, the push.
  runTask(st.env().chat->bindAccount(5));
  EXPECT_EQ(chat.store().accountId(), std::optional<int64_t>(5));
  EXPECT_EQ(st.env().chat->refreshRoomShareAccounts(), 0);
  // The way back is checked here: the chat's push has to arrive at the callback of the state,
  // which counts it.
  runTask(chat.env().service().pushFolderAcl());
  EXPECT_EQ(pushes, 1);
  // The binding's share steps reach the state's service: the owner's member folder is shared.
  EXPECT_TRUE(waitWithEvents(
      [&] {
        for (const std::string& r : ipc.requests())
          if (r.find("share_register") != std::string::npos) return true;
        return false;
      },
      10s));
}

// ---- the account's AI host ----------------------------------------------------------------------

TEST(AccountAiHost, GuardedWritesAClaimAndARevokedHostAgainstTheCoordinationServer) {
  torvane::testing::CoordStandin coord;
  CoordinatorSettings cs;
  cs.baseUrl = coord.baseUrl();
  cs.caFile = coord.caFile();
  CoordinatorClient cc(cs);
  ChatFixture fx;
  // The list, the own device and the clock are captured by reference, so the test changes the
  // world of the service by plain assignment.
  std::vector<RemoteDevice> devices;
  std::optional<RemoteDevice> self;
  int64_t clock = 1000;
  FakeChatEnv e = fx.env();
  e.account->accountId = [] { return std::optional<int64_t>(1); };
  e.account->devices = [&] { return devices; };
  e.account->selfDevice = [&] { return self; };
  e.system->clock = [&] { return clock; };
  *e.coord = coordinatorCalls(cc);
  fx.svc = std::make_unique<ChatService>(e);
  runTask(fx.svc->bindAccount(1));
  AccountAiHost h(*fx.svc);
  // Reading the requests also takes them away, so each call returns only the uploads since the one
  // before. That is why it is called once below without using the result.
  auto puts = [&] {
    std::vector<int64_t> vids;
    for (const json& r : coord.takeRequests()) {
      if (r["method"] == "PUT" && r["path"] == "/v1/account/ai-host") {
        vids.push_back(json::parse(r["body"].get<std::string>())["ai_host_vid"].get<int64_t>());
      }
    }
    return vids;
  };

  EXPECT_EQ(h.accountAiHostVid(), std::nullopt);  // no list yet
  RemoteDevice other;
  other.virtualId = 7002;
  devices = {other};
  // An empty device list means that nothing is known yet and gives no value, whereas a list in
  // which no device is the host gives 0. Mixing them up would treat a slow start as an account
  // without a host.
  EXPECT_EQ(h.accountAiHostVid(), 0);
  puts();
  EXPECT_TRUE(runTask(h._putAccountAiHost(7002)));
  // The first upload was at 1000 and the repeat comes at 1119, one second inside the guard. The
  // forced call goes out at the same moment, so two uploads are seen and not three.
  clock += 119;
  EXPECT_FALSE(runTask(h._putAccountAiHost(7002)));  // a repeat within 120 s is not sent
  EXPECT_TRUE(runTask(h._putAccountAiHost(7002, true)));
  EXPECT_EQ(puts(), (std::vector<int64_t>{7002, 7002}));

  // The claim uploads this device's own number and notes that the user picked it, and the value
  // can be read back from the server.
  EXPECT_TRUE(runTask(h.claimAccountAiHost()));
  EXPECT_EQ(puts(), (std::vector<int64_t>{7001}));
  EXPECT_EQ(fx.svc->store().settings().hostPickedBy, "user");
  EXPECT_EQ(runTask(cc.fetchAccountAiHost(1)), 7001);
  self = RemoteDevice{};
  self->virtualId = 7001;
  self->aiHost = true;
  EXPECT_EQ(h.accountAiHostVid(), 7001);

  // Another account's device shares its AI while its grant holds bit 8.
  RemoteDevice shared;
  shared.virtualId = 9001;
  shared.sharedFromAccount = 5;
  shared.sharedCapabilities = 8 | 1;
  devices = {other, shared};
  EXPECT_TRUE(h._isSelectableHostDevice(9001));
  EXPECT_FALSE(h._isSelectableHostDevice(9002));
  fx.svc->store().changeSettings([](ChatSettings& s) {
    s.remoteHostVid = 9001;
    // The name is blank on purpose, so the notice has to fall back to a general wording instead of
    // beginning with nothing.
    s.remoteHostName = QStringLiteral(" ");
    s.borrowedEngine = true;
  });
  EXPECT_FALSE(h.servesAsAiHost());
  // While the grant still holds bit 8 the check changes nothing and returns false. It returns true
  // only when it has taken the choice back.
  EXPECT_FALSE(runTask(h.reconcileHostAvailability()));
  // The device stays in the list and keeps bit 1, but without bit 8 its AI is no longer shared.
  // Being listed is therefore not enough for a device of another account.
  devices[1].sharedCapabilities = 1;
  EXPECT_FALSE(h._isSelectableHostDevice(9001));
  EXPECT_TRUE(runTask(h.reconcileHostAvailability()));
  EXPECT_EQ(h.hostRevokedNotice(), "이전 기기의 AI 공유가 해제되었습니다. 사용할 AI를 다시 선택해 주세요.");
  const ChatSettings& s = fx.svc->store().settings();
  // The whole choice is cleared at once, including who made it. A leftover borrowed engine or
  // address would keep sending work to a host that has withdrawn.
  EXPECT_FALSE(s.remoteHostVid || s.remoteHost || s.borrowedEngine || s.hostPickedBy);
  h.clearHostRevokedNotice();
  EXPECT_EQ(h.hostRevokedNotice(), std::nullopt);
  // An own-account device is revoked only when it leaves the list.
  fx.svc->store().changeSettings([](ChatSettings& c) {
    c.remoteHostVid = 7002;
    c.remoteHostName = QStringLiteral("study PC");
  });
  // Device 7002 carries no sharing data, and for a device of the account itself none is needed;
  // its presence in the list is enough. The next step removes it, and this time the notice can use
  // its name.
  EXPECT_FALSE(runTask(h.reconcileHostAvailability()));
  devices = {shared};
  EXPECT_TRUE(runTask(h.reconcileHostAvailability()));
  EXPECT_EQ(h.hostRevokedNotice(), "study PC의 AI 공유가 해제되었습니다. 사용할 AI를 다시 선택해 주세요.");
}

}  // namespace
}  // namespace torvane::app::chat::testing
