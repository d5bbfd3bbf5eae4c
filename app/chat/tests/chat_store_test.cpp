// The chat store on a temporary support folder: loading, the legacy move, read positions and
// their delayed save, account changes, atomic writes (also under kill -9), rooms, room folders,
// room moves and deletes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/store/chat_files.h"
#include "app/chat/tests/support/chat_test_util.h"
#include "app/core/app_error.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat {
namespace {

using namespace torvane::app::chat::testing;

using testing::ChatFixture;
using testing::readText;
using testing::writeText;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

// Builds the bytes of a thread file in the form the store itself writes, through toJson. Roles
// alternate starting with the user, so the default of 2 messages gives one from the user and one
// from the assistant, all with text "m" and time 1.
QByteArray threadJson(const QString& id, bool room = false, int messages = 2) {
  ChatThread t(id, QStringLiteral("T ") + id, 1718000000, {});
  for (int i = 0; i < messages; ++i) t.messages.emplace_back(i % 2 ? ChatRole::assistant : ChatRole::user, "m", 1);
  t.isRoom = room;
  return QByteArray::fromStdString(t.toJson().dump());
}

TEST(ChatStore, LoadsOnlyGoodThreadFilesAndLeavesTheRestOnDisk) {
  ChatFixture f;
  // Seven entries go into the folder and one may come out as a thread. Each of the other six
  // breaks a different rule, so a check that gets lost shows up as a larger list at the size
  // assertion.
  const QString dir = f.storeDir(7) + "/chat_threads/";
  writeText(dir + "1718000000000_0a3f.json", threadJson("1718000000000_0a3f"));
  writeText(dir + "1718000000001_0001.txt", threadJson("1718000000001_0001"));
  QDir().mkpath(dir + "1718000000002_0002.json");                                // a sub-folder
  writeText(dir + "1718000000003_0003.json", "{ broken");                        // broken JSON
  writeText(dir + "1718000000004_0004.json", R"({"title":"no id"})");            // missing id
  writeText(dir + "evil.json", threadJson("evil"));                              // foreign name
  // A well-formed name and a well-formed id are not enough: the two must agree. Otherwise a later
  // save of thread 0006 would go to another file than the one it was read from.
  writeText(dir + "1718000000005_0005.json", threadJson("1718000000006_0006"));  // names another
  runTask(f.svc->bindAccount(7));
  ASSERT_EQ(f.svc->store().threads().size(), 1u);
  EXPECT_EQ(f.svc->store().threads()[0]->id, QStringLiteral("1718000000000_0a3f"));
  // Nothing selected a thread, so the load itself made the one it found the current one.
  EXPECT_EQ(f.svc->store().currentId(), QStringLiteral("1718000000000_0a3f"));
  // Rejected files keep their bytes; the load neither repairs nor removes them.
  EXPECT_EQ(readText(dir + "1718000000003_0003.json"), QByteArray("{ broken"));
  EXPECT_TRUE(QFileInfo::exists(dir + "evil.json"));
  // A thread whose id is of a foreign form is never written.
  f.svc->store().addThread(std::make_unique<ChatThread>(QStringLiteral("../../x"), "t", 0, std::vector<ChatMessage>{}),
                           ThreadWrite{});
  EXPECT_FALSE(QFileInfo::exists(f.storeDir(7) + "/x.json"));
}

// Threads read at start keep their messages in the file until they are used: what the list
// shows comes from the file, a save of an unread thread keeps them, and they read back whole.
TEST(ChatStore, UnreadThreadsKeepTheirMessagesInTheFileUntilUsed) {
  const QString a = "1718000000000_0a3f", b = "1718000000001_0b00", c = "1718000000002_0c00";
  // Built anew for each case. The threads cover the forms a scan of the raw file can stumble over:
  // escaped quotes and backslashes, text outside ASCII, blank and system messages, members of a
  // room, and a thread with no messages.
  auto fixtures = [&] {
    std::vector<ChatThread> out;
    ChatThread ta(a, "plain", 1718000001, {});
    ta.messages.emplace_back(ChatRole::user, "first \"quoted\"\n\n  second line", 1);
    ta.messages.back().sender = "kim@example.com";
    ta.messages.emplace_back(ChatRole::assistant, QString::fromUtf8("답 \\ back\\slash"), 2);
    ta.messages.back().actions = {AiAction{"Bash", "ls"}};
    ta.messages.emplace_back(ChatRole::assistant, "  \n ", 3);  // blank: the preview is the one before
    ta.messages.emplace_back(ChatRole::system, "note", 4);      // not visible
    out.push_back(ta);
    ChatThread tb(b, "room", 1718000002, {});
    tb.isRoom = true;
    tb.members = QStringList{"kim@example.com", "lee@example.com"};
    tb.messages.emplace_back(ChatRole::user, QString::fromUtf8("방 \u3000 text"), 5);
    out.push_back(tb);
    out.push_back(ChatThread(c, "empty", 1718000003, {}));
    return out;
  };
  // Compares the messages alone, as JSON text. Title and revision stay out of it, since some cases
  // rename the thread.
  auto listJson = [](const ChatThread& t) { return t.toJson()["messages"].dump(); };
  struct Case {
    const char* name;
    // Runs once per thread while its messages are still unread, on the store that loaded the
    // files.
    std::function<void(ChatFixture&, const ChatThread&)> change;
    int added;
  };
  const std::vector<Case> cases = {
      {"untouched", [](ChatFixture&, const ChatThread&) {}, 0},
      {"renamed while unread",
       [](ChatFixture& f, const ChatThread& t) { runTask(f.svc->store().renameThread(t.id, "renamed")); }, 0},
      {"renamed, saved by the writer",
       [](ChatFixture& f, const ChatThread& t) {
         // With a limit of one character the rename's save goes to the writer thread. The thread's
         // messages are still unread at that point, so the writer's path has to carry them over
         // from the old file as well.
         f.svc->store().threadWriteOffLoopChars = 1;
         runTask(f.svc->store().renameThread(t.id, "renamed"));
         f.svc->store().flushWrites();
       },
       0},
      {"message added while unread",
       [](ChatFixture& f, const ChatThread& t) {
         // Adding to an unread thread needs the stored messages first; were they not read in
         // before the append, the save would leave just the new one in the file.
         testEdit(f.svc->store(), t.id, [](ChatThread& th) { th.messages.emplace_back(ChatRole::user, "new", 9); });
       },
       1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ChatFixture f;
    const std::vector<ChatThread> want = fixtures();
    for (const ChatThread& t : want) {
      // Files as another writer might lay them out: indented with the keys in another order, or
      // after a byte order mark.
      json j = json::parse(t.toJson().dump());
      // Thread a gets a byte order mark before compact JSON, b is indented and has gone through a
      // second JSON type, and c is written as toJson gives it. The store must find the messages in
      // each of these layouts.
      writeText(f.storeDir(7) + "/chat_threads/" + t.id + ".json",
                QByteArray(t.id == a ? "\xEF\xBB\xBF" : "") +
                    QByteArray::fromStdString(t.id == b ? j.dump(2) : t.toJson().dump()));
    }
    runTask(f.svc->bindAccount(7));
    ChatStore& store = f.svc->store();
    ASSERT_EQ(store.threads().size(), 3u);
    for (const ChatThread& w : want) {
      const ChatThread& t = *store.find(w.id);
      // A thread without messages counts as loaded, as there is nothing left to fetch. So c is
      // expected to be loaded here, while a and b are not.
      EXPECT_EQ(t.messages.loaded(), w.messages.all().empty()) << w.id.toStdString();
      EXPECT_EQ(t.visibleCount(), w.visibleCount());
      EXPECT_EQ(t.bodyLastRole(), w.bodyLastRole());
      EXPECT_EQ(t.bodyPreview(), w.bodyPreview());
    }
    // The last visible message of a is blank and the system note after it does not count, so the
    // preview falls back to the second message.
    EXPECT_EQ(store.find(a)->bodyPreview(), QString::fromUtf8("답 \\ back\\slash"));
    for (const ChatThread& w : want) k.change(f, *store.find(w.id));
    if (k.added == 0) {
      // A rename must not pull the messages into memory. Had it done so, a and b would report
      // loaded here although their files hold messages.
      for (const ChatThread& w : want) EXPECT_FALSE(store.find(w.id)->messages.loaded() && !w.messages.all().empty());
    }
    // The restart ends the old store, so the reference named store must not be used from here on.
    // What follows is read from disk by a new store.
    ChatStore& again = f.restart().store();
    runTask(f.svc->bindAccount(7));
    for (const ChatThread& w : want) {
      const ChatThread* t = again.find(w.id);
      ASSERT_TRUE(t);
      ChatThread expected = w;
      // In the case that adds one, each thread ends with its old messages followed by "new",
      // including c, which started with none.
      for (int i = 0; i < k.added; ++i) expected.messages.emplace_back(ChatRole::user, "new", 9);
      EXPECT_EQ(listJson(*t), listJson(expected)) << w.id.toStdString();
      EXPECT_FALSE(t->messages.unreadable());
      // The title changed in the two rename cases alone. The untouched case and the one that adds
      // a message keep the title from the fixture.
      EXPECT_EQ(t->title, k.added == 0 && std::string(k.name) != "untouched" ? QString("renamed") : w.title);
    }
  }
}

// Messages that turn out unreadable when they are first used stay in the file as they are.
TEST(ChatStore, StoredMessagesThatCannotBeReadAreLeftInTheFile) {
  ChatFixture f;
  const QString file = f.storeDir(7) + "/chat_threads/1718000000000_0a3f.json";
  // The time is a string where a number belongs. Role and text are fine, so the thread enters the
  // list and the fault shows up when the messages themselves are read.
  const QByteArray bytes = R"({"id":"1718000000000_0a3f","title":"t","messages":[{"role":"user","text":"a","ts":"x"}]})";
  writeText(file, bytes);
  // A wrongly typed role or text already keeps the thread out of the list.
  writeText(f.storeDir(7) + "/chat_threads/1718000000001_0001.json",
            R"({"id":"1718000000001_0001","messages":[{"role":5,"text":"a"}]})");
  writeText(f.storeDir(7) + "/chat_threads/1718000000002_0002.json",
            R"({"id":"1718000000002_0002","messages":[{"role":"user","text":[]}]})");
  runTask(f.svc->bindAccount(7));
  ChatStore& store = f.svc->store();
  ASSERT_EQ(store.threads().size(), 1u);
  const ChatThread& t = *store.find("1718000000000_0a3f");
  // This count comes from the scan at load, before the messages are parsed. It stays at 1 although
  // the same message cannot be read in afterwards.
  EXPECT_EQ(t.visibleCount(), 1);
  // Asking for the messages makes the store try to read them. The failure appears as an empty list
  // plus the unreadable flag, which sets it apart from a thread that has no messages.
  EXPECT_TRUE(t.messages.empty());
  EXPECT_TRUE(t.messages.unreadable());
  // An ordinary save would now write the empty list over the stored message. The file must
  // therefore keep its exact bytes, even though that leaves the new title out of it as well.
  runTask(store.renameThread(t.id, "renamed"));
  store.flushWrites();
  EXPECT_EQ(readText(file), bytes);
}

TEST(ChatStore, LegacyMoveRunsOnceAndOnlyWithoutItsMarker) {
  // Without the marker the old layout moves into the first account that binds. With it the same
  // old files must stay where they are and have no effect on the account.
  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker ? "marker present" : "no marker");
    ChatFixture f;
    writeText(f.path("chat_config.json"), R"({"aiEngine":"codex"})");
    writeText(f.path("room_invites.json"), "[]");
    writeText(f.path("chat_threads/1718000000000_0a3f.json"), threadJson("1718000000000_0a3f"));
    if (marker) writeText(f.path("chat/.migrated"), "");
    runTask(f.svc->bindAccount(42));
    // Moved means gone from the old place, so the old config survives exactly when the marker was
    // there beforehand.
    EXPECT_EQ(QFileInfo::exists(f.path("chat_config.json")), marker);
    EXPECT_EQ(QFileInfo::exists(f.storeDir(42) + "/room_invites.json"), !marker);
    EXPECT_EQ(f.svc->store().threads().size(), marker ? 0u : 1u);
    // "codex" can only have come from the moved file; "claude" is the default of an account
    // without a config.
    EXPECT_EQ(f.svc->store().settings().aiEngine, QString::fromLatin1(marker ? "claude" : "codex"));
    EXPECT_TRUE(QFileInfo::exists(f.path("chat/.migrated")));
    // The second account gets nothing of the old layout.
    runTask(f.svc->bindAccount(43));
    // The first bind left the marker behind, so a second account starts empty in both rounds.
    EXPECT_TRUE(f.svc->store().threads().empty());
  }
}

