// The chat list's rules over a real chat store on a temporary support folder: tree rows,
// previews, times, badges, byte texts, the drop rule, the refusal texts, a folder that cannot
// move, when a delete asks and when a room folder may be opened.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/chat_test_util.h"
#include "app/core/i18n.h"
#include "app/tests/support/app_test_support.h"
#include "app/ui/chats/chat_list_rules.h"

namespace torvane::app::ui::chatlist {
namespace {

using chat::ChatMessage;
using chat::ChatRole;
using chat::ChatThread;
using chat::RoomMovePlan;
using chat::RoomMoveQuote;

// A chat service on the fixture's own folder, with the language set to English because the tests
// compare literal texts.
struct Store {
  chat::testing::ChatFixture f;
  Store() {
    i18n::setCurrentLang(AppLang::en);
    torvane::testing::runTask(f.svc->bindAccount(7));
  }
  chat::ChatStore& store() { return f.svc->store(); }
  // The id also serves as the title, and at is the thread's timestamp. The store takes ownership,
  // and the returned reference points at its thread.
  const ChatThread& add(const QString& id, int64_t at, std::optional<QString> parent = std::nullopt, bool room = true) {
    auto t = std::make_unique<ChatThread>(id, id, at, std::vector<ChatMessage>{});
    t->isRoom = room;
    t->parentId = std::move(parent);
    return store().addThread(std::move(t));
  }
  // Changes a thread in memory, as the store's own edits do.
  void edit(const QString& id, const std::function<void(ChatThread&)>& change) {
    // A failed ASSERT returns from edit() only; the calling test records the failure and goes on.
    ASSERT_TRUE(testEdit(store(), id, change, chat::kInMemory));
  }
};

// Flattens the rows into short strings: one dash per level, the id, then a plus if the row has
// children. A room s at depth 1 with children reads "-s+".
QStringList shape(const std::vector<TreeRow>& rows) {
  QStringList out;
  for (const TreeRow& r : rows)
    out << QString(r.depth, QLatin1Char('-')) + r.thread->id + (r.hasKids ? QStringLiteral("+") : QString());
  return out;
}

// Checks order, nesting and the arrow together by comparing the flattened rows with the expected
// list.
TEST(ChatListRows, TreeOfThreeLevelsNewestSubtreeFirst) {
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, int64_t, const char*>> threads;  // id, time, parent
    std::set<QString> collapsed;
    QStringList want;
  };
  // In the first case "gone" is not in the store, so "a" is listed as a root. In the second, the
  // child's 30 counts for "old", which then beats "new" at 20 despite its own 10. In the fourth,
  // "u" would stand at depth 3 and is left out, yet "t" keeps its plus. A collapsed "r" also keeps
  // its plus while "s" disappears.
  const std::vector<Case> cases = {
      {"orphan sub-room at the top with its own children", {{"a", 10, "gone"}, {"b", 5, "a"}}, {}, {"a+", "-b"}},
      {"a child's newer activity lifts its root",
       {{"old", 10, nullptr}, {"new", 20, nullptr}, {"kid", 30, "old"}},
       {},
       {"old+", "-kid", "new"}},
      {"equal timestamps keep the store's order", {{"x", 10, nullptr}, {"y", 10, nullptr}}, {}, {"x", "y"}},
      {"depth-2 children are unlisted but the arrow shows",
       {{"r", 10, nullptr}, {"s", 9, "r"}, {"t", 8, "s"}, {"u", 7, "t"}},
       {},
       {"r+", "-s+", "--t+"}},
      {"a collapsed row hides its children", {{"r", 10, nullptr}, {"s", 9, "r"}}, {"r"}, {"r+"}},
  };
  for (const Case& c : cases) {
    // A fresh store for each case, since the cases reuse ids such as "r" and "s".
    Store s;
    for (const auto& [id, at, parent] : c.threads)
      s.add(QString::fromLatin1(id), at, parent ? std::optional<QString>(QString::fromLatin1(parent)) : std::nullopt);
    EXPECT_EQ(shape(treeRows(s.store().roomThreads(), c.collapsed)), c.want) << c.name;
  }
}

TEST(ChatListRows, PreviewTimeAndBadge) {
  Store s;
  struct P {
    std::vector<std::pair<ChatRole, QString>> messages;
    QString lastPreview, lastRole, want;
  };
  // The system notice is passed over for the answer before it. For a user message the first line
  // with text is taken, trimmed and prefixed with "Me: ", and a message of blank lines gives way
  // to the older one. The control character is dropped; its literal is split so that the b is not
  // read as part of the hex escape. With no messages at all, lastPreview and lastRole supply the
  // text, and with neither the preview is empty.
  const std::vector<P> previews = {
      {{{ChatRole::assistant, "answer"}, {ChatRole::system, "notice"}}, {}, {}, "answer"},
      {{{ChatRole::user, "  \n\n first\nsecond"}}, {}, {}, "Me: first"},
      {{{ChatRole::assistant, "kept"}, {ChatRole::user, "\n  \n"}}, {}, {}, "kept"},
      {{{ChatRole::user, QString("a\x01") + "b"}}, {}, {}, "Me: ab"},
      {{}, "host said\nmore", "user", "Me: host said"},
      {{}, {}, {}, ""},
  };
  for (const P& p : previews) {
    ChatThread t(QStringLiteral("p"), QStringLiteral("p"), 1, {});
    for (const auto& [role, text] : p.messages) t.messages.emplace_back(role, text, 1);
    t.lastPreview = p.lastPreview;
    t.lastRole = p.lastRole;
    EXPECT_EQ(preview(t), p.want);
  }
  // Against this moment, a time on the same day reads as a clock time, one earlier in the year as
  // month/day, and one from another year with its year in front. A time of 0 gives an empty label.
  const int64_t now = QDateTime(QDate(2026, 12, 16), QTime(15, 0)).toSecsSinceEpoch();
  EXPECT_EQ(whenLabel(QDateTime(QDate(2026, 12, 16), QTime(9, 5)).toSecsSinceEpoch(), now), "09:05");
  EXPECT_EQ(whenLabel(QDateTime(QDate(2026, 3, 7), QTime(9, 5)).toSecsSinceEpoch(), now), "3/7");
  EXPECT_EQ(whenLabel(QDateTime(QDate(2024, 3, 7), QTime(9, 5)).toSecsSinceEpoch(), now), "2024.3.7");
  EXPECT_EQ(whenLabel(0, now), "");
  // 99 is the last count shown as it is; from 100 on the badge stays at "99+".
  EXPECT_EQ(badgeText(99), "99");
  EXPECT_EQ(badgeText(100), "99+");
  EXPECT_EQ(badgeText(150), "99+");
}

// The kept labels read as whenLabel's, also after `now` moves to the next day and the next year
// (a label kept from the day before would be stale).
TEST(ChatListRows, KeptTimeLabelsFollowTheDay) {
  const auto at = [](int y, int m, int d, int h) { return QDateTime(QDate(y, m, d), QTime(h, 5)).toSecsSinceEpoch(); };
  // The list mixes both sides of midnight at New Year, an earlier date in 2026, one in 2024 and
  // the empty case 0. Some of them lie after the first now.
  const std::vector<int64_t> times = {at(2026, 12, 31, 9), at(2026, 12, 31, 23), at(2027, 1, 1, 1),
                                      at(2026, 3, 7, 9),   at(2024, 3, 7, 9),    0};
  // One object serves all the moments below, so a label kept from one now could wrongly show up
  // under the next.
  WhenLabels labels;
  // The moments cross into 2027 and then step back to 31 December, so the labels have to follow a
  // clock that goes backwards too. For 7 March 2026 that means "3/7", then a label with the year,
  // then "3/7" again.
  for (const int64_t now :
       {at(2026, 12, 31, 15), at(2026, 12, 31, 23), at(2027, 1, 1, 2), at(2027, 1, 1, 20), at(2026, 12, 31, 16)}) {
    labels.setNow(now);
    // The second pass asks for the same times under the same now, so a label that was kept is
    // compared as well as a new one.
    for (int pass = 0; pass < 2; ++pass)
      for (const int64_t t : times)
        EXPECT_EQ(labels.label(t), whenLabel(t, now)) << "time " << t << " now " << now << " pass " << pass;
  }
}

TEST(RoomMoveRules, BytesAndRefusalTexts) {
  i18n::setCurrentLang(AppLang::en);
  // Units step by 1024. Kilobytes are rounded to whole numbers, so 1536 / 1024 = 1.5 reads "2KB",
  // while larger units keep one decimal: 1572864 / 1048576 gives "1.5MB".
  const std::vector<std::pair<int64_t, QString>> bytes = {
      {0, "0B"},          {1023, "1023B"},       {1536, "2KB"},        {1048576, "1.0MB"},
      {1572864, "1.5MB"}, {1073741824, "1.0GB"}, {3758096384, "3.5GB"}};
  for (const auto& [n, want] : bytes) EXPECT_EQ(bytesText(n), want) << n;
  RoomMoveQuote q;
  // The value comes back in the brackets of the path-too-long text; the other refusals do not show
  // it.
  q.pathLength = 261;
  const std::vector<std::pair<RoomMovePlan, QString>> texts = {
      {RoomMovePlan::denyHasKids, "A room with sub-rooms cannot be moved — move or lift the children first."},
      {RoomMovePlan::denyDepth, "Cannot drop here — rooms go three levels deep at most."},
      {RoomMovePlan::denyBusy, "An AI turn is running in this room — move it once that finishes."},
      {RoomMovePlan::denyGuest, "Guest rooms cannot be moved — the folder lives on the room host."},
      {RoomMovePlan::denyPathTooLong, "The resulting path would exceed 260 characters (261)."},
      {RoomMovePlan::denySameParent, "It is already under that room."},
      {RoomMovePlan::denySelf, "It cannot be moved."},
      {RoomMovePlan::moveFailed, "The room folder could not be moved: disk full"},
  };
  // The same quote and error go in with every plan, so a text that uses neither must leave both
  // out.
  for (const auto& [plan, want] : texts)
    EXPECT_EQ(moveDenyText(plan, q, QStringLiteral("disk full")), want) << chat::roomMovePlanName(plan).toStdString();
}

TEST(RoomMoveRules, DropRuleInOrder) {
  Store s;
  // Builds top > kid > deep, which fills all three levels, with "pinned" and "busy" also under
  // "top". "other", "chat" and "guest" stand at the top level.
  s.add("top", 10);
  s.add("kid", 9, "top");
  s.add("deep", 8, "kid");
  s.add("other", 7);
  s.add("chat", 6, std::nullopt, false);
  s.add("guest", 5);
  s.edit("guest", [](ChatThread& t) { t.guestHostVid = 42; });
  s.add("pinned", 4, "top");
  s.edit("pinned", [](ChatThread& t) { t.folderPinned = true; });
  s.add("busy", 3, "top");
  testHoldBusy(s.store(), "busy");
  struct Case {
    const char* drag;
    const char* target;  // null: the top level
    std::optional<RoomMovePlan> want;
  };
  // Some drags break two rules and so fix their order: "top" dropped on the top level is already
  // there, but its children are reported first. "other" on "deep" would make a fourth level and is
  // refused, while "other" on "kid" lands on the third and is allowed. "pinned" may leave its
  // parent, but gets treeOnly instead of move.
  const std::vector<Case> cases = {
      {"missing", nullptr, std::nullopt},
      {"chat", "top", RoomMovePlan::denyNotRoom},
      {"guest", "top", RoomMovePlan::denyGuest},
      {"other", "other", RoomMovePlan::denySelf},
      {"top", nullptr, RoomMovePlan::denyHasKids},
      {"other", nullptr, RoomMovePlan::denySameParent},
      {"deep", "kid", RoomMovePlan::denySameParent},
      {"other", "chat", RoomMovePlan::denyNotRoom},
      {"other", "deep", RoomMovePlan::denyDepth},
      {"busy", nullptr, RoomMovePlan::denyBusy},
      {"pinned", nullptr, RoomMovePlan::treeOnly},
      {"deep", nullptr, RoomMovePlan::move},
      {"other", "kid", RoomMovePlan::move},
  };
  for (const Case& c : cases) {
    const auto target = c.target ? std::optional<QString>(QString::fromLatin1(c.target)) : std::nullopt;
    EXPECT_EQ(dropPlan(s.store(), QString::fromLatin1(c.drag), target), c.want) << c.drag << " -> " << c.target;
    // Asks for the plan again. Had the first call carried out the move, "deep" to the top level
    // would now give denySameParent and fail here.
    EXPECT_EQ(dropAccepted(dropPlan(s.store(), QString::fromLatin1(c.drag), target)),
              c.want == RoomMovePlan::move || c.want == RoomMovePlan::treeOnly);
  }
}

// A folder that cannot be moved gives the store's error, and the room keeps parent and folder.
TEST(RoomMoveRules, FailedFolderMoveCarriesItsError) {
  Store s;
  const QString root = s.f.path("projects");
  // "r" is added before its parent "p" exists; the parent is just an id at this point.
  s.add("r", 10, "p");
  s.add("p", 11);
  s.edit("r", [&](ChatThread& t) { t.folder = root + "/r"; });
  QDir().mkpath(root + "/r");
  chat::testing::writeText(root + "/r/file.txt", "x");
  // The target's folder is a plain file: nothing can be made under it.
  s.add("t", 12);
  s.edit("t", [&](ChatThread& t) { t.folder = root + "/t"; });
  chat::testing::writeText(root + "/t", "not a folder");
  // The whole move runs here, not just the plan, so the failure comes from the file system.
  const chat::RoomMoveResult done = torvane::testing::runTask(s.f.svc->folders().carryRoomMove("r", QString("t")));
  // Stops the test on any other outcome, since the checks below rely on the error of a failed
  // move.
  ASSERT_EQ(done.plan, RoomMovePlan::moveFailed);
  EXPECT_FALSE(done.error.isEmpty());
  const QString text = moveDenyText(done.plan, RoomMoveQuote{}, done.error);
  EXPECT_TRUE(text.startsWith("The room folder could not be moved: ")) << text.toStdString();
  EXPECT_TRUE(text.contains(done.error));
  // Parent, folder path and the file on disk are checked separately, because a half-done move
  // could change one and leave the others.
  EXPECT_EQ(s.store().find("r")->parentId, QString("p"));
  EXPECT_EQ(s.store().find("r")->folder, root + "/r");
  EXPECT_TRUE(QFile::exists(root + "/r/file.txt"));
}

TEST(RoomMenuRules, DeleteAsksAndFolderOpens) {
  Store s;
  struct D {
    const char* name;
    bool room, client;
    int messages;
    int64_t hostCount;
    QString lastPreview;
    bool asks;
  };
  // Only the first case deletes without asking: an own chat, not on a client, with no messages,
  // host count or preview. The other rows each change one of these, which shows that one reason is
  // enough to ask. The host count of -1 does not count as content, but 3 does, even with no
  // message loaded.
  const std::vector<D> deletes = {
      {"empty own chat", false, false, 0, -1, {}, false},
      {"empty chat on a client", false, true, 0, -1, {}, true},
      {"empty room", true, false, 0, -1, {}, true},
      {"chat with a message", false, false, 1, -1, {}, true},
      {"chat the host counts", false, false, 0, 3, {}, true},
      {"chat with a host preview", false, false, 0, -1, "hi", true},
  };
  for (const D& d : deletes) {
    // The thread is built on its own and not added to the store, so the answer depends on its
    // fields and the client flag alone.
    ChatThread t(QStringLiteral("d"), QStringLiteral("d"), 1, {});
    t.isRoom = d.room;
    for (int i = 0; i < d.messages; ++i) t.messages.emplace_back(ChatRole::user, "m", 1);
    t.msgs = d.hostCount;
    t.lastPreview = d.lastPreview;
    EXPECT_EQ(deleteAsks(t, d.client), d.asks) << d.name;
  }
  const QString dir = s.f.path("rooms/a");
  QDir().mkpath(dir);
  chat::testing::writeText(s.f.path("rooms/file"), "x");
  struct F {
    const char* name;
    std::optional<QString> folder;
    bool client, guest, opens;
  };
  // The first three cases use the same existing directory, so the client flag or the guest host
  // alone turns the answer to no. The rest vary the path: one that does not exist, a plain file, a
  // relative path and no folder at all.
  const std::vector<F> folders = {
      {"local directory", dir, false, false, true},
      {"on a client", dir, true, false, false},
      {"guest room", dir, false, true, false},
      {"missing", s.f.path("rooms/gone"), false, false, false},
      {"a file", s.f.path("rooms/file"), false, false, false},
      {"relative", QStringLiteral("rooms/a"), false, false, false},
      {"none", std::nullopt, false, false, false},
  };
  for (const F& c : folders) {
    ChatThread t(QStringLiteral("f"), QStringLiteral("f"), 1, {});
    t.isRoom = true;
    t.folder = c.folder;
    // Setting a host id is what makes the thread a guest room here, as in the drop test.
    if (c.guest) t.guestHostVid = 9;
    EXPECT_EQ(folderOpenable(t, c.client), c.opens) << c.name;
  }
}

}  // namespace
}  // namespace torvane::app::ui::chatlist
