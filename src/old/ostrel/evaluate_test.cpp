#include "old/ostrel/evaluate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "old/ostrel/evaluator/sources.hpp"
#include "old/ostrel/object/budget.hpp"
#include "old/ostrel/testing/recording_store.hpp"

namespace korvala::old::ostrel {
namespace {

using ::testing::HasSubstr;
using testing::RecordingStore;

struct Outcome {
  std::vector<std::string> rows;
  std::optional<ostrel::Error> error;  // the stream's error item
  korvala::Error failure;              // EvaluateQuery's own error
};

Outcome Query(RecordingStore& store, const std::string& query, int64_t limit = 10000000,
              int64_t memoryBudget = kDefaultMemoryBudget) {
  Outcome out;
  auto stream = EvaluateQuery(Context::Background(), store, query, limit, memoryBudget);
  if (!stream) {
    out.failure = stream.error();
    return out;
  }
  while (auto item = stream->Next()) {
    if (item->Error) {
      EXPECT_FALSE(out.error) << "a second error item";
      out.error = item->Error;
      continue;
    }
    EXPECT_FALSE(out.error) << "a row after the error item";
    out.rows.push_back(item->Result);
  }
  return out;
}

std::vector<std::string> Texts(std::initializer_list<const char*> texts) { return {texts.begin(), texts.end()}; }

void Fill(RecordingStore& store, int64_t n) {
  store.eventCount = n;
  store.subjects = {"/", "/books", "/books/0"};
}

TEST(EvaluateQuery, AnEventBecomesARecordWithItsKeysInByteOrder) {
  RecordingStore store;
  Fill(store, 2);
  auto out = Query(store, "FROM e IN events PROJECT INTO e");
  ASSERT_FALSE(out.error) << out.error->Message;
  ASSERT_EQ(out.rows.size(), 2u);
  shared::StoreItem first = testing::GeneratedEvent(0);
  EXPECT_EQ(out.rows[0], R"({"data":{"n":0},"datacontenttype":"application/json","hash":")" + first.hash.String() +
                             R"(","id":"0","predecessorhash":")" + std::string(64, '0') +
                             R"(","source":"urn:korvala:test","specversion":"1.0","subject":"/books/0",)"
                             R"("time":"2025-03-14T09:26:53Z","type":"io.korvala.test.even"})");

  // The trace keys follow "type" in the record's own order; the source name is any case.
  store.makeEvent = [](int64_t id) {
    shared::StoreItem item = testing::GeneratedEvent(id);
    item.event.traceParent = *event::ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    item.event.traceState = *event::ParseTraceState("a=1,b=2");
    return item;
  };
  auto traced = Query(store, "FROM e IN EVENTS TOP 1 PROJECT INTO [e.type, e.traceparent, e.tracestate, e.id + 'x', e.time]");
  ASSERT_FALSE(traced.error) << traced.error->Message;
  EXPECT_EQ(traced.rows, Texts({R"(["io.korvala.test.even","00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",)"
                                R"("a=1,b=2","0x","2025-03-14T09:26:53Z"])"}));
}

// Events whose data holds every kind of value, and trace context on every other one.
shared::StoreItem VariedEvent(int64_t id) {
  shared::StoreItem item = testing::GeneratedEvent(id);
  const char* data[] = {
      R"({"n":-0,"big":1e21,"tiny":5e-324,"text":"é€𝄞 \"<&>\" \u2028"})",
      R"({"nested":{"b":[1,{"c":[]},{}],"a":null,"t":true},"empty":{}})",
      "null",
      R"({"z":1,"a":2})",
  };
  auto value = json::Parse(data[id % 4]);
  item.event.data = value->IsNull() ? event::Data() : event::Data(std::move(value->AsObject()));
  if (id % 4 == 2) item.event.traceState = *event::ParseTraceState("x=1");  // a state alone
  if (id % 2 == 1) {
    item.event.traceParent = *event::ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    item.event.traceState = *event::ParseTraceState(id % 4 == 1 ? "" : "a=1,b=2");
  }
  item.hash = *item.event.GetHash();
  return item;
}

// The row of PROJECT INTO e, written out from the event by the record's rule.
std::string ExpectedRow(const event::Event& e) {
  std::string row = R"({"data":)" + (e.data.IsAbsent() ? std::string("{}") : *json::Encode(e.data.AsValue()));
  row += R"(,"datacontenttype":")" + e.dataContentType + R"(","hash":")" + e.GetHash()->String();
  row += R"(","id":")" + e.id.String() + R"(","predecessorhash":")" + e.predecessorHash.String();
  row += R"(","source":")" + e.source.String() + R"(","specversion":")" + e.specVersion;
  row += R"(","subject":")" + e.subject.String() + R"(","time":")" + e.time.String() + '"';
  // Rows leave with their keys in byte order: the trace keys before "type".
  if (e.traceParent) row += R"(,"traceparent":")" + e.traceParent->String() + '"';
  if (e.traceState) row += R"(,"tracestate":")" + e.traceState->String() + '"';
  return row + R"(,"type":")" + e.type.String() + "\"}";
}

