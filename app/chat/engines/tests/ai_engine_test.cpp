// The engine table and model choices, the output parsers, the progress coalescer, the
// Windows launch steps as pure functions, the answered-model readers and the Codex rules
// file; short libFuzzer runs over every parser.
#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/testing/checkout.h"
#include "app/chat/engines/ai_engine.h"
#include "app/chat/engines/ai_stream_parser.h"
#include "app/chat/engines/cli_launch.h"
#include "app/chat/engines/progress_coalescer.h"
#include "app/chat/engines/text_delta_line.h"
#include "app/chat/engines/tests/support/engine_test_util.h"

// POSIX leaves the declaration of environ to the program. ParserFuzz copies it to build the
// environment of its child process.
extern char** environ;

namespace torvane::app {
namespace {

using testing_util::await;
using testing_util::writeFile;

// One character, not three dots, so a clipped text is exactly one character longer than what was
// kept of it.
const QString kEllipsis = QString(QChar(0x2026));

// ---- the table -----------------------------------------------------------------------------

TEST(EngineTable, RowsLookupAndSelectable) {
  // ASSERT stops here on a wrong row count. The id lists below also fix the order of the rows, and
  // show that gemini is in the table but cannot be selected.
  ASSERT_EQ(kAiEngineSpecs.size(), 5);
  QStringList ids;
  for (const auto& r : kAiEngineSpecs) ids << r.id;
  EXPECT_EQ(ids, (QStringList{"claude", "codex", "gemini", "antigravity", "custom"}));
  QStringList selectable;
  for (const auto& r : kSelectableAiEngineSpecs) selectable << r.id;
  EXPECT_EQ(selectable, (QStringList{"claude", "codex", "antigravity", "custom"}));

  // The lookup is exact and case-sensitive, and an id it does not know gives the claude row
  // instead of an error: "Codex" and "openai" both end up there, while "gemini" is still found
  // although it is not selectable.
  for (const auto& [id, want] : std::map<QString, QString>{{"codex", "codex"},
                                                           {"Codex", "claude"},
                                                           {"openai", "claude"},
                                                           {"", "claude"},
                                                           {"gemini", "gemini"},
                                                           {"antigravity", "antigravity"},
                                                           {"custom", "custom"}}) {
    EXPECT_EQ(AiEngineSpec::byId(id).id, want) << id.toStdString();
  }
  const auto& codex = AiEngineSpec::byId("codex");
  // The dash has to stay the last argument; resumeArgv in ArgumentPieces is checked for keeping it
  // there too.
  EXPECT_EQ(codex.argv.last(), "-");
  EXPECT_EQ(codex.argv.first(), "codex");
  EXPECT_EQ(AiEngineSpec::byId("antigravity").executable, "agy");
  EXPECT_EQ(AiEngineSpec::byId("custom").label, QString::fromUtf8("사용자 정의"));
  EXPECT_TRUE(AiEngineSpec::byId("custom").argv.isEmpty());
  EXPECT_EQ(toString(AiEngineKind::antigravity), "AiEngineKind.antigravity");
  EXPECT_EQ(toString(ResidentMode::codexAppServer), "ResidentMode.codexAppServer");

  const auto& claude = AiEngineSpec::byId("claude");
  EXPECT_EQ(claude.baseUrlEnv, QString("ANTHROPIC_BASE_URL"));
  // ASSERT guards the dereferences below, since chatOnlyArgv is optional and a row may have none.
  // With a size of 8, indexes 6 and 7 are the final flag and its value.
  ASSERT_TRUE(claude.chatOnlyArgv);
  EXPECT_EQ(claude.chatOnlyArgv->size(), 8);
  EXPECT_EQ(claude.chatOnlyArgv->at(6), "--tools");
  EXPECT_EQ(claude.chatOnlyArgv->at(7), "");
}

TEST(EngineTable, KindsGiveParsersModesAndChoices) {
  auto& claude = AiEngineSpec::byId("claude");
  auto& codex = AiEngineSpec::byId("codex");
  auto& gemini = AiEngineSpec::byId("gemini");
  auto& agy = AiEngineSpec::byId("antigravity");
  auto& custom = AiEngineSpec::byId("custom");
  // newParser() hands out an owning pointer. The temporary lives until the end of the full
  // expression, so the cast looks at a living object. A failed dynamic_cast gives null and fails
  // the check.
  EXPECT_TRUE(dynamic_cast<ClaudeStreamParser*>(claude.newParser().get()));
  EXPECT_TRUE(dynamic_cast<ClaudeStreamParser*>(claude.newResidentParser().get()));
  EXPECT_TRUE(dynamic_cast<CodexStreamParser*>(codex.newParser().get()));
  // Codex is the engine here whose resident parser has another type than its one-shot parser,
  // because the app server speaks a different line format. Claude uses the same type for both.
  EXPECT_TRUE(dynamic_cast<CodexAppServerParser*>(codex.newResidentParser().get()));
  EXPECT_TRUE(dynamic_cast<PlainTextParser*>(gemini.newParser().get()));
  EXPECT_TRUE(dynamic_cast<AntigravityStreamParser*>(agy.newResidentParser().get()));
  EXPECT_TRUE(dynamic_cast<PlainTextParser*>(custom.newResidentParser().get()));
  // Both temporaries are alive while their addresses are compared, so different addresses prove
  // that two calls share no parser and therefore no parse state.
  EXPECT_NE(claude.newParser().get(), claude.newParser().get());

  EXPECT_EQ(claude.residentMode(), ResidentMode::claudeStreamJson);
  EXPECT_EQ(codex.residentMode(), ResidentMode::codexAppServer);
  EXPECT_EQ(agy.residentMode(), ResidentMode::agyStreamJson);
  // gemini and custom cannot be kept resident, yet newResidentParser() still gives custom a
  // plain-text parser. Callers have to ask canResident() and not infer it from the parser.
  EXPECT_FALSE(gemini.canResident());
  EXPECT_FALSE(custom.canResident());
  EXPECT_TRUE(codex.canResident());
  EXPECT_EQ(claude.modelChoices().size(), 4);
  EXPECT_EQ(codex.modelChoices().size(), 4);
  EXPECT_EQ(agy.modelChoices().size(), 5);
  EXPECT_TRUE(gemini.modelChoices().isEmpty());
  EXPECT_TRUE(custom.modelChoices().isEmpty());
  // 13 is 4 + 4 + 5, the sizes of the three lists checked above. A choice added to one of those
  // lists changes this number too.
  EXPECT_EQ(kAllModelTierKeys().size(), 13);
  EXPECT_TRUE(kAllModelTierKeys().contains("gemini-3.1-pro-high"));
  EXPECT_FALSE(kAllModelTierKeys().contains("auto"));
}

TEST(EngineTable, ArgumentPieces) {
  auto& claude = AiEngineSpec::byId("claude");
  auto& codex = AiEngineSpec::byId("codex");
  auto& agy = AiEngineSpec::byId("antigravity");
  // Each row gives an engine, the chosen model key and the arguments expected from it. A key
  // counts only if it matches that engine's own list exactly, so "Opus" for claude and "opus" for
  // codex add nothing, and the engine runs with its default.
  struct Case {
    const AiEngineSpec* row;
    std::optional<QString> model;
    QStringList want;
  } cases[] = {
      {&claude, "opus", {"--model", "opus"}},
      {&claude, "Opus", {}},
      {&claude, std::nullopt, {}},
      {&codex, "opus", {}},
      {&codex, "xhigh", {"-c", "model_reasoning_effort=xhigh"}},
      {&agy, "gemini-3.1-pro-low", {"--model", "gemini-3.1-pro-low"}},
      {&AiEngineSpec::byId("gemini"), "opus", {}},
      {&AiEngineSpec::byId("custom"), "haiku", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.row->modelArgv(c.model), c.want)
        << c.row->id.toStdString() << " " << c.model.value_or("-").toStdString();
  }

  // Resuming puts "resume S" directly after "exec", so the flags and the closing dash keep their
  // order behind it.
  EXPECT_EQ(codex.resumeArgv(codex.argv, "S").join(' '),
            "codex exec resume S --json --dangerously-bypass-approvals-and-sandbox --skip-git-repo-check -");
  // Without an "exec" word there is no place for the resume words, and the list comes back
  // unchanged.
  const QStringList noExec{"codex", "--json"};
  EXPECT_EQ(codex.resumeArgv(noExec, "S"), noExec);
  // Claude's command line is not altered by resumeArgv, so a session id passed here has no effect
  // on it.
  EXPECT_EQ(claude.resumeArgv(claude.argv, "S"), claude.argv);
  // mid() drops the original arguments and leaves only what was appended, which shows that the id
  // goes at the end for this engine.
  EXPECT_EQ(agy.resumeArgv(agy.argv, "C").mid(agy.argv.size()), (QStringList{"--conversation", "C"}));
  EXPECT_EQ(agy.argv.size(), 4);  // the given list is never changed

  const QStringList ne = claude.noExecArgv();
  // The tool names travel as one argument separated by spaces, so the list has two entries however
  // many tools are named.
  ASSERT_EQ(ne.size(), 2);
  EXPECT_EQ(ne[0], "--disallowedTools");
  EXPECT_EQ(ne[1], "Bash BashOutput KillShell KillBash Task");
  EXPECT_TRUE(codex.noExecArgv().isEmpty());
}

// A chat-only turn must never run an engine with its full-rights command line.
TEST(EngineTable, ChatOnlyNeverFallsBackToFullRights) {
  // Goes over every row, so an engine added to the table is held to this rule without a new test.
  for (const AiEngineSpec& row : kAiEngineSpecs) {
    SCOPED_TRACE(row.argv.join(' ').toStdString());
    EXPECT_EQ(row.baseArgv(false), row.argv);
    const auto chat = row.baseArgv(true);
    // An empty optional means the engine has no restricted mode. The turn must then be refused
    // with chatOnlyRefusal(), whose text opens with the engine's label, and must not continue with
    // row.argv.
    if (chat) {
      EXPECT_NE(*chat, row.argv) << row.id.toStdString();
      for (const QString& a : *chat) EXPECT_FALSE(a.contains("dangerously")) << row.id.toStdString();
    } else {
      EXPECT_TRUE(row.chatOnlyRefusal().startsWith(row.label)) << row.id.toStdString();
    }
  }
  // Fixes one engine for each branch of the loop above. Without these two lines the loop would
  // also pass if every row refused.
  EXPECT_TRUE(AiEngineSpec::byId("claude").baseArgv(true).has_value());
  EXPECT_FALSE(AiEngineSpec::byId("codex").baseArgv(true).has_value());
}

TEST(ModelChoices, LabelsGlyphsTiersLadders) {
  // A key in the list gives its own glyph, an unknown key its first letter in upper case
  // ("custom-x" gives "C"), and an empty key "?", so there is something to draw in each case.
  EXPECT_EQ(modelGlyphOf(kClaudeModelChoices, "sonnet"), "S");
  EXPECT_EQ(modelGlyphOf(kClaudeModelChoices, "custom-x"), "C");
  EXPECT_EQ(modelGlyphOf(kClaudeModelChoices, ""), "?");
  EXPECT_EQ(modelGlyphOf(kCodexEffortChoices, "high"), "H");
  EXPECT_EQ(modelLabelOf(kAntigravityModelChoices, "gemini-3.8-flash-medium"), "flash-mid");
  // A label lookup that finds nothing returns the key itself, so a model newer than the list still
  // shows under its own name.
  EXPECT_EQ(modelLabelOf(kAntigravityModelChoices, "other"), "other");
  // modelLabelAny takes no list: it finds the Antigravity key here, and a name such as "gpt-5"
  // comes back as given.
  EXPECT_EQ(modelLabelAny("gemini-3.1-pro-high"), "pro-high");
  EXPECT_EQ(modelLabelAny("xhigh"), "xhigh");
  EXPECT_EQ(modelLabelAny("gpt-5"), "gpt-5");
  EXPECT_EQ(modelChoiceOf(kCodexEffortChoices, QString("low"))->glyph, "L");
  // No choice and a key in the wrong case both give an empty result, so a caller has to test it
  // before dereferencing. The line above may skip that only because "low" is known to be in the
  // list.
  EXPECT_FALSE(modelChoiceOf(kCodexEffortChoices, std::nullopt));
  EXPECT_FALSE(modelChoiceOf(kCodexEffortChoices, QString("LOW")));
  // The tier is recognised inside a longer model name and without regard to case:
  // "Claude-Sonnet-4-5" gives "sonnet". A name without a known tier is returned whole.
  EXPECT_EQ(modelTierOf("Claude-Sonnet-4-5"), "sonnet");
  EXPECT_EQ(modelTierOf("claude-opus-4"), "opus");
  EXPECT_EQ(modelTierOf("gpt-5"), "gpt-5");
  // Ladder steps follow the order of the choices. There is nothing above "fable" or below "haiku",
  // and "auto" has no step up because it is not a rung.
  EXPECT_EQ(ladderUp(kCodexEffortChoices, "medium"), QString("high"));
  EXPECT_FALSE(ladderUp(kClaudeModelChoices, "fable"));
  EXPECT_FALSE(ladderDown(kClaudeModelChoices, "haiku"));
  EXPECT_FALSE(ladderUp(kClaudeModelChoices, "auto"));
  // The ladder crosses model families: the step below the lowest pro setting is the highest flash
  // setting.
  EXPECT_EQ(ladderDown(kAntigravityModelChoices, "gemini-3.1-pro-low"), QString("gemini-3.8-flash-high"));
}

// ---- parsers -------------------------------------------------------------------------------

std::unique_ptr<AiStreamParser> parserOf(const std::string& kind) {
  // Maps the short kind names of the table below to parsers. Any other name, "plain" included,
  // ends at the plain-text parser, so a new parser needs its own line here.
  if (kind == "claude") return std::make_unique<ClaudeStreamParser>();
  if (kind == "codex") return std::make_unique<CodexStreamParser>();
  if (kind == "app") return std::make_unique<CodexAppServerParser>();
  if (kind == "agy") return std::make_unique<AntigravityStreamParser>();
  return std::make_unique<PlainTextParser>();
}

// One run of a parser: the lines fed in order and the state expected after the last one. The
// fields are filled by position, so a case that sets a late field such as done has to write out {}
// or std::nullopt for the ones before it.
struct ParseCase {
  const char* name;
  std::string kind;
  std::vector<std::string> lines;
  // One entry per line, holding what feed() must return for it. It has to be as long as lines, or
  // the comparison fails on length alone.
  std::vector<bool> changed;
  QString reply;
  // Expected tool name and detail pairs, in the order the parser recorded them.
  std::vector<std::pair<QString, QString>> actions = {};
  std::optional<QString> model = std::nullopt;
  std::optional<QString> session = std::nullopt;
  bool done = false;
  // Empty means the parser saw no usable count, which is not the same as a count of zero.
  std::optional<qint64> in = std::nullopt;
  std::optional<qint64> cached = std::nullopt;
};

// GoogleTest picks this up by name and shows the case's name on failure. Without it the parameter
// would be printed as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class Parsers : public testing::TestWithParam<ParseCase> {};

// Runs each case on a fresh parser, so no state passes from one case to the next. All lines are
// fed before the state is read, so only the return values show what happened along the way.
TEST_P(Parsers, Lines) {
  const ParseCase& c = GetParam();
  auto p = parserOf(c.kind);
  std::vector<bool> changed;
  // feed() reports whether there is something new to show. It stays false for lines that are not
  // JSON and for a repeated start of the same item: in app_items_and_usage the second
  // "item/started" with id "c" gives false and adds no action.
  for (const auto& l : c.lines) changed.push_back(p->feed(l));
  EXPECT_EQ(changed, c.changed);
  // Later full texts replace earlier ones: in claude_result_wins "Done" takes the place of
  // "streamed", and in codex_agent_messages "second" replaces "first" while the empty message
  // after it changes nothing. The plain parser keeps blank lines inside the text but trims the
  // end, so "a", "", "b", "  " gives "a\n\nb".
  EXPECT_EQ(p->replySoFar(), c.reply);
  std::vector<std::pair<QString, QString>> actions;
  // Items are matched by id where they have one. In codex_item_ids "ls" is started and completed
  // under "i1" and counts once, whereas "pwd" has no id and is recorded both times.
  for (const auto& a : p->actions()) actions.emplace_back(a.tool, a.detail);
  EXPECT_EQ(actions, c.actions);
  // In claude_model_and_subagent the model "<synthetic>" is not taken as an answer's model, and
  // the result is the "claude-opus" of the last line.
  EXPECT_EQ(p->model(), c.model);
  // A session id can arrive on a line for which feed() returned false, such as "thread.started" or
  // "init". A caller that reads it only after a true result would get it late or miss it.
  EXPECT_EQ(p->sessionId(), c.session);
  // done() has to be asked separately from the return value: "turn/completed" ends the turn
  // although its feed() gives false. A failed turn alone does not set it.
  EXPECT_EQ(p->done(), c.done);
  // Counts are cut to whole numbers, so 120.9 is read as 120. Values of the wrong type, such as
  // "many" or [1], leave the count empty.
  EXPECT_EQ(p->inputTokens(), c.in);
  EXPECT_EQ(p->cachedInputTokens(), c.cached);
}

// Opens a new text block. The parser keeps text from separate blocks apart with a line break, as
// the streaming test below shows.
const std::string kStart =
    R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})";