TEST(ChatStore, ReadStatesAreSavedAbout300msAfterTheBurst) {
  ChatFixture f;
  writeText(f.storeDir(7) + "/chat_threads/1718000000000_0a3f.json", threadJson("1718000000000_0a3f", false, 4));
  const QString file = f.storeDir(7) + "/chat_read_state.json";
  runTask(f.svc->bindAccount(7));
  // No read state yet: nothing unread, the file follows the load.
  EXPECT_EQ(f.svc->store().threads()[0]->unreadCount(), 0);
  // The load gave the thread a read position that no file holds yet, so a save is waiting on the
  // timer. The file must still be absent at this point, which shows that the save is delayed and
  // not made during the load.
  EXPECT_TRUE(f.svc->store().readSavePending());
  EXPECT_FALSE(QFileInfo::exists(file));
  ASSERT_TRUE(waitWithEvents([&] { return QFileInfo::exists(file); }, 5s));
  // Removed so that its return proves a second write. Otherwise the wait below would be satisfied
  // by the file from the load.
  QFile::remove(file);
  // A burst folds into one write, made only after the burst has been quiet for 300 ms.
  testEdit(
      f.svc->store(), "1718000000000_0a3f", [](ChatThread& t) { t.messages.emplace_back(ChatRole::user, "more", 2); },
      kInMemory);
  QElapsedTimer clock;
  // Started before the mark is set, so the time measured covers the whole delay and cannot come
  // out shorter than it.
  clock.start();
  EXPECT_TRUE(f.svc->store().setRead("1718000000000_0a3f", 5));
  // A repeated mark, a negative one and an unknown thread are all refused, and the caller learns
  // that nothing changed. Of these four calls the first alone moves the position.
  EXPECT_FALSE(f.svc->store().setRead("1718000000000_0a3f", 5));
  EXPECT_FALSE(f.svc->store().setRead("1718000000000_0a3f", -1));
  EXPECT_FALSE(f.svc->store().setRead("1718000000000_ffff", 9));
  ASSERT_TRUE(waitWithEvents([&] { return QFileInfo::exists(file); }, 5s));
  // Five percent of 300 ms is 15 ms, so the earliest firing is at 285 ms; 280 leaves a little room
  // for rounding.
  EXPECT_GE(clock.elapsed(), 280);  // a coarse Qt timer may fire up to 5% early
  EXPECT_EQ(json::parse(readText(file).toStdString())["1718000000000_0a3f"]["n"], 5);
}

TEST(ChatStore, RoomReadStateKeepsTheSignedInReader) {
  ChatFixture f;
  const QString id = "1718000000000_0a3f";
  writeText(f.storeDir(7) + "/chat_threads/" + id + ".json", threadJson(id, true, 3));
  runTask(f.svc->bindAccount(7));
  // Saved directly instead of waiting for the timer, so that the restart has a file to read.
  f.svc->store().saveReadStates();
  ChatService& again = f.restart();
  runTask(again.bindAccount(7));
  EXPECT_EQ(again.store().threads()[0]->unreadCount(), 0);
  // A state with other readers only: the signed-in reader has read nothing.
  writeText(f.storeDir(7) + "/chat_read_state.json", R"({"1718000000000_0a3f":{"n":3,"ts":1,"by":{"lee@x.io":3}}})");
  ChatService& third = f.restart();
  runTask(third.bindAccount(7));
  // The file says n is 3, but in a room the entry under "by" decides, and the signed-in reader is
  // missing there. The mark therefore falls to 0 and all three messages count as unread.
  EXPECT_EQ(third.store().threads()[0]->readMark, 0);
  EXPECT_EQ(third.store().threads()[0]->unreadCount(), 3);
}

