// The bubble's rules: drawing choice and flags, border order, process predicates, the marks
// line, headers, menu items, the time format and the action log's icons, ladder and chips; the composer's rules: the "@" scan and picking,
// the roster, find's matching and its kept hit, the pasted image's type, the caret repair and chips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/core/i18n.h"
#include "app/ui/chat/core/bubble_rules.h"
#include "app/ui/chat/core/composer_rules.h"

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

TEST(Bubble, ToolIconsByExactName) {
  const std::pair<const char*, const char*> cases[] = {{"Read", "document"},  {"Write", "edit"},
                                                       {"Edit", "edit"},      {"NotebookEdit", "edit"},
                                                       {"Bash", "terminal"},  {"PowerShell", "terminal"},
                                                       {"Grep", "search"},    {"Glob", "search"},
                                                       {"WebFetch", "globe"}, {"WebSearch", "globe"},
                                                       {"read", "wrench"},    {"Task", "wrench"},
                                                       {"", "wrench"}};
  for (const auto& [tool, icon] : cases) EXPECT_EQ(toolIcon(QLatin1String(tool)), QLatin1String(icon)) << tool;
}

TEST(Bubble, LadderAndTierInkPerEngineKind) {
  struct Case {
    AiEngineKind kind;
    const char* model;
    Ink ink;
    const char* label;
  };
  const Case cases[] = {
      {AiEngineKind::claude, "fable", Ink::noticeInk, "fable"},
      {AiEngineKind::claude, "opus", Ink::successInk, "opus"},
      {AiEngineKind::claude, "sonnet", Ink::accentInk, "sonnet"},
      {AiEngineKind::claude, "haiku", Ink::accentInk, "haiku"},
      {AiEngineKind::claude, "claude-x", Ink::accentInk, "claude-x"},  // off the ladder: the id itself
      {AiEngineKind::codex, "xhigh", Ink::noticeInk, "xhigh"},
      {AiEngineKind::codex, "high", Ink::successInk, "high"},
      {AiEngineKind::codex, "low", Ink::accentInk, "low"},
      {AiEngineKind::codex, "opus", Ink::accentInk, "opus"},  // another engine's model
      {AiEngineKind::antigravity, "gemini-3.1-pro-high", Ink::noticeInk, "pro-high"},
      {AiEngineKind::antigravity, "gemini-3.1-pro-low", Ink::successInk, "pro-low"},
      {AiEngineKind::antigravity, "gemini-3.8-flash-low", Ink::accentInk, "flash-low"},
      {AiEngineKind::gemini, "fable", Ink::accentInk, "fable"},  // no ladder: raw id, accent
      {AiEngineKind::custom, "gemini-3.1-pro-high", Ink::accentInk, "gemini-3.1-pro-high"},
  };
  for (const auto& c : cases) {
    const auto& ladder = ladderFor(c.kind);
    const QString model = QLatin1String(c.model);
    EXPECT_EQ(tierInk(ladder, model), c.ink) << toString(c.kind).toStdString() << " " << c.model;
    const LogChip chip = modelChip(ladder, model, false);
    EXPECT_EQ(chip.text, QLatin1String(c.label)) << c.model;
    EXPECT_EQ(chip.ink, c.ink) << c.model;
  }
  EXPECT_EQ(ladderFor(AiEngineKind::claude).size(), 4);
  EXPECT_EQ(ladderFor(AiEngineKind::antigravity).size(), 5);
  EXPECT_TRUE(ladderFor(AiEngineKind::gemini).isEmpty());
  // A ladder of one has no tiers.
  EXPECT_EQ(tierInk({ModelChoice{QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("A")}}, QStringLiteral("a")),
            Ink::accentInk);
}

