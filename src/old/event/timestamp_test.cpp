/*
 * Checks reading, writing and comparing of timestamps against fixed values. The main table gives
 * for each text the stored fields and the text written back, which often differs from the input
 * because fractions are trimmed and a zero offset becomes "Z". Refusals are checked by the start
 * of their message, which quotes the input. The remaining tests separate equality from being the
 * same instant and cover the default value, the clock and JSON.
 */
#include "old/event/timestamp.hpp"

#include <gtest/gtest.h>

namespace korvala::old::event {
namespace {

TEST(Timestamp, ParseAndWrite) {
  struct Case {
    std::string input, written;
    int64_t seconds;
    int32_t nanos, offsetMinutes;
  };
  // Rows with the same seconds but other offsets, such as 10:00:00Z and 12:00:00+02:00, show that
  // the offset is taken out of the count. One nanosecond before 1970 is second -1 with 999999999
  // nanoseconds, not a negative fraction.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0, 0},
      {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", 1704067200, 0, 0},
      {"2024-05-01T10:00:00.123400000Z", "2024-05-01T10:00:00.1234Z", 1714557600, 123400000, 0},
      {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001Z", 1714557600, 1, 0},
      {"2024-05-01T10:00:00.123456789999Z", "2024-05-01T10:00:00.123456789Z", 1714557600, 123456789, 0},
      {"2024-05-01T10:00:00.0Z", "2024-05-01T10:00:00Z", 1714557600, 0, 0},
      {"2024-05-01T12:00:00+02:00", "2024-05-01T12:00:00+02:00", 1714557600, 0, 120},
      {"2024-05-01T04:30:00.5-05:30", "2024-05-01T04:30:00.5-05:30", 1714557600, 500000000, -330},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z", 1714557600, 0, 0},
      {"2024-05-01T10:00:00-00:00", "2024-05-01T10:00:00Z", 1714557600, 0, 0},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z", 1714557600, 0, 0},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", 1709251199, 0, 0},
      {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z", -1, 999999999, 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
      // The local date may lie beyond year 9999 in UTC; it is written in its own offset.
      {"9999-12-31T23:59:59-23:59", "9999-12-31T23:59:59-23:59", 253402300799 + 23 * 3600 + 59 * 60, 0, -1439},
      {"0001-01-01T00:00:00+01:00", "0001-01-01T00:00:00+01:00", -62135596800 - 3600, 0, 60},
  };
  for (const Case& c : cases) {
    auto t = ParseTimestamp(c.input);
    ASSERT_TRUE(t.has_value()) << c.input << ": " << t.error().Message();
    EXPECT_EQ(t->UnixSeconds(), c.seconds) << c.input;
    EXPECT_EQ(t->Nanoseconds(), c.nanos) << c.input;
    EXPECT_EQ(t->OffsetMinutes(), c.offsetMinutes) << c.input;
    EXPECT_EQ(t->String(), c.written) << c.input;
    // The written text must read back to an equal value, offset included, even where it differs
    // from the input.
    auto again = ParseTimestamp(t->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *t) << c.input;
  }
}

TEST(Timestamp, RefusesMalformedText) {
  // Fields are read at fixed positions, so a missing or added character shifts the rest:
  // "2024-5-01" yields "5-" as its month, "+2024" yields "+202" as its year, and "+0200" ends
  // before both minute digits can be read. The 29th of February fails in 2023 only because that is
  // no leap year.
  const std::string cases[] = {
      "",
      "2024-05-01",
      "2024-05-01T10:00:00",            // no zone
      "2024-05-01 10:00:00Z",
      "2024-5-01T10:00:00Z",
      "2024-05-01T10:00:00.Z",          // fraction without digits
      "2024-13-01T10:00:00Z",
      "2024-00-01T10:00:00Z",
      "2023-02-29T10:00:00Z",
      "2024-04-31T10:00:00Z",
      "2024-05-01T24:00:00Z",
      "2024-05-01T10:60:00Z",
      "2024-05-01T10:00:60Z",
      "2024-05-01T10:00:00+2:00",
      "2024-05-01T10:00:00+0200",
      "2024-05-01T10:00:00+24:00",
      "2024-05-01T10:00:00+02:60",
      "2024-05-01T10:00:00Zjunk",
      "+2024-05-01T10:00:00Z",
  };
  for (const std::string& text : cases) {
    auto t = ParseTimestamp(text);
    ASSERT_FALSE(t.has_value()) << text;
    // The reason after the prefix is left open, so a row may fail in whichever check meets it
    // first.
    EXPECT_TRUE(t.error().Message().starts_with("parsing time " + Quote(text) + " as RFC 3339: "))
        << t.error().Message();
  }
}

TEST(Timestamp, ComparesInstantsNotOffsets) {
  Timestamp utc = *ParseTimestamp("2024-05-01T10:00:00Z");
  Timestamp plusTwo = *ParseTimestamp("2024-05-01T12:00:00+02:00");
  Timestamp later = *ParseTimestamp("2024-05-01T10:00:00.000000001Z");
  EXPECT_TRUE(utc.SameInstant(plusTwo));
  EXPECT_NE(utc, plusTwo);  // different stored text
  EXPECT_FALSE(utc.Before(plusTwo));
  EXPECT_TRUE(plusTwo.Before(later));
  EXPECT_FALSE(later.Before(utc));
  // UTC() sets the offset to 0, which makes the two equal under == as well.
  EXPECT_EQ(plusTwo.UTC(), utc);
}

TEST(Timestamp, DefaultIsTheEpochAndNowIsUTC) {
  EXPECT_EQ(Timestamp().String(), "1970-01-01T00:00:00Z");
  Timestamp now = Timestamp::Now();
  EXPECT_EQ(now.OffsetMinutes(), 0);
  // This many seconds falls in November 2023, so a default value left at the epoch would fail.
  EXPECT_GT(now.UnixSeconds(), 1700000000);
  EXPECT_GE(now.Nanoseconds(), 0);
  EXPECT_LT(now.Nanoseconds(), 1000000000);
}

TEST(Timestamp, JSON) {
  auto t = json::Unmarshal<Timestamp>(R"("2024-05-01T12:00:00.10+02:00")");
  ASSERT_TRUE(t.has_value());
  // The fraction .10 loses its last zero, while the offset stays +02:00.
  EXPECT_EQ(*json::Marshal(*t), R"("2024-05-01T12:00:00.1+02:00")");
  // The JSON here is the number 0, refused for its type before any time is parsed.
  EXPECT_FALSE(json::Unmarshal<Timestamp>("0").has_value());
}

}  // namespace
}  // namespace korvala::old::event
