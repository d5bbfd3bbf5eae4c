// Room collaboration on one chat service with a scripted engine: who is expected to answer, the
// collection with its refusals, late and repeated answers, time-out and cancelling; orders with
// progress answers; room orders with their sub-room turns, pipeline and step limit; the checks on
// answers posted by other devices; the answering side; room bot reach and the vid heal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>

#include "app/chat/tests/support/store_edits.h"
#include "app/chat/tests/support/fake_chat_env.h"
#include "app/chat/ai/ai_markers.h"
#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/chat/rooms/room_folder.h"
#include "app/chat/tests/support/fake_room_coord.h"
#include "app/core/coordinator_client.h"
#include "app/core/overlay_address.h"
#include "app/tests/support/app_test_support.h"
#include "common/testing/netns.h"

namespace torvane::app::chat {
namespace {

using namespace torvane::app::chat::testing;

using testing::AiFixture;
using testing::FakeRoomCoord;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;
using namespace std::chrono_literals;

const QString kKim = QStringLiteral("kim@example.com");  // the fixture's own user
const QString kLee = QStringLiteral("lee@other.com");
const QString kPark = QStringLiteral("park@third.com");

// The calls a case makes to other devices go nowhere: into a namespace of its own.
struct Isolated {
  // The order of the two members matters: the namespace has to exist before it is entered, and it
  // is left before it is destroyed. Declare this ahead of the fixture in a test, so that the
  // fixture's sockets are opened inside.
  torvane::testkit::Netns ns{"rcl"};
  torvane::testing::EnterNetns in{ns};
};

// Builds an entry of the device list. No value in seen means never seen, and a value in sharedFrom
// makes it a device of another account.
RemoteDevice device(int64_t vid, std::optional<int64_t> seen, std::optional<int64_t> sharedFrom = std::nullopt,
                    const QString& os = {}) {
  RemoteDevice d;
  d.virtualId = static_cast<uint64_t>(vid);
  d.deviceName = QStringLiteral("dev-%1").arg(vid);
  d.lastSeenAgoSecs = seen;
  d.sharedFromAccount = sharedFrom;
  d.osInfo = os;
  return d;
}

// The engine of every run: records it and answers what `reply` says for its cancel key.
struct Engine {
  // What one run looked like at its start. The tests compare these instead of looking at a
  // process, since none is started.
  struct Run {
    QString key, prompt;
    bool chatOnly = false;
    bool holdsTicket = false;  // the run's thread held its ticket
  };
  std::vector<Run> runs;
  std::function<QString(const Run&)> reply = [](const Run&) { return QStringLiteral("ok"); };
  void plug(ChatAi& ai) {
    // The run is recorded before the reply is asked for, so a reply that throws, which stands for
    // a failing engine, still leaves its run in the list. The reply function is looked up at each
    // run, so a test may replace it between turns. Prompt and key are taken by value because this
    // is a coroutine.
    ai.engines().setRunner([this, &ai](QString prompt, QString key,
                                       const EngineRuns::RunOptions& o) -> QCoro::Task<AiResult> {
      runs.push_back({key, prompt, o.chatOnly, ai.isThreadBusy(key)});
      AiResult r;
      r.reply = reply(runs.back());
      co_return r;
    });
  }
  int runsOf(const QString& key) const {
    return static_cast<int>(std::count_if(runs.begin(), runs.end(), [&](const Run& r) { return r.key == key; }));
  }
};

// A room held here: the fixture's user asks; lee's device (another account) is a bot; park has
// no bot and answers through a personal AI.
struct Room {
  AiFixture f;
  Engine engine;
  QString id;
  static constexpr int64_t kLeeBot = 9001;
  Room() {
    id = f.newThread(true);
    f.edit(id, [&](ChatThread& t) {
      t.members = {kKim, kLee, kPark};
      t.bots = {RoomBot{f.chat.vid, kKim, QStringLiteral("desk"), QStringLiteral("mine")},
                RoomBot{kLeeBot, kLee, QStringLiteral("lee-pc"), QStringLiteral("mine")}};
    });
    // Lee's device was never seen and belongs to account 2. It still counts as expected to answer,
    // because for a device of another account its last sight is not considered.
    fakesOf(*f.chat.svc).account->devices = [] { return std::vector<RemoteDevice>{device(kLeeBot, std::nullopt, 2)}; };
    engine.plug(*f.ai);
  }
  const ChatThread& room() { return f.thread(id); }
  void edit(const std::function<void(ChatThread&)>& change) { f.edit(id, change); }
  QString leeBot() { return f.ai->collab().botLabelOf(room().bots[1]); }
  QString parkAi() { return humanAiLabel(kPark); }
  // Posts a query or an order and returns its id. The search goes backwards to the newest message
  // of the kind, because a room can hold several queries and other messages may follow the post.
  QString start(bool order = false, QStringList targets = {}) {
    if (order) {
      runTask(f.ai->collab().startOrder(id, QStringLiteral("측정해"), targets, kKim));
    } else {
      runTask(f.ai->collab().startQuery(id, QStringLiteral("어떻게 생각해?"), kKim));
    }
    for (auto it = room().messages.rbegin(); it != room().messages.rend(); ++it)
      if (it->kind == QLatin1String(order ? "ai_order" : "ai_query")) return it->queryId.value_or(QString());
    return {};
  }
  // Fills in what a test left out: this room, and the kind of a plain query. The default caller
  // carries no device id and has the flag set that lets it speak for any participant; tests of
  // other accounts' devices pass one with the flag off. A refused answer counts as handled too, so
  // its reason comes back as the return value.
  std::optional<QString> answer(const QString& qid, AiResponseIn in, RouteCaller caller = RouteCaller{{}, true, {}}) {
    in.roomId = in.roomId.isEmpty() ? id : in.roomId;
    in.qid = qid;
    if (in.kind.isEmpty()) in.kind = QStringLiteral("ai_query");
    const AiOpResult r = runTask(f.ai->acceptAiResponse(in, caller));
    EXPECT_TRUE(r.handled);
    return r.error;
  }
  // The pointers lead into the room's message list and hold only until the next message is added,
  // so read them before running anything that may post.
  std::vector<const ChatMessage*> ofKind(const char* kind) {
    std::vector<const ChatMessage*> out;
    for (const ChatMessage& m : room().messages)
      if (m.kind == QLatin1String(kind)) out.push_back(&m);
    return out;
  }
  const ChatMessage& last() { return room().messages.back(); }
};

// An answer with a device id speaks for a bot. With vid 0 the email alone decides, which is how a
// person's AI answers.
AiResponseIn fromBot(int64_t vid, const QString& email, const QString& text, bool final = true) {
  AiResponseIn in;
  in.vid = vid;
  in.email = email;
  in.text = text;
  in.final = final;
  return in;
}

// ---- who answers ------------------------------------------------------------------------------

TEST(AiQuery, ExpectedBotsAndPersonsFollowTheRoomAndTheDeviceList) {
  AiFixture f;
  const QString id = f.newThread(true);
  const ChatThread& t = f.thread(id);
  struct Case {
    int64_t vid;
    QString ai;
    bool expected;
  };
  // With the device list below, 101, 105 and 106 remain, in the order of the room's bots. The
  // limit for an own device's last sight lies between 5 and 46 seconds. 107 and 108 were seen 5
  // seconds ago, so it is their kind alone that keeps them out.
  const std::vector<Case> cases = {
      {7001, "mine", false},                                                 // this device never answers itself
      {101, "mine", true},                                                   // own, seen 5 s ago
      {102, "mine", false},                                                  // own, seen 46 s ago
      {103, "mine", false},                                                  // own phone
      {104, "mine", false},                                                  // own, never seen
      {105, "mine", true},                                                   // another account's, whatever its state
      {106, "borrow", true},                                                 // not in the list
      {107, "ext", false},   {108, "context", false}, {101, "mine", false},  // a repeat
  };
  f.edit(id, [&](ChatThread& th) {
    for (const Case& c : cases) th.bots.push_back(RoomBot{c.vid, QStringLiteral("o%1@x.com").arg(c.vid), {}, c.ai});
  });
  // 106 is left out on purpose: a bot that the list does not know is still asked.
  fakesOf(*f.chat.svc).account->devices = [] {
    return std::vector<RemoteDevice>{device(101, 5),
                                     device(102, 46),
                                     device(103, 5, std::nullopt, "Android 14"),
                                     device(104, std::nullopt),
                                     device(105, std::nullopt, 2),
                                     device(107, 5),
                                     device(108, 5)};
  };
  std::vector<int64_t> got;
  for (const RoomBot& b : f.ai->collab().queryBots(t)) got.push_back(b.vid);
  std::vector<int64_t> want;
  for (size_t i = 0; i + 1 < cases.size(); ++i)
    if (cases[i].expected) want.push_back(cases[i].vid);
  EXPECT_EQ(got, want);
  // Persons: members without a bot, neither the asker nor this device's user, once each.
  f.edit(id, [&](ChatThread& th) {
    // Each entry tests one rule: the own user, a member who has bot 105 (with other case and
    // spaces around it), park, park again in another spelling, an empty address, and the asker.
    // Addresses are compared trimmed and without regard to case, so park alone remains, once.
    th.members = {kKim,      QStringLiteral(" O105@x.com "), kPark, QStringLiteral("PARK@third.com "),
                  QString(), QStringLiteral("choi@x.com")};
  });
  EXPECT_EQ(f.ai->collab().queryHumans(t, QStringLiteral("Choi@x.com")), QStringList{kPark});
}

// ---- the collection ---------------------------------------------------------------------------

TEST(AiQuery, AnswersAndARefusalCompleteOneSynthesisAndLaterAnswersChangeNothing) {
  Room r;
  r.engine.reply = [](const Engine::Run&) { return QStringLiteral("둘 다 같은 의견입니다."); };
  const QString first = r.start();
  // A second query ends the first without a note or a synthesis.
  const QString qid = r.start();
  // The entry of the replaced query is gone at once, so its answerers can no longer complete it,
  // while the room as a whole still has a collection pending.
  EXPECT_FALSE(r.f.ai->collab().query(first));
  EXPECT_TRUE(r.f.ai->collab().pendingIn(r.id));
  for (const ChatMessage& m : r.room().messages) EXPECT_NE(m.role, ChatRole::system) << m.text.toStdString();
  ASSERT_TRUE(r.f.ai->collab().query(qid));
  // Bots come first, then persons, and this device's own bot is not among them because it does not
  // answer itself.
  EXPECT_EQ(r.f.ai->collab().query(qid)->expected, (QStringList{r.leeBot(), r.parkAi()}));

  // The marker line inside the answer is cut before it is stored, so an answer cannot set off
  // another query in this room.
  EXPECT_EQ(r.answer(qid, fromBot(Room::kLeeBot, kLee, "첫 답\n@@ai_query: 되묻기")), std::nullopt);
  EXPECT_EQ(r.answer(qid, fromBot(Room::kLeeBot, kLee, "고친 답")), std::nullopt);  // the first one wins
  ASSERT_EQ(r.ofKind("ai_reply").size(), 1u);
  EXPECT_EQ(r.ofKind("ai_reply")[0]->text, "첫 답");
  EXPECT_EQ(r.ofKind("ai_reply")[0]->botLabel, r.leeBot());
  // One of two expected answers is in, and the repeat by the same label did not count as the
  // second, so no synthesis may have started.
  EXPECT_EQ(r.engine.runs.size(), 0u);
  // A refusal posts nothing and completes the collection.
  AiResponseIn no;
  no.email = kPark;
  no.declined = true;
  EXPECT_EQ(r.answer(qid, no), std::nullopt);
  // Waits for the thread to be free as well as for the run, since the reply is stored only after
  // the engine has returned.
  ASSERT_TRUE(waitWithEvents([&] { return r.engine.runsOf(r.id) == 1 && !r.f.ai->isThreadBusy(r.id); }, 10s));
  EXPECT_EQ(r.ofKind("ai_reply").size(), 1u);
  const QString& prompt = r.engine.runs[0].prompt;
  EXPECT_TRUE(prompt.contains(QStringLiteral("[§13-7 질의 종합 턴]")));
  EXPECT_TRUE(prompt.contains(QStringLiteral("--- ") + r.leeBot() + QStringLiteral(" ---\n첫 답\n")));
  EXPECT_TRUE(prompt.contains(QStringLiteral("--- ") + r.parkAi() +
                              QStringLiteral(" ---\n(미응답 — 응답을 거절함)\n")));
  // The engine's reply has no heading, so one is put in front. A reply that already starts with
  // its heading keeps it as it is, as the room orders further down show.
  EXPECT_EQ(r.last().text, QStringLiteral("질의 종합\n\n둘 다 같은 의견입니다."));
  EXPECT_FALSE(r.f.ai->collab().pendingIn(r.id));
  // A late answer is stored (an empty one as such) and starts no second synthesis.
  AiResponseIn late;
  late.email = kPark;
  EXPECT_EQ(r.answer(qid, late), std::nullopt);
  EXPECT_EQ(r.last().text, QStringLiteral("(빈 답)"));
  EXPECT_EQ(r.last().botBadge, QStringLiteral("협조"));
  // A wait for something that never comes true just lets events run for 50 ms, the time in which
  // an unwanted second synthesis would appear.
  waitWithEvents([] { return false; }, 50ms);
  EXPECT_EQ(r.engine.runsOf(r.id), 1);
}

TEST(AiQuery, ASilentAnswererTimesOutAndTheSynthesisWaitsForTheRoomsTurn) {
  Room r;
  r.f.ai->env().aiQueryTimeoutMs = 30;
  // A turn of the room runs while the time-out passes.
  BusyMark ticket = r.f.chat.svc->store().holdBusy(r.id);
  const QString qid = r.start();
  EXPECT_EQ(r.answer(qid, fromBot(Room::kLeeBot, kLee, "봇의 답")), std::nullopt);
  // The entry disappears when the time-out passes, although the synthesis has not run. The further
  // 100 ms then give a synthesis that ignores the mark the chance to show itself.
  ASSERT_TRUE(waitWithEvents([&] { return !r.f.ai->collab().query(qid); }, 10s));
  waitWithEvents([] { return false; }, 100ms);
  EXPECT_EQ(r.engine.runs.size(), 0u);  // not beside the running turn
  ticket.release();
  ASSERT_TRUE(waitWithEvents([&] { return r.engine.runsOf(r.id) == 1; }, 10s));
  // The synthesis must take the room's mark itself before it calls the engine, or another turn
  // could run beside it. The prompt names five minutes although the test waits 30 ms: the wording
  // is fixed and does not follow the setting.
  EXPECT_TRUE(r.engine.runs[0].holdsTicket);
  EXPECT_TRUE(r.engine.runs[0].prompt.contains(QStringLiteral("--- ") + r.parkAi() +
                                               QStringLiteral(" ---\n(미응답 — 5분 안에 답이 없었음)\n")));
}

TEST(AiQuery, ARoomWithNobodyElseSynthesisesAtOnceAndAFailedSynthesisNamesWhoAnswered) {
  Room r;
  // Takes away everyone who could answer and leaves the asker and this device's own bot. Nobody is
  // expected then, so the synthesis starts without any wait.
  r.edit([](ChatThread& t) {
    t.members = {kKim};
    t.bots.resize(1);
  });
  r.start();
  ASSERT_TRUE(waitWithEvents([&] { return r.engine.runsOf(r.id) == 1; }, 10s));
  EXPECT_TRUE(r.engine.runs[0].prompt.contains(QStringLiteral("(이 방에 답할 다른 AI가 없었다 — 그 사실을 보고하라)")));

  Room s;
  // The throw stands for an engine that fails during the synthesis. The answers are already in the
  // room, so the note must say who answered and who did not instead of losing the collection.
  s.engine.reply = [](const Engine::Run&) -> QString { throw std::runtime_error("engine gone"); };
  const QString qid = s.start();
  s.answer(qid, fromBot(Room::kLeeBot, kLee, "답"));
  AiResponseIn no;
  no.email = kPark;
  no.declined = true;
  s.answer(qid, no);
  ASSERT_TRUE(waitWithEvents([&] { return !s.f.ai->isThreadBusy(s.id) && s.engine.runs.size() == 1; }, 10s));
  ASSERT_TRUE(waitWithEvents([&] { return s.last().text.startsWith(QStringLiteral("질의 종합 — ")); }, 10s));
  EXPECT_EQ(
      s.last().text,
      QStringLiteral("질의 종합 — ⚠️ 종합 턴을 돌리지 못했습니다: engine gone\n\n받은 답: ") +
          s.leeBot() + QStringLiteral(" / 미응답: ") + s.parkAi());
}

TEST(AiQuery, AnswersFromOtherDevicesMustComeFromARoomParticipant) {
  Room r;
  const QString qid = r.start();
  // Lee's own device as the caller, with the flag off: it may speak as its own bot 9001 but not in
  // the name of park.
  const RouteCaller leeDevice{Room::kLeeBot, false, {}};
  struct Case {
    const char* what;
    QString room, qid;
    AiResponseIn in;
    RouteCaller caller;
    std::optional<QString> error;
  };
  // The first three rows come from a caller with the flag set, which shows that room, query and
  // membership are checked even then. In the next two the sender named in the answer is not the
  // device that calls. Only the last row is accepted.
  const std::vector<Case> cases = {
      {"no room", QStringLiteral("nope"), qid, fromBot(0, kPark, "x"), RouteCaller{{}, true, {}},
       QStringLiteral("no such room")},
      {"no query", r.id, QStringLiteral("q-none"), fromBot(0, kPark, "x"), RouteCaller{{}, true, {}},
       QStringLiteral("unknown query id")},
      {"no member", r.id, qid, fromBot(0, QStringLiteral("x@y.com"), "x"), RouteCaller{{}, true, {}},
       QStringLiteral("not a room participant")},
      // Another account's device naming a bot that is not itself, or a member it is not.
      {"other bot", r.id, qid, fromBot(Room::kLeeBot, kLee, "x"), RouteCaller{4242, false, {}},
       QStringLiteral("not a room participant")},
      {"other member", r.id, qid, fromBot(0, kPark, "x"), leeDevice, QStringLiteral("not a room participant")},
      {"own bot", r.id, qid, fromBot(Room::kLeeBot, kLee, "lee의 답"), leeDevice, std::nullopt},
  };
  for (const Case& c : cases) {
    const size_t before = r.room().messages.size();
    AiResponseIn in = c.in;
    in.roomId = c.room;
    EXPECT_EQ(r.answer(c.qid, in, c.caller), c.error) << c.what;
    // A refusal must leave the room as it was, and the accepted answer adds exactly one message.
    EXPECT_EQ(r.room().messages.size(), before + (c.error ? 0 : 1)) << c.what;
  }
  EXPECT_EQ(r.f.ai->collab().query(qid)->answers.count(r.leeBot()), 1u);
}

// ---- orders -----------------------------------------------------------------------------------

TEST(AiOrder, ProgressAnswersCountUntilTheFinalAndAProgressOnlyAnswerIsMarked) {
  Room r;
  // The lab bot sends progress and no final answer, so this collection can end only by its
  // time-out. 200 ms leaves room to post the three answers first.
  r.f.ai->env().aiOrderTimeoutMs = 200;
  // Both remaining bots belong to lee, and park leaves the room. One owner with two devices gives
  // two labels, and each of them is expected by itself.
  r.edit([](ChatThread& t) {
    t.bots.push_back(RoomBot{9002, kLee, QStringLiteral("lab"), QStringLiteral("mine")});
    t.members = {kKim, kLee};
  });
  const QString lab = r.f.ai->collab().botLabelOf(r.room().bots[2]);
  const QString qid = r.start(true, {QStringLiteral("모두")});
  EXPECT_EQ(r.f.ai->collab().query(qid)->expected, (QStringList{r.leeBot(), lab}));
  EXPECT_EQ(r.ofKind("ai_order")[0]->targets, QStringList{QStringLiteral("모두")});
  // A query beside it leaves the order running.
  const QString query = r.start();
  EXPECT_TRUE(r.f.ai->collab().query(qid));
  EXPECT_TRUE(r.f.ai->collab().query(query));
  auto order = [](AiResponseIn in) {
    in.kind = QStringLiteral("ai_order");
    return in;
  };
  r.answer(qid, order(fromBot(Room::kLeeBot, kLee, "⏳ 진행 중", false)));
  r.answer(qid, order(fromBot(Room::kLeeBot, kLee, "측정 끝: 12ms")));
  r.answer(qid, order(fromBot(9002, kLee, "⏳ lab 진행 중", false)));
  // Three messages from two labels: a progress answer does not use up a label's turn. In the
  // prompt the final answer takes the place of the progress text, while lab, which sent nothing
  // else, appears with a mark that its result has not come.
  const auto replies = r.ofKind("ai_order_reply");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(replies[0]->partial);
  EXPECT_FALSE(replies[1]->partial);  // a second answer of a label with another text is kept
  ASSERT_TRUE(waitWithEvents([&] { return r.engine.runsOf(r.id) == 1; }, 10s));
  const QString& prompt = r.engine.runs[0].prompt;
  EXPECT_TRUE(prompt.contains(QStringLiteral("--- 원 지시 (대상: 모두) ---\n측정해\n")));
  EXPECT_TRUE(prompt.contains(QStringLiteral("--- ") + r.leeBot() + QStringLiteral(" ---\n측정 끝: 12ms\n")));
  EXPECT_TRUE(prompt.contains(QStringLiteral("--- ") + lab +
                              QStringLiteral(" (진행 중 — 최종 결과 미도착) ---\n⏳ lab 진행 중\n")));
  EXPECT_TRUE(r.last().text.startsWith(QStringLiteral("지시 종합")));
}

TEST(AiOrder, TargetsMarkersFolderNamesAndFailureTexts) {
  struct Target {
    QStringList targets;
    QString device, email;
    bool addressed;
  };
  // An order without targets is for everybody, and so is one that names 모두 beside a name that does
  // not match. The word pc finds office-pc, but the single letter p does not. A target with 방:
  // means a sub-room, so it fails even against a device of exactly that name.
  const std::vector<Target> targets = {
      {{}, "laptop", kKim, true},        {{"@pc-1", "모두"}, "laptop", kKim, true}, {{"pc"}, "office-pc", kKim, true},
      {{"p"}, "office-pc", kKim, false}, {{"방:보고서"}, "보고서", kKim, false},    {{"@Kim"}, "", kKim, true},
      {{"lee"}, "", kKim, false},
  };
  for (const Target& t : targets) {
    EXPECT_EQ(RoomCollab::orderTargets(t.targets, t.device, t.email), t.addressed) << t.targets.join(',').toStdString();
  }
  struct Line {
    QString text;
    QStringList targets;
    std::optional<QString> body;
  };
  // The colon inside 방:보고서 belongs to the target, and the next one begins the body. The marker may
  // be followed by one or two at signs. Without a second colon there is no body, which is reported
  // as no value and not as empty text.
  const std::vector<Line> lines = {
      {QStringLiteral("@@ai_order@방:보고서: 요약해"), {QStringLiteral("방:보고서")}, QStringLiteral("요약해")},
      {QStringLiteral("@@ai_order@@방:보고서: 요약해"), {QStringLiteral("방:보고서")}, QStringLiteral("요약해")},
      {QStringLiteral("@@ai_order@방:보고서"), {QStringLiteral("방:보고서")}, std::nullopt},
  };
  for (const Line& l : lines) {
    const AiOrderSplit s = splitAiOrderMarker(l.text);
    EXPECT_EQ(s.targets, l.targets) << l.text.toStdString();
    EXPECT_EQ(s.body, l.body) << l.text.toStdString();
  }
  // The language is trimmed but compared with its case, so en with spaces gives the English names
  // while EN falls back to the Korean ones, as no language does.
  EXPECT_EQ(RoomDirNames::of(QStringLiteral(" en ")).docs, QStringLiteral("docs"));
  EXPECT_EQ(RoomDirNames::of(QStringLiteral("EN")).docs, QStringLiteral("문서"));
  EXPECT_EQ(RoomDirNames::of(QString()).docs, QStringLiteral("문서"));
  // The reason is the first line without its Exception prefix, cut to 160 characters with an
  // ellipsis. Of the 200 letters here 160 remain, and the prefix does not use up part of that
  // length.
  const QString longError = QStringLiteral("Exception: ") + QString(200, QLatin1Char('e')) + QStringLiteral("\nstack");
  EXPECT_EQ(RoomCollab::aiFailReason(longError), QString(160, QLatin1Char('e')) + QStringLiteral("…"));
  EXPECT_EQ(RoomCollab::aiFailText(QStringLiteral("pc"), QStringLiteral("Exception: boom\nat x")),
            QStringLiteral("⚠ pc의 AI가 답하지 못했습니다 — boom"));
}

// ---- room orders ------------------------------------------------------------------------------

TEST(RoomOrder, TheSubRoomsAnswerComesBackAndTheSynthesisOrdersTheNextStepUpToTheLimit) {
  AiFixture f;
  Engine engine;
  engine.plug(*f.ai);
  const QString parent = f.newThread(true);
  const QString sub = f.newThread(true);
  f.edit(parent, [](ChatThread& t) { t.title = QStringLiteral("메인"); });
  f.edit(sub, [&](ChatThread& t) {
    t.title = QStringLiteral("보고서");
    t.parentId = parent;
  });
  // The sub-room answers with a path, whose backslashes must survive, and the main room answers
  // each synthesis with a marker for another order. The spaces around the name in that marker have
  // to be tolerated.
  engine.reply = [sub](const Engine::Run& run) {
    if (run.key == sub) return QStringLiteral("문서\\요약\\a.md 에 두었다");
    return QStringLiteral("지시 종합 다음으로\n@@ai_order@방: 보고서 : 더 다듬어");
  };
  // An unknown sub-room orders nothing.
  runTask(f.ai->collab().startRoomOrder(parent, QStringLiteral("요약해"), QStringLiteral("없는방"), kKim));
  EXPECT_EQ(
      f.thread(parent).messages.back().text,
      QStringLiteral("방 지시 대상 \"없는방\" 서브방이 없습니다 — 있는 서브방: 보고서. 지시를 게시하지 않았습니다."));

  // The last argument says how many steps lie behind this order. With 8 it becomes step 9, its
  // synthesis orders step 10, and the marker in the synthesis of step 10 is what meets the limit.
  runTask(f.ai->collab().startRoomOrder(parent, QStringLiteral("요약해"), QStringLiteral(" 보고서 "), kKim, 8));
  // Step 9 runs and orders step 10, which the synthesis was told is the limit; the AI's marker
  // after it starts nothing more.
  ASSERT_TRUE(waitWithEvents([&] { return engine.runsOf(parent) == 2 && !f.ai->isThreadBusy(parent); }, 20s));
  // A second wait, because the note about the limit is posted after the synthesis has returned and
  // the room may look idle just before it.
  ASSERT_TRUE(waitWithEvents(
      [&] {
        return f.thread(parent).messages.back().text.startsWith(QStringLiteral("⏹ 파이프라인 단계 상한(10)"));
      },
      10s));
  EXPECT_EQ(engine.runsOf(sub), 2);
  // The runs alternate between sub-room, main room, sub-room and main room, so the first one is
  // the sub-room's. The reference holds only until another run is added to the list.
  const auto& subTurn = engine.runs[0];
  EXPECT_EQ(subTurn.key, sub);
  EXPECT_TRUE(subTurn.prompt.contains(
      QStringLiteral("[§13-12 방 지시 — 메인방 \"메인\"의 AI가 이 방(\"보고서\")에 보낸 지시")));
  // The sub-room's prompt must not teach the query marker, since its turn serves the order and is
  // not meant to open collections of its own.
  EXPECT_FALSE(subTurn.prompt.contains(QStringLiteral("`@@ai_query: <질의 전문>`"))) << "no marker tools there";
  std::vector<const ChatMessage*> replies, syntheses;
  for (const ChatMessage& m : f.thread(parent).messages) {
    if (m.kind == QLatin1String("ai_order_reply")) replies.push_back(&m);
    if (m.role == ChatRole::assistant && m.text.startsWith(QStringLiteral("지시 종합"))) syntheses.push_back(&m);
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]->text, QStringLiteral("문서\\요약\\a.md 에 두었다"));
  EXPECT_EQ(replies[0]->botLabel, QStringLiteral("보고서 방"));
  EXPECT_EQ(replies[0]->botBadge, QStringLiteral("서브방"));
  ASSERT_EQ(syntheses.size(), 2u);
  EXPECT_EQ(syntheses[0]->text, QStringLiteral("지시 종합 다음으로"));  // the marker line is taken out
  QStringList told;
  for (const auto& run : engine.runs)
    if (run.key == parent) told << run.prompt;
  EXPECT_TRUE(told[0].contains(QStringLiteral(", 9단계)")));
  EXPECT_TRUE(told[0].contains(QStringLiteral("(이 방의 서브방: 보고서)")));
  EXPECT_TRUE(told[1].contains(QStringLiteral(", 10단계)")));
  EXPECT_TRUE(told[1].contains(QStringLiteral("파이프라인 단계 상한(10)에 닿았다")));
  // Once its turns are over the sub-room is free of the order, so a later turn there is an
  // ordinary one and sends nothing to the main room.
  EXPECT_FALSE(f.ai->collab().roomOrderFor(sub));

