/*
 * Pins down how an event is hashed, how events and candidates are written and read as JSON, and
 * when a candidate is valid. ExampleEvent builds one fixed event through NewEvent; the hash tests
 * and several JSON tests change a fresh copy of it and compare the outcome with golden digests or
 * exact text. Must unwraps the results on the way, so a failing step is reported and the test
 * carries on with a default value. A mismatch in the golden values means that the same event now
 * hashes differently.
 */
#include "old/event/event.hpp"

#include <gtest/gtest.h>

namespace korvala::old::event {
namespace {

// These three belong to the exact field values of ExampleEvent. Changing the example, say pages
// from 412 to 413, gives another data digest and with it another event hash, while the context
// digest stays.
constexpr char kContextDigest[] = "bc16e53ced0dfcbd1fafcf79174720b49d88c35281dbeb4cf7448e4728526b01";
constexpr char kDataDigest[] = "08e720fd775ce358b160c10753958e3708ae16a7d3530dc547444e7e388efc4a";
constexpr char kEventHash[] = "9f1ac13a2865ac62cc7cb6016ce13ace026ef62c30626b064cc0d1f374ad5781";
// Shared by absent data and an empty object, which hash alike.
constexpr char kEmptyDataDigest[] = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

// Four parts joined by dashes, the count that ParseTraceParent insists on.
constexpr char kTraceParent[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// T needs a default constructor, because a failed result is replaced by T{}. The failure is an
// EXPECT, so it marks the test as failed without leaving it.
template <class T>
T Must(Result<T> r) {
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return std::move(r).value_or(T{});
}

// The keys are given with title first but are written with pages first, which shows that the order
// in this list does not reach the output.
Data ExampleData() {
  return Data(json::Object({{"title", "Example"}, {"pages", 412}}));
}

// The worked example of the hash rule.
Event ExampleEvent() {
  // ID 0 goes with the all-zeros predecessor hash, as for the first event of a chain. The event
  // carries no trace context, so its JSON has neither of those keys.
  auto made = NewEvent(ID(0), AllZerosHash(), Must(ParseTimestamp("2024-01-01T00:00:00Z")),
                       Must(ParseSource("urn:example")), Must(NewSubject("/books/42")),
                       Must(NewType("io.example.library.book-acquired")), ExampleData(), std::nullopt, std::nullopt);
  EXPECT_TRUE(made.has_value());
  return made->second;
}

// Checks the hash in stages, so a failure shows which stage moved: the context text first, then
// the digest of the context, the digest of the data, and last the event hash.
TEST(HashRule, GoldenValues) {
  Event e = ExampleEvent();
  std::string text;
  e.AppendHashText(text);
  // The order is spec version, ID, predecessor hash, time, source, subject, type and content type,
  // joined by bars. Data is not in this text; it has a digest of its own.
  EXPECT_EQ(text,
            "1.0|0|0000000000000000000000000000000000000000000000000000000000000000|2024-01-01T00:00:00Z|"
            "urn:example|/books/42|io.example.library.book-acquired|application/json");
  // The qualified call is needed because Event has its own GetHash, which hides the one of
  // Context. Only the event and data versions return a Result that has to be unwrapped, since
  // encoding data can fail.
  EXPECT_EQ(e.Context::GetHash().Hex(), kContextDigest);
  EXPECT_EQ(Must(e.data.GetHash()).Hex(), kDataDigest);
  EXPECT_EQ(Must(e.GetHash()).String(), kEventHash);

  EXPECT_EQ(Must(Data().GetHash()).Hex(), kEmptyDataDigest);
  EXPECT_EQ(Must(Data(json::Object()).GetHash()).Hex(), kEmptyDataDigest);
}

TEST(HashRule, NewEventReturnsTheHashOfTheEventItBuilt) {
  auto made = NewEvent(ID(0), AllZerosHash(), Must(ParseTimestamp("2024-01-01T00:00:00Z")),
                       Must(ParseSource("urn:example")), Must(NewSubject("/books/42")),
                       Must(NewType("io.example.library.book-acquired")), ExampleData(), std::nullopt, std::nullopt);
  ASSERT_TRUE(made.has_value());
  // Binds by reference, so both names refer into the pair held by made.
  auto& [hash, e] = *made;
  EXPECT_EQ(hash.String(), kEventHash);
  // The spec version and the content type were not passed in; NewEvent fills them.
  EXPECT_EQ(e.specVersion, "1.0");
  EXPECT_EQ(e.dataContentType, "application/json");
  EXPECT_EQ(e.predecessorHash, AllZerosHash());
}

TEST(HashRule, DataThatCannotBeEncodedFails) {
  Event e = ExampleEvent();
  // JSON has no spelling for infinity, so there is no text to hash. NewEvent computes the hash
  // while it builds the event and therefore fails on the same data.
  e.data = Data(json::Object({{"x", std::numeric_limits<double>::infinity()}}));
  EXPECT_FALSE(e.GetHash().has_value());
  EXPECT_FALSE(NewEvent(ID(0), AllZerosHash(), Timestamp(), Source(), Subject::Root(), Must(NewType("io.a.b")),
                        e.data, std::nullopt, std::nullopt)
                   .has_value());
}

// Everything the hash covers changes it; the trace context does not.
TEST(HashRule, WhatTheHashCovers) {
  // The reference value; each row below is applied to a fresh event, so changes do not add up.
  const Hash base = Must(ExampleEvent().GetHash());
  struct Change {
    const char* name;
    std::function<void(Event&)> apply;
    bool changesHash;
  };
  // Two rows show how fine the time is taken: one nanosecond more changes the hash, and so does
  // 02:00 at +02:00, although it is the same instant as 00:00Z. The hash thus covers the offset as
  // written, not just the moment.
  const Change changes[] = {
      {"id", [](Event& e) { e.id = ID(1); }, true},
      {"predecessor", [](Event& e) { e.predecessorHash = Hash(std::string(64, '1')); }, true},
      {"time", [](Event& e) { e.time = Must(ParseTimestamp("2024-01-01T00:00:00.000000001Z")); }, true},
      {"offset", [](Event& e) { e.time = Must(ParseTimestamp("2024-01-01T02:00:00+02:00")); }, true},
      {"source", [](Event& e) { e.source = Source(); }, true},
      {"subject", [](Event& e) { e.subject = Must(NewSubject("/books/43")); }, true},
      {"type", [](Event& e) { e.type = Must(NewType("io.example.library.book-lent")); }, true},
      {"specversion", [](Event& e) { e.specVersion = "1.1"; }, true},
      {"datacontenttype", [](Event& e) { e.dataContentType = "text/plain"; }, true},
      {"data", [](Event& e) { e.data = Data(json::Object({{"title", "Example"}, {"pages", 413}})); }, true},
      {"traceparent", [](Event& e) { e.traceParent = Must(ParseTraceParent(kTraceParent)); }, false},
      {"tracestate",
       [](Event& e) {
         // Sets the parent as well, so that the event has a complete trace context; neither part
         // may move the hash.
         e.traceParent = Must(ParseTraceParent(kTraceParent));
         e.traceState = Must(ParseTraceState("rojo=1"));
       },
       false},
  };
  for (const Change& c : changes) {
    Event e = ExampleEvent();
    c.apply(e);
    // Compares two booleans: whether the hash differs from the base, and whether the row says it
    // should. The name identifies the row on failure.
    EXPECT_EQ(Must(e.GetHash()) != base, c.changesHash) << c.name;
  }
}

TEST(HashRule, AbsentAndEmptyDataHashAlikeButAreWrittenApart) {
  Event absent = ExampleEvent();
  absent.data = Data();
  Event empty = ExampleEvent();
  empty.data = Data(json::Object());
  EXPECT_EQ(Must(absent.GetHash()), Must(empty.GetHash()));
  // Data is the last key, so the end of the text is enough to tell null from {}.
  EXPECT_TRUE(Must(json::Marshal(absent)).ends_with(R"("data":null})"));
  EXPECT_TRUE(Must(json::Marshal(empty)).ends_with(R"("data":{}})"));
}

TEST(EventJSON, KeyOrderAndForm) {
  Event e = ExampleEvent();
  // The event's own keys come in a fixed order, while the keys inside data are sorted. Absent
  // trace keys are left out rather than written as null, and the ID is a string.
  EXPECT_EQ(Must(json::Marshal(e)),
            R"({"source":"urn:example","subject":"/books/42","type":"io.example.library.book-acquired",)"
            R"("specversion":"1.0","id":"0","time":"2024-01-01T00:00:00Z","datacontenttype":"application/json",)"
            R"("predecessorhash":"0000000000000000000000000000000000000000000000000000000000000000",)"
            R"("data":{"pages":412,"title":"Example"}})");

  e.traceParent = Must(ParseTraceParent(kTraceParent));
  // An empty trace state is still present, so it is written as "" instead of being left out.
  e.traceState = Must(ParseTraceState(""));
  e.data = Data(json::Object({{"b", 1.0}, {"a", "<x>"}}));
  EXPECT_EQ(Must(json::Marshal(e)),
            R"({"source":"urn:example","subject":"/books/42","type":"io.example.library.book-acquired",)"
            R"("traceparent":")" +
                std::string(kTraceParent) +
                R"(","tracestate":"","specversion":"1.0","id":"0","time":"2024-01-01T00:00:00Z",)"
                R"("datacontenttype":"application/json",)"
                R"("predecessorhash":"0000000000000000000000000000000000000000000000000000000000000000",)"
                R"("data":{"a":"\u003cx\u003e","b":1}})");
}

// The same event as a client or an older writer may spell it: keys in another order, blanks, 412.0,
// an unknown key, a trace context. It must decode to the hash of the worked example.
TEST(EventJSON, SpellingDoesNotChangeTheHash) {
  // Beyond the spacing and order, three values need rewriting on the way in: 412.0 becomes 412,
  // the subject loses its trailing slash, and the scheme URN becomes lower case. Without any one
  // of these the hash would differ.
  const std::string text = R"(
    { "data" : { "title" : "Example", "pages" : 412.0 },
      "predecessorhash":"0000000000000000000000000000000000000000000000000000000000000000",
      "id" : "0", "time" : "2024-01-01T00:00:00Z", "extra": [1, 2],
      "traceparent": ")" + std::string(kTraceParent) + R"(", "tracestate": "rojo=1",
      "type" : "io.example.library.book-acquired", "subject" : "/books/42/",
      "datacontenttype":"application/json", "specversion":"1.0", "source":"URN:example" } )";
  Event e = Must(json::Unmarshal<Event>(text));
  EXPECT_EQ(Must(e.GetHash()).String(), kEventHash);
  EXPECT_EQ(e.subject.String(), "/books/42");
  EXPECT_EQ(e.source.String(), "urn:example");
  ASSERT_TRUE(e.traceState.has_value());
  EXPECT_EQ(e.traceState->String(), "rojo=1");
}

