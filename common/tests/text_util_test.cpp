// UTF-8 checking and repair, Unicode trimming.
#include <gtest/gtest.h>

#include "common/text_util.h"

using namespace torvane;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(TextUtil, LossyDecoding) {
  struct Case {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"plain", "plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xff", R, false},
      {"a\xC3", "a" + R, false},                   // cut short at the end
      {"\xE2\x82x", R + "x", false},               // cut short: one replacement for the prefix
      {"\xC0\xAF", R + R, false},                  // overlong
      {"\xED\xA0\x80", R + R + R, false},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, false},  // above U+10FFFF
      {"\xF0\x9F\x98", R, false},
      {"\x80\x80", R + R, false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(utf8_valid(c.in), c.valid) << c.in;
  }
}

TEST(TextUtil, Trim) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  x  ", "x"},
      {"\t\r\n x y \v\f", "x y"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},  // ideographic space, no-break space
      {"\xE2\x80\x83\xC2\x85x\xE2\x80\xA8", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
  EXPECT_EQ(decode_output_text(" \xff ok \n"), R + " ok");
}

}  // namespace