  // A sub-room turn that fails is the sub-room's answer; the synthesis still runs.
  engine.reply = [sub](const Engine::Run& run) -> QString {
    if (run.key == sub) throw std::runtime_error("boom");
    return QStringLiteral("지시 종합 끝");
  };
  // Without a step argument the count starts anew, so this order is not held back by the limit
  // reached above.
  runTask(f.ai->collab().startRoomOrder(parent, QStringLiteral("다시"), QStringLiteral("보고서"), kKim));
  ASSERT_TRUE(waitWithEvents(
      [&] {
        return f.thread(parent).messages.back().text == QStringLiteral("지시 종합 끝") && !f.ai->isThreadBusy(parent);
      },
      20s));
  // The synthesis is the last message and the failed answer stands right before it: the failure is
  // delivered as an answer, so the collection completes instead of waiting for its time-out.
  const ChatMessage& failed = f.thread(parent).messages[f.thread(parent).messages.size() - 2];
  EXPECT_EQ(failed.kind, QStringLiteral("ai_order_reply"));
  EXPECT_EQ(failed.text, QStringLiteral("⚠️ 서브방 턴을 돌리지 못했습니다: Exception: boom"));
}

// ---- answering on member devices ------------------------------------------------------------------

TEST(AiAnswer, ACopyOfARoomIsAnsweredOnceByTheBotOrThePersonsAiWithinItsWindow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Isolated net;
  AiFixture f;
  Engine engine;
  engine.plug(*f.ai);
  f.install(QStringLiteral("claude"));
  const QString id = f.newThread(true);
  f.edit(id, [&](ChatThread& t) {
    // With a host device set, this room is a copy of one held elsewhere, which is what makes the
    // device an answerer here and not the collector.
    t.guestHostVid = 9100;  // held by another device
    t.title = QStringLiteral("팀");
    t.members = {kLee, kKim};
    for (int i = 0; i < 35; ++i) t.messages.emplace_back(ChatRole::user, QStringLiteral("m%1").arg(i), f.clock);
    t.messages.back().sender = kLee;
  });
  // Posts a query or order into the copy as if it had been made `age` seconds ago. The age is
  // taken off the fixture's clock, the same clock that the answer window is measured with.
  auto asked = [&](const char* qid, const char* kind, int64_t age, const QString& sender, QStringList targets = {}) {
    ChatMessage m(ChatRole::assistant, QStringLiteral("질문 ") + qid, f.clock - age);
    m.kind = QString::fromLatin1(kind);
    m.queryId = QString::fromLatin1(qid);
    m.sender = sender;
    m.targets = targets;
    f.edit(id, [&](ChatThread& t) { t.messages.push_back(m); });
  };
  // Of these five, two are answered. q-old is one second past the 300 seconds of a query, q-mine
  // was asked by this device's own user, and o-else names another device. o-1 is 600 seconds old
  // and still counts, because orders have a longer window.
  asked("q-old", "ai_query", 301, kLee);
  asked("q-mine", "ai_query", 5, kKim);
  asked("o-else", "ai_order", 5, kLee, {QStringLiteral("other-pc")});
  asked("q-1", "ai_query", 5, kLee);
  asked("o-1", "ai_order", 600, kLee);
  f.ai->collab().scan(id);
  ASSERT_TRUE(waitWithEvents([&] { return engine.runs.size() == 2; }, 10s));
  f.ai->collab().scan(id);  // each query once per run of the app
  waitWithEvents([] { return false; }, 50ms);
  ASSERT_EQ(engine.runs.size(), 2u);
  for (const Engine::Run& run : engine.runs) {
    EXPECT_TRUE(run.chatOnly);
    EXPECT_TRUE(run.prompt.startsWith(
        QStringLiteral("You are the personal AI of kim, a participant of the pelsune room \"팀\"")));
    // The last 30 messages but system notes: m10 to m34 and the five posted queries.
    EXPECT_FALSE(run.prompt.contains(QStringLiteral("User: m9\n")));
    EXPECT_TRUE(run.prompt.contains(QStringLiteral("User: m10\n")));
    EXPECT_TRUE(run.prompt.contains(QStringLiteral("User (lee): m34\n")));
  }
  // Each kind of answer runs under a key of its own beside the room's id, so it neither marks the
  // room itself as busy nor shares a key with the other kind.
  EXPECT_EQ(engine.runs[0].key, id + QStringLiteral("#aiq#answer"));
  EXPECT_TRUE(engine.runs[0].prompt.endsWith(QStringLiteral("--- AI query (posted on behalf of lee) ---\n질문 q-1")));
  EXPECT_EQ(engine.runs[1].key, id + QStringLiteral("#aio#answer"));
  EXPECT_TRUE(engine.runs[1].prompt.contains(QStringLiteral("starting with \"이 기기는 봇이 아니라 실행 불가\"")));

  // As the room's bot: tools and the bot prompt. A device whose account has another bot there
  // stays silent.
  f.edit(id, [&](ChatThread& t) {
    t.bots = {RoomBot{f.chat.vid, kKim, QStringLiteral("desk"), QStringLiteral("mine")}};
  });
  // A new query id is needed for each step from here on: those already seen are remembered and
  // would not be answered again, whatever the room's bots are now.
  asked("q-2", "ai_query", 1, kLee);
  f.ai->collab().scan(id);
  ASSERT_TRUE(waitWithEvents([&] { return engine.runs.size() == 3; }, 10s));
  EXPECT_FALSE(engine.runs[2].chatOnly);
  EXPECT_TRUE(engine.runs[2].prompt.contains(QStringLiteral("너는 이 방의 \"desk\" 봇이다.")));
  // The same user has a bot in the room, but on another device. Answering from here as well would
  // give the room two answers for one person.
  f.edit(id, [](ChatThread& t) { t.bots = {RoomBot{4444, kKim, QStringLiteral("other"), QStringLiteral("mine")}}; });
  asked("q-3", "ai_query", 1, kLee);
  f.ai->collab().scan(id);
  waitWithEvents([] { return false; }, 50ms);
  EXPECT_EQ(engine.runs.size(), 3u);

  // An engine without a tool-free command line declines a person's query instead of running it.
  f.edit(id, [](ChatThread& t) { t.bots.clear(); });
  // The personal AI of a member may run only without tools. The codex engine has no such form, so
  // the query is declined and the runner is not called, which the unchanged count of 3 shows.
  runTask(f.ai->setEngine(QStringLiteral("codex"), QString()));
  asked("q-4", "ai_query", 1, kLee);
  f.ai->collab().scan(id);
  ASSERT_TRUE(waitWithEvents(
      [&] { return !f.chat.logs.filter(QStringLiteral("aiQuery answer declined qid=q-4")).isEmpty(); }, 10s));
  EXPECT_EQ(engine.runs.size(), 3u);
}

// ---- room bots --------------------------------------------------------------------------------

TEST(BotVidHeal, PlansForAChangedVid) {
  const QString mail = kKim;
  auto bot = [](int64_t vid, const QString& owner, const QString& device) {
    return RoomBot{vid, owner, device, QStringLiteral("mine")};
  };
  struct Case {
    const char* what;
    std::vector<RoomBot> bots;
    int64_t last;
    std::vector<int64_t> botVids;
    QString device;
    int64_t own;
    std::set<int64_t> online;
    BotVidHeal plan;
  };
  // The plan holds the vid to add and the vid to take away. With 5 as the last vid and 9 as the
  // own one it is {9, 5}; if 9 is already listed, only the removal of 5 is left. An empty plan
  // changes nothing. With no last vid (0), owner and device name must match, and the old vid must
  // not be online, since then it is another live device.
  const std::vector<Case> cases = {
      {"no own vid", {bot(5, mail, "desk")}, 5, {}, "desk", 0, {}, {}},
      {"old vid listed", {bot(5, mail, "desk")}, 5, {}, "desk", 9, {}, {9, 5}},
      {"both listed", {bot(5, mail, "desk"), bot(9, mail, "desk")}, 5, {}, "desk", 9, {}, {std::nullopt, 5}},
      {"old vid in botVids", {}, 5, {5}, "desk", 9, {}, {9, 5}},
      {"old vid gone", {bot(6, mail, "desk")}, 5, {}, "desk", 9, {}, {}},
      {"same vid", {bot(9, mail, "desk")}, 9, {}, "desk", 9, {}, {}},
      {"first run, same device offline", {bot(5, " KIM@example.com", "desk")}, 0, {}, "desk", 9, {}, {9, 5}},
      {"first run, same device online", {bot(5, mail, "desk")}, 0, {}, "desk", 9, {5}, {}},
      {"first run, other device", {bot(5, mail, "laptop")}, 0, {}, "desk", 9, {}, {}},
      {"first run, no device name", {bot(5, mail, "")}, 0, {}, "", 9, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planBotVidHeal(c.bots, c.last, c.botVids, c.device, mail, c.own, c.online), c.plan) << c.what;
  }
}

TEST(BotVidHeal, RoomsHeldHereGetTheNewVidAndGuestRoomsReRegisterOncePerMinute) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Isolated net;
  AiFixture f;
  int64_t clock = 1718000000;
  // The clock is read at each call, so adding to the variable moves the service's time and no real
  // minute has to pass.
  fakesOf(*f.chat.svc).system->clock = [&clock] { return clock; };
  const QString own = f.newThread(true);
  f.edit(own, [](ChatThread& t) { t.bots = {RoomBot{5, kKim, QStringLiteral("desk"), QStringLiteral("borrow")}}; });
  const QString guest = newId();
  ChatRooms& rooms = f.chat.svc->rooms();
  runTask(rooms.acceptRoomBind(guest, true, 3, QStringLiteral("host"), 9100, QStringLiteral("G")));
  ASSERT_TRUE(f.chat.svc->store().isGuestRoom(guest));
  // The binding keeps a vid of its own beside the room's bot list. Both are set to the old 5, as
  // they would be after this device's vid changed to 7001.
  rooms.bindingFor(guest)->botVid = 5;
  f.edit(guest, [](ChatThread& t) { t.bots = {RoomBot{5, kKim, QStringLiteral("desk"), QStringLiteral("mine")}}; });
  f.chat.svc->store().changeSettings([](ChatSettings& s) { s.lastBotVid = 5; });
  runTask(rooms.healStaleBotVids());
  // Only the vid is exchanged; owner, name and the kind borrow stay as they were.
  EXPECT_EQ(f.thread(own).bots,
            (std::vector<RoomBot>{RoomBot{7001, kKim, QStringLiteral("desk"), QStringLiteral("borrow")}}));
  EXPECT_EQ(f.chat.svc->store().settings().lastBotVid, 7001);
  // The guest room's host is away: one attempt a minute, the binding keeps its old vid.
  const QString failed = QStringLiteral("§13-11 게스트 방 봇 재등록 실패(") + guest;
  EXPECT_EQ(f.chat.logs.filter(failed).size(), 1);
  // The stored last vid is already the new one by now, so a further attempt for the guest room has
  // to come from its binding, which still says 5.
  runTask(rooms.healStaleBotVids());
  EXPECT_EQ(f.chat.logs.filter(failed).size(), 1);
  // Exactly 60 seconds after the first attempt the next one is allowed.
  clock += 60;
  runTask(rooms.healStaleBotVids());
  EXPECT_EQ(f.chat.logs.filter(failed).size(), 2);
  EXPECT_EQ(rooms.bindingFor(guest)->botVid, 5);
}