// The text is pasted into the JSON as it stands, so a caller must pass it already escaped. A bare
// quote or backslash would break the line.
std::string delta(const std::string& t) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" + t +
         R"("}}})";
}

// Test names come from ParseCase::name, so each must be unique and use only letters, digits and
// underscores. Object and array values that stand where text is expected are written in a loose
// form without quotes: {"a":[1,true,null,"s"],"b":2.5} becomes "{a: [1, true, null, s], b: 2.5}",
// and the file changes of the Codex cases use the same form.
INSTANTIATE_TEST_SUITE_P(
    Cases, Parsers,
    testing::Values(
        ParseCase{"claude_empty_delta", "claude", {delta("")}, {false}, ""},
        ParseCase{
            "claude_deltas_then_message",
            "claude",
            {kStart, delta("Hel"), delta("lo"),
             R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","content":[{"type":"text","text":"Hello"}]}})"},
            {false, true, true, true},
            "Hello",
            {},
            "claude-sonnet-4-5"},
        ParseCase{"claude_result_wins",
                  "claude",
                  {delta("streamed"),
                   R"({"type":"result","result":"Done","usage":{"input_tokens":120.9,"cache_read_input_tokens":7}})"},
                  {true, true},
                  "Done",
                  {},
                  std::nullopt,
                  std::nullopt,
                  true,
                  120,
                  7},
        ParseCase{
            "claude_model_and_subagent",
            "claude",
            {R"({"type":"assistant","message":{"model":"<synthetic>","content":[]}})",
             R"({"type":"assistant","parent_tool_use_id":"t1","message":{"model":"claude-haiku","content":[{"type":"tool_use","name":"Read","input":{"file_path":"/a/b"}}]}})",
             R"({"type":"assistant","message":{"model":"claude-opus","content":[{"type":"tool_use","input":{"x":1}},{"type":"other"}]}})"},
            {false, true, true},
            "",
            {{"Read", "/a/b"}, {"tool", ""}},
            "claude-opus"},
        // Wrongly typed values count as missing; nothing ends the turn.
        ParseCase{
            "claude_wrong_kinds",
            "claude",
            {"not json", "[1,2]", "", R"({"type":"assistant","message":"text"})",
             R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":7},{"type":"text","text":5}]}})",
             R"({"type":"result","usage":{"input_tokens":"many","cache_read_input_tokens":[1]}})"},
            {false, false, false, false, true, true},
            "5",
            {{"Bash", ""}},
            std::nullopt,
            std::nullopt,
            true},
        ParseCase{"claude_text_forms",
                  "claude",
                  {R"({"type":"result","result":{"a":[1,true,null,"s"],"b":2.5}})"},
                  {true},
                  "{a: [1, true, null, s], b: 2.5}",
                  {},
                  std::nullopt,
                  std::nullopt,
                  true},
        ParseCase{
            "codex_item_ids",
            "codex",
            {R"({"type":"thread.started","thread_id":"th-1"})",
             R"({"type":"item.started","item":{"id":"i1","item_type":"command_execution","command":"ls"}})",
             R"({"type":"item.completed","item":{"id":"i1","type":"command_execution","command":"ls"}})",
             R"({"type":"item.started","item":{"type":"command_execution","command":"pwd"}})",
             R"({"type":"item.completed","item":{"type":"command_execution","command":"pwd"}})",
             R"({"type":"item.completed","item":{"id":"f1","type":"file_change","changes":[{"path":"a"}],"path":"b"}})",
             R"({"type":"item.completed","item":{"id":"f2","type":"patch","path":"c.txt"}})"},
            {false, true, false, true, true, true, true},
            "",
            {{"Bash", "ls"}, {"Bash", "pwd"}, {"Bash", "pwd"}, {"Edit", "[{path: a}]"}, {"Edit", "c.txt"}},
            std::nullopt,
            "th-1"},
        ParseCase{"codex_agent_messages",
                  "codex",
                  {R"({"type":"item.started","item":{"id":"m","type":"agent_message","text":"draft"}})",
                   R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"first"}})",
                   R"({"type":"item.completed","item":{"id":"n","type":"agent_message","message":"second"}})",
                   R"({"type":"item.completed","item":{"id":"o","type":"agent_message","text":""}})"},
                  {false, true, true, false},
                  "second"},
        ParseCase{"codex_msg_form",
                  "codex",
                  {R"({"msg":{"type":"exec_command_begin","command":["bash","-lc","echo hi"]}})",
                   R"({"msg":{"type":"exec_command_begin","command":["bash","-lc","echo hi"]}})",
                   R"({"msg":{"type":"patch_apply_begin","changes":{"a.txt":{"add":1}}}})",
                   R"({"msg":{"type":"agent_message","message":"ok"}})", R"({"msg":{"type":"task_complete"}})"},
                  {true, true, true, true, false},
                  "ok",
                  {{"Bash", "bash -lc echo hi"}, {"Bash", "bash -lc echo hi"}, {"Edit", "{a.txt: {add: 1}}"}}},
        ParseCase{"app_failed_not_done", "app", {R"({"method":"turn/failed","params":{}})"}, {false}, ""},
        ParseCase{
            "app_items_and_usage",
            "app",
            {R"({"method":"item/completed","params":{"item":{"id":"f","type":"fileChange","path":"x"}}})",
             R"({"method":"item/started","params":{"item":{"id":"c","type":"commandExecution","command":"make"}}})",
             R"({"method":"item/started","params":{"item":{"id":"c","type":"commandExecution","command":"make"}}})",
             R"({"method":"item/started","params":{"item":{"id":"g","type":"fileChange","changes":"d","path":"p.c"}}})",
             R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"built"}}})",
             R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"inputTokens":50,"cachedInputTokens":"x"}}}})",
             R"({"method":"turn/completed","params":{"turn":{}}})",
             R"({"method":"item/started","params":{"item":"not an object"}})"},
            {false, true, false, true, true, false, false, false},
            "built",
            {{"Bash", "make"}, {"Edit", "p.c"}},
            std::nullopt,
            std::nullopt,
            true,
            50},
        ParseCase{
            "agy_steps",
            "agy",
            {R"({"event":"init","conversation_id":"cv1","init":{"model":"gemini-3.8-flash-high"}})",
             R"({"event":"step_update","step_update":{"step_type":"tool","step_index":2,"tool_name":"run_command","tool_info":{"parameters":{"CommandLine":"ls"}}}})",
             R"({"event":"step_update","step_update":{"step_type":"tool","step_index":2,"tool_name":"run_command"}})",
             R"({"event":"step_update","step_update":{"step_type":"tool","tool_name":"open_browser_url","tool_info":{"parameters":{"url":"http://x"}}}})",
             R"({"event":"step_update","step_update":{"step_type":"tool","tool_info":{"parameters":7}}})",
             R"({"event":"step_update","step_update":{"step_type":"tool","step_index":"bad","tool_name":"view_file","tool_info":{"parameters":{"AbsolutePath":"/f"}}}})",
             R"({"event":"step_update","step_update":{"step_type":"text","text_delta":"Hi "}})",
             R"({"event":"step_update","step_update":{"step_type":"text","text_delta":"there"}})",
             R"({"event":"step_update","step_update":{"step_type":"text"}})"},
            {false, true, false, true, true, true, true, true, false},
            "Hi there",
            {{"Bash", "ls"}, {"WebFetch", "http://x"}, {"tool", ""}, {"Read", "/f"}},
            "gemini-3.8-flash-high",
            "cv1"},
        ParseCase{"agy_result_not_object",
                  "agy",
                  {R"({"event":"init","conversation_id":"cv1"})", R"({"event":"result","result":"oops"})"},
                  {false, true},
                  "",
                  {},
                  std::nullopt,
                  "cv1",
                  true},
        ParseCase{
            "agy_result",
            "agy",
            {R"({"event":"step_update","step_update":{"step_type":"text","text_delta":"partial"}})",
             R"({"event":"result","result":{"response":"final","conversation_id":"cv9","usage":{"input_tokens":9,"cache_read_tokens":4}}})"},
            {true, true},
            "final",
            {},
            std::nullopt,
            "cv9",
            true,
            9,
            4},
        ParseCase{"plain_keeps_empty_lines", "plain", {"a", "", "b", "  "}, {true, true, true, true}, "a\n\nb"}),
    [](const testing::TestParamInfo<ParseCase>& c) { return std::string(c.param.name); });