TEST(EventJSON, RoundTripIsExact) {
  Event e = ExampleEvent();
  // The fraction has four digits and the offset is not zero, so a decoder that pads the fraction
  // or converts to UTC would show up in the text check below.
  e.time = Must(ParseTimestamp("2024-05-01T12:00:00.1234+02:00"));
  e.traceParent = Must(ParseTraceParent(kTraceParent));
  // Picks values that are easy to alter: a number beyond the exact integer range of a double, a
  // line separator with escaped characters, and negative zero.
  e.data = Data(json::Object({{"n", 12345678901234567890.0}, {"s", "a\u2028<&>"}, {"z", -0.0}}));
  std::string written = Must(json::Marshal(e));
  Event back = Must(json::Unmarshal<Event>(written));
  EXPECT_EQ(back, e);
  // Equal objects are not enough; writing the decoded event again must give the same bytes.
  EXPECT_EQ(Must(json::Marshal(back)), written);
  EXPECT_EQ(Must(back.GetHash()), Must(e.GetHash()));
  EXPECT_NE(written.find(R"("time":"2024-05-01T12:00:00.1234+02:00")"), std::string::npos);
  // The shortest digits that identify the double, filled up with zeros, without an exponent.
  EXPECT_NE(written.find(R"("n":12345678901234567000)"), std::string::npos);
}

