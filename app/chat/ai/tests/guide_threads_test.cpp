// Guide chats: the document format, the shipped guides, first-run seeding and the threads and
// rooms made for a chat client.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "app/chat/guide_actions.h"
#include "app/chat/ai/guide_threads.h"
#include "app/chat/ai/tests/support/ai_test_util.h"
#include "app/core/i18n.h"
#include "app/tests/support/app_test_support.h"

namespace torvane::app::chat {
namespace {

using testing::AiFixture;
using testing::readText;
using testing::writeText;
using torvane::testing::runTask;

// Follows a guide from its text to a stored chat: parseGuide is checked on small documents,
// loadGuideDocs on whole asset folders, and seeding, re-seeding and language changes on the
// threads they leave in a store. SeedFixture links these steps, since the guides it writes are the
// ones the seeding loads. The seeding tests share one on-disk result, the flag file, and one
// in-memory result, the first-launch mark that reads true once. The last two tests cover rooms.
// Language numbers index the guide texts: 0 is Korean, 1 English, 2 Chinese and 4 Japanese. The
// constant is the line that parseGuide adds as the last message for language 0.
const QString kKoClose = QStringLiteral("여기에 바로 질문하셔도 됩니다 — 입력하면 그대로 AI 대화로 이어집니다.");

TEST(GuideThreads, TheDocumentFormat) {
  // One document and what parseGuide should make of it. When parsed is false the loop stops after
  // that check, so the remaining columns of such a row are not compared.
  struct Case {
    const char* name;
    const char* text;
    bool parsed;
    const char* title;
    QStringList messages;  // without the closing line
    const char* action;    // "" for none
    const char* label;
  };
  // Comments are cut before lines are read: in the row with "a<!-- x\ny -->b" the cut takes the
  // line break along, so a and b join to "ab", and the unclosed comment at the end runs to the end
  // of the text. A scope line holds until the next one, which is why "phone" is hidden and "all"
  // is shown after the common scope.
  const Case cases[] = {
      {"only a title line gives no guide", "# Title\n", false, "", {}, "", ""},
      {"a blank line before the title", "\n# Title\nbody\n", false, "", {}, "", ""},
      {"a first line that is no title", "Title\nbody\n", false, "", {}, "", ""},
      {"an empty title", "###  \nbody\n", false, "", {}, "", ""},
      {"BOM, CRLF and the title's hashes",
       "\xEF\xBB\xBF## Start here \r\nline one  \r\n  indented\r\n",
       true,
       "Start here",
       {"line one\n  indented"},
       "",
       ""},
      {"comments, also across lines, go first",
       "<!-- head -->#  T\na<!-- x\ny -->b\n<!-- open",
       true,
       "T",
       {"ab"},
       "",
       ""},
      {"a hidden scope until the common one", "# T\n@모바일\nphone\n@공통 \nall\n", true, "T", {"all"}, "", ""},
      {"Windows and Mac are hidden here, desktop shown",
       "# T\n@윈도우\nwin\n@맥\nmac\n@데스크톱\ndesk\n",
       true,
       "T",
       {"desk"},
       "",
       ""},
      {"a scope line ends the message", "# T\none\n@데스크톱\ntwo\n", true, "T", {"one", "two"}, "", ""},
      {"a button in a hidden scope is ignored",
       "# T\nbody\n@모바일\n@버튼: pelsune | Open\n",
       true,
       "T",
       {"body"},
       "",
       ""},
      {"the later button wins and goes on no message",
       "# T\n@버튼: backup | B\nbody\n  @버튼:  chat-new |  New chat \n",
       true,
       "T",
       {"body"},
       "chat-new",
       "New chat"},
      {"a button with upper-case letters is text", "# T\n@버튼: Chat | X\n", true, "T", {"@버튼: Chat | X"}, "", ""},
      {"--- splits, two in a row make no empty message", "# T\none\n---\n ---\ntwo\n", true, "T", {"one", "two"}, "", ""},
      {"widget lines are dropped", "# T\n@위젯: clock\nbody\n", true, "T", {"body"}, "", ""},
      {"images out, web links as text and address, relative links kept, blank runs folded",
       "# T\nSee [site](https://x.example/a) and [doc](docs/a.md)\n![pic](p.png)  \n\n\n\nend\n",
       true,
       "T",
       {"See site https://x.example/a and [doc](docs/a.md)\n\nend"},
       "",
       ""},
      {"a message of only an image is none", "# T\n![pic](p.png)\n---\nbody\n", true, "T", {"body"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = parseGuide("g", QString::fromUtf8(c.text), 0);
    // An assertion, because the optional is dereferenced below. A wrong row therefore ends the
    // whole test, and the rows after it do not run.
    ASSERT_EQ(doc.has_value(), c.parsed);
    if (!doc) continue;
    EXPECT_EQ(doc->title, QString::fromUtf8(c.title));
    // The closing line is appended to the expected list here, so a row with {"one", "two"} expects
    // three messages.
    EXPECT_EQ(doc->messages, QStringList(c.messages) << kKoClose);
    // An absent action and an empty one look the same in this comparison, which lets the table
    // write "" for none.
    EXPECT_EQ(doc->action.value_or(""), QString::fromUtf8(c.action));
    EXPECT_EQ(doc->actionLabel.value_or(""), QString::fromUtf8(c.label));
  }
  // The closing line follows the language argument and not the language of the document: the same
  // kind of text with 1 ends in English.
  EXPECT_EQ(parseGuide("g", "# T\nbody", 1)->messages.last(),
            "You can ask right here — anything you type continues as an AI chat.");
}

TEST(GuideThreads, TheShippedGuidesAllParseWithButtonsTheShellKnowsInEveryLanguage) {
  // Each button id a shipped guide uses must be in this list. A guide with a new action fails here
  // until its id is added.
  const QStringList known{"chat-new", "ai-setup", "pelsune", "vezivodu", "backup", "network", "settings"};
  // Matches Hangul letters and syllables but no Han characters or kana, so Chinese and Japanese
  // guides pass while a leftover Korean word does not.
  static const QRegularExpression hangul(QStringLiteral("[\\x{1100}-\\x{11FF}\\x{3130}-\\x{318F}\\x{AC00}-\\x{D7AF}]"));
  const std::vector<GuideDoc> korean = loadGuideDocs(":/torvane/assets", 0);
  // Asserted before the loop, because korean[j] is read there for each of the nine guides.
  ASSERT_EQ(korean.size(), 9u);
  for (int lang = 0; lang < 5; ++lang) {
    SCOPED_TRACE(lang);
    const std::vector<GuideDoc> docs = loadGuideDocs(":/torvane/assets", lang);
    ASSERT_EQ(docs.size(), 9u);
    for (size_t j = 0; j < docs.size(); ++j) {
      // The loaded order must be that of guideIds(), which also makes the comparison with the
      // Korean guide by index valid.
      EXPECT_EQ(docs[j].id, guideIds()[static_cast<int>(j)]);
      // Two is the closing line plus at least one message of the guide's own.
      EXPECT_GE(docs[j].messages.size(), 2);
      if (docs[j].action) {
        EXPECT_TRUE(known.contains(*docs[j].action)) << docs[j].action->toStdString();
      }
      // Every language sends the user to the same place as the Korean guide.
      EXPECT_EQ(docs[j].action, korean[j].action) << docs[j].id.toStdString();
      for (const QString& m : docs[j].messages) EXPECT_FALSE(m.contains("@모바일") || m.contains("<!--"));
      if (lang == 0) continue;
      // A missing translation falls back to the Korean document, with the same id, count and
      // action. Only this title check and the Hangul check below would notice it.
      EXPECT_NE(docs[j].title, korean[j].title) << docs[j].id.toStdString();
      // Gathers the texts a user gets to read, so Korean left in a title or on a button is found
      // as well. A guide without a button adds an empty string, which cannot match.
      QStringList shown = docs[j].messages;
      shown << docs[j].title << docs[j].actionLabel.value_or(QString());
      for (const QString& m : shown) EXPECT_FALSE(m.contains(hangul)) << m.toStdString();
    }
  }
}

// The fallback works per document, not per language: with language 4 the first guide comes from
// the Korean folder and the second from ja.
TEST(GuideThreads, ALanguageWithoutItsOwnDocumentGetsTheKoreanOne) {
  QTemporaryDir assets;
  // Korean documents lie directly in guides, other languages in a subfolder. Ids without any
  // document are skipped, so these two files give two guides and not nine.
  writeText(assets.path() + "/guides/guide_1_start.md", "# 시작\n안녕\n");
  writeText(assets.path() + "/guides/guide_3_ai_chat.md", "# 대화\n물어보세요\n");
  writeText(assets.path() + "/guides/ja/guide_3_ai_chat.md", "# 対話\n聞いてください\n");
  const std::vector<GuideDoc> ja = loadGuideDocs(assets.path(), 4);
  ASSERT_EQ(ja.size(), 2u);
  EXPECT_EQ(ja[0].title, QStringLiteral("시작"));
  EXPECT_EQ(ja[1].title, QStringLiteral("対話"));
  EXPECT_EQ(ja[1].messages.last(),
            QStringLiteral("ここでそのまま質問できます — 入力すればそのまま AI との対話に続きます。"));
  // There is no en folder at all here, and both guides still load, in Korean.
  const std::vector<GuideDoc> en = loadGuideDocs(assets.path(), 1);
  ASSERT_EQ(en.size(), 2u);
  EXPECT_EQ(en[1].title, QStringLiteral("대화"));
}

// A store whose guides are the given documents (id → text) in a temporary asset folder.
struct SeedFixture : AiFixture {
  // The folder is deleted together with the fixture, so its path is good only while the fixture
  // lives.
  QTemporaryDir assets;
  using Guides = std::vector<std::pair<QString, QByteArray>>;
  // The id may carry a language folder: "en/guide_1_start" is written to
  // guides/en/guide_1_start.md.
  explicit SeedFixture(const Guides& guides) {
    for (const auto& [id, text] : guides) writeText(assets.path() + "/guides/" + id + ".md", text);
    // Has to be set before a test seeds, because the seeding finds its documents through this
    // path.
    ai->env().assetRoot = assets.path();
  }
  // Dereferences the store's folder, so the store must have one by the time this is called.
  QString flagFile() { return *chat.svc->store().dir() + "/seeded_guides.json"; }
  // The ordered type keeps the keys as they stand in the file, which lets tests check their order.
  // Parsing throws if the file is missing or empty.
  nlohmann::ordered_json flag() { return nlohmann::ordered_json::parse(readText(flagFile()).toStdString()); }
};

// Guide chats made in Korean follow a change to English, unless someone wrote in them.
TEST(GuideThreads, UntouchedGuideChatsFollowTheLanguage) {
  SeedFixture f(SeedFixture::Guides{{"guide_1_start", "# 시작\n안녕\n@버튼: chat-new | 새 대화 시작"},
                                    {"guide_3_ai_chat", "# 대화\n물어보세요\n"},
                                    {"en/guide_1_start", "# Start\nhello\n@버튼: chat-new | Start a new chat"},
                                    {"en/guide_3_ai_chat", "# Chat\nask away\n"}});
  // Fixes the language in which the threads are first made. The later calls name the language
  // themselves by number.
  i18n::setCurrentLang(AppLang::ko);
  runTask(f.ai->seedGuidesIfFirstRun());
  ChatStore& s = f.chat.svc->store();
  ASSERT_EQ(s.threads().size(), 2u);
  // One message from the user is enough to make this thread count as written in, so it must stay
  // Korean below.
  f.edit("guide_3_ai_chat",
         [&](ChatThread& t) { t.messages.emplace_back(ChatRole::user, QStringLiteral("내 질문"), f.clock); });
  const QString assets = f.assets.path();
  // The threads are Korean already, so asking for language 0 changes none. The next call returns 1
  // and not 2, because the second guide has the user's question in it.
  EXPECT_EQ(followGuideLanguage(s, assets, 0), 0);
  EXPECT_EQ(followGuideLanguage(s, assets, 1), 1);
  const ChatThread& start = *s.find("guide_1_start");
  EXPECT_EQ(start.title, QStringLiteral("Start"));
  ASSERT_EQ(start.messages.size(), 2u);
  EXPECT_EQ(start.messages[0].text, QStringLiteral("hello"));
  EXPECT_EQ(start.messages[1].text,
            QStringLiteral("You can ask right here — anything you type continues as an AI chat."));
  // The button sits on the last message, so its label has to be translated along with the text.
  EXPECT_EQ(start.messages[1].guideActionLabel.value_or(""), QStringLiteral("Start a new chat"));
  EXPECT_EQ(s.find("guide_3_ai_chat")->title, QStringLiteral("대화"));
  // Written to its file: a new store over the same folder reads the English guide.
  f.restart();
  // Looked up anew, since the references s and start belong to the store from before the restart.
  EXPECT_EQ(f.chat.svc->store().find("guide_1_start")->title, QStringLiteral("Start"));
  // And back again; a second call changes nothing.
  EXPECT_EQ(followGuideLanguage(f.chat.svc->store(), assets, 0), 1);
  // The return value counts changed threads, so 0 shows that an up-to-date guide is left alone.
  EXPECT_EQ(followGuideLanguage(f.chat.svc->store(), assets, 0), 0);
  EXPECT_EQ(f.chat.svc->store().find("guide_1_start")->messages[0].text, QStringLiteral("안녕"));
}

TEST(GuideThreads, SeedingAnEmptyStoreOnce) {
  // The first guide gives three messages: "hello", "more" and the closing line. The third document
  // has no body and gives no guide, so two threads are expected.
  SeedFixture f(SeedFixture::Guides{{"guide_1_start", "# Start\nhello\n---\nmore\n@버튼: chat-new | New"},
                                    {"guide_3_ai_chat", "# Chat\nask\n"},
                                    {"guide_4_pelsune", "# Only a title\n"}});
  i18n::setCurrentLang(AppLang::ko);
  // Clears any mark that is already there, so the true read after the seeding can only come from
  // the seeding.
  f.chat.svc->guideActions().consumeFirstGuideLaunch();
  // Taken before the seeding, because the expected times count from the clock as it stands now:
  // the newest thread gets one past it.
  const int64_t t0 = f.clock + 1;
  runTask(f.ai->seedGuidesIfFirstRun());
  ChatStore& s = f.chat.svc->store();
  ASSERT_EQ(s.threads().size(), 2u);
  const ChatThread& start = *s.find("guide_1_start");
  const ChatThread& chat = *s.find("guide_3_ai_chat");
  EXPECT_TRUE(start.guide && chat.guide);
  EXPECT_EQ(start.title, "Start");
  // The first guide is the newest; every message is older than its thread.
  EXPECT_EQ(start.updatedAt, t0);
  // Each further guide is one older than the guide before it, which keeps them in order when
  // sorted by time.
  EXPECT_EQ(chat.updatedAt, t0 - 1);
  ASSERT_EQ(start.messages.size(), 3u);
  // Message i of n gets the thread's time minus n plus i. With three messages that is t0-3, t0-2
  // and t0-1.
  EXPECT_EQ(start.messages[0].ts, t0 - 3);
  EXPECT_EQ(start.messages[2].ts, t0 - 1);
  // The same rule for the second guide: its time is t0-1, it has two messages, and the one at
  // index 1 gets t0-1-2+1, which is t0-2.
  EXPECT_EQ(chat.messages[1].ts, t0 - 1 - 2 + 1);
  EXPECT_EQ(start.messages[2].text, kKoClose);
  EXPECT_EQ(start.messages[2].guideAction, "chat-new");
  EXPECT_EQ(start.messages[2].guideActionLabel, "New");
  // The button goes on the last message only, although its line stands under "more" in the
  // document.
  EXPECT_FALSE(start.messages[0].guideAction);
  EXPECT_EQ(s.currentId(), "guide_1_start");
  EXPECT_EQ(f.flag()["seeded"], true);
  EXPECT_EQ(f.flag()["count"], 2);
  EXPECT_EQ(f.flag().begin().key(), "seeded");
  EXPECT_TRUE(f.chat.svc->guideActions().consumeFirstGuideLaunch());

  // After a restart the threads come back from their files, and the flag keeps them from being made again.
  f.restart();
  // With the documents in reach again, an unchanged thread count shows that the seeding held back,
  // not that it found nothing to load.
  f.ai->env().assetRoot = f.assets.path();
  runTask(f.ai->seedGuidesIfFirstRun());
  EXPECT_EQ(f.chat.svc->store().threads().size(), 2u);
  EXPECT_TRUE(f.chat.svc->store().find("guide_1_start")->guide);
  EXPECT_FALSE(f.chat.svc->guideActions().consumeFirstGuideLaunch());
  // The re-seed makes only what is missing and marks itself manual.
  runTask(f.chat.svc->store().deleteThread("guide_3_ai_chat"));
  // Only the deleted guide is made. The document with just a title is not counted as missing.
  EXPECT_EQ(runTask(f.chat.svc->reseedGuides()), 1);
  EXPECT_EQ(f.flag()["manual"], true);
  // The count is what the latest run made, not the two guides now in the store.
  EXPECT_EQ(f.flag()["count"], 1);
}

// The settings' re-seed: nothing on a client of another AI host; with every guide present 0,
// no flag written and still a notification; two deleted come back with a manual flag.
TEST(ReseedGuides, ClientAllPresentAndTwoMissing) {
  SeedFixture f(SeedFixture::Guides{{"guide_1_start", "# Start\nhello\n"},
                                    {"guide_3_ai_chat", "# Chat\nask\n"},
                                    {"guide_6_backup", "# Backup\nbackup\n"}});
  ChatStore& s = f.chat.svc->store();
  // Counts the store's change signals, and is set back to 0 later so that the signals of the
  // seeding do not count for the re-seed.
  int notes = 0;
  QObject::connect(&s, &ChatStore::threadsChanged, [&] { ++notes; });

  // A set remoteHostVid makes this store a client of another AI host. The re-seed must then leave
  // no trace, neither threads nor flag file.
  s.changeSettings([](ChatSettings& c) { c.remoteHostVid = 99; });
  EXPECT_EQ(runTask(f.chat.svc->reseedGuides()), 0);
  EXPECT_TRUE(s.threads().empty());
  EXPECT_FALSE(QFile::exists(f.flagFile()));
  s.changeSettings([](ChatSettings& c) { c.remoteHostVid.reset(); });

  runTask(f.ai->seedGuidesIfFirstRun());
  ASSERT_EQ(s.threads().size(), 3u);
  // Takes the mark left by the seeding, so the later check can show that a re-seed with nothing to
  // add sets none.
  f.chat.svc->guideActions().consumeFirstGuideLaunch();
  const QString before = readText(f.flagFile());
  notes = 0;
  EXPECT_EQ(runTask(f.chat.svc->reseedGuides()), 0);
  EXPECT_EQ(readText(f.flagFile()), before);
  // At least one, because only the fact of a notification matters and not how many signals it
  // takes.
  EXPECT_GE(notes, 1);
  EXPECT_FALSE(f.chat.svc->guideActions().consumeFirstGuideLaunch());

  runTask(s.deleteThread("guide_1_start"));
  runTask(s.deleteThread("guide_6_backup"));
  EXPECT_EQ(runTask(f.chat.svc->reseedGuides()), 2);
  EXPECT_EQ(s.threads().size(), 3u);
  const auto flag = f.flag();
  EXPECT_EQ(flag["seeded"], true);
  // Two were made although the store now holds three guides.
  EXPECT_EQ(flag["count"], 2);
  EXPECT_TRUE(flag["at"].is_number_integer());
  EXPECT_EQ(flag["manual"], true);
  // The keys are collected in file order and compared as a list, so an extra, missing or moved key
  // fails.
  std::vector<std::string> keys;
  for (const auto& [k, v] : flag.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"seeded", "count", "at", "manual"}));
  EXPECT_TRUE(f.chat.svc->guideActions().consumeFirstGuideLaunch());
}

// Each block has its own fixture, because a flag file left by one case would decide the next.
TEST(GuideThreads, SeedingAStoreWithThreadsOrWithoutTheFirstGuide) {
  {
    SeedFixture f(SeedFixture::Guides{{"guide_1_start", "# Start\nhello\n"}});
    // The thread has to exist before the seeding, which then adds no guide but still writes a flag
    // with its reason.
    f.newThread();
    runTask(f.ai->seedGuidesIfFirstRun());
    EXPECT_EQ(f.chat.svc->store().threads().size(), 1u);
    EXPECT_EQ(f.flag()["seeded"], false);
    EXPECT_EQ(f.flag()["reason"], "existing");
  }
  {
    SeedFixture f(SeedFixture::Guides{{"guide_2_ai_setup", "# AI\nsetup\n"},
                                      {"guide_9_remote_pairs", "# Pairs\npair\n"}});
    runTask(f.ai->seedGuidesIfFirstRun());
    // Without guide_1_start the first guide that did load becomes the current thread.
    EXPECT_EQ(f.chat.svc->store().currentId(), "guide_2_ai_setup");
  }
  {
    // Nothing loadable: no thread, and the flag says so.
    SeedFixture f(SeedFixture::Guides{});
    runTask(f.ai->seedGuidesIfFirstRun());
    EXPECT_TRUE(f.chat.svc->store().threads().empty());
    EXPECT_EQ(f.flag()["seeded"], false);
    // The asset folder is empty, without even a guides folder. The seeding must get through that
    // and record a count of 0.
    EXPECT_EQ(f.flag()["count"], 0);
  }
}

TEST(GuideThreads, ThreadsAndRoomsMadeForAClient) {
  // One request for a thread and what it should look like. An absent title and an empty dirLang
  // stand for a client that did not send them.
  struct Case {
    const char* name;
    bool room;
    std::optional<QString> title;
    QString dirLang;
    bool guest;
    QString wantTitle;
    bool onboarded;
    QString wantLang;
  };
  // A room that arrives with the default name counts as unnamed, so it is not onboarded. "  Budget
  // " is trimmed to "Budget" and counts as named.
  const Case cases[] = {
      {"a plain thread", false, QString("ignored"), "en", false, "새 대화", true, ""},
      {"an unnamed room", true, QString("새 프로젝트"), "ko", false, "새 프로젝트", false, "ko"},
      {"a named room", true, QString("  Budget "), "en", false, "Budget", true, "en"},
      {"a room without dirLang follows the UI language", true, std::nullopt, "", false, "새 프로젝트", false, "ko"},
      {"a guest store's room", true, QString("Ops"), "en", true, "Ops", true, "en"},
  };
  // Set before the rows run: the default titles and the "ko" expected for an empty dirLang come
  // from this language.
  i18n::setCurrentLang(AppLang::ko);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AiFixture f;
    QTemporaryDir root;
    // Guest mode and project root must be in place before the thread is made, since they decide
    // which bot the room gets and where its folder goes.
    f.chat.svc->setGuestMode(c.guest);
    f.chat.svc->folders().setProjectRoot(root.path());
    const QString id = runTask(f.chat.svc->host().createThreadReturningId("laptop", 4242, c.dirLang, std::nullopt,
                                                                          c.room, c.title));
    const ChatThread& t = f.thread(id);
    EXPECT_EQ(t.title, c.wantTitle);
    EXPECT_EQ(t.isRoom, c.room);
    if (!c.room) {
      EXPECT_TRUE(t.messages.empty());
      EXPECT_FALSE(t.folder);
      EXPECT_TRUE(t.bots.empty());
      // A plain thread ends here, so the onboarded and wantLang columns of its row are not
      // compared.
      continue;
    }
    EXPECT_EQ(t.onboarded, c.onboarded);
    EXPECT_EQ(t.dirLang, c.wantLang);
    ASSERT_EQ(t.messages.size(), 1u);
    const QString seed = t.messages[0].text;
    // A named room is told that its name is settled, an unnamed one that the AI will choose. The
    // first text is expected in Korean even for rows whose dirLang is "en".
    if (c.onboarded) {
      EXPECT_EQ(seed.toStdString(),
                "Guide.\n\n이름은 이미 정해졌어요 — 작업 폴더도 같은 이름으로 만들어 뒀습니다. 바로 시작하세요.");
    } else {
      EXPECT_EQ(seed, "Guide.\n\nThe AI will name the room.");
    }
    EXPECT_EQ(t.members, QStringList{"kim@example.com"});
    ASSERT_EQ(t.bots.size(), 1u);
    // In a guest store the room's bot is the calling device, 4242 "laptop", and the folder is
    // still pending. Otherwise the host's own device 7001 is the bot and the folder exists at
    // once.
    if (c.guest) {
      EXPECT_EQ(t.bots[0], (RoomBot{4242, "kim@example.com", "laptop", "borrow"}));
      EXPECT_EQ(t.owner, "kim@example.com");
      EXPECT_TRUE(t.folderPending);
    } else {
      EXPECT_EQ(t.bots[0].vid, 7001);
      EXPECT_EQ(t.hostName, "desk");
      ASSERT_TRUE(t.folder);
      EXPECT_TRUE(QFileInfo(*t.folder).isDir());
      // The folder must lie inside the temporary root, so that the test leaves nothing elsewhere.
      EXPECT_TRUE(t.folder->startsWith(root.path()));
      EXPECT_FALSE(t.folderPending);
    }
    // The host is 7001 in both modes, even where the bot is the caller's device.
    EXPECT_EQ(t.hostVid, 7001);
  }
}

TEST(GuideThreads, TheRoomGuideTextInEveryLanguage) {
  for (int lang = 0; lang < 5; ++lang) {
    const QStringList lines = roomGuideText(lang).split('\n');
    // Nine lines: a heading, a blank, five points at index 2 to 6, a blank and a last line.
    // Asserted because the indexes below rely on it.
    ASSERT_EQ(lines.size(), 9) << lang;
    EXPECT_TRUE(lines[1].isEmpty() && lines[7].isEmpty());
    for (int k = 2; k < 7; ++k) EXPECT_TRUE(lines[k].startsWith(QString::fromUtf8("· "))) << lang << k;
  }
  EXPECT_EQ(roomGuideText(2).section('\n', 0, 0), "这里是项目 — 对话在这里沉淀为资产 📁");
}

}  // namespace
}  // namespace torvane::app::chat