TEST(ParsersMore, StreamingShowsTextOnceAndExtraState) {
  ClaudeStreamParser claude;
  // Start, two deltas, then the whole message is how one streamed block arrives. The text comes
  // twice in that sequence and must be shown once.
  claude.feed(kStart);
  claude.feed(delta("Hel"));
  claude.feed(delta("lo"));
  EXPECT_EQ(claude.replySoFar(), "Hello");
  // The complete message repeats what the deltas already delivered. It takes their place, so the
  // reply does not become "HelloHello".
  claude.feed(std::string(R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hello"}]}})"));
  EXPECT_EQ(claude.replySoFar(), "Hello");
  // A second block after a finished message is added below it, so the earlier text is kept and
  // joined with a newline.
  claude.feed(kStart);
  claude.feed(delta("More"));
  EXPECT_EQ(claude.replySoFar(), "Hello\nMore");

  CodexAppServerParser app;
  // turnError() falls back step by step: the method name if there is no error value, the loose
  // text form of an error object without a message, and a plain string as it is.
  app.feed(std::string(R"({"method":"turn/failed","params":{}})"));
  EXPECT_EQ(app.turnError(), QString("turn/failed"));
  app.feed(std::string(R"({"method":"turn/failed","params":{"error":{"code":5}}})"));
  EXPECT_EQ(app.turnError(), QString("{code: 5}"));
  app.feed(std::string(R"({"method":"turn/failed","params":{"error":"boom"}})"));
  EXPECT_EQ(app.turnError(), QString("boom"));
  // Three failures have been fed by now and the turn still counts as running. Only
  // "turn/completed" ends it, even when it carries an error itself.
  EXPECT_FALSE(app.done());
  app.feed(std::string(
      R"({"method":"turn/completed","params":{"turn":{"error":{"message":"{\"error\":{\"message\":\"quota\"}}"}}}})"));
  // The message is itself a JSON text with an error object inside. The innermost message is taken
  // out, so the user sees "quota" and not the JSON around it.
  EXPECT_EQ(app.turnError(), QString("quota"));
  EXPECT_TRUE(app.done());
  // Text that is not JSON passes through unchanged.
  EXPECT_EQ(apiMessage("plain words"), "plain words");

  AntigravityStreamParser agy;
  agy.feed(std::string(R"({"event":"init","conversation_id":"a"})"));
  // This result carries no conversation id. The one from "init" must survive, because resuming the
  // conversation depends on it. A result that does carry an id replaces it, as in the agy_result
  // case.
  agy.feed(std::string(R"({"event":"result","result":{"response":"r"}})"));
  EXPECT_EQ(agy.conversationId(), QString("a"));
  EXPECT_EQ(agy.sessionId(), QString("a"));

  // Malformed UTF-8 from a QString line arrives as replacement characters, never a failure.
  PlainTextParser plain;
  // The lone lead byte is already replaced when the QString is built. Only the part before it is
  // compared, so the test does not depend on what the broken byte becomes.
  plain.feed(QString::fromUtf8("caf\xc3"));
  EXPECT_TRUE(plain.replySoFar().startsWith("caf"));
}