TEST(EventJSON, DecodingStopsAtTheFirstFailingField) {
  struct Case {
    std::string json, error;
  };
  // Rows hold several bad fields to show which error wins. In the first, subject, type and ID are
  // all bad and the subject is reported; once the subject is right, the type is.
  const Case cases[] = {
      {R"({"subject":"bad","type":"bad","id":5})", "malformed subject"},
      {R"({"subject":"/a","type":"bad","id":5})", "malformed event type"},
      {R"({"subject":"/a","traceparent":"00","id":"x"})", "traceparent must consist of exactly 4 parts"},
      {R"({"tracestate":"A=1","id":"x"})", R"(tracestate key "A" is invalid)"},
      {R"({"specversion":1,"id":"x"})", R"(json: cannot unmarshal number into field "specversion" of type string)"},
      {R"({"id":5,"time":"x"})", "the event ID must be a string, but got '5', which can't be unmarshaled into a string"},
      {R"({"id":"1","time":"2024"})", R"(parsing time "2024" as RFC 3339: not of the form )"
                                      R"(YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm))"},
      {R"({"predecessorhash":false})", "json: cannot unmarshal boolean into value of type string"},
      {R"({"data":[1]})", "json: cannot unmarshal array into value of type object"},
      {R"([])", "json: cannot unmarshal array into value of type event"},
  };
  for (const Case& c : cases) {
    auto e = json::Unmarshal<Event>(c.json);
    ASSERT_FALSE(e.has_value()) << c.json;
    EXPECT_EQ(e.error().Message(), c.error) << c.json;
  }
}

