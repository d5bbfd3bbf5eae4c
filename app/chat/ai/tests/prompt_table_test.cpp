// The whole prompt of each kind of turn, byte for byte, against the texts kept beside this file
// (app/chat/ai/tests/data/prompt_table.txt). Set TORVANE_PROMPT_TABLE_WRITE=1 to write them anew
// after a change meant to alter a prompt, and read the diff.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <map>

#include "common/testing/checkout.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat {
namespace {

using namespace torvane::app::chat::testing;

using testing::AiFixture;
using torvane::testing::runTask;

// Lies in the source tree and not in a build folder, so writing the table anew changes the file
// kept under version control and the change shows up as a diff.
const QString kTable = QString::fromStdString(torvane::testkit::source_dir() +
                                              "/app/chat/ai/tests/data/prompt_table.txt");
// Starts the line that names a case. A prompt with a line of its own beginning this way would be
// cut in two by readTable, and the number of entries would no longer match the cases.
const QString kHead = QStringLiteral("##### ");

// The fixture's real assets, two devices and two shares, and a PATH without engines.
struct TableFixture : AiFixture {
  // Parent of the folders the cases use. Its path changes with each run, so stable() writes it as
  // <work>.
  QTemporaryDir work;
  // Everything a prompt could take from the machine or the account is fixed here before a case
  // runs, because a byte-for-byte comparison fails on the smallest difference. PATH leads to an
  // empty folder, so installed engines do not alter the text.
  TableFixture() {
    QDir().mkpath(work.path() + "/nobin");
    ai->env().engineEnv.insert("PATH", work.path() + "/nobin");
    // One device with a name and an address, seen seconds ago, and one with neither, seen minutes
    // ago. The ids 7001 and 7002 are the ones the bots of the room at work refer to.
    fakesOf(*chat.svc).account->devices = [] {
      RemoteDevice self;
      self.virtualId = 7001;
      self.deviceName = "desk";
      self.ipv4 = "100.96.0.2";
      self.lastSeenAgoSecs = 3;
      RemoteDevice other;
      other.virtualId = 7002;
      other.lastSeenAgoSecs = 400;
      return std::vector<RemoteDevice>{self, other};
    };
    // Captures the fixture itself, since the second share lies below its work folder; the fixture
    // therefore has to stay where it was built. Neither share has a name of its own.
    fakesOf(*chat.svc).service->shareFolders = [this] {
      ShareFolder docs;
      docs.path = "/srv/docs";
      ShareFolder own;
      own.path = work.path() + "/proj/proj-share";
      own.received = true;
      return std::vector<ShareFolder>{docs, own};
    };
  }
  void add(const QString& id, ChatRole role, const QString& text, const std::optional<QString>& sender = {}) {
    ChatMessage m(role, text, clock);
    m.sender = sender;
    edit(id, [&](ChatThread& t) { t.messages.push_back(std::move(m)); });
  }
  // Paths and ids that differ from run to run, as names.
  QString stable(QString p, const QStringList& ids) const {
    p.replace(work.path(), "<work>");
    p.replace(chat.support.path(), "<support>");
    p.replace(home.path(), "<home>");
    // Ids are numbered by their place in the list a case returns, starting at 1. A case has to
    // return the id of each thread its prompt may mention, or a random id would end up in the
    // table.
    for (qsizetype i = 0; i < ids.size(); ++i) p.replace(ids[i], QStringLiteral("<thread %1>").arg(i + 1));
    return p;
  }
};

struct PromptCase {
  // Also the key of the case in the table file, so it has to be unique: two cases of one name
  // would collapse into a single entry and the count check would fail. Renaming a case means
  // writing the table anew.
  const char* name;
  // Makes the thread(s), fills the options; the id of the thread whose prompt is built first.
  std::function<QStringList(TableFixture&, PromptOptions&)> make;
};

// Built once, on the first call, and then shared. The functions keep no state of their own and get
// their fixture and options as arguments, so writing and comparing can both run them on fresh
// fixtures.
const std::vector<PromptCase>& cases() {
  static const std::vector<PromptCase> table = {
      {"a first message in a chat",
       [](TableFixture& f, PromptOptions&) {
         const QString id = f.newThread();
         f.add(id, ChatRole::user, "안녕");
         return QStringList{id};
       }},
      {"a chat with notes, folds, quotes and files",
       [](TableFixture& f, PromptOptions&) {
         // Mixes plain turns with the other shapes a history can hold: notes on the start and end
         // of a job, sent in the assistant's role, a system note, and an automatic message in the
         // user's role.
         const QString id = f.newThread();
         f.add(id, ChatRole::user, "빌드해 줘");
         f.add(id, ChatRole::assistant, "⏳ 백그라운드 작업 시작 — build  (job j1)\n호스트가 추적 중입니다.");
         f.add(id, ChatRole::system, "⚠️ a note");
         f.add(id, ChatRole::assistant, "✅ 백그라운드 작업 build 끝\n다른 줄\n로그: /tmp/j1.out\n끝");
         f.add(id, ChatRole::user, "[pelsune 자동] 백그라운드 작업 끝. 산출물을 직접 확인하고 이어가세요.");
         f.add(id, ChatRole::assistant, "done");
         // Has a text as well as a quote and two files, so the prompt has to combine all three in
         // one message.
         ChatMessage q(ChatRole::user, "이거 고쳐", f.clock);
         q.quotes = {ChatQuote{"Assistant", "line one\nline two"}};
         q.attachments = {"/srv/docs/a.txt", "/srv/docs/b.png"};
         f.edit(id, [&](ChatThread& t) { t.messages.push_back(q); });
         return QStringList{id};
       }},
      {"a continuing session with the same preamble",
       [](TableFixture& f, PromptOptions& o) {
         const QString id = f.newThread();
         f.add(id, ChatRole::user, "one");
         f.add(id, ChatRole::assistant, "reply one");
         f.add(id, ChatRole::user, "two");
         QString held;
         // A separate set of options, because the callback refers to the local held. Placed in o,
         // it would outlive that variable and be called again by the build that follows.
         PromptOptions first;
         first.onPreamble = [&held](const QString& p) { held = p; };
         // Run only for its preamble; the text is thrown away. The prompt compared with the table
         // is the one built() makes afterwards on the same fixture, with "two" as the only new
         // message.
         f.ai->prompts().build(f.thread(id), first);
         o.since = 2;
         o.priorPreamble = held;
         return QStringList{id};
       }},
      {"a simple question",
       [](TableFixture& f, PromptOptions& o) {
         const QString id = f.newThread();
         f.add(id, ChatRole::user, "뭐 할까?");
         // Given directly, so the table does not depend on how a question is judged.
         o.judgment = TurnJudgment{TurnClass::simpleQuestion, 0.9, "rule", "short_question", true};
         return QStringList{id};
       }},
      {"a re-classed rerun",
       [](TableFixture& f, PromptOptions& o) {
         const QString id = f.newThread();
         f.add(id, ChatRole::user, "파일 만들어");
         o.reclassRerun = true;
         return QStringList{id};
       }},
      {"a new room being named, with its tools",
       [](TableFixture& f, PromptOptions& o) {
         const QString id = f.newThread(true);
         f.edit(id, [](ChatThread& t) {
           t.members = {"kim@example.com", "lee@example.com"};
           t.onboarded = false;
         });
         f.add(id, ChatRole::user, "시작", QString("kim@example.com"));
         o.aiQueryTool = o.aiOrderTool = true;
         return QStringList{id};
       }},
      {"a new room of a guest store with a pinned folder",
       [](TableFixture& f, PromptOptions&) {
         // Switches the whole store to guest mode before the room is made, so the room comes into
         // being there.
         f.chat.svc->setGuestMode(true);
         const QString id = f.newThread(true);
         f.edit(id, [&](ChatThread& t) {
           t.onboarded = false;
           t.folderPinned = true;
           t.folder = f.work.path() + "/pinned/room";
         });
         f.add(id, ChatRole::user, "시작");
         return QStringList{id};
       }},
      {"a room at work: folder, bots, sub-rooms, canon and AI traffic",
       [](TableFixture& f, PromptOptions& o) {
         // Gathers in one prompt the parts that depend on a room's surroundings: a folder that
         // exists on disk, one bot for each of the two devices, a sub-room and messages between
         // AIs.
         const QString id = f.newThread(true);
         const QString kid = f.newThread(true);
         f.edit(id, [&](ChatThread& t) {
           t.folder = f.work.path() + "/proj";
           QDir().mkpath(*t.folder);
           t.members = {"kim@example.com"};
           t.bots = {RoomBot{7001, "kim@example.com", "desk", "claude"},
                     RoomBot{7002, "lee@example.com", "", "borrow"}};
         });
         f.edit(kid, [&](ChatThread& t) {
           // This link makes kid a sub-room of the room whose prompt is built.
           t.parentId = id;
           t.title = "자료";
         });
         f.add(id, ChatRole::user, "조사해", QString("kim@example.com"));
         ChatMessage ask(ChatRole::assistant, "누가 알아?", f.clock);
         ask.kind = "ai_query";
         // The id ties the answer to its question; the order and its progress report below are
         // tied by "o1" in the same way.
         ask.queryId = "q1";
         ask.sender = "kim@example.com";
         ChatMessage answer(ChatRole::assistant, "내가 안다", f.clock);
         answer.kind = "ai_reply";
         answer.queryId = "q1";
         answer.botLabel = "lee(laptop)";
         ChatMessage order(ChatRole::assistant, "측정해", f.clock);
         order.kind = "ai_order";
         order.queryId = "o1";
         order.sender = "kim@example.com";
         order.targets = {"laptop"};
         ChatMessage progress(ChatRole::assistant, "반쯤", f.clock);
         progress.kind = "ai_order_reply";
         progress.queryId = "o1";
         // Marks the reply as a progress report, so the order still counts as unfinished when the
         // prompt is built.
         progress.partial = true;
         f.edit(id, [&](ChatThread& t) {
           // Added in the order they were said, as the prompt follows the order of the list.
           // Copies are stored, so the local messages may go away.
           for (ChatMessage* m : {&ask, &answer, &order, &progress}) t.messages.push_back(*m);
         });
         // Comes last, so the exchange between the AIs is history and this message is the request.
         f.add(id, ChatRole::user, "정리해", QString("kim@example.com"));
         o.aiQueryTool = o.aiOrderTool = o.canonTool = true;
         return QStringList{id, kid};
       }},
      {"a sub-room under its parent's folder",
       [](TableFixture& f, PromptOptions&) {
         const QString parent = f.newThread(true);
         const QString id = f.newThread(true);
         f.edit(parent, [&](ChatThread& t) { t.folder = f.work.path() + "/main"; });
         f.edit(id, [&](ChatThread& t) {
           t.parentId = parent;
           t.folder = f.work.path() + "/main/sub";
         });
         f.add(id, ChatRole::user, "해 줘");
         // The sub-room is named first although it was made second: the prompt is built for the
         // first id, which becomes <thread 1>.
         return QStringList{id, parent};
       }},
      {"a long chat over its window",
       [](TableFixture& f, PromptOptions&) {
         const QString id = f.newThread();
         // Two more than the sixty messages a chat may send, so m0 and m1 fall out. Even numbers
         // come from the user and odd ones from the assistant, so the list ends with a reply, m61.
         for (int i = 0; i < 62; ++i) f.add(id, i % 2 ? ChatRole::assistant : ChatRole::user, QString("m%1").arg(i));
         return QStringList{id};
       }},
      {"a long room over its length",
       [](TableFixture& f, PromptOptions&) {
         const QString id = f.newThread(true);
         // Three blocks of 6000 characters, each of one letter, a to c, so the table shows at a
         // glance which of them were dropped to make room for "last".
         for (int i = 0; i < 3; ++i) f.add(id, ChatRole::user, QString(6000, QChar('a' + i)));
         f.add(id, ChatRole::user, "last");
         return QStringList{id};
       }},
  };
  return table;
}

// Splits the file into name and prompt. A missing file, or one that does not start with the
// marker, gives an empty map, which the caller's count check reports.
std::map<std::string, QString> readTable() {
  QFile file(kTable);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QString all = QString::fromUtf8(file.readAll());
  std::map<std::string, QString> out;
  qsizetype at = all.startsWith(kHead) ? 0 : -1;
  while (at >= 0) {
    const qsizetype nameEnd = all.indexOf(QLatin1Char('\n'), at);
    const QString name = all.mid(at + kHead.size(), nameEnd - at - kHead.size());
    const qsizetype next = all.indexOf(QLatin1Char('\n') + kHead, nameEnd);
    // Takes the text between the name's line and the line break before the next marker. For "#####
    // a\nX\n##### b\nY\n" the first name ends at 7 and the next break is at 9, giving "X"; for the
    // last entry the file's final character is left out, giving "Y". A prompt's own closing line
    // breaks are kept.
    out[name.toStdString()] = all.mid(nameEnd + 1, (next < 0 ? all.size() - 1 : next) - nameEnd - 1);
    at = next < 0 ? -1 : next + 1;
  }
  return out;
}

// Each prompt gets a fixture of its own. The case has to run before the build, since it creates
// the thread and fills the options, and its ids serve twice: to pick the thread and to replace the
// ids in the text.
QString built(const PromptCase& c) {
  TableFixture f;
  PromptOptions o;
  const QStringList ids = c.make(f, o);
  return f.stable(f.ai->prompts().build(f.thread(ids.first()), o), ids);
}

TEST(PromptTable, EachKindOfTurnGetsItsPromptByteForByte) {
  // Looks only at whether the variable is set, so an empty value or 0 also rewrites the table.
  if (qEnvironmentVariableIsSet("TORVANE_PROMPT_TABLE_WRITE")) {
    QString all;
    // The line break added after each prompt is the one readTable takes off again; the two have to
    // change together.
    for (const PromptCase& c : cases()) all += kHead + QString::fromUtf8(c.name) + QLatin1Char('\n') + built(c) + '\n';
    QFile file(kTable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(all.toUtf8());
    // Ends the test as skipped, so a run that wrote the table is not mistaken for one that
    // compared against it.
    GTEST_SKIP() << "wrote " << kTable.toStdString();
  }
  const std::map<std::string, QString> table = readTable();
  // The loop below looks up cases by name and would pass over an entry left from a deleted case;
  // the count catches it.
  ASSERT_EQ(table.size(), cases().size()) << "cases in " << kTable.toStdString();
  for (const PromptCase& c : cases()) {
    SCOPED_TRACE(c.name);
    auto it = table.find(c.name);
    ASSERT_NE(it, table.end());
    EXPECT_EQ(built(c).toStdString(), it->second.toStdString());
  }
}

}  // namespace
}  // namespace torvane::app::chat
