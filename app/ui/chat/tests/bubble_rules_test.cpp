// The bubble's rules: drawing choice and flags, border order, process predicates, the marks
// line, headers, menu items, the time format and the action log's icons, ladder and chips; the composer's rules: the "@" scan and picking,
// the roster, find's matching and its kept hit, the pasted image's type, the caret repair and chips;
// the pane's rules: host banner, role label, turn controls, list items, date chips, typing phrases,
// the find jump, banners and the configuration dialog's choices; the attachment's resolving, tap and fetch end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/core/i18n.h"
#include "app/ui/chat/core/attachment_rules.h"
#include "app/ui/chat/core/bubble_rules.h"
#include "app/ui/chat/core/composer_rules.h"
#include "app/ui/chat/core/pane_rules.h"

using namespace torvane::app;
using namespace torvane::app::ui;
using namespace torvane::app::ui::bubble;
using chat::json;

namespace {

// Builds messages from their stored JSON form, so the tests also cover the reading of short keys
// such as "prt", "mdr" and "mk".
ChatMessage msg(const char* j) { return ChatMessage::fromJson(json::parse(j)); }

// Sets English for one scope. The destructor sets Korean rather than the language found before, so
// the tests that expect Korean texts without a guard depend on it.
struct English {
  English() { i18n::setCurrentLang(AppLang::en); }
  ~English() { i18n::setCurrentLang(AppLang::ko); }
};

// Keeps only the texts, so a test can compare chips in order without their colours.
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
  // The role is weighed before the text: the automatic marker makes a user message a process line,
  // yet a system message with the same marker stays a notice. Leading spaces before a process sign
  // do not matter. An empty answer draws nothing even with an attachment, while one with an action
  // is still a bubble.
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
    // The flags are judged apart from the drawing, so a redo request that draws nothing is still
    // the reader's own. A user message without a sender counts as own, as does one whose sender
    // equals the address given here; another sender makes it another person's.
    const Flags f = flagsFor(m, QStringLiteral("me@example.com"));
    EXPECT_EQ(drawingFor(m), c.drawing) << c.json;
    EXPECT_EQ(f.own, c.own) << c.json;
    EXPECT_EQ(f.otherPerson, c.other) << c.json;
    EXPECT_EQ(f.aiExchange, c.ai) << c.json;
  }
}

TEST(Bubble, BorderBackgroundAndCleanText) {
  // The three values stand for own, other person and AI exchange, in that order. They are given by
  // position, so a reordered struct would silently change what these cases mean.
  const Flags own{true, false, false}, ai{false, false, true}, other{false, true, false};
  // The second argument wins over the kind of bubble: an own bubble has no border without it and
  // an orange one, 1.6 wide, with it.
  EXPECT_EQ(borderFor(own, true).ink, Ink::orange);
  EXPECT_EQ(borderFor(own, true).width, 1.6);
  EXPECT_EQ(borderFor(own, false).ink, Ink::none);
  EXPECT_EQ(borderFor(ai, false).ink, Ink::aiBorder);
  EXPECT_EQ(borderFor(other, false).ink, Ink::cardBorder);
  EXPECT_EQ(backgroundFor(own), Ink::myBubble);
  EXPECT_EQ(backgroundFor(ai), Ink::amberWash);
  EXPECT_EQ(backgroundFor(other), Ink::panel);
  // Tab, line feed and carriage return survive while the other control characters and 0x7f are
  // removed. A hex escape takes in every hex digit after it, so each one here is followed by a
  // backslash or the end of the string.
  EXPECT_EQ(cleanText(QString::fromUtf8("a\x01\x08\tb\x0b\x0c\nc\x0e\x1f\rd\x7f")), QStringLiteral("a\tb\nc\rd"));
}

TEST(Bubble, ProcessFailedAndSummary) {
  struct Case {
    const char* text;
    bool failed;
  };
  // A cross or stop sign at the start means failure, and so does an exit code other than 0. With
  // exit 0 an error word still makes it a failure, but an error word without any exit code does
  // not: "Error: no code" passes as not failed.
  const Case cases[] = {
      {"❌ 실행 못 함", true},         {"  🛑 중단", true},       {"done exit 3", true},
      {"done exit 0", false},         {"exit 0 but Error: x", true}, {"exit 0 error - y", true},
      {"exit 0 [오류 출력] z", true}, {"Error: no code", false},     {"plain", false},
  };
  for (const auto& c : cases) {
    ChatMessage m(ChatRole::assistant, QString::fromUtf8(c.text), 1);
    EXPECT_EQ(processFailed(m), c.failed) << c.text;
  }
  // For the marked user message the summary drops the outer spaces, the later lines and everything
  // from the log label on, and the line gets a system prefix. The finished-task answer below keeps
  // its log label, loses only the later lines and gets no prefix.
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
  // The first letter of the basis picks the wording and the trimmed rest is added as the place, so
  // "b  p.4 " gives "Basis unclear p.4". For "c" the rest is dropped. An empty basis counts as
  // absent and leaves the no-basis mark to speak, and counts of zero give no chip.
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
    // The marks are set as parsed JSON and not through the message's own reader, so this table
    // covers the wording of the chips alone.
    m.marks = json::parse(c.marks);
    EXPECT_EQ(texts(marksLine(m)), c.chips) << c.marks;
  }
  ChatMessage m(ChatRole::assistant, QStringLiteral("x"), 1);
  m.marks = json::parse(R"({"noBasis":true,"opens":1})");
  // The no-basis chip comes before the counts, so index 0 is the muted one and index 1 the amber
  // one.
  const auto chips = marksLine(m);
  EXPECT_EQ(chips[0].fill, Ink::textMuted);
  EXPECT_EQ(chips[0].alpha, 0.15);
  EXPECT_EQ(chips[1].fill, Ink::amberWash);
  EXPECT_EQ(chips[1].ink, Ink::amberInk);
}

TEST(Bubble, HeadersAndContents) {
  English en;
  // Without targets the order is addressed to all bots in the room; once targets are set they are
  // listed by name. The sender is shown by the part of the address before the "@".
  ChatMessage order = msg(R"({"role":"user","text":"go","kind":"ai_order","sender":"kim@example.com"})");
  EXPECT_EQ(aiOrderLine(order), QStringLiteral("kim's AI to all bots in the room"));
  order.targets = {QStringLiteral("Bot A"), QStringLiteral("Bot B")};
  EXPECT_EQ(aiOrderLine(order), QStringLiteral("kim's AI to Bot A, Bot B"));
  ChatMessage query = msg(R"({"role":"assistant","text":"q","kind":"ai_query"})");
  // A question mark stands in when the message carries no sender.
  EXPECT_EQ(aiQueryLine(query), QStringLiteral("?'s AI asks the room's other AIs"));
  EXPECT_EQ(rerunTag(QStringLiteral("Opus")), QStringLiteral("re-run on Opus"));
  // The two languages place the model name differently, so Korean is checked as well. English is
  // set again by hand because the guard acts only at the end of the test.
  i18n::setCurrentLang(AppLang::ko);
  EXPECT_EQ(rerunTag(QStringLiteral("Opus")), QStringLiteral("Opus로 다시 받음"));
  i18n::setCurrentLang(AppLang::en);

  ChatMessage reply =
      msg(R"({"role":"assistant","text":"done","kind":"ai_order_reply","bot":"Bot A","badge":"Claude","prt":true})");
  // "prt" marks an answer still being written, which shows as the last chip. Clearing the flag on
  // the same message turns that chip into the order's result, while the badge chip stays first.
  EXPECT_EQ(texts(botAuthorChips(reply)), (QStringList{"Claude", "In progress"}));
  reply.partial = false;
  EXPECT_EQ(texts(botAuthorChips(reply)).last(), QStringLiteral("Order result"));

  // Works out the flags first, with a fixed reader address, because the contents depend on whose
  // message it is.
  const auto names = [](const ChatMessage& m) {
    std::vector<Content> c = contentsFor(m, flagsFor(m, QStringLiteral("me@example.com")));
    return c;
  };
  using C = Content;
  // One message with nearly every part pins the order from top to bottom. The line break inside
  // the raw string falls between two members, where JSON allows white space.
  EXPECT_EQ(names(msg(R"({"role":"assistant","text":"see https://a.example and x","ts":5,"bot":"B","mdr":"m2",
      "mk":{"todos":1},"ga":"open","actions":[{"tool":"Read","detail":"f"}],"attachments":["x.png"]})")),
            (std::vector<C>{C::botAuthor, C::rerunTag, C::marks, C::attachments, C::text, C::linkPreview, C::actionLog,
                            C::guideButton, C::time}));
  // The bot name and the re-run mark are ignored on a person's message, and a time of 0 leaves the
  // time out. What remains is the sender's name and the text.
  EXPECT_EQ(names(msg(R"({"role":"user","text":"hi","sender":"kim@example.com","ts":0,"bot":"B","mdr":"m"})")),
            (std::vector<C>{C::senderName, C::text}));
  // An answer with no text still shows its action log when it names a model, even though it lists
  // no actions.
  EXPECT_EQ(names(msg(R"({"role":"assistant","text":"","mdl":"m1","ts":9})")), (std::vector<C>{C::actionLog, C::time}));
  // An order shows its header in place of a sender's name; it has none of an answer's parts, such
  // as the action log.
  EXPECT_EQ(names(msg(R"({"role":"user","text":"o","kind":"ai_order","ts":9})")),
            (std::vector<C>{C::orderHeader, C::text, C::time}));
}