TEST(ChatStore, BindingTwiceLoadsOnceAndAnotherAccountEmptiesMemory) {
  ChatFixture f;
  f.vid = 0;  // without a virtual id the bot heal leaves the stored lastBotVid as it is
  writeText(f.storeDir(7) + "/chat_threads/1718000000000_0a3f.json", threadJson("1718000000000_0a3f"));
  writeText(f.storeDir(8) + "/chat_threads/1718000000001_0b00.json", threadJson("1718000000001_0b00"));
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, and 4294967296 is 2^32, one past the
  // unsigned 32-bit range. Both come back exact only if the ids stay 64-bit integers all the way.
  writeText(f.storeDir(7) + "/chat_config.json",
            R"({"remoteHostVid":9007199254740993,"borrowedEngine":true,"lastBotVid":4294967296})");
  runTask(f.svc->bindAccount(7));
  EXPECT_EQ(f.svc->store().settings().remoteHostVid, 9007199254740993LL);
  EXPECT_EQ(f.svc->store().settings().lastBotVid, 4294967296LL);
  // A file that appears after the first bind is the probe: if binding account 7 again read the
  // folder once more, there would be two threads.
  writeText(f.storeDir(7) + "/chat_threads/1718000000002_0c00.json", threadJson("1718000000002_0c00"));
  runTask(f.svc->bindAccount(7));
  EXPECT_EQ(f.svc->store().threads().size(), 1u);
  // Quotes waiting in the composer belong to the account too. This one must be gone after the
  // change to account 8.
  f.svc->store().addComposerQuote("1718000000000_0a3f", ChatQuote{"AI", "x", true});
  runTask(f.svc->bindAccount(8));
  ASSERT_EQ(f.svc->store().threads().size(), 1u);
  EXPECT_EQ(f.svc->store().threads()[0]->id, QStringLiteral("1718000000001_0b00"));
  // Account 8 has no config file, so an unset value here shows that the settings were reset and
  // not carried over from account 7.
  EXPECT_FALSE(f.svc->store().settings().remoteHostVid.has_value());
  EXPECT_TRUE(f.svc->store().composerQuotes(QStringLiteral("1718000000000_0a3f")).empty());
  // Logging out clears the memory and the account id; the files stay for the next sign-in.
  runTask(f.svc->clearForLogout());
  EXPECT_TRUE(f.svc->store().threads().empty());
  EXPECT_FALSE(f.svc->store().accountId().has_value());
  EXPECT_TRUE(QFileInfo::exists(f.storeDir(8) + "/chat_threads/1718000000001_0b00.json"));
}

TEST(ChatStore, ConfigKeepsAllKeysInOrder) {
  ChatFixture f;
  f.vid = 0;  // the bot heal would store this device's vid
  runTask(f.svc->bindAccount(7));
  f.svc->store().changeSettings([](ChatSettings& s) {
    s.remoteHostVid = 4294967297LL;
    // An engine name the store does not know is written as "claude", as the expected text below
    // shows.
    s.aiEngine = "no-such-engine";
    s.aiAssistRooms["1_0000"] = true;
  });
  f.svc->store().saveConfig();
  // saveConfig hands the text to the writer thread, so the file may be read only after the flush.
  f.svc->store().flushWrites();
  // The text is compared byte for byte: every key is written, also those that are null, false or
  // empty, and in a fixed order. A new setting has to be added here at its place in that order.
  EXPECT_EQ(readText(f.storeDir(7) + "/chat_config.json").toStdString(),
            R"({"remoteHost":null,"remoteHostVid":4294967297,"remoteHostName":null,"borrowedEngine":false,)"
            R"("hostServing":false,"publicHost":false,"publicHostAllowExec":false,"hostPickedBy":null,)"
            R"("roomBotRooms":[],"aiAssistRooms":{"1_0000":true},"aiCoopRooms":{},"aiEngine":"claude",)"
            R"("customAiCommand":"","lastBotVid":0})");
}

// The room AI switch: listeners hear of it once the file holds it, and it survives a restart.
TEST(ChatStore, AiAssistIsSavedBeforeListenersHearOfIt) {
  ChatFixture f;
  runTask(f.svc->bindAccount(7));
  const QString file = f.storeDir(7) + "/chat_config.json";
  QStringList seen;
  // The listener reads the file at the moment it is told. What it collects is therefore the state
  // of the disk at the signal, not after the task has ended.
  QObject::connect(&f.svc->store(), &ChatStore::settingsChanged, [&] { seen << readText(file); });
  runTask(f.svc->setAiAssist(QStringLiteral("1_0000"), false));
  // Exactly one signal for one switch; an extra one sent before the save would show up here as a
  // second entry.
  ASSERT_EQ(seen.size(), 1);
  EXPECT_TRUE(seen[0].contains(QStringLiteral(R"("aiAssistRooms":{"1_0000":false})"))) << seen[0].toStdString();
  ChatService& again = f.restart();
  runTask(again.bindAccount(7));
  EXPECT_EQ(again.store().settings().aiAssistRooms.at(QStringLiteral("1_0000")), false);
}

// The store is the user's alone; large threads go to the writer thread and keep their order
// with later writes and a delete of the same file.
TEST(ChatStore, PrivateFilesAndLargeThreadsWrittenOffTheLoop) {
  ChatFixture f;
  ChatService& s = *f.svc;
  runTask(s.bindAccount(7));
  s.store().threadWriteOffLoopChars = 1000;
  const QString id = runTask(s.host().createThreadReturningId({}, 0, {}, std::nullopt, false, QStringLiteral("big")));
  s.store().saveReadStates();
  s.store().flushWrites();
  const QString file = f.storeDir(7) + "/chat_threads/" + id + ".json";
  // The mask keeps the read, write and execute bits of owner, current user, group and others.
  // Comparing the whole value means that any right for group or others fails the test, not just
  // that a right of the owner is missing.
  auto mode = [](const QString& p) { return static_cast<int>(QFileInfo(p).permissions() & 0x7777); };
  // Qt reports the rights of the file's owner and those of the running user separately. The test
  // owns its files, so both sets are expected; together they stand for mode 0700 on folders and
  // 0600 on files.
  const int dirMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadUser |
                      QFileDevice::WriteUser | QFileDevice::ExeUser;
  const int fileMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                       QFileDevice::WriteUser;
  for (const QString& d : {f.path("chat"), f.storeDir(7), f.storeDir(7) + "/chat_threads"})
    EXPECT_EQ(mode(d), dirMode) << d.toStdString();
  EXPECT_EQ(mode(file), fileMode);
  EXPECT_EQ(mode(f.storeDir(7) + "/chat_read_state.json"), fileMode);

  // Every thread is now large enough for the writer thread, which the held rename below depends
  // on. A save made on the loop would wait in that rename with nobody left to release it.
  s.store().threadWriteOffLoopChars = 1;
  // The writer's rename waits until released: persisting goes on meanwhile.
  std::atomic<bool> release{false};
  // The hook stands in for the rename that puts a finished temporary file in place. An empty
  // result means success and a text means failure. Other targets pass straight through.
  setRenameForTest([&](const QString& from, const QString& to) -> std::optional<QString> {
    while (to == file && !release) std::this_thread::sleep_for(1ms);
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
      return QStringLiteral("rename");
    return std::nullopt;
  });
  // Taken before the edits, because the thread may already hold messages from its creation.
  const size_t before = s.store().find(id)->messages.size();
  // Each edit asks for a save. All twenty return while the writer is held, so asking does not wait
  // for the disk.
  for (int i = 0; i < 20; ++i) {
    testEdit(s.store(), id, [&](ChatThread& t) {
      t.messages.emplace_back(ChatRole::user, QString(200, QLatin1Char('a' + i % 26)), 1);
    });
  }
  // Nothing has been renamed yet, so readers still see the old thread, whole. This is an EXPECT so
  // that a mismatch does not return early and skip the release below.
  EXPECT_EQ(ChatThread::fromJson(json::parse(readText(file).toStdString())).messages.size(), before);
  // Must come before the flush, which would otherwise wait for a writer that is itself waiting for
  // this flag.
  release = true;
  s.store().flushWrites();
  // Taken out once the writer is idle, since the hook refers to locals of this test.
  setRenameForTest({});
  EXPECT_EQ(ChatThread::fromJson(json::parse(readText(file).toStdString())).messages.size(), before + 20);
  // A save is queued and the delete follows at once. If the write could land after the delete, the
  // file would come back and the thread would return at the next load.
  testEdit(s.store(), id, [](ChatThread& t) { t.title = QStringLiteral("after"); });
  runTask(s.store().deleteThread(id));
  s.store().flushWrites();
  EXPECT_FALSE(QFileInfo::exists(file));
}

