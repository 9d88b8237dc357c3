/*
 * Checks that identity survives wrapping and joining, that errno values are classified, and that
 * quoting escapes what it should.
 */
#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace korvala {
namespace {

const Error ErrFixed = Error::New("fixed cause");

TEST(Error, WrappingKeepsIdentityAndText) {
  // The inner call formats ErrFixed into its text and also wraps it, so the target sits two levels
  // below the result.
  Error wrapped = Wrap(Wrapf(ErrFixed, "middle {}: {}", 7, ErrFixed), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: middle 7: fixed cause");
  EXPECT_TRUE(Is(wrapped, ErrFixed));
  EXPECT_FALSE(Is(wrapped, Error::New("fixed cause")));  // same text, other identity
  EXPECT_FALSE(Is(Error(), ErrFixed));
  EXPECT_FALSE(Error());
  EXPECT_TRUE(wrapped);
}

TEST(Error, JoinFindsEveryBranch) {
  Error other = Error::New("other");
  // The null in the middle must leave neither an empty line nor a cause.
  Error joined = Join({Error::New("first"), Error(), Wrap(other, "second")});
  EXPECT_EQ(joined.Message(), "first\nsecond: other");
  EXPECT_TRUE(Is(joined, other));
  EXPECT_TRUE(Join({Error(), Error()}).IsNil());
}

TEST(Error, ErrnoClassification) {
  Error missing = Error::FromErrno(ENOENT, "open", "/x/y");
  EXPECT_EQ(missing.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(Wrap(missing, "failed")));
  EXPECT_FALSE(IsExist(missing));
  EXPECT_TRUE(IsExist(Error::FromErrno(EEXIST, "mkdir", "/x")));
  // EACCES belongs to neither class, so the stored code is what identifies it.
  EXPECT_EQ(Error::FromErrno(EACCES, "open", "/x").Code(), EACCES);
}

TEST(Error, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"", R"("")"},
  };
  // Among the inputs, 0xC3 ends its string without a continuation byte and is escaped as invalid,
  // while the same byte followed by 0xA9 is copied through unchanged.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

}  // namespace
}  // namespace korvala