TEST(EvaluateQuery, TheRecordsHashAndDataAreRightWhenFirstLookedAtLate) {
  RecordingStore store;
  Fill(store, 8);
  store.makeEvent = VariedEvent;
  std::vector<std::string> expected, hashes;
  for (int64_t id = 0; id < 8; ++id) {
    expected.push_back(ExpectedRow(VariedEvent(id).event));
    hashes.push_back('"' + VariedEvent(id).hash.String() + '"');
  }
  // The record is the same row whichever of its entries the query looked at first, or none.
  for (const char* query : {"FROM e IN events PROJECT INTO e",
                            "FROM e IN events WHERE e.type != '' PROJECT INTO e",
                            "FROM e IN events WHERE e.data != null PROJECT INTO e",
                            "FROM e IN events WHERE e.hash != '' PROJECT INTO e",
                            "FROM e IN events WHERE e.data.n == e.data.n OR e.id != '' PROJECT INTO e",
                            "FROM e IN events ORDER BY e.time PROJECT INTO e"}) {
    SCOPED_TRACE(query);
    auto out = Query(store, query);
    ASSERT_FALSE(out.error) << out.error->Message;
    EXPECT_EQ(out.rows, expected);
  }
  // A query that never touched the hash sees the right one once it does.
  auto late = Query(store, "FROM e IN events WHERE e.type != 'none' AND e.data != 1 PROJECT INTO e.hash");
  ASSERT_FALSE(late.error) << late.error->Message;
  EXPECT_EQ(late.rows, hashes);
}

TEST(EvaluateQuery, AnEventWhoseHashCannotBeComputedIsAnErrorRecord) {
  event::Event e = testing::GeneratedEvent(1).event;
  e.data = event::Data(json::Object({{"x", json::Value(std::numeric_limits<double>::quiet_NaN())}}));
  object::ObjectRef record = evaluator::EventToObject(e);
  ASSERT_TRUE(record->IsError());
  EXPECT_TRUE(object::As<object::Error>(*record).Message().starts_with("failed to compute event hash: "))
      << object::As<object::Error>(*record).Message();
}

TEST(EvaluateQuery, StoreSourcesReplayTheSnapshot) {
  RecordingStore store;
  Fill(store, 1);
  store.eventTypes = {{{*event::NewType("io.x.lent"), ""}, false, korvala::Error()},
                      {{*event::NewType("io.x.planned"), "{}"}, true, korvala::Error()}};
  EXPECT_EQ(Query(store, "FROM s IN subjects PROJECT INTO s").rows, Texts({R"("/")", R"("/books")", R"("/books/0")"}));
  EXPECT_EQ(Query(store, "FROM t IN EventTypes PROJECT INTO t").rows, Texts({R"("io.x.lent")", R"("io.x.planned")"}));

  RecordingStore empty;
  for (const char* q : {"FROM e IN events PROJECT INTO e", "FROM s IN subjects PROJECT INTO s",
                        "FROM t IN eventtypes PROJECT INTO t"}) {
    auto out = Query(empty, q);
    EXPECT_TRUE(out.rows.empty() && !out.error && !out.failure) << q;
  }
}

