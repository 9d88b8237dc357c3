/*
 * Pins how trace headers are read and written back. One valid trace ID and one valid span ID are
 * the base, and the failure rows alter the header field by field, so the exact message shows which
 * check refused it. The tracestate tests run a table of texts through parsing and writing, then
 * probe the member limit. An ASSERT on the result comes before its value or error is read, because
 * a failed ASSERT ends the test there.
 */
#include "old/event/trace_context.hpp"

#include <gtest/gtest.h>

namespace korvala::old::event {
namespace {

// 32 lower-case hex digits for 16 bytes, 0x4b first. One digit more gives the 33-character row
// below.
const std::string kTraceID = "4bf92f3577b34da6a3ce929d0e0e4736";
// 16 hex digits for 8 bytes, so index 7 holds the last pair, b7.
const std::string kSpanID = "00f067aa0ba902b7";

TEST(TraceParent, ParsesAndWritesBackInLowerCase) {
  // Upper case is taken in the version and the flags but not in the two IDs; 0A is read as ten and
  // written back as 0a.
  auto tp = ParseTraceParent("0A-" + kTraceID + "-" + kSpanID + "-0F");
  ASSERT_TRUE(tp.has_value()) << tp.error().Message();
  EXPECT_EQ(tp->version, 0x0A);
  EXPECT_EQ(tp->traceID[0], 0x4b);
  EXPECT_EQ(tp->spanID[7], 0xb7);
  EXPECT_EQ(tp->traceFlags, 0x0F);
  EXPECT_EQ(tp->String(), "0a-" + kTraceID + "-" + kSpanID + "-0f");

  // Every version is taken, ff included.
  EXPECT_TRUE(ParseTraceParent("ff-" + kTraceID + "-" + kSpanID + "-01").has_value());
}

TEST(TraceParent, ChecksInOrder) {
  // The digits of kTraceID in upper case: the same number, yet refused with the message an
  // all-zero ID gets.
  const std::string upperTrace = "4BF92F3577B34DA6A3CE929D0E0E4736";
  struct Case {
    std::string input, error;
  };
  // Five, three and one part all miss the count of four. The later rows go through version, trace
  // ID, parent ID and flags, each with a wrong length and wrong content: 000 has three characters,
  // while 0g has two and so gets past the length check.
  const Case cases[] = {
      {"00-" + kTraceID + "-" + kSpanID + "-01-00", "traceparent must consist of exactly 4 parts"},
      {"00-" + kTraceID + "-" + kSpanID, "traceparent must consist of exactly 4 parts"},
      {"", "traceparent must consist of exactly 4 parts"},
      {"000-" + kTraceID + "-" + kSpanID + "-01", "traceparent version must consist of exactly 2 characters"},
      {"0g-" + kTraceID + "-" + kSpanID + "-01", "traceparent version must be a hexadecimal number"},
      {"00-" + kTraceID + "0-" + kSpanID + "-01", "traceparent trace ID must consist of exactly 32 characters"},
      {"00-" + upperTrace + "-" + kSpanID + "-01", "traceparent trace ID must be a non-zero hexadecimal number"},
      {"00-" + std::string(32, '0') + "-" + kSpanID + "-01",
       "traceparent trace ID must be a non-zero hexadecimal number"},
      {"00-" + kTraceID + "-" + kSpanID + "a-01", "traceparent parent ID must consist of exactly 16 characters"},
      {"00-" + kTraceID + "-00F067AA0BA902B7-01", "traceparent parent ID must be a non-zero hexadecimal number"},
      {"00-" + kTraceID + "-" + std::string(16, '0') + "-01",
       "traceparent parent ID must be a non-zero hexadecimal number"},
      {"00-" + kTraceID + "-" + kSpanID + "-1", "traceparent trace flags must consist of exactly 2 characters"},
      {"00-" + kTraceID + "-" + kSpanID + "-x1", "traceparent trace flags must be a hexadecimal number"},
  };
  for (const Case& c : cases) {
    auto tp = ParseTraceParent(c.input);
    ASSERT_FALSE(tp.has_value()) << c.input;
    EXPECT_EQ(tp.error().Message(), c.error) << c.input;
  }
}

TEST(TraceParent, JSONNeedsAString) {
  // Parsed as text, 1 would fail with the message about 4 parts; this message shows that the JSON
  // kind is checked first.
  auto tp = json::Unmarshal<TraceParent>("1");
  ASSERT_FALSE(tp.has_value());
  EXPECT_EQ(tp.error().Message(), "json: cannot unmarshal number into value of type string");
}

TEST(TraceState, Parsing) {
  struct Case {
    std::string input;
    std::string written;  // the text form, when valid
    std::string error;    // "" = valid
  };
  // Spaces and tabs around members are trimmed and empty members dropped, so the written form can
  // differ from the input. A leading digit passes in 0tenant@v but not in 0rojo. Values of 256
  // characters pass and 257 fail. In the \x7f row the input holds one byte, while the raw string
  // expects the escape spelled out.
  const Case cases[] = {
      {"", "", ""},
      {"rojo=00f067aa0ba902b7", "rojo=00f067aa0ba902b7", ""},
      {"rojo=1,congo=t61rcWkgMzE", "rojo=1,congo=t61rcWkgMzE", ""},
      {" rojo=1 ,\tcongo=2\t", "rojo=1,congo=2", ""},
      {"rojo=1,,congo=2,", "rojo=1,congo=2", ""},
      {"tenant@vendor=a b", "tenant@vendor=a b", ""},
      {"0tenant@v=x", "0tenant@v=x", ""},
      {"k*/_-=!~", "k*/_-=!~", ""},
      {"rojo", "", R"(tracestate member "rojo" must have the form key=value)"},
      {"Rojo=1", "", R"(tracestate key "Rojo" is invalid)"},
      {"=1", "", R"(tracestate key "" is invalid)"},
      {"0rojo=1", "", R"(tracestate key "0rojo" is invalid)"},
      {"t@0v=1", "", R"(tracestate key "t@0v" is invalid)"},
      {"t@" + std::string(15, 'v') + "=1", "", R"(tracestate key "t@vvvvvvvvvvvvvvv" is invalid)"},
      {"rojo=", "", R"(tracestate value "" of key "rojo" is invalid)"},
      {"rojo=a=b", "", R"(tracestate value "a=b" of key "rojo" is invalid)"},
      {"rojo=\x7f", "", R"(tracestate value "\x7f" of key "rojo" is invalid)"},
      {"rojo=" + std::string(256, 'x'), "rojo=" + std::string(256, 'x'), ""},
      {"rojo=" + std::string(257, 'x'), "", "tracestate value \"" + std::string(257, 'x') + "\" of key \"rojo\" is invalid"},
      {"rojo=1,rojo=2", "", R"(tracestate key "rojo" occurs more than once)"},
  };
  for (const Case& c : cases) {
    auto ts = ParseTraceState(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(ts.has_value()) << Quote(c.input) << ": " << ts.error().Message();
      EXPECT_EQ(ts->String(), c.written);
    } else {
      ASSERT_FALSE(ts.has_value()) << Quote(c.input);
      EXPECT_EQ(ts.error().Message(), c.error);
    }
  }
}

TEST(TraceState, AtMost32Members) {
  std::string members;
  // Builds k0=v,k1=v up to k31=v. The first member gets no comma, so the text can equal what
  // String writes.
  for (int i = 0; i < 32; ++i) members += fmt::format("{}k{}=v", i == 0 ? "" : ",", i);
  auto ok = ParseTraceState(members);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Members().size(), 32u);
  EXPECT_EQ(ok->String(), members);
  // k32 is a new key, so the count of 33 refuses it and not the check for repeats.
  auto tooMany = ParseTraceState(members + ",k32=v");
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().Message(), "tracestate must not have more than 32 members");
}

}  // namespace
}  // namespace korvala::old::event