TEST(Bubble, MenuItemsAndTime) {
  English en;
  // An empty text gives no menu at all, not a menu with a copy item that would copy nothing.
  EXPECT_TRUE(menuItems(QString()).empty());
  auto items = menuItems(QStringLiteral("plain"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].value, QStringLiteral("copy"));
  items = menuItems(QStringLiteral("https://a.example"));
  // The size is asserted before the second item is read, as a shorter list would be indexed past
  // its end. One link is offered by itself; two links are offered as a single item that names
  // their number.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].label, QStringLiteral("Copy link address"));
  items = menuItems(QStringLiteral("https://a.example and https://b.example"));
  EXPECT_EQ(items[1].label, QStringLiteral("Copy all 2 links"));
  EXPECT_EQ(actionLogTitle(0), QStringLiteral("What the AI did · none"));
  EXPECT_EQ(actionLogTitle(3), QStringLiteral("What the AI did · 3"));

  // The C library takes up a changed TZ only at tzset(). Seoul is nine hours ahead of UTC, so
  // second 0 reads 09:00, and 15:05 UTC passes midnight to 00:05.
  setenv("TZ", "Asia/Seoul", 1);
  tzset();
  EXPECT_EQ(fmtBubbleTime(0), QStringLiteral("09:00"));
  EXPECT_EQ(fmtBubbleTime(15 * 3600 + 5 * 60), QStringLiteral("00:05"));
  // The zone is left at UTC for the tests that follow. The 59 extra seconds show that the time is
  // cut to the minute and not rounded up to 13:08.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(fmtBubbleTime(13 * 3600 + 7 * 60 + 59), QStringLiteral("13:07"));
}

TEST(Bubble, ToolIconsByExactName) {
  // Names are compared with their case, so "read" gets the fallback icon although "Read" has its
  // own. Unknown and empty names get the same fallback.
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
  // The top rung of a ladder has the notice ink, the second the success ink, and every lower rung
  // the accent ink. A model that is not on its engine's ladder also gets the accent ink and is
  // shown by its raw id, even if another engine's ladder has it.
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
    // The chip must show the same ink as the tier function, so both are checked against one
    // expected value.
    EXPECT_EQ(tierInk(ladder, model), c.ink) << toString(c.kind).toStdString() << " " << c.model;
    const LogChip chip = modelChip(ladder, model, false);
    EXPECT_EQ(chip.text, QLatin1String(c.label)) << c.model;
    EXPECT_EQ(chip.ink, c.ink) << c.model;
  }
  // These sizes pin the ladders' lengths and must be changed together with the model lists. An
  // engine without a ladder gives an empty list, which is why its rows above fall back to the raw
  // id.
  EXPECT_EQ(ladderFor(AiEngineKind::claude).size(), 4);
  EXPECT_EQ(ladderFor(AiEngineKind::antigravity).size(), 5);
  EXPECT_TRUE(ladderFor(AiEngineKind::gemini).isEmpty());
  // A ladder of one has no tiers.
  EXPECT_EQ(tierInk({ModelChoice{QStringLiteral("a"), QStringLiteral("a"), QStringLiteral("A")}}, QStringLiteral("a")),
            Ink::accentInk);
}

TEST(Bubble, AStoredJudgmentIsShownInTheReadersLanguage) {
  struct Case {
    AppLang lang;
    const char* stored;
    const char* shown;
  };
  // Judgments are stored in Korean and translated when shown, so the Korean row comes back
  // unchanged. The leading letter and the score keep their places: "R 작업지시 0.82" reads "R Task
  // 0.82" in English. The longest row also has its reclassification note translated.
  const Case cases[] = {
      {AppLang::ko, "R 작업지시 0.82", "R 작업지시 0.82"},
      {AppLang::en, "R 작업지시 0.82", "R Task 0.82"},
      {AppLang::en, "M 간단질문 0.55 → 작업(AI 재분류)", "M Quick question 0.55 → task (AI reclassified)"},
      {AppLang::en, "사용자 작업지시", "User Task"},
      {AppLang::ja, "R 변경요청 0.90", "R 変更依頼 0.90"},
      {AppLang::zhHant, "R 산출물 0.70", "R 產出物 0.70"},
  };
  for (const Case& c : cases) {
    // Each row sets its own language, so the guard is no help here and Korean is set again after
    // the loop. EXPECT lets the loop run on after a mismatch, so that last step is still reached.
    i18n::setCurrentLang(c.lang);
    EXPECT_EQ(shownJudgment(QString::fromUtf8(c.stored)), QString::fromUtf8(c.shown)) << c.stored;
    EXPECT_EQ(judgeChip(QString::fromUtf8(c.stored), false).text, QString::fromUtf8(c.shown)) << c.stored;
  }
  i18n::setCurrentLang(AppLang::ko);
}

