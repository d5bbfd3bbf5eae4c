// The bubble's rules: drawing choice and flags, border order, process predicates, the marks
// line, headers, menu items and the time format.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/core/i18n.h"
#include "app/ui/chat/core/bubble_rules.h"

using namespace torvane::app;
using namespace torvane::app::ui;
using namespace torvane::app::ui::bubble;
using chat::json;

namespace {

ChatMessage msg(const char* j) { return ChatMessage::fromJson(json::parse(j)); }

struct English {
  English() { i18n::setCurrentLang(AppLang::en); }
  ~English() { i18n::setCurrentLang(AppLang::ko); }
};

QStringList texts(const std::vector<Chip>& chips) {
  QStringList out;
  for (const auto& c : chips) out << c.text;
  return out;
}

}  // namespace

TEST(Bubble, DrawingChoiceAndFlags) {
  struct Case {
    const char* json;
    Drawing drawing;
    bool own, other, ai;
  };
  const Case cases[] = {
      {R"({"role":"system","text":"⚠ failed"})", Drawing::notice, false, false, false},
      {R"({"role":"system","text":"[pelsune 자동] x"})", Drawing::notice, false, false, false},
      {R"({"role":"user","text":"[pelsune 자동] 빌드 로그: ..."})", Drawing::process, true, false, false},
      {R"({"role":"assistant","text":"  ✅ 백그라운드 작업 끝"})", Drawing::process, false, false, false},
      {R"({"role":"assistant","text":"⚠️ 백그라운드 작업 실패"})", Drawing::process, false, false, false},
      {R"({"role":"user","text":"x","kind":"model_redo"})", Drawing::nothing, true, false, false},
      {R"({"role":"user","text":"x","kind":"judge_redo"})", Drawing::nothing, true, false, false},
      {R"({"role":"assistant","text":"","attachments":["a.png"]})", Drawing::nothing, false, false, false},
      {R"({"role":"assistant","text":"","actions":[{"tool":"Read","detail":"a"}]})", Drawing::bubble, false, false,
       false},
      {R"({"role":"user","text":"hi"})", Drawing::bubble, true, false, false},
      {R"({"role":"user","text":"hi","sender":"me@example.com"})", Drawing::bubble, true, false, false},
      {R"({"role":"user","text":"hi","sender":"kim@example.com"})", Drawing::bubble, false, true, false},
      {R"({"role":"assistant","text":"q","kind":"ai_query"})", Drawing::bubble, false, false, true},
      {R"({"role":"assistant","text":"지시 종합: ..."})", Drawing::bubble, false, false, true},
      {R"({"role":"assistant","text":"질의 종합 ...","kind":"ai_reply"})", Drawing::bubble, false, false, false},
      {R"({"role":"user","text":"o","kind":"ai_order"})", Drawing::bubble, true, false, false},
  };
  for (const auto& c : cases) {
    const ChatMessage m = msg(c.json);
    const Flags f = flagsFor(m, QStringLiteral("me@example.com"));
    EXPECT_EQ(drawingFor(m), c.drawing) << c.json;
    EXPECT_EQ(f.own, c.own) << c.json;
    EXPECT_EQ(f.otherPerson, c.other) << c.json;
    EXPECT_EQ(f.aiExchange, c.ai) << c.json;
  }
}

TEST(Bubble, BorderBackgroundAndCleanText) {
  const Flags own{true, false, false}, ai{false, false, true}, other{false, true, false};
  EXPECT_EQ(borderFor(own, true).ink, Ink::orange);
  EXPECT_EQ(borderFor(own, true).width, 1.6);
  EXPECT_EQ(borderFor(own, false).ink, Ink::none);
  EXPECT_EQ(borderFor(ai, false).ink, Ink::aiBorder);
  EXPECT_EQ(borderFor(other, false).ink, Ink::cardBorder);
  EXPECT_EQ(backgroundFor(own), Ink::myBubble);
  EXPECT_EQ(backgroundFor(ai), Ink::amberWash);
  EXPECT_EQ(backgroundFor(other), Ink::panel);
  EXPECT_EQ(cleanText(QString::fromUtf8("a\x01\x08\tb\x0b\x0c\nc\x0e\x1f\rd\x7f")), QStringLiteral("a\tb\nc\rd"));
}

TEST(Bubble, ProcessFailedAndSummary) {
  struct Case {
    const char* text;
    bool failed;
  };
  const Case cases[] = {
      {"❌ 실행 못 함", true},         {"  🛑 중단", true},       {"done exit 3", true},
      {"done exit 0", false},         {"exit 0 but Error: x", true}, {"exit 0 error - y", true},
      {"exit 0 [오류 출력] z", true}, {"Error: no code", false},     {"plain", false},
  };
  for (const auto& c : cases) {
    ChatMessage m(ChatRole::assistant, QString::fromUtf8(c.text), 1);
    EXPECT_EQ(processFailed(m), c.failed) << c.text;
  }
  ChatMessage a(ChatRole::user, QStringLiteral("  [pelsune 자동] 빌드 끝 로그: 긴 내용\n둘째 줄"), 1);
  EXPECT_EQ(processSummary(a), QStringLiteral("[pelsune 자동] 빌드 끝"));
  EXPECT_EQ(processLine(a), QStringLiteral("시스템 · [pelsune 자동] 빌드 끝"));
  ChatMessage b(ChatRole::assistant, QStringLiteral("✅ 백그라운드 작업 완료 로그: x\n자세히"), 1);
  EXPECT_EQ(processLine(b), QStringLiteral("✅ 백그라운드 작업 완료 로그: x"));
}