// The settings and the read positions are written by the writer's thread: while it is held at a
// rename the files keep their old whole form, a burst meanwhile folds into one more write of each,
// the last state wins, and what is still queued is on disk once the store is gone.
TEST(ChatStore, SettingsAndReadPositionsWrittenOffTheLoopLastOneWins) {
  ChatFixture f;
  f.vid = 0;  // the bot heal would store this device's vid
  const QString id = "1718000000000_0a3f";
  writeText(f.storeDir(7) + "/chat_threads/" + id + ".json", threadJson(id, false, 2));
  runTask(f.svc->bindAccount(7));
  ChatStore& store = f.svc->store();
  // Both files must exist with known content before the writer is held. Otherwise there would be
  // no old form to compare with during the burst.
  store.saveConfig();
  store.saveReadStates();
  store.flushWrites();
  const QString config = f.storeDir(7) + "/chat_config.json";
  const QString reads = f.storeDir(7) + "/chat_read_state.json";
  const QByteArray oldConfig = readText(config), oldReads = readText(reads);
  ASSERT_FALSE(oldConfig.isEmpty());
  ASSERT_FALSE(oldReads.isEmpty());

  struct Rename {
    QString to;
    QByteArray staged;  // the temporary file as it is renamed
    bool onLoop = false;
  };
  // Guards the list of renames, which the writer thread fills while the test reads it.
  std::mutex mu;
  std::vector<Rename> renames;
  std::atomic<bool> release{false};
  // Whatever happens below, the writer is let go before the test's state goes.
  struct LetGo {
    std::atomic<bool>& release;
    ChatFixture& f;
    // The order matters: release the writer, let it finish, then remove the hook. The object is
    // declared after the flag, the mutex and the list, so it is destroyed before them, also when
    // an ASSERT returns early. It goes through f.svc because the service is replaced by the
    // restart further down.
    ~LetGo() {
      release = true;
      f.svc->store().flushWrites();
      setRenameForTest({});
    }
  } letGo{release, f};
  const auto loop = std::this_thread::get_id();
  setRenameForTest([&](const QString& from, const QString& to) -> std::optional<QString> {
    {
      // The lock covers the note alone. Were it still held while the writer waits below, renamesOf
      // would block on the loop and the release would never come.
      std::lock_guard lock(mu);
      // The temporary file is read before the rename, since afterwards it no longer exists under
      // that name.
      renames.push_back({to, readText(from), std::this_thread::get_id() == loop});
    }
    // Held only off the loop: a write made on it goes through and is seen as such.
    while (!release && std::this_thread::get_id() != loop) std::this_thread::sleep_for(1ms);
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
      return QStringLiteral("rename");
    return std::nullopt;
  });
  auto renamesOf = [&](const QString& path) {
    std::lock_guard lock(mu);
    return std::count_if(renames.begin(), renames.end(), [&](const Rename& r) { return r.to == path; });
  };

  // The writer is held at its first rename: the loop goes on, both files stay as they were.
  store.changeSettings([](ChatSettings& s) { s.lastBotVid = 1; });
  store.saveConfig();
  ASSERT_TRUE(store.setRead(id, 10));
  store.saveReadStates();
  // Wait until the writer has really reached the hook. From then on it is stuck with one file in
  // hand, so the burst below has to gather behind it.
  ASSERT_TRUE(waitWithEvents([&] { return renamesOf(config) + renamesOf(reads) >= 1; }, 20s));
  // Forty-nine more changes of each file. The last round leaves lastBotVid at 50 and the read mark
  // at 10 + 50 = 60, the two values looked for on disk after the release.
  for (int i = 2; i <= 50; ++i) {
    store.changeSettings([&](ChatSettings& s) { s.lastBotVid = i; });
    store.saveConfig();
    EXPECT_TRUE(store.setRead(id, 10 + i));
    store.saveReadStates();
  }
  EXPECT_EQ(readText(config), oldConfig);
  EXPECT_EQ(readText(reads), oldReads);
  release = true;
  store.flushWrites();
  {
    std::lock_guard lock(mu);
    for (const Rename& r : renames) {
      EXPECT_FALSE(r.onLoop) << r.to.toStdString();
      // Every staged file was whole: it parses.
      EXPECT_TRUE(json::accept(r.staged.toStdString())) << r.to.toStdString();
    }
  }
  // One held write and at most one for the rest of the burst, per file.
  EXPECT_GE(renamesOf(config), 1);
  // Fifty saves were asked for, so a count of at most 2 shows that waiting saves of the same file
  // replace each other instead of queuing up.
  EXPECT_LE(renamesOf(config), 2);
  EXPECT_GE(renamesOf(reads), 1);
  EXPECT_LE(renamesOf(reads), 2);
  EXPECT_EQ(json::parse(readText(config).toStdString())["lastBotVid"], 50);
  EXPECT_EQ(json::parse(readText(reads).toStdString())[id.toStdString()]["n"], 60);
  const int fileMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                       QFileDevice::WriteUser;
  for (const QString& p : {config, reads})
    EXPECT_EQ(static_cast<int>(QFileInfo(p).permissions() & 0x7777), fileMode) << p.toStdString();
  // Hidden files are listed too, so a temporary file whose name starts with a dot would also be
  // found.
  const QStringList left = QDir(f.storeDir(7)).entryList({QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden);
  EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();

  // Queued and not waited for: the store's end writes it.
  store.changeSettings([](ChatSettings& s) { s.lastBotVid = 77; });
  store.saveConfig();
  // There is no flush before the restart on purpose: ending the old store has to write out what is
  // still queued. The reference named store must not be used after this line.
  ChatService& again = f.restart();
  EXPECT_EQ(json::parse(readText(config).toStdString())["lastBotVid"], 77);
  // And a load reads what was handed over last.
  runTask(again.bindAccount(7));
  EXPECT_EQ(again.store().settings().lastBotVid, 77);
  again.store().changeSettings([](ChatSettings& s) { s.lastBotVid = 78; });
  // Again no flush. The load directly after must see 78, although the file may still hold 77 at
  // that moment.
  again.store().saveConfig();
  again.store().loadConfig();
  EXPECT_EQ(again.store().settings().lastBotVid, 78);
}

TEST(ChatFiles, LockedTargetIsWrittenDirectlyWithoutTemporaryLeft) {
  torvane::testing::ensureQtApp();
  QTemporaryDir d;
  const QString target = d.path() + "/replica.json";
  int renames = 0;
  // Every rename fails, as if another program held the target open. The counter shows how often
  // the write tries before it gives up on replacing the file.
  setRenameForTest([&](const QString&, const QString&) -> std::optional<QString> {
    ++renames;
    return QStringLiteral("locked");
  });
  runTask(writeFileAtomic(target, "new text"));
  setRenameForTest(nullptr);
  // Four attempts fail, then the text is written straight into the target. The content arrives,
  // but on this path without the all-or-nothing effect of a rename.
  EXPECT_EQ(renames, 4);
  EXPECT_EQ(readText(target), QByteArray("new text"));
  EXPECT_EQ(QDir(d.path()).entryList(QDir::Files), QStringList{"replica.json"});
  // A folder in the way: the error reaches the caller, no temporary stays.
  QDir().mkpath(d.path() + "/taken");
  writeText(d.path() + "/taken/x", "x");
  EXPECT_THROW(runTask(writeFileAtomic(d.path() + "/taken", "t")), AppError);
  EXPECT_EQ(QDir(d.path()).entryList(QDir::Files), QStringList{"replica.json"});
}

// A child process saves a large thread over and over; killed at any moment, the file is the old
// or the new thread, whole.
TEST(ChatFiles, KillNineMidSaveLeavesAWholeFile) {
  ChatFixture f;
  runTask(f.svc->bindAccount(7));
  const QString id = "1718000000000_0a3f";
  const QString file = f.storeDir(7) + "/chat_threads/" + id + ".json";
  ChatThread big(id, "big", 1, {});
  // 6000 messages of 200 characters make about 1.2 million characters, so a save takes long enough
  // for a kill to land in the middle of it.
  for (int i = 0; i < 6000; ++i) big.messages.emplace_back(ChatRole::user, QString(200, QChar('a' + i % 26)), i);
  f.svc->store().addThread(std::make_unique<ChatThread>(big), ThreadWrite{});
  const QByteArray first = readText(file);
  for (int round = 0; round < 3; ++round) {
    // The child has just the thread that forked, so there is no writer thread to hand work to. It
    // therefore writes with writeFileAtomicOnce directly and loops until it is killed; it must not
    // return into the test runner.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ChatThread t = big;
      for (int n = 0;; ++n) {
        // A new revision each time, so that successive saves differ in their bytes.
        t.seq = n;
        writeFileAtomicOnce(file, QByteArray::fromStdString(t.toJson().dump()));
      }
    }
    const auto before = QFileInfo(file).lastModified();
    // Wait for a first save by the child, so that the kill hits a process that is busy saving and
    // not one that is still starting.
    ASSERT_TRUE(waitWithEvents(
        [&] {
          QFileInfo fi(file);
          fi.refresh();
          return fi.lastModified() != before;
        },
        20s));
    // Waits of 2, 7 and 12 ms in the three rounds, so that the kill falls at different points of a
    // save.
    usleep(2000 + round * 5000);
    kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child. After this it can no longer touch the file, so what is read next is final.
    waitpid(pid, &status, 0);
    const QByteArray now = readText(file);
    // A file cut short would fail to parse here; the count below then confirms that no message is
    // missing.
    const ChatThread back = ChatThread::fromJson(json::parse(now.toStdString()));
    EXPECT_EQ(back.messages.size(), 6000u);
  }
}

