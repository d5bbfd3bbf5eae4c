// Rule packs: parsing the pack text, merging layers (locks, softened enforcement), demoting
// enforcers without a gate, rendering for a turn.
#include <gtest/gtest.h>

#include "app/chat/engines/rule_pack.h"

namespace torvane::app {
namespace {

TEST(RulePack, ParsesHeadsMetaAndBodies) {
  const QString text =
      "intro line is ignored\n"
      "@rule a\n"
      "title: First\n"
      "scope: dev\n"
      "lock: True\n"
      "enforce: Gate\n"
      "\n"
      "line one\n"
      "title: not meta any more\n"
      "\n"
      "@rule empty\n"
      "title: no body\n"
      "  @rule indented x\n"
      "@rule two words\n"
      "@rule b\n"
      "enabled: FALSE\n"
      "enforce: loud\n"
      "body b\n";
  const auto items = RulePack::parse(text, "L");
  ASSERT_EQ(items.size(), 3);
  EXPECT_EQ(items[0].id, "a");
  EXPECT_EQ(items[0].title, "First");
  EXPECT_EQ(items[0].scope, "dev");
  EXPECT_TRUE(items[0].lock);
  EXPECT_EQ(items[0].enforce, RuleEnforce::gate);
  EXPECT_EQ(items[0].body, "line one\ntitle: not meta any more");
  // An indented head and a head with two words are body lines.
  EXPECT_EQ(items[1].id, "empty");
  EXPECT_EQ(items[1].body, "  @rule indented x\n@rule two words");
  EXPECT_EQ(items[2].id, "b");
  EXPECT_FALSE(items[2].enabled);
  EXPECT_EQ(items[2].enforce, RuleEnforce::prompt);
  EXPECT_TRUE(items[2].enforceDeclared);
  EXPECT_EQ(items[2].title, "b");
  EXPECT_EQ(items[2].layer, "L");
}

TEST(RulePack, AHeadWithOnlyMetaLinesYieldsNothing) {
  EXPECT_TRUE(RulePack::parse("@rule x\ntitle: t\nscope: dev\n", "L").isEmpty());
  // "enabled: no" keeps the rule on.
  EXPECT_TRUE(RulePack::parse("@rule x\nenabled: no\nbody\n", "L")[0].enabled);
}

QList<RuleItem> pack(const QString& text, const QString& layer) { return RulePack::parse(text, layer); }

TEST(RulePack, MergeHonoursLocksAndRefusesSofterEnforcement) {
  struct Case {
    const char* name;
    const char* base;
    const char* over;
    // expected after the merge
    const char* body;
    RuleEnforce enforce;
    bool enabled;
    const char* scope;
    const char* title;
    const char* ignoredReason;  // "" none
  };
  const Case cases[] = {
      {"a later body replaces", "@rule r\ntitle: T\nold\n", "@rule r\nnew\n", "new", RuleEnforce::prompt, true, "all",
       "T", ""},
      {"a lock keeps the item", "@rule r\nlock: true\nold\n", "@rule r\nnew\n", "old", RuleEnforce::prompt, true, "all",
       "r", "잠금 항목"},
      {"a later lock does not lock", "@rule r\nold\n", "@rule r\nlock: true\nnew\n", "new", RuleEnforce::prompt, true,
       "all", "r", ""},
      {"a lower level is refused but the body taken", "@rule r\nenforce: gate\nold\n",
       "@rule r\nenforce: prompt\nnew\n", "new", RuleEnforce::gate, true, "all", "r", "강제 완화"},
      {"a higher level is taken", "@rule r\nold\n", "@rule r\nenforce: approval\nnew\n", "new", RuleEnforce::approval,
       true, "all", "r", ""},
      {"switching an enforced rule off is refused", "@rule r\nenforce: approval\nold\n",
       "@rule r\nenabled: false\nnew\n", "new", RuleEnforce::approval, true, "all", "r", "강제 완화"},
      {"switching a prompt rule off is taken", "@rule r\nold\n", "@rule r\nenabled: false\nnew\n", "new",
       RuleEnforce::prompt, false, "all", "r", ""},
      {"a redefinition enables again", "@rule r\nenabled: false\nold\n", "@rule r\nnew\n", "new", RuleEnforce::prompt,
       true, "all", "r", ""},
      {"task stays task", "@rule r\nscope: task\nold\n", "@rule r\nnew\n", "new", RuleEnforce::prompt, true, "task",
       "r", ""},
      {"dev becomes all", "@rule r\nscope: dev\nold\n", "@rule r\nnew\n", "new", RuleEnforce::prompt, true, "all", "r",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = RulePack::merge({pack(c.base, "base"), pack(c.over, "room")});
    ASSERT_EQ(r.items.size(), 1);
    EXPECT_EQ(r.items[0].body, c.body);
    EXPECT_EQ(r.items[0].enforce, c.enforce);
    EXPECT_EQ(r.items[0].enabled, c.enabled);
    EXPECT_EQ(r.items[0].scope, c.scope);
    EXPECT_EQ(r.items[0].title, c.title);
    if (*c.ignoredReason) {
      ASSERT_EQ(r.ignored.size(), 1);
      EXPECT_EQ(r.ignored[0].reason, QString::fromUtf8(c.ignoredReason));
      EXPECT_EQ(r.ignored[0].layer, "room");
    } else {
      EXPECT_TRUE(r.ignored.isEmpty());
    }
  }
  const auto r = RulePack::merge({pack("@rule r\nlock: true\ntitle: T\nx\n", "base"), pack("@rule r\ny\n", "이 폴더")});
  EXPECT_EQ(r.ignored[0].toString(), QStringLiteral("r(T) ← 이 폴더 덮어쓰기 무시(잠금 항목)"));
}

TEST(RulePack, OnlyRegisteredEnforcersKeepTheirLevel) {
  const auto items = pack("@rule outbound-publish\nenforce: approval\nx\n@rule other\nenforce: gate\ny\n", "L");
  const auto r = RulePack::applyEnforcers(items);
  EXPECT_EQ(r.items[0].enforce, RuleEnforce::approval);
  EXPECT_EQ(r.items[1].enforce, RuleEnforce::prompt);
  ASSERT_EQ(r.demoted.size(), 1);
  EXPECT_EQ(r.demoted[0].toString(), QStringLiteral("other: gate 선언 → 강제기 미등록이라 prompt으로 격하"));
}

TEST(RulePack, RendersTheRulesOfTheTurn) {
  const auto items = pack(
      "@rule a\nall one\nsecond\nthird\n@rule d\nscope: dev\ndev one\n@rule t\nscope: task\ntask one\n"
      "@rule o\nscope: odd\nodd one\n@rule off\nenabled: false\nhidden\n",
      "L");
  EXPECT_EQ(RulePack::render(items, true, false), "- all one\nsecond\nthird\n- dev one\n- task one\n- odd one");
  EXPECT_EQ(RulePack::render(items, false, false), "- all one\nsecond\nthird\n- task one\n- odd one");
  EXPECT_EQ(RulePack::render(items, true, true), "- all one\nsecond\nthird\n- odd one");
  EXPECT_EQ(RulePack::render(pack("@rule off\nenabled: false\nx\n", "L"), true, false), "");
}

}  // namespace
}  // namespace torvane::app