TEST(Bubble, ModelAndJudgeChipsStartModelAndReason) {
  const auto& claude = ladderFor(AiEngineKind::claude);
  {
    English en;
    EXPECT_EQ(modelChip(claude, QStringLiteral("opus"), true),
              (LogChip{QStringLiteral("opus"), QStringLiteral("Choose model"), Ink::successInk, Ink::accent, true}));
    EXPECT_EQ(modelChip(claude, QStringLiteral("opus"), false),
              (LogChip{QStringLiteral("opus"), QStringLiteral("opus"), Ink::successInk, Ink::cardBorder, true}));
    const LogChip judge = judgeChip(QStringLiteral("간단질문"), true);
    EXPECT_EQ(judge.text, QStringLiteral("간단질문 · as task ↻"));
    EXPECT_EQ(judge.tooltip, QStringLiteral("Redo as a task (with checks)"));
    EXPECT_EQ(judge.outline, Ink::accent);
    EXPECT_FALSE(judge.bold);
    const LogChip plain = judgeChip(QStringLiteral("작업"), false);
    EXPECT_EQ(plain.text, QStringLiteral("작업"));
    EXPECT_EQ(plain.tooltip, QStringLiteral("How this turn was classified"));
    EXPECT_EQ(plain.outline, Ink::cardBorder);
    EXPECT_EQ(reasonLine(QStringLiteral("long task"), true),
              (ReasonLine{QStringLiteral("fable suggested: long task"), Ink::noticeInk}));
    EXPECT_EQ(reasonLine(QStringLiteral("long task"), false),
              (ReasonLine{QStringLiteral("Raised because: long task"), Ink::textMuted}));
  }
  EXPECT_EQ(judgeChip(QStringLiteral("간단질문"), true).text, QStringLiteral("간단질문 · 작업으로 ↻"));
  EXPECT_EQ(judgeChip(QStringLiteral("간단질문"), true).tooltip, QStringLiteral("확인 단계를 붙여 작업으로 다시 받기"));
  EXPECT_EQ(judgeChip(QStringLiteral("작업"), false).tooltip, QStringLiteral("이 턴의 분류"));
  EXPECT_EQ(modelChip(claude, QStringLiteral("fable"), true).tooltip, QStringLiteral("모델 선택"));
  EXPECT_EQ(reasonLine(QStringLiteral("r"), true).text, QStringLiteral("fable 권장: r"));
  EXPECT_EQ(reasonLine(QStringLiteral("r"), false).text, QStringLiteral("올린 이유: r"));
  EXPECT_TRUE(reasonLine(std::nullopt, true).text.isEmpty());
  EXPECT_TRUE(reasonLine(QString(), false).text.isEmpty());

  const std::optional<QString> none;
  const std::optional<QString> sonnet = QStringLiteral("sonnet"), opus = QStringLiteral("opus"),
                               odd = QStringLiteral("odd-model");
  EXPECT_EQ(startModelText(claude, sonnet, opus), QStringLiteral("sonnet →"));
  EXPECT_EQ(startModelText(claude, odd, opus), QStringLiteral("odd-model →"));
  EXPECT_TRUE(startModelText(claude, opus, opus).isEmpty());  // answered on the model it started from
  EXPECT_TRUE(startModelText(claude, sonnet, none).isEmpty());
  EXPECT_TRUE(startModelText(claude, none, opus).isEmpty());
}

// ---- the composer ----