// The one-pass reader of text deltas answers only where the full parser reads the same text.
TEST(TextDeltaLine, AnswersOnlyAsTheFullParserReads) {
  // The reference reading: parses the whole line with the JSON library and gives the text only if
  // the line, its event and its delta all have the expected type. The one-pass reader is measured
  // against it.
  auto full = [](std::string_view line) -> std::optional<std::string> {
    const auto j = parseJsonObjectLine(line);
    // Returns a pointer into the parsed object, or null for a missing key or a value that is not a
    // string. The pointer is good only while j lives, which is to the end of the lambda.
    auto str = [](const Json& o, const char* k) -> const std::string* {
      const auto it = o.find(k);
      return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    if (!j || !str(*j, "type") || *str(*j, "type") != "stream_event") return std::nullopt;
    const auto ev = j->find("event");
    if (ev == j->end() || !ev->is_object() || !str(*ev, "type") || *str(*ev, "type") != "content_block_delta")
      return std::nullopt;
    const auto d = ev->find("delta");
    if (d == ev->end() || !d->is_object() || !str(*d, "type") || *str(*d, "type") != "text_delta") return std::nullopt;
    return textOr(*d, "text").toStdString();  // the parser's reading of any value
  };
  // Ends directly after "text": so that each row supplies the value itself, valid or broken. The
  // tail closes delta and event and adds the outer keys that follow in a real line.
  const std::string head =
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)";
  const std::string tail = R"(}},"session_id":"s","parent_tool_use_id":null,"uuid":"u"})";
  struct Row {
    std::string line;
    bool taken;  // the one-pass reader answers
  };
  // The accepted rows vary spacing, key order, escapes and unrelated keys. Most of the refused
  // ones each break one thing: an encoding, an escape, a number, a repeated key or the end of the
  // line. Refusing is allowed even for a line the full parser could read, since that parser then
  // takes over; answering differently is not.
  const std::vector<Row> rows = {
      {head + R"("Hi")" + tail, true},
      {head + R"("")" + tail, true},
      {head + "\"\xEC\x95\x88\xEB\x85\x95 \xF0\x9F\x98\x80\"" + tail, true},
      {" { \"event\" : { \"delta\" : { \"text\" : \"a\\\"b\\\\c\\n\\u00e9\\ud83d\\ude00\\/\\u0000\" , \"type\" : "
       "\"text_delta\" } , \"type\" : \"content_block_delta\" } , \"type\" : \"stream_event\" }\r",
       true},
      {R"({"x":[1,-2.5e3,0,{"k":[true,false,null,"\t"]}],"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"n"},"i":{}}})",
       true},
      {head + R"("\ud83d")" + tail, false},        // lone high surrogate
      {head + R"("\ude00")" + tail, false},        // lone low surrogate
      {head + "\"\xC3(\"" + tail, false},          // broken UTF-8
      {head + "\"\xC0\xAF\"" + tail, false},       // overlong form
      {head + "\"\xED\xA0\x80\"" + tail, false},   // encoded surrogate
      {head + "\"a\tb\"" + tail, false},           // raw control character
      {head + R"("\x")" + tail, false},            // unknown escape
      {head + R"("a","text":"b")" + tail, false},  // the text twice
      {head + "5" + tail, false},                  // not a text
      {head + R"("a")" + tail + " x", false},      // trailing garbage
      {head + R"("a")" + tail + "}", false},
      {R"({"type":"stream_event","type":"other","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
       false},
      {R"({"type":"stream_event","n":01,"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
       false},
      {R"({"type":"stream_event","n":1.,"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
       false},
      {R"({"type":"stream_event","n":tru,"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
       false},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","text":"a"}}})",
       false},
      {R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})", false},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"}]}})", false},
      {head + R"("a")" + tail.substr(0, tail.size() - 1), false},  // cut short
  };
  for (const Row& r : rows) {
    // Adds the input line to each failure below, because the rows have no names.
    SCOPED_TRACE(r.line);
    const auto fast = claudeTextDelta(r.line);
    EXPECT_EQ(fast.has_value(), r.taken);
    // Texts are compared only where the fast reader answered. For the row with the number 5 it
    // declines, while the full reading still gives the text "5".
    if (fast) {
      EXPECT_EQ(fast, full(r.line));
    }
  }
  EXPECT_EQ(claudeTextDelta(rows[3].line), std::string("a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80/") + '\0');
  // Through the parser: the deltas' texts, those the one-pass reader left to the full one included
  // (a block start or a whole message would reset them).
  ClaudeStreamParser claude;
  std::string want;
  for (const Row& r : rows) {
    // These lines are left out of both the parser and the expected text, so what remains is one
    // unbroken run of deltas.
    if (r.line.find("content_block_start") != std::string::npos || r.line.find("assistant") != std::string::npos)
      continue;
    claude.feed(std::string_view(r.line));
    // A line the reference cannot read adds nothing, and the parser must ignore it as well without
    // losing the text collected so far.
    want += full(r.line).value_or("");
  }
  // replySoFar() gives trimmed text, so the expected text has to be trimmed in the same way.
  EXPECT_EQ(claude.replySoFar(), QString::fromStdString(want).trimmed());
}