TEST(EventJSON, NullTraceContextAndDataAreAbsent) {
  // Decoding succeeds although the other fields are missing, so it does not demand a complete
  // event.
  Event e = Must(json::Unmarshal<Event>(R"({"traceparent":null,"tracestate":null,"data":null})"));
  EXPECT_FALSE(e.traceParent.has_value());
  EXPECT_FALSE(e.traceState.has_value());
  EXPECT_TRUE(e.data.IsAbsent());
}

TEST(Candidate, ValidateNeedsATraceParentForATraceState) {
  struct Case {
    std::string json;
    bool valid;
  };
  // The rule runs one way: a trace parent may stand alone, a trace state may not.
  const Case cases[] = {
      {R"({"subject":"/a","type":"io.a.b","data":{}})", true},
      {R"({"traceparent":")" + std::string(kTraceParent) + R"("})", true},
      {R"({"traceparent":")" + std::string(kTraceParent) + R"(","tracestate":"a=1"})", true},
      {R"({"tracestate":"a=1"})", false},
      {R"({"tracestate":""})", false},  // empty, but present
  };
  for (const Case& c : cases) {
    // Decoding accepts the invalid rows too; the rule is enforced by Validate alone.
    Candidate cand = Must(json::Unmarshal<Candidate>(c.json));
    Error err = cand.Validate();
    if (c.valid) {
      EXPECT_FALSE(err) << c.json << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "traceparent is required when tracestate is set") << c.json;
    }
  }
}

TEST(Candidate, JSON) {
  // The trace state without a parent survives reading and writing because neither step validates.
  // The subject is rewritten from /x/ to /x.
  Candidate c = Must(json::Unmarshal<Candidate>(
      R"({"data":{"b":[true,null]},"type":"io.a.b","subject":"/x/","source":"https://x","tracestate":""})"));
  EXPECT_EQ(Must(json::Marshal(c)),
            R"({"source":"https://x","subject":"/x","type":"io.a.b","tracestate":"","data":{"b":[true,null]}})");
  auto bad = json::Unmarshal<Candidate>(R"({"subject":"x"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "malformed subject");
}

TEST(AllZerosHash, IsSixtyFourZeros) {
  EXPECT_EQ(AllZerosHash().String(), std::string(64, '0'));
  EXPECT_TRUE(IsWellFormedHash(AllZerosHash().String()));
  EXPECT_TRUE(IsWellFormedHash(kEventHash));
  // One digit short, one too many, and the right length with an upper-case digit.
  EXPECT_FALSE(IsWellFormedHash(std::string(63, '0')));
  EXPECT_FALSE(IsWellFormedHash(std::string(65, '0')));
  EXPECT_FALSE(IsWellFormedHash(std::string(63, '0') + "A"));
}

}  // namespace
}  // namespace korvala::old::event