TEST(RoomBot, AJoiningMembersDeviceBecomesItsOneBot) {
  AiFixture f;
  const QString id = f.newThread(true);
  f.edit(id, [](ChatThread& t) {
    t.members = {kKim, kLee, kPark};
    t.bots = {RoomBot{9001, kLee, QStringLiteral("lee-pc"), QStringLiteral("mine")}};
  });
  ChatRooms& rooms = f.chat.svc->rooms();
  // Lee already has bot 9001, so a second device does not become another one. The next two calls
  // add nothing either, one for an address that is not a member and one without a vid. Park is
  // added, and his address is stored trimmed.
  runTask(rooms.ensureMemberDeviceBot(id, QStringLiteral(" LEE@other.com"), 9002, QStringLiteral("lee-phone")));
  runTask(rooms.ensureMemberDeviceBot(id, QStringLiteral("x@y.com"), 9003, QStringLiteral("stranger")));
  runTask(rooms.ensureMemberDeviceBot(id, kPark, 0, QStringLiteral("no-vid")));
  runTask(rooms.ensureMemberDeviceBot(id, QStringLiteral(" park@third.com "), 9004, QStringLiteral("park-pc")));
  EXPECT_EQ(f.thread(id).bots,
            (std::vector<RoomBot>{RoomBot{9001, kLee, "lee-pc", "mine"}, RoomBot{9004, kPark, "park-pc", "mine"}}));
  EXPECT_TRUE(f.chat.logs.contains(
      QStringLiteral("R10 ⑦ room=%1 member=park@third.com device bot vid=9004 name=\"park-pc\"").arg(id)));
}