TEST(Bubble, ModelAndJudgeChipsStartModelAndReason) {
  const auto& claude = ladderFor(AiEngineKind::claude);
  {
    English en;
    // The last argument says whether the chip can be tapped for a choice. It changes the tooltip
    // and the outline, while the text, the ink and the bold type stay the same.
    EXPECT_EQ(modelChip(claude, QStringLiteral("opus"), true),
              (LogChip{QStringLiteral("opus"), QStringLiteral("Choose model"), Ink::successInk, Ink::accent, true}));
    EXPECT_EQ(modelChip(claude, QStringLiteral("opus"), false),
              (LogChip{QStringLiteral("opus"), QStringLiteral("opus"), Ink::successInk, Ink::cardBorder, true}));
    // When a redo is offered, the chip's text gains the offer and its outline the accent colour.
    // The judgment itself is translated first.
    const LogChip judge = judgeChip(QStringLiteral("간단질문"), true);
    EXPECT_EQ(judge.text, QStringLiteral("Quick question · as task ↻"));
    EXPECT_EQ(judge.tooltip, QStringLiteral("Redo as a task (with checks)"));
    EXPECT_EQ(judge.outline, Ink::accent);
    EXPECT_FALSE(judge.bold);
    // This word has no translation in the judgment table, so it stays Korean under an English
    // tooltip.
    const LogChip plain = judgeChip(QStringLiteral("작업"), false);
    EXPECT_EQ(plain.text, QStringLiteral("작업"));
    EXPECT_EQ(plain.tooltip, QStringLiteral("How this turn was classified"));
    EXPECT_EQ(plain.outline, Ink::cardBorder);
    // The flag separates a model's suggestion from a reason for having moved up: it changes both
    // the wording and the ink.
    EXPECT_EQ(reasonLine(QStringLiteral("long task"), true),
              (ReasonLine{QStringLiteral("fable suggested: long task"), Ink::noticeInk}));
    EXPECT_EQ(reasonLine(QStringLiteral("long task"), false),
              (ReasonLine{QStringLiteral("Raised because: long task"), Ink::textMuted}));
  }
  // The inner scope has ended, so its guard has set Korean again and the same chips are now
  // expected in Korean.
  EXPECT_EQ(judgeChip(QStringLiteral("간단질문"), true).text, QStringLiteral("간단질문 · 작업으로 ↻"));
  EXPECT_EQ(judgeChip(QStringLiteral("간단질문"), true).tooltip, QStringLiteral("확인 단계를 붙여 작업으로 다시 받기"));
  EXPECT_EQ(judgeChip(QStringLiteral("작업"), false).tooltip, QStringLiteral("이 턴의 분류"));
  EXPECT_EQ(modelChip(claude, QStringLiteral("fable"), true).tooltip, QStringLiteral("모델 선택"));
  EXPECT_EQ(reasonLine(QStringLiteral("r"), true).text, QStringLiteral("fable 권장: r"));
  EXPECT_EQ(reasonLine(QStringLiteral("r"), false).text, QStringLiteral("올린 이유: r"));
  // A missing reason and an empty one both give an empty line, whichever wording the flag asks
  // for.
  EXPECT_TRUE(reasonLine(std::nullopt, true).text.isEmpty());
  EXPECT_TRUE(reasonLine(QString(), false).text.isEmpty());

  // Typed optionals are used so that "no model" can be told from a model with an odd name.
  const std::optional<QString> none;
  const std::optional<QString> sonnet = QStringLiteral("sonnet"), opus = QStringLiteral("opus"),
                               odd = QStringLiteral("odd-model");
  // The starting model is shown only if both models are known and differ. One that is off the
  // ladder is named by its raw id instead of being left out.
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

// Builds people before bots with numbered labels, so a test can tell from an index alone which of
// the two it must find: with 3 people, index 3 is the first bot.
std::vector<MentionTarget> roster(int people, int bots) {
  std::vector<MentionTarget> out;
  for (int i = 0; i < people; ++i) out.push_back({false, QStringLiteral("Person%1").arg(i), QString(), QString()});
  for (int i = 0; i < bots; ++i)
    out.push_back({true, QStringLiteral("Bot%1").arg(i), QString(), QStringLiteral("relay")});
  return out;
}

// The time is fixed at 1, as matching looks at the role, the text and the attachments.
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
  // The "@" must stand at the start of the text or after white space, a line break included. A
  // space between it and the caret ends the mention, but text after the caret does not matter. In
  // "x @@" the nearer sign follows another "@", so nothing is found.
  const Case cases[] = {
      {"@", 1, 0},        {"@ki", 3, 0},          {"hi @ki", 6, 3}, {"hi@ki", 5, -1},  // after a letter
      {"hi @ki ", 7, -1}, {"hi @ki there", 6, 3}, {"no at", 5, -1}, {"a\n@b", 4, 2},
      {"@a @b", 2, 0},    {"@a @b", 5, 3},        {"", 0, -1},      {"@x", 99, 0},  // caret clamped
      {"x @", 3, 2},      {"x @@", 4, -1},
  };
  for (const auto& c : cases) {
    // An absent result is turned into -1, which no real position can be, so one int column serves
    // both outcomes.
    const auto at = mentionAtBefore(QString::fromUtf8(c.text), c.caret);
    EXPECT_EQ(at.value_or(-1), c.at) << c.text << " caret " << c.caret;
  }
}

TEST(MentionScan, CandidatesByLabelInRosterOrderAtMostEight) {
  // Twelve targets against a limit of eight; the later roster of five is below the limit and comes
  // back whole, people first.
  std::vector<MentionTarget> r = roster(10, 2);
  EXPECT_EQ(mentionCandidates(r, QString()).size(), 8u);
  r = roster(3, 2);
  auto all = mentionCandidates(r, QString());
  ASSERT_EQ(all.size(), 5u);
  EXPECT_FALSE(all[2].bot);
  EXPECT_TRUE(all[3].bot);
  // anywhere in the label, either case
  r.push_back({false, QStringLiteral("Kim Minji"), QString(), QString()});
  // Upper-case letters from the middle of the label must find it, which a test of the beginning
  // alone would miss.
  auto hits = mentionCandidates(r, QStringLiteral("MIN"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].label, QStringLiteral("Kim Minji"));
  EXPECT_TRUE(mentionCandidates(r, QStringLiteral("zz")).empty());
}

