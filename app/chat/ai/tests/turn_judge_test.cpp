// The turn judge's rules file and its judgments; the reply markers of room turns.
#include <gtest/gtest.h>

#include "app/chat/ai/ai_markers.h"
#include "app/chat/ai/turn_judge.h"

namespace torvane::app::chat {
namespace {

// Shared by the cases of the first test: one or two words per section, so the text of a row
// decides which rule fires. The limits repeat the built-in defaults, 0.6 and 40.
const TurnJudge kJudge = TurnJudge::parse(
    "# comment\nthreshold: 0.6\nmax_chars: 40\n[change]\n고쳐\n[deliverable]\n보고서\n[task]\n해줘\n"
    "[question_end]\n?\n까\n[question_word]\n뭐\n왜\n");

TEST(TurnJudge, JudgesByTheRules) {
  struct Case {
    const char* text;
    bool attachments;
    TurnClass cls;
    double confidence;
    const char* reason;
    bool light;
  };
  // The pair straddles max_chars: 38 + 2 = 40 units still passes because the judge turns down only
  // sizes above the limit, while 39 + 2 = 41 does not.
  const QString forty = QString(38, QChar(u'가')) + QStringLiteral("뭐?");  // 40 units without blanks
  const QString fortyOne = QString(39, QChar(u'가')) + QStringLiteral("뭐?");
  // The rows follow the order in which the judge tries its rules, and the first hit wins: the
  // attachment row holds a question word yet stays a task. A question scores 0.9 when ending and
  // question word both match, 0.8 with one of them.
  const Case cases[] = {
      {"뭐 하는 거야", true, TurnClass::task, 0.9, "attachment", false},
      {"@kim @lee ", false, TurnClass::task, 0.5, "empty", false},
      {"이 버그 고쳐 줄래?", false, TurnClass::change, 0.85, "kw_change", false},
      {"보고서 부탁", false, TurnClass::deliverable, 0.8, "kw_deliverable", false},
      {"빌드 해줘", false, TurnClass::task, 0.75, "kw_task", false},
      {"오늘 날씨", false, TurnClass::task, 0.55, "unmatched", false},
      {"@bot 왜 그럴까?", false, TurnClass::simpleQuestion, 0.9, "short_question", true},
      {"오늘 왜 그런", false, TurnClass::simpleQuestion, 0.8, "short_question", true},
      // An ideographic space counts as white space in the length and the ending.
      {"그럴까\u3000\u3000", false, TurnClass::simpleQuestion, 0.8, "short_question", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TurnJudgment j = kJudge.judge(QString::fromUtf8(c.text), c.attachments);
    EXPECT_EQ(j.turnClass, c.cls);
    EXPECT_DOUBLE_EQ(j.confidence, c.confidence);
    EXPECT_EQ(j.reason, c.reason);
    EXPECT_EQ(j.light, c.light);
  }
  EXPECT_EQ(kJudge.judge(forty, false).reason, "short_question");
  EXPECT_EQ(kJudge.judge(fortyOne, false).reason, "long_question");
  // Both ideographic spaces and the plain blank drop out of the length, so 8 units count as 5.
  EXPECT_EQ(kJudge.judge(QStringLiteral("가\u3000나\u3000다 뭐?"), false).reason, "short_question");
}

TEST(TurnJudge, ThresholdAndSettingsComeFromTheHeadOfTheFile) {
  const TurnJudge strict = TurnJudge::parse("threshold: 0.85\n[question_end]\n까\n[question_word]\n뭐\n");
  EXPECT_FALSE(strict.judge("그럴까?", false).light);  // one sign: 0.8
  EXPECT_TRUE(strict.judge("뭐 할까?", false).light);  // both: 0.9
  // A value that is no number leaves the default in place, and a setting after the first section
  // header is no longer a setting but a word of that section.
  const TurnJudge odd = TurnJudge::parse("threshold: lots\n[task]\nmax_chars: 5\n");
  EXPECT_DOUBLE_EQ(odd.threshold, 0.6);
  EXPECT_EQ(odd.maxChars, 40);
  EXPECT_EQ(odd.task, QStringList{"max_chars: 5"});
  // The default judge never runs a turn light.
  EXPECT_EQ(TurnJudge{}.judge("뭐야?", false).reason, "unmatched");
}

TEST(TurnJudge, DisplayLogFormAndReclass) {
  EXPECT_EQ(TurnJudgment::owner().display(), QStringLiteral("사용자 작업지시"));
  EXPECT_EQ((TurnJudgment{TurnClass::task, 0.55, "rule", "unmatched", false}.display()),
            QStringLiteral("R 작업지시 0.55"));
  EXPECT_EQ((TurnJudgment{TurnClass::change, 1.0, "model", "", false}.display()), QStringLiteral("M 변경요청 1.00"));
  // An empty reason is left out of the JSON, and the light flag is not written at all.
  EXPECT_EQ((TurnJudgment{TurnClass::simpleQuestion, 0.8, "rule", "", true}.toJson().dump()),
            R"({"choice":"simple","confidence":0.8,"judge":"rule"})");
  EXPECT_TRUE(isReclassReply("  \n@@reclass: task"));
  EXPECT_FALSE(isReclassReply("I think @@reclass: task"));
  // The stored text is matched by its label; an arrow after it marks a turn that was re-classed
  // and so no longer counts as simple.
  EXPECT_TRUE(judgedSimple(QStringLiteral("R 간단질문 0.90")));
  EXPECT_FALSE(judgedSimple(QStringLiteral("R 간단질문 0.90 → 작업(AI 재분류)")));
}

TEST(TurnJudge, RoomOwnShares) {
  // Separators and, on a drive path, letter case are levelled before the comparison.
  EXPECT_TRUE(isRoomOwnShare("C:\\Rooms\\A", "c:/rooms/a/A-share"));
  // The parent here is the A-share folder, not the room, so a deeper share fails.
  EXPECT_FALSE(isRoomOwnShare("C:\\Rooms\\A", "c:/rooms/a/A-share/deeper-share"));
  EXPECT_FALSE(isRoomOwnShare("C:\\Rooms\\A", "d:/rooms/a/A-share"));
  EXPECT_FALSE(isRoomOwnShare("/srv/Rooms/A", "/srv/rooms/A/A-share"));  // no drive: case kept
  EXPECT_TRUE(isRoomOwnShare("/srv/Rooms/A/", "/srv/Rooms/A"));
}

TEST(ReplyMarkers, QueriesOrdersAndSubRooms) {
  // The question mark before the colon marks a proposal, and the body runs on over the following
  // lines.
  auto q = splitAiQueryMarker("answer\n@@ai_query?: ask them\nmore");
  EXPECT_EQ(q.before, "answer");
  EXPECT_EQ(q.body, QString("ask them\nmore"));
  EXPECT_TRUE(q.proposal);
  EXPECT_FALSE(splitAiQueryMarker("x\n@@ai_query:   ").body);
  auto o = splitAiOrderMarker("done\n@@ai_order@desk, lap : run tests");
  EXPECT_EQ(o.targets, (QStringList{"desk", "lap"}));
  EXPECT_EQ(o.body, QString("run tests"));
  EXPECT_FALSE(o.proposal);
  // With a room target the first colon belongs to the target and the second one ends it; the blank
  // between prefix and name is dropped.
  auto r = splitAiOrderMarker("@@ai_order@방: 디자인: 시안 세 개");
  EXPECT_EQ(r.targets, QStringList{QStringLiteral("방:디자인")});
  EXPECT_EQ(r.body, QStringLiteral("시안 세 개"));
  EXPECT_EQ(roomOrderTarget(r.targets), QStringLiteral("디자인"));
  // A room order needs exactly one target with a name after the prefix.
  EXPECT_FALSE(roomOrderTarget({"방:", "x"}));
  EXPECT_FALSE(roomOrderTarget({QStringLiteral("방:  ")}));
  EXPECT_EQ(stripAiQueryMarker("a\n@@ai_query: q\nb\n@@ai_order?: o\n"), QString("a\nb"));
  EXPECT_EQ(stripAiQueryMarker("plain"), "plain");
}

}  // namespace
}  // namespace torvane::app::chat