TEST(EvaluateQuery, ErrorsBeforeTheRowsCarryTheirPlace) {
  RecordingStore store;
  Fill(store, 3);
  auto unknown = Query(store, "FROM e IN Evnts PROJECT INTO e");
  ASSERT_TRUE(unknown.error);
  EXPECT_TRUE(unknown.rows.empty());
  EXPECT_EQ(unknown.error->Message, "unknown source: Evnts");
  EXPECT_EQ(unknown.error->StartToken, (ErrorToken{1, 10, "IDENTIFIER", "Evnts"}));
  EXPECT_EQ(unknown.error->EndToken, (ErrorToken{1, 10, "IDENTIFIER", "Evnts"}));

  // A parse error comes back from the call, with its token as the start only.
  auto syntax = Query(store, "FROM e IN events PROJECT");
  ASSERT_TRUE(syntax.failure);
  const ostrel::Error* detail = DetailOf<ostrel::Error>(syntax.failure);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Message, syntax.failure.Message());
  ASSERT_TRUE(detail->StartToken);
  EXPECT_EQ(detail->StartToken->Type, "unrecognized");  // the end of input
  EXPECT_EQ(detail->StartToken->Text, "<EOF>");
  EXPECT_FALSE(detail->EndToken);

  auto limit = Query(store, "FROM e IN events PROJECT INTO e", 0);
  EXPECT_EQ(limit.failure.Message(), "itemsLoadedLimit must be a positive integer");
  EXPECT_EQ(DetailOf<ostrel::Error>(limit.failure), nullptr);

  // A failed snapshot: its text, no tokens, and no evaluation.
  RecordingStore locked;
  Fill(locked, 3);
  locked.refuseSubjects = storage::NewOperationModeConflictsError(korvala::Error::New("restoring"));
  auto refused = Query(locked, "FROM s IN subjects PROJECT INTO s");
  ASSERT_NE(DetailOf<ostrel::Error>(refused.failure), nullptr);
  EXPECT_EQ(refused.failure.Message(), "the current operation mode conflicts with the given request: restoring");
  EXPECT_FALSE(DetailOf<ostrel::Error>(refused.failure)->StartToken);
  EXPECT_EQ(locked.Reads().size(), 1u);

  // The lists only a query that names their sources reads, at any depth.
  RecordingStore listless;
  Fill(listless, 3);
  listless.refuseSubjects = storage::NewOperationModeConflictsError(korvala::Error::New("no subjects"));
  listless.refuseEventTypes = storage::NewOperationModeConflictsError(korvala::Error::New("no types"));
  EXPECT_EQ(Query(listless, "FROM e IN events WHERE e.type != '' PROJECT INTO e.id").rows.size(), 3u);
  EXPECT_THAT(Query(listless, "FROM s IN Subjects PROJECT INTO s").failure.Message(), HasSubstr("no subjects"));
  EXPECT_THAT(Query(listless, "FROM e IN events FROM x IN (FROM t IN EVENTTYPES PROJECT INTO t) PROJECT INTO x")
                  .failure.Message(),
              HasSubstr("no types"));

  EXPECT_EQ(NameOfToken(0), "");
  EXPECT_EQ(NameOfToken(54), "IDENTIFIER");
  EXPECT_EQ(NameOfToken(55), "unrecognized");
  EXPECT_EQ(NameOfToken(-1), "unrecognized");

  struct Case {
    std::string query, message;
  };
  for (const Case& c : std::vector<Case>{
           {"FROM e IN events SKIP 'x' PROJECT INTO e", "expected INTEGER, got STRING"},
           {"FROM e IN events SKIP e PROJECT INTO e", "identifier not found: e"},
           {"FROM e IN events TOP 1.5 PROJECT INTO e", "expected INTEGER, got FLOAT"},
           {"FROM e IN events FROM e IN subjects PROJECT INTO e", "duplicate source identifier 'e'"},
       }) {
    auto out = Query(store, c.query);
    ASSERT_TRUE(out.error) << c.query;
    EXPECT_EQ(out.error->Message, c.message) << c.query;
    EXPECT_TRUE(out.error->StartToken && out.error->EndToken) << c.query;
    EXPECT_TRUE(out.rows.empty());
  }
  // Nothing was read beyond the snapshots.
  EXPECT_EQ(store.Reads().size(), 5u);
}

TEST(EvaluateQuery, CrossProductNestsByNameAndKeepsOrRereadsInnerSources) {
  RecordingStore store;
  Fill(store, 3);
  const auto nineRows = Texts({R"("00")", R"("01")", R"("02")", R"("10")", R"("11")", R"("12")", R"("20")",
                               R"("21")", R"("22")"});
  auto nine = Query(store, "FROM b IN events FROM a IN events PROJECT INTO a.id + b.id");
  EXPECT_EQ(nine.rows, nineRows);
  // The snapshot's read, one for b, and one for a, kept for every later item of b.
  EXPECT_EQ(store.Reads().size(), 3u);
  EXPECT_EQ(store.OpenStreams(), 0);
  // An inner source that does not fit the memory budget is read again for every item of b instead.
  auto reread = Query(store, "FROM b IN events FROM a IN events PROJECT INTO a.id + b.id", 10000000, 1024);
  EXPECT_FALSE(reread.error) << reread.error->Message;
  EXPECT_EQ(reread.rows, nineRows);
  EXPECT_EQ(store.Reads().size(), 3u + 5u);
  EXPECT_EQ(store.OpenStreams(), 0);

  // "Z" sorts before "a": the outermost level.
  store.eventTypes = {{{*event::NewType("io.x.a"), ""}, false, korvala::Error()}, {{*event::NewType("io.x.b"), ""}, false, korvala::Error()}};
  store.subjects = {"/", "/a"};
  auto nested = Query(store, "FROM a IN eventtypes FROM Z IN subjects PROJECT INTO Z + ' ' + a");
  EXPECT_EQ(nested.rows, Texts({R"("/ io.x.a")", R"("/ io.x.b")", R"("/a io.x.a")", R"("/a io.x.b")"}));

  // An empty outer source starts no inner pass.
  RecordingStore none;
  none.subjects = {"/"};
  size_t before = none.Reads().size();
  EXPECT_TRUE(Query(none, "FROM a IN eventtypes FROM b IN events PROJECT INTO b").rows.empty());
  EXPECT_EQ(none.Reads().size(), before + 1);  // the snapshot only

  // A source that yields one ERROR fills its slot; here the projection ends on it.
  auto failing = Query(store, "FROM s IN subjects FROM x IN (FROM e IN evnts PROJECT INTO e) PROJECT INTO s");
  EXPECT_EQ(failing.rows, Texts({R"("/")", R"("/a")"}));
  auto reading = Query(store, "FROM s IN subjects FROM x IN (FROM e IN evnts PROJECT INTO e) PROJECT INTO x");
  ASSERT_TRUE(reading.error);
  EXPECT_EQ(reading.error->Message, "unknown source: evnts");
}