// ---- rooms ----------------------------------------------------------------------------------

struct RoomFixture : ChatFixture {
  // Rooms need a signed-in account and a project root before they can get a folder, so both are
  // set up for every test that uses this fixture.
  RoomFixture() {
    runTask(svc->bindAccount(7));
    svc->folders().rootPrefs().save(path("projects"));
  }
  // Creates a room and returns it; newRoom makes the new room the current one, which is how it is
  // found here. Note the order of the arguments: parent before folder in this helper, folder
  // before parent in newRoom.
  const ChatThread& room(std::optional<QString> title, std::optional<QString> parent = std::nullopt,
                         std::optional<QString> folder = std::nullopt) {
    runTask(svc->store().newRoom(std::move(title), std::move(folder), std::move(parent)));
    return *svc->store().current();
  }
};

TEST(ChatRooms, NewRoomDefaultsFolderAndDepthLimit) {
  RoomFixture f;
  const ChatThread& a = f.room(QStringLiteral("Alpha"));
  EXPECT_TRUE(a.isRoom);
  EXPECT_TRUE(a.onboarded);
  EXPECT_EQ(a.members, QStringList{f.email});
  ASSERT_EQ(a.bots.size(), 1u);
  // The creator's own device becomes the first bot of the room and also its host, with the same id
  // 7001 and the same name "desk".
  EXPECT_EQ(a.bots[0], (RoomBot{7001, f.email, "desk", "mine"}));
  EXPECT_EQ(a.hostVid, 7001);
  EXPECT_EQ(a.hostName, QStringLiteral("desk"));
  EXPECT_EQ(a.folder, f.path("projects/Alpha"));
  EXPECT_TRUE(QFileInfo(f.path("projects/Alpha")).isDir());
  EXPECT_EQ(f.registered, QStringList{f.path("projects/Alpha")});
  EXPECT_TRUE(a.messages.at(0).text.startsWith("Guide.\n\n"));
  // The room was given a name, so the guide leaves out the sentence about the AI naming it.
  EXPECT_FALSE(a.messages.at(0).text.contains("The AI will name"));
  EXPECT_TRUE(QFileInfo::exists(f.storeDir(7) + "/chat_threads/" + a.id + ".json"));
  const QString aId = a.id;
  const QString bId = f.room("Beta", aId).id;
  const QString cId = f.room("Gamma", bId).id;
  // Depth counts from 0: Alpha is 0, Beta 1 and Gamma 2. The folders nest in the same way.
  EXPECT_EQ(f.svc->store().roomDepthOf(cId), 2);
  EXPECT_EQ(f.svc->store().find(cId)->folder, f.path("projects/Alpha/Beta/Gamma"));
  // Asked to go under the grandchild, the room lands under its parent (depth 1).
  const ChatThread& d = f.room("Delta", cId);
  EXPECT_EQ(d.parentId, bId);
  // Delta becomes a sibling of Gamma. Creating a room too deep is corrected silently, whereas
  // moving one there is refused with denyDepth.
  EXPECT_EQ(f.svc->store().roomDepthOf(d.id), 2);
  // An unnamed room: default title, provisional folder; its first name renames the folder once.
  const ChatThread& u = f.room(QStringLiteral("새 펠수네방"));
  // The title passed in is treated as a default one, not as a name someone chose. That is why the
  // room is not yet onboarded and gets a provisional folder.
  EXPECT_EQ(u.title, QStringLiteral("새 프로젝트"));
  EXPECT_FALSE(u.onboarded);
  ASSERT_TRUE(u.folder);
  EXPECT_TRUE(isTempRoomDirName(baseName(*u.folder)));
  const QString uId = u.id;
  // The first real name is trimmed, renames the provisional folder and marks the room as
  // onboarded. After that a rename changes the title alone, so the folder stays at "Named" when
  // the title becomes "Other".
  runTask(f.svc->store().renameThread(uId, "  Named  "));
  EXPECT_EQ(f.svc->store().find(uId)->folder, f.path("projects/Named"));
  EXPECT_TRUE(f.svc->store().find(uId)->onboarded);
  runTask(f.svc->store().renameThread(uId, "Other"));
  EXPECT_EQ(f.svc->store().find(uId)->folder, f.path("projects/Named"));
  // Without a project root the room waits for its folder.
  f.svc->folders().rootPrefs().save("");
  const ChatThread& p = f.room("Pending");
  EXPECT_FALSE(p.folder);
  EXPECT_TRUE(p.folderPending);
  const QString pId = p.id;
  f.svc->folders().rootPrefs().save(f.path("later"));
  // Returns how many rooms received a folder. The folder is made under the root in force now,
  // "later", and not under the one that was set when the fixture started.
  EXPECT_EQ(runTask(f.svc->folders().attachPendingRoomFolders()), 1);
  EXPECT_EQ(f.svc->store().find(pId)->folder, f.path("later/Pending"));
}

TEST(ChatRooms, DepthWalkNamesAndDates) {
  RoomFixture f;
  // A cycle and a long chain, written as files.
  QStringList ids;
  for (int i = 0; i < 14; ++i)
    ids << QStringLiteral("17180000000%1_00%2").arg(i, 2, 10, QChar('0')).arg(i, 2, 10, QChar('0'));
  const QString dir = f.storeDir(9) + "/chat_threads/";
  // Each room is the child of the one before, so room i sits at depth i. Files are used because
  // creating rooms through the store would stop at the depth limit.
  for (int i = 0; i < 14; ++i) {
    ChatThread t(ids[i], "r" + QString::number(i), 1, {});
    t.isRoom = true;
    if (i > 0) t.parentId = ids[i - 1];
    writeText(dir + ids[i] + ".json", QByteArray::fromStdString(t.toJson().dump()));
  }
  ChatThread x("1718000000000_aaaa", "x", 1, {}), y("1718000000000_bbbb", "y", 1, {});
  x.isRoom = y.isRoom = true;
  // Each of the two names the other as its parent, so a walk upwards that has no limit would not
  // end.
  x.parentId = y.id;
  y.parentId = x.id;
  writeText(dir + x.id + ".json", QByteArray::fromStdString(x.toJson().dump()));
  writeText(dir + y.id + ".json", QByteArray::fromStdString(y.toJson().dump()));
  runTask(f.svc->bindAccount(9));
  // The true depth is 13, but the walk upwards gives up after a fixed number of steps and reports
  // 11. Shorter chains such as ids[3] are exact.
  EXPECT_EQ(f.svc->store().roomDepthOf(ids[13]), 11);
  EXPECT_EQ(f.svc->store().roomDepthOf(ids[3]), 3);
  EXPECT_LE(f.svc->store().roomDepthOf(x.id), 2);
  EXPECT_EQ(f.svc->store().roomDepthOf(std::nullopt), 0);
  // Names are compared without outer blanks and without regard to case, so "  R0 " meets the room
  // "r0". A title of blanks alone conflicts with nothing.
  const ChatThread* conflict = f.svc->store().roomNameConflict("  R0 ", std::nullopt);
  ASSERT_NE(conflict, nullptr);
  EXPECT_EQ(conflict->id, ids[0]);
  EXPECT_EQ(f.svc->store().roomNameConflict(" R1", ids[0])->id, ids[1]);
  EXPECT_EQ(f.svc->store().roomNameConflict("   ", std::nullopt), nullptr);
  // The part before the underscore is read as milliseconds since 1970. 946684800000 is midnight
  // UTC on 1 January 2000 and is the first value accepted; one millisecond less gives no date.
  EXPECT_FALSE(roomCreatedAtFromId("946684799999_0000"));
  EXPECT_EQ(roomCreatedAtFromId("946684800000_0000")->toUTC(), QDateTime(QDate(2000, 1, 1), QTime(0, 0), Qt::UTC));
  EXPECT_FALSE(roomCreatedAtFromId("x_0000"));
  // Deleting the parent: the child is top level again.
  runTask(f.svc->store().deleteThread(ids[0]));
  // Room 2 was at depth 2. With room 0 deleted, room 1 is at the top, so room 2 moves up to depth
  // 1.
  EXPECT_EQ(f.svc->store().roomDepthOf(ids[2]), 1);
  EXPECT_FALSE(QFileInfo::exists(dir + ids[0] + ".json"));
}