TEST(ToolLines, SummarizeClipAndLabels) {
  // One character over the clip length of 140, the smallest text that must be shortened.
  const QString c141(141, QChar('x'));
  const QString p300 = "/" + QString(299, QChar('p'));
  auto obj = [](const std::string& s) { return Json::parse(s); };
  EXPECT_EQ(summarizeToolInput("Bash", Json{{"command", c141.toStdString()}}), QString(140, QChar('x')) + kEllipsis);
  // A file path is kept whole even at 300 characters, while the Bash command above is cut at 140.
  EXPECT_EQ(summarizeToolInput("Read", Json{{"file_path", p300.toStdString()}}), p300);
  // For a tool it does not know, the summary takes the first value that is a non-empty string: the
  // number and the empty string are passed over and "found" is used. With no such value the
  // summary is empty.
  EXPECT_EQ(summarizeToolInput("Mystery", obj(R"({"n":1,"e":"","s":"found"})")), "found");
  EXPECT_EQ(summarizeToolInput("Mystery", obj(R"({"n":1})")), "");
  // Several engines name the same input differently, so TargetFile is accepted for Write and
  // CommandLine for PowerShell.
  EXPECT_EQ(summarizeToolInput("Write", obj(R"({"TargetFile":"/t"})")), "/t");
  EXPECT_EQ(summarizeToolInput("PowerShell", obj(R"({"CommandLine":"dir"})")), "dir");
  // A null pattern counts as missing, and the next key for this tool, the path, is used.
  EXPECT_EQ(summarizeToolInput("Grep", obj(R"({"path":"src","pattern":null})")), "src");
  EXPECT_EQ(summarizeToolInput("WebSearch", obj(R"({"query":"qt"})")), "qt");
  EXPECT_EQ(summarizeToolInput("Edit", obj("{}")), "");
  // Antigravity's tool names are mapped to the labels the other engines use. An unknown name is
  // shown as it is.
  EXPECT_EQ(antigravityToolLabel("open_browser_url"), "WebFetch");
  EXPECT_EQ(antigravityToolLabel("multi_replace_file_content"), "Edit");
  EXPECT_EQ(antigravityToolLabel("list_dir"), "Glob");
  EXPECT_EQ(antigravityToolLabel("brand_new_tool"), "brand_new_tool");
  // Exactly 140 characters fit and get no ellipsis.
  EXPECT_EQ(clip(QString(140, QChar('y'))), QString(140, QChar('y')));
  // A surrogate pair across the cut stays whole.
  const QString emoji = QString(139, QChar('a')) + QString::fromUtf8("\xF0\x9F\x98\x80") + "zz";
  // The emoji takes two UTF-16 units, at positions 139 and 140, so a cut after 140 units would
  // keep only its first half. The cut moves back by one and drops the pair entirely, leaving 139
  // letters and the ellipsis.
  EXPECT_EQ(clip(emoji), QString(139, QChar('a')) + kEllipsis);
}

TEST(ToolLines, AiActionJson) {
  AiAction a{"Bash", "ls"};
  // Compares the exact text, so the order of the keys matters as well: tool first, then detail.
  EXPECT_EQ(a.toJson().dump(), R"({"tool":"Bash","detail":"ls"})");
  // A missing detail and a null one both read as empty text. The tool is required: with a number
  // in its place there is no result and the error text is filled.
  EXPECT_EQ(AiAction::fromJson(Json::parse(R"({"tool":"Read"})")), (AiAction{"Read", ""}));
  EXPECT_EQ(AiAction::fromJson(Json::parse(R"({"tool":"Read","detail":null})")), (AiAction{"Read", ""}));
  QString error;
  EXPECT_FALSE(AiAction::fromJson(Json::parse(R"({"tool":3})"), &error));
  EXPECT_FALSE(error.isEmpty());
}

// ---- coalescer -----------------------------------------------------------------------------

class ManualTimer : public CoalescerTimer {
 public:
  // Keeps the callback instead of waiting, so the test decides when time is up. A second start()
  // would replace the callback and leave another entry in startedWith.
  void start(int ms, std::function<void()> fire) override {
    startedWith.push_back(ms);
    fire_ = std::move(fire);
  }
  void cancel() override { fire_ = nullptr; }
  void fire() {
    // The callback is taken out before it runs. It may therefore start the timer again without
    // having the new callback cleared afterwards, and firing with nothing pending does nothing.
    auto f = std::exchange(fire_, nullptr);
    if (f) f();
  }
  bool pending() const { return static_cast<bool>(fire_); }
  // Every delay asked for, in milliseconds. Its length also shows how often the timer was started.
  std::vector<int> startedWith;