TEST(EvaluateQuery, SubqueriesRunWithoutTheOuterNamesOnceOrForEveryPass) {
  RecordingStore store;
  Fill(store, 3);
  store.subjects = {"/", "/a"};
  const std::string query = "FROM s IN subjects FROM x IN (FROM e IN events WHERE e.data.n > 0 PROJECT INTO e.id) "
                            "PROJECT INTO s + x";
  size_t before = store.Reads().size();
  auto out = Query(store, query);
  EXPECT_EQ(out.rows, Texts({R"("/1")", R"("/2")", R"("/a1")", R"("/a2")"}));
  EXPECT_EQ(store.Reads().size(), before + 2);  // the snapshot and the one subquery pass, kept
  // Past the memory budget, the subquery runs afresh for every pass.
  before = store.Reads().size();
  EXPECT_EQ(Query(store, query, 10000000, 64).rows, out.rows);
  EXPECT_EQ(store.Reads().size(), before + 3);

  auto hidden = Query(store, "FROM s IN subjects FROM x IN (FROM e IN events PROJECT INTO s) PROJECT INTO x");
  ASSERT_TRUE(hidden.error);
  EXPECT_EQ(hidden.error->Message, "identifier not found: s");
  EXPECT_EQ(hidden.error->StartToken->Text, "s");
  EXPECT_EQ(store.OpenStreams(), 0);
}

TEST(EvaluateQuery, TopEndsTheStoreReadAtOnce) {
  RecordingStore store;
  Fill(store, 1000000);
  auto out = Query(store, "FROM e IN events TOP 1 PROJECT INTO e.id");
  EXPECT_EQ(out.rows, Texts({R"("0")"}));
  // The snapshot's one event and the pass's first, each with what the stream ran ahead: its room,
  // and the half room its consumer takes from the channel at a time.
  const auto room = static_cast<int64_t>(store.capacity);
  EXPECT_LE(store.Served(), 2 * (1 + room + room / 2));
  EXPECT_EQ(store.OpenStreams(), 0);

  // A stream dropped in the middle leaves no read open either.
  {
    auto stream = EvaluateQuery(Context::Background(), store, "FROM e IN events PROJECT INTO e.id", 10);
    ASSERT_TRUE(stream);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream->Next());
  }
  EXPECT_EQ(store.OpenStreams(), 0);
  EXPECT_LT(store.Served(), 100);
}