TEST(ChatRooms, FolderNamesPathsAndRootFile) {
  struct Case {
    const char* title;
    const char* lang;
    QString want;
  };
  // Characters not allowed in Windows names become underscores, control characters vanish, and
  // runs of blanks or underscores shrink to one underscore. Dots and underscores at the start go,
  // as do trailing dots and blanks. Device names such as con and lpt9 get an underscore at the
  // end, even with an extension. If nothing is left, the default name of the language is used.
  const std::vector<Case> cases = {
      {"  con.txt  ", "en", "con.txt_"},
      {"a:b*c", "en", "a_b_c"},
      {"...", "en", "new_room"},
      {"...", "ko", QStringLiteral("새_방")},
      {"My  Project. ", "en", "My_Project"},
      {"lpt9", "en", "lpt9_"},
      {"a\tb\x01"
       "c",
       "en", "abc"},
      {"__x__y", "en", "x_y"},
      {".hidden", "en", "hidden"},
      {"._.x", "en", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeRoomDirName(QString::fromUtf8(c.title), c.lang), c.want) << c.title;
  // 100 characters: cut at 80, then the blank at the cut is dropped.
  const QString longTitle = QString(79, 'x') + " " + QString(20, 'y');
  EXPECT_EQ(sanitizeRoomDirName(longTitle, "en"), QString(79, 'x'));
  // The suffix is the part of the thread id after the underscore, and 0000 when there is none. An
  // empty language gives the Korean name.
  EXPECT_EQ(tempRoomDirName("1718000000000_0a3f", "en"), QStringLiteral("new_room-0a3f"));
  EXPECT_EQ(tempRoomDirName("__", "en"), QStringLiteral("new_room-0000"));
  EXPECT_EQ(tempRoomDirName("1_0a3f", ""), QStringLiteral("새_방-0a3f"));
  // The form with a blank instead of an underscore also counts as provisional, so folders of that
  // name are still renamed with the room's first name.
  EXPECT_TRUE(isTempRoomDirName(QStringLiteral("새 방-0001")));
  // Both kinds of slash are equal and a trailing one is ignored.
  EXPECT_TRUE(isUnder("C:/Rooms/A", "C:\\Rooms\\"));
  EXPECT_FALSE(isUnder("C:/Rooms/A", "c:\\rooms\\"));  // names differing in case are other folders
  EXPECT_FALSE(samePath("/srv/Rooms", "/srv/rooms"));
  // A folder is not under itself, and a shared beginning is not enough: "RoomsX" starts with
  // "Rooms" but is a different folder.
  EXPECT_FALSE(isUnder("C:/Rooms", "C:\\Rooms"));
  EXPECT_FALSE(isUnder("C:\\RoomsX", "C:\\Rooms"));
  EXPECT_EQ(parentDir("/a/b/"), QStringLiteral("/a"));
  // A folder directly below the root has an empty parent, not "/". Code that walks upwards can
  // stop there.
  EXPECT_EQ(parentDir("/a"), QString());
  EXPECT_EQ(baseName("C:\\x\\y\\"), QStringLiteral("y"));
  QTemporaryDir d;
  QDir().mkpath(d.path() + "/X");
  QDir().mkpath(d.path() + "/X-2");
  writeText(d.path() + "/Y", "file");
  // X and X-2 are taken, so the first free number is 3. For Y a plain file is in the way, which
  // counts as taken just like a folder.
  EXPECT_EQ(uniqueRoomDirPath(d.path(), "X"), d.path() + "/X-3");
  EXPECT_EQ(uniqueRoomDirPath(d.path() + "/", "Y"), d.path() + "/Y-2");
  // pelsune_root.json: only version 2 counts, and blanks leave the default root.
  struct RootCase {
    const char* file;
    std::optional<QString> want;
  };
  // The version must be the integer 2; 2.0 is a floating point number in JSON and does not count.
  // A root that is accepted loses its outer blanks, and a file that does not parse acts like a
  // missing setting.
  for (const RootCase& c : std::vector<RootCase>{{R"({"root":"/r"})", "/def"},
                                                 {R"({"root":"/r","v":1})", "/def"},
                                                 {R"({"root":" /r ","v":2})", "/r"},
                                                 {R"({"root":"   ","v":2})", "/def"},
                                                 {R"({"root":"/r","v":2.0})", "/def"},
                                                 {"not json", "/def"}}) {
    writeText(d.path() + "/pelsune_root.json", c.file);
    // The first function gives the folder that holds the file, the second the default root used
    // when the file does not decide.
    RoomRootPrefs prefs([&] { return std::optional<QString>(d.path()); },
                        [] { return std::optional<QString>("/def"); });
    EXPECT_EQ(prefs.current(), c.want) << c.file;
  }
  RoomRootPrefs prefs([&] { return std::optional<QString>(d.path()); }, [] { return std::nullopt; });
  prefs.save(" /new ");
  // Saving trims the path and writes version 2 along with it; without that version the next read
  // would ignore the root.
  EXPECT_EQ(readText(d.path() + "/pelsune_root.json"), QByteArray(R"({"root":"/new","v":2})"));
}

TEST(ChatRooms, CopyKeepsExistingFilesAndRootMoveSkipsPinned) {
  RoomFixture f;
  writeText(f.path("src/a.txt"), "a");
  writeText(f.path("src/sub/b.txt"), "b");
  writeText(f.path("dst/a.txt"), "old");
  EXPECT_EQ(RoomFolders::copyDirInto(f.path("src"), f.path("dst")), 1);
  EXPECT_EQ(readText(f.path("dst/a.txt")), QByteArray("old"));
  const QString movable = f.room("Moves").id;
  // Here the caller chose the parent folder. The room still gets a folder of its own inside it and
  // is marked as pinned, which keeps it out of the move to a new root.
  const QString pinned = f.room("Pinned", std::nullopt, f.path("mine")).id;
  EXPECT_EQ(f.svc->store().find(pinned)->folder, f.path("mine/Pinned"));
  EXPECT_TRUE(f.svc->store().find(pinned)->folderPinned);
  const auto [moved, failed] = runTask(f.svc->folders().moveRoomsToNewRoot(f.path("projects"), f.path("root2")));
  // The pinned room is skipped and counts neither as moved nor as failed.
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(f.svc->store().find(movable)->folder, f.path("root2/Moves"));
  EXPECT_EQ(f.svc->store().find(pinned)->folder, f.path("mine/Pinned"));
  // The share folder inside a room's folder is listed as well, already at its new place. Paths in
  // this set are normalized, so a lookup has to normalize its key in the same way.
  EXPECT_TRUE(f.svc->folders().roomFolderPaths().count(normalizePathForCompare(f.path("root2/Moves/Moves-share"))));
  // The last part of the path matches the room's folder, but the path is not one of this device,
  // so no local folder is returned.
  EXPECT_EQ(f.svc->folders().localRoomFolder(QStringLiteral("C:\\elsewhere\\Moves"), movable), std::nullopt);
}

TEST(ChatRooms, QuoteAndMove) {
  RoomFixture f;
  const QString a = f.room("A").id;
  const QString b = f.room("B").id;
  const QString kid = f.room("Kid", a).id;
  const QString grand = f.room("Grand", kid).id;
  struct Case {
    QString room;
    std::optional<QString> parent;
    RoomMovePlan want;
  };
  // The tree is A over Kid over Grand, with B alone at the top. Under Grand, B would be at depth
  // 3, one too many; under Kid it is at depth 2 and fits. A cannot move as it has children. An id
  // that is not a room is refused on either side.
  const std::vector<Case> cases = {
      {b, std::nullopt, RoomMovePlan::denySameParent},
      {b, b, RoomMovePlan::denySelf},
      {b, grand, RoomMovePlan::denyDepth},
      {a, b, RoomMovePlan::denyHasKids},
      {"1_0000", b, RoomMovePlan::denyNotRoom},
      {b, QStringLiteral("1_0000"), RoomMovePlan::denyNotRoom},
      {b, kid, RoomMovePlan::move},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roomMovePlanName(f.svc->folders().quoteRoomMove(c.room, c.parent).plan), roomMovePlanName(c.want))
        << c.room.toStdString();
  }
  // The longest path after the move: 260 passes, 261 does not.
  const QString fromDir = *f.svc->store().find(b)->folder;
  const QString toDir = *f.svc->store().find(kid)->folder + "/B";
  // Picks a file name that makes the target path exactly 260 characters: the new folder, one
  // slash, and the rest as the name. If the folder path has 100 characters, the name gets 159.
  const int room = 260 - int(toDir.size()) - 1;
  writeText(fromDir + "/" + QString(room, 'n'), "x");
  RoomMoveQuote q = f.svc->folders().quoteRoomMove(b, kid);
  // The length is that of the longest path after the move, not of the current one, as the new
  // parent's folder is what makes it grow.
  EXPECT_EQ(q.pathLength, 260);
  EXPECT_EQ(q.plan, RoomMovePlan::move);
  EXPECT_EQ(q.fileCount, 1);
  EXPECT_EQ(q.totalBytes, 1);
  EXPECT_EQ(q.newParentTitle, QStringLiteral("Kid"));
  // B was at the top level, so there is no old parent to name.
  EXPECT_FALSE(q.oldParentTitle);
  writeText(fromDir + "/" + QString(room + 1, 'n'), "yy");
  q = f.svc->folders().quoteRoomMove(b, kid);
  EXPECT_EQ(q.pathLength, 261);
  EXPECT_EQ(q.plan, RoomMovePlan::denyPathTooLong);
  // The long file has to go, or the checks for a busy room and for the real move would run into
  // the path limit instead.
  QFile::remove(fromDir + "/" + QString(room + 1, 'n'));
  testHoldBusy(f.svc->store(), b);
  EXPECT_EQ(f.svc->folders().quoteRoomMove(b, kid).plan, RoomMovePlan::denyBusy);
  // The room must be free again before the real move, which would otherwise be refused like the
  // quote above.
  f.svc->store().stopBusy(b);
  EXPECT_EQ(runTask(f.svc->folders().moveRoomUnder(b, kid)), RoomMovePlan::move);
  EXPECT_EQ(f.svc->store().find(b)->parentId, kid);
  EXPECT_EQ(f.svc->store().find(b)->folder, toDir);
  EXPECT_TRUE(QFileInfo::exists(toDir + "/" + QString(room, 'n')));
  EXPECT_FALSE(QFileInfo::exists(fromDir));
  // A folder that cannot move reports it and leaves the room as it was.
  const QString c = f.room("C").id;
  const QString cDir = *f.svc->store().find(c)->folder;
  const QString blocker = f.room("Blocked").id;
  const QString blockerDir = *f.svc->store().find(blocker)->folder;
  // Kid's case had a folder to move into; here a plain file takes its place, so the disk operation
  // itself fails although the plan allowed the move.
  QDir(blockerDir).removeRecursively();
  writeText(blockerDir, "a file where the parent folder should be");
  EXPECT_EQ(runTask(f.svc->folders().moveRoomUnder(c, blocker)), RoomMovePlan::moveFailed);
  EXPECT_EQ(f.svc->store().find(c)->folder, cDir);
  // The parent is changed only when the folder has moved, so a failed move leaves the room at the
  // top level with its old folder, plus one log line.
  EXPECT_FALSE(f.svc->store().find(c)->parentId);
  EXPECT_TRUE(QFileInfo(cDir).isDir());
  EXPECT_TRUE(f.logs.filter("room move failed").size() == 1);
}