 private:
  std::function<void()> fire_;
};

TEST(ProgressCoalescer, NewestStateAtMostEvery80ms) {
  qint64 now = 1000;
  // The coalescer takes ownership through the unique_ptr below. This plain pointer is for looking
  // in from outside and is valid only as long as c lives.
  auto* timer = new ManualTimer;
  std::vector<QString> seen;
  // The clock is a lambda over now, so time passes only when the test changes it. The captured
  // variables are declared before c and outlive it.
  ProgressCoalescer c([&](const QString& r, const QList<AiAction>&) { seen.push_back(r); }, [&] { return now; },
                      std::unique_ptr<CoalescerTimer>(timer));
  c.flush();  // nothing pending: nothing delivered
  EXPECT_TRUE(seen.empty());
  // Nothing has been delivered yet, so the first state goes out at once, at 1000, and opens the 80
  // ms window.
  c.push("one", {});
  now += 5;
  c.push("two", {});
  now += 5;
  c.push("three", {{"Bash", "ls"}});
  EXPECT_EQ(seen, (std::vector<QString>{"one"}));
  // The push at 1005 starts the timer for the rest of the window, 80 - 5 = 75. The push at 1010
  // only replaces the waiting state and does not start it again, otherwise steady output could
  // delay delivery without end.
  EXPECT_EQ(timer->startedWith, (std::vector<int>{75}));
  now = 1080;
  timer->fire();
  // "two" is never delivered: it was overtaken by "three" while waiting. Each state is complete in
  // itself, so skipping one loses nothing.
  EXPECT_EQ(seen, (std::vector<QString>{"one", "three"}));
  now = 1100;
  // Only 20 ms have passed since the delivery at 1080, so this state has to wait for the timer.
  c.push("four", {});
  EXPECT_TRUE(timer->pending());
  c.flush();  // the end of a run delivers the last state at once
  EXPECT_EQ(seen.back(), "four");
  // The flush also cancels the timer. If it stayed armed, it could fire after the run had ended.
  EXPECT_FALSE(timer->pending());
  // 200 ms after the flush at 1100 the window is long over, so the next push is delivered directly
  // again.
  now = 1300;
  c.push("five", {});
  EXPECT_EQ(seen.back(), "five");
}

TEST(ProgressCoalescer, RealTimerDelivers) {
  // The default timer and the event loop rely on Qt's application object, so it has to be there
  // before either is used.
  testing_util::testApp();
  std::vector<QString> seen;
  QEventLoop loop;
  ProgressCoalescer c([&](const QString& r, const QList<AiAction>&) {
    seen.push_back(r);
    // The second delivery is the delayed one, and the test is finished with it.
    if (seen.size() == 2) loop.quit();
  });
  c.push("a", {});
  c.push("b", {});
  // "b" cannot have arrived yet, because its timer needs the event loop, which has not started.
  EXPECT_EQ(seen.size(), 1u);
  // An upper limit of five seconds: if the second delivery never comes, the loop still ends and
  // the comparison below fails instead of the test hanging.
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_EQ(seen, (std::vector<QString>{"a", "b"}));
}

// ---- Windows steps -------------------------------------------------------------------------

TEST(WindowsLaunch, PathsAndWrappers) {
  // The directories in the first argument come first, then those of the third, then those of the
  // second. Duplicates are found without regard to case and the first spelling wins: "c:\tools"
  // gives way to "C:\Tools", and "D:\X" to "D:\x". The empty entry between the two semicolons is
  // dropped.
  EXPECT_EQ(mergePathEnv({"C:\\Tools"}, QString("D:\\X;;E:\\y"), QString("c:\\tools;D:\\x")), "C:\\Tools;D:\\x;E:\\y");
  EXPECT_EQ(mergePathEnv({}, std::nullopt, std::nullopt), "");
  // With case-sensitive comparison "/opt/A" is a directory of its own and stays, while the second
  // "/opt/a" is dropped. The space before "/bin" is trimmed away.
  EXPECT_EQ(mergePathEnv({"/opt/a"}, QString("/usr/bin:/opt/A"), QString("/opt/a: /bin"), ':', Qt::CaseSensitive),
            "/opt/a:/bin:/usr/bin:/opt/A");
  // There is no directory to return for a bare name, nor when the only separator is the first
  // character. Both kinds of slash are understood otherwise.
  EXPECT_FALSE(dirOf("claude"));
  EXPECT_FALSE(dirOf("\\claude.cmd"));
  EXPECT_EQ(dirOf("C:\\a\\b.cmd"), QString("C:\\a"));
  EXPECT_EQ(dirOf("/usr/bin/x"), QString("/usr/bin"));

  // A shortened npm wrapper: the script to run stands in quotes behind the %dp0% variable, which
  // holds the wrapper's own directory.
  const QString wrapper =
      "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\nEXIT /b\r\n:start\r\n"
      "\"%_prog%\"  \"%dp0%\\node_modules\\@anthropic-ai\\claude-code\\cli.js\" %*\r\n";
  // The directory ends in a backslash here and the result still has only one at the joint.
  EXPECT_EQ(npmWrapperScript(wrapper, "C:\\Users\\u\\AppData\\Roaming\\npm\\"),
            QString("C:\\Users\\u\\AppData\\Roaming\\npm\\node_modules\\@anthropic-ai\\claude-code\\cli.js"));
  // The direct form %~dp0 is accepted too, forward slashes are turned into backslashes, and the
  // extension may be in upper case.
  EXPECT_EQ(npmWrapperScript("node \"%~dp0/lib/main.JS\"", "D:\\w"), QString("D:\\w\\lib\\main.JS"));
  // A script named without the wrapper's directory is not resolved, since its place would depend
  // on the current directory.
  EXPECT_FALSE(npmWrapperScript("@echo off\r\nnode main.js\r\n", "D:\\w"));

  // "C:\Program Files\nodejs" follows from the program directory and also stands in the list with
  // spaces around it, yet appears once. Empty arguments and entries add no directory.
  EXPECT_EQ(windowsNodeDirs("C:\\A", "", "", {" C:\\Program Files\\nodejs ", "", "D:\\bin"}, "C:\\Program Files", ""),
            (QStringList{"C:\\Program Files\\nodejs", "C:\\A\\npm", "C:\\A\\nvm", "D:\\bin"}));
}

