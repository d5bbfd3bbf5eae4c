// Front matter reader and the writing convention.
#include <gtest/gtest.h>

#include <cctype>

#include "talk/src/frontmatter.h"

namespace torvane::talk {
namespace {

using L = FrontList;

// Pins down how a front matter block is read and written. One-line header cases run through a
// parameterized test that wraps each line in a minimal block, while the plain tests cover block
// boundaries, lookups and the writer. Writer output goes back through the parser, so both sides
// must agree on quoting, lists and line feeds. Expected values are either text or a list, and a
// case fails if the parser picks the wrong kind.
struct ValueCase {
  const char* line;  // one header line
  const char* key;
  FrontValue want;
};

class FrontValueTest : public testing::TestWithParam<ValueCase> {};

// "07_a_x_y" for line 7, "a: x # y": letters and digits of the line after its index, which keeps
// lines that differ only in punctuation apart.
std::string case_name(const testing::TestParamInfo<ValueCase>& p) {
  // The index keeps names unique where the text alone would not: "a: x # y" and "a: x#y" both
  // reduce to a_x_y. It also ensures that n is never empty, so back() is valid and the trimming
  // loop stops at a digit.
  std::string n = (p.index < 10 ? "0" : "") + std::to_string(p.index) + "_";
  for (const char* c = p.param.line; *c; ++c) {
    // isalnum needs a value in the unsigned char range; the UTF-8 bytes of one case would be
    // negative where char is signed.
    if (std::isalnum(static_cast<unsigned char>(*c)))
      n += *c;
    else if (n.back() != '_')
      n += '_';
  }
  while (n.back() == '_') n.pop_back();
  return n;
}

TEST_P(FrontValueTest, HeaderLine) {
  const ValueCase& c = GetParam();
  auto fm = parse_front_matter(std::string("---\n") + c.line + "\n---\n");
  ASSERT_TRUE(fm) << c.line;
  const FrontValue* v = fm->value(c.key);
  ASSERT_NE(v, nullptr) << c.line;
  EXPECT_EQ(*v, c.want) << c.line;
}

// A # starts a comment only after a blank or tab and outside quotes, so "x#y" stays whole. Only an
// outer pair of quotes is removed. Lists are split at commas before quotes are looked at, so
// ['a,b'] gives "'a" and "b'", and empty items vanish. An unclosed "[a" is plain text.
INSTANTIATE_TEST_SUITE_P(
    Values, FrontValueTest,
    testing::Values(
        ValueCase{"key:", "key", std::string()}, ValueCase{"key: # note", "key", std::string()},
        ValueCase{"key: ''", "key", std::string()}, ValueCase{"key: \"\"", "key", std::string()},
        ValueCase{"k:v", "k", std::string("v")}, ValueCase{"a: b: c", "a", std::string("b: c")},
        ValueCase{"a: x # y", "a", std::string("x")}, ValueCase{"a: x#y", "a", std::string("x#y")},
        ValueCase{"a: x\t# y", "a", std::string("x")}, ValueCase{"a: 'x # y' # z", "a", std::string("x # y")},
        ValueCase{"a: it's # fine", "a", std::string("it's # fine")}, ValueCase{"a: 'x'y'", "a", std::string("x'y")},
        ValueCase{"a: \"", "a", std::string("\"")}, ValueCase{"a: [", "a", std::string("[")},
        ValueCase{"a: x", "a", std::string("x")}, ValueCase{"a: \xC3\xA9", "a", std::string("\xC3\xA9")},
        ValueCase{"to: [a, b]", "to", L{"a", "b"}}, ValueCase{"to: [a", "to", std::string("[a")},
        ValueCase{"to: [a, b] # c", "to", L{"a", "b"}}, ValueCase{"to: []", "to", L{}},
        ValueCase{"to: ['a,b']", "to", L{"'a", "b'"}}, ValueCase{"to: [a, 'b', '', c d]", "to", L{"a", "b", "c d"}},
        ValueCase{"to: [ \"x\" ,, y ]", "to", L{"x", "y"}},
        ValueCase{"  indented :  v  ", "indented", std::string("v")}, ValueCase{": v", "", std::string("v")}),
    case_name);

TEST(FrontMatter, Blocks) {
  // LF and CRLF endings, no final line feed.
  for (const char* doc : {"---\njob: a\n---\nbody", "---\r\njob: a\r\n---\r\nbody"}) {
    auto fm = parse_front_matter(doc);
    ASSERT_TRUE(fm);
    EXPECT_EQ(fm->front_text("job"), "a");
    // The body gains the final line feed that the input lacks, and CRLF input gives the same bytes
    // as LF.
    EXPECT_EQ(fm->body, "body\n");
  }
  auto bom = parse_front_matter("\xEF\xBB\xBF---\njob: a\n---\n");
  ASSERT_TRUE(bom);
  EXPECT_EQ(bom->front_text("job"), "a");
  EXPECT_EQ(bom->body, "");

  EXPECT_TRUE(parse_front_matter("--- \njob: a\n---\t\n"));  // trailing blanks allowed
  EXPECT_FALSE(parse_front_matter(" ---\njob: a\n---\n"));   // leading blank is not
  EXPECT_FALSE(parse_front_matter("---\njob: a\nto: b\n"));  // no closing line
  EXPECT_FALSE(parse_front_matter(""));
  EXPECT_FALSE(parse_front_matter("\xEF\xBB\xBF"));
  // A block further down does not count; the opening line must be the first one.
  EXPECT_FALSE(parse_front_matter("# title\n---\na: b\n---\n"));

  auto fm = parse_front_matter(
      "---\n"
      "job: first\n"
      "----\n"          // no colon: skipped
      "- item\n"        // no colon: skipped
      "# c: comment\n"  // comment line
      "   ---x: y\n"
      "job: second\n"
      "  ---\n"  // indented: not the closing line (no colon, skipped)
      "---\n"
      "line\r\r\n"
      "---\n"
      "k: v\n"
      "---\n");
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->front_text("job"), "second");
  EXPECT_EQ(fm->front_text("---x"), "y");
  // Only job and ---x are left: the repeated job overwrites its first value, and the comment line
  // adds no key although it has a colon.
  EXPECT_EQ(fm->fields.size(), 2u);
  // The first unindented --- ends the block, so the later --- and "k: v" remain body text. One
  // carriage return is taken off each line end: "\r\r\n" becomes "\r\n".
  EXPECT_EQ(fm->body, "line\r\n---\nk: v\n---\n");
}

TEST(FrontMatter, Lookups) {
  auto fm = parse_front_matter("---\nb: [x, y]\na: t\nab: u\n---\n");
  ASSERT_TRUE(fm);
  std::vector<std::string> keys;
  for (const auto& kv : fm->fields) keys.push_back(kv.first);
  // Fields iterate in key order, not in document order.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));
  // A list read as text gives the same nullopt as an absent key, whereas text read as a list
  // becomes a list of one.
  EXPECT_EQ(fm->front_text("b"), std::nullopt);
  EXPECT_EQ(fm->front_text("zz"), std::nullopt);
  EXPECT_EQ(fm->front_list("b"), (L{"x", "y"}));
  EXPECT_EQ(fm->front_list("a"), (L{"t"}));
}

TEST(FrontMatter, WriterGoldenAndReadBack) {
  std::string doc = FrontMatterWriter()
                        .field("job", "20261214-0227_1a2b")
                        .list("to", {"pc-a", "pc b"})
                        .field("verdict", front_quote("say \"hi\" # now"))
                        .finish("# 목표\nline");
  EXPECT_EQ(doc,
            "---\ntalk: 1\njob: 20261214-0227_1a2b\nto: [pc-a, pc b]\n"
            "verdict: \"say 'hi' # now\"\n---\n# 목표\nline\n");
  auto fm = parse_front_matter(doc);
  ASSERT_TRUE(fm);
  EXPECT_EQ(fm->front_text("talk"), "1");
  EXPECT_EQ(fm->front_list("to"), (L{"pc-a", "pc b"}));
  // front_quote turns inner double quotes into single ones, so the text does not come back exactly
  // as given. The outer quotes keep "# now" from being read as a comment.
  EXPECT_EQ(fm->front_text("verdict"), "say 'hi' # now");
  EXPECT_EQ(fm->body, "# 목표\nline\n");
  // finish adds a line feed only if the body does not end in one, so an empty body becomes one
  // blank line.
  EXPECT_EQ(FrontMatterWriter().finish(""), "---\ntalk: 1\n---\n\n");
  EXPECT_EQ(FrontMatterWriter().finish("x\n"), "---\ntalk: 1\n---\nx\n");
}

}  // namespace
}  // namespace torvane::talk
