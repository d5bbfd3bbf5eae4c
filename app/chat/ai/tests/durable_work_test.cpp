// Durable work against the real turn driver and the fake engine: the room canon (golden
// documents, the index budget, the parents' block, a room turn's markers), background jobs
// through the real sh launcher and real processes with an injected clock (notes, results,
// follow-up turns, vanished wrappers, restarts, the sweep, stop notes, room orders), the talk
// jobs' watch over fixture job folders and their rule hook, and the dispatch model.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "app/chat/ai/setup_texts.h"
#include "app/chat/ai/room_canon.h"
#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/core/talk_dispatch_model.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat {
namespace {

using testing::AiFixture;
using testing::readText;
using testing::writeText;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

QString str(const QByteArray& b) { return QString::fromUtf8(b); }

// A claude stream that answers `text` (line feeds as \n), after the given script lines.
QByteArray claudeAnswer(const QString& text, const QByteArray& before = {}) {
  // The JSON dump writes a line feed inside the answer as \n, so the whole answer stays on one
  // physical line of the stream. The `before` bytes go ahead of it unchanged, so each of their
  // lines must carry its own line end.
  nlohmann::json r = {{"type", "result"}, {"result", text.toStdString()}};
  return before + QByteArray::fromStdString(r.dump()) + "\n";
}

// A room with a working folder of its own.
struct CanonRoom {
  AiFixture f;
  // Declared after `f`, so it is destroyed first: the folder is gone from disk before the fixture
  // that points to it ends.
  QTemporaryDir folder;
  QString id;
  CanonRoom() {
    // The thread must exist before `edit` can give it the folder. No main.md is written here, so a
    // test either writes one at `canonPath()` or starts with a room that has no document yet.
    id = f.newThread(true);
    f.edit(id, [this](ChatThread& t) { t.folder = folder.path(); });
    f.install("claude");
  }
  QString canonPath() const { return folder.path() + "/main.md"; }
  // Every call overwrites the same script file, so the last answer set before a turn is the one
  // that turn gets. Set it first, then run the turn.
  void answer(const QString& text) {
    writeText(f.home.path() + "/script.txt", claudeAnswer(text));
    f.setFake("FAKE_ENGINE_SCRIPT", f.home.path() + "/script.txt");
  }
};

// ---- the room canon -----------------------------------------------------------------------

struct GoldenCase {
  const char* name;
  const char* canon;  // the document before ({date} the day's date)
  const char* reply;
  const char* after;  // the document after ({date}, {stamp} the speaker stamp)
  // Compared as parsed JSON, so spacing and the order of keys don't matter, but a missing or extra
  // key fails the case.
  const char* marks;  // JSON
};

// How the ids come out: with #3 and #7 in the list the next are #8 and #9, so the highest id
// counts and gaps stay open. A superseded id need not exist: #4 is named in a list that ends at
// #1. A decision that clashes with #1 goes to the open questions without an id, so the one after
// it still gets #2. A ### heading ends the decision list, so the #9 below it is ignored and the
// new decision is #2, placed above that heading.
const GoldenCase kGolden[] = {
    {"IdsContinueAfterHandEditsAndSkips",
     "## 결정 목록\n- #3 · 손으로 적은 결정\n- #7 · {date} · 건너뛴 번호 · 근거: 사용자 1\n\n## 변경 이력\n",
     "네.\n@@basis: a §결정 목록\n@@decision: 문서는 한국어로 쓴다\n@@decision: 매주 월요일에 배포한다",
     "## 결정 목록\n- #3 · 손으로 적은 결정\n- #7 · {date} · 건너뛴 번호 · 근거: 사용자 1\n"
     "- #8 · {date} · 문서는 한국어로 쓴다 · 근거: {stamp}\n- #9 · {date} · 매주 월요일에 배포한다 · 근거: {stamp}\n\n"
     "## 변경 이력\n- {date}: 결정 #8 기록, 결정 #9 기록 — 대화 {room} ({stamp})\n",
     R"({"basis":"a §결정 목록","decisions":["#8","#9"]})"},
    {"SupersedesInAnyCaseAndForm", "## 결정 목록\n- #1 · {date} · 포트는 8000으로 한다 · 근거: 사용자 1\n",
     "@@basis: B §결정\n@@decision: 포트는 9000으로 한다 [SUPERSEDES : 1]\n@@decision: 로그는   supersedes:#4 하루만 둔다",
     "## 결정 목록\n- #1 · {date} · 포트는 8000으로 한다 · 근거: 사용자 1\n"
     "- #2 · {date} · 포트는 9000으로 한다 · 근거: {stamp} · supersedes:#1\n"
     "- #3 · {date} · 로그는 하루만 둔다 · 근거: {stamp} · supersedes:#4\n"
     "\n## 변경 이력\n- {date}: 결정 #2 기록(#1 뒤집음), 결정 #3 기록(#4 뒤집음) — 대화 {room} ({stamp})\n",
     R"({"basis":"b §결정","decisions":["#2","#3"]})"},
    {"AConflictBecomesAnOpenQuestionAndUsesNoId",
     "## 결정 목록\n- #1 · {date} · 배포 서버는 리눅스 서버로 한다 · 근거: 사용자 1\n\n## 미해결\n<!-- - 질문 (날짜) -->\n",
     "@@basis: c\n@@decision: 배포 서버는 윈도우 서버로 한다\n@@decision: 회의록은 매일 남긴다",
     "## 결정 목록\n- #1 · {date} · 배포 서버는 리눅스 서버로 한다 · 근거: 사용자 1\n"
     "- #2 · {date} · 회의록은 매일 남긴다 · 근거: {stamp}\n\n## 미해결\n<!-- - 질문 (날짜) -->\n"
     "- (결정 충돌) 배포 서버는 윈도우 서버로 한다 — 기존 결정 #1와 같은 주제인데 supersedes 없음. 뒤집으려면 "
     "supersedes:#1 로 다시 결정 ({date})\n"
     "\n## 변경 이력\n- {date}: 결정 충돌 → 미해결(#1), 결정 #2 기록 — 대화 {room} ({stamp})\n",
     R"({"basis":"c","conflicts":["#1"],"decisions":["#2"]})"},
    {"AMissingSectionIsAppendedAndSubHeadingsEndTheDecisions",
     "# 방\n## 결정 목록\n- #1 · 첫 결정\n### 옛 결정\n- #9 · 아래에 적힌 줄\n",
     "@@basis: x 등급 아님\n@@todo: 박 금요일 설치 문서\n@@open: 예산은 누가 정하나\n@@decision: 새 결정",
     "# 방\n## 결정 목록\n- #1 · 첫 결정\n- #2 · {date} · 새 결정 · 근거: {stamp}\n### 옛 결정\n- #9 · 아래에 적힌 줄\n"
     "\n## 할 일\n- [ ] 박 금요일 설치 문서 ({date})\n\n## 미해결\n- 예산은 누가 정하나 ({date})\n"
     "\n## 변경 이력\n- {date}: 결정 #2 기록, 할 일 +1, 미해결 +1 — 대화 {room} ({stamp})\n",
     R"({"decisions":["#2"],"noBasis":true,"opens":1,"todos":1})"},
};

class RoomCanonGolden : public ::testing::TestWithParam<GoldenCase> {};

// Runs the marker path without an engine: the reply is split into markers, these are applied to
// the document on disk, and then both the file and the returned marks are compared with the case.
TEST_P(RoomCanonGolden, MarkersLandInTheCanon) {
  const GoldenCase& c = GetParam();
  CanonRoom r;
  const QString date = dateStr();
  // One filler serves both documents. The one before holds no {stamp}, so an empty stamp is passed
  // for it; the one after gets the stamp the speaker is expected to have.
  auto fill = [&](const char* t, const QString& stamp) {
    return QString::fromUtf8(t).replace("{date}", date).replace("{stamp}", stamp).replace("{room}", r.id);
  };
  writeText(r.canonPath(), fill(c.canon, {}).toUtf8());
  const canon::CanonMarkers markers = canon::splitCanonMarkers(QString::fromUtf8(c.reply));
  // The expected stamp is the part of the sender's address before the @, then the fixture's clock
  // plus one. For a clock of 100 it would end in 101.
  const QString stamp = QStringLiteral("lee %1").arg(r.f.clock + 1);
  const json marks = r.f.ai->canon().applyMarkers(r.id, markers, QStringLiteral("lee@example.com"));
  EXPECT_EQ(str(readText(r.canonPath())), fill(c.after, stamp));
  EXPECT_EQ(marks, json::parse(c.marks));
}

// The case names become part of the test names, so they must be unique and hold letters and digits
// only; otherwise the suite does not register.
INSTANTIATE_TEST_SUITE_P(RoomCanon, RoomCanonGolden, ::testing::ValuesIn(kGolden),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(RoomCanon, ARoomTurnCreatesTheCanonAndStripsItsMarkers) {
  CanonRoom r;
  // Three forms in one reply: an indented marker line still counts, a marker at the line start
  // counts, and one in the middle of a sentence is plain text that must stay in the answer.
  r.answer("배포 순서를 정리했습니다.\n  @@basis: B §목적\n@@todo: 나 내일 배포 확인\n본문 중의 @@open: 마커는 글이다");
  // The folder has no main.md yet, so this turn has to create it before the prompt is built: the
  // prompt checked below already quotes its path, its 22 lines and its index.
  runTask(r.f.ai->composerTurn(r.id, "배포 계획을 세워줘", {}, {}));
  const auto& msgs = r.f.thread(r.id).messages;
  ASSERT_TRUE(QFileInfo::exists(r.canonPath()));
  // Searched for anywhere in the thread, since the notice about the new document is a system
  // message and not the last one.
  EXPECT_TRUE(std::any_of(msgs.begin(), msgs.end(), [](const ChatMessage& m) {
    return m.role == ChatRole::system && m.text == canonCreatedText();
  }));
  const QString prompt = QString::fromStdString(r.f.record()["stdin"].get<std::string>());
  EXPECT_TRUE(prompt.contains(QStringLiteral("[방 문서 — §0d] 이 방의 기획서: ") + r.canonPath() + " (22줄). "));
  EXPECT_TRUE(prompt.contains(QStringLiteral("--- 색인 ---\nmain.md 색인 (22줄, ")));
  EXPECT_EQ(msgs.back().text, QStringLiteral("배포 순서를 정리했습니다.\n본문 중의 @@open: 마커는 글이다"));
  // The basis grade comes back in lower case although the reply wrote a capital B. The @@open
  // inside the sentence adds no "opens" count.
  EXPECT_EQ(*msgs.back().marks, json::parse(R"({"basis":"b §목적","todos":1})"));
  EXPECT_TRUE(
      str(readText(r.canonPath()))
          .contains(QStringLiteral("## 할 일\n<!-- - [ ] 담당 · 기한 · 문장 (날짜) -->\n- [ ] 나 내일 배포 확인 (")));

  // A reply of marker lines only keeps its text; the entry is recorded all the same.
  r.answer("@@decision: 배포는 금요일에 한다");
  runTask(r.f.ai->composerTurn(r.id, "배포는 금요일에 하자", {}, {}));
  // Stripping would leave an empty message here, so the marker line itself stays visible as the
  // answer.
  EXPECT_EQ(r.f.thread(r.id).messages.back().text, QStringLiteral("@@decision: 배포는 금요일에 한다"));
  // The document has just the to-do from the first turn, so the first decision gets #1. The reply
  // names no basis, which sets "noBasis" next to the decision.
  EXPECT_EQ(*r.f.thread(r.id).messages.back().marks, json::parse(R"({"decisions":["#1"],"noBasis":true})"));
  // No markers: "noBasis" only, and the canon stays as it is.
  const QByteArray before = readText(r.canonPath());
  r.answer("그냥 답");
  runTask(r.f.ai->composerTurn(r.id, "고마워", {}, {}));
  EXPECT_EQ(r.f.thread(r.id).messages.back().text, QStringLiteral("그냥 답"));
  EXPECT_EQ(*r.f.thread(r.id).messages.back().marks, json::parse(R"({"noBasis":true})"));
  EXPECT_EQ(readText(r.canonPath()), before);
}

// Builds `n` headings of one level with no body lines between them. The 60 filler characters in
// each title make an index fill its budget with few headings: a hundred such titles are 6000
// characters before any line numbers or indents.
QString headings(int level, int n, const QString& word) {
  QString out;
  for (int i = 0; i < n; ++i)
    out += QString(level, '#') + ' ' + word + QString::number(i) + ' ' + QString(60, QChar(0xAC00)) + '\n';
  return out;
}

TEST(RoomCanon, TheIndexKeepsItsBudgetAndTagsCorrections) {
  const QString small =
      "# 방\n## 목적\n본문\n### **배포** 설계 정정 2025-01-02 그리고 2025-03-04\n#### 세부 승인 대기\n##### 다섯\n";
  EXPECT_EQ(canon::canonIndex(small, "main.md"),
            QStringLiteral("main.md 색인 (6줄, %1자 — 절을 고른 뒤 그 줄 범위만 읽어라)\n"
                           "- L2-3 목적\n  - L4-4 배포 설계 정정 2025-01-02 그리고 2025-03-04  [⚠정정 2025-03-04]\n"
                           "    - L5-6 세부 승인 대기  [승인대기]\n⚠ 정정·폐기·이관 절(같은 주제의 옛 절보다 우선):\n"
                           "- L4: 배포 설계 정정 2025-01-02 그리고 2025-03-04")
                .arg(small.size()));
  struct Case {
    QString doc;
    int depth;  // the deepest level listed
  };
  // In the first case the hundred level 4 headings would break the budget, so the index stops at
  // level 3. In the second the hundred level 3 headings already break it, so just the two level 2
  // headings remain.
  const Case cases[] = {
      {headings(2, 2, "a") + headings(3, 2, "b") + headings(4, 100, "c"), 3},
      {headings(2, 2, "a") + headings(3, 100, "b") + headings(4, 100, "c"), 2},
  };
  for (const Case& c : cases) {
    const QString index = canon::canonIndex(c.doc, "m");
    EXPECT_LE(index.size(), 6000);
    // The line feed in front pins the indent: two spaces match level 3 lines and nothing deeper,
    // so each check speaks for one level.
    EXPECT_EQ(index.contains("\n  - L"), c.depth >= 3) << c.depth;
    EXPECT_EQ(index.contains("\n    - L"), c.depth >= 4) << c.depth;
    EXPECT_TRUE(index.contains("\n- L")) << c.depth;
  }
  // A 5,000-line canon: cut to 5,999 characters and "…".
  const QString big = headings(2, 5000, "d");
  const QString cut = canon::canonIndex(big, "m");
  EXPECT_EQ(cut.size(), 6000);
  EXPECT_TRUE(cut.endsWith(QStringLiteral("…")));
  // A title is cut to 70 characters in all, 69 of its own and the ellipsis. The filler titles
  // above stay below that, so their length is not changed.
  EXPECT_EQ(canon::shortTitle(QString(80, 'x')), QString(69, 'x') + QStringLiteral("…"));
}

TEST(RoomCanon, AChainOfFiveAncestorsShowsTheNearestFour) {
  AiFixture f;
  QTemporaryDir dirs;
  QString parent;
  QStringList ids;
  // Makes a line of six rooms, each the child of the one before. The last, number 5, has the
  // ancestors 4, 3, 2, 1 and 0, one more than the block shows.
  for (int i = 0; i < 6; ++i) {
    const QString id = f.newThread(true);
    f.edit(id, [&](ChatThread& t) {
      t.title = QStringLiteral("방%1").arg(i);
      t.folder = dirs.path() + QStringLiteral("/r%1").arg(i);
      // The first room has no parent, which makes it the top of the chain.
      if (!parent.isEmpty()) t.parentId = parent;
    });
    const QString dir = *f.thread(id).folder;
    QDir().mkpath(dir);
    writeText(dir + "/main.md", "# 방\n## 결정 목록\n- #1 · 하나\n");
    parent = id;
    ids << id;
  }
  // Folder rules exist for room 4 alone, the direct parent of the room asked about, so the rules
  // path checked below can come from nowhere else.
  QDir().mkpath(dirs.path() + "/r4/.qo");
  writeText(dirs.path() + "/r4/.qo/ai_rules.md", "- rule\n");
  const QString block = f.ai->canon().promptBlock(f.thread(ids.last())).value_or("");
  EXPECT_TRUE(block.contains(QStringLiteral("이 방은 \"방1\" > \"방2\" > \"방3\" > \"방4\" 아래의 방이다. ")));
  EXPECT_FALSE(block.contains(QStringLiteral("\"방0\"")));
  // The farthest ancestor still shown takes the main room's place. That is room 1, although room 0
  // is the real top of the chain.
  EXPECT_TRUE(block.contains(QStringLiteral("메인방 \"방1\" 문서: ") + dirs.path() + "/r1/main.md"));
  EXPECT_TRUE(block.contains(QStringLiteral("부모방 \"방4\" 문서: ")));
  EXPECT_TRUE(block.contains(QStringLiteral("부모방 폴더 규칙(") + dirs.path() + "/r4/.qo/ai_rules.md)"));
  EXPECT_EQ(block.count(QStringLiteral("결정 목록은 위 색인의 L2-3 다")), 1);
  EXPECT_TRUE(block.contains(QStringLiteral("--- 최근 결정(살아 있는 것) ---\n- #1 · 하나")));
}

// ---- background jobs ------------------------------------------------------------------------

struct BgRig {
  AiFixture f;
  QString store;
  BgRig() {
    // The launcher and the wrapper are real processes that stamp real time, so the injected clock
    // has to start from the same time. Otherwise the ages worked out from job.json would make no
    // sense.
    f.clock = QDateTime::currentSecsSinceEpoch();
    store = f.chat.svc->store().dir().value_or("");
    // Has to come before any `launch()`, whose command line runs the script this call writes into
    // the store.
    BgJobStore::installLaunchers(store);
    f.install("claude");
  }
  // `before` carries script lines for the fake engine, such as an "@run" line that starts a job
  // during the turn, ahead of the answer.
  void answer(const QString& text, const QByteArray& before = {}) {
    writeText(f.home.path() + "/script.txt", claudeAnswer(text, before));
    f.setFake("FAKE_ENGINE_SCRIPT", f.home.path() + "/script.txt");
  }
  // Wraps every value in single quotes for the shell, so none of them may hold a single quote. The
  // values are put in by one `arg` call, so a percent sign in the command is not taken for another
  // placeholder.
  QString launch(const QString& thread, const QString& label, const QString& command) const {
    return QStringLiteral("sh '%1' -Label '%2' -Thread '%3' -Command '%4'")
        .arg(BgJobStore::launcherPath(store), label, thread, command);
  }
  // QDir sorts by name by default, so with ids that begin with date and time, index 0 is the
  // oldest job.
  QStringList jobs() const { return QDir(BgJobStore::jobsDir(store)).entryList(QDir::Dirs | QDir::NoDotAndDotDot); }
  // With too few jobs `value(i)` gives an empty string and the path is the jobs folder itself.
  // Check the count before trusting the result.
  QString jobDir(int i = 0) const { return BgJobStore::jobsDir(store) + "/" + jobs().value(i); }
  nlohmann::json file(const QString& path) const { return nlohmann::json::parse(readText(path).toStdString()); }
  // Moves the injected clock and runs one full pass, including any follow-up turn the pass starts,
  // so the messages can be checked right after it returns.
  void tick(int64_t at) {
    f.clock = at;
    runTask(f.ai->bgJobs().tick());
  }
  // A job folder as a finished (or running) job leaves it.
  QString fixture(const QString& id, const QString& thread, const QString& label, int64_t started,
                  std::optional<int> exit, int64_t pid = 0) {
    // Writes the folder by hand and starts no process. Without `exit` there is no done.json, which
    // is how a job still running looks; `pid` then decides whether it counts as alive.
    const QString dir = BgJobStore::jobsDir(store) + "/" + id;
    QDir().mkpath(dir);
    writeText(dir + "/label.txt", label.toUtf8());
    writeText(dir + "/out.log", "built\n");
    writeText(dir + "/job.json", QStringLiteral(R"({"id":"%1","thread":"%2","pid":%3,"startedAt":%4})")
                                     .arg(id, thread)
                                     .arg(pid)
                                     .arg(started)
                                     .toUtf8());
    if (exit)
      writeText(dir + "/done.json",
                QStringLiteral(R"({"exit":%1,"endedAt":%2})").arg(*exit).arg(started + 65).toUtf8());
    return dir;
  }
  QStringList texts(const QString& id, ChatRole role) {
    QStringList out;
    for (const ChatMessage& m : f.thread(id).messages)
      if (m.role == role) out << m.text;
    return out;
  }
};

struct LauncherCase {
  const char* name;
  QStringList args;
  int exit;
  const char* out;  // what standard output starts with
  // The number of job folders after the case, counted over the whole store. The cases share it, so
  // their order matters: the refused call leaves 0, the next makes it 1.
  int jobs;
};

TEST(BgJob, TheLauncherAnswersItsArguments) {
  BgRig r;
  // The exit code 4 and the text tell the script apart from the "echo cmd" given beside it, which
  // would end with 0.
  writeText(r.f.home.path() + "/s.sh", "echo from-script\nexit 4\n");
  const LauncherCase cases[] = {
      {"neither", {"-Label", "x"}, 2, "vadevu: -Command 또는 -Script 중 하나가 필요합니다.", 0},
      {"both: the script runs",
       {"-Command", "echo cmd", "-Script", r.f.home.path() + "/s.sh", "-Cwd", r.f.home.path()},
       0,
       "vadevu started id=",
       1},
  };
  for (const LauncherCase& c : cases) {
    QProcess p;
    p.start("/bin/sh", QStringList{BgJobStore::launcherPath(r.store)} + c.args);
    ASSERT_TRUE(p.waitForFinished(20000)) << c.name;
    EXPECT_EQ(p.exitCode(), c.exit) << c.name;
    EXPECT_TRUE(str(p.readAllStandardOutput()).startsWith(c.out)) << c.name;
    EXPECT_EQ(r.jobs().size(), c.jobs) << c.name;
  }
  // The launcher returns as soon as the job is started, so its own exit code 0 says nothing about
  // the job. Wait for done.json, which carries the job's exit code.
  ASSERT_TRUE(waitWithEvents([&] { return QFileInfo::exists(r.jobDir() + "/done.json"); }, 20s));
  EXPECT_EQ(r.file(r.jobDir() + "/done.json")["exit"], 4);
  EXPECT_EQ(str(readText(r.jobDir() + "/out.log")), "from-script\n");
  // No label was given in that case, so the default one is stored.
  EXPECT_EQ(str(readText(r.jobDir() + "/label.txt")), "job");
  // An id has 20 characters: eight for the date, six for the time, four more, and two hyphens
  // between them.
  EXPECT_EQ(r.jobs().first().size(), 20);
  // The launcher is written again only when its text differs.
  const QString path = BgJobStore::launcherPath(r.store);
  const QDateTime written = QFileInfo(path).lastModified();
  BgJobStore::installLaunchers(r.store);
  EXPECT_EQ(QFileInfo(path).lastModified(), written);
  writeText(path, readText(path).replace("pelsune", "pelsunE"));
  BgJobStore::installLaunchers(r.store);
  EXPECT_EQ(str(readText(path)), BgJobStore::launcherText());
}

TEST(BgJob, AFailingCommandStartedByTheEngineReportsBackAndTheAiCarriesOn) {
  BgRig r;
  const QString id = r.f.newThread();
  // The "@run" line makes the fake engine start the job itself, as a real one would from inside
  // its turn. The command writes to both outputs and fails with 3, so the report has something to
  // show from each log.
  r.answer("빌드를 백그라운드로 시작했다",
           "@run " + r.launch(id, "build", "echo compiling; sleep 2; echo broken >&2; exit 3").toUtf8() + "\n");
  runTask(r.f.ai->composerTurn(id, "빌드해줘", {}, {}));
  const QString prompt = QString::fromStdString(r.f.record()["stdin"].get<std::string>());
  EXPECT_TRUE(
      prompt.contains(QStringLiteral("    sh \"%1\" -Label \"<짧은 라벨>\" -Thread \"%2\" -Command \"<한 줄 명령>\"")
                          .arg(BgJobStore::launcherPath(r.store), id)));
  ASSERT_EQ(r.jobs().size(), 1);
  const nlohmann::json job = r.file(r.jobDir() + "/job.json");
  EXPECT_EQ(job["id"], r.jobs().first().toStdString());
  EXPECT_EQ(job["thread"], id.toStdString());
  for (const char* f : {"inner.sh", "run.sh", "out.log", "err.log", "label.txt"})
    EXPECT_TRUE(QFileInfo::exists(r.jobDir() + "/" + f)) << f;
  ASSERT_TRUE(waitWithEvents([&] { return QFileInfo::exists(r.jobDir() + "/done.json"); }, 30s));
  const nlohmann::json done = r.file(r.jobDir() + "/done.json");
  EXPECT_EQ(done["exit"], 3);
  // Both times are whole seconds, and the command sleeps for 2, so the difference cannot be
  // smaller.
  EXPECT_GE(done["endedAt"].get<int64_t>() - job["startedAt"].get<int64_t>(), 2);

  // Must be set before the pass below, because that pass runs the follow-up turn and this is the
  // answer it gets.
  r.answer("로그를 보니 컴파일 오류입니다");
  r.tick(QDateTime::currentSecsSinceEpoch() + 1);
  const QStringList said = r.texts(id, ChatRole::assistant);
  // The order is the first turn's answer at 0, then the start note, the failure report, and the
  // follow-up's answer at 3. Start and end both appear in a single pass because the job had
  // finished before the first look.
  ASSERT_GE(said.size(), 4);
  EXPECT_TRUE(said[1].startsWith(QStringLiteral("⏳ 백그라운드 작업 시작 — build  (job ") + r.jobs().first() + ")"));
  EXPECT_TRUE(said[2].startsWith(QStringLiteral("⚠️ 백그라운드 작업 실패 — build  (exit 3, ")));
  EXPECT_TRUE(said[2].contains(QStringLiteral("[출력 끝부분]\ncompiling")));
  EXPECT_TRUE(said[2].contains(QStringLiteral("[오류 출력]\nbroken")));
  EXPECT_EQ(said[3], QStringLiteral("로그를 보니 컴파일 오류입니다"));
  // The follow-up is posted as a user message, so it goes through the same turn path as a person's
  // message. Its text gives the job, the exit code and both log paths.
  const QString follow = r.texts(id, ChatRole::user).last();
  EXPECT_EQ(follow,
            QStringLiteral("[pelsune 자동] 백그라운드 작업 \"build\"(job %1)이 exit 3로 끝났습니다. 로그: %2/out.log, "
                           "%2/err.log. 산출물을 직접 확인하고(있다고 가정하지 말 것) 하던 작업을 이어서 진행한 뒤 "
                           "사용자에게 보고하세요. 이어갈 작업이 없으면 결과만 짧게 보고하세요.")
                .arg(r.jobs().first(), r.jobDir()));
  EXPECT_EQ(r.f.ai->bgJobs().marks().at(r.jobs().first()).follow, true);
}

TEST(BgJob, AWrapperKilledFromOutsideIsVanishedAfterTwentyAndFiveSeconds) {
  BgRig r;
  const QString id = r.f.newThread();
  QProcess p;
  p.start("/bin/sh", {"-c", r.launch(id, "serve", "sleep 120")});
  ASSERT_TRUE(p.waitForFinished(20000));
  ASSERT_EQ(r.jobs().size(), 1);
  const nlohmann::json job = r.file(r.jobDir() + "/job.json");
  // The start time goes along with the pid because the system hands out numbers again; the pair is
  // what identifies the process.
  const int64_t pid = job["pid"], started = job["startedAt"];
  EXPECT_TRUE(BgJobStore::processAlive(pid, started));
  // The same number under another start time is not the job.
  EXPECT_FALSE(BgJobStore::processAlive(pid, started - 1000));
  // The launcher may end before setsid has made the wrapper its own group; until then the
  // group's signal would reach no one.
  ASSERT_TRUE(waitWithEvents([&] { return ::getsid(static_cast<pid_t>(pid)) == pid; }, 10s));
  ::kill(static_cast<pid_t>(-pid), SIGKILL);  // the wrapper's session: wrapper, command, sleep
  // A killed process may linger for a moment, so the passes below start only once the check itself
  // reports it gone.
  ASSERT_TRUE(waitWithEvents([&] { return !BgJobStore::processAlive(pid, started); }, 10s));

  struct Step {
    int64_t at;
    size_t assistant;  // assistant messages after the pass
  };
  // The passes use the injected clock, so nothing waits. At +10 the start note is posted, but the
  // job is too young to be called missing. At +21 it is past 20 seconds and first noted as gone.
  // At +25 just 4 seconds have passed since then. At +26 it is 5, so the report and the
  // follow-up's answer bring the count from 1 to 3.
  const Step steps[] = {{started + 10, 1}, {started + 21, 1}, {started + 25, 1}, {started + 26, 3}};
  r.answer("서버가 죽었습니다");
  for (const Step& s : steps) {
    r.tick(s.at);
    EXPECT_EQ(r.texts(id, ChatRole::assistant).size(), s.assistant) << s.at - started;
  }
  EXPECT_TRUE(r.texts(id, ChatRole::assistant)[1].startsWith(
      QStringLiteral("⚠️ 백그라운드 작업 비정상 종료 — serve  (프로세스가 사라짐")));
  EXPECT_TRUE(r.texts(id, ChatRole::user)
                  .last()
                  .contains(QStringLiteral("이 프로세스가 종료 기록 없이 사라졌습니다(비정상 종료 의심)")));
}

TEST(BgJob, JobsThatEndedWhileTheAppWasDownAreReportedOnceAndFollowUpsWaitForTurns) {
  BgRig r;
  const QString a = r.f.newThread(), b = r.f.newThread();
  const int64_t t0 = QDateTime::currentSecsSinceEpoch() - 3600;
  // The third job belongs to another thread, and the second has a label of blanks and a failing
  // exit code. The ids sort in the order in which the jobs are expected to be reported.
  r.fixture("20260101-000001-aaaa", a, "first", t0, 0);
  r.fixture("20260101-000002-bbbb", a, "   ", t0 + 1, 1);
  r.fixture("20260101-000003-cccc", b, "other", t0 + 2, 0);
  r.answer("확인했습니다");
  BusyMark held = r.f.chat.svc->store().holdBusy(b);  // a user turn runs in b
  r.tick(t0 + 4000);
  // Both jobs of a: note, result and follow-up each, one after the other in scan order.
  const QStringList users = r.texts(a, ChatRole::user);
  ASSERT_EQ(users.size(), 2);
  EXPECT_TRUE(users[0].contains(QStringLiteral("\"first\"(job 20260101-000001-aaaa)이 exit 0로 끝났습니다")));
  // A blank label is replaced by the job's id, which is why the id appears twice.
  EXPECT_TRUE(users[1].contains(QStringLiteral("\"20260101-000002-bbbb\"(job 20260101-000002-bbbb)이 exit 1로")));
  // Two jobs with three assistant messages each: start note, result, and the answer to the
  // follow-up.
  EXPECT_EQ(r.texts(a, ChatRole::assistant).size(), 6);
  EXPECT_TRUE(r.texts(a, ChatRole::assistant)
                  .contains(QStringLiteral(
                                "✅ 백그라운드 작업 완료 — first  (exit 0, 1분 5초)\n\n[출력 끝부분]\nbuilt\n\n로그: ") +
                            r.store + "/bg_jobs/20260101-000001-aaaa/out.log / " + r.store +
                            "/bg_jobs/20260101-000001-aaaa/err.log"));
  // b: the result, but the follow-up waits for b's own turn to end.
  EXPECT_EQ(r.texts(b, ChatRole::assistant).size(), 2);
  EXPECT_TRUE(r.texts(b, ChatRole::user).isEmpty());
  held.release();
  // The job was already reported, so this pass adds just the delayed follow-up in b and must leave
  // a with its two.
  r.tick(t0 + 4005);
  EXPECT_EQ(r.texts(b, ChatRole::user).size(), 1);
  EXPECT_EQ(r.texts(a, ChatRole::user).size(), 2);

  // After a restart nothing is posted twice.
  const size_t na = r.f.thread(a).messages.size(), nb = r.f.thread(b).messages.size();
  r.f.restart();
  // The new instance has to know from stored marks what was posted, since the job folders with
  // their done.json are still there.
  r.tick(t0 + 4010);
  EXPECT_EQ(r.f.thread(a).messages.size(), na);
  EXPECT_EQ(r.f.thread(b).messages.size(), nb);
}

TEST(BgJob, TheSweepKeepsRunningJobsAndTheStopNamesThem) {
  BgRig r;
  const QString id = r.f.newThread();
  QProcess sleeper;
  // Taken before the process starts, so it is at most moments earlier than the process's own start
  // time and the two match as one job.
  const int64_t born = QDateTime::currentSecsSinceEpoch();
  sleeper.start("/bin/sleep", {"60"});
  ASSERT_TRUE(sleeper.waitForStarted());
  const int64_t live = sleeper.processId();
  const QString running = r.fixture("20250101-000001-aaaa", id, "watch", born, std::nullopt, live);
  const QString ended = r.fixture("20250101-000002-bbbb", id, "build", born - 900, 0);
  // The same live pid, but a start time 900 seconds before that process was born. This stands for
  // a number the system has given to another process since.
  const QString reused = r.fixture("20250101-000003-cccc", id, "", born - 900, std::nullopt, live);
  const QString other = r.fixture("20250101-000004-dddd", "elsewhere", "x", born, std::nullopt, live);
  // A stop names the thread's jobs without done.json (the blank label as its id).
  r.f.chat.svc->stop(id);
  // `stop` returns before its note is posted, so the test has to let events run until the message
  // appears.
  ASSERT_TRUE(waitWithEvents([&] { return !r.f.thread(id).messages.empty(); }, 10s));
  EXPECT_EQ(
      r.f.thread(id).messages.back().text,
      QStringLiteral("정지했습니다. 다만 떼어 놓은 백그라운드 작업 2개는 계속 돕니다 — watch, 20250101-000003-cccc. "
                     "이것까지 멈추려면 말씀해 주십시오."));
  // Eight days later by the folders' own times.
  const int64_t old = born - 8 * 24 * 3600;
  for (const QString& d : {running, ended, reused, other}) {
    // Both the access and the modification time are set. It has to happen after the files are
    // written, because adding a file to a folder renews the folder's modification time.
    const struct timeval tv[2] = {{static_cast<time_t>(old), 0}, {static_cast<time_t>(old), 0}};
    ASSERT_EQ(::utimes(QFile::encodeName(d).constData(), tv), 0);
  }
  // The time passed is close to the real one; the folders are what was aged. Two go and two stay,
  // so age alone does not decide: a job whose process still lives is kept, whichever thread it
  // belongs to.
  r.f.ai->bgJobs().jobs().sweep(r.store, born + 1);
  EXPECT_TRUE(QFileInfo::exists(running));
  EXPECT_TRUE(QFileInfo::exists(other));
  EXPECT_FALSE(QFileInfo::exists(ended));
  EXPECT_FALSE(QFileInfo::exists(reused));  // its pid lives, but started long after the job
  sleeper.kill();
  sleeper.waitForFinished();
}

TEST(BgJob, ARoomOrderGetsTheSubRoomsProgressAndThenItsFinalAnswer) {
  BgRig r;
  const QString sub = r.f.newThread(true);
  QTemporaryDir folder;
  r.f.edit(sub, [&](ChatThread& t) { t.folder = folder.path(); });
  struct Post {
    QString qid, room, text;
    bool final;
  };
  std::vector<Post> posts;
  // Stands in for the order book: an order waits for this room and for no other, so a reply that
  // goes to the wrong room would not be matched with "q-1".
  r.f.ai->env().pendingRoomOrderFor = [&](const QString& room) -> std::optional<QString> {
    return room == sub ? std::optional<QString>("q-1") : std::nullopt;
  };
  r.f.ai->env().postRoomOrderReply = [&](QString qid, QString room, QString text, bool final) -> QCoro::Task<void> {
    posts.push_back({qid, room, text, final});
    co_return;
  };
  // The order's turn starts a job: the order's answer is a progress report while it runs.
  const int64_t since = QDateTime::currentSecsSinceEpoch();
  r.answer("시작했다", "@run " + r.launch(sub, "deploy", "sleep 1; echo done").toUtf8() + "\n");
  runTask(r.f.ai->composerTurn(sub, "배포해", {}, {}));
  ASSERT_EQ(r.jobs().size(), 1);
  // `since` was taken before the turn, so the job the turn started counts as part of the order.
  // While it lives, the turn's own answer must not be passed off as the final one.
  EXPECT_TRUE(runTask(r.f.ai->bgJobs().hasLiveJob(sub, since)));
  ASSERT_TRUE(waitWithEvents([&] { return QFileInfo::exists(r.jobDir() + "/done.json"); }, 30s));
  // The finished job stops counting as live as soon as done.json is there, before any pass has
  // reported it.
  EXPECT_FALSE(runTask(r.f.ai->bgJobs().hasLiveJob(sub, since)));
  // The follow-up's answer is the final one.
  r.answer("배포가 끝났습니다");
  r.tick(QDateTime::currentSecsSinceEpoch() + 1);
  // One post in all: neither the first turn nor the job's start and result notes went through this
  // hook, just the follow-up's answer.
  ASSERT_EQ(posts.size(), 1);
  EXPECT_EQ(posts[0].qid, "q-1");
  EXPECT_EQ(posts[0].room, sub);
  EXPECT_EQ(posts[0].text, QStringLiteral("배포가 끝났습니다"));
  EXPECT_TRUE(posts[0].final);
}

// ---- talk jobs ------------------------------------------------------------------------------

TEST(RoomTalk, JobFoldersPostTheirQueryAndEachResultOnceInPathOrder) {
  AiFixture f;
  QTemporaryDir folder;
  const QString room = f.newThread(true);
  f.edit(room, [&](ChatThread& t) {
    t.folder = folder.path();
    // The room knows pc-b as a bot with an owner. The device pc-x is left out on purpose, so its
    // answer gets the badge for a borrowed one.
    t.bots = {RoomBot{7002, "park@example.com", "pc-b", "mine"}};
  });
  const QString jobs = folder.path() + "/.talk/jobs/";
  auto job = [&](const QString& id, const QString& front, const QString& body) {
    QDir().mkpath(jobs + id);
    writeText(jobs + id + "/order.md", ("---\n" + front + "---\n" + body + "\n").toUtf8());
  };
  // The two bodies sit on either side of the limit: 700 characters are shown whole, 701 are cut to
  // 700 and an ellipsis. The two orders also write the target both as a list and as a plain name.
  job("j700", "thread: " + room + "\nto: [pc-b]\n", QString(700, 'a'));
  job("j701", "thread: " + room + "\nto: pc-c\n", QString(701, 'b'));
  job("nothread", "to: pc-b\n", "x");
  job("unclosed", "thread: " + room + "\n", "");
  // Overwrites the order made one line above with one whose front matter never closes. Its thread
  // line must then not count, so this job posts nothing.
  writeText(jobs + "unclosed/order.md", ("---\nthread: " + room + "\nbody").toUtf8());
  auto result = [&](const QString& id, const QString& dev, const QString& name, const QString& body) {
    QDir().mkpath(jobs + id + "/results/" + dev);
    writeText(jobs + id + "/results/" + dev + "/" + name, ("---\nstatus: ok\n---\n" + body).toUtf8());
  };
  // Written before 1.md, so the order of the messages below must come from the paths and not from
  // when the files were made.
  result("j700", "pc-b", "2.md", "두 번째");
  result("j700", "pc-b", "1.md", "첫 번째");
  result("j700", "pc-b", "note.txt", "무시");
  result("j700", "pc-x", "1.md", "빌린 기기의 답");
  result("j701", "pc-b", "1.md", "첫 번째");  // the same text again: seen, not posted
  // Has front matter but no body, so there is nothing to post. It must not be marked as done
  // either, or the text filled in later would be lost.
  result("j701", "pc-b", "empty.md", "");
  runTask(f.ai->talkJobs().tick());
  const auto& m = f.thread(room).messages;
  // Two queries and three results. The job without a thread, the unclosed one, the .txt file, the
  // repeated text and the empty result add nothing.
  ASSERT_EQ(m.size(), 5);
  EXPECT_EQ(m[0].text, QStringLiteral("→ pc-b 질의 (talk j700)\n\n") + QString(700, 'a'));
  EXPECT_EQ(m[1].text, QStringLiteral("첫 번째"));
  EXPECT_EQ(m[1].botLabel, QStringLiteral("park(pc-b)"));
  EXPECT_EQ(m[1].botBadge, QStringLiteral("pc-b AI"));
  EXPECT_EQ(m[2].text, QStringLiteral("두 번째"));
  EXPECT_EQ(m[3].text, QStringLiteral("빌린 기기의 답"));
  EXPECT_EQ(m[3].botLabel, QStringLiteral("kim(pc-x)"));
  EXPECT_EQ(m[3].botBadge, QStringLiteral("빌림"));
  EXPECT_EQ(m[4].text, QStringLiteral("→ pc-c 질의 (talk j701)\n\n") + QString(700, 'b') + QStringLiteral("…"));
  // Nothing twice, also after a restart; a result filled in later comes then.
  result("j701", "pc-b", "empty.md", "늦은 답");
  f.restart();
  f.edit(room, [&](ChatThread& t) { t.folder = folder.path(); });
  runTask(f.ai->talkJobs().tick());
  // A second pass over the same files checks that the late answer is posted once.
  runTask(f.ai->talkJobs().tick());
  ASSERT_EQ(f.thread(room).messages.size(), 6);
  EXPECT_EQ(f.thread(room).messages.back().text, QStringLiteral("늦은 답"));
  // The repeated text was never posted, but it is recorded under device and file name, so later
  // passes skip it.
  EXPECT_TRUE(f.ai->talkJobs().jobs().at("j701").seen.count("pc-b/1.md"));
}

TEST(RoomTalk, ATalkJobRunsUnderItsRoomsRuleHook) {
  AiFixture f;
  const QString room = f.newThread(true);
  QTemporaryDir job;
  writeText(job.path() + "/order.md", ("---\nthread: " + room + "\n---\nls\n").toUtf8());
  const QString store = f.chat.svc->store().dir().value_or("");
  // {job} stays outside the quotes as a placeholder to be filled in, while the store's path is
  // inside single quotes. The settings file named here is the one `prepareTalkJob` writes, so it
  // has to run before the command does.
  EXPECT_EQ(ChatAi::defaultTalkCommand(store),
            QStringLiteral("claude --dangerously-skip-permissions --settings '") + store +
                "/rule_hook/qo_hook_settings_talk.json' -p {job}'/thread.md 를 읽고 지시대로 수행한 뒤 한 줄 결론을 "
                "출력해줘'");
  runTask(f.ai->prepareTalkJob(job.path()));
  const QString settings = str(readText(ChatAi::talkHookSettingsPath(store)));
  EXPECT_TRUE(settings.contains("PreToolUse")) << settings.toStdString();
  EXPECT_TRUE(f.ai->rules().approvalHost());
  // Passing everything leaves no hook that could hold the job.
  runTask(f.ai->setRuleEnforceMode(RuleEnforceMode::passAll));
  // The file is written again for each job, so a changed mode takes effect with the next one
  // prepared. An empty object keeps the path in the command valid while setting no hook.
  runTask(f.ai->prepareTalkJob(job.path()));
  EXPECT_EQ(str(readText(ChatAi::talkHookSettingsPath(store))), "{}\n");
}

TEST(DispatchModel, OnlyAPlainModelNameIsTaken) {
  QTemporaryDir root;
  QDir().mkpath(root.path() + "/jobs");
  struct Case {
    std::optional<QString> root;
    const char* file;  // nullptr: no file
    const char* model;
    bool logged;
  };
  // No root, a blank root and a missing file mean no choice was made: the result is empty and
  // nothing is logged. Blanks and line feeds around the name are trimmed. A space, an ampersand or
  // a line feed inside it refuses the whole text with a log line, and the part before it is not
  // used.
  const Case cases[] = {
      {std::nullopt, "opus", "", false},
      {QString("  "), "opus", "", false},
      {root.path(), nullptr, "", false},
      {root.path(), " opus \n", "opus", false},
      {root.path(), "claude-sonnet-4.5:b_1", "claude-sonnet-4.5:b_1", false},
      {root.path(), "opus & calc", "", true},
      {root.path(), "opus\nrm -rf /", "", true},
  };
  for (const Case& c : cases) {
    // The cases share one folder, so the file of the case before has to go; otherwise the case
    // without a file would read an old name.
    QFile::remove(root.path() + "/jobs/dispatch_model.txt");
    if (c.file) writeText(root.path() + "/jobs/dispatch_model.txt", c.file);
    QStringList logs;
    EXPECT_EQ(readDispatchModel(c.root, [&](const QString& l) { logs << l; }), QString(c.model)) << c.file;
    EXPECT_EQ(!logs.isEmpty(), c.logged) << c.file;
  }
}

}  // namespace
}  // namespace torvane::app::chat