// The membership calls the coordination stand-in received since the last look, by kind.
std::map<std::string, std::vector<nlohmann::json>> membershipCalls(torvane::testing::CoordStandin& coord) {
  std::map<std::string, std::vector<nlohmann::json>> out;
  for (const nlohmann::json& r : coord.takeRequests()) {
    if (r["path"] != "/v1/membership") continue;
    const nlohmann::json body = nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false);
    if (body.is_object() && body["kind"].is_string()) out[body["kind"].get<std::string>()].push_back(body);
  }
  return out;
}

TEST(RoomBot, MembersGetReachToTheRoomsBotDevicesUntilTheyLeave) {
  torvane::testing::CoordStandin coord;
  CoordinatorSettings cs;
  cs.baseUrl = coord.baseUrl();
  cs.caFile = coord.caFile();
  CoordinatorClient client(cs);
  AiFixture f;
  static constexpr int64_t kLeeAcct = 2, kLaptop = 7002;
  // lee already uses this device's engine (bit 8); the laptop's grants are what the last sync saw.
  DeviceShareGrant engine;
  engine.granteeAccountId = kLeeAcct;
  engine.granteeEmail = kLee;
  engine.capabilities = 8;
  std::vector<DeviceShareGrant> laptopGrants;
  auto e = fakesOf(*f.chat.svc);
  *e.coord = coordinatorCalls(client);
  // The engine grant is captured by value, so this device keeps showing capability 8 alone during
  // the whole test, whatever is granted later.
  e.account->selfDevice = [&f, engine] {
    RemoteDevice self = device(f.chat.vid, 0);
    self.shares = {engine};
    return std::optional<RemoteDevice>(self);
  };
  // Captured by reference: assigning laptopGrants later is what a new sync would bring.
  e.account->devices = [&laptopGrants] {
    RemoteDevice laptop = device(kLaptop, 5);
    laptop.shares = laptopGrants;
    return std::vector<RemoteDevice>{laptop, device(9001, 5, kLeeAcct)};
  };
  auto newRoom = [&] {
    const QString id = f.newThread(true);
    f.edit(id, [&](ChatThread& t) {
      t.members = {kKim, kLee};
      t.bots = {RoomBot{f.chat.vid, kKim, "desk", "mine"}, RoomBot{kLaptop, kKim, "laptop", "mine"},
                RoomBot{9001, kLee, "lee-pc", "mine"}};
    });
    return id;
  };
  ChatRooms& rooms = f.chat.svc->rooms();
  const QString a = newRoom();
  const QString b = newRoom();
  // Throws away the calls made while the rooms were set up, so the counts below start from zero.
  coord.takeRequests();
  // One grant of room reach, for the laptop: the desk is reached already, lee's device is not ours.
  EXPECT_EQ(runTask(rooms.openRoomBotsToMembers(a)), 1);
  auto calls = membershipCalls(coord);
  const auto& issued = calls["room_invite_create"];
  // Both rooms hold the same bots and members, but only the asked one is opened, and in it just
  // one device needs a grant. The invite carries 16, the room reach, and not the 8 that lee holds
  // on this device.
  ASSERT_EQ(issued.size(), 1u);
  ASSERT_EQ(calls["room_invite_redeem"].size(), 1u);
  EXPECT_EQ(calls["room_invite_redeem"][0]["grantee_account_id"], kLeeAcct);
  EXPECT_EQ(issued[0]["capabilities"], 16);
  EXPECT_EQ(issued[0]["shared_virtual_id"], kLaptop);
  EXPECT_EQ(issued[0]["room_id"], a.toStdString());
  // The next sync shows the grant: nothing more is asked, for any room.
  DeviceShareGrant reach = engine;
  // The grant now appears on the laptop with the same account and address, which is how the
  // reconciliation finds that nothing is left to do for either room.
  reach.capabilities = 16;
  laptopGrants = {reach};
  EXPECT_EQ(runTask(rooms.reconcileRoomBotReach()), 0);
  EXPECT_TRUE(membershipCalls(coord)["room_invite_create"].empty());
  // Removed from one room lee keeps the laptop through the other; removed from both, not.
  ASSERT_TRUE(runTask(rooms.removeRoomMember(a, kLee)));
  waitWithEvents([] { return false; }, 100ms);
  calls = membershipCalls(coord);
  for (const nlohmann::json& r : calls["room_invite_release"]) EXPECT_NE(r["shared_virtual_id"], kLaptop) << r.dump();
  // The second room was the last reason for lee to reach the laptop, so deleting it has to lead to
  // the release without any further call.
  runTask(f.chat.svc->store().deleteThread(b));
  std::vector<nlohmann::json> released;
  // Under both rooms' ids: the grant was made for the first.
  ASSERT_TRUE(waitWithEvents(
      [&] {
        calls = membershipCalls(coord);
        for (const nlohmann::json& r : calls["room_invite_release"])
          if (r["shared_virtual_id"] == kLaptop) released.push_back(r);
        return released.size() == 2;
      },
      10s));
  std::set<std::string> ids;
  for (const nlohmann::json& r : released) {
    EXPECT_EQ(r["grantee_account_id"], kLeeAcct);
    ids.insert(r["room_id"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{a.toStdString(), b.toStdString()}));
}

// ---- over HTTP: the host, its own bot device, another account's bot and a member -------------------

constexpr int64_t kA = 7001, kB = 7002, kC = 9001, kD = 9003, kB2 = 7004, kB3 = 7005;
constexpr int64_t kAcctA = 1, kAcctC = 2, kAcctD = 3;
constexpr quint16 kPort = 29831;

// One namespace whose loopback carries every device's overlay address.
struct Devices {
  torvane::testkit::Netns ns{"rcn"};
  Devices() {
    // All devices share one port and differ only by address. With nodad the kernel skips its
    // duplicate address check, so the servers can bind at once.
    for (int64_t v : {kA, kB, kC, kD, kB2, kB3})
      ns.exec({"ip", "addr", "add", ulaForVid(static_cast<uint64_t>(v)).toStdString() + "/128", "dev", "lo", "nodad"});
  }
};

// A chat service with its AI side on the fake engine, serving on its own overlay address.
struct Peer : testing::ChatFixture, testing::RoomShareSide {
  FakeRoomCoord& coord;
  int64_t account;
  QString name;
  std::vector<RemoteDevice> devices;
  QTemporaryDir home;
  int64_t clock = 1718000000;
  std::unique_ptr<ChatAi> ai;

  Peer(FakeRoomCoord& c, int64_t v, int64_t acct, const QString& mail, const QString& device)
      : RoomShareSide(support.path()), coord(c), account(acct), name(device) {
    vid = v;
    email = mail;
    coord.emails[acct] = mail;
    // The account of the host has two devices in these tests, so one vid cannot stand for it; the
    // other accounts have a single device each.
    if (acct != kAcctA) coord.deviceOf[acct] = static_cast<uint64_t>(v);
  }
  ChatService& start() {
    FakeChatEnv e = env();
    plug(e, coord, vid, account);
    e.settings.serverPort = kPort;
    // Calls leave from the device's own address. On a shared loopback that is what lets the
    // receiver tell the peers apart.
    e.settings.callSource = QHostAddress(ulaForVid(static_cast<uint64_t>(vid)));
    e.account->deviceName = [this] { return name; };
    e.account->devices = [this] { return devices; };
    // Short waits, so that a join that needs another try does not hold up the test.
    e.settings.joinRetryWaitsMs = {20, 40, 80, 100};
    e.coord->fetchDevices = [this](int64_t acct) -> QCoro::Task<std::optional<std::vector<RemoteDevice>>> {
      std::vector<RemoteDevice> out;  // the devices shared with an account: its room hosts
      for (const auto& g : coord.grants) {
        if (g.grantee != acct || g.ownerVid != kA) continue;
        RemoteDevice d = device(g.ownerVid, 1, kAcctA);
        d.sharedCapabilities = g.caps;
        d.sharedOrigin = QStringLiteral("room");
        out.push_back(d);
      }
      co_return out;
    };
    svc = std::make_unique<ChatService>(e);
    runTask(svc->bindAccount(account));
    // The AI side is built on a service that is already bound to its account, and the server is
    // started last, so the first request from another peer finds everything in place.
    ai = std::make_unique<ChatAi>(*svc, testing::fakeAiEnv(home.path(), &clock));
    testing::installFake(home.path(), QStringLiteral("claude"));
    runTask(svc->host().ensureServerForOverlay(QString()));
    return *svc;
  }
  nlohmann::json record() const {
    return nlohmann::json::parse(testing::readText(home.path() + QStringLiteral("/record.json")).toStdString(), nullptr,
                                 false);
  }
  // The server stops first, so no request can reach the AI side while it goes away. That side was
  // built on the service, so it is destroyed before the service.
  ~Peer() {
    if (svc) runTask(svc->host().stopServer());
    ai.reset();
  }
};

// Gives false when there is no readable record, so an expectation that an argument is absent also
// passes if the engine never ran. Pair it with one that must be present, as the test below does.
bool hasArg(const nlohmann::json& record, const std::string& a) {
  if (!record.is_object() || !record["argv"].is_array()) return false;
  for (const auto& x : record["argv"])
    if (x == a) return true;
  return false;
}

TEST(AiQuery, TheHostsBotTheOtherAccountsBotAndAMembersAiAnswerOverHttp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Devices net;
  torvane::testing::EnterNetns in(net.ns);
  FakeRoomCoord coord;
  Peer a(coord, kA, kAcctA, kKim, QStringLiteral("desk"));
  Peer b(coord, kB, kAcctA, kKim, QStringLiteral("laptop"));
  Peer c(coord, kC, kAcctC, kLee, QStringLiteral("lee-pc"));
  Peer d(coord, kD, kAcctD, kPark, QStringLiteral("park-pc"));
  a.devices = {device(kB, 5)};
  a.devices[0].deviceName = QStringLiteral("laptop");
  b.devices = {device(kA, 5)};
  ChatService& A = a.start();
  b.start();
  ChatService& C = c.start();
  ChatService& D = d.start();
  const QString room = runTask(A.host().createThreadReturningId({}, 0, {}, std::nullopt, true, QStringLiteral("Team")));
  // The laptop belongs to the host's own account and is added directly, without an invite.
  runTask(A.rooms().addRoomBot(room, RoomBot{kB, kKim, QStringLiteral("laptop"), QStringLiteral("mine")}));
  // lee and park join by invite; both devices become bots, park's is taken off again.
  for (ChatService* joiner : {&C, &D}) {
    const RoomInvite inv = runTask(A.rooms().createRoomInvite(room));
    ASSERT_EQ(runTask(joiner->rooms().redeemInvite(inv.code)), QStringLiteral("Team"));
  }
  // Without a bot, park is a plain member, so his personal AI is the one expected to answer.
  runTask(A.rooms().removeRoomBot(room, kD));
  ASSERT_TRUE(A.store().find(room)->hasBot(kC));
  ASSERT_EQ(A.store().find(room)->members.size(), 3);

  runTask(a.ai->collab().startQuery(room, QStringLiteral("배포 순서를 어떻게 할까?"), kKim));
  const auto entry = a.ai->collab().query(A.store().find(room)->messages.back().queryId.value_or(QString()));
  ASSERT_TRUE(entry);
  const QString laptop = a.ai->collab().botLabelOf(RoomBot{kB, kKim, QStringLiteral("laptop"), {}});
  const QString leePc = a.ai->collab().botLabelOf(RoomBot{kC, kLee, QStringLiteral("lee-pc"), {}});
  const QString parkAi = humanAiLabel(kPark);
  EXPECT_EQ(entry->expected, (QStringList{laptop, leePc, parkAi}));
  // The other devices see the query in their copies.
  runTask(C.client().fetchRemoteThread(room));
  runTask(D.client().fetchRemoteThread(room));
  // Answers also have the assistant role, so the synthesis is told apart by having no kind. The
  // pointer holds only until the next message is added.
  auto synthesis = [&]() -> const ChatMessage* {
    for (const ChatMessage& m : A.store().find(room)->messages)
      if (m.role == ChatRole::assistant && !m.kind && m.text.startsWith(QStringLiteral("질의 종합"))) return &m;
    return nullptr;
  };
  ASSERT_TRUE(waitWithEvents([&] { return synthesis() && !a.ai->isThreadBusy(room); }, 60s))
      << a.logs.join('\n').toStdString();
  QStringList answered;
  for (const ChatMessage& m : A.store().find(room)->messages)
    if (m.kind == QLatin1String("ai_reply")) answered << m.botLabel.value_or(QString());
  EXPECT_EQ(answered.size(), 3);
  for (const QString& l : {laptop, leePc, parkAi}) EXPECT_TRUE(answered.contains(l)) << l.toStdString();
  // What the host's engine was given for the synthesis. Every section must begin with an echo,
  // which proves that real answers of the three engines arrived, and not failure texts.
  const QString told = QString::fromStdString(a.record()["stdin"].get<std::string>());
  for (const QString& l : {laptop, leePc, parkAi})
    EXPECT_TRUE(told.contains(QStringLiteral("--- ") + l + QStringLiteral(" ---\necho: "))) << l.toStdString();
  EXPECT_FALSE(told.contains(QStringLiteral("(미응답")));
  // The bots ran with their tools; the member's personal AI without any.
  EXPECT_TRUE(hasArg(b.record(), "--dangerously-skip-permissions"));
  EXPECT_TRUE(hasArg(c.record(), "--dangerously-skip-permissions"));
  EXPECT_TRUE(hasArg(d.record(), "--tools"));
  EXPECT_FALSE(hasArg(d.record(), "--dangerously-skip-permissions"));
}

// A bot device stand-in on its overlay address: every /dispatch gets a head and one progress
// line, then the connection either ends (no last line) or stays open.
struct BotStandIn {
  QTcpServer server;
  std::vector<QPointer<QTcpSocket>> held;
  // With endEarly the connection closes after the progress line, otherwise it stays open as if the
  // bot were still working. No length is announced, so the reader can know the end of the answer
  // only from a closing line or from the connection.
  BotStandIn(int64_t vid, bool endEarly) {
    EXPECT_TRUE(server.listen(QHostAddress(ulaForVid(static_cast<uint64_t>(vid))), kPort));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this, endEarly] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [s, endEarly] {
          // Answers once the end of the request's headers is in, and only once: the body may
          // arrive in a later read, and the property keeps that from setting off a second
          // response.
          if (!s->readAll().contains("\r\n\r\n") || s->property("answered").toBool()) return;
          s->setProperty("answered", true);
          s->write(
              "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n"
              "{\"reply\":\"half an answer\",\"actions\":[]}\n");
          // The socket sends what is still in its buffer before it closes, so the progress line
          // does arrive and the case is a drop after a partial answer.
          if (endEarly) s->disconnectFromHost();
        });
        held.emplace_back(s);
      }
    });
  }
};