TEST(EvaluateQuery, SkipAndTopCountRowsBeforeTheProjection) {
  RecordingStore store;
  Fill(store, 10);
  struct Case {
    std::string clauses;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{
           {"SKIP 2 TOP 3", {"2", "3", "4"}},
           {"TOP 0", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
           {"TOP -1", {}},
           {"SKIP -1 TOP 2", {"0", "1"}},
           {"SKIP 8", {"8", "9"}},
           {"SKIP 20", {}},
       }) {
    auto out = Query(store, "FROM e IN events " + c.clauses + " PROJECT INTO e.id");
    std::vector<std::string> expected;
    for (const std::string& id : c.ids) expected.push_back('"' + id + '"');
    EXPECT_EQ(out.rows, expected) << c.clauses;
  }
  // An aggregating projection sees only the rows TOP lets through; no rows, no value.
  EXPECT_EQ(Query(store, "FROM e IN events TOP 4 PROJECT INTO {n: COUNT(), s: SUM(e.data.n)}").rows,
            Texts({R"({"n":4,"s":6})"}));
  EXPECT_TRUE(Query(store, "FROM e IN events WHERE e.data.n > 100 PROJECT INTO {n: COUNT()}").rows.empty());
  EXPECT_EQ(Query(store, "FROM e IN events PROJECT INTO DISTINCT e.type").rows,
            Texts({R"("io.korvala.test.even")", R"("io.korvala.test.odd")"}));
  EXPECT_EQ(Query(store, "FROM e IN events TOP 1 PROJECT INTO DISTINCT e.type").rows,
            Texts({R"("io.korvala.test.even")"}));
}

TEST(EvaluateQuery, AFailingConditionTakesItsRowsPlace) {
  RecordingStore store;
  Fill(store, 8);
  const std::string where = "WHERE if(e.data.n == 4, e.data.missing.x, true)";
  auto plain = Query(store, "FROM e IN events " + where + " PROJECT INTO e.id");
  EXPECT_EQ(plain.rows, Texts({R"("0")", R"("1")", R"("2")", R"("3")"}));
  ASSERT_TRUE(plain.error);
  EXPECT_EQ(plain.error->Message, "index operator not supported: NULL");
  EXPECT_EQ(plain.error->StartToken->Text, "e");

  auto sorted = Query(store, "FROM e IN events " + where + " ORDER BY e.time PROJECT INTO e.id");
  EXPECT_TRUE(sorted.rows.empty());
  ASSERT_TRUE(sorted.error);
  EXPECT_EQ(sorted.error->Message, "index operator not supported: NULL");

  auto notBoolean = Query(store, "FROM e IN events WHERE e.data.n PROJECT INTO e.id");
  ASSERT_TRUE(notBoolean.error);
  EXPECT_EQ(notBoolean.error->Message, "not a BOOLEAN, got FLOAT");
  EXPECT_EQ(notBoolean.error->StartToken->Text, "e");
  EXPECT_EQ(notBoolean.error->EndToken->Text, "n");
}

TEST(EvaluateQuery, OrderBySortsStablyAndSafely) {
  RecordingStore store;
  Fill(store, 6);
  auto ids = [&](const std::string& orderBy, int64_t limit = 10000000) {
    return Query(store, "FROM e IN events ORDER BY " + orderBy + " PROJECT INTO e.data.n", limit);
  };
  // Ties keep their arrival order in both directions.
  EXPECT_EQ(ids("e.type").rows, Texts({"0", "2", "4", "1", "3", "5"}));
  EXPECT_EQ(ids("e.type DESC").rows, Texts({"1", "3", "5", "0", "2", "4"}));
  EXPECT_EQ(ids("e.time DESC").rows, Texts({"5", "4", "3", "2", "1", "0"}));
  // NaN keys: after every number ascending, before them descending, in arrival order.
  const std::string nan = "if(e.data.n % 2 == 0, 'NaN' AS FLOAT64, 10 - e.data.n)";
  EXPECT_EQ(ids(nan).rows, Texts({"5", "3", "1", "0", "2", "4"}));
  EXPECT_EQ(ids(nan + " DESC").rows, Texts({"0", "2", "4", "1", "3", "5"}));

  auto missing = ids("e.data.missing");
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.rows.empty());
  EXPECT_EQ(missing.error->Message, "unusable as comparison: NULL");
  auto mixed = ids("if(e.data.n == 1, 'x', e.data.n)");
  ASSERT_TRUE(mixed.error);
  EXPECT_EQ(mixed.error->Message, "type mismatch: FLOAT STRING 0.000000 x");
  EXPECT_EQ(mixed.error->StartToken->Text, "if");

  // One row more than the limit: the limit's message, without a place, and no row.
  auto over = ids("e.time", 5);
  EXPECT_TRUE(over.rows.empty());
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->Message, "query result exceeds limit of 5 concurrently loaded items");
  EXPECT_FALSE(over.error->StartToken || over.error->EndToken);
  EXPECT_EQ(ids("e.time", 6).rows.size(), 6u);
  EXPECT_EQ(store.OpenStreams(), 0);
}

TEST(EvaluateQuery, OrderingByTheEventIDIsLeftToTheStoreForTheOutermostSource) {
  RecordingStore store;
  Fill(store, 12);
  // No sort runs, so the limit of held rows does not apply either.
  auto desc = Query(store, "FROM e IN events ORDER BY e.id DESC TOP 3 PROJECT INTO e.id", 2);
  EXPECT_EQ(desc.rows, Texts({R"("11")", R"("10")", R"("9")"}));
  EXPECT_EQ(store.Reads().back().order.GetValueOrDefault(""), "antichronological");

  auto bounded = Query(store, "FROM e IN events WHERE e.id AS INT >= 3 AND e.id AS INT < 6 PROJECT INTO e.id");
  EXPECT_EQ(bounded.rows, Texts({R"("3")", R"("4")", R"("5")"}));
  const storage::ReadEventsOptions read = store.Reads().back();
  EXPECT_EQ(read.lowerBound.Get()->id.Value(), 3);
  EXPECT_EQ(read.upperBound.Get()->id.Value(), 5);

  // Bounds only narrow the read: the condition still runs (and fails on the STRING ID).
  auto uncast = Query(store, "FROM e IN events WHERE e.id > 5 PROJECT INTO e.id");
  ASSERT_TRUE(uncast.error);
  EXPECT_TRUE(uncast.rows.empty());

  auto above = Query(store, "FROM e IN events WHERE e.id AS INT > 1000 PROJECT INTO e.id");
  ASSERT_TRUE(above.error);
  EXPECT_EQ(above.error->Message, "bad request: lowerBound ID must be less than or equal to upperBound ID");
  auto negative = Query(store, "FROM e IN events WHERE e.id AS INT < 0 PROJECT INTO e.id");
  ASSERT_TRUE(negative.error);
  EXPECT_EQ(negative.error->Message, above.error->Message);

  // Ordered by the inner source's ID: the stage sorts, comparing the IDs as STRINGs.
  auto inner = Query(store, "FROM a IN subjects FROM e IN events WHERE e.id AS INT >= 8 ORDER BY e.id "
                          "PROJECT INTO e.id");
  EXPECT_EQ(inner.rows.front(), R"("10")");
  EXPECT_EQ(inner.rows.back(), R"("9")");
  // Not written "events": no push-down, a STRING sort.
  auto other = Query(store, "FROM e IN Events WHERE e.id AS INT >= 8 ORDER BY e.id PROJECT INTO e.id");
  EXPECT_EQ(other.rows, Texts({R"("10")", R"("11")", R"("8")", R"("9")"}));
}