namespace composer_cases {
using namespace torvane::app::ui::composer;
using chat::ChatRole;

namespace {

std::vector<MentionTarget> roster(int people, int bots) {
  std::vector<MentionTarget> out;
  for (int i = 0; i < people; ++i) out.push_back({false, QStringLiteral("Person%1").arg(i), QString(), QString()});
  for (int i = 0; i < bots; ++i)
    out.push_back({true, QStringLiteral("Bot%1").arg(i), QString(), QStringLiteral("relay")});
  return out;
}

ChatMessage message(ChatRole role, const QString& text, QStringList attachments = {}) {
  ChatMessage m(role, text, 1);
  m.attachments = std::move(attachments);
  return m;
}

}  // namespace

TEST(MentionScan, FindsTheAtThatStartsAWord) {
  struct Case {
    const char* text;
    int caret;
    int at;  // -1: none
  };
  const Case cases[] = {
      {"@", 1, 0},        {"@ki", 3, 0},          {"hi @ki", 6, 3}, {"hi@ki", 5, -1},  // after a letter
      {"hi @ki ", 7, -1}, {"hi @ki there", 6, 3}, {"no at", 5, -1}, {"a\n@b", 4, 2},
      {"@a @b", 2, 0},    {"@a @b", 5, 3},        {"", 0, -1},      {"@x", 99, 0},  // caret clamped
      {"x @", 3, 2},      {"x @@", 4, -1},
  };
  for (const auto& c : cases) {
    const auto at = mentionAtBefore(QString::fromUtf8(c.text), c.caret);
    EXPECT_EQ(at.value_or(-1), c.at) << c.text << " caret " << c.caret;
  }
}

TEST(MentionScan, CandidatesByLabelInRosterOrderAtMostEight) {
  std::vector<MentionTarget> r = roster(10, 2);
  EXPECT_EQ(mentionCandidates(r, QString()).size(), 8u);
  r = roster(3, 2);
  auto all = mentionCandidates(r, QString());
  ASSERT_EQ(all.size(), 5u);
  EXPECT_FALSE(all[2].bot);
  EXPECT_TRUE(all[3].bot);
  // anywhere in the label, either case
  r.push_back({false, QStringLiteral("Kim Minji"), QString(), QString()});
  auto hits = mentionCandidates(r, QStringLiteral("MIN"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].label, QStringLiteral("Kim Minji"));
  EXPECT_TRUE(mentionCandidates(r, QStringLiteral("zz")).empty());
}

TEST(MentionScan, RosterOfARoom) {
  chat::ChatThread room;
  room.isRoom = true;
  room.members = {QStringLiteral("kim@example.com"), QStringLiteral("lee@example.com")};
  chat::RoomBot mine;
  mine.vid = 7001;
  mine.device = QStringLiteral("  Desk  ");
  chat::RoomBot owned;
  owned.vid = 9;
  owned.owner = QStringLiteral("KIM@example.com");
  chat::RoomBot other;
  other.vid = 12;
  other.device = QStringLiteral("Laptop");
  other.owner = QStringLiteral("lee@example.com");
  room.bots = {mine, owned, other};
  const auto r = roomMentionTargets(room, QStringLiteral("kim@example.com"), 7001);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].key, QStringLiteral("p:kim@example.com"));
  EXPECT_EQ(r[0].tag, QStringLiteral("me"));
  EXPECT_EQ(r[1].tag, QString());
  EXPECT_EQ(r[2].label, QStringLiteral("Desk"));
  EXPECT_EQ(r[2].tag, QStringLiteral("mine"));
  EXPECT_EQ(r[3].label, QStringLiteral("device-9"));
  EXPECT_EQ(r[3].tag, QStringLiteral("mine"));
  EXPECT_EQ(r[4].key, QStringLiteral("b:12"));
  EXPECT_EQ(r[4].tag, QStringLiteral("relay"));
  room.isRoom = false;
  EXPECT_TRUE(roomMentionTargets(room, QString(), 0).empty());
}

TEST(MentionPick, ReplacesTheQueryBeforeTheCaret) {
  struct Case {
    const char* text;
    int at, caret;
    const char* out;  // nullptr: nothing happens
    int newCaret;
  };
  const Case cases[] = {
      {"@ki", 0, 3, "@Kim ", 5},  {"hi @k tail", 3, 5, "hi @Kim  tail", 8},
      {"@", 0, 1, "@Kim ", 5},    {"abc", 2, 1, nullptr, 0},  // the "@" lies after the caret
      {"abc", -1, 1, nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto e = pickMention(QString::fromUtf8(c.text), c.at, c.caret, QStringLiteral("Kim"));
    if (!c.out) {
      EXPECT_FALSE(e) << c.text;
      continue;
    }
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->text, QString::fromUtf8(c.out));
    EXPECT_EQ(e->caret, c.newCaret);
  }
}

TEST(FindMatch, EveryTermInTextOrFileNames) {
  const QStringList terms = findTermsOf(QStringLiteral("  Budget   REPORT "));
  ASSERT_EQ(terms, (QStringList{QStringLiteral("budget"), QStringLiteral("report")}));
  EXPECT_TRUE(findTermsOf(QStringLiteral("   ")).isEmpty());
  struct Case {
    ChatMessage m;
    bool match;
  };
  const Case cases[] = {
      {message(ChatRole::user, QStringLiteral("the budget report")), true},
      {message(ChatRole::assistant, QStringLiteral("Budget"), {QStringLiteral("C:\\docs\\Report.pdf")}), true},
      {message(ChatRole::user, QStringLiteral("budget"), {QStringLiteral("/home/k/report.txt")}), true},
      {message(ChatRole::user, QStringLiteral("budget"), {QStringLiteral("/home/report/x.txt")}), false},  // a folder
      {message(ChatRole::system, QStringLiteral("budget report")), false},
      {message(ChatRole::user, QStringLiteral("budget")), false},
      {message(ChatRole::user, QStringLiteral("bud\x01get report")), true},  // control characters removed
      {message(ChatRole::user, QString(), {QStringLiteral("/x/")}), false},  // nothing to search
  };
  for (const auto& c : cases) EXPECT_EQ(findMatches(c.m, terms), c.match) << c.m.text.toStdString();
  EXPECT_FALSE(findMatches(message(ChatRole::user, QStringLiteral("   ")), {}));
}

