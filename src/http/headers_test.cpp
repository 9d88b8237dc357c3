#include "http/headers.hpp"

#include <gtest/gtest.h>

namespace korvala::http {
namespace {

TEST(HeadersTest, NamesIgnoreCaseAndOrderIsKept) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("content-type", "text/plain");
  h.Add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Get("set-cookie"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));

  // Set replaces every field of the name at the place of the first.
  h.Set("set-cookie", "c=3");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.begin()->name, "Set-Cookie");
  EXPECT_EQ(h.begin()->value, "c=3");

  h.Del("CONTENT-TYPE");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(HeadersTest, EqualFoldComparesAsciiOnly) {
  EXPECT_TRUE(EqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFold("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(EqualFold("\xc3\xa4", "\xc3\x84"));  // no Unicode folding in header names
}

}  // namespace
}  // namespace korvala::http