TEST(AiQuery, ABotThatDropsMidAnswerFailsAndAStopClosesTheOtherDispatches) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Devices net;
  torvane::testing::EnterNetns in(net.ns);
  FakeRoomCoord coord;
  Peer a(coord, kA, kAcctA, kKim, QStringLiteral("desk"));
  a.devices = {device(kB, 5), device(kB2, 5), device(kB3, 5)};
  ChatService& A = a.start();
  // One bot fails by itself while two stay in the middle of their answers, so a stop has both a
  // finished dispatch and running ones to deal with.
  BotStandIn dropped(kB, true), hanging(kB2, false), hanging2(kB3, false);
  const QString room = runTask(A.host().createThreadReturningId({}, 0, {}, std::nullopt, true, QStringLiteral("Ops")));
  testEdit(
      A.store(), room,
      [](ChatThread& t) {
        t.bots = {RoomBot{kB, kKim, QStringLiteral("laptop"), QStringLiteral("mine")},
                  RoomBot{kB2, kKim, QStringLiteral("rig"), QStringLiteral("mine")},
                  RoomBot{kB3, kKim, QStringLiteral("nas"), QStringLiteral("mine")}};
      },
      kInMemory);
  runTask(a.ai->collab().startQuery(room, QStringLiteral("상태는?"), kKim));
  // The device name is looked for in the badge. The message is searched for anew at each call,
  // because its text is rewritten as the answer goes on and the list can grow.
  auto replyOf = [&](const QString& device) -> const ChatMessage* {
    for (const ChatMessage& m : A.store().find(room)->messages)
      if (m.kind == QLatin1String("ai_reply") && m.botBadge && m.botBadge->contains(device)) return &m;
    return nullptr;
  };
  // The half answer must not pass for a result: when the connection ends without the closing line,
  // the failure text takes its place.
  ASSERT_TRUE(waitWithEvents([&] { return replyOf("laptop") && replyOf("laptop")->text.startsWith("⚠️"); }, 30s));
  EXPECT_EQ(
      replyOf("laptop")->text,
      QStringLiteral(
          "⚠️ laptop 에서 질의에 답하지 못했습니다: 응답이 끝나기 전에 연결이 끊겼습니다"));
  // The stop may come only after both progress texts are in the room, so that the mark has a
  // partial answer to be added to.
  for (const char* bot : {"rig", "nas"})
    ASSERT_TRUE(waitWithEvents([&] { return replyOf(bot) && replyOf(bot)->text == "half an answer"; }, 30s)) << bot;
  a.ai->stop(room);
  // Two, not three: the laptop's dispatch had ended before the stop and is not counted.
  EXPECT_TRUE(a.logs.contains(QStringLiteral("§6bm.3 ⏹(%1) — 끊은 실행 2개").arg(room)));
  for (const char* bot : {"rig", "nas"})
    ASSERT_TRUE(waitWithEvents([&] { return replyOf(bot)->text.endsWith(QStringLiteral("⏹ 중단됨")); }, 30s))
        << bot;
  bool noted = false;
  for (const ChatMessage& m : A.store().find(room)->messages)
    noted = noted || (m.role == ChatRole::system &&
                      m.text.startsWith(QStringLiteral("⏹ AI 질의 수집을 중단했습니다 (query id ")));
  EXPECT_TRUE(noted);
  EXPECT_FALSE(a.ai->collab().pendingIn(room));
  // A collection that was stopped must not go on to a synthesis, although all three bots have a
  // message in the room by now. The 100 ms give a wrong one the time to appear.
  waitWithEvents([] { return false; }, 100ms);
  for (const ChatMessage& m : A.store().find(room)->messages)
    EXPECT_FALSE(m.role == ChatRole::assistant && m.text.startsWith(QStringLiteral("질의 종합"))) << "no synthesis";
}

}  // namespace
}  // namespace torvane::app::chat
