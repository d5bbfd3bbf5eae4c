// The busy marks' tickets, the proposals' life and the title a first message gives.
#include <gtest/gtest.h>

#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat {
namespace {

using testing::AiFixture;
using torvane::testing::runTask;
using torvane::testing::waitWithEvents;

TEST(BusyMarks, AnOldTurnsEndNeverFreesANewerTurn) {
  BusyMarks l;
  BusyMark old = l.hold("t");
  l.stop("t");  // a stop
  EXPECT_FALSE(l.contains("t"));
  BusyMark fresh = l.hold("t");  // a new turn right after
  EXPECT_FALSE(old.release());   // the stopped turn ends late
  EXPECT_TRUE(l.contains("t"));
  EXPECT_TRUE(fresh.release());
  EXPECT_TRUE(l.isEmpty());
  BusyMark a = l.hold("a");
  BusyMark b = l.hold("b");
  l.stopAll();
  EXPECT_TRUE(l.isEmpty());
  // A mark frees its thread when it ends; a client's send takes only a free thread.
  {
    BusyMark turn = l.hold("c");
    EXPECT_FALSE(l.holdIfFree("c"));
    EXPECT_TRUE(l.contains("c"));
  }
  EXPECT_FALSE(l.contains("c"));
}

TEST(BusyMarks, TheMarksAreTheStoresBusyList) {
  AiFixture f;
  const QString id = f.newThread();
  BusyMark ticket = f.chat.svc->store().holdBusy(id);
  EXPECT_TRUE(f.chat.svc->store().isThreadWorking(id));
  ticket.release();
  EXPECT_FALSE(f.chat.svc->store().isThreadWorking(id));
}

TEST(BusyMarks, ClearingTheStoreEndsTheOldAccountsTurns) {
  AiFixture f;
  f.install("claude");
  f.setFake("FAKE_ENGINE_MODE", "hang");
  const QString id = f.newThread();
  bool done = false;
  auto run = [](AiFixture* fx, QString tid, bool* out) -> QCoro::Task<void> {
    co_await fx->ai->composerTurn(tid, QStringLiteral("긴 작업을 해 줘"), {}, {});
    *out = true;
  };
  torvane::app::detach(run(&f, id, &done), "turn");
  ASSERT_TRUE(waitWithEvents([&] { return f.ai->runs().hasProcess(id); }, std::chrono::seconds(20)));
  f.ai->collab().propose(AiProposal{id, "ask", false, {}, "", f.clock});
  runTask(f.chat.svc->clearForLogout());
  EXPECT_TRUE(f.chat.svc->store().busyThreadIds().isEmpty());
  EXPECT_FALSE(f.chat.svc->isThreadBusy(id));
  EXPECT_FALSE(f.ai->collab().proposalFor(id));
  ASSERT_TRUE(waitWithEvents([&] { return done && !f.ai->runs().hasProcess(id); }, std::chrono::seconds(20)));
  // The account comes back; its thread of the same id takes a new turn.
  f.setFake("FAKE_ENGINE_MODE", "");
  runTask(f.chat.svc->bindAccount(7));
  if (!f.chat.svc->store().find(id)) {
    f.chat.svc->store().addThread(std::make_unique<ChatThread>(id, "새 대화", f.clock, std::vector<ChatMessage>{}));
  }
  const size_t before = f.thread(id).messages.size();
  runTask(f.ai->composerTurn(id, "다시", {}, {}));
  ASSERT_GT(f.thread(id).messages.size(), before);
  EXPECT_EQ(f.thread(id).messages.back().role, ChatRole::assistant);
  EXPECT_FALSE(f.chat.svc->isThreadBusy(id));
}

TEST(BusyLedger, ProposalsExpireAndANewerOneReplacesTheOlder) {
  AiFixture f;
  f.ai->env().proposalLifeMs = 1500;
  const QString room = f.newThread(true);
  f.ai->collab().propose(AiProposal{room, "first", false, {}, "kim@example.com", f.clock + 1000});
  f.ai->collab().propose(AiProposal{room, "second", true, {"desk"}, "kim@example.com", f.clock + 1001});
  ASSERT_TRUE(f.ai->collab().proposalFor(room));
  EXPECT_EQ(f.ai->collab().proposalFor(room)->text, "second");
  // The first one's timer leaves the second alone; the second's removes it.
  ASSERT_TRUE(waitWithEvents([&] { return !f.ai->collab().proposalFor(room); }, std::chrono::seconds(20)));
  // The age check forgets a proposal whose time is up even before its timer fires.
  f.ai->collab().propose(AiProposal{room, "third", false, {}, "", f.clock - 400});
  EXPECT_FALSE(f.ai->collab().proposalFor(room));
}

TEST(BusyLedger, AFirstMessageNamesTheThread) {
  struct Case {
    QString text;
    QString title;
  };
  const QString thirty(30, QChar(u'가'));
  const Case cases[] = {
      {thirty, thirty},
      {thirty + "x", thirty + QStringLiteral("…")},
  };
  for (const Case& c : cases) {
    AiFixture f;
    f.install("claude");
    const QString id = f.newThread();
    runTask(f.ai->composerTurn(id, c.text, {}, {}));
    EXPECT_EQ(f.thread(id).title, c.title);
  }
  // A room that is not onboarded keeps its name and gets no judgment.
  AiFixture f;
  f.install("claude");
  const QString room = f.newThread(true);
  f.edit(room, [](ChatThread& t) { t.onboarded = false; });
  runTask(f.ai->composerTurn(room, "뭐야?", {}, {}));
  EXPECT_EQ(f.thread(room).title, QStringLiteral("새 프로젝트"));
  EXPECT_FALSE(f.thread(room).messages.back().judgment);
}

}  // namespace
}  // namespace torvane::app::chat