TEST(EvaluateQuery, GroupsAreProjectedIntoOneArrayEach) {
  RecordingStore store;
  Fill(store, 7);
  EXPECT_EQ(Query(store, "FROM e IN events GROUP BY e.type PROJECT INTO {n: COUNT()}").rows,
            Texts({R"([{"n":4}])", R"([{"n":3}])"}));
  EXPECT_EQ(Query(store, "FROM e IN events GROUP BY e.data.n % 3 PROJECT INTO e.data.n").rows,
            Texts({"[0,3,6]", "[1,4]", "[2,5]"}));
  EXPECT_EQ(Query(store, "FROM e IN events GROUP BY e.data.n % 3 SKIP 1 TOP 1 PROJECT INTO e.data.n").rows,
            Texts({"[1,4]"}));
  EXPECT_EQ(Query(store, "FROM e IN events GROUP BY e.data.n % 3 HAVING COUNT() > 2 PROJECT INTO e.data.n").rows,
            Texts({"[0,3,6]"}));
  // A plain name in HAVING reads the group's last row.
  EXPECT_EQ(Query(store, "FROM e IN events GROUP BY e.data.n % 3 HAVING e.data.n == 5 PROJECT INTO e.data.n").rows,
            Texts({"[2,5]"}));
  EXPECT_EQ(Query(store, "FROM e IN events GROUP BY e.type PROJECT INTO DISTINCT e.subject").rows,
            Texts({R"(["/books/0","/books/2","/books/1"])", R"(["/books/1","/books/0","/books/2"])"}));
  // After ORDER BY the groups follow the sort.
  EXPECT_EQ(Query(store, "FROM e IN events ORDER BY e.type DESC GROUP BY e.type PROJECT INTO {n: COUNT()}").rows,
            Texts({R"([{"n":3}])", R"([{"n":4}])"}));

  auto over = Query(store, "FROM e IN events GROUP BY e.type PROJECT INTO {n: COUNT()}", 6);
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->Message, "query result exceeds limit of 6 concurrently loaded items");
  EXPECT_TRUE(over.error->StartToken);  // the query's own node
  auto unhashable = Query(store, "FROM e IN events GROUP BY count PROJECT INTO e");
  ASSERT_TRUE(unhashable.error);
  EXPECT_EQ(unhashable.error->Message, "expected Hashable, got AGGREGATEFUNC");
  EXPECT_EQ(Query(store, "FROM e IN events PROJECT INTO DISTINCT e.type", 1).error->Message,
            "query result exceeds limit of 1 concurrently loaded items");
}

TEST(EvaluateQuery, ValuesWithoutAJSONFormEndTheStream) {
  RecordingStore store;
  Fill(store, 3);
  auto nan = Query(store, "FROM e IN events PROJECT INTO if(e.data.n == 1, 'NaN' AS FLOAT64, e.data.n)");
  EXPECT_EQ(nan.rows, Texts({"0"}));
  ASSERT_TRUE(nan.error);
  EXPECT_FALSE(nan.error->StartToken);
  EXPECT_FALSE(nan.error->Message.empty());

  auto function = Query(store, "FROM e IN events PROJECT INTO upper");
  ASSERT_TRUE(function.error);
  EXPECT_TRUE(function.rows.empty());
  EXPECT_EQ(function.error->Message, "unexpected object type: object::ValueBuiltin");
  EXPECT_FALSE(function.error->StartToken);

  auto inner = Query(store, "FROM e IN events PROJECT INTO [e.data.missing.x]");
  ASSERT_TRUE(inner.error);
  EXPECT_EQ(inner.error->Message, "index operator not supported: NULL");

  // A byte-wise substring that cuts a character in two still gives its row.
  auto cut = Query(store, "FROM e IN events TOP 1 PROJECT INTO substring('é', 0, 0)");
  ASSERT_FALSE(cut.error) << cut.error->Message;
  EXPECT_EQ(cut.rows, Texts({"\"\\ufffd\""}));
  EXPECT_EQ(Query(store, "FROM e IN events TOP 1 PROJECT INTO {b: 9223372036854775807, a: 2.5, c: 3.0}").rows,
            Texts({R"({"a":2.5,"b":9223372036854775807,"c":3})"}));
}