TEST(MentionScan, RosterOfARoom) {
  chat::ChatThread room;
  room.isRoom = true;
  room.members = {QStringLiteral("kim@example.com"), QStringLiteral("lee@example.com")};
  // This bot has no owner but carries the id passed below as this device's own, and that alone
  // makes it the reader's. The spaces around its name must be trimmed.
  chat::RoomBot mine;
  mine.vid = 7001;
  mine.device = QStringLiteral("  Desk  ");
  // This one belongs to the reader by its owner, written in another case. It has no device name,
  // so its label is made from the id: 9 gives "device-9".
  chat::RoomBot owned;
  owned.vid = 9;
  owned.owner = QStringLiteral("KIM@example.com");
  chat::RoomBot other;
  other.vid = 12;
  other.device = QStringLiteral("Laptop");
  other.owner = QStringLiteral("lee@example.com");
  room.bots = {mine, owned, other};
  const auto r = roomMentionTargets(room, QStringLiteral("kim@example.com"), 7001);
  // Two members and three bots give five rows, members first. The keys carry the prefix "p:" or
  // "b:", so a person and a bot cannot collide.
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
  // The members and bots are still filled in, so the empty result comes from the room flag alone.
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
  // The span from the "@" to the caret is replaced by "@", the label and a space, and the rest is
  // kept. In "hi @k tail" the old space stays behind the new one, giving two, and the caret lands
  // at 3 + 5 = 8.
  const Case cases[] = {
      {"@ki", 0, 3, "@Kim ", 5},  {"hi @k tail", 3, 5, "hi @Kim  tail", 8},
      {"@", 0, 1, "@Kim ", 5},    {"abc", 2, 1, nullptr, 0},  // the "@" lies after the caret
      {"abc", -1, 1, nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto e = pickMention(QString::fromUtf8(c.text), c.at, c.caret, QStringLiteral("Kim"));
    // The loop goes on to the next row here, as a refused pick has no text or caret to compare.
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
  // The query is split at white space and lower-cased once, so matching afterwards compares
  // lower-case terms.
  const QStringList terms = findTermsOf(QStringLiteral("  Budget   REPORT "));
  ASSERT_EQ(terms, (QStringList{QStringLiteral("budget"), QStringLiteral("report")}));
  EXPECT_TRUE(findTermsOf(QStringLiteral("   ")).isEmpty());
  struct Case {
    ChatMessage m;
    bool match;
  };
  // The terms may be spread over the text and the file names: one in each is a match. Only the
  // last part of a path counts, with either kind of slash. System messages are left out even when
  // both words are there.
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
  // With no terms a test for "every term" would hold by itself; a blank message must still not
  // match.
  EXPECT_FALSE(findMatches(message(ChatRole::user, QStringLiteral("   ")), {}));
}

TEST(FindMatch, HitsAscendingAndTheKeptHit) {
  const std::vector<ChatMessage> list = {message(ChatRole::user, QStringLiteral("alpha")),
                                         message(ChatRole::system, QStringLiteral("alpha")),
                                         message(ChatRole::assistant, QStringLiteral("beta")),
                                         message(ChatRole::assistant, QStringLiteral("Alpha two"))};
  // The hits are positions in the message list in rising order. Position 1 holds the same word but
  // is a system message, and position 3 differs only in case.
  EXPECT_EQ(computeHits(list, {QStringLiteral("alpha")}), (std::vector<int>{0, 3}));
  EXPECT_TRUE(computeHits(list, {}).empty());
  struct Case {
    std::vector<int> hits;
    int previous, kept;
  };
  // The result is a position within the hits and not a message index: message 3 is at position 1
  // of {0, 3, 5}. If the message is no longer among them, or none was kept, the last position is
  // taken; without hits the result is -1.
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
  // Lengths are given where the data holds zero bytes, since the plain constructor would stop at
  // the first. The WEBP mark ends at byte 12, so the 11-byte sample must not be read that far.
  // Whatever is not recognised is named png, empty data included.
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
  // settle() also remembers the text it was given, so the order of these lines matters. The old
  // text had 5 characters and the caret still stands at 5 while the text has grown at its end, so
  // the caret has to move.
  EXPECT_TRUE(t.settle(QStringLiteral("hello world"), 5, 5));
  EXPECT_FALSE(t.settle(QStringLiteral("hello world"), 3, 3));     // unchanged text, user's caret
  EXPECT_FALSE(t.settle(QStringLiteral("hello world!"), 12, 12));  // already at the end
  EXPECT_FALSE(t.settle(QStringLiteral("hello world!!"), 4, 8));   // a selection
  // The new letter stands in front, so the text no longer begins with the remembered one and the
  // caret at 1 is where the user is typing.
  EXPECT_FALSE(t.settle(QStringLiteral("Xhello world!!"), 1, 1));  // grew at the front
  // A composition that began at the end: its commit is judged against the text before it.
  t.lastText = QStringLiteral("abc");
  t.composing(QStringLiteral("abc"), 3);
  EXPECT_EQ(t.composeBase, QStringLiteral("abc"));
  t.composing(QStringLiteral("abc"), 3);  // later updates keep the first base
  // Against the base "abc" the text has grown at its end and the caret at 4 is short of the full
  // length 5, so it is moved. Settling also ends the composition, and the base must be gone for
  // the next one.
  EXPECT_TRUE(t.settle(QStringLiteral("abc한글"), 4, 4));
  EXPECT_FALSE(t.composeBase.has_value());
  // One that began inside the text has no base: the last text is used.
  t.lastText = QStringLiteral("abc");
  t.composing(QStringLiteral("abc"), 1);
  // The base holds an empty string here, which differs from having no base: it records that a
  // composition is running but began inside the text.
  EXPECT_EQ(t.composeBase, QString());
  // The text does not begin with "abc", so nothing was added at the end and the caret after the
  // new letter stays.
  EXPECT_FALSE(t.settle(QStringLiteral("a한bc"), 2, 2));
}

TEST(Composer, ChipLabels) {
  // Both kinds of slash are split, because a path may come from a device with another system.
  EXPECT_EQ(attachmentLabel(QStringLiteral("/home/kim/Pictures/cat.png")), QStringLiteral("cat.png"));
  EXPECT_EQ(attachmentLabel(QStringLiteral("C:\\Users\\kim\\doc.txt")), QStringLiteral("doc.txt"));
  EXPECT_EQ(attachmentLabel(QStringLiteral("plain")), QStringLiteral("plain"));
  // A quote is put on one line: each line break becomes a single space, and "\r\n" counts as one
  // break, not two.
  EXPECT_EQ(quoteLabel({QStringLiteral("AI"), QStringLiteral("one\ntwo\r\nthree"), true}),
            QStringLiteral("AI: one two three"));
  EXPECT_TRUE(looksLikeImage(QStringLiteral("A.JPEG")));
  EXPECT_FALSE(looksLikeImage(QStringLiteral("a.pdf")));
}

}  // namespace composer_cases

// ---- the pane ----

using chat::ChatSettings;
using chat::ChatThread;

namespace {

// Sets the local time zone for one scope. The destructor sets UTC and not the zone found before.
// It must be created before any local QDateTime of the test, since those are converted in the zone
// of the moment.
struct Zone {
  explicit Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// An absent `seen` means that no sighting is known, which the banner treats differently from an
// old one. A shared device gets an account and the AI host capability, without which it would not
// be offered as a host.
RemoteDevice device(uint64_t vid, const char* name, std::optional<int64_t> seen, bool shared = false) {
  RemoteDevice d;
  d.virtualId = vid;
  d.deviceName = QString::fromUtf8(name);
  d.lastSeenAgoSecs = seen;
  if (shared) {
    d.sharedFromAccount = 900;
    d.sharedCapabilities = grant_caps::aiHost;
  }
  return d;
}

ChatThread thread(std::initializer_list<chat::ChatRole> roles) {
  ChatThread t(QStringLiteral("t1"), QStringLiteral("T"), 1, {});
  int64_t ts = 1000;
  // The time is raised before it is used, so the first message has 1060 and the next 1120. None is
  // 0, which would count as having no time.
  for (auto r : roles) t.messages.emplace_back(r, QStringLiteral("x"), ts += 60);
  return t;
}

}  // namespace

TEST(HostBanner, LastSeenSuffixAtItsBoundaries) {
  English en;
  const struct {
    std::optional<int64_t> secs;
    const char* text;
  } cases[] = {{std::nullopt, ""},
               {46, " · last seen just now"},
               {89, " · last seen just now"},
               {90, " · last seen 1m ago"},
               {3599, " · last seen 59m ago"},
               {3600, " · last seen 1h ago"},
               {86399, " · last seen 23h ago"},
               {86400, " · last seen 1d ago"}};
  for (const auto& c : cases) EXPECT_EQ(pane::lastSeenSuffix(c.secs), QString::fromUtf8(c.text)) << c.text;
}

TEST(HostBanner, RulesInOrder) {
  English en;
  ChatSettings remote;
  remote.remoteHostVid = 42;
  remote.remoteHostName = QStringLiteral("Tower");
  ChatThread guest = thread({});
  guest.guestHostVid = 5;
  // Both flags are set on one thread so that the order of the rules shows.
  ChatThread removedAndDown = guest;
  removedAndDown.guestRemoved = true;
  removedAndDown.guestHostDown = true;
  ChatThread down = guest;
  down.guestHostDown = true;
  ChatThread gone = guest;
  gone.guestHostGone = true;
  // The two ages lie on either side of the limit: 45 seconds still count as online, 46 as offline.
  const auto online = device(42, "Tower", 45);
  const auto offline = device(42, "Tower", 46);
  const auto silent = device(42, "", std::nullopt);
  struct Case {
    const char* name;
    const ChatThread* thread;
    ChatSettings settings;
    // Three states: reached, not reached, and not yet known. An unknown mark must not raise a
    // banner by itself, as the row with the online host shows.
    std::optional<bool> reachable;
    int outbox;
    std::optional<RemoteDevice> host;
    pane::HostBanner::Kind kind;
    const char* title;
    const char* queued;
  };
  // The guest room's rules come first; a healthy guest room falls through to the remote host's.
  // Without a remote host nothing is shown, though messages wait and the mark says unreachable.
  // The title and the queue line are independent: an online host with two waiting messages has
  // only the second.
  const Case cases[] = {
      {"removed wins over down", &removedAndDown, remote, false, 2, offline, pane::HostBanner::notice,
       "You were removed from this room", ""},
      {"gone, empty host name",
       &gone,
       {},
       {},
       0,
       {},
       pane::HostBanner::notice,
       "\"the host\" no longer serves this room",
       ""},
      {"down", &down, {}, {}, 0, {}, pane::HostBanner::hostDown, "Cannot reach \"the host\"", ""},
      {"healthy guest room falls through",
       &guest,
       remote,
       {},
       0,
       offline,
       pane::HostBanner::aiHost,
       "AI host \"Tower\" is offline · last seen just now",
       ""},
      {"no remote host", nullptr, {}, false, 3, {}, pane::HostBanner::none, "", ""},
      {"online, unknown mark, empty outbox", nullptr, remote, {}, 0, online, pane::HostBanner::none, "", ""},
      {"online, queued only", nullptr, remote, true, 2, online, pane::HostBanner::aiHost, "",
       "Sending 2 queued message(s)…"},
      {"offline with queue",
       nullptr,
       remote,
       {},
       3,
       offline,
       pane::HostBanner::aiHost,
       "AI host \"Tower\" is offline · last seen just now",
       "3 message(s) queued — they'll send automatically on reconnect."},
      {"no sighting: offline without suffix, label from settings",
       nullptr,
       remote,
       {},
       0,
       silent,
       pane::HostBanner::aiHost,
       "AI host \"Tower (100.64.0.42)\" is offline",
       ""},
      {"not in the list: only unreachable",
       nullptr,
       remote,
       false,
       0,
       {},
       pane::HostBanner::aiHost,
       "Can't reach AI host \"Tower\"",
       ""},
  };
  for (const Case& c : cases) {
    pane::HostBannerIn in;
    in.thread = c.thread;
    in.settings = c.settings;
    in.reachable = c.reachable;
    in.outbox = c.outbox;
    in.hostDevice = c.host;
    // The label is worked out as the pane does it, from the settings and the device together. Only
    // the nameless device makes it show the settings' name with an address.
    in.hostLabel = pane::remoteHostLabel(c.settings, c.host);
    // A fixed time keeps the result from depending on when the test runs.
    in.nowMs = 1772460300000;
    const auto b = pane::hostBanner(in);
    EXPECT_EQ(b.kind, c.kind) << c.name;
    EXPECT_EQ(b.title, QString::fromUtf8(c.title)) << c.name;
    EXPECT_EQ(b.queued, QString::fromUtf8(c.queued)) << c.name;
  }
  // The hint follows the mode; a down guest room without a good answer has no time.
  ChatSettings borrowed = remote;
  borrowed.borrowedEngine = true;
  // No device is given and the mark is false, which is the case that carries a hint. Only its
  // beginning is compared, so the advice after it can be reworded.
  pane::HostBannerIn in;
  in.settings = borrowed;
  in.reachable = false;
  EXPECT_TRUE(pane::hostBanner(in).hint.startsWith(QStringLiteral("The host device is online but the shared AI")));
  in.settings = remote;
  EXPECT_TRUE(pane::hostBanner(in).hint.startsWith(QStringLiteral("The host device is online but the chat")));
  in = {};
  // The input was emptied just before, so the remote settings cannot reach this case and the
  // thread alone decides.
  in.thread = &down;
  EXPECT_TRUE(pane::hostBanner(in).body.startsWith(QStringLiteral("Only past messages")));
}

TEST(HostBanner, LabelsAndSinceText) {
  Zone zone("Europe/Berlin");
  ChatSettings s;
  // Without any host the label is empty and no placeholder is made up.
  EXPECT_EQ(pane::remoteHostLabel(s, {}), QString());
  s.remoteHostVid = 77;
  i18n::setCurrentLang(AppLang::ko);
  // With only an id known, both labels fall back to the word for a device and its number.
  EXPECT_EQ(pane::remoteHostLabel(s, {}), QStringLiteral("기기 #77"));
  EXPECT_EQ(pane::remoteHostRoomLabel(s), QStringLiteral("기기 #77"));
  s.remoteHost = QStringLiteral("fd2f:9c0a:71e4::4d");  // an IPv6 text is not shown
  EXPECT_EQ(pane::remoteHostLabel(s, {}), QStringLiteral("기기 #77"));
  {
    English en;
    EXPECT_EQ(pane::remoteHostLabel(s, {}), QStringLiteral("Device #77"));
  }
  s.remoteHostName = QStringLiteral("Tower");
  // The name replaces the numbered label, still without the IPv6 text. As soon as the address is
  // an IPv4 one it follows the name in brackets.
  EXPECT_EQ(pane::remoteHostLabel(s, {}), QStringLiteral("Tower"));
  s.remoteHost = QStringLiteral("100.64.0.9");
  EXPECT_EQ(pane::remoteHostLabel(s, {}), QStringLiteral("Tower (100.64.0.9)"));
  // 2026-03-02 10:05 and 23:59 local; the next day 00:01.
  const qint64 morning = QDateTime(QDate(2026, 3, 2), QTime(10, 5)).toMSecsSinceEpoch();
  // The calendar day decides, not the length of the gap: nearly 14 hours within one day show the
  // time alone, while two minutes across midnight add the date.
  const qint64 night = QDateTime(QDate(2026, 3, 2), QTime(23, 59)).toMSecsSinceEpoch();
  const qint64 next = QDateTime(QDate(2026, 3, 3), QTime(0, 1)).toMSecsSinceEpoch();
  EXPECT_EQ(pane::hostDownSinceText(0, next), QString());
  EXPECT_EQ(pane::hostDownSinceText(morning, night), QStringLiteral("10:05"));
  EXPECT_EQ(pane::hostDownSinceText(night, next), QStringLiteral("03/02 23:59"));
}

TEST(ModeBar, RoleLabelAndLivePill) {
  English en;
  ChatSettings local;
  // A separate settings object for each role, so no case inherits a flag from another; the
  // borrowed one is a client with one more flag.
  ChatSettings serving;
  serving.hostServing = true;
  serving.aiEngine = QStringLiteral("custom");
  ChatSettings client;
  client.remoteHostVid = 9;
  ChatSettings borrowed = client;
  borrowed.borrowedEngine = true;
  const struct {
    ChatSettings s;
    bool room;
    const char* engine;
    const char* icon;
    // The long and the short host name differ on purpose, so that each row shows which one was
    // used. A borrowed engine keeps its wording even in a room and does not name the engine, while
    // a plain client in a room uses the short name alone.
    const char* text;
  } cases[] = {
      {local, false, "", "computer", "This computer's AI · Claude Code (local)"},
      {serving, false, "", "server", "This computer is the AI host · Custom command (accepting devices)"},
      {borrowed, true, "Codex CLI", "cloud", "Shared AI: Tower (1) · your chats stay on this device"},
      {client, false, "Codex CLI", "cloud", "AI host: Tower (1) · Codex CLI"},
      {client, true, "", "cloud", "AI host: Tower"},
  };
  for (const auto& c : cases) {
    const auto l = pane::roleLabel(c.s, c.room, QStringLiteral("Tower (1)"), QStringLiteral("Tower"),
                                   QString::fromUtf8(c.engine));
    EXPECT_EQ(l.icon, QString::fromUtf8(c.icon)) << c.text;
    EXPECT_EQ(l.text, QString::fromUtf8(c.text));
  }
  ChatThread plain = thread({});
  ChatThread room = plain;
  room.isRoom = true;
  // A live id needs the switch on and a thread that is not a room. A missing thread is allowed and
  // gives no id, so callers need no check of their own.
  EXPECT_EQ(pane::liveChatId(&plain, true), QStringLiteral("t1"));
  EXPECT_EQ(pane::liveChatId(&plain, false), std::nullopt);
  EXPECT_EQ(pane::liveChatId(&room, true), std::nullopt);
  EXPECT_EQ(pane::liveChatId(nullptr, true), std::nullopt);
}

TEST(ModeBar, TurnControlsAndRegenerate) {
  using R = chat::ChatRole;
  ChatThread t = thread({R::user, R::assistant, R::user, R::assistant});
  // Every message gets a judgment and a model, so the older answer can be refused only for its
  // place in the thread.
  for (auto& m : t.messages) {
    m.judgment = QStringLiteral("간단질문");
    m.model = QStringLiteral("sonnet");
  }
  const ChatMessage& last = t.messages[3];
  const ChatMessage& older = t.messages[1];
  pane::ControlIn in{&t, false, false, kClaudeModelChoices};
  EXPECT_TRUE(pane::judgeControlAllowed(last, in));
  EXPECT_TRUE(pane::modelControlAllowed(last, in));
  EXPECT_FALSE(pane::judgeControlAllowed(older, in));
  EXPECT_FALSE(pane::modelControlAllowed(older, in));
  struct Case {
    const char* name;
    std::function<void(ChatMessage&, pane::ControlIn&)> change;
    bool judge, model;
  };
  // Each row changes one thing about a case that allows both controls. A running turn blocks the
  // judgment but leaves the model choice open, while a guest room or a spent answer blocks both.
  const Case cases[] = {
      {"re-class arrow", [](ChatMessage& m, pane::ControlIn&) { m.judgment = QStringLiteral("간단질문 → 작업"); },
       false, true},
      {"spent", [](ChatMessage& m, pane::ControlIn&) { m.superseded = true; }, false, false},
      {"busy", [](ChatMessage&, pane::ControlIn& c) { c.busy = true; }, false, true},
      {"guest room", [](ChatMessage&, pane::ControlIn& c) { c.guestRoom = true; }, false, false},
      {"no model list", [](ChatMessage&, pane::ControlIn& c) { c.choices = {}; }, true, false},
      {"no model", [](ChatMessage& m, pane::ControlIn&) { m.model.reset(); }, true, false},
  };
  for (const Case& c : cases) {
    // Each row works on a fresh copy, so a change cannot leak into the next. The input must point
    // at this same copy, because the message is judged as part of that thread.
    ChatThread copy = t;
    pane::ControlIn ci{&copy, false, false, kClaudeModelChoices};
    c.change(copy.messages[3], ci);
    EXPECT_EQ(pane::judgeControlAllowed(copy.messages[3], ci), c.judge) << c.name;
    EXPECT_EQ(pane::modelControlAllowed(copy.messages[3], ci), c.model) << c.name;
  }
  // Regenerate: the last message an answer, no turn, a guide thread only with a user message.
  EXPECT_TRUE(pane::regenerateShown(t, false));
  EXPECT_FALSE(pane::regenerateShown(t, true));
  EXPECT_FALSE(pane::regenerateShown(thread({R::assistant, R::user}), false));
  ChatThread guide = thread({R::assistant});
  guide.guide = true;
  EXPECT_FALSE(pane::regenerateShown(guide, false));
  // The question goes in front, so the answer stays last and the missing user message is the one
  // thing that has changed.
  guide.messages.insert(guide.messages.begin(), ChatMessage(R::user, QStringLiteral("q"), 1));
  EXPECT_TRUE(pane::regenerateShown(guide, false));
  // A greeting or room intro the app wrote is no answer to regenerate.
  for (const char* kind : {"room_intro", "chat_intro"}) {
    // There is a user message before the canned answer, so only its kind can be the reason for the
    // refusal.
    ChatThread canned = thread({R::user, R::assistant});
    canned.messages.back().kind = QString::fromLatin1(kind);
    EXPECT_FALSE(pane::regenerateShown(canned, false)) << kind;
  }
}

TEST(ModeBar, TypingModel) {
  English en;
  ChatThread t = thread({});
  // A thread without a choice has no model text, while the icon still shows that the choice is
  // automatic. Only a missing thread hides the icon.
  EXPECT_EQ(pane::typingModelText(&t), std::nullopt);
  EXPECT_FALSE(pane::typingModelIcon(nullptr, kClaudeModelChoices).shown);
  auto icon = pane::typingModelIcon(&t, kClaudeModelChoices);
  EXPECT_TRUE(icon.automatic);
  EXPECT_EQ(icon.glyph, QStringLiteral("AI"));
  EXPECT_EQ(icon.tooltip, QStringLiteral("Model: auto — tap to choose"));
  EXPECT_EQ(icon.glyphSize, 9.5);
  t.modelChoice = QStringLiteral("opus");
  // The expected label and glyph are taken from the model table, so a renamed model does not break
  // this test.
  EXPECT_EQ(pane::typingModelText(&t), modelLabelAny(QStringLiteral("opus")));
  icon = pane::typingModelIcon(&t, kClaudeModelChoices);
  EXPECT_EQ(icon.glyph, modelGlyphOf(kClaudeModelChoices, QStringLiteral("opus")));
  EXPECT_EQ(icon.tooltip, QStringLiteral("Model: %1 — tap to change").arg(modelLabelOf(kClaudeModelChoices, "opus")));
  i18n::setCurrentLang(AppLang::ja);  // tooltips exist in Korean and English only
  EXPECT_TRUE(pane::typingModelIcon(&t, kClaudeModelChoices).tooltip.startsWith(QStringLiteral("Model:")));
}

TEST(ChatPane, ItemMapping) {
  // 3 messages, 2 transfers and a running turn: 6 items.
  EXPECT_EQ(pane::paneItemCount(2, 3, true), 6);
  const struct {
    int a;
    pane::PaneItem::Kind kind;
    // The view counts from the newest: the transfers in reverse, then the running turn, then the
    // messages in reverse. Item 3 is therefore message 2, and the typing item has no index, shown
    // as -1.
    int index;
  } cases[] = {{0, pane::PaneItem::transfer, 1}, {1, pane::PaneItem::transfer, 0}, {2, pane::PaneItem::typing, -1},
               {3, pane::PaneItem::message, 2},  {4, pane::PaneItem::message, 1},  {5, pane::PaneItem::message, 0}};
  for (const auto& c : cases) {
    const auto it = pane::paneItemAt(c.a, 2, 3, true);
    EXPECT_EQ(it.kind, c.kind) << c.a;
    EXPECT_EQ(it.index, c.index) << c.a;
  }
  // Without transfers and a running turn the messages start at item 0, so nothing must be skipped.
  EXPECT_EQ(pane::paneItemAt(0, 0, 3, false).index, 2);
}

TEST(DateChip, ChipsAndLabels) {
  English en;
  Zone zone("Europe/Berlin");
  // The times are made in the local zone, so the guard above must already be in place.
  auto at = [](int y, int mo, int d, int h, int mi) {
    return static_cast<int64_t>(QDateTime(QDate(y, mo, d), QTime(h, mi)).toSecsSinceEpoch());
  };
  std::vector<ChatMessage> ms;
  for (int64_t ts : {at(2026, 3, 2, 9, 0), at(2026, 3, 2, 18, 0), int64_t(0), at(2026, 3, 4, 9, 0),
                     at(2026, 3, 4, 23, 59), at(2026, 3, 5, 0, 1)})
    ms.emplace_back(chat::ChatRole::user, QStringLiteral("x"), ts);
  // First message, same day, no time, after one without a time, same day again, just after midnight.
  const bool due[] = {true, false, false, false, false, true};
  const std::vector<bool> chips = pane::dateChipsDue(ms);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(chips[static_cast<size_t>(i)], due[i]) << i;
  const QDateTime now(QDate(2026, 3, 30), QTime(0, 1));  // the day after the spring change
  const struct {
    int64_t ts;
    const char* label;
  } labels[] = {
      {at(2026, 3, 30, 0, 0), "Today"},
      // Sunday 29 March has 23 hours: still yesterday.
      {at(2026, 3, 29, 23, 59), "Yesterday"},
      {at(2026, 3, 29, 0, 30), "Yesterday"},
      {at(2026, 3, 28, 12, 0), "3/28"},
      {at(2024, 3, 7, 12, 0), "2024-3-7"},
      {at(2026, 4, 2, 12, 0), "4/2"},  // the future shows the date
  };
  for (const auto& c : labels) EXPECT_EQ(pane::dateChipLabel(c.ts, now), QString::fromUtf8(c.label)) << c.label;
  const QDateTime newYear(QDate(2027, 1, 1), QTime(0, 1));
  // Yesterday is found across the turn of the year, before the years are compared. Two days
  // earlier the year differs and is shown, although only three days have passed.
  EXPECT_EQ(pane::dateChipLabel(at(2026, 12, 31, 23, 59), newYear), QStringLiteral("Yesterday"));
  EXPECT_EQ(pane::dateChipLabel(at(2026, 12, 29, 12, 0), newYear), QStringLiteral("2026-12-29"));
  i18n::setCurrentLang(AppLang::ko);
  EXPECT_EQ(pane::dateChipLabel(at(2024, 3, 7, 12, 0), now), QStringLiteral("2024년 3월 7일"));
}

TEST(TypingBubble, PhrasesAndSizes) {
  // The two lists differ in length, so an index that is valid for Korean can lie past the end of
  // the English one.
  EXPECT_EQ(pane::typingPhrases(false).size(), 8);
  EXPECT_EQ(pane::typingPhrases(true).size(), 100);
  EXPECT_EQ(pane::typingPhrases(true)[48], QStringLiteral("광속에서 한 발 더 내딛는 중"));
  // Seeded draws: never the same index, and every other index reachable.
  std::srand(7);
  int idx = 3;
  for (int i = 0; i < 200; ++i) {
    // The draw runs from 0 to 6, one fewer than the 8 phrases, because the current one is left out
    // of the choice.
    const int next = pane::nextPhraseIdx(idx, 8, std::rand() % 7);
    ASSERT_NE(next, idx);
    ASSERT_TRUE(next >= 0 && next < 8);
    idx = next;
  }
  // A single phrase leaves nothing else to choose, so the same index comes back. With two phrases
  // the only draw must give the other one.
  EXPECT_EQ(pane::nextPhraseIdx(0, 1, 0), 0);
  EXPECT_EQ(pane::nextPhraseIdx(0, 2, 0), 1);
  EXPECT_EQ(pane::nextPhraseIdx(1, 2, 0), 0);
  EXPECT_EQ(pane::nextPhraseIdx(7, 8, 6), 6);
  // A Korean index past the English list after a switch.
  EXPECT_EQ(pane::typingPhrase(63, false), QStringLiteral("Sipping coffee…"));
  EXPECT_EQ(pane::wavyWordSizes(5, 3), (std::vector<double>{10.5, 11, 14.5}));
}

TEST(FindBar, JumpEstimate) {
  // An empty list gives 0 and must not divide by its count.
  EXPECT_EQ(pane::hitJumpOffset(0, 0, 500), 0);
  EXPECT_EQ(pane::hitJumpOffset(100, 99, 5000), 0);    // the newest
  EXPECT_EQ(pane::hitJumpOffset(100, 0, 5000), 4950);  // the oldest
  EXPECT_EQ(pane::hitJumpOffset(100, 200, 5000), 0);   // clamped
  // The offset is the share of messages newer than the hit, times the length: of 4 messages 2 are
  // newer than index 1, so 2 / 4 of 800 is 400. The oldest of 100 gives 99 / 100 of 5000, which is
  // 4950.
  EXPECT_EQ(pane::hitJumpOffset(4, 1, 800), 400);
}

TEST(ChatBanners, EmptyStateApprovalsAndHelp) {
  English en;
  ChatThread t = thread({});
  // The empty state needs all of it at once: a thread, no messages, the flag off and a count of 0.
  // The lines below break one condition each.
  EXPECT_TRUE(pane::emptyStateShown(&t, false, 0));
  EXPECT_FALSE(pane::emptyStateShown(&t, true, 0));
  EXPECT_FALSE(pane::emptyStateShown(&t, false, 1));
  EXPECT_FALSE(pane::emptyStateShown(nullptr, false, 0));
  // The second approval has no id, so it could not be answered and is left out of the views.
  t.approvals = {json::parse(R"({"id":"a1","tool":"Bash","subject":"rm -rf /tmp/x","ruleTitle":"No deletes",)"
                             R"("detected":"rm -rf"})"),
                 json::parse(R"({"tool":"Bash"})")};
  const auto views = pane::approvalsOf(&t);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].title, QStringLiteral("Blocked by a rule — No deletes (rm -rf)"));
  EXPECT_EQ(views[0].detail, QStringLiteral("Bash: rm -rf /tmp/x"));
  i18n::setCurrentLang(AppLang::ja);
  // The sentence and its brackets follow the language, but the rule's title and the detected text
  // are the user's own and stay as they are.
  EXPECT_EQ(pane::approvalsOf(&t)[0].title, QStringLiteral("ルールによりブロック — No deletes（rm -rf）"));
  // The base address already ends in a slash, and the page name must not add a second one.
  EXPECT_EQ(pane::setupHelpUrl(QStringLiteral("http://127.0.0.1:8080/")),
            QStringLiteral("http://127.0.0.1:8080/ai-setup.html"));
}

