// The outcome type: which side a Result holds after each way of making it, and what its
// accessors give back on either side.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

using namespace torvane;

namespace {

// Both returns convert implicitly: fail() to the error side, the plain int to the value side. '4'
// - '0' gives 4.
Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

// For a Status, empty braces mean success.
Status check_even(int v) {
  if (v % 2 != 0) return fail("odd");
  return {};
}

TEST(Result, EachWayOfMakingOneHoldsTheRightSide) {
  struct Row {
    const char* name;
    std::function<Result<std::string>()> make;
    bool ok;
    std::string value;
    std::string error;
  };
  // The rows with an empty value and an empty error both give an empty error(), yet differ in
  // ok(). The side held must therefore not be worked out from whether the text is empty.
  const Row rows[] = {
      {"value", [] { return Result<std::string>(std::string("abc")); }, true, "abc", ""},
      {"empty value", [] { return Result<std::string>(std::string()); }, true, "", ""},
      {"fail()", []() -> Result<std::string> { return fail("broken"); }, false, "", "broken"},
      {"failure()", [] { return Result<std::string>::failure("gone"); }, false, "", "gone"},
      {"empty error", []() -> Result<std::string> { return fail(""); }, false, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Result<std::string> res = r.make();
    EXPECT_EQ(res.ok(), r.ok);
    EXPECT_EQ(static_cast<bool>(res), r.ok);
    // error() may be called on a success too and then gives an empty text.
    EXPECT_EQ(res.error(), r.error);
    EXPECT_EQ(res.value_or("other"), r.ok ? r.value : "other");
    if (r.ok) {
      EXPECT_EQ(*res, r.value);
      EXPECT_EQ(res->size(), r.value.size());
    } else {
      // Reading the value of a failure throws instead of giving a default.
      EXPECT_THROW((void)res.value(), std::bad_variant_access);
    }
  }
}

TEST(Result, PropagatesAndMovesOutOnlyTypes) {
  struct Row {
    char c;
    bool ok;
    std::string error;
  };
  const Row rows[] = {{'4', true, ""}, {'3', false, "odd"}, {'x', false, "not a digit: x"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.c);
    // '4' passes both steps. '3' parses but fails the evenness check. 'x' returns before *d is
    // read, which matters because d then holds no value.
    auto chain = [](char c) -> Status {
      auto d = parse_digit(c);
      if (!d) return fail(d.error());
      return check_even(*d);
    };
    Status st = chain(r.c);
    EXPECT_EQ(st.ok(), r.ok);
    EXPECT_EQ(st.error(), r.error);
  }
  Result<std::unique_ptr<int>> owned(std::make_unique<int>(7));
  // value() on an rvalue moves the content out; a unique_ptr could not be copied.
  std::unique_ptr<int> p = std::move(owned).value();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 7);
  EXPECT_TRUE(Status::success().ok());
  EXPECT_FALSE(Status::failure("x").ok());
}

TEST(Result, CarriesARicherErrorRecord) {
  struct Err {
    int code = 0;
    std::string text;
  };
  Result<int, Err> bad = fail(Err{5, "io"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 5);
  EXPECT_EQ(bad.error().text, "io");
  Result<void, Err> good;
  EXPECT_TRUE(good);
  // With a record as the error type, a success gives back a default-made one, so code is 0.
  EXPECT_EQ(good.error().code, 0);
}

}  // namespace