// What a query holds is bounded by its memory budget: rows kept by ORDER BY, GROUP BY and
// DISTINCT, the values of aggregates that collect them, and long strings each end the stream
// with an error naming the budget; the same query with room to spare gives its rows.
TEST(EvaluateQuery, AQueryPastItsMemoryBudgetEndsWithAnErrorNamingIt) {
  RecordingStore many, few;
  Fill(many, 4000);
  Fill(few, 120);
  const std::string a1000 = "'" + std::string(1000, 'a') + "'";
  const std::string million = "replace(" + a1000 + ", 'a', " + a1000 + ")";
  const std::string billion = "replace(" + million + ", 'a', " + a1000 + ")";
  struct Case {
    std::string name;
    RecordingStore& store;
    std::string query;
    int64_t budget;
    size_t rowsWithRoom;  // under a budget 64 times as large; 0: none has room
  } cases[] = {
      {"ORDER BY without TOP over a cross product", few,
       "FROM a IN events FROM b IN events ORDER BY b.id PROJECT INTO a.id", 1 << 20, 14400},
      {"ORDER BY with TOP", many, "FROM e IN events ORDER BY e.data.n DESC TOP 3000 PROJECT INTO e.id", 256 << 10,
       3000},
      {"GROUP BY on a unique key", many, "FROM e IN events GROUP BY e.id PROJECT INTO e.id", 1 << 20, 4000},
      {"GROUP BY on a unique key, aggregated", many, "FROM e IN events GROUP BY e.id PROJECT INTO count()", 1 << 20,
       4000},
      {"DISTINCT", many, "FROM e IN events PROJECT INTO DISTINCT {id: e.id, t: e.type}", 256 << 10, 4000},
      {"an aggregate that collects", many, "FROM e IN events PROJECT INTO median(e.data.n)", 16 << 10, 1},
      {"a string of 10^9 bytes", many, "FROM e IN events TOP 1 PROJECT INTO len(" + billion + ")", 1 << 20, 0},
      {"a string grown by +", many, "FROM e IN events TOP 1 PROJECT INTO len(" + million + " + " + million + ")",
       1 << 20, 1},
  };
  for (const auto& c : cases) {
    auto over = Query(c.store, c.query, 10000000, c.budget);
    ASSERT_TRUE(over.error) << c.name;
    EXPECT_EQ(over.error->Message, "query exceeds its memory budget of " + object::BudgetText(c.budget)) << c.name;
    // DISTINCT passes each new value on as it goes: those before the error stand.
    EXPECT_LT(over.rows.size(), std::max<size_t>(c.rowsWithRoom, 1)) << c.name;
    if (c.name != "DISTINCT") {
      EXPECT_TRUE(over.rows.empty()) << c.name;
    }
    EXPECT_EQ(c.store.OpenStreams(), 0) << c.name;
    if (c.rowsWithRoom == 0) continue;
    auto fits = Query(c.store, c.query, 10000000, c.budget * 64);
    EXPECT_FALSE(fits.error) << c.name << ": " << fits.error->Message;
    EXPECT_EQ(fits.rows.size(), c.rowsWithRoom) << c.name;
  }
  EXPECT_EQ(object::BudgetExceededMessage(kDefaultMemoryBudget), "query exceeds its memory budget of 512 MiB");
  EXPECT_TRUE(Query(many, "FROM e IN events PROJECT INTO e", 10000000, 0).failure);
}

}  // namespace
}  // namespace korvala::old::ostrel

namespace korvala::old::ostrel {
namespace {

TEST(EvaluateQuery, DeeplyNestedSubqueriesPullThroughOneAnother) {
  RecordingStore store;
  store.eventCount = 2;
  std::string query = "FROM e IN events PROJECT INTO e.id";
  for (int i = 0; i < 3000; ++i) query = "FROM x IN (" + query + ") PROJECT INTO x";
  auto out = Query(store, query);
  ASSERT_FALSE(out.error) << out.error->Message;
  EXPECT_EQ(out.rows, Texts({R"("0")", R"("1")"}));
  EXPECT_EQ(store.OpenStreams(), 0);
}

}  // namespace
}  // namespace korvala::old::ostrel

namespace korvala::old::ostrel {
namespace {

TEST(EvaluateQuery, GroupErrorsComeInTheirOrder) {
  RecordingStore store;
  store.eventCount = 7;
  // A projection error of the second group comes after the first group's row; TOP 1 never meets it.
  const std::string sum = " PROJECT INTO {s: SUM(if(e.data.n == 4, 'x', e.data.n))}";
  auto second = Query(store, "FROM e IN events GROUP BY e.data.n % 3" + sum);
  EXPECT_EQ(second.rows, Texts({R"([{"s":9}])"}));
  ASSERT_TRUE(second.error);
  EXPECT_NE(second.error->Message.find("`sum`"), std::string::npos) << second.error->Message;
  EXPECT_EQ(second.error->StartToken->Text, "SUM");
  auto first = Query(store, "FROM e IN events GROUP BY e.data.n % 3 TOP 1" + sum);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.rows, Texts({R"([{"s":9}])"}));

