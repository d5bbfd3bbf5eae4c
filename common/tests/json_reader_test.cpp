// The strict JSON reader: refusal texts with their positions, number classes, nesting limit,
// string decoding, and a differential check of syntax acceptance against python3's json.
#include "common/json_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "common/json_writer.h"
#include "common/testing/temp_dir.h"

using namespace torvane::json;

namespace {

// Parses into a throwaway Value, so a table row needs only the input and the refusal text.
std::string parse_error(std::string_view text) {
  Value v;
  return parse(text, v).error();
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(JsonReader, SyntaxRefusalsNameTheirPoint) {
  // Columns count bytes from 1 and start again after a newline. A refusal points at the byte that
  // broke the rule: in {"a" 1} the digit is byte 6. At the end of input the column is the number
  // of bytes on the last line, which is 0 for empty text. A broken UTF-8 sequence is reported at
  // its lead byte, and an unpaired surrogate escape at the last hex digit read.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trve", "expected ident at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3", "EOF while parsing a string at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[]\n\n ]", "trailing characters at line 3 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// A number without fraction or exponent stays an integer while it fits: up to 2^64-1 as Unsigned,
// down to -2^63 as Signed. One step past either end it becomes a Float, described with rounded
// digits. "-0" is a Float too, since an integer cannot keep the sign. Underflow is accepted, so
// 1e-400 reads as 0.0, while 1e400 is refused in the table of syntax errors.
TEST(JsonReader, NumbersAreClassified) {
  struct NumCase {
    std::string text;
    Value::Kind kind;
    std::string described;
  };
  const NumCase cases[] = {
      {"0", Value::Kind::Unsigned, "integer `0`"},
      {"18446744073709551615", Value::Kind::Unsigned, "integer `18446744073709551615`"},
      {"18446744073709551616", Value::Kind::Float, "floating point `18446744073709552000.0`"},
      {"-1", Value::Kind::Signed, "integer `-1`"},
      {"-9223372036854775808", Value::Kind::Signed, "integer `-9223372036854775808`"},
      {"-9223372036854775809", Value::Kind::Float, "floating point `-9223372036854776000.0`"},
      {"-0", Value::Kind::Float, "floating point `-0.0`"},
      {"5.0", Value::Kind::Float, "floating point `5.0`"},
      {"1e3", Value::Kind::Float, "floating point `1000.0`"},
      {"2.5E-1", Value::Kind::Float, "floating point `0.25`"},
      {"1e-400", Value::Kind::Float, "floating point `0.0`"},
  };
  for (const auto& c : cases) {
    Value v;
    ASSERT_TRUE(parse(c.text, v)) << c.text;
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(describe(v), c.described) << c.text;
  }
}

TEST(JsonReader, NestingStopsAt127Levels) {
  // Builds balanced arrays: nest(2) is "[[]]".
  auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  Value v;
  EXPECT_TRUE(parse(nest(127), v));
  // The refusal comes at the opening bracket that goes one level too deep, so the column equals
  // the level.
  EXPECT_EQ(parse_error(nest(128)), "recursion limit exceeded at line 1 column 128");
  std::string objs;
  for (int i = 0; i < 128; ++i) objs += "{\"k\":";
  // Each {"k": is 5 bytes long. The 127 allowed levels fill 635 columns, and the next brace stands
  // at column 636. The objects are never closed, which shows that the limit is reported before the
  // end of input is reached.
  EXPECT_EQ(parse_error(objs), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, StringsDecodeEscapesAndKeepMembersInOrder) {
  Value v;
  ASSERT_TRUE(parse(R"({"b":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","a":[true,false,null],"b":"x"})", v));
  const Object& o = v.as_object();
  // The repeated key "b" is kept as a member of its own, not merged into the first.
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[0].value.as_string(), "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].value.as_string(), "x");
  EXPECT_EQ(v.find("b")->as_string(), o[0].value.as_string());  // first of a repeated key
  EXPECT_EQ(describe(Value(std::string("a\"b\\c\n\x01"))), R"(string "a\"b\\c\n\u{1}")");
}

// ---- differential check against python3 ----

std::string random_json(std::mt19937& rng, int depth);

// Joins 0 to 5 pieces between quotes. The pieces are JSON source text, already escaped where
// needed, so any sequence of them is a valid string.
std::string random_string(std::mt19937& rng) {
  static const char* pieces[] = {"a",
                                 "Z",
                                 " ",
                                 "\\n",
                                 "\\\"",
                                 "\\\\",
                                 "\\/",
                                 "\\u0041",
                                 "\\u00e9",
                                 "\xc3\xa9",
                                 "\xe2\x82\xac",
                                 "\xf0\x9f\x98\x80",
                                 "\\ud83d\\ude00",
                                 "\\t",
                                 "7"};
  std::string s = "\"";
  int n = static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
  return s + "\"";
}

// Three of the seven entries are empty, so many gaps get no white space. The modulus is written
// out and must follow the length of the table.
std::string ws(std::mt19937& rng) {
  static const char* w[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
  return w[rng() % 7];
}

// Makes a well-formed document. Picks 6 and 7 are the containers; past depth 4 only picks 0 to 5
// remain, which are all scalars, so the recursion ends. Containers sit at depths 0 to 4, at most
// five levels, far below the reader's nesting limit.
std::string random_json(std::mt19937& rng, int depth) {
  int pick = static_cast<int>(rng() % (depth > 4 ? 6 : 8));
  switch (pick) {
    case 0: return "null";
    case 1: return rng() % 2 ? "true" : "false";
    case 2: {
      // All of these are valid JSON, among them a negative zero and integers too large for 64
      // bits.
      static const char* nums[] = {"0",
                                   "-0",
                                   "17",
                                   "-42",
                                   "3.25",
                                   "1e5",
                                   "-2.5E-3",
                                   "18446744073709551616",
                                   "1E+2",
                                   "0.0001",
                                   "123456789012345678901234567890"};
      return nums[rng() % (sizeof nums / sizeof *nums)];
    }
    // Strings take three of the picks and so come up more often than any other kind.
    case 3:
    case 4:
    case 5: return random_string(rng);
    case 6: {
      std::string s = "[" + ws(rng);
      int n = static_cast<int>(rng() % 4);
      // The comma goes before every element but the first, so no trailing comma can arise. With n
      // at 0 the array is empty.
      for (int i = 0; i < n; ++i) s += (i ? "," : "") + ws(rng) + random_json(rng, depth + 1) + ws(rng);
      return s + "]";
    }
    default: {
      std::string s = "{" + ws(rng);
      int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i)
        s += (i ? "," : "") + ws(rng) + random_string(rng) + ws(rng) + ":" + ws(rng) + random_json(rng, depth + 1);
      return s + ws(rng) + "}";
    }
  }
}

// Applies one to three random edits: erase, insert, replace or cut short. The result may still be
// valid JSON, so nothing here says what the reader should answer; that is left to the comparison
// with Python.
std::string mutate(std::string s, std::mt19937& rng) {
  // Mostly characters with a meaning in JSON, so that edits hit the grammar, plus a control byte
  // and stray UTF-8 bytes that break the encoding.
  static const std::string alphabet = "{}[],:\"\\0-1eE.+tfnu x\x01\xc3\xa9\xff\xed";
  int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    // The position may equal the size. Inserting there appends, while erasing and replacing need
    // an existing byte and check for it.
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0:
        if (at < s.size()) s.erase(at, 1);
        break;
      case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      case 2:
        if (at < s.size()) s[at] = alphabet[rng() % alphabet.size()];
        break;
      // Cuts the text off at the chosen position, which can leave it empty.
      default: s.resize(at); break;
    }
  }
  return s;
}

TEST(JsonReader, SyntaxAcceptanceAgreesWithPython) {
  // The fixed seed makes each run with the same build test the same inputs, so the index in a
  // failure message can be found again.
  std::mt19937 rng(20261215);
  std::vector<std::string> inputs;
  for (int i = 0; i < 4000; ++i) {
    std::string j = ws(rng) + random_json(rng, 0) + ws(rng);
    // Even inputs stay well-formed and odd ones are mutated, 2000 of each.
    inputs.push_back(i % 2 ? mutate(j, rng) : j);
  }
  torvane::testkit::TempDir dir("tvi-jsondiff");
  std::string in_path = dir.path() + "/in.txt", out_path = dir.path() + "/out.txt";
  {
    // The block closes the file, and so flushes it, before Python reads it.
    std::ofstream f(in_path, std::ios::binary);
    static const char* hex = "0123456789abcdef";
    for (const auto& s : inputs) {
      // Hex keeps one input per line, because the inputs themselves can hold newlines and invalid
      // UTF-8. An empty input becomes an empty line and still gets its verdict.
      for (unsigned char c : s) f << hex[c >> 4] << hex[c & 15];
      f << '\n';
    }
  }
  // Python's acceptance, made as strict as this reader where python is lenient: NaN and
  // Infinity literals, numbers that overflow to infinity and unpaired surrogates are refused.
  std::string script = R"PY(
import json, math, sys
def bad_const(x): raise ValueError(x)
def flt(x):
    v = float(x)
    if math.isinf(v): raise ValueError(x)
    return v
def clean(v):
    if isinstance(v, str): return not any(0xD800 <= ord(c) <= 0xDFFF for c in v)
    if isinstance(v, list): return all(clean(x) for x in v)
    if isinstance(v, dict): return all(clean(k) and clean(x) for k, x in v.items())
    return True
out = []
for line in open(sys.argv[1]):
    b = bytes.fromhex(line.strip())
    try:
        v = json.loads(b.decode('utf-8'), parse_constant=bad_const, parse_float=flt)
        out.append('1' if clean(v) else '0')
    except Exception:
        out.append('0')
open(sys.argv[2], 'w').write(''.join(out))
)PY";
  std::string script_path = dir.path() + "/diff.py";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before it is run.
  std::ofstream(script_path) << script;
  // The test needs python3 on the PATH and fails without it, rather than being skipped.
  ASSERT_EQ(std::system(("python3 " + script_path + " " + in_path + " " + out_path).c_str()), 0);
  std::string verdicts;
  std::getline(std::ifstream(out_path), verdicts);
  // There is one character per input. This must hold before the loop indexes verdicts by input
  // number.
  ASSERT_EQ(verdicts.size(), inputs.size());
  size_t accepted = 0, mismatches = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Value v;
    bool ours = parse(inputs[i], v).ok();
    bool theirs = verdicts[i] == '1';
    accepted += ours;
    // The counter goes up only on a disagreement. The first five are printed in full, and later
    // ones only add to the total checked below.
    if (ours != theirs && ++mismatches <= 5)
      ADD_FAILURE() << "input " << i << " " << testing::PrintToString(inputs[i]) << ": ours " << ours << ", python "
                    << theirs << " " << parse_error(inputs[i]);
  }
  EXPECT_EQ(mismatches, 0u);
  // Of 4000 inputs more than 1333 and fewer than 3600 must be accepted. If a change to the
  // generator or to mutate tips the mix, agreement would prove little, and these bounds fail.
  EXPECT_GT(accepted, inputs.size() / 3);  // both kinds well represented
  EXPECT_LT(accepted, inputs.size() * 9 / 10);
}

TEST(JsonWriter, EscapesAsTheRuleSays) {
  std::string out;
  // The length is given explicitly and must match the bytes: the three-byte Korean character
  // counts as 3, for 18 in all.
  ASSERT_TRUE(append_string(out, std::string("q\"b\\t\tx\x01/\xed\x95\x9c\b\f\n\r\x1f\x7f", 18)));
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\tx\\u0001/\xed\x95\x9c\\b\\f\\n\\r\\u001f\x7f\"");
  std::string bad;
  EXPECT_FALSE(append_string(bad, "\xff"));
  // A refused string leaves the output untouched, without even an opening quote.
  EXPECT_TRUE(bad.empty());
  std::string doc;
  Writer w(doc);
  // The calls name no separators: the writer places the commas and colons itself.
  w.begin_object().field("a", true).key("l").begin_array().u64(1).i64(-2).null().end_array().field("s", "x").end_object();
  EXPECT_EQ(doc, R"({"a":true,"l":[1,-2,null],"s":"x"})");
  EXPECT_TRUE(w.ok());
}

}  // namespace
