/*
 * Checks the event values and NewEvent from the outside: which text is accepted, how it is
 * rewritten, which error message a refusal carries, and which inputs reach the hash. The hash
 * tests start from a Fields record with working defaults, change what they need, and pass it
 * through Make to NewEvent, which returns the event with its hash. HashOf keeps just the hash text
 * for comparison. Must unwraps results expected to succeed, while tests of refusals look at the
 * returned Result themselves. The tests share constants but no mutable state, so their order does
 * not matter.
 */
#include "core/event/event.hpp"

#include <gtest/gtest.h>

#include "core/event/json_forms.hpp"
#include "utils/cryptoutils/sha256.hpp"

namespace korvala::core::event {
namespace {

// Unwraps a result that the test expects to succeed. EXPECT_TRUE records a failure without leaving
// the function, so value() is reached even after an error; refusals must therefore be tested on
// the Result itself. The streamed message is evaluated just when the check fails, so error() is
// not read on success.
template <class T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return std::move(r).value();
}

// The parsed time still has its own offset; NewTimestamp then moves it to UTC, so "14:00:00+02:00"
// is compared as "12:00:00Z".
Timestamp At(std::string_view text) { return NewTimestamp(Must(old::event::ParseTimestamp(text))); }

// The inputs of an event that the tests vary. Left as they are, the defaults produce kExampleHash,
// so changing a default here breaks each test that compares with that constant.
struct Fields {
  std::string id = "0";
  Hash predecessor = AllZerosHash();
  std::string time = "2025-03-01T12:00:00Z";
  Data data;
  std::optional<TraceParent> traceParent;
  std::optional<TraceState> traceState;
};

// Source, subject and type are fixed and unwrapped by Must, so a bad one fails the test.
// NewEvent's own refusal is handed back for the caller to examine.
Result<std::pair<Event, Hash>> Make(const Fields& f) {
  return NewEvent(ID(f.id), Must(NewSource("urn:example:library")), Must(NewSubject("/books/42")),
                  Must(NewType("io.example.book-acquired")), f.predecessor, At(f.time), f.data, f.traceParent,
                  f.traceState);
}

std::string HashOf(const Fields& f) { return Must(Make(f)).second.String(); }

// Hash of the event that Make builds from default Fields.
constexpr char kExampleHash[] = "946d98bfcbb4079a4d8c28a7ca490d2c265b0bd72e5b5b1ee6319b700adf575a";
constexpr char kTraceParentText[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

TEST(EventHash, GoldenValues) {
  // Both computed outside this code base from the hash text.
  EXPECT_EQ(HashOf({}), kExampleHash);
  // The keys are given as b, a to show that the canonical text sorts them before hashing.
  Fields withData;
  withData.data = Must(Data::FromObject(json::Object({{"b", 1}, {"a", "<x>"}})));
  EXPECT_EQ(withData.data.CanonicalText(), R"({"a":"\u003cx\u003e","b":1})");
  EXPECT_EQ(HashOf(withData), "f7e54f6123f490ee7628e6fe587b5e06a60223da4f25797add902e4a54cb4e14");
}

// Rebuilds the hashed text by hand: spec version, ID, predecessor hash, time, source, subject,
// type, content type and data, joined by "|". A change to the order, the separator or one field's
// text form breaks stored chains, and this test shows it.
TEST(EventHash, IsTheSHA256OfTheNineFieldsJoined) {
  Fields f;
  f.id = "7";
  f.predecessor = Hash(std::string(64, 'a'));
  f.time = "2025-03-01T14:00:00.120+02:00";  // the same instant as 12:00:00.12Z
  // Covers two writer details that the hash depends on: 1e21 is written as 1e+21, and U+2028 is
  // escaped while "ä" stays as plain UTF-8.
  f.data = Must(Data::FromObject(json::Object({{"n", 1e21}, {"s", "ä\u2028"}})));
  std::string text = "1.0|7|" + std::string(64, 'a') +
                     "|2025-03-01T12:00:00.12Z|urn:example:library|/books/42|io.example.book-acquired|application/json|"
                     "{\"n\":1e+21,\"s\":\"ä\\u2028\"}";
  EXPECT_EQ(HashOf(f), utils::cryptoutils::HexString(utils::cryptoutils::Sum256(text)));
}

// Absent data reports "{}" as its canonical text, the same text an empty object is written as. The
// hash cannot tell them apart, although comparing the two Data values does.
TEST(EventHash, AbsentAndEmptyDataHashAlike) {
  Fields empty;
  empty.data = Must(Data::FromObject(json::Object()));
  EXPECT_EQ(HashOf(empty), kExampleHash);
}

// The hash stays at kExampleHash with both trace fields set, yet the event still carries them.
// Adding them to the hashed text would change the hashes of traced events.
TEST(EventHash, TraceContextIsNotHashed) {
  Fields traced;
  traced.traceParent = Must(ParseTraceParent(kTraceParentText));
  traced.traceState = Must(ParseTraceState("a=1,b=2"));
  auto made = Must(Make(traced));
  EXPECT_EQ(made.second.String(), kExampleHash);
  EXPECT_EQ(made.first.TraceParent()->String(), kTraceParentText);
  EXPECT_EQ(made.first.TraceState()->String(), "a=1,b=2");
}

// Each variant departs from the defaults in one field. Make fixes source, subject and type, so the
// variants cover the four remaining hashed inputs.
TEST(EventHash, EveryHashedFieldChangesTheHash) {
  std::vector<Fields> variants(4);
  variants[0].id = "1";
  variants[1].predecessor = Hash(std::string(64, '1'));
  // One nanosecond later is enough, because the time enters the hash with its full fraction.
  variants[2].time = "2025-03-01T12:00:00.000000001Z";
  variants[3].data = Must(Data::FromObject(json::Object({{"a", 1}})));
  for (const Fields& f : variants) EXPECT_NE(HashOf(f), kExampleHash);
}

TEST(NewEvent, FillsTheFixedFieldsAndReturnsItsHash) {
  auto [e, hash] = Must(Make({}));
  EXPECT_EQ(e.SpecVersion(), "1.0");
  EXPECT_EQ(e.DataContentType(), "application/json");
  EXPECT_EQ(e.Hash(), hash);
  EXPECT_EQ(e.PredecessorHash().String(), std::string(64, '0'));
  EXPECT_EQ(e.Time().String(), "2025-03-01T12:00:00Z");
  EXPECT_TRUE(e.Data().IsAbsent());
}

TEST(NewEvent, TraceStateNeedsTraceParent) {
  Fields f;
  // An optional holding an empty TraceState counts as set, so the rule looks at presence and not
  // at the number of members.
  f.traceState = TraceState();
  auto made = Make(f);
  ASSERT_FALSE(made);
  EXPECT_TRUE(Is(made.error(), ErrTraceStateWithoutTraceParent));
  EXPECT_EQ(made.error().Message(), "traceparent must be set when tracestate is set");

  // NewCandidate applies the same rule with the same message, so the mistake shows before an event
  // is made. A traceparent without a tracestate is accepted, as the last check shows.
  auto candidate = NewCandidate(Source(), Subject(), Type(), Data(), std::nullopt, TraceState());
  ASSERT_FALSE(candidate);
  EXPECT_EQ(candidate.error().Message(), "traceparent must be set when tracestate is set");
  EXPECT_TRUE(NewCandidate(Source(), Subject(), Type(), Data(), Must(ParseTraceParent(kTraceParentText)), std::nullopt));
}

// One trailing slash is dropped, except that "/" stays as the root. Letter case is kept.
TEST(Subject, AcceptedAndNormalised) {
  std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/"}, {"/a/", "/a"}, {"/books/42", "/books/42"}, {"/A_b-9/x/", "/A_b-9/x"}};
  for (auto [in, want] : cases) EXPECT_EQ(Must(NewSubject(in)).String(), want) << in;
}

TEST(Subject, Refused) {
  // Covers a missing leading slash, empty segments, a space and a non-ASCII letter in UTF-8.
  // "/a/b//" is refused since just one trailing slash may be dropped.
  for (std::string_view in : {"", "a", "//", "/a//b", "/a b", "/m\xC3\xBCller", "/a/b//", "books/"}) {
    auto s = NewSubject(in);
    ASSERT_FALSE(s) << in;
    EXPECT_EQ(s.error().Message(), "subject must be slash seperated path") << in;
  }
}

TEST(Type, AcceptedAndRefused) {
  // "ab.c.d" sits at the lower limit: three parts, the first two characters long and the others
  // one.
  for (std::string_view in : {"io.a.b", "ab.c.d", "io.example.book-acquired", "A_.b-.c_"}) {
    EXPECT_EQ(Must(NewType(in)).String(), in);
  }
  // "a.b.c" fails for its one-letter first part and "ab.cd" for having two parts; the others have
  // an empty part or a space, or are empty.
  for (std::string_view in : {"a.b.c", "ab.cd", "ab..cd", "", "ab.c.", ".ab.c.d", "ab.c d.e"}) {
    auto t = NewType(in);
    ASSERT_FALSE(t) << in;
    EXPECT_EQ(t.error().Message(),
              "event type must be a reverse domain name of at least three dot-separated parts, such as "
              "io.example.book-added");
  }
}

TEST(ID, IntReadsDecimalText) {
  EXPECT_EQ(Must(ID("0").Int()), 0);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would be noticed.
  EXPECT_EQ(Must(ID::FromInt(9007199254740993).Int()), 9007199254740993);
  EXPECT_EQ(ID::FromInt(42).String(), "42");
  // Twenty nines exceed the signed 64-bit maximum of 9223372036854775807 and must fail instead of
  // wrapping.
  for (std::string_view bad : {"", "x", "1.5", "99999999999999999999"}) EXPECT_FALSE(ID(std::string(bad)).Int()) << bad;
}

// Trailing zeros of the fraction go, and a fraction of zeros goes with its dot. In the last case
// 13:30:00.5 less the offset of 01:30 gives 12:00:00.5Z.
TEST(Timestamp, HeldInUTCWithTrimmedFraction) {
  std::pair<std::string_view, std::string_view> cases[] = {
      {"2025-03-01T12:00:00.000Z", "2025-03-01T12:00:00Z"},
      {"2025-03-01T12:00:00.120Z", "2025-03-01T12:00:00.12Z"},
      {"2025-03-01T12:00:00.123456789Z", "2025-03-01T12:00:00.123456789Z"},
      {"2025-03-01T13:30:00.5+01:30", "2025-03-01T12:00:00.5Z"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(At(in).String(), want) << in;
  // 1740830400 seconds after the epoch is 2025-03-01T12:00:00Z; the extra 5 ns must survive as
  // nine digits.
  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1740830400) + std::chrono::nanoseconds(5));
  EXPECT_EQ(NewTimestamp(tp).String(), "2025-03-01T12:00:00.000000005Z");
}

// The cases move from the number of parts to the trace flags. "0-x-y-z-w" also has malformed
// parts, but the wrong count is reported because it is checked first.
TEST(TraceParent, ErrorsInTheOrderChecked) {
  std::pair<std::string_view, std::string_view> cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-00", "traceparent must consist of exactly 4 parts"},
      {"0-x-y-z-w", "traceparent must consist of exactly 4 parts"},
      {"000-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
       "traceparent version must consist of exactly 2 characters"},
      {"0g-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", "traceparent version must be a hexadecimal number"},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01",
       "traceparent trace ID must consist of exactly 32 characters"},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
       "traceparent trace ID must be a non-zero hexadecimal number"},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01",
       "traceparent trace ID must be a non-zero hexadecimal number"},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b-01",
       "traceparent parent ID must consist of exactly 16 characters"},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",
       "traceparent parent ID must be a non-zero hexadecimal number"},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1",
       "traceparent trace flags must consist of exactly 2 characters"},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0x",
       "traceparent trace flags must be a hexadecimal number"},
  };
  for (auto [in, want] : cases) {
    auto tp = ParseTraceParent(in);
    ASSERT_FALSE(tp) << in;
    EXPECT_EQ(tp.error().Message(), want) << in;
  }
}