TEST(Bubble, MarksLine) {
  English en;
  struct Case {
    const char* marks;
    QStringList chips;
  };
  const Case cases[] = {
      {R"({"basis":"a"})", {"Basis a"}},
      {R"({"basis":"a §3.2"})", {"Basis §3.2"}},
      {R"({"basis":"b"})", {"Basis unclear"}},
      {R"({"basis":"b  p.4 "})", {"Basis unclear p.4"}},
      {R"({"basis":"c whatever"})", {"Not in the plan"}},
      {R"({"noBasis":true})", {"No basis"}},
      {R"({"basis":"","noBasis":true})", {"No basis"}},
      {R"({"decisions":["#3","#4"],"conflicts":["#1"],"todos":2,"opens":1})",
       {"Decision #3 recorded", "Decision #4 recorded", "Conflicts with #1 → open", "To-do +2", "Open +1"}},
      {R"({"todos":0,"opens":0})", {}},
  };
  for (const auto& c : cases) {
    ChatMessage m(ChatRole::assistant, QStringLiteral("x"), 1);
    m.marks = json::parse(c.marks);
    EXPECT_EQ(texts(marksLine(m)), c.chips) << c.marks;
  }
  ChatMessage m(ChatRole::assistant, QStringLiteral("x"), 1);
  m.marks = json::parse(R"({"noBasis":true,"opens":1})");
  const auto chips = marksLine(m);
  EXPECT_EQ(chips[0].fill, Ink::textMuted);
  EXPECT_EQ(chips[0].alpha, 0.15);
  EXPECT_EQ(chips[1].fill, Ink::amberWash);
  EXPECT_EQ(chips[1].ink, Ink::amberInk);
}

TEST(Bubble, HeadersAndContents) {
  English en;
  ChatMessage order = msg(R"({"role":"user","text":"go","kind":"ai_order","sender":"kim@example.com"})");
  EXPECT_EQ(aiOrderLine(order), QStringLiteral("kim's AI to all bots in the room"));
  order.targets = {QStringLiteral("Bot A"), QStringLiteral("Bot B")};
  EXPECT_EQ(aiOrderLine(order), QStringLiteral("kim's AI to Bot A, Bot B"));
  ChatMessage query = msg(R"({"role":"assistant","text":"q","kind":"ai_query"})");
  EXPECT_EQ(aiQueryLine(query), QStringLiteral("?'s AI asks the room's other AIs"));
  EXPECT_EQ(rerunTag(QStringLiteral("Opus")), QStringLiteral("re-run on Opus"));
  i18n::setCurrentLang(AppLang::ko);
  EXPECT_EQ(rerunTag(QStringLiteral("Opus")), QStringLiteral("Opus로 다시 받음"));
  i18n::setCurrentLang(AppLang::en);

  ChatMessage reply =
      msg(R"({"role":"assistant","text":"done","kind":"ai_order_reply","bot":"Bot A","badge":"Claude","prt":true})");
  EXPECT_EQ(texts(botAuthorChips(reply)), (QStringList{"Claude", "In progress"}));
  reply.partial = false;
  EXPECT_EQ(texts(botAuthorChips(reply)).last(), QStringLiteral("Order result"));

  const auto names = [](const ChatMessage& m) {
    std::vector<Content> c = contentsFor(m, flagsFor(m, QStringLiteral("me@example.com")));
    return c;
  };
  using C = Content;
  EXPECT_EQ(names(msg(R"({"role":"assistant","text":"see https://a.example and x","ts":5,"bot":"B","mdr":"m2",
      "mk":{"todos":1},"ga":"open","actions":[{"tool":"Read","detail":"f"}],"attachments":["x.png"]})")),
            (std::vector<C>{C::botAuthor, C::rerunTag, C::marks, C::attachments, C::text, C::linkPreview, C::actionLog,
                            C::guideButton, C::time}));
  EXPECT_EQ(names(msg(R"({"role":"user","text":"hi","sender":"kim@example.com","ts":0,"bot":"B","mdr":"m"})")),
            (std::vector<C>{C::senderName, C::text}));
  EXPECT_EQ(names(msg(R"({"role":"assistant","text":"","mdl":"m1","ts":9})")), (std::vector<C>{C::actionLog, C::time}));
  EXPECT_EQ(names(msg(R"({"role":"user","text":"o","kind":"ai_order","ts":9})")),
            (std::vector<C>{C::orderHeader, C::text, C::time}));
}

TEST(Bubble, MenuItemsAndTime) {
  English en;
  EXPECT_TRUE(menuItems(QString()).empty());
  auto items = menuItems(QStringLiteral("plain"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value, QStringLiteral("copy"));
  items = menuItems(QStringLiteral("https://a.example"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].label, QStringLiteral("Copy link address"));
  items = menuItems(QStringLiteral("https://a.example and https://b.example"));
  EXPECT_EQ(items[1].label, QStringLiteral("Copy all 2 links"));
  EXPECT_EQ(actionLogTitle(0), QStringLiteral("What the AI did · none"));
  EXPECT_EQ(actionLogTitle(3), QStringLiteral("What the AI did · 3"));

  setenv("TZ", "Asia/Seoul", 1);
  tzset();
  EXPECT_EQ(fmtBubbleTime(0), QStringLiteral("09:00"));
  EXPECT_EQ(fmtBubbleTime(15 * 3600 + 5 * 60), QStringLiteral("00:05"));
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(fmtBubbleTime(13 * 3600 + 7 * 60 + 59), QStringLiteral("13:07"));
}
