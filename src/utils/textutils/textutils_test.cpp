#include "utils/textutils/textutils.hpp"

#include <gtest/gtest.h>

namespace korvala::utils::textutils {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xC2\xA0", "x"},                     // no-break space
      {"\xE3\x80\x80x\xE2\x80\xA8", "x"},             // ideographic space, line separator
      {"\xC2\x85x\xE2\x80\x8A", "x"},                 // next line, hair space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},             // zero-width space is no white space
      {"\xFF x \xFF", "\xFF x \xFF"},                 // invalid bytes stop the trimming
      {" \xC3\xA9 ", "\xC3\xA9"},                     // a two-byte letter at the end stays whole
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korvala::utils::textutils