// Hexadecimal letters in upper case are accepted in version and flags, unlike in the trace ID.
// They are held as numbers, so String() writes them in lower case.
TEST(TraceParent, UpperCaseVersionAndFlagsAreKeptAsValues) {
  auto tp = Must(ParseTraceParent("FF-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0A"));
  EXPECT_EQ(tp.Version(), 0xFF);
  EXPECT_EQ(tp.TraceFlags(), 0x0A);
  EXPECT_EQ(tp.SpanID()[7], 0xB7);
  EXPECT_EQ(tp.String(), "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0a");
}

TEST(TraceState, ParsedAndWritten) {
  EXPECT_TRUE(Must(ParseTraceState("")).Members().empty());
  // The doubled comma makes an empty member, which is dropped and not written back.
  auto ts = Must(ParseTraceState("a=1,,b@sys=x y"));
  ASSERT_EQ(ts.Members().size(), 2u);
  EXPECT_EQ(ts.String(), "a=1,b@sys=x y");
  std::string many;
  // Builds 33 distinct keys, one over the limit of 32, so the count and not a duplicate causes the
  // refusal. The trailing comma adds just an empty member.
  for (int i = 0; i < 33; ++i) many += fmt::format("k{}=v,", i);
  for (std::string_view bad : {std::string_view("a=1,a=2"), std::string_view("noequals"), std::string_view(many)}) {
    auto r = ParseTraceState(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("failed to parse tracestate: ")) << r.error().Message();
  }
}