  // A key error of a later row wins over a HAVING error of an earlier one.
  auto key = Query(store, "FROM e IN events GROUP BY if(e.data.n == 6, count, e.type) "
                          "HAVING SUM(if(e.data.n == 1, 'x', 1)) > 0 PROJECT INTO {n: COUNT()}");
  ASSERT_TRUE(key.error);
  EXPECT_EQ(key.error->Message, "expected Hashable, got AGGREGATEFUNC");
  EXPECT_TRUE(key.rows.empty());
  // Without it, the HAVING error fails the query before any group is projected.
  auto having = Query(store, "FROM e IN events GROUP BY e.type HAVING SUM(if(e.data.n == 1, 'x', 1)) > 0 "
                             "PROJECT INTO {n: COUNT()}");
  ASSERT_TRUE(having.error);
  EXPECT_TRUE(having.rows.empty());
  EXPECT_EQ(having.error->StartToken->Text, "SUM");
  // DISTINCT over one aggregated value per group keeps it.
  EXPECT_EQ(Query(store, "FROM e IN events GROUP BY e.type PROJECT INTO DISTINCT {n: COUNT()}").rows,
            Texts({R"([{"n":4}])", R"([{"n":3}])"}));
}

}  // namespace
}  // namespace korvala::old::ostrel

namespace korvala::old::ostrel {
namespace {

TEST(EvaluateQuery, OrderByWithTopGivesTheFirstRowsOfTheFullSort) {
  RecordingStore store;
  store.eventCount = 9;
  const std::string nan = "if(e.data.n % 2 == 0, 'NaN' AS FLOAT64, 10 - e.data.n)";
  for (const std::string& by : {std::string("e.type"), std::string("e.type DESC"), std::string("e.time DESC"),
                                std::string("e.data.n % 3"), std::string("e.data.n % 3 DESC"), nan, nan + " DESC"}) {
    auto full = Query(store, "FROM e IN events ORDER BY " + by + " PROJECT INTO e.data.n");
    ASSERT_FALSE(full.error) << by;
    struct Window {
      int64_t skip, top;
    };
    for (Window w : {Window{0, 1}, Window{0, 4}, Window{2, 3}, Window{-1, 2}, Window{7, 5}, Window{0, 20}}) {
      auto got = Query(store, "FROM e IN events ORDER BY " + by + " SKIP " + std::to_string(w.skip) + " TOP " +
                                  std::to_string(w.top) + " PROJECT INTO e.data.n");
      size_t from = static_cast<size_t>(std::max<int64_t>(w.skip, 0));
      std::vector<std::string> expected;
      for (size_t i = from; i < full.rows.size() && i < from + static_cast<size_t>(w.top); ++i) {
        expected.push_back(full.rows[i]);
      }
      EXPECT_EQ(got.rows, expected) << by << " SKIP " << w.skip << " TOP " << w.top;
    }
  }

  // Errors as without TOP: the limit first, then the first failing key, then the first failing
  // comparison of neighbours.
  auto over = Query(store, "FROM e IN events ORDER BY if(e.data.n == 1, e.data.x.y, e.time) TOP 1 PROJECT INTO e", 8);
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->Message, "query result exceeds limit of 8 concurrently loaded items");
  auto key = Query(store, "FROM e IN events ORDER BY if(e.data.n == 1, 'x', if(e.data.n == 5, e.data.x.y, e.data.n)) "
                          "TOP 1 PROJECT INTO e");
  ASSERT_TRUE(key.error);
  EXPECT_EQ(key.error->Message, "index operator not supported: NULL");
  auto pair = Query(store, "FROM e IN events ORDER BY if(e.data.n == 3, 'x', e.data.n) DESC TOP 2 PROJECT INTO e");
  ASSERT_TRUE(pair.error);
  EXPECT_EQ(pair.error->Message, "type mismatch: STRING FLOAT x 2.000000");
  EXPECT_TRUE(pair.rows.empty());
  for (const auto& [withTop, query] : std::vector<std::pair<Outcome*, std::string>>{
           {&key, "FROM e IN events ORDER BY if(e.data.n == 1, 'x', if(e.data.n == 5, e.data.x.y, e.data.n)) PROJECT INTO e"},
           {&pair, "FROM e IN events ORDER BY if(e.data.n == 3, 'x', e.data.n) DESC PROJECT INTO e"}}) {
    auto without = Query(store, query);
    ASSERT_TRUE(without.error);
    EXPECT_EQ(without.error->Message, withTop->error->Message);
    EXPECT_EQ(without.error->StartToken, withTop->error->StartToken);
  }
}

}  // namespace
}  // namespace korvala::old::ostrel