TEST(ChatRooms, DeleteHandsOverTheCurrentThread) {
  RoomFixture f;
  runTask(f.svc->store().newThread());
  const QString first = f.svc->store().currentId().value();
  EXPECT_EQ(f.svc->store().current()->messages.at(0).role, ChatRole::assistant);
  testEdit(
      f.svc->store(), first, [](ChatThread& t) { t.humanAt = 100; }, kInMemory);
  runTask(f.svc->store().newThread());
  const QString second = f.svc->store().currentId().value();
  testEdit(
      f.svc->store(), second, [](ChatThread& t) { t.humanAt = 50; }, kInMemory);
  runTask(f.svc->store().newThread());
  const QString third = f.svc->store().currentId().value();
  runTask(f.svc->store().deleteThread(second));
  // Deleting a thread that is not open leaves the selection where it is.
  EXPECT_EQ(f.svc->store().currentId(), third);
  runTask(f.svc->store().deleteThread(third));
  // The open thread was deleted and second is already gone, so first is the one left to take over.
  EXPECT_EQ(f.svc->store().currentId(), first);
  EXPECT_FALSE(QFileInfo::exists(f.storeDir(7) + "/chat_threads/" + third + ".json"));
  // Highlights persist the thread holding that message.
  auto highlights = [&] { return f.svc->store().find(first)->messages.at(0).highlights; };
  // The text is trimmed before it is compared and stored. That is why "Hi" without blanks finds
  // the same highlight again and removes it.
  EXPECT_TRUE(f.svc->store().toggleHighlight(first, 0, "  Hi "));
  EXPECT_EQ(highlights(), QStringList{"Hi"});
  EXPECT_TRUE(readText(f.storeDir(7) + "/chat_threads/" + first + ".json").contains(R"("hl":["Hi"])"));
  EXPECT_TRUE(f.svc->store().toggleHighlight(first, 0, "Hi"));
  EXPECT_TRUE(highlights().isEmpty());
  // An index past the last message and an unknown thread are both refused with false, without an
  // error.
  EXPECT_FALSE(f.svc->store().toggleHighlight(first, 99, "Hi"));
  EXPECT_FALSE(f.svc->store().toggleHighlight("gone", 0, "Hi"));
}