// Lower-casing the scheme and escaping the space happen once; parsing the result again must leave
// it unchanged, or a stored source would hash differently when read back.
TEST(Source, RewrittenFormIsStableAndNullReadsAsEmpty) {
  Source s = Must(NewSource("HTTPS://example.org/a b"));
  EXPECT_EQ(s.String(), "https://example.org/a%20b");
  EXPECT_EQ(Must(NewSource(s.String())).String(), s.String());
  EXPECT_TRUE(Must(SourceFromJSON(json::Value())).IsEmpty());
  EXPECT_FALSE(SourceFromJSON(json::Value(3)));
  EXPECT_FALSE(NewSource("1http://x"));
}

// TimeFromJSON keeps the +02:00 offset in its text; the move to UTC happens in NewTimestamp.
TEST(JSONForms, TimeAcceptsOffsetsAndRefusesOtherKinds) {
  auto t = Must(TimeFromJSON(json::Value("2025-03-01T14:00:00+02:00")));
  EXPECT_EQ(NewTimestamp(t).String(), "2025-03-01T12:00:00Z");
  EXPECT_EQ(t.String(), "2025-03-01T14:00:00+02:00");
  EXPECT_FALSE(TimeFromJSON(json::Value(1)));
  EXPECT_FALSE(TimeFromJSON(json::Value("yesterday")));
  EXPECT_TRUE(IsZeroTime(Must(TimeFromJSON(json::Value("0001-01-01T00:00:00Z")))));
  EXPECT_FALSE(IsZeroTime(t));
}

// Keys are sorted in the nested object too, while array order is kept. Negative zero keeps its
// sign as -0, and parsing the text gives an equal object. NaN has no JSON form, so FromObject
// fails.
TEST(Data, ObjectRoundTripsThroughItsCanonicalText) {
  json::Object o({{"z", json::Array{1.5, nullptr, true}}, {"a", json::Object({{"y", "&"}, {"x", -0.0}})}});
  Data d = Must(Data::FromObject(o));
  EXPECT_EQ(d.CanonicalText(), R"({"a":{"x":-0,"y":"\u0026"},"z":[1.5,null,true]})");
  EXPECT_EQ(Must(d.Object()), o);
  EXPECT_FALSE(Data::FromObject(json::Object({{"n", std::nan("")}})));
}

}  // namespace
}  // namespace korvala::core::event