TEST(WindowsLaunch, Plans) {
  const QString npm = "C:\\Users\\u\\AppData\\Roaming\\npm";
  const QString cmd = npm + "\\claude.cmd";
  const QString script = npm + "\\node_modules\\@anthropic-ai\\claude-code\\cli.js";
  const QString node = "C:\\Program Files\\nodejs\\node.exe";
  // Stands in for the disk: only claude.cmd can be read, and isFile below knows only the script it
  // points to. The planner gets its file access passed in, which lets these Windows rules run on
  // another system.
  auto read = [&](const QString& p) -> std::optional<QString> {
    if (p == cmd) return QString("\"%_prog%\" \"%dp0%\\node_modules\\@anthropic-ai\\claude-code\\cli.js\" %*");
    return std::nullopt;
  };
  auto isFile = [&](const QString& p) { return p == script; };
  const QStringList args{"-p", "--verbose"};

  // The wrapper can be resolved and node is known, so node is started directly with the script as
  // first argument. This avoids the shell and its own quoting rules for the arguments.
  CliLaunch viaNode = planWindowsLaunch(args, cmd, "claude", QString("C:\\Windows"), QString("C:\\own"), node, read,
                                        isFile);
  EXPECT_EQ(viaNode.executable, node);
  EXPECT_EQ(viaNode.args, (QStringList{script, "-p", "--verbose"}));
  EXPECT_FALSE(viaNode.runInShell);
  // The wrapper's directory and node's directory come ahead of the two given paths, so the child
  // process finds the same tools first.
  EXPECT_EQ(viaNode.path, npm + ";C:\\Program Files\\nodejs;C:\\Windows;C:\\own");

  // Without node the wrapper itself has to be run, and a .cmd file needs the shell.
  CliLaunch noNode = planWindowsLaunch(args, cmd, "claude", std::nullopt, std::nullopt, std::nullopt, read, isFile);
  EXPECT_EQ(noNode.executable, cmd);
  EXPECT_TRUE(noNode.runInShell);
  EXPECT_EQ(noNode.toString(), cmd + " -p --verbose (shell)");

  // The extension is compared without regard to case, and a real executable runs without a shell
  // even though node is available.
  CliLaunch exe = planWindowsLaunch(args, QString("D:\\bin\\codex.EXE"), "codex", QString("D:\\bin"), std::nullopt,
                                    node, read, isFile);
  EXPECT_FALSE(exe.runInShell);
  EXPECT_EQ(exe.executable, "D:\\bin\\codex.EXE");

  // Nothing was found on the disk, so the bare name is left to the shell to resolve.
  CliLaunch bare = planWindowsLaunch(args, std::nullopt, "gemini", std::nullopt, std::nullopt, node, read, isFile);
  EXPECT_EQ(bare.executable, "gemini");
  EXPECT_TRUE(bare.runInShell);

  const QStringList tried = windowsExecutableCandidates("claude", "C:\\Users\\u", "", "C:\\L",
                                                        QString(" D:\\x ;;C:\\AnthropicClaude\\app"));
  // Each directory is tried with .exe, .cmd and .bat and then without an extension, so the
  // candidates come in groups of four. Indexes 4 and 8 below are the starts of the second and
  // third group.
  EXPECT_EQ(tried.mid(0, 4),
            (QStringList{"C:\\Users\\u\\.local\\bin\\claude.exe", "C:\\Users\\u\\.local\\bin\\claude.cmd",
                         "C:\\Users\\u\\.local\\bin\\claude.bat", "C:\\Users\\u\\.local\\bin\\claude"}));
  EXPECT_EQ(tried[4], "C:\\L\\Programs\\claude\\claude.exe");
  EXPECT_EQ(tried[8], "C:\\L\\claude\\bin\\claude.exe");
  // Three fixed directories and one from the PATH, four names each: 4 * 4 = 16. The PATH entry
  // under AnthropicClaude is left out, as is the empty one.
  EXPECT_EQ(tried.size(), 16);  // the persistent PATH adds D:\x only
  EXPECT_EQ(tried.last(), "D:\\x\\claude");
  // Without a name there is nothing to look for, and the list stays empty instead of holding paths
  // that end in a bare extension.
  EXPECT_TRUE(windowsExecutableCandidates("", "C:\\u", "", "", std::nullopt).isEmpty());

  // The same failure is worded differently by Windows, Node, POSIX calls and the command shell, so
  // each wording is recognised by its text.
  for (const char* yes :
       {"The system cannot find the file specified.", "spawn claude ENOENT", "errno = 2",
        "execve: No such file or directory", "'claude' is not recognized as an internal command", "exit 9009"}) {
    EXPECT_TRUE(looksLikeMissingExecutable(QString::fromUtf8(yes))) << yes;
  }
  EXPECT_TRUE(looksLikeMissingExecutable(QString::fromUtf8("지정된 파일을 찾을 수 없습니다")));
  // The file exists in this case but may not be run, so it must not be reported as missing.
  EXPECT_FALSE(looksLikeMissingExecutable("Permission denied"));
}

// ---- answered models and the Codex rules ---------------------------------------------------

QProcessEnvironment homeEnv(const QString& home) {
  // Starts from an empty environment and not from the system's, so a CODEX_HOME set on the machine
  // running the tests cannot redirect the search.
  QProcessEnvironment env;
  env.insert("HOME", home);
  return env;
}

TEST(AnsweredModel, CodexSessionLogs) {
  QTemporaryDir tmp;
  const QString day = tmp.path() + "/.codex/sessions/2026/03/04";
  // %1 is the model and %2 further payload fields or nothing. Passing both to one arg() call fills
  // them in a single pass, so a percent sign in a value would not be taken for a placeholder.
  const QString ctx = R"({"type":"turn_context","payload":{"model":"%1"%2}})";
  // Two of these lines must be passed over: one contains the marker but is not valid JSON, the
  // other mentions turn_context only in a note and has a different type.
  writeFile(day + "/rollout-2026-03-04T10-00-00-S1.jsonl",
            (ctx.arg("gpt-5", R"(,"effort":"high")") + "\n" + "{\"turn_context\" broken\n" +
             R"({"type":"other","payload":{"model":"x"},"note":"turn_context"})"
             "\n" +
             ctx.arg("gpt-5-codex", R"(,"effort":"null")") + "\n")
                .toUtf8());
  // The last entry has no effort and has spaces around the model name.
  writeFile(day + "/rollout-2026-03-04T11-00-00-S2.jsonl",
            (ctx.arg("gpt-5", R"(,"effort":"medium")") + "\n" + ctx.arg(" gpt-5.1 ", "") + "\n").toUtf8());
  writeFile(tmp.path() + "/.codex/sessions/2025/12/31/rollout-x-S3.jsonl",
            (ctx.arg("old-model", R"(,"effort":"low")") + "\n").toUtf8());
  writeFile(tmp.path() + "/.codex/sessions/2025/12/31/rollout-x-S4.jsonl", "no model here\n");
  const auto env = homeEnv(tmp.path());
  // The last valid turn_context decides. Its effort is the text "null", which counts as no effort,
  // so the model stands alone.
  EXPECT_EQ(await(codexAnsweredModel("S1", env)), QString("gpt-5-codex"));
  // The "medium" of the earlier turn is not carried over to the later one, and the spaces are
  // trimmed.
  EXPECT_EQ(await(codexAnsweredModel("S2", env)), QString("gpt-5.1"));
  // An effort is added behind the model. The file lies under another year, so the search is not
  // limited to the newest folders by name.
  EXPECT_EQ(await(codexAnsweredModel("S3", env)), QString::fromUtf8("old-model · low"));
  // A log without a model, an id without a log and an empty id all give an empty result.
  EXPECT_FALSE(await(codexAnsweredModel("S4", env)));
  EXPECT_FALSE(await(codexAnsweredModel("S9", env)));
  EXPECT_FALSE(await(codexAnsweredModel("", env)));

  // CODEX_HOME, when set, takes the place of ~/.codex.
  auto env2 = env;
  env2.insert("CODEX_HOME", tmp.path() + "/.codex");
  EXPECT_EQ(await(codexAnsweredModel("S1", env2)), QString("gpt-5-codex"));
  // HOME still leads to a folder with the S1 log. An empty result therefore proves that ~/.codex
  // is not searched as a fallback once CODEX_HOME is set.
  env2.insert("CODEX_HOME", tmp.path() + "/elsewhere");
  EXPECT_FALSE(await(codexAnsweredModel("S1", env2)));
}