TEST(FindMatch, HitsAscendingAndTheKeptHit) {
  const std::vector<ChatMessage> list = {message(ChatRole::user, QStringLiteral("alpha")),
                                         message(ChatRole::system, QStringLiteral("alpha")),
                                         message(ChatRole::assistant, QStringLiteral("beta")),
                                         message(ChatRole::assistant, QStringLiteral("Alpha two"))};
  EXPECT_EQ(computeHits(list, {QStringLiteral("alpha")}), (std::vector<int>{0, 3}));
  EXPECT_TRUE(computeHits(list, {}).empty());
  struct Case {
    std::vector<int> hits;
    int previous, kept;
  };
  const Case cases[] = {
      {{0, 3, 5}, 3, 1},  // still a hit: stays on it
      {{0, 5}, 3, 1},     // gone: the newest hit
      {{}, 3, -1},
      {{2, 4}, -1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(keptHitIndex(c.hits, c.previous), c.kept);
}

TEST(Composer, SniffImageExt) {
  struct Case {
    QByteArray bytes;
    const char* ext;
  };
  const Case cases[] = {
      {QByteArray("\x42\x4D\x00\x00", 4), "bmp"},
      {QByteArray("\x89PNG\r\n\x1a\n", 8), "png"},
      {QByteArray("\xFF\xD8\xFF\xE0", 4), "jpg"},
      {QByteArray("GIF89a"), "gif"},
      {QByteArray("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "webp"},
      {QByteArray("RIFF\x10\x00\x00\x00WAVE", 12), "png"},  // RIFF without WEBP
      {QByteArray("RIFF\x10\x00\x00\x00WEB", 11), "png"},   // too short for the second test
      {QByteArray("\xFF\xD8", 2), "png"},
      {QByteArray(), "png"},
      {QByteArray("hello"), "png"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniffImageExt(c.bytes), QLatin1String(c.ext)) << c.bytes.toHex().constData();
}

TEST(Composer, CaretRepairDecisions) {
  // Typed or committed text at the end with the caret left behind moves the caret; a caret
  // the user placed inside unchanged text stays.
  CaretTrack t;
  t.lastText = QStringLiteral("hello");
  EXPECT_TRUE(t.settle(QStringLiteral("hello world"), 5, 5));
  EXPECT_FALSE(t.settle(QStringLiteral("hello world"), 3, 3));     // unchanged text, user's caret
  EXPECT_FALSE(t.settle(QStringLiteral("hello world!"), 12, 12));  // already at the end
  EXPECT_FALSE(t.settle(QStringLiteral("hello world!!"), 4, 8));   // a selection
  EXPECT_FALSE(t.settle(QStringLiteral("Xhello world!!"), 1, 1));  // grew at the front
  // A composition that began at the end: its commit is judged against the text before it.
  t.lastText = QStringLiteral("abc");
  t.composing(QStringLiteral("abc"), 3);
  EXPECT_EQ(t.composeBase, QStringLiteral("abc"));
  t.composing(QStringLiteral("abc"), 3);  // later updates keep the first base
  EXPECT_TRUE(t.settle(QStringLiteral("abc한글"), 4, 4));
  EXPECT_FALSE(t.composeBase.has_value());
  // One that began inside the text has no base: the last text is used.
  t.lastText = QStringLiteral("abc");
  t.composing(QStringLiteral("abc"), 1);
  EXPECT_EQ(t.composeBase, QString());
  EXPECT_FALSE(t.settle(QStringLiteral("a한bc"), 2, 2));
}

TEST(Composer, ChipLabels) {
  EXPECT_EQ(attachmentLabel(QStringLiteral("/home/kim/Pictures/cat.png")), QStringLiteral("cat.png"));
  EXPECT_EQ(attachmentLabel(QStringLiteral("C:\\Users\\kim\\doc.txt")), QStringLiteral("doc.txt"));
  EXPECT_EQ(attachmentLabel(QStringLiteral("plain")), QStringLiteral("plain"));
  EXPECT_EQ(quoteLabel({QStringLiteral("AI"), QStringLiteral("one\ntwo\r\nthree"), true}),
            QStringLiteral("AI: one two three"));
  EXPECT_TRUE(looksLikeImage(QStringLiteral("A.JPEG")));
  EXPECT_FALSE(looksLikeImage(QStringLiteral("a.pdf")));
}

}  // namespace composer_cases
