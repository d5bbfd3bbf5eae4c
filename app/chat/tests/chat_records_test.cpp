// Chat records: the exact store and wire JSON, the reader's rules, the wire marker, read counts.
#include <gtest/gtest.h>

#include "app/chat/store/chat_records.h"
#include "app/chat/store/thread_titles.h"
#include "app/core/i18n.h"

namespace torvane::app::chat {
namespace {

// A room with its optional fields set away from their defaults, so that their keys appear in the
// golden texts. A field added to the records needs a value here and a place in those texts.
ChatThread fullRoom() {
  ChatMessage m(ChatRole::user, QStringLiteral("hello"), 1718000001);
  m.attachments = {QStringLiteral("/rooms/a/doc.txt")};
  m.actions = {AiAction{QStringLiteral("Read"), QStringLiteral("doc.txt")}};
  m.clientMsgId = QStringLiteral("1718000000001_00ff");
  m.highlights = {QStringLiteral("hel")};
  m.sender = QStringLiteral("kim@example.com");
  m.botLabel = QStringLiteral("Kim AI");
  m.botBadge = QStringLiteral("PC");
  // The third value is written as "b":true; for a quote where it is false the key is left out, as
  // the wire marker test shows.
  m.quotes = {ChatQuote{QStringLiteral("AI"), QStringLiteral("quoted"), true}};
  m.kind = QStringLiteral("ai_query");
  m.queryId = QStringLiteral("1718000000002_0001");
  m.wantsAi = true;
  // The largest unsigned 32-bit value, which a signed 32-bit integer could not hold; the same goes
  // for hostVid below.
  m.originVid = 4294967295LL;
  m.replyTo = QStringLiteral("1718000000003_0002");
  m.targets = {QStringLiteral("b:7")};
  m.partial = true;
  m.marks = json{{"canon", 1}};
  m.guideAction = QStringLiteral("name");
  m.guideActionLabel = QStringLiteral("Name it");
  m.model = QStringLiteral("opus");
  m.modelFrom = QStringLiteral("sonnet");
  m.modelWhy = QStringLiteral("hard");
  m.modelRedo = QStringLiteral("opus");
  m.superseded = true;
  m.modelSuggested = true;
  m.judgment = QStringLiteral("task");
  ChatThread t(QStringLiteral("1718000000000_0a3f"), QStringLiteral("Room"), 1718000009, {m});
  t.humanAt = 1718000001;
  // This is 2^53 + 1, which a double would round to 9007199254740992.
  t.seq = 9007199254740993LL;  // above 2^53: must not pass through a double
  t.isRoom = true;
  t.hostVid = 3000000000LL;
  t.hostName = QStringLiteral("desk");
  t.shareName = QStringLiteral("Room-share");
  t.owner = QStringLiteral("kim@example.com");
  // False is the value that has to be written, because a record without the key is read as
  // onboarded.
  t.onboarded = false;
  t.parentId = QStringLiteral("1717000000000_0001");
  t.guide = true;
  t.folder = QStringLiteral("/rooms/Room");
  t.dirLang = QStringLiteral("en");
  t.folderPinned = t.folderPending = t.folderRenamePending = true;
  t.members = {QStringLiteral("kim@example.com"), QStringLiteral("lee@example.com")};
  t.guestRemoved = true;
  t.guestRemovedAt = 1718000005;
  t.guestHostOk = 1718000006;
  t.memberAccounts = {{QStringLiteral("lee@example.com"), 42}};
  t.modelChoice = QStringLiteral("opus");
  t.autoModel = QStringLiteral("haiku");
  t.bots = {RoomBot{7, QStringLiteral("kim@example.com"), QStringLiteral("desk"), QStringLiteral("mine")}};
  // Approvals belong to the wire form only; the stored form leaves them out.
  t.approvals = {json{{"id", "a1"}}};
  return t;
}

// Compared as text, so the order of the keys counts as well as their names and values.
const char* kMessageGolden =
    R"({"role":"user","text":"hello","ts":1718000001,"attachments":["/rooms/a/doc.txt"],)"
    R"("actions":[{"tool":"Read","detail":"doc.txt"}],"cid":"1718000000001_00ff","hl":["hel"],)"
    R"("sender":"kim@example.com","bot":"Kim AI","badge":"PC","q":[{"s":"AI","x":"quoted","b":true}],)"
    R"("kind":"ai_query","qid":"1718000000002_0001","wai":true,"ovid":4294967295,)"
    R"("rto":"1718000000003_0002","tg":["b:7"],"prt":true,"mk":{"canon":1},"ga":"name","gal":"Name it",)"
    R"("mdl":"opus","mdf":"sonnet","mdw":"hard","mdr":"opus","mds":true,"mdt":true,"jdg":"task"})";

TEST(ChatRecords, GoldenStoreAndWireForms) {
  const ChatThread t = fullRoom();
  const std::string msg = kMessageGolden;
  // The part that both forms share, up to and including the members. They differ only in what
  // follows.
  const std::string head = R"({"id":"1718000000000_0a3f","title":"Room","updatedAt":1718000009,"humanAt":1718000001,)"
                           R"("seq":9007199254740993,"messages":[)" +
                           msg +
                           R"(],"room":true,"hostVid":3000000000,)"
                           R"("hostName":"desk","shareName":"Room-share","owner":"kim@example.com","onboarded":false,)"
                           R"("parent":"1717000000000_0001","guide":true,"folder":"/rooms/Room","dirLang":"en",)"
                           R"("folderPinned":true,"folderPending":true,"folderRenamePending":true,)"
                           R"("members":["kim@example.com","lee@example.com"],)";
  // The stored form goes on with the guest state and the member accounts, which the wire form does
  // not carry.
  const std::string store = head + R"("guestRemoved":true,"guestRemovedAt":1718000005,"guestHostOk":1718000006,)"
                                   R"("memberAccounts":{"lee@example.com":42},"mdm":"opus","mda":"haiku",)"
                                   R"("bots":[{"vid":7,"owner":"kim@example.com","device":"desk","ai":"mine"}]})";
  // The wire form skips those and ends with the approvals, which the stored form does not have.
  const std::string wire =
      head + R"("mdm":"opus","mda":"haiku","bots":[{"vid":7,"owner":"kim@example.com","device":"desk","ai":"mine"}],)"
             R"("approvals":[{"id":"a1"}]})";
  EXPECT_EQ(t.toJson().dump(), store);
  // The argument true selects the wire form; without it the stored form is made.
  EXPECT_EQ(t.toJson(true).dump(), wire);
  // Read back and written again: the same text, big numbers exact.
  EXPECT_EQ(ChatThread::fromJson(json::parse(store)).toJson().dump(), store);
  // Reading takes no such argument: one reader accepts both forms, and approvals survive the round
  // trip.
  EXPECT_EQ(ChatThread::fromJson(json::parse(wire)).toJson(true).dump(), wire);
  // Defaults are never written.
  ChatThread plain(QStringLiteral("1_0000"), QStringLiteral("새 대화"), 5, {ChatMessage(ChatRole::assistant, "", 0)});
  // updatedAt, seq, text and ts are written even when zero or empty, while the other fields, such
  // as humanAt, appear only when set.
  EXPECT_EQ(
      plain.toJson().dump(),
      R"({"id":"1_0000","title":"새 대화","updatedAt":5,"seq":0,"messages":[{"role":"assistant","text":"","ts":0}]})");
}

// One record for the reader, with the check to run on the thread it yields.
struct ReaderCase {
  const char* name;
  const char* thread;  // JSON of a thread
  std::function<void(const ChatThread&)> check;
};

TEST(ChatRecords, ReaderEdgeCases) {
  const std::vector<ReaderCase> cases = {
      {"no title, no onboarded", R"({"id":"1_0000","room":true})",
       [](const ChatThread& t) {
         // A missing title becomes the default one, in Korean whatever the UI language;
         // translation happens only when a title is shown.
         EXPECT_EQ(t.title, QStringLiteral("새 대화"));
         EXPECT_TRUE(t.onboarded);
         EXPECT_EQ(t.dirLang, QString());
       }},
      {"dirLang trimmed en", R"({"id":"1_0000","room":true,"dirLang":" en "})",
       [](const ChatThread& t) { EXPECT_EQ(t.dirLang, QStringLiteral("en")); }},
      {"dirLang ko dropped", R"({"id":"1_0000","room":true,"dirLang":"ko"})",
       [](const ChatThread& t) { EXPECT_EQ(t.dirLang, QString()); }},
      {"mdm trimmed", R"({"id":"1_0000","mdm":" opus ","mda":"auto"})",
       [](const ChatThread& t) {
         // The choice is trimmed before it is matched. "auto" is a valid choice but not a model,
         // so as the automatically picked model it falls back to sonnet.
         EXPECT_EQ(t.modelChoice, QStringLiteral("opus"));
         EXPECT_EQ(t.autoModel, QStringLiteral("sonnet"));
       }},
      {"mdm unknown", R"({"id":"1_0000","mdm":"gpt-9"})",
       [](const ChatThread& t) { EXPECT_EQ(t.modelChoice, QStringLiteral("auto")); }},
      {"member accounts keys", R"({"id":"1_0000","memberAccounts":{" Kim@Example.COM ":5,"":3,"lee@x.io":null}})",
       [](const ChatThread& t) {
         // Keys are trimmed and put in lower case, an entry with an empty key is dropped, and a
         // null account reads as 0.
         EXPECT_EQ(t.memberAccounts, (std::map<QString, int64_t>{{"kim@example.com", 5}, {"lee@x.io", 0}}));
       }},
      {"unknown role", R"({"id":"1_0000","messages":[{"role":"robot","text":"x"}]})",
       [](const ChatThread& t) { EXPECT_EQ(t.messages.at(0).role, ChatRole::assistant); }},
      {"num truncated, int exact", R"({"id":"1_0000","humanAt":12.9,"hostVid":18446744073709551,"seq":3})",
       [](const ChatThread& t) {
         // A fraction is cut off and not rounded, so 12.9 gives 12. The whole number must stay
         // exact: as a double it would become 18446744073709552.
         EXPECT_EQ(t.humanAt, 12);
         EXPECT_EQ(t.hostVid, 18446744073709551LL);
       }},
      {"targets as text", R"({"id":"1_0000","messages":[{"tg":["a",7,true]}]})",
       [](const ChatThread& t) {
         // Entries that are not strings are turned into their text instead of being dropped or
         // refused.
         EXPECT_EQ(t.messages.at(0).targets, (QStringList{"a", "7", "true"}));
       }},
      {"nulls are defaults", R"({"id":"1_0000","title":null,"messages":null,"members":null})",
       [](const ChatThread& t) {
         // An explicit null is treated like a missing key and is no type error.
         EXPECT_EQ(t.title, QStringLiteral("새 대화"));
         EXPECT_TRUE(t.messages.empty());
       }},
      {"bot source defaults to borrow", R"({"id":"1_0000","bots":[{"vid":7}]})",
       [](const ChatThread& t) { EXPECT_EQ(t.bots.at(0).ai, QStringLiteral("borrow")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(ChatThread::fromJson(json::parse(c.thread)));
  }
  // Wrong types make the record unreadable.
  for (const char* badThread :
       {R"({"title":"no id"})", R"({"id":5})", R"({"id":"1_0000","seq":1.5})", R"({"id":"1_0000","messages":{}})",
        R"({"id":"1_0000","room":"yes"})", R"({"id":"1_0000","messages":[{"ts":"now"}]})", R"([1])"}) {
    SCOPED_TRACE(badThread);
    // Such a record is refused as a whole instead of being read in part. A fractional seq is an
    // error here, while a fractional humanAt above is merely cut off.
    EXPECT_THROW(ChatThread::fromJson(json::parse(badThread)), RecordError);
  }
  // An x of 2 reads as not bg, while 1.7 reads as bg, just as 1 would after the fraction is cut
  // off.
  EXPECT_FALSE(AiLiveMark::fromJson(json::parse(R"({"e":" A@B.c ","x":2})")).bg);
  EXPECT_TRUE(AiLiveMark::fromJson(json::parse(R"({"x":1.7})")).bg);
  // The key joins the trimmed, lower-case email with v and g, so the same person written
  // differently gives the same key.
  EXPECT_EQ(AiLiveMark::fromJson(json::parse(R"({"e":" A@B.c ","v":9,"g":"t"})")).markKey(),
            QStringLiteral("a@b.c|9|t"));
}

TEST(ChatRecords, WireMarker) {
  EXPECT_EQ(kWireMarker.size(), 6);
  // Text without quotes that does ask for the AI is sent bare, with no marker and no JSON.
  EXPECT_EQ(encodeWire("hi", {}, true), QStringLiteral("hi"));
  // The ai key is written only when false, so its absence means that the AI is wanted.
  EXPECT_EQ(encodeWire("hi", {}, false), kWireMarker + R"({"t":"hi","ai":false})");
  const std::vector<ChatQuote> q = {ChatQuote{"Kim", "line", false}};
  const QString both = encodeWire("hi", q, true);
  EXPECT_EQ(both, kWireMarker + R"({"t":"hi","q":[{"s":"Kim","x":"line"}]})");
  const WireText back = decodeWire(both);
  EXPECT_EQ(back.text, QStringLiteral("hi"));
  EXPECT_EQ(back.quotes, q);
  EXPECT_TRUE(back.wantsAi);
  EXPECT_FALSE(decodeWire(encodeWire("x", {}, false)).wantsAi);
  // A marker followed by something that does not parse is taken as ordinary text. It is kept
  // whole, marker included, so nothing the sender typed is lost.
  const QString broken = kWireMarker + "not json";
  EXPECT_EQ(decodeWire(broken).text, broken);
  EXPECT_TRUE(decodeWire(broken).wantsAi);
  EXPECT_EQ(decodeWire("plain").text, QStringLiteral("plain"));
}

TEST(ChatRecords, ReadCounting) {
  // The system message is not counted, which leaves 2 visible, and a thread built with messages
  // starts with them seen.
  ChatThread t("1_0000", "t", 0,
               {ChatMessage(ChatRole::user, "a", 0), ChatMessage(ChatRole::system, "s", 0),
                ChatMessage(ChatRole::assistant, "b", 0)});
  EXPECT_EQ(t.visibleCount(), 2);
  EXPECT_EQ(t.seenCount, 2);
  t.seenCount = 0;
  // A read mark beyond the 2 visible messages is capped: unread is 0 and not negative, and
  // readCount is 2 and not 5.
  t.readMark = 5;
  EXPECT_EQ(t.unreadCount(), 0);
  EXPECT_EQ(t.readCount(), 2);
  t.readMark = 1;
  EXPECT_EQ(t.unreadCount(), 1);
  t.msgs = 10;  // the host knows more than is loaded
  // The host's count replaces the loaded one: 10 messages less a mark of 1 leaves 9 unread.
  EXPECT_EQ(t.unreadCount(), 9);
  EXPECT_EQ(t.markRead(), 10);
  // While msgs is set, lastRole decides, even though the last loaded message is from the
  // assistant.
  t.lastRole = "user";
  EXPECT_FALSE(t.lastVisibleIsAssistant());
  // A negative msgs means that no host count is known, so the loaded messages decide again and
  // lastRole is ignored.
  t.msgs = -1;
  EXPECT_TRUE(t.lastVisibleIsAssistant());

  ReadState s;
  EXPECT_TRUE(s.advance(3, std::nullopt, 100));
  // A mark only moves forward: the same count or a lower one returns false and leaves the time at
  // 100.
  EXPECT_FALSE(s.advance(3, std::nullopt, 200));
  // An empty name does not get a mark of its own; if it did, 2 would have beaten its starting 0.
  EXPECT_FALSE(s.advance(2, QString(), 200));
  EXPECT_EQ(s.ts, 100);
  // A named reader has a separate mark, so kim's 4 leaves the unnamed mark at 3 and an unknown
  // reader at 0. The time is shared and moves to 300.
  EXPECT_TRUE(s.advance(4, QStringLiteral("kim@x.io"), 300));
  EXPECT_EQ(s.readFor(QStringLiteral("kim@x.io")), 4);
  EXPECT_EQ(s.readFor(QStringLiteral("lee@x.io")), 0);
  EXPECT_EQ(s.readFor(std::nullopt), 3);
  EXPECT_EQ(s.toJson().dump(), R"({"n":3,"ts":300,"by":{"kim@x.io":4}})");
}

TEST(ChatRecords, Ids) {
  const QString id = newId();
  // An id is a run of digits, an underscore and four lower-case hex digits.
  EXPECT_TRUE(isNewIdForm(id)) << id.toStdString();
  // Ids end up in file names, so path parts and suffixes must be refused. The line breaks matter
  // too: a pattern that ends in $ can match just before a final newline.
  for (const char* bad : {"", "../x", "1718000000000_0A3F", "1718000000000_0a3", "abc_0a3f", "1_0a3f/..", "1_0a3f.json",
                          "1718000000000_0a3f\n", "\n1718000000000_0a3f"}) {
    EXPECT_FALSE(isNewIdForm(bad)) << bad;
  }
}

}  // namespace
}  // namespace torvane::app::chat

namespace {

// A stored default title reads in the UI language; the stored text itself stays as it is.
TEST(ThreadTitles, DefaultTitlesAreShownInTheReadersLanguage) {
  struct Case {
    torvane::app::AppLang lang;
    const char* stored;
    const char* shown;
  };
  using torvane::app::AppLang;
  // Only a whole default title is translated, after trimming. "새 대화 2" is a title in its own right
  // and stays as stored, and "새 펠수네방" is a second stored form of the default project title.
  const Case cases[] = {
      {AppLang::ko, "새 대화", "새 대화"},         {AppLang::en, "새 대화", "New chat"},
      {AppLang::ja, "새 대화", "新しいチャット"},  {AppLang::zhHans, "새 대화", "新对话"},
      {AppLang::zhHant, "새 대화", "新對話"},      {AppLang::en, " 새 대화 ", "New chat"},
      {AppLang::en, "새 프로젝트", "New project"}, {AppLang::ja, "새 펠수네방", "新しいプロジェクト"},
      {AppLang::ko, "새 프로젝트", "새 프로젝트"}, {AppLang::en, "새 대화 2", "새 대화 2"},
      {AppLang::en, "Budget", "Budget"},
  };
  for (const Case& c : cases) {
    // The language is a global setting, so it has to be set before each title is looked up.
    torvane::app::i18n::setCurrentLang(c.lang);
    EXPECT_EQ(torvane::app::chat::shownTitle(QString::fromUtf8(c.stored)), QString::fromUtf8(c.shown)) << c.stored;
  }
  // Leaves a fixed language behind for later tests, whichever row of the table comes last.
  torvane::app::i18n::setCurrentLang(AppLang::en);
}

}  // namespace