TEST(ChatConfigDialog, TabsDevicesAndAccountHost) {
  const uint64_t self = 1;
  // The list holds one device for each reason to be left out: this device itself, a phone, one
  // shared without the AI host capability and one shared through a room. Devices 2, 3 and 5
  // remain. An element's index is its id less one.
  std::vector<RemoteDevice> devices = {device(1, "Me", 0),           device(2, "Desk", 10),
                                       device(3, "", 100),           device(4, "Phone", 1),
                                       device(5, "Shared", 5, true), device(6, "NoAi", 5, true),
                                       device(7, "Room", 5, true)};
  devices[3].osInfo = QStringLiteral("android 14");
  devices[5].sharedCapabilities = grant_caps::shareServer;
  devices[6].sharedOrigin = QStringLiteral("room");
  auto ids = [](const std::vector<RemoteDevice>& ds) {
    std::vector<uint64_t> out;
    for (const auto& d : ds) out.push_back(d.virtualId);
    return out;
  };
  EXPECT_EQ(ids(pane::otherDevices(devices, self)), (std::vector<uint64_t>{2, 3, 5}));
  // The tab for this device offers the same list as the one for the account's own devices; shared
  // devices appear under the public tab alone.
  EXPECT_EQ(ids(pane::tabDevices(pane::HostTab::myDevices, devices, self)), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(ids(pane::tabDevices(pane::HostTab::thisDevice, devices, self)), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(ids(pane::tabDevices(pane::HostTab::publicHost, devices, self)), (std::vector<uint64_t>{5}));
  ChatSettings s;
  // The tab follows the saved host: none means this device, an own device its tab, and a shared
  // one the public tab.
  EXPECT_EQ(pane::initialTab(s, devices), pane::HostTab::thisDevice);
  s.remoteHostVid = 2;
  EXPECT_EQ(pane::initialTab(s, devices), pane::HostTab::myDevices);
  s.remoteHostVid = 5;
  EXPECT_EQ(pane::initialTab(s, devices), pane::HostTab::publicHost);
  s.remoteHostVid = 99;  // missing from the list
  EXPECT_EQ(pane::initialTab(s, devices), pane::HostTab::myDevices);
  // The account's AI host and its label.
  EXPECT_EQ(pane::accountAiHostVid(std::nullopt, {}), std::nullopt);
  // Three answers are kept apart: absent when this device is not known, 0 when no device is marked
  // as the host, and otherwise the id of the marked one.
  EXPECT_EQ(pane::accountAiHostVid(devices[0], devices), 0u);
  devices[2].aiHost = true;
  EXPECT_EQ(pane::accountAiHostVid(devices[0], devices), 3u);
  // A listed device without a name is labelled "device-3" in any language, while an id missing
  // from the list uses the translated word with "#44". An id of 0 has no label.
  EXPECT_EQ(pane::accountAiHostLabel(3, self, devices), QStringLiteral("device-3"));
  i18n::setCurrentLang(AppLang::ko);
  EXPECT_EQ(pane::accountAiHostLabel(1, self, devices), QStringLiteral("이 기기"));
  EXPECT_EQ(pane::accountAiHostLabel(44, self, devices), QStringLiteral("기기 #44"));
  {
    English en;
    EXPECT_EQ(pane::accountAiHostLabel(1, self, devices), QStringLiteral("This device"));
    EXPECT_EQ(pane::accountAiHostLabel(44, self, devices), QStringLiteral("Device #44"));
  }
  i18n::setCurrentLang(AppLang::ja);
  EXPECT_EQ(pane::accountAiHostLabel(1, self, devices), QStringLiteral("この機器"));
  i18n::setCurrentLang(AppLang::ko);
  EXPECT_EQ(pane::accountAiHostLabel(0, self, devices), std::nullopt);
  // An address of all zeros counts as unset, and one made from the device's id is shown in its
  // place.
  devices[1].ipv4 = QStringLiteral("0.0.0.0");
  EXPECT_EQ(pane::deviceRowAddress(devices[1]), QStringLiteral("100.64.0.2"));
  EXPECT_TRUE(pane::noLiveAudit(QStringLiteral("custom")));
  EXPECT_FALSE(pane::noLiveAudit(QStringLiteral("claude")));
  EXPECT_EQ(pane::offeredEngines().size(), 4u);
  // The waiting part is added only when something waits, so a full host with an empty queue shows
  // no zero.
  EXPECT_EQ(pane::hostLoadLine(1, 3, 0), QStringLiteral("동시 실행 1/3"));
  EXPECT_EQ(pane::hostLoadLine(3, 3, 2), QStringLiteral("동시 실행 3/3 · 대기 2"));
}

TEST(TransferCard, BytesRatesAndLines) {
  const struct {
    double bytes;
    const char* text;
  } bytes[] = {{0, "0 B"},         {1023, "1023 B"},         {1024, "1.0 KB"},    {102399, "100.0 KB"},
               {102400, "100 KB"}, {99.9 * 1024, "99.9 KB"}, {1048576, "1.0 MB"}, {1099511627776.0 * 2048, "2048 TB"}};
  for (const auto& c : bytes) EXPECT_EQ(pane::formatGateBytes(c.bytes), QString::fromUtf8(c.text)) << c.text;
  // A rate of 0 gives an empty text, so the status line can leave the part out.
  EXPECT_EQ(pane::formatTransferRate(0), QString());
  EXPECT_EQ(pane::formatTransferEta(59), QStringLiteral("약 59초"));
  // Minutes are rounded, so 90 seconds become 2 minutes; hours keep one decimal, so 5400 seconds
  // are 1.5 hours.
  EXPECT_EQ(pane::formatTransferEta(90), QStringLiteral("약 2분"));
  EXPECT_EQ(pane::formatTransferEta(5400), QStringLiteral("약 1.5시간"));
  struct Case {
    pane::TransferIn in;
    const char* title;
    const char* status;
    // A fraction of -1 stands for an unknown size, which is not the same as 0, a known size of
    // which nothing has been sent.
    double fraction;
  };
  // A failure shows its message without the "Exception: " prefix and the outer spaces. If nothing
  // is left, the status says how far the transfer came, and without a known size only that it
  // stopped. The file's place is shown only when there are several.
  const Case cases[] = {
      // 1 MiB left at 512 KiB/s: two seconds.
      {{"a.zip", true, 2, 3, 3 * 1048576, 2 * 1048576, "running", "", 524288},
       "a.zip  (3개 중 2번째)",
       "2.0 MB / 3.0 MB · 67% · 512 KB/s · 남은 시간 약 2초",
       2.0 / 3},
      {{"b.bin", false, 1, 1, 0, 4096, "running", "", 0}, "b.bin", "4.0 KB 전송됨", -1},
      {{"c.pdf", true, 1, 1, 2048, 0, "waitingApproval", "", 0}, "c.pdf", "2.0 KB · 호스트 승인 대기 중", 0},
      {{"d.pdf", true, 1, 1, 2048, 512, "failed", "Exception: 호스트에 올리지 못했습니다 ", 0},
       "d.pdf",
       "호스트에 올리지 못했습니다",
       0.25},
      {{"e.pdf", true, 1, 1, 2048, 512, "failed", "Exception: ", 0}, "e.pdf", "512 B / 2.0 KB 에서 멈춤", 0.25},
      {{"f.pdf", true, 1, 1, 0, 0, "failed", "", 0}, "f.pdf", "전송이 멈췄습니다", -1},
  };
  for (const Case& c : cases) {
    const auto v = pane::transferView(c.in);
    EXPECT_EQ(v.title, QString::fromUtf8(c.title));
    EXPECT_EQ(v.status, QString::fromUtf8(c.status)) << c.title;
    EXPECT_DOUBLE_EQ(v.fraction, c.fraction) << c.title;
  }
  // The two views are picked by their place in the table, so a row added before them would shift
  // these indexes.
  EXPECT_EQ(pane::transferView(cases[3].in).ink, bubble::Ink::danger);
  EXPECT_EQ(pane::transferView(cases[2].in).ink, bubble::Ink::textSecondary);
}

TEST(AttachmentView, ResolvesOnlyTrustedLocalCopies) {
  QTemporaryDir tmp;
  const QString root = tmp.path();
  for (const char* d : {"store", "share", "elsewhere"}) QDir(root).mkpath(QString::fromLatin1(d));
  // Creates an empty file and returns its full path; only the paths matter here, not the contents.
  auto touch = [&](const QString& rel) {
    QFile f(root + QLatin1Char('/') + rel);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    return f.fileName();
  };
  const QString stored = touch(QStringLiteral("store/a.pdf"));
  const QString foreign = touch(QStringLiteral("elsewhere/secret.txt"));
  touch(QStringLiteral("share/doc.txt"));
  // The link lies inside the store but leads to the file outside it, so a comparison of path
  // beginnings alone would accept it.
  QFile::link(foreign, root + QStringLiteral("/store/link.txt"));
  const QString linked = root + QStringLiteral("/store/link.txt");

  ShareFolder share;
  share.path = root + QStringLiteral("/share");
  const std::vector<ShareFolder> shares{share};
  // The share lookup captures the list by reference, so the environment must not outlive this
  // test. Only the store is a trusted root; the shared folder is reached through its own lookup
  // with this device's id, 7.
  const auto envFor = [&](bool own) {
    attach::ResolveEnv env;
    env.ownMessage = own;
    env.trustedRoots = {root + QStringLiteral("/store")};
    env.shareLocal = [&](const chat::ShareRef& r) { return chat::localPathForShareRef(shares, 7, r); };
    env.cached = [](const QString& a) -> std::optional<QString> {
      // This path is never created on disk, so the row that uses it shows that the lookup's answer
      // is taken as it is.
      if (a == QLatin1String("/host/cached.txt")) return QStringLiteral("/cache/cached.txt");
      return std::nullopt;
    };
    return env;
  };
  struct Case {
    QString attachment;
    bool own;
    std::optional<QString> want;
  };
  const QString ref = QStringLiteral("vezivodu://7/share/");
  // The message's owner decides first: the same outside path is accepted for an own message and
  // not for another's. For references the path is judged after decoding, so "%2E%2E" counts as
  // ".." and an encoded leading slash as an absolute path. Both must give nothing, as must a drive
  // letter.
  const Case cases[] = {
      {foreign, true, foreign},        // own message: its own path
      {foreign, false, std::nullopt},  // another device naming a file here
      {stored, false, stored},         // inside the chat store
      {linked, false, std::nullopt},   // a link out of the store
      {ref + QStringLiteral("doc.txt"), false, root + QStringLiteral("/share/doc.txt")},
      {ref + QStringLiteral("../elsewhere/secret.txt"), false, std::nullopt},
      {ref + QStringLiteral("%2E%2E/elsewhere/secret.txt"), false, std::nullopt},
      {ref + QStringLiteral("%2F") + foreign.mid(1).replace(QLatin1Char('/'), QStringLiteral("%2F")), false,
       std::nullopt},
      {ref + QStringLiteral("C:/doc.txt"), false, std::nullopt},
      {QStringLiteral("vezivodu://8/share/doc.txt"), false, std::nullopt},  // another device's share
      {QStringLiteral("/host/cached.txt"), false, QStringLiteral("/cache/cached.txt")},
      {QStringLiteral("/host/missing.txt"), false, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(attach::resolveLocal(c.attachment, envFor(c.own)), c.want) << c.attachment.toStdString();

  // A reference built without parsing climbs out neither.
  for (const char* p : {"../elsewhere/secret.txt", "/elsewhere/secret.txt", "C:/doc.txt", "a//b"})
    EXPECT_EQ(chat::localPathForShareRef(shares, 7, chat::ShareRef{7, QStringLiteral("share"), QString::fromLatin1(p)}),
              std::nullopt)
        << p;
}

TEST(AttachmentView, NamesTapsAndFetchEnds) {
  EXPECT_EQ(attach::attachmentName(QStringLiteral("C:\\Users\\me\\IMG.PNG")), QStringLiteral("IMG.PNG"));
  // A reference's name is decoded, so "%20" becomes a space, while a plain path only loses its
  // folders.
  EXPECT_EQ(attach::attachmentName(QStringLiteral("vezivodu://7/share/a/b%20c.txt")), QStringLiteral("b c.txt"));
  EXPECT_TRUE(attach::isImageName(QStringLiteral("IMG.PNG")));
  EXPECT_FALSE(attach::isImageName(QStringLiteral("report.pdf")));

  using attach::TapStep;
  struct Tap {
    bool downloading;
    const char* attachment;
    bool remoteClient, guestRoom, hostDown;
    TapStep want;
  };
  // A plain path is fetched only by a remote client or in a guest room, since on the hosting
  // device there is nowhere to fetch it from. A reference to a share can be fetched in any mode. A
  // running download stops the tap, and a guest room whose host is down says so instead of trying.
  const Tap taps[] = {
      {false, "/here/missing.pdf", false, false, false, TapStep::nothing},    // on the hosting device
      {true, "vezivodu://7/s/a.pdf", false, false, false, TapStep::nothing},  // a second tap
      {false, "vezivodu://7/s/a.pdf", false, false, false, TapStep::fetch},
      {false, "/host/a.pdf", true, false, false, TapStep::fetch},
      {false, "/host/a.pdf", false, true, true, TapStep::hostDown},
      {false, "/host/a.pdf", false, true, false, TapStep::fetch},
  };
  for (const Tap& t : taps)
    EXPECT_EQ(attach::tapStep(t.downloading, QString::fromLatin1(t.attachment), t.remoteClient, t.guestRoom,
                              t.hostDown),
              t.want)
        << t.attachment;

  using attach::FetchEnd;
  const QString pdf = QStringLiteral("/host/report.pdf");
  struct End {
    bool onScreen;
    QString shown;
    std::optional<QString> result;
    FetchEnd want;
  };
  // The outcome depends on what is shown when the fetch ends: if the bubble has left the screen or
  // now shows another attachment, the result is dropped. An absent and an empty result both return
  // to idle. A picture is told by its name, whatever the case of the ending.
  const End ends[] = {
      {true, pdf, QStringLiteral("/cache/report.pdf"), FetchEnd::link},  // never launched at once
      {true, QStringLiteral("/host/p.JPG"), QStringLiteral("/cache/p.JPG"), FetchEnd::picture},
      {true, pdf, std::nullopt, FetchEnd::idle},
      {true, pdf, QString(), FetchEnd::idle},
      {true, QStringLiteral("/host/other.pdf"), QStringLiteral("/cache/report.pdf"), FetchEnd::dropped},
      {false, pdf, QStringLiteral("/cache/report.pdf"), FetchEnd::dropped},
  };
  for (const End& e : ends) {
    // The picture row must fetch what it shows. The other rows all fetch the report, so the row
    // that shows another file is the one where the two differ.
    const QString fetched = e.want == FetchEnd::picture ? e.shown : pdf;
    EXPECT_EQ(attach::fetchEnd(e.onScreen, fetched, e.shown, e.result), e.want) << e.shown.toStdString();
  }
}