TEST(AnsweredModel, CodexSearchStopsAfter120Days) {
  QTemporaryDir tmp;
  const QString sessions = tmp.path() + "/.codex/sessions";
  // Creates 121 day folders named 001 to 121. The numbers are padded to three digits so that
  // sorting by name matches their order as numbers.
  for (int d = 1; d <= 121; ++d) QDir().mkpath(sessions + QString("/2026/01/%1").arg(d, 3, 10, QChar('0')));
  writeFile(sessions + "/2026/01/001/rollout-a-OLD.jsonl", R"({"type":"turn_context","payload":{"model":"m"}})"
                                                           "\n");
  writeFile(sessions + "/2026/01/002/rollout-a-NEAR.jsonl", R"({"type":"turn_context","payload":{"model":"n"}})"
                                                            "\n");
  // Counted from the newest, folders 121 down to 002 are 120 days, so NEAR is in the last folder
  // searched and OLD, in 001, is one beyond the limit.
  EXPECT_EQ(await(codexAnsweredModel("NEAR", homeEnv(tmp.path()))), QString("n"));
  EXPECT_FALSE(await(codexAnsweredModel("OLD", homeEnv(tmp.path()))));
}

TEST(AnsweredModel, AntigravityLogs) {
  QTemporaryDir tmp;
  const QString log = tmp.path() + "/.gemini/antigravity-cli/log";
  // replace() changes an array in place, so each use below works on its own copy and the %1 in
  // this template stays.
  const QByteArray line = R"(selected model override to backend: label="%1")";
  writeFile(log + "/cli-2026-01-01.log", "conv C1\n" + QByteArray(line).replace("%1", "old-a") + "\n");
  writeFile(log + "/cli-2026-01-02.log", "conv C1 again, no model line\n");
  writeFile(log + "/cli-2026-01-03.log", "conv C2\n" + QByteArray(line).replace("%1", "first") + "\n" +
                                             QByteArray(line).replace("%1", " second ") + "\n" +
                                             QByteArray(line).replace("%1", "  ") + "\n");
  // Has the right id and a model line, but its name does not start with "cli-", so it must not be
  // considered even though it carries the latest date.
  writeFile(log + "/other-2026-01-04.log", "conv C1 " + QByteArray(line).replace("%1", "ignored") + "\n");
  const auto env = homeEnv(tmp.path());
  // The file of January 2 names C1 without a model. The older "old-a" is not used in its place, as
  // it may no longer be what answered.
  EXPECT_FALSE(await(antigravityAnsweredModel("C1", env)));  // the newest file with the id decides
  // The last label that is not blank wins: "second" is trimmed, and the blank one after it is
  // ignored.
  EXPECT_EQ(await(antigravityAnsweredModel("C2", env)), QString("second"));
  EXPECT_FALSE(await(antigravityAnsweredModel("C3", env)));
  EXPECT_FALSE(await(antigravityAnsweredModel("", env)));
}

TEST(CodexRules, WrittenOncePerRun) {
  QTemporaryDir tmp;
  QStringList log;
  auto logFn = [&](const QString& l) { log << l; };
  auto env = homeEnv(tmp.path());
  // Without CODEX_HOME the folder lies under HOME. Once the variable is set it comes first, and
  // with neither of them there is no folder at all.
  EXPECT_EQ(codexRulesDir(env), tmp.path() + "/.codex/rules");
  env.insert("CODEX_HOME", tmp.path() + "/ch");
  EXPECT_EQ(codexRulesDir(env), tmp.path() + "/ch/rules");
  EXPECT_FALSE(codexRulesDir(QProcessEnvironment()));

  const QString file = tmp.path() + "/ch/rules/torvane_url_open.rules";
  CodexRulesKeeper keeper;
  // The folder "ch/rules" does not exist yet, so ensure() has to create it before it can write.
  await(keeper.ensure(env, logFn));
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("prefix_rule(pattern=[\"Start-Process\"], decision=\"allow\")\n"));
  EXPECT_EQ(log, QStringList{"codex rules: wrote " + file});
  // Removing the file makes a second write visible. The keeper remembers that it has already run
  // and does not look at the disk again.
  QFile::remove(file);
  await(keeper.ensure(env, logFn));  // once per run
  EXPECT_FALSE(QFile::exists(file));

  CodexRulesKeeper second;  // in place already: nothing written, nothing logged
  writeFile(file, CodexRulesKeeper::kRuleText);
  // Drops the entry of the first keeper, so anything found in the log afterwards comes from this
  // one.
  log.clear();
  await(second.ensure(env, logFn));
  EXPECT_TRUE(log.isEmpty());

  CodexRulesKeeper failing;  // CODEX_HOME is a file: the failure is logged, never thrown
  writeFile(tmp.path() + "/plainfile", "x");
  // No rules folder can be created below a regular file, which makes the write fail on any machine
  // without changing permissions.
  env.insert("CODEX_HOME", tmp.path() + "/plainfile");
  await(failing.ensure(env, logFn));
  // The log was empty before this call, so the single line is the failure. ASSERT protects the
  // access to log[0].
  ASSERT_EQ(log.size(), 1);
  EXPECT_TRUE(log[0].startsWith(QString::fromUtf8("codex rules: write failed — "))) << log[0].toStdString();
}

// ---- fuzzing -------------------------------------------------------------------------------

class ParserFuzz : public testing::TestWithParam<const char*> {};

TEST_P(ParserFuzz, ShortRun) {
  const std::string name = GetParam();
  const std::string bin = torvane::testkit::binary_dir() + "/fuzz/ai_parsers_fuzz";
  // The fuzz program is a separate build target and may be absent. That fails the test only where
  // TORVANE_FUZZERS says fuzzers belong to the build; elsewhere it is skipped, so it is not
  // mistaken for a pass.
  if (access(bin.c_str(), X_OK) != 0) {
    if (TORVANE_FUZZERS) FAIL() << bin << " not built (ninja engines_fuzzers)";
    GTEST_SKIP() << "fuzz target not built in this tree";
  }
  // Holds the log, new inputs and any failing input, and is removed with the object at the end of
  // the test.
  QTemporaryDir work;
  const std::string dir = work.path().toStdString();
  const std::string seeds = torvane::testkit::source_dir() + "/app/chat/engines/fuzz/corpus/" + name;
  const std::string log = dir + "/log";
  // libFuzzer puts this text directly in front of the file name, so the closing slash is needed to
  // place the file inside the folder.
  const std::string artifacts = "-artifact_prefix=" + dir + "/";
  // One fuzz program serves all parsers and learns from this variable which one to run.
  const std::string parserEnv = "TORVANE_FUZZ_PARSER=" + name;
  // libFuzzer writes new inputs to the first folder it is given, so the temporary one stands
  // before the seeds and the source tree stays unchanged. The array holds only pointers into the
  // strings above, which must live until the spawn, and ends with a null pointer.
  const char* argv[] = {bin.c_str(), "-max_total_time=2", "-timeout=10", "-rss_limit_mb=1024", "-max_len=4096",
                        "-seed=1",   artifacts.c_str(),   dir.c_str(),   seeds.c_str(),        nullptr};
  // The child gets the whole current environment plus the parser's name. The list holds pointers
  // only and needs the closing null, as argv does.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(parserEnv.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The order matters: standard output is opened on the log first, then standard error is made a
  // copy of it. The other way round, errors would go to the test's own output.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so zero is success and errno is not used.
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, const_cast<char**>(argv), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  // Waits for the child to end before the log is read, so its output is complete. The run's length
  // is bounded by the time limits passed to the fuzzer.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string out = text.str();
  // Ending through a signal counts as a failure just like a nonzero exit code. Only the last 6000
  // characters are shown, because the report of a crash stands at the end.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " found a failing input:\n"
                                                             << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
  // libFuzzer prints this word when it finishes its runs. An exit code of zero alone would not
  // show that any fuzzing took place.
  EXPECT_NE(out.find("Done "), std::string::npos) << out;
}

// Each name is used three times: as the value of the environment variable, as the name of the seed
// folder and as the name of the test. The last of these allows no hyphens, hence "app_server".
INSTANTIATE_TEST_SUITE_P(Parsers, ParserFuzz, testing::Values("claude", "codex", "app_server", "antigravity", "plain"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace torvane::app