// The store alone changes threads: an edit is saved as asked and names the thread it changed; a
// thread that is gone says so; list changes have their own signal.
TEST(ChatStore, EditSavesAsAskedAndNamesTheChangedThread) {
  ChatFixture f;
  runTask(f.svc->bindAccount(7));
  ChatStore& s = f.svc->store();
  runTask(s.newThread());
  const QString id = s.currentId().value();
  const QString file = f.storeDir(7) + "/chat_threads/" + id + ".json";
  QStringList changed;
  int lists = 0, any = 0;
  // Ties the listeners to this test. It is declared after the lists and counters they write to, so
  // it is destroyed first and the connections end before those variables do.
  QObject ctx;
  QObject::connect(&s, &ChatStore::threadChanged, &ctx, [&](const QString& c) { changed << c; });
  QObject::connect(&s, &ChatStore::threadListChanged, &ctx, [&] { ++lists; });
  QObject::connect(&s, &ChatStore::threadsChanged, &ctx, [&] { ++any; });
  // Reads the file anew at each call, so it shows what was saved and not what the store holds in
  // memory.
  auto stored = [&] { return ChatThread::fromJson(json::parse(readText(file).toStdString())); };
  const int64_t seq = stored().seq;

  struct Case {
    const char* name;
    ThreadWrite how;
    bool change;  // what the change says
    bool saved;
    int64_t seqStep;
  };
  const Case cases[] = {
      {"saved", ThreadWrite{}, true, true, 0},
      {"new revision", kNewRevision, true, true, 1},
      {"in memory", kInMemory, true, false, 0},
      {"nothing changed", kNewRevision, false, false, 0},
  };
  // The revision expected in memory, raised along with each case; kNewRevision adds one, and only
  // when the change reports that something changed.
  int64_t want = seq;
  for (const Case& c : cases) {
    changed.clear();
    any = 0;
    const QString title = QString::fromLatin1(c.name);
    EXPECT_TRUE(testEdit(
        s, id,
        [&](ChatThread& t) {
          // The message is added in all four cases; the returned value alone tells the store
          // whether anything changed. With false there is no save, no signal and no new revision,
          // although the thread in memory did grow.
          t.messages.emplace_back(ChatRole::user, title, 1);
          return c.change;
        },
        c.how))
        << c.name;
    want += c.seqStep;
    EXPECT_EQ(s.find(id)->seq, want) << c.name;
    // Each case adds a message with its own name as the text. After "in memory" the last message
    // on disk is still "new revision", which shows that nothing was written.
    EXPECT_EQ(stored().messages.back().text == title, c.saved) << c.name;
    EXPECT_EQ(changed, c.change ? QStringList{id} : QStringList{}) << c.name;
    EXPECT_EQ(any > 0, c.change) << c.name;
  }
  // Editing a thread does not count as a change to the list.
  EXPECT_EQ(lists, 0);

  // Gone: the change never runs.
  bool ran = false;
  EXPECT_FALSE(testEdit(s, "1718000000099_0099", [&](ChatThread&) { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(testEditCurrent(
      s, [&](ChatThread& t) { ran = t.id == id; }, kInMemory));
  EXPECT_TRUE(ran);
  // With no thread open, an edit of the current one reports false and does not run, the same as
  // for an id that is gone.
  s.setCurrentId(std::nullopt);
  ran = false;
  EXPECT_FALSE(testEditCurrent(s, [&](ChatThread&) { ran = true; }));
  EXPECT_FALSE(ran);

  // A large thread goes to the writer thread; flushed, it is on disk.
  s.threadWriteOffLoopChars = 1;
  EXPECT_TRUE(testEdit(s, id, [](ChatThread& t) { t.title = QStringLiteral("off the loop"); }));
  s.flushWrites();
  EXPECT_EQ(stored().title, QStringLiteral("off the loop"));

  // List changes.
  lists = 0;
  const QString other = "1718000000098_0098";
  s.addThread(std::make_unique<ChatThread>(other, QStringLiteral("other"), 1, std::vector<ChatMessage>{}), kInMemory);
  EXPECT_EQ(lists, 1);
  EXPECT_FALSE(QFileInfo::exists(f.storeDir(7) + "/chat_threads/" + other + ".json"));
  // Returns the number of threads whose change reported true. The function is called for each
  // thread but says true for one.
  EXPECT_EQ(testEditEach(
                s, [&](ChatThread& t) { return t.id == other; }, kInMemory),
            1);
  EXPECT_EQ(s.forgetThreads([&](const ChatThread& t) { return t.id == other; }), 1);
  EXPECT_EQ(lists, 2);
  EXPECT_EQ(s.find(other), nullptr);
  EXPECT_TRUE(QFileInfo::exists(file));  // forgetting leaves files alone
}

// Opening and reading a thread name it, like an edit; the list hears of it as before.
TEST(ChatStore, OpeningAndReadingNameTheThreadTheyChanged) {
  ChatFixture f;
  runTask(f.svc->bindAccount(7));
  ChatStore& s = f.svc->store();
  runTask(s.newThread());
  const QString read = s.currentId().value();
  // Another thread must be open, so that selecting the first one below is a real switch.
  runTask(s.newThread());  // the thread open before
  QStringList changed;
  int any = 0;
  QObject ctx;
  QObject::connect(&s, &ChatStore::threadChanged, &ctx, [&](const QString& c) {
    // One action may name a thread more than once; the test cares just about which threads were
    // named.
    if (!changed.contains(c)) changed << c;
  });
  QObject::connect(&s, &ChatStore::threadsChanged, &ctx, [&] { ++any; });
  // Puts an unread answer into the thread that is not open, in memory only. The flag aiUnseen is
  // what the actions below must clear.
  auto reply = [&](bool unseen) {
    testEdit(
        s, read,
        [&](ChatThread& t) {
          t.messages.emplace_back(ChatRole::assistant, QStringLiteral("reply"), 1);
          t.aiUnseen = unseen;
        },
        kInMemory);
  };
  auto count = [&] { return static_cast<int64_t>(s.find(read)->messages.size()); };

  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<void()> act;
  };
  // Three ways to read a thread: opening it here, moving its mark forward, and taking over the
  // mark of a reading done elsewhere. The last one passes true as its final argument and must
  // clear aiUnseen without opening the thread.
  const Case cases[] = {
      {"opened", [&] { reply(true); }, [&] { s.selectThread(read); }},
      {"read further", [&] { reply(false); }, [&] { EXPECT_TRUE(s.setRead(read, count())); }},
      {"opened elsewhere", [&] { reply(true); }, [&] { s.setRead(read, count(), std::nullopt, true); }},
  };
  for (const Case& c : cases) {
    c.before();
    changed.clear();
    any = 0;
    c.act();
    EXPECT_TRUE(changed.contains(read)) << c.name;
    EXPECT_GT(any, 0) << c.name;
    EXPECT_FALSE(s.find(read)->aiUnseen) << c.name;
  }
  // The mark ends at the full count, including the replies that each case added.
  EXPECT_EQ(s.find(read)->readMark, count());
}

TEST(ChatStore, ComposerQuotesSkipBlanksAndRepeatsAndRemoveByIndex) {
  ChatFixture f;
  runTask(f.svc->bindAccount(7));
  ChatStore& s = f.svc->store();
  int notices = 0;
  QObject::connect(&s, &ChatStore::composerQuotesChanged, [&] { ++notices; });
  s.addComposerQuote(QStringLiteral("r"), {QStringLiteral("Me"), QStringLiteral("one"), false});
  s.addComposerQuote(QStringLiteral("r"), {QStringLiteral("Me"), QStringLiteral("one"), false});    // repeat
  s.addComposerQuote(QStringLiteral("r"), {QStringLiteral("Me"), QStringLiteral("  \n "), false});  // blank
  s.addComposerQuote(QStringLiteral("r"), {QStringLiteral("AI"), QStringLiteral("one"), true});
  // A repeat means the same speaker, text and flag, so "one" from the AI is kept beside "one" from
  // the user. Of four calls two were accepted, and only those gave a notice.
  EXPECT_EQ(s.composerQuotes(QStringLiteral("r")).size(), 2u);
  EXPECT_EQ(notices, 2);
  // The valid indexes are 0 and 1. One past the end, a negative index and an unknown thread are
  // ignored without a notice.
  s.removeComposerQuote(QStringLiteral("r"), 2);
  s.removeComposerQuote(QStringLiteral("r"), -1);
  s.removeComposerQuote(QStringLiteral("other"), 0);
  EXPECT_EQ(notices, 2);
  s.removeComposerQuote(QStringLiteral("r"), 0);
  ASSERT_EQ(s.composerQuotes(QStringLiteral("r")).size(), 1u);
  // Removing index 0 moves the later quote up, so the one from the AI is now first.
  EXPECT_EQ(s.composerQuotes(QStringLiteral("r"))[0].speaker, QStringLiteral("AI"));
  s.clearComposerQuotes(QStringLiteral("r"));
  s.clearComposerQuotes(QStringLiteral("r"));
  // Two notices from adding, one from the removal and one from the first clear. The second clear
  // finds nothing and stays silent.
  EXPECT_EQ(notices, 4);
  EXPECT_TRUE(s.composerQuotes(std::nullopt).empty());
}

TEST(ChatStore, AiAnswerFollowsQuotesMentionedBotsAndTheSwitchAndStopFreesTheThread) {
  ChatFixture f;
  // Replaces the lookup of bots by a plain text test, so the cases depend on the rule for answers
  // and not on which bots the room has.
  fakesOf(*f.svc).system->mentionsAnyBot = [](const ChatThread&, const QString& text) {
    return text.contains(QStringLiteral("@Desk"));
  };
  runTask(f.svc->bindAccount(7));
  auto room = std::make_unique<ChatThread>(QStringLiteral("room1"), QStringLiteral("R"), 1, std::vector<ChatMessage>{});
  room->isRoom = true;
  room->members = {QStringLiteral("kim@example.com"), QStringLiteral("lee@example.com")};
  const ChatThread& t = f.svc->store().addThread(std::move(room));
  f.svc->store().changeSettings([](ChatSettings& c) { c.aiAssistRooms[QStringLiteral("room1")] = false; });
  f.svc->store().setCurrentId(t.id);
  ChatHostClient& c = f.svc->client();
  EXPECT_FALSE(c.wantsAiAnswer(t, QStringLiteral("hello"), {}));
  EXPECT_TRUE(c.wantsAiAnswer(t, QStringLiteral("hi @Desk"), {}));
  // A quote is enough by itself: the text is empty and the room's switch is still off.
  EXPECT_TRUE(c.wantsAiAnswer(t, QString(), {{QStringLiteral("Me"), QStringLiteral("x"), false}}));
  f.svc->store().changeSettings([](ChatSettings& cfg) { cfg.aiAssistRooms[QStringLiteral("room1")] = true; });
  EXPECT_TRUE(c.wantsAiAnswer(t, QStringLiteral("hello"), {}));
  // Switched off again so that "plain" below is not meant for the AI; with the switch on it would
  // be dropped while the thread is busy.
  f.svc->store().changeSettings([](ChatSettings& cfg) { cfg.aiAssistRooms[QStringLiteral("room1")] = false; });

  // While busy, a message for the AI is dropped and one that is not is stored.
  testHoldBusy(f.svc->store(), t.id);
  EXPECT_TRUE(f.svc->busy());
  runTask(c.send(QStringLiteral("hi @Desk")));
  EXPECT_TRUE(t.messages.empty());
  runTask(c.send(QStringLiteral("plain")));
  ASSERT_EQ(t.messages.size(), 1u);
  f.svc->stop(t.id);
  EXPECT_FALSE(f.svc->isThreadBusy(t.id));
  // The thread was only marked as busy and no run was behind it, so the log line reports zero runs
  // ended. The text is compared literally, so rewording the log breaks this check.
  EXPECT_TRUE(f.logs.join('\n').contains(QStringLiteral("§6bm.3 ⏹(room1) — 끊은 실행 0개")));
}

TEST(ChatStore, ComposerDraftsAndOwnerStayInMemoryOnly) {
  ChatFixture f;
  runTask(f.svc->bindAccount(7));
  ChatStore& s = f.svc->store();
  QObject owner;
  s.setDraftOwner(&owner);
  s.composerDrafts()[QStringLiteral("a")] = {{QStringLiteral("/tmp/x.png")}, QStringLiteral(" draft ")};
  EXPECT_EQ(s.draftOwner(), &owner);
  // Drafts and their owner are kept in the store object alone. The new one starts without them,
  // although it loads the same account from the same folder.
  ChatService& again = f.restart();
  runTask(again.bindAccount(7));
  EXPECT_TRUE(again.store().composerDrafts().empty());
  EXPECT_EQ(again.store().draftOwner(), nullptr);
}

}  // namespace
}  // namespace torvane::app::chat
